#include "core/bank_text.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace corvane::core::bank_text {

namespace {

constexpr std::size_t IBAN_MIN = 15;
constexpr std::size_t IBAN_MAX = 34;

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

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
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

// The account number a run the account finder matched stands for: its
// joints dropped, then padded; none when anything else is left.
std::optional<std::string> account_number_in_run(std::string_view run) {
    std::string digits;
    for (char32_t c : text::to_u32(run)) {
        if (text::is_space(c) || c == U'-')
            continue;
        if (!is_digit(c))
            return std::nullopt;
        digits.push_back(static_cast<char>(c));
    }
    return padded_account_number(digits);
}

}  // namespace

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

std::optional<std::size_t> iban_length(std::string_view country) {
    for (const auto& entry : IBAN_LENGTHS) {
        if (entry.country == country)
            return entry.length;
    }
    return std::nullopt;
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

std::optional<std::string> padded_account_number(std::string_view digits) {
    if (!all_digits(digits))
        return std::nullopt;
    if (digits.size() == 6 || digits.size() == 7)
        return std::string(8 - digits.size(), '0') + std::string(digits);
    if (digits.size() != 8)
        return std::nullopt;
    return std::string(digits);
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
        if (auto whole = account_number_in_run(run))
            return whole;
        // The first group: the text before the first whitespace or hyphen.
        const std::u32string cps = text::to_u32(run);
        std::size_t end = 0;
        while (end < cps.size() && is_digit(cps[end]))
            ++end;
        if (end < cps.size()) {
            if (auto first = padded_account_number(text::from_u32(cps.substr(0, end))))
                return first;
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
        if (auto fixed = iban_length(kept.substr(0, 2))) {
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

}  // namespace corvane::core::bank_text
