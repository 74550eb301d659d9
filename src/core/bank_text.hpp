#pragma once
// Bank details in running text: finding sort codes, account numbers, IBANs
// and BICs wherever a document or an email prints them, the patterns that
// find a known value again in any of its printings, and the values of one
// document that must not leave the computer.
//
// Here, below both, because the readers of documents and the bank detail
// checks must find the very same values: what extraction reads, the checks
// hold, and the text sent to the AI is cleaned of. Only text, on core's
// text and regex helpers alone.
//
// Every function here is pure and may be called from any thread at once.
// Text is UTF-8. Only the ASCII digits 0-9 count as digits; whitespace is
// Unicode White_Space.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::bank_text {

// The values recognised in one document that must not leave the computer.
struct Hidden {
    std::set<std::string> sort_codes;       // six digits each
    std::set<std::string> account_numbers;  // eight digits each
    std::set<std::string> ibans;            // upper case, no spaces

    explicit operator bool() const {
        return !sort_codes.empty() || !account_numbers.empty() || !ibans.empty();
    }
    friend bool operator==(const Hidden&, const Hidden&) = default;
};

// The shape of an IBAN: 15 to 34 characters, two upper-case ASCII letters,
// two digits, then upper-case ASCII letters and digits.
bool has_iban_shape(std::string_view iban);

// The length of every IBAN of the country (two upper-case letters) in the
// published IBAN registry, or none for a country not in it.
std::optional<std::size_t> iban_length(std::string_view country);

// The ISO 13616 MOD 97 check of text of the IBAN shape (false for any
// other text).
bool iban_checksum_ok(std::string_view iban);

// An account number from its digits alone: eight digits as they are, six
// or seven with leading zeros to make eight; none for any other count.
std::optional<std::string> padded_account_number(std::string_view digits);

// The finders: never throw, whatever the text.
//
// The first sort code in the text (pairs of digits with at most one
// whitespace, hyphen, en dash or full stop between them, no digit directly
// before or after), as six digits.
std::optional<std::string> find_sort_code(std::string_view text);
// The first account number in the text, as eight digits: runs of 6 to 10
// digits (one whitespace or hyphen allowed between digits), each tried
// whole, then its first group.
std::optional<std::string> find_account_number(std::string_view text);
// Every distinct IBAN in the text whose check digits add up, upper case
// without spaces, in order of first appearance; read in any letter case,
// also when printed in groups or running into the next word.
std::vector<std::string> find_ibans(std::string_view text);
// The first BIC written in capitals, with no ASCII letter or digit
// directly before or after.
std::optional<std::string> find_bic(std::string_view text);

// PCRE2 pattern text (for core::Regex, no options needed) that matches
// each printing of a known value. Each throws std::invalid_argument when
// the value is not in its normalised form.
//
// The three pairs with at most one whitespace, hyphen, en dash or full
// stop between pairs; no digit directly before or after.
std::string sort_code_pattern(std::string_view sort_code);
// The eight digits, then the number without its leading zeros when that
// leaves six or seven digits; at most one whitespace or hyphen between
// digits, no digit directly before or after.
std::vector<std::string> account_number_patterns(std::string_view account_number);
// The IBAN in either letter case with any spaces between its characters;
// no ASCII letter or digit directly before, nothing asked of what follows.
std::string iban_pattern(std::string_view iban);

}  // namespace corvane::core::bank_text
