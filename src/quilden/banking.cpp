#include "quilden/banking.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace corvane::quilden {

namespace {

namespace text = core::text;

constexpr std::size_t ECHO_KEEP = 37;
constexpr std::size_t IBAN_MIN = 15;
constexpr std::size_t IBAN_MAX = 34;
constexpr std::size_t UK_IBAN_LENGTH = 22;

struct CountryLength {
    std::string_view country;
    std::size_t length;
};

// The fixed lengths of the published IBAN registry; other countries are
// accepted at any length from IBAN_MIN to IBAN_MAX.
constexpr std::array<CountryLength, 35> IBAN_LENGTHS{{
    {"AT", 20}, {"BE", 16}, {"BG", 22}, {"CH", 21}, {"CY", 28}, {"CZ", 24}, {"DE", 22},
    {"DK", 18}, {"EE", 20}, {"ES", 24}, {"FI", 18}, {"FR", 27}, {"GB", 22}, {"GI", 23},
    {"GR", 27}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IS", 26}, {"IT", 27}, {"LI", 21},
    {"LT", 20}, {"LU", 20}, {"LV", 21}, {"MC", 27}, {"MT", 31}, {"NL", 18}, {"NO", 15},
    {"PL", 28}, {"PT", 25}, {"RO", 24}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27},
}};

std::optional<std::size_t> iban_length_of(std::string_view country) {
    for (const auto& entry : IBAN_LENGTHS) {
        if (entry.country == country)
            return entry.length;
    }
    return std::nullopt;
}

// Characters the root locale's full upper-casing turns into ASCII letters:
// the letter each stands for (the first, for those that also add a mark),
// or a ligature's letters.
struct UpperForm {
    std::string_view printed;
    std::string_view upper;
};
constexpr std::array<UpperForm, 17> UPPER_FORMS{{
    {"\u00DF", "SS"},
    {"\u0131", "I"},
    {"\u0149", "N"},
    {"\u017F", "S"},
    {"\u01F0", "J"},
    {"\u1E96", "H"},
    {"\u1E97", "T"},
    {"\u1E98", "W"},
    {"\u1E99", "Y"},
    {"\u1E9A", "A"},
    {"\uFB00", "FF"},
    {"\uFB01", "FI"},
    {"\uFB02", "FL"},
    {"\uFB03", "FFI"},
    {"\uFB04", "FFL"},
    {"\uFB05", "ST"},
    {"\uFB06", "ST"},
}};

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}
bool is_upper_ascii(char32_t c) {
    return c >= U'A' && c <= U'Z';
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

bool drop_space(char32_t c) {
    return text::is_space(c);
}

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

bool has_iban_shape(std::string_view s) {
    if (s.size() < IBAN_MIN || s.size() > IBAN_MAX)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        if (i < 2 ? !upper : i < 4 ? !digit : !(upper || digit))
            return false;
    }
    return true;
}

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
    std::string value;
    std::string problem;
    bool ok() const { return problem.empty(); }
};

Normalised fail(std::string problem) {
    return {{}, std::move(problem)};
}

Normalised try_sort_code(std::string_view given) {
    std::u32string kept = without(given, is_separator);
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
    if (kept.size() == 6 || kept.size() == 7)
        kept.insert(0, 8 - kept.size(), U'0');
    if (kept.size() != 8) {
        return fail(fmt::format("An account number has eight digits, and '{}' has {}.", echo(given),
                                kept.size()));
    }
    return {text::from_u32(kept), {}};
}

Normalised try_iban(std::string_view given) {
    const std::string iban = text::to_upper(text::from_u32(without(given, drop_space)));
    if (!has_iban_shape(iban)) {
        return fail(fmt::format(
            "'{}' is not an IBAN. An IBAN starts with a country's two letters and two digits.",
            echo(given)));
    }
    const std::string_view country = std::string_view(iban).substr(0, 2);
    if (auto expected = iban_length_of(country); expected && *expected != iban.size()) {
        return fail(fmt::format("An IBAN from {} has {} characters, and this one has {}.", country,
                                *expected, iban.size()));
    }
    if (!iban_checksum_ok(iban)) {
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

// Finders read whatever text they are given; invalid UTF-8 is mended
// first so the matcher never sees it.
std::string valid(std::string_view s) {
    return text::is_valid_utf8(s) ? std::string(s) : text::make_valid_utf8(s);
}

std::string class_of(std::string_view extra) {
    return fmt::format("[{}{}]", text::WHITESPACE_CHARS, extra);
}

// Between two pairs of a sort code: whitespace, hyphen-minus, en dash or
// full stop (the solidus is left out on purpose: dates use it).
const std::string& sort_code_joint() {
    static const std::string joint = class_of("\\-\\x{2013}.");
    return joint;
}

// Between two digits of an account number: whitespace or hyphen-minus.
const std::string& account_joint() {
    static const std::string joint = class_of("\\-");
    return joint;
}

const core::Regex& sort_code_finder() {
    static const core::Regex re(fmt::format(
        "(?<![0-9])([0-9]{{2}}){0}?([0-9]{{2}}){0}?([0-9]{{2}})(?![0-9])", sort_code_joint()));
    return re;
}

const core::Regex& account_run_finder() {
    static const core::Regex re(
        fmt::format("(?<![0-9])[0-9](?:{}?[0-9]){{5,9}}(?![0-9])", account_joint()));
    return re;
}

const core::Regex& bic_finder() {
    static const core::Regex re(
        "(?<![A-Za-z0-9])[A-Z]{6}[A-Z0-9]{2}(?:[A-Z0-9]{3})?(?![A-Za-z0-9])");
    return re;
}

// The pattern of a run of digits with an optional joint between digits.
std::string digits_pattern(std::string_view digits, const std::string& joint) {
    std::string out = "(?<![0-9])";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0)
            out += joint + "?";
        out += digits[i];
    }
    out += "(?![0-9])";
    return out;
}

}  // namespace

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

