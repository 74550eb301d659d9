/*
 * Turns typed bank details into one plain form, refuses what does not fit, and writes the result
 * out for people. The try_ functions hold the rules and hand back a value or a sentence; the
 * normalise_ functions throw that sentence at once, while bank_details() gathers the sentences of
 * all fields and throws them together. uk_pair_in_iban() links the two ways of naming a UK
 * account, and bank_details(), covers() and uk_pair() rely on it. The functions that compare and
 * format expect values already normalised.
 */
#include "quilden/banking.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/bank_text.hpp"
#include "core/text.hpp"

namespace corvane::quilden {

namespace {

namespace text = core::text;
namespace bank_text = core::bank_text;

// With the three dots that echo() adds, a shortened text is 40 characters long.
constexpr std::size_t ECHO_KEEP = 37;
// Two country letters, two check digits, four bank letters, six digits of sort code and eight of
// account number.
constexpr std::size_t UK_IBAN_LENGTH = 22;

// ASCII digits only. Digits of other scripts are refused, so an accepted number has one byte per
// character and can be cut by byte position.
bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool is_control_char(char32_t c) {
    return c <= 0x1F || c == 0x7F;
}

// Whitespace, hyphen-minus, en dash, full stop and solidus.
bool is_separator(char32_t c) {
    return text::is_space(c) || c == U'-' || c == U'\u2013' || c == U'.' || c == U'/';
}

// Control characters to spaces, runs of whitespace to one space, trimmed.
std::string clean(std::string_view s) {
    // Control characters become spaces before the collapse, so a line break between two words ends
    // up as a single space instead of joining them.
    std::u32string cps = text::to_u32(s);
    for (auto& c : cps) {
        if (is_control_char(c))
            c = U' ';
    }
    return text::collapse_whitespace(text::from_u32(cps));
}

std::u32string without(std::string_view s, bool (*drop)(char32_t)) {
    std::u32string out;
    for (char32_t c : text::to_u32(s)) {
        if (!drop(c))
            out.push_back(c);
    }
    return out;
}

// For IBANs and BICs, where only whitespace is dropped; a hyphen in a BIC stays and fails
// has_bic_shape().
bool drop_space(char32_t c) {
    return text::is_space(c);
}

// True for an empty string, so callers test the length first.
bool all_digits(std::u32string_view s) {
    for (char32_t c : s) {
        if (!is_digit(c))
            return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Expects upper case, which try_bic() sees to. The first six must be letters and the rest may be
// digits too: ABCDGB2L passes, AB1DGB2L fails at its third character.
bool has_bic_shape(std::string_view s) {
    if (s.size() != 8 && s.size() != 11)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        if (i < 6 ? !upper : !(upper || digit))
            return false;
    }
    return true;
}

// The outcome of a normaliser without throwing: the value, or the one
// sentence of its refusal.
struct Normalised {
    // An empty `problem` is what marks success, so a refusal must always carry a sentence.
    std::string value;
    std::string problem;
    bool ok() const { return problem.empty(); }
};

Normalised fail(std::string problem) {
    return {{}, std::move(problem)};
}

Normalised try_sort_code(std::string_view given) {
    std::u32string kept = without(given, is_separator);
    // Judged after the separators are gone: "12-34-56" and "12 34 56" both give 123456, while
    // "12-34-5" leaves five digits and is refused.
    if (kept.size() != 6 || !all_digits(kept)) {
        return fail(fmt::format(
            "'{}' is not a sort code. A sort code is six digits, such as 12-34-56.", echo(given)));
    }
    return {text::from_u32(kept), {}};
}

Normalised try_account_number(std::string_view given) {
    std::u32string kept = without(given, is_separator);
    if (kept.empty() || !all_digits(kept)) {
        return fail(
            fmt::format("'{}' is not an account number. It should be digits only.", echo(given)));
    }
    if (auto eight = bank_text::padded_account_number(text::from_u32(kept)))
        return {*eight, {}};
    // The count is of the digits left without separators, so it can be smaller than the length of
    // the text echoed beside it.
    return fail(fmt::format("An account number has eight digits, and '{}' has {}.", echo(given),
                            kept.size()));
}

Normalised try_iban(std::string_view given) {
    const std::string iban = text::to_upper(text::from_u32(without(given, drop_space)));
    if (!bank_text::has_iban_shape(iban)) {
        return fail(fmt::format(
            "'{}' is not an IBAN. An IBAN starts with a country's two letters and two digits.",
            echo(given)));
    }
    const std::string_view country = std::string_view(iban).substr(0, 2);
    // A country with no known length skips this test and is judged by its check digits alone.
    if (auto expected = bank_text::iban_length(country); expected && *expected != iban.size()) {
        return fail(fmt::format("An IBAN from {} has {} characters, and this one has {}.", country,
                                *expected, iban.size()));
    }
    if (!bank_text::iban_checksum_ok(iban)) {
        return fail("The IBAN's check digits do not add up, so a character in it is wrong.");
    }
    return {iban, {}};
}

Normalised try_bic(std::string_view given) {
    const std::string bic = text::to_upper(text::from_u32(without(given, drop_space)));
    if (!has_bic_shape(bic)) {
        return fail(fmt::format("'{}' is not a BIC. A BIC has eight or eleven letters and digits.",
                                echo(given)));
    }
    return {bic, {}};
}

std::string value_or_throw(Normalised n) {
    if (!n.ok())
        throw BankDetailsError({std::move(n.problem)});
    return std::move(n.value);
}

}  // namespace

// The base class is built before m_problems, so the lambda reads the list before it is moved away.
// The sentences are joined by spaces: "A." and "B." give "A. B."
BankDetailsError::BankDetailsError(std::vector<std::string> problems)
    : core::UserError([&] {
          std::string message;
          for (const auto& p : problems) {
              if (!message.empty())
                  message += ' ';
              message += p;
          }
          return message;
      }()),
      m_problems(std::move(problems)) {}

std::string echo(std::string_view given) {
    // Cleaned before it is measured, so runs of whitespace do not use up the limit and the refusal
    // stays on one line.
    std::string cleaned = clean(given);
    if (text::length(cleaned) > ECHO_LIMIT)
        cleaned = text::cut(cleaned, ECHO_KEEP) + "...";
    return cleaned;
}

std::string normalise_sort_code(std::string_view text) {
    return value_or_throw(try_sort_code(text));
}

std::string normalise_account_number(std::string_view text) {
    return value_or_throw(try_account_number(text));
}

std::string normalise_iban(std::string_view text) {
    return value_or_throw(try_iban(text));
}

std::string normalise_bic(std::string_view text) {
    return value_or_throw(try_bic(text));
}

// Works by position on an upper-case IBAN without spaces: GB00ABCD12345612345678 gives sort code
// 123456 and account 12345678. The check digits are only tested for being digits; their sum is
// left to try_iban().
std::optional<UkPair> uk_pair_in_iban(std::string_view iban) {
    if (iban.size() != UK_IBAN_LENGTH || iban.substr(0, 2) != "GB")
        return std::nullopt;
    if (!all_digits(iban.substr(2, 2)) || !all_digits(iban.substr(8)))
        return std::nullopt;
    for (char c : iban.substr(4, 4)) {
        if (c < 'A' || c > 'Z')
            return std::nullopt;
    }
    return UkPair{std::string(iban.substr(8, 6)), std::string(iban.substr(14, 8))};
}

bool covers(const BankDetails& held, const BankDetails& asked) {
    // Compares accounts, not the form they were given in: a held sort code and account number
    // cover a GB IBAN containing the same pair. If `held` has no pair, the comparison fails.
    if (auto pair = asked.uk_pair(); pair && held.uk_pair() != pair)
        return false;
    // An IBAN with no UK pair inside has to match exactly. The BIC and the payee name play no part
    // in the answer.
    if (!asked.iban.empty() && !uk_pair_in_iban(asked.iban) && held.iban != asked.iban)
        return false;
    return true;
}

std::string format_sort_code(std::string_view sort_code) {
    // Anything not six bytes long comes back as it is, since the fixed cuts below would not suit
    // it.
    if (sort_code.size() != 6)
        return std::string(sort_code);
    return fmt::format("{}-{}-{}", sort_code.substr(0, 2), sort_code.substr(2, 2),
                       sort_code.substr(4, 2));
}

std::string format_iban(std::string_view iban) {
    const std::u32string cps = text::to_u32(iban);
    std::u32string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        // The space goes before each fifth character, never at the end: 22 characters become five
        // groups of four and one of two.
        if (i > 0 && i % 4 == 0)
            out.push_back(U' ');
        out.push_back(cps[i]);
    }
    return text::from_u32(out);
}

std::optional<UkPair> BankDetails::uk_pair() const {
    // The pair given outright comes first; the IBAN is looked into only without it.
    if (has_uk())
        return UkPair{sort_code, account_number};
    return uk_pair_in_iban(iban);
}

std::string BankDetails::masked() const {
    std::string out;
    if (has_uk()) {
        // Shows the sort code whole but only the last four of the account number: 12345678 appears
        // as 5678. Below four characters the start would go under zero, hence the fallback to 0.
        out = fmt::format(
            "sort code {}, account ending {}", format_sort_code(sort_code),
            text::substr(account_number,
                         text::length(account_number) >= 4 ? text::length(account_number) - 4 : 0));
    }
    if (!iban.empty()) {
        if (!out.empty())
            out += "; ";
        const std::size_t n = text::length(iban);
        out += fmt::format("IBAN {} ending {}", text::substr(iban, 0, 2),
                           text::substr(iban, n >= 4 ? n - 4 : 0));
    }
    return out;
}

std::string BankDetails::written() const {
    // Unlike masked(), this gives the numbers in full, with the BIC and payee as well. Empty
    // fields add no part and so no stray separator.
    std::vector<std::string> parts;
    if (has_uk()) {
        parts.push_back(
            fmt::format("sort code {}, account {}", format_sort_code(sort_code), account_number));
    }
    if (!iban.empty())
        parts.push_back("IBAN " + format_iban(iban));
    if (!bic.empty())
        parts.push_back("BIC " + bic);
    if (!payee_name.empty())
        parts.push_back("payee " + payee_name);
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += "; ";
        out += part;
    }
    return out;
}

