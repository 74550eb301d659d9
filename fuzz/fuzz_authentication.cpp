// The Authentication-Results reader on any header text: never throws, and
// every result is a lower-case word of at most 16 letters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quilden/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto a = corvane::quilden::authentication_of(text);
        for (const auto* word : {&a.dmarc, &a.spf, &a.dkim, &a.compauth}) {
            if (!*word)
                continue;
            if ((*word)->empty() || (*word)->size() > corvane::quilden::RESULT_LIMIT)
                std::abort();
            for (char c : **word)
                if (c < 'a' || c > 'z')
                    std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
