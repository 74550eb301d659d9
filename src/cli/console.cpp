/*
 * Turns UTF-8 text into what the console's character set can show and writes it whole to standard
 * output or standard error. The line functions add a newline and pass to the text functions, which
 * convert with for_console and hand the result to write_all. They share the character set's name,
 * which is read without a lock, so set_console_locale belongs before any other thread writes. A
 * failed write throws nothing: the rest of that text is dropped, and standard_output_error later
 * tells whether output was lost.
 */
#include "cli/console.hpp"

#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>

#include "core/mutex.hpp"

namespace corvane::cli {

namespace {

bool is_utf8(std::string_view codeset) {
    return codeset == "UTF-8" || codeset == "utf-8" || codeset == "UTF8" || codeset == "utf8";
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t sequence_length(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // This read is unchecked, so `s` must not be empty; the loop in for_console sees to that.
    unsigned char b = byte(0);
    // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes. A continuation
    // byte such as 0x80 matches no row and gives 0.
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || n > s.size())
        return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    // For the bytes C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9, the letter é.
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i)
        cp = (cp << 6) | (byte(i) & 0x3F);
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return n;
}

std::string g_codeset = "UTF-8";
core::Mutex g_write_mutex;
std::atomic<int> g_output_error{0};

void write_all(int fd, std::string_view text) {
    // Held for the whole loop, so a text that takes several writes is not mixed with another
    // thread's.
    core::MutexLock lock(g_write_mutex);
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so it is counted as EIO; going round again could loop
        // for ever.
        if (n <= 0) {
            // A console or pipe that is gone does not fail the command.
            const int why = n < 0 ? errno : EIO;
            int none = 0;
            if (fd == STDOUT_FILENO && why != EPIPE)
                g_output_error.compare_exchange_strong(none, why);
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void set_console_locale() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = ::nl_langinfo(CODESET);
    // This fallback is a name for plain ASCII, so an environment that names no set gets "?" for
    // other characters.
    g_codeset = codeset && *codeset ? codeset : "ANSI_X3.4-1968";
}

// iconv_open's failure value, an integer cast to the handle type.
iconv_t no_converter() {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's own sentinel
    return reinterpret_cast<iconv_t>(-1);
}

std::string for_console(std::string_view text, std::string_view codeset) {
    std::string shown;
    shown.reserve(text.size());
    const bool utf8 = is_utf8(codeset);
    iconv_t converter = no_converter();
    if (!utf8)
        converter = ::iconv_open(std::string(codeset).c_str(), "UTF-8");
    while (!text.empty()) {
        std::size_t n = sequence_length(text);
        if (n == 0) {
            shown += '?';
            // Only one byte is dropped, so a valid character right after a bad byte is still
            // found.
            text.remove_prefix(1);
            continue;
        }
        if (utf8 || n == 1) {
            shown.append(text.substr(0, n));
        } else if (converter == no_converter()) {
            shown += '?';
        } else {
            // Each character is converted alone, so one the set lacks costs a single "?" and not
            // the rest of the text. The copy is there because iconv takes a pointer to non-const
            // input.
            std::string in(text.substr(0, n));
            char buffer[16];
            char* in_ptr = in.data();
            std::size_t in_left = in.size();
            char* out_ptr = buffer;
            std::size_t out_left = sizeof buffer;
            ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
            if (::iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left) ==
                    static_cast<std::size_t>(-1) ||
                in_left != 0)
                shown += '?';
            else
                shown.append(buffer, static_cast<std::size_t>(out_ptr - buffer));
        }
        text.remove_prefix(n);
    }
    if (converter != no_converter())
        ::iconv_close(converter);
    return shown;
}

void out_text(std::string_view text) {
    write_all(STDOUT_FILENO, for_console(text, g_codeset));
}
void err_text(std::string_view text) {
    write_all(STDERR_FILENO, for_console(text, g_codeset));
}
void out(std::string_view line) {
    out_text(std::string(line) + "\n");
}
void err(std::string_view line) {
    err_text(std::string(line) + "\n");
}

int standard_output_error() {
    return g_output_error.load();
}

}  // namespace corvane::cli
