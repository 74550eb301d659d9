#pragma once
// The window's interface for the documents collected: the frame every
// screen shows (GET /api/shell), the appearance switch, pictures of a
// document's pages, the review list, one document with the corrections,
// approvals and dismissals made there, the Documents list, the Home
// totals, importing chosen PDFs, reading a document or file again, and the
// latest background job.

#include <array>
#include <string_view>

#include "app/routes.hpp"
#include "core/json.hpp"
#include "store/tables.hpp"

namespace corvane::app {

class AppContext;

inline constexpr std::string_view NO_SUCH_DOCUMENT = "There is no such document.";
inline constexpr std::string_view NO_SUCH_FILE = "There is no such file.";
inline constexpr std::string_view CHOOSE_THEME = "Choose light, dark, or to match Windows.";
inline constexpr std::string_view TYPE_AS_PRINTED = "Type the value as it is printed.";
inline constexpr std::string_view NOT_DRAWN = "The page could not be drawn.";
inline constexpr std::string_view NOT_SHOWN = "The page could not be shown. Try again.";
inline constexpr std::string_view ONLY_IN_WINDOW =
    "Files can be chosen only in the app's own window.";
inline constexpr std::string_view READ_ALREADY = "This file has been read already.";
// The longest value a person may type in review, in code points.
inline constexpr std::size_t MAX_TYPED_VALUE = 500;
// The statuses of a collected file from which it may be read again.
inline constexpr std::array<store::AttachmentStatus, 6> RETRYABLE = {
    store::AttachmentStatus::fetched,      store::AttachmentStatus::needs_ocr,
    store::AttachmentStatus::encrypted,    store::AttachmentStatus::timed_out,
    store::AttachmentStatus::parse_failed, store::AttachmentStatus::corrupt};
// How long a browser may keep a page's picture.
inline constexpr std::string_view PICTURE_CACHE = "private, max-age=3600";

// The shell: product, version, client, review, alerts, last_run, theme,
// google, microsoft, links, system.
core::json::Json shell(AppContext& context);

// Mounts the routes of this interface on their rows of the table.
void documents_routes(RouteTable& table, AppContext& context);

}  // namespace corvane::app
