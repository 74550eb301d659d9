/*
 * Carries MuPDF's failures and messages over into C++, opens PDF files and draws page areas into
 * pixmaps. Calls run through guarded, which catches MuPDF's error and has raise throw it as an
 * exception. Warnings and errors arrive by callback in a short queue on the Context. The handles
 * given out keep a pointer to the MuPDF context, so the Context must outlive them.
 */
#include "parser/mupdf.hpp"

namespace corvane::parser::mupdf {

namespace {

// Enough to explain a failure; MuPDF can warn once per broken object.
constexpr std::size_t KEPT_MESSAGES = 16;

}  // namespace

const char* Error::kind() const {
    switch (m_code) {
        case FZ_ERROR_SYNTAX:
            return "PdfSyntaxError";
        case FZ_ERROR_TRYLATER:
            return "PdfIncompleteError";
        case FZ_ERROR_ABORT:
            return "PdfAborted";
        default:
            return "PdfError";
    }
}

Context::Context() {
    m_ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!m_ctx)
        throw std::bad_alloc();
    // Both callbacks are given this object's address, so a Context must stay where it was built.
    fz_set_error_callback(m_ctx, &Context::on_message, this);
    fz_set_warning_callback(m_ctx, &Context::on_message, this);
}

Context::~Context() {
    fz_drop_context(m_ctx);
}

void Context::on_message(void* user, const char* message) {
    // Called from inside MuPDF: nothing may escape.
    try {
        auto* self = static_cast<Context*>(user);
        // Dropping the oldest before adding keeps the queue at 16 or fewer.
        if (self->m_messages.size() == KEPT_MESSAGES)
            self->m_messages.pop_front();
        self->m_messages.emplace_back(message ? message : "");
    } catch (...) {
    }
}

void Context::guarded(void (*step)(void*), void* arg) const {
    fz_try(m_ctx) {
        step(arg);
    }
    fz_catch(m_ctx) {
        // MuPDF has popped the try when the catch runs, so throwing from
        // here leaves its error stack whole.
        raise(fz_caught(m_ctx));
    }
}

void Context::raise(int code) const {
    if (code == FZ_ERROR_MEMORY)
        throw std::bad_alloc();
    throw Error(code, fz_caught_message(m_ctx));
}

void Device::close() {
    fz_device* dev = m_dev;
    fz_context* ctx = m_ctx->get();
    m_ctx->call([&] { fz_close_device(ctx, dev); });
}

Document open_pdf(const Context& ctx, const std::string& path) {
    const char* name = path.c_str();
    fz_context* c = ctx.get();
    return hold<Document>(ctx, ctx.call([&] { return pdf_open_document(c, name); }));
}

Pixmap draw(const Context& ctx, fz_page* page, fz_rect area, double scale, Colours colours) {
    fz_context* c = ctx.get();
    const fz_matrix ctm = fz_scale(static_cast<float>(scale), static_cast<float>(scale));
    // An area from (10, 20) to (110, 70) at scale 2 covers pixels (20, 40) to (220, 140).
    const fz_irect pixels = fz_round_rect(fz_transform_rect(area, ctm));
    auto pix = hold<Pixmap>(ctx, ctx.call([&] {
        fz_colorspace* space = colours == Colours::rgb ? fz_device_rgb(c) : fz_device_gray(c);
        return fz_new_pixmap_with_bbox(c, space, pixels, nullptr, 0);
    }));
    fz_pixmap* p = pix.get();
    // 255 is white in both colour spaces; the page is then painted over it.
    ctx.call([&] { fz_clear_pixmap_with_value(c, p, 255); });
    // Declared after pix, so if a later step throws, the device is dropped before the pixmap it
    // draws on.
    Device dev(ctx, ctx.call([&] { return fz_new_draw_device(c, fz_identity, p); }));
    fz_device* d = dev.get();
    ctx.call([&] {
        fz_run_page_contents(c, page, d, ctm, nullptr);
        fz_run_page_annots(c, page, d, ctm, nullptr);
    });
    // Closing finishes pending drawing and can throw, so it must precede the return.
    dev.close();
    return pix;
}

}  // namespace corvane::parser::mupdf
