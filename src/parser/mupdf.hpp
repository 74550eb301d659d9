#pragma once
// The one wrapper of MuPDF: its context, handles that drop themselves, and
// a way to call it that turns its longjmp errors into C++ exceptions.
//
// MuPDF reports failures by longjmp. A lambda given to Context::call must
// therefore only call MuPDF and touch plain values and pointers: no object
// with a destructor may live in its frame, because a longjmp would skip it.
// Everything else (vectors, strings, handles) lives outside the call.
//
// A context belongs to one thread. JavaScript is never enabled, and
// MuPDF's warnings and errors never reach stderr: the latest few are kept
// for diagnostics.

#include <cstddef>
#include <deque>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace corvane::parser::mupdf {

// A failure MuPDF reported, with its error code (FZ_ERROR_*). A memory
// failure is never one of these: it is thrown as std::bad_alloc.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }
    // The name of the failure's kind, as descriptions show it.
    const char* kind() const;

private:
    int m_code;
};

class Context {
public:
    // Throws std::bad_alloc when MuPDF cannot make a context.
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    fz_context* get() const { return m_ctx; }
    operator fz_context*() const { return m_ctx; }

    // Runs `body` under fz_try and gives its result. A MuPDF error becomes
    // mupdf::Error (std::bad_alloc for memory). See the file comment on what
    // `body` may hold.
    template <typename F>
    auto call(F&& body) const -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            auto step = [&] { body(); };
            guarded(&Context::invoke<decltype(step)>, &step);
        } else {
            static_assert(std::is_trivially_copyable_v<R>, "MuPDF calls give plain values");
            // Lives in this frame, not in the one that calls setjmp, so a
            // longjmp leaves it as it was.
            R result{};
            auto step = [&] { result = body(); };
            guarded(&Context::invoke<decltype(step)>, &step);
            return result;
        }
    }

    // The latest warnings and errors MuPDF printed, oldest first.
    const std::deque<std::string>& messages() const { return m_messages; }

private:
    template <typename Step>
    static void invoke(void* step) {
        (*static_cast<Step*>(step))();
    }
    // Runs step(arg) under fz_try. The frame that calls setjmp keeps no
    // variable of its own, so MuPDF's longjmp can clobber nothing: what the
    // step changes lives in the caller's frame.
    void guarded(void (*step)(void*), void* arg) const;
    [[noreturn]] void raise(int code) const;
    static void on_message(void* user, const char* message);

    fz_context* m_ctx = nullptr;
    std::deque<std::string> m_messages;
};

// Handles that drop themselves with their context.
template <typename T, void (*Drop)(fz_context*, T*)>
struct Dropper {
    fz_context* ctx = nullptr;
    void operator()(T* p) const {
        if (p)
            Drop(ctx, p);
    }
};
template <typename T, void (*Drop)(fz_context*, T*)>
using Handle = std::unique_ptr<T, Dropper<T, Drop>>;

using Document = Handle<pdf_document, pdf_drop_document>;
using Page = Handle<fz_page, fz_drop_page>;
using StextPage = Handle<fz_stext_page, fz_drop_stext_page>;
using Pixmap = Handle<fz_pixmap, fz_drop_pixmap>;
using Buffer = Handle<fz_buffer, fz_drop_buffer>;
using Font = Handle<fz_font, fz_drop_font>;
using Image = Handle<fz_image, fz_drop_image>;
using Output = Handle<fz_output, fz_drop_output>;
using Object = Handle<pdf_obj, pdf_drop_obj>;

template <typename H>
H hold(const Context& ctx, typename H::pointer p) {
    return H(p, typename H::deleter_type{ctx.get()});
}

// A device that is closed before it is dropped; closing can fail, so it is
// done by close(), and the destructor only drops.
class Device {
public:
    Device(const Context& ctx, fz_device* dev) : m_ctx(&ctx), m_dev(dev) {}
    ~Device() {
        if (m_dev)
            fz_drop_device(m_ctx->get(), m_dev);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    fz_device* get() const { return m_dev; }
    // Throws mupdf::Error.
    void close();

private:
    const Context* m_ctx;
    fz_device* m_dev;
};

// Opens a PDF file (never any other format). Throws mupdf::Error.
Document open_pdf(const Context& ctx, const std::string& path);

// Draws `area` of the page (in points) at `scale` pixels per point, on
// white and without alpha, in RGB or in grey: the page's contents and
// annotations, never its widgets (form fields). The pixmap starts at the
// area's top-left pixel (fz_pixmap_x and fz_pixmap_y) and is the
// caller's. Throws mupdf::Error (std::bad_alloc for memory).
enum class Colours { rgb, grey };
Pixmap draw(const Context& ctx, fz_page* page, fz_rect area, double scale, Colours colours);

}  // namespace corvane::parser::mupdf
