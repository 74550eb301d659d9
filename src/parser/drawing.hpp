#pragma once
// Page pictures for the window: one page of a PDF drawn in colour on a
// white ground and encoded as PNG. draw_page runs only inside the PDF
// worker, since it opens the untrusted file; the main process asks for
// pictures through a Drawer (the worker's draw()).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::parser {

// The status words of a draw outcome.
inline constexpr std::string_view DRAW_DRAWN = "drawn";
inline constexpr std::string_view DRAW_ENCRYPTED = "encrypted";
inline constexpr std::string_view DRAW_CORRUPT = "corrupt";
inline constexpr std::string_view DRAW_NO_SUCH_PAGE = "no_such_page";
inline constexpr std::string_view DRAW_TIMED_OUT = "timed_out";  // set by the worker
inline constexpr std::string_view DRAW_FAILED = "failed";        // set by the worker
// All six, in the order above.
extern const std::vector<std::string_view> DRAW_STATUSES;

inline constexpr int PICTURE_DPI = 150;
inline constexpr double MAX_PICTURE_PIXELS = 8'000'000;

// One draw job. On the worker's pipe a JSON object with exactly these keys.
struct DrawRequest {
    DrawRequest() = default;
    DrawRequest(std::string path, int page, std::vector<std::string> passwords = {})
        : path(std::move(path)), page(page), passwords(std::move(passwords)) {}

    std::string path;
    int page = 1;                        // from 1
    std::vector<std::string> passwords;  // tried in order, after none

    core::json::Json to_dict() const;
    // Throws std::invalid_argument for an unknown or missing key or a value
    // of the wrong kind (true and false are not integers). The message
    // names keys only, never a value: passwords travel in requests.
    static DrawRequest from_dict(const core::json::Json& value);
};

struct DrawOutcome {
    DrawOutcome() = default;
    DrawOutcome(std::string status, std::optional<std::string> error,
                std::optional<int> page_count = std::nullopt,
                std::optional<std::string> png = std::nullopt)
        : status(std::move(status)),
          png(std::move(png)),
          page_count(page_count),
          error(std::move(error)) {}

    std::string status;                // one of DRAW_STATUSES
    std::optional<std::string> png;    // the PNG bytes, only when "drawn"
    std::optional<int> page_count;     // when the file was opened
    std::optional<std::string> error;  // one sentence

    // Every key present, absent values null, the picture as padded
    // standard base64.
    core::json::Json to_dict() const;
};

// Whatever draws a page for page_picture.
class Drawer {
public:
    virtual ~Drawer() = default;
    virtual DrawOutcome draw(const DrawRequest& request) = 0;
};

// Draws the request's page: opened with no password, then each given one;
// the page's contents and annotations (never form fields) at
// picture_scale of its size, in RGB on white, as PNG. Every problem with
// the file is an outcome ("encrypted", "corrupt", "no_such_page" with its
// sentence); anything else (std::bad_alloc when memory runs out, a
// failure to encode the PNG) is thrown for the worker to report. Runs only
// inside the PDF worker.
DrawOutcome draw_page(const DrawRequest& request);

// Pixels per point for a page picture of this size: 150 DPI, lowered so
// the picture holds at most MAX_PICTURE_PIXELS.
double picture_scale(double width_points, double height_points);

}  // namespace corvane::parser
