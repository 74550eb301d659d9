#pragma once
// Reading one PDF file into a ParsedDocument: every page's positioned
// words and laid-out text, from the PDF's own text or, for a page that is
// a picture of text, from OCR. Runs only inside the PDF worker; never runs
// anything the file holds, and writes nothing but OCR's temporary pictures.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "parser/document.hpp"
#include "parser/mupdf.hpp"
#include "parser/ocr.hpp"

namespace corvane::parser {

// The status words of a parse outcome; the parse stage stores them as the
// attachment's status.
inline constexpr std::string_view STATUS_PARSED = "parsed";
inline constexpr std::string_view STATUS_NEEDS_OCR = "needs_ocr";
inline constexpr std::string_view STATUS_ENCRYPTED = "encrypted";
inline constexpr std::string_view STATUS_CORRUPT = "corrupt";
inline constexpr std::string_view STATUS_TOO_MANY_PAGES = "too_many_pages";
inline constexpr std::string_view STATUS_TIMED_OUT = "timed_out";        // set by the worker
inline constexpr std::string_view STATUS_PARSE_FAILED = "parse_failed";  // set by the worker
// All seven, in the order above.
extern const std::vector<std::string_view> PARSE_STATUSES;

inline constexpr std::size_t MIN_TEXT_CHARS = 25;  // a page with this many characters is text
inline constexpr int INK_LEVEL = 200;              // a darker pixel is ink
inline constexpr double BLANK_PAGE_INK = 0.0001;   // a smaller share of ink is blank
inline constexpr double MAX_RENDER_PIXELS = 40'000'000;
inline constexpr std::size_t PRODUCER_LIMIT = 120;

// One parse job. On the worker's pipe a JSON object with exactly these keys.
struct ParseRequest {
    std::string path;
    std::string sha256;
    std::vector<std::string> passwords;  // tried in order, after none
    int max_pages = 300;
    std::optional<std::string> tesseract_path;  // none: no OCR
    std::string ocr_language = "eng";
    double ocr_timeout = 50.0;  // seconds for one page's OCR

    core::json::Json to_dict() const;
    // Throws std::invalid_argument for an unknown or missing key, or a value
    // of the wrong kind (true and false are not integers).
    static ParseRequest from_dict(const core::json::Json& value);
};

struct ParseOutcome {
    std::string status;                      // one of PARSE_STATUSES
    std::optional<ParsedDocument> document;  // for "parsed" and "needs_ocr" only
    std::optional<int> page_count;           // where it was found
    std::optional<std::string> error;        // one sentence
    std::optional<int> password_index;       // which password opened it; none without one

    // The outcome's JSON object: every key present, absent values null.
    core::json::Json to_dict() const;
};

using ProgressCallback = std::function<void(int page_number)>;

// Told of each page of a reading as it is finished, in page order, on the
// reading's own thread, just before its progress. The page is not changed
// again; the sink may read it from another thread until drain(), which
// the reading calls, however it ends, before any page moves or goes.
class PageSink {
public:
    virtual ~PageSink() = default;
    virtual void finished(const ParsedPage& page) = 0;
    virtual void drain() noexcept = 0;
};

// Reads the file the request names. Every problem with the file itself is
// an outcome with a status and a sentence; anything else (a fault of this
// code, std::bad_alloc when memory runs out) is thrown for the worker to
// report. `progress` is called after each page with its number from 1.
// `ocr` replaces the engine the request would make (tests, benchmarks);
// it also reads the strips around covered bank details.
ParseOutcome parse_pdf(const ParseRequest& request, const ProgressCallback& progress = {},
                       OcrEngine* ocr = nullptr, PageSink* pages = nullptr);

// Pixels per point for drawing a page or strip of this size for OCR:
// 300 DPI, lowered so the picture holds at most 40,000,000 pixels.
double render_scale(double width_points, double height_points);

// Whether a greyscale picture holds less than 0.01% ink.
bool is_blank(const GreyImage& image);

// "{kind}: {message}", or the kind alone for an empty message.
std::string describe(const std::exception& error);

// A page drawn for OCR in greyscale on white: its contents and
// annotations, never form widgets. `left` and `top` place the picture's
// top-left corner on the page, in points.
struct DrawnPicture {
    GreyImage image;
    double points_per_pixel = 1;
    double left = 0;
    double top = 0;
};

// A strip that lies off the page.
class EmptyStrip : public std::runtime_error {
public:
    EmptyStrip() : std::runtime_error("The strip is empty.") {}
};

// The whole page. Throws mupdf::Error, std::bad_alloc.
DrawnPicture draw_page(const mupdf::Context& ctx, fz_page* page);
// The part of the page inside `box` (page units: points from the page's
// top-left corner), drawn cut to it. Throws EmptyStrip when less than one
// point of it is on the page, mupdf::Error, std::bad_alloc.
DrawnPicture draw_strip(const mupdf::Context& ctx, fz_page* page, const Box& box);

}  // namespace corvane::parser
