// Whatever the bank-detail finders read in a text, the text after hiding
// holds none of it: each value found is hidden, the text hidden again, and
// the finders run on what would be sent until they find nothing new. A
// value found again means a printing its patterns missed, which would send
// a bank detail to the AI.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bank_text.hpp"
#include "extractor/ai.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    if (size > 4096)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    core::bank_text::Hidden hidden;
    for (int round = 0; round < 64; ++round) {
        const std::optional<std::string> sent = extractor::hide_bank_details(text, &hidden);
        if (!sent)
            return 0;  // a search gave up: nothing would be sent
        bool added = false;
        if (auto sort = core::bank_text::find_sort_code(*sent)) {
            if (!hidden.sort_codes.insert(*sort).second)
                std::abort();
            added = true;
        }
        if (auto account = core::bank_text::find_account_number(*sent)) {
            if (!hidden.account_numbers.insert(*account).second)
                std::abort();
            added = true;
        }
        for (const std::string& iban : core::bank_text::find_ibans(*sent)) {
            if (!hidden.ibans.insert(iban).second)
                std::abort();
            added = true;
        }
        if (!added)
            return 0;
    }
    return 0;
}
