#pragma once
// One payee's bank details as a value, and everything done with bank
// details as text: normalising what a person, a file or a document gives,
// refusing what cannot be right (naming every problem at once), and the
// masked and written-out forms. Finding bank details in running text is
// core/bank_text.hpp's.
//
// Every function here is pure and may be called from any thread at once.
// Text is UTF-8; lengths and limits count code points. Only the ASCII
// digits 0-9 count as digits; whitespace is Unicode White_Space.

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvane::quilden {

inline constexpr std::size_t PAYEE_NAME_LIMIT = 140;
// Text a person gave is echoed in refusals cut to this many characters.
inline constexpr std::size_t ECHO_LIMIT = 40;

// A refusal of bank details: every problem found, each a complete
// sentence, in the order found; what() is them joined by single spaces.
class BankDetailsError : public core::UserError {
public:
    explicit BankDetailsError(std::vector<std::string> problems);
    const std::vector<std::string>& problems() const { return m_problems; }

private:
    std::vector<std::string> m_problems;
};

// A sort code (six digits) and an account number (eight digits).
struct UkPair {
    std::string sort_code;
    std::string account_number;

    friend bool operator==(const UkPair&, const UkPair&) = default;
    friend auto operator<=>(const UkPair&, const UkPair&) = default;
};

// One payee's bank details. Each field is empty when absent. A value made
// by bank_details() is well formed: sort code six digits, account number
// eight, IBAN upper case without spaces passing its length and MOD 97
// checks, BIC upper case of 8 or 11 characters, payee name cleaned and at
// most PAYEE_NAME_LIMIT characters. A value rebuilt from a stored record
// is taken as stored. Two values are equal only when all five fields are.
struct BankDetails {
    std::string sort_code;
    std::string account_number;
    std::string iban;
    std::string bic;
    std::string payee_name;

    friend bool operator==(const BankDetails&, const BankDetails&) = default;
    friend auto operator<=>(const BankDetails&, const BankDetails&) = default;

    // Both a sort code and an account number are held.
    bool has_uk() const { return !sort_code.empty() && !account_number.empty(); }
    // The pair given, else the pair inside a UK IBAN, else none.
    std::optional<UkPair> uk_pair() const;
    // The form that may be shown anywhere: "sort code 12-34-56, account
    // ending 5678", "IBAN GB ending 6819", both joined by "; ", or empty.
    std::string masked() const;
    // The full form, for a person reading details back to the supplier.
    // Never log it.
    std::string written() const;
};

// What bank_details() is given; every part is optional (empty).
struct BankDetailsInput {
    std::string_view sort_code = {};
    std::string_view account_number = {};
    std::string_view iban = {};
    std::string_view bic = {};
    std::string_view payee_name = {};
};

// A set of bank details from what was given, or BankDetailsError naming
// every problem, in the order: sort code, account number, IBAN, BIC, the
// want of a sort code and account number or an IBAN, the IBAN holding a
// different pair.
BankDetails bank_details(const BankDetailsInput& input);

// Each throws BankDetailsError with one sentence.
std::string normalise_sort_code(std::string_view text);
std::string normalise_account_number(std::string_view text);
std::string normalise_iban(std::string_view text);
std::string normalise_bic(std::string_view text);

// The sort code and account number inside a UK IBAN ("GB", two digits,
// four letters, six digits, eight digits), else none.
std::optional<UkPair> uk_pair_in_iban(std::string_view iban);

// True when `held` names every account `asked` names: the UK pair of
// `asked` (given, or inside a UK IBAN) is `held`'s UK pair, and an IBAN of
// `asked` that holds no UK pair is `held`'s IBAN. Payee names and BICs do
// not count; details that name no account are covered by any.
bool covers(const BankDetails& held, const BankDetails& asked);

// "12-34-56" from six digits; other text is returned as it is.
std::string format_sort_code(std::string_view sort_code);
// An IBAN in groups of four characters joined by single spaces.
std::string format_iban(std::string_view iban);

// The echo of a refused text: control characters to spaces, whitespace
// collapsed and trimmed, then cut to its first 37 characters and "..."
// when longer than ECHO_LIMIT.
std::string echo(std::string_view text);

}  // namespace corvane::quilden

template <>
struct std::hash<corvane::quilden::BankDetails> {
    std::size_t operator()(const corvane::quilden::BankDetails& d) const noexcept;
};
