#include "parser/drawing.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"

#include "core/base64.hpp"
#include "parser/frames.hpp"
#include "parser/mupdf.hpp"
#include "parser/pdf.hpp"

namespace corvane::parser {

using core::json::Json;

const std::vector<std::string_view> DRAW_STATUSES = {
    DRAW_DRAWN, DRAW_ENCRYPTED, DRAW_CORRUPT, DRAW_NO_SUCH_PAGE, DRAW_TIMED_OUT, DRAW_FAILED,
};

Json DrawRequest::to_dict() const {
    Json out = Json::object();
    out["path"] = path;
    out["page"] = page;
    out["passwords"] = passwords;
    return out;
}

DrawRequest DrawRequest::from_dict(const Json& value) {
    if (!value.is_object())
        throw std::invalid_argument("a draw request is not an object");
    for (const auto& [key, _] : value.items()) {
        if (key != "path" && key != "page" && key != "passwords")
            throw std::invalid_argument("a draw request has an unknown key");
    }
    DrawRequest request;
    auto path = value.find("path");
    if (path == value.end() || !path->is_string())
        throw std::invalid_argument("a draw request needs the text 'path'");
    request.path = path->get<std::string>();
    auto page = value.find("page");
    if (page == value.end() || !page->is_number_integer())
        throw std::invalid_argument("a draw request needs the whole number 'page'");
    const std::optional<int64_t> number = frames::whole_number(*page);
    if (!number || *number < INT32_MIN || *number > INT32_MAX)
        throw std::invalid_argument("a draw request's 'page' is out of range");
    request.page = static_cast<int>(*number);
    if (auto passwords = value.find("passwords"); passwords != value.end()) {
        if (!passwords->is_array())
            throw std::invalid_argument("a draw request's 'passwords' is not a list");
        for (const Json& item : *passwords) {
            if (!item.is_string())
                throw std::invalid_argument("a draw request's 'passwords' holds a non-text");
            request.passwords.push_back(item.get<std::string>());
        }
    }
    return request;
}

Json DrawOutcome::to_dict() const {
    Json out = Json::object();
    out["status"] = status;
    out["png"] = png ? Json(core::base64::encode(*png)) : Json(nullptr);
    out["page_count"] = page_count ? Json(*page_count) : Json(nullptr);
    out["error"] = error ? Json(*error) : Json(nullptr);
    return out;
}

namespace {

// MuPDF tells protection it cannot open only by its message, as the page
// reader finds it too.
bool is_protection_message(std::string_view message) {
    return message.find("crypt") != std::string_view::npos;
}

std::string pages_text(int count) {
    return fmt::format("{} {}", count, count == 1 ? "page" : "pages");
}

// The document, or the outcome that ends the drawing.
std::variant<mupdf::Document, DrawOutcome> open_document(const mupdf::Context& ctx,
                                                         const DrawRequest& request) {
    mupdf::Document doc;
    try {
        doc = mupdf::open_pdf(ctx, request.path);
    } catch (const mupdf::Error& e) {
        if (is_protection_message(core::text::trim(e.what())))
            return DrawOutcome(std::string(DRAW_ENCRYPTED),
                               "The file uses a kind of protection this tool cannot open.");
        return DrawOutcome(std::string(DRAW_CORRUPT),
                           "The file could not be opened as a PDF: " + describe(e));
    }
    fz_context* c = ctx.get();
    pdf_document* d = doc.get();
    try {
        if (!ctx.call([&] { return pdf_needs_password(c, d); }))
            return doc;
        for (const std::string& password : request.passwords) {
            const char* text = password.c_str();
            if (ctx.call([&] { return pdf_authenticate_password(c, d, text); }))
                return doc;
        }
    } catch (const mupdf::Error& e) {
        return DrawOutcome(std::string(DRAW_CORRUPT),
                           "The file could not be opened as a PDF: " + describe(e));
    }
    return DrawOutcome(std::string(DRAW_ENCRYPTED),
                       request.passwords.empty()
                           ? "The file is password protected and no password is saved for it."
                           : "The file is password protected and none of the saved passwords "
                             "opened it.");
}

// The page drawn in RGB without alpha on white; the pixmap is the caller's.
mupdf::Pixmap draw_rgb(const mupdf::Context& ctx, fz_page* page) {
    fz_context* c = ctx.get();
    const fz_rect bound = ctx.call([&] { return fz_bound_page(c, page); });
    const double scale = picture_scale(bound.x1 - bound.x0, bound.y1 - bound.y0);
    return mupdf::draw(ctx, page, bound, scale, mupdf::Colours::rgb);
}

std::string encode_png(const mupdf::Context& ctx, fz_pixmap* pixmap) {
    fz_context* c = ctx.get();
    auto buffer = mupdf::hold<mupdf::Buffer>(ctx, ctx.call([&] {
        return fz_new_buffer_from_pixmap_as_png(c, pixmap, fz_default_color_params);
    }));
    unsigned char* data = nullptr;
    fz_buffer* b = buffer.get();
    const std::size_t size = ctx.call([&] { return fz_buffer_storage(c, b, &data); });
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

DrawOutcome draw_page(const DrawRequest& request) {
    mupdf::Context ctx;
    auto opened = open_document(ctx, request);
    if (auto* outcome = std::get_if<DrawOutcome>(&opened))
        return std::move(*outcome);
    mupdf::Document doc = std::move(std::get<mupdf::Document>(opened));
    fz_context* c = ctx.get();
    pdf_document* d = doc.get();

    int count = 0;
    try {
        count = ctx.call([&] { return pdf_count_pages(c, d); });
    } catch (const mupdf::Error& e) {
        return DrawOutcome(std::string(DRAW_CORRUPT),
                           "The file could not be opened as a PDF: " + describe(e));
    }
    if (request.page < 1 || request.page > count) {
        return DrawOutcome(std::string(DRAW_NO_SUCH_PAGE),
                           fmt::format("The file has {}, so there is no page {}.",
                                       pages_text(count), request.page),
                           count);
    }
    mupdf::Pixmap pixmap;
    try {
        const int index = request.page - 1;
        auto page = mupdf::hold<mupdf::Page>(
            ctx, ctx.call([&] { return fz_load_page(c, &d->super, index); }));
        pixmap = draw_rgb(ctx, page.get());
    } catch (const mupdf::Error& e) {
        return DrawOutcome(std::string(DRAW_CORRUPT), "The page could not be drawn: " + describe(e),
                           count);
    }
    return DrawOutcome(std::string(DRAW_DRAWN), std::nullopt, count, encode_png(ctx, pixmap.get()));
}

double picture_scale(double width_points, double height_points) {
    double scale = PICTURE_DPI / 72.0;
    const double pixels = width_points * scale * height_points * scale;
    if (pixels > MAX_PICTURE_PIXELS)
        scale *= std::sqrt(MAX_PICTURE_PIXELS / pixels);
    return scale;
}

}  // namespace corvane::parser