bool iban_checksum_ok(std::string_view iban) {
    if (!has_iban_shape(iban))
        return false;
    // The rearranged text read in base 36 as one decimal number, reduced
    // modulo 97 one character at a time.
    unsigned remainder = 0;
    auto feed = [&remainder](char c) {
        if (c >= '0' && c <= '9') {
            remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
        } else {
            remainder = (remainder * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
        }
    };
    for (char c : iban.substr(4))
        feed(c);
    for (char c : iban.substr(0, 4))
        feed(c);
    return remainder == 1;
}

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
    if (auto pair = asked.uk_pair(); pair && held.uk_pair() != pair)
        return false;
    if (!asked.iban.empty() && !uk_pair_in_iban(asked.iban) && held.iban != asked.iban)
        return false;
    return true;
}

std::string format_sort_code(std::string_view sort_code) {
    if (sort_code.size() != 6)
        return std::string(sort_code);
    return fmt::format("{}-{}-{}", sort_code.substr(0, 2), sort_code.substr(2, 2),
                       sort_code.substr(4, 2));
}

std::string format_iban(std::string_view iban) {
    const std::u32string cps = text::to_u32(iban);
    std::u32string out;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            out.push_back(U' ');
        out.push_back(cps[i]);
    }
    return text::from_u32(out);
}

std::optional<UkPair> BankDetails::uk_pair() const {
    if (has_uk())
        return UkPair{sort_code, account_number};
    return uk_pair_in_iban(iban);
}