BankDetails bank_details(const BankDetailsInput& input) {
    std::vector<std::string> problems;
    BankDetails out;
    // A refused value leaves its field in `out` empty and adds its sentence, so the remaining
    // fields are still examined.
    auto take = [&problems](Normalised n, std::string& into) {
        if (n.ok()) {
            into = std::move(n.value);
            return true;
        }
        problems.push_back(std::move(n.problem));
        return false;
    };

    bool pair_ok = false;
    // One half is enough to have both tried, so a sort code alone also brings the refusal of an
    // empty account number.
    if (!input.sort_code.empty() || !input.account_number.empty()) {
        // Two statements on purpose: joined by && in one expression, a bad sort code would hide a
        // bad account number.
        const bool sort_ok = take(try_sort_code(input.sort_code), out.sort_code);
        const bool account_ok = take(try_account_number(input.account_number), out.account_number);
        pair_ok = sort_ok && account_ok;
    }
    const bool iban_ok = !input.iban.empty() && take(try_iban(input.iban), out.iban);
    if (!input.bic.empty())
        take(try_bic(input.bic), out.bic);
    // A BIC alone names no account, so it does not count here.
    if (input.sort_code.empty() && input.account_number.empty() && input.iban.empty()) {
        problems.emplace_back("Give a sort code and account number, or an IBAN.");
    }

    // Cutting can leave a space at the end; the name never keeps one.
    out.payee_name = text::trim(text::cut(clean(input.payee_name), PAYEE_NAME_LIMIT));

    // Compared only when both forms were accepted, so a field already refused does not cause a
    // second complaint. An IBAN without a UK pair has nothing to compare.
    if (pair_ok && iban_ok) {
        if (auto inside = uk_pair_in_iban(out.iban);
            inside && *inside != UkPair{out.sort_code, out.account_number}) {
            problems.emplace_back(
                "The IBAN holds a different sort code or account number from the ones given.");
        }
    }
    if (!problems.empty())
        throw BankDetailsError(std::move(problems));
    return out;
}

}  // namespace corvane::quilden

std::size_t std::hash<corvane::quilden::BankDetails>::operator()(
    const corvane::quilden::BankDetails& d) const noexcept {
    // Each step mixes in the seed so far, so the order of the fields counts and the same text in
    // another field generally gives another hash.
    std::size_t seed = 0;
    for (const std::string* part :
         {&d.sort_code, &d.account_number, &d.iban, &d.bic, &d.payee_name}) {
        // The boost::hash_combine mix.
        seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
