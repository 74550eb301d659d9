// HTML made plain, on any bytes: never throws, never recurses with the
// depth of the markup, and gives valid UTF-8 with no blank line and no
// line starting or ending with a space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "quilden/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view html(reinterpret_cast<const char*>(data), size);
    try {
        const std::string plain = corvane::quilden::html_plain(html);
        if (!corvane::core::text::is_valid_utf8(plain))
            std::abort();
        if (plain.empty())
            return 0;
        for (const auto& line : corvane::core::text::split(plain, '\n')) {
            if (line.empty() || line.front() == ' ' || line.back() == ' ')
                std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