std::string BankDetails::masked() const {
    std::string out;
    if (has_uk()) {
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
    auto take = [&problems](Normalised n, std::string& into) {
        if (n.ok()) {
            into = std::move(n.value);
            return true;
        }
        problems.push_back(std::move(n.problem));
        return false;
    };

    bool pair_ok = false;
    if (!input.sort_code.empty() || !input.account_number.empty()) {
        const bool sort_ok = take(try_sort_code(input.sort_code), out.sort_code);
        const bool account_ok = take(try_account_number(input.account_number), out.account_number);
        pair_ok = sort_ok && account_ok;
    }
    const bool iban_ok = !input.iban.empty() && take(try_iban(input.iban), out.iban);
    if (!input.bic.empty())
        take(try_bic(input.bic), out.bic);
    if (input.sort_code.empty() && input.account_number.empty() && input.iban.empty()) {
        problems.emplace_back("Give a sort code and account number, or an IBAN.");
    }

    // Cutting can leave a space at the end; the name never keeps one.
    out.payee_name = text::trim(text::cut(clean(input.payee_name), PAYEE_NAME_LIMIT));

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

std::optional<std::string> find_sort_code(std::string_view text) {
    const std::string subject = valid(text);
    auto m = sort_code_finder().search(subject);
    if (!m)
        return std::nullopt;
    return m->str(1) + m->str(2) + m->str(3);
}

std::optional<std::string> find_account_number(std::string_view text) {
    const std::string subject = valid(text);
    for (const auto& m : account_run_finder().search_all(subject)) {
        const std::string run = m.str();
        if (auto whole = try_account_number(run); whole.ok())
            return whole.value;
        // The first group: the text before the first whitespace or hyphen.
        const std::u32string cps = text::to_u32(run);
        std::size_t end = 0;
        while (end < cps.size() && is_digit(cps[end]))
            ++end;
        if (end < cps.size()) {
            if (auto first = try_account_number(text::from_u32(cps.substr(0, end))); first.ok()) {
                return first.value;
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> find_ibans(std::string_view text) {
    const std::u32string cps = text::to_u32(text::to_upper(valid(text)));
    std::vector<std::string> found;
    const std::size_t n = cps.size();
    auto alnum = [](char32_t c) { return is_upper_ascii(c) || is_digit(c); };
    std::size_t i = 0;
    while (i + 4 < n) {
        const bool start = is_upper_ascii(cps[i]) && is_upper_ascii(cps[i + 1]) &&
                           is_digit(cps[i + 2]) && is_digit(cps[i + 3]) &&
                           (i == 0 || !alnum(cps[i - 1])) &&
                           (cps[i + 4] == U' ' || alnum(cps[i + 4]));
        if (!start) {
            ++i;
            continue;
        }
        std::u32string gathered;
        for (std::size_t j = i; j < n && gathered.size() < IBAN_MAX; ++j) {
            const char32_t c = cps[j];
            if (c == U' ')
                continue;
            if (!text::is_letter(c) && !text::is_decimal_digit(c))
                break;
            gathered.push_back(c);
        }
        const std::string kept = text::from_u32(gathered);
        auto accept = [&](std::size_t length) {
            if (gathered.size() < length)
                return false;
            const std::string prefix = text::from_u32(gathered.substr(0, length));
            if (!has_iban_shape(prefix) || !iban_checksum_ok(prefix))
                return false;
            if (std::find(found.begin(), found.end(), prefix) == found.end()) {
                found.push_back(prefix);
            }
            return true;
        };
        if (auto fixed = iban_length_of(kept.substr(0, 2))) {
            accept(*fixed);
        } else {
            for (std::size_t length = gathered.size(); length >= IBAN_MIN; --length) {
                if (accept(length))
                    break;
            }
        }
        i += 4;
    }
    return found;
}

std::optional<std::string> find_bic(std::string_view text) {
    const std::string subject = valid(text);
    auto m = bic_finder().search(subject);
    if (!m)
        return std::nullopt;
    return m->str();
}

std::string sort_code_pattern(std::string_view sort_code) {
    if (sort_code.size() != 6 || !all_digits(sort_code)) {
        throw std::invalid_argument("sort_code_pattern needs six digits");
    }
    const std::string& joint = sort_code_joint();
    return fmt::format("(?<![0-9]){}{}?{}{}?{}(?![0-9])", sort_code.substr(0, 2), joint,
                       sort_code.substr(2, 2), joint, sort_code.substr(4, 2));
}

std::vector<std::string> account_number_patterns(std::string_view account_number) {
    if (account_number.size() != 8 || !all_digits(account_number)) {
        throw std::invalid_argument("account_number_patterns needs eight digits");
    }
    // The finder pads a printing of six or seven digits with zeros, so
    // "064656" and "0064656" are both 00064656: each printing that pads to
    // this number is one of its patterns.
    std::vector<std::string> patterns{digits_pattern(account_number, account_joint())};
    for (std::size_t length : {std::size_t{7}, std::size_t{6}}) {
        const std::string_view padding = account_number.substr(0, 8 - length);
        if (padding.find_first_not_of('0') == std::string_view::npos) {
            patterns.push_back(digits_pattern(account_number.substr(8 - length), account_joint()));
        }
    }
    return patterns;
}

std::string iban_pattern(std::string_view iban) {
    if (!has_iban_shape(iban))
        throw std::invalid_argument("iban_pattern needs an IBAN");
    // Letters as explicit [Xx] classes: caseless Unicode matching would
    // also let the Kelvin sign stand for K. The finder reads the text in
    // upper case, where a few other characters become ASCII letters, so
    // each letter also takes the characters that stand for it there.
    std::string out = "(?<![A-Za-z0-9])";
    for (std::size_t i = 0; i < iban.size(); ++i) {
        if (i > 0)
            out += " *";
        const char c = iban[i];
        if (c < 'A' || c > 'Z') {
            out += c;
            continue;
        }
        std::vector<std::string> ways{fmt::format("[{}{}]", c, static_cast<char>(c - 'A' + 'a'))};
        for (const auto& form : UPPER_FORMS) {
            const std::string_view upper = form.upper;
            if (upper.size() == 1) {
                if (upper[0] == c)
                    ways.emplace_back(form.printed);
                continue;
            }
            // A ligature stands for its letters: it is taken at the first
            // and the letters after it match nothing, right behind it. The
            // IBAN may end inside it ("...WES" read from "...WEﬆ").
            for (std::size_t k = 0; k < upper.size() && k <= i; ++k) {
                const std::size_t start = i - k;
                const std::size_t n = std::min(upper.size(), iban.size() - start);
                if (k >= n || iban.substr(start, n) != upper.substr(0, n))
                    continue;
                if (k == 0)
                    ways.emplace_back(form.printed);
                else
                    ways.push_back(fmt::format("(?<={})", form.printed));
            }
        }
        if (ways.size() == 1) {
            out += ways[0];
            continue;
        }
        out += "(?:";
        for (std::size_t w = 0; w < ways.size(); ++w) {
            if (w > 0)
                out += '|';
            out += ways[w];
        }
        out += ')';
    }
    return out;
}

}  // namespace corvane::quilden

std::size_t std::hash<corvane::quilden::BankDetails>::operator()(
    const corvane::quilden::BankDetails& d) const noexcept {
    std::size_t seed = 0;
    for (const std::string* part :
         {&d.sort_code, &d.account_number, &d.iban, &d.bic, &d.payee_name}) {
        // The boost::hash_combine mix.
        seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
