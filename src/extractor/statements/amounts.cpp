#include "extractor/statements/amounts.hpp"

#include <limits>

#include "core/regex.hpp"
#include "core/text.hpp"

namespace corvane::extractor::statements {

namespace {

const core::Regex& figure_pattern() {
    // \d is any Unicode decimal digit here (the wrapper compiles with UCP).
    static const core::Regex re(
        "\\A(\\()?([-−+])?(£)?([-−])?(\\d{1,3}(?:,\\d{3})+|\\d+)\\.(\\d\\d)(\\))?"
        "(cr|dr|od|o/d|d|-)?\\z",
        core::RegexOptions{.caseless = true});
    return re;
}

enum FigureGroup : std::size_t {
    OPEN = 1,
    SIGN = 2,
    SECOND_MINUS = 4,
    POUNDS = 5,
    PENCE = 6,
    CLOSE = 7,
    MARKER = 8,
};

// The digits' value, or none on overflow. Commas are skipped.
std::optional<int64_t> value_of(std::string_view digits, int64_t value = 0) {
    constexpr int64_t LIMIT = std::numeric_limits<int64_t>::max();
    for (const char32_t c : core::text::to_u32(digits)) {
        const int digit = core::text::digit_value(c);
        if (digit < 0)
            continue;
        if (value > (LIMIT - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Invalid UTF-8 splits a subject into pieces that PCRE2 matches one by
// one, so \A and \z also hold at a stray byte: only a match over the
// whole text counts.
std::optional<core::RegexMatch> whole(const core::Regex& re, std::string_view text) {
    std::optional<core::RegexMatch> m = re.search(text);
    if (m && (m->begin() != 0 || m->end() != text.size()))
        return std::nullopt;
    return m;
}

bool negative_marker(std::string_view marker) {
    for (const std::string_view word : SUFFIX_WORDS) {
        if (word == marker)
            return word != "cr";
    }
    return false;
}

}  // namespace

std::optional<Amount> parse_amount(std::string_view text, std::optional<std::string_view> suffix) {
    const std::string word = core::text::trim(text);
    const std::optional<core::RegexMatch> m = whole(figure_pattern(), word);
    if (!m)
        return std::nullopt;
    // Pounds then pence, as one run of digits: pounds * 100 + pence.
    const std::optional<int64_t> pence = value_of(m->str(POUNDS) + m->str(PENCE));
    if (!pence)
        return std::nullopt;
    std::string marker;
    if (m->matched(MARKER))
        marker = core::text::to_lower(m->str(MARKER));
    else if (suffix)
        marker = core::text::to_lower(*suffix);
    const std::string sign = m->str(SIGN);
    Amount amount;
    amount.pence = *pence;
    amount.negative = sign == "-" || sign == "−" || m->matched(SECOND_MINUS) ||
                      (m->matched(OPEN) && m->matched(CLOSE)) || negative_marker(marker);
    amount.credit = marker == "cr";
    return amount;
}

int64_t signed_pence(const Amount& amount) {
    return amount.negative && !amount.credit ? -amount.pence : amount.pence;
}

}  // namespace corvane::extractor::statements
