// json::parse on arbitrary bytes: it must never crash, and whatever it
// accepts must come back unchanged through the canonical writer in every form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"

using corvane::core::json::parse;
using corvane::core::json::write;
using corvane::core::json::WriteOptions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = parse(text, 16);
    if (!value)
        return 0;
    for (int form = 0; form < 8; ++form) {
        const WriteOptions options{(form & 1) != 0, (form & 2) != 0, (form & 4) != 0};
        const std::string written = write(*value, options);
        const auto again = parse(written, 16);
        if (!again || write(*again, options) != written)
            std::abort();
    }
    return 0;
}
