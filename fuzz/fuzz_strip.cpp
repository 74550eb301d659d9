// The pages' comment strippers on arbitrary text. The first byte picks the
// kind (HTML, CSS or JavaScript). Text holding a marker character must be
// refused with the one sentence; anything else must strip without
// throwing, never grow, and leave no marker behind; text in which no
// comment can begin comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/assets.hpp"

using namespace corvane::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int kind = data[0] % 3;
    const bool marked =
        text.find('\0') != std::string_view::npos || text.find('\x01') != std::string_view::npos;
    std::string out;
    try {
        out = kind == 0 ? strip_html(text) : kind == 1 ? strip_css(text) : strip_js(text);
    } catch (const AssetError& e) {
        if (!marked || std::strcmp(e.what(), CONTROL_CHARACTER) != 0)
            std::abort();
        return 0;
    }
    if (marked || out.size() > text.size())
        std::abort();
    if (out.find('\0') != std::string::npos || out.find('\x01') != std::string::npos)
        std::abort();
    const bool no_comment = kind == 0 ? text.find("<!--") == std::string_view::npos
                                      : text.find('/') == std::string_view::npos;
    if (no_comment && out != text)
        std::abort();
    return 0;
}
