// Document and email text reaches the bank-detail finders and the wording
// finders straight from outside. None may fail, and whatever a finder gives
// must be a normalised value that its own pattern finds again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/bank_text.hpp"
#include "core/regex.hpp"
#include "quilden/banking.hpp"
#include "quilden/wording.hpp"

namespace {

bool all_digits(std::string_view s, std::size_t n) {
    if (s.size() != n)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::quilden;
    using namespace corvane::core::bank_text;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto sort = find_sort_code(text)) {
        if (!all_digits(*sort, 6))
            std::abort();
        if (!corvane::core::Regex(sort_code_pattern(*sort)).contains(text))
            std::abort();
    }
    if (auto account = find_account_number(text)) {
        if (!all_digits(*account, 8))
            std::abort();
    }
    for (const auto& iban : find_ibans(text)) {
        if (!iban_checksum_ok(iban))
            std::abort();
        if (!corvane::core::Regex(iban_pattern(iban)).contains(text))
            std::abort();
    }
    (void)find_bic(text);
    (void)about_payment(text);
    (void)change_request(text);
    (void)pressure(text);
    (void)unread(text);

    const std::size_t third = size / 3;
    try {
        BankDetails d = bank_details({.sort_code = text.substr(0, third),
                                      .account_number = text.substr(third, third),
                                      .iban = text.substr(2 * third)});
        (void)d.masked();
        (void)d.written();
    } catch (const BankDetailsError&) {
    }
    return 0;
}
