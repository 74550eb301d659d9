/*
 * Finds typed values in free text and gives each as a parsed value or as one plain string.
 * normalise picks the reader for a type word: dates, money and numbers are matched by the patterns
 * here, bank identifiers go to core::bank_text, and other types are tidied as text. Each reader
 * scans left to right and gives none when nothing fits. The patterns are function-local statics,
 * compiled on first use and then shared, so no mutable state passes between calls.
 * document_date_order can be run over a whole document first, and its answer handed to parse_date
 * as the order.
 */
#include "extractor/values.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/bank_text.hpp"
#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace corvane::extractor {

namespace {

using core::Decimal;
using core::Regex;
using core::RegexMatch;
using core::RegexOptions;
using std::chrono::year_month_day;

// Every pattern below spells its digits [0-9]: with UCP, \d would also
// take digits of other scripts, which typed values do not read.
const std::string& ws() {
    static const std::string s = fmt::format("[{}]", core::text::WHITESPACE_CHARS);
    return s;
}

// The outer brackets capture, so the month takes a group number in each pattern it is put into:
// group 2 in day_month_form, group 1 in month_day_form.
constexpr std::string_view MONTH =
    "(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?"
    "|sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
// What may not stand directly before a day or month name.
constexpr std::string_view NOT_AFTER_WORD = "(?<![\\p{L}\\p{N}_])";

// The digit guards at both ends stop a date being cut out of a longer run of digits: "12024-01-15"
// gives nothing.
const Regex& year_first_form() {
    static const Regex re("(?<![0-9])([0-9]{4})[-/.]([0-9]{1,2})[-/.]([0-9]{1,2})(?![0-9])");
    return re;
}

// The leading guard also keeps "2024-01-15" from being read again as 24-01-15, and the trailing
// one refuses a three-digit year. The separators need not be the same.
const Regex& numeric_form() {
    static const Regex re(
        "(?<![0-9])([0-9]{1,2})[/.-]([0-9]{1,2})[/.-]([0-9]{4}|[0-9]{2})(?![0-9])");
    return re;
}

// Takes "3rd of Sept. 2024" and "03-Mar-24" alike. Groups are day, month, year. Doubled braces are
// fmt's escape for the pattern's own repeat counts.
const Regex& day_month_form() {
    static const Regex re(fmt::format("{0}([0-9]{{1,2}})(?:st|nd|rd|th)?[{1}-]+(?:of{2}+)?{3}"
                                      "\\.?,?[{1}-]+([0-9]{{4}}|[0-9]{{2}})(?![0-9])",
                                      NOT_AFTER_WORD, core::text::WHITESPACE_CHARS, ws(), MONTH),
                          RegexOptions{.caseless = true});
    return re;
}

// Groups are month, day, year, so the first two are swapped against day_month_form. The year must
// have four digits here: "March 5, 24" is not read.
const Regex& month_day_form() {
    static const Regex re(fmt::format("{0}{3}\\.?{2}+([0-9]{{1,2}})(?:st|nd|rd|th)?,?{2}+"
                                      "([0-9]{{4}})(?![0-9])",
                                      NOT_AFTER_WORD, core::text::WHITESPACE_CHARS, ws(), MONTH),
                          RegexOptions{.caseless = true});
    return re;
}

// Callers pass digit runs of at most four characters from the patterns, so the value cannot
// overflow.
int to_int(std::string_view digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// Every date form ends here, so the rules on century, year range and real calendar days are the
// same for all. A month of 0, which month_number gives for an unknown word, is refused with the
// other values out of range.
std::optional<year_month_day> make_date(std::string_view year_digits, int month, int day) {
    int year = to_int(year_digits);
    if (year_digits.size() == 2)
        year += year < CENTURY_PIVOT ? 2000 : 1900;
    // The range test comes before the chrono types are built because month and day hold only small
    // unsigned values. ok() then refuses days the month lacks, such as 31 April or 29 February
    // 2023.
    if (year < FIRST_YEAR || year > LAST_YEAR || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok())
        return std::nullopt;
    return date;
}

// Any order other than exactly "mdy", the empty string included, means day first.
bool month_first(std::string_view order) {
    return order == "mdy";
}

// The first match of `re` in `text`, left to right without overlaps, that
// `read` turns into a date, with where it starts.
template <typename Read>
std::optional<std::pair<std::size_t, year_month_day>> first_date(const Regex& re,
                                                                 std::string_view text, Read read) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::optional<RegexMatch> m = re.search(text, pos);
        if (!m)
            return std::nullopt;
        if (const std::optional<year_month_day> date = read(*m))
            return std::make_pair(m->begin(), *date);
        // A match that is no real date is passed over whole: read day first, "31/02/2024 or
        // 01/03/2024" fails on the first and goes on to give 1 March. The max keeps the loop
        // moving even if a match were empty.
        pos = std::max(m->end(), m->begin() + 1);
    }
    return std::nullopt;
}

// A numeric date's two readings.
struct NumericReadings {
    // Either reading is none when it is no real date: 25/12/2024 has only a day-first one.
    // 05/05/2024 has both, and they are equal.
    std::optional<year_month_day> day_first;
    std::optional<year_month_day> month_first;
};

// The first number is the day in one reading and the month in the other; make_date takes the month
// before the day, hence the crossed arguments.
NumericReadings read_numeric(const RegexMatch& m) {
    const int a = to_int(m.str(1));
    const int b = to_int(m.str(2));
    const std::string year = m.str(3);
    return {make_date(year, b, a), make_date(year, a, b)};
}

// Two digits, "-", two digits, "-", two digits: the shape of a sort code.
bool sort_code_shaped(std::string_view s) {
    // The fixed length means only a date with a two-digit year and two-digit day and month can
    // have this shape; 09-01-2028 never does.
    if (s.size() != 8 || s[2] != '-' || s[5] != '-')
        return false;
    for (const std::size_t i : {0, 1, 3, 4, 6, 7}) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

// Bytes looked at before a sort-code-shaped date for the sort code's label.
constexpr std::size_t SORT_LABEL_REACH = 24;

// Whether a sort code's label ends just before `at`: "sort code 09-01-28"
// in a payment sentence is the bank's number, never 9 January 2028.
bool after_sort_code_label(std::string_view text, std::size_t at) {
    // The "$" ties the label to the end of the window, with only spaces, colons, points or hyphens
    // between it and the number. "Sort-code: 09-01-28" counts; "sort code is 09-01-28" does not.
    static const Regex label(fmt::format("(?:sort{0}*(?:[.\\-]{0}*)?code|s/c)[{1}:.\\-]*$", ws(),
                                         core::text::WHITESPACE_CHARS),
                             RegexOptions{.caseless = true});
    // The comparison guards the unsigned subtraction: a match at byte 10 starts the window at 0,
    // one at byte 30 starts it at 6.
    std::size_t from = at > SORT_LABEL_REACH ? at - SORT_LABEL_REACH : 0;
    while (from < at && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
        ++from;  // never start inside a character
    return label.search(text.substr(from, at - from)).has_value();
}

int days_between(const year_month_day& a, const year_month_day& b) {
    return std::abs(
        static_cast<int>((std::chrono::sys_days(a) - std::chrono::sys_days(b)).count()));
}

// ---- money ----

constexpr std::string_view CURRENCY = "(£|\\$|€|GBP|EUR|USD)";

// CURRENCY brings its own capturing group, so the groups run in the order of MoneyGroup; adding or
// moving one here means renumbering there. "(£1,234.50)" sets OPEN, CURRENCY_BEFORE, FIGURE and
// CLOSE. CR or DR is matched without being captured: it lets a bracket or minus after it be
// reached but has no effect on the sign.
const Regex& money_pattern() {
    // The figure is atomic: a figure followed by a digit or "%" is passed
    // over whole, never read again as a shorter figure ("£12.3456" holds
    // no sum, "12.5%" is not 12). Whitespace may only follow a part that
    // is there, so a "-" after the sum must touch its last part.
    static const Regex re(fmt::format("(?<![A-Za-z0-9.,])"
                                      "(?:(\\()(?:{0})*)?"
                                      "(?:([-−])(?:{0})*)?"
                                      "(?:{1}(?:{0})*)?"
                                      "(?:([-−])(?:{0})*)?"
                                      "((?>[0-9]{{1,3}}(?:[.,][0-9]{{3}})+(?:[.,][0-9]{{1,2}})?"
                                      "|[0-9]+(?:[.,][0-9]{{1,2}})?))"
                                      "(?![0-9]|(?:{0})*%)"
                                      // A symbol with a figure after it is that
                                      // figure's ("Qty 2 £10.00"); a code is not.
                                      "(?:(?:{0})*((?:£|\\$|€)(?!(?:{0})*(?:[-−](?:{0})*)?[0-9])"
                                      "|GBP|EUR|USD))?"
                                      "(?:(?:{0})*\\b(?:CR|DR)\\b)?"
                                      "(?:(?:{0})*(\\)))?"
                                      "(-(?![0-9]))?",
                                      ws(), CURRENCY),
                          RegexOptions{.caseless = true});
    return re;
}

// Group numbers of money_pattern, counted by opening bracket. The enum is unscoped so that its
// names serve directly as indexes.
enum MoneyGroup : std::size_t {
    OPEN = 1,
    MINUS_BEFORE = 2,
    CURRENCY_BEFORE = 3,
    MINUS_AFTER = 4,
    FIGURE = 5,
    CURRENCY_AFTER = 6,
    CLOSE = 7,
    DASH = 8,
};

// The pattern admits only three symbols and three codes, so whatever is left at the end is the
// dollar code.
std::string currency_code(std::string_view written) {
    if (written == "£")
        return "GBP";
    if (written == "$")
        return "USD";
    if (written == "€")
        return "EUR";
    // Caseless matching also takes letters that fold to these (the long s
    // of "Uſd"), so the code is named from its folded form.
    const std::string folded = core::text::case_fold(written);
    if (folded == "gbp")
        return "GBP";
    if (folded == "eur")
        return "EUR";
    return "USD";
}

// Either flag is enough for find_money to accept a figure that has no currency beside it.
struct Figure {
    std::string whole;     // digits before the decimal point
    std::string fraction;  // digits after it, possibly none
    bool pence = false;
    bool thousands = false;
};

// Which of the figure's "," and "." is the decimal point.
Figure read_figure(std::string_view figure) {
    const std::size_t last_comma = figure.rfind(',');
    const std::size_t last_point = figure.rfind('.');
    const auto digits_of = [](std::string_view s) {
        std::string out;
        for (const char c : s) {
            if (c >= '0' && c <= '9')
                out.push_back(c);
        }
        return out;
    };
    Figure f;
    std::size_t decimal = std::string_view::npos;
    // With both marks present the later one is the decimal point, so "1.234,56" and "1,234.56"
    // both give whole "1234" and fraction "56".
    if (last_comma != std::string_view::npos && last_point != std::string_view::npos) {
        decimal = std::max(last_comma, last_point);
        f.pence = true;
        f.thousands = true;
    } else if (last_comma != std::string_view::npos || last_point != std::string_view::npos) {
        // The mark that is absent is npos, the largest value, so min picks the one that is there.
        const std::size_t last = std::min(last_comma, last_point);
        const char kind = figure[last];
        // One or two digits after the last mark make it a decimal point: "12,50" is 12.50. Three
        // make it a thousands mark: "1.234" is 1234. A repeated mark, as in "1.234.56", does both
        // jobs and gives 1234.56.
        if (figure.size() - last - 1 <= 2) {
            decimal = last;
            f.pence = true;
            f.thousands = std::count(figure.begin(), figure.end(), kind) > 1;
        } else {
            f.thousands = true;
        }
    }
    if (decimal == std::string_view::npos) {
        f.whole = digits_of(figure);
    } else {
        f.whole = digits_of(figure.substr(0, decimal));
        f.fraction = std::string(figure.substr(decimal + 1));
    }
    return f;
}

// The offsets let signed_amount look for a currency on either side of the figure, outside the
// range it was given.
struct FoundMoney {
    Money money;
    std::size_t figure_begin = 0;  // byte offsets into the text searched
    std::size_t figure_end = 0;
};

std::optional<FoundMoney> find_money(std::string_view text) {
    const Regex& re = money_pattern();
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const std::optional<RegexMatch> m = re.search(text, pos);
        if (!m)
            return std::nullopt;
        // Moved on before any test, so that the continue below resumes after this match and cannot
        // loop on it.
        pos = std::max(m->end(), m->begin() + 1);
        const Figure figure = read_figure(m->str(FIGURE));
        const bool has_currency = m->matched(CURRENCY_BEFORE) || m->matched(CURRENCY_AFTER);
        // References and quantities look like bare whole numbers.
        if (!has_currency && !figure.pence && !figure.thousands)
            continue;
        const std::string digits =
            figure.fraction.empty() ? figure.whole : figure.whole + "." + figure.fraction;
        // Brackets count only as a pair, so "(12.50" stays positive. The signs are alternatives
        // and do not cancel: "(-12.50)" is still negative.
        const bool negative = m->matched(MINUS_BEFORE) || m->matched(MINUS_AFTER) ||
                              m->matched(DASH) || (m->matched(OPEN) && m->matched(CLOSE));
        std::optional<Decimal> amount = Decimal::parse((negative ? "-" : "") + digits);
        // A figure that cannot be written with two decimal places (more
        // than 26 digits before the point) is no sum; the first sum found
        // being unreadable, no later figure stands in for it.
        if (!amount || !amount->rounded(2))
            return std::nullopt;
        FoundMoney found;
        // The amount is kept as written; the rounding above only tests that it can be done, and
        // normalise rounds for its own output.
        found.money.amount = *amount;
        // A currency before the figure wins over one after it: "£5.00 EUR" is GBP. With neither,
        // the currency stays unset.
        if (m->matched(CURRENCY_BEFORE))
            found.money.currency = currency_code(m->str(CURRENCY_BEFORE));
        else if (m->matched(CURRENCY_AFTER))
            found.money.currency = currency_code(m->str(CURRENCY_AFTER));
        found.figure_begin = m->groups[FIGURE].begin;
        found.figure_end = m->groups[FIGURE].end;
        return found;
    }
    return std::nullopt;
}

// The byte offset `count` code points before `pos` (0 at the latest).
std::size_t back_code_points(std::string_view text, std::size_t pos, std::size_t count) {
    // Each step goes back one byte and then over UTF-8 continuation bytes to the start of the
    // character. In "a£5", one step back from the "5" at byte 3 gives byte 1.
    while (count > 0 && pos > 0) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
            --pos;
        --count;
    }
    return pos;
}

// \z ties the currency to the end of the subject, which the caller cuts at the figure. A minus or
// opening bracket may stand between them. Only spaces and tabs are allowed, so a sign on the line
// above does not count.
const Regex& sign_before_pattern() {
    static const Regex re("(?:£|\\$|€|(?<![A-Za-z])(?:GBP|EUR|USD))[ \\t]*(?:[-−(][ \\t]*)?\\z",
                          RegexOptions{.caseless = true});
    return re;
}

// \G ties the match to the offset where the search starts, so the currency must follow the figure
// directly. In "5.00 £10.00" the symbol belongs to the second figure and is refused for the first.
const Regex& sign_after_pattern() {
    static const Regex re(
        "\\G[ \\t]*(?:(?:£|\\$|€)(?![ \\t]*(?:[-−][ \\t]*)?[0-9])"
        "|(?:GBP|EUR|USD)(?![A-Za-z]))",
        RegexOptions{.caseless = true});
    return re;
}

// ---- numbers ----

const Regex& number_pattern() {
    // Atomic for the same reason as the money figure: "3.5%" must not
    // leave "3" behind.
    static const Regex re(
        "(?<![A-Za-z0-9.,])([-−]?)((?>(?:[0-9]{1,3}(?:,[0-9]{3})+|[0-9]+)(?:\\.[0-9]+)?))"
        "(?![0-9%])");
    return re;
}

// The last guard refuses a figure with decimals whole: "12.5" gives neither 12 nor 5. A full stop
// ending a sentence is no bar, so "12." gives 12.
const Regex& integer_pattern() {
    static const Regex re(
        "(?<![A-Za-z0-9.,])([-−]?)((?>[0-9]{1,3}(?:,[0-9]{3})+|[0-9]+))"
        "(?![0-9%]|[.,][0-9])");
    return re;
}

// Serves both number patterns, which must keep the sign in group 1 and the digits in group 2. A
// hyphen and a true minus sign both become "-", and the thousands commas are dropped.
std::optional<Decimal> read_decimal(const RegexMatch& m) {
    std::string digits = m.str(1).empty() ? "" : "-";
    for (const char c : m.str(2)) {
        if (c != ',')
            digits.push_back(c);
    }
    return Decimal::parse(digits);
}

// Compares whole characters, since a byte search could match part of a longer one such as the en
// dash.
bool any_of(std::string_view word, std::string_view set) {
    for (const char32_t c : core::text::to_u32(set)) {
        if (core::text::from_code_point(c) == word)
            return true;
    }
    return false;
}

}  // namespace

bool is_value_type(std::string_view word) {
    return std::find(VALUE_TYPES.begin(), VALUE_TYPES.end(), word) != VALUE_TYPES.end();
}

bool is_bank_type(std::string_view word) {
    return std::find(BANK_TYPES.begin(), BANK_TYPES.end(), word) != BANK_TYPES.end();
}

// Three letters are enough to tell the months apart, so "Sept" and "September" both look up "sep".
// 0 means no month.
int month_number(std::string_view word) {
    const std::string start = core::text::substr(core::text::case_fold(word), 0, 3);
    const std::optional<std::chrono::month> month = core::month_of_abbreviation(start);
    return month ? static_cast<int>(static_cast<unsigned>(*month)) : 0;
}

// Each of the four forms offers its first real date, and the one starting earliest in the text
// wins. In "Due 5 March 2024, issued 2024-02-01" the year-first form finds byte 25 and the
// day-month form byte 4, so the answer is 5 March.
std::optional<year_month_day> parse_date(std::string_view text, std::string_view order) {
    const bool mdy = month_first(order);
    std::optional<std::pair<std::size_t, year_month_day>> best;
    const auto consider = [&best](std::optional<std::pair<std::size_t, year_month_day>> found) {
        // Forms are tried in their order, so a tie keeps the earlier form.
        if (found && (!best || found->first < best->first))
            best = found;
    };
    consider(first_date(year_first_form(), text, [](const RegexMatch& m) {
        return make_date(m.str(1), to_int(m.str(2)), to_int(m.str(3)));
    }));
    consider(first_date(numeric_form(), text, [mdy, text](const RegexMatch& m) {
        // Giving none makes first_date pass over the sort code and go on to later numeric dates.
        if (sort_code_shaped(m.str()) && after_sort_code_label(text, m.begin()))
            return std::optional<year_month_day>();
        const NumericReadings r = read_numeric(m);
        // Only the asked order is tried: under "mdy", 25/12/2024 is no date and the search moves
        // on instead of swapping the numbers.
        return mdy ? r.month_first : r.day_first;
    }));
    consider(first_date(day_month_form(), text, [](const RegexMatch& m) {
        return make_date(m.str(3), month_number(m.str(2)), to_int(m.str(1)));
    }));
    consider(first_date(month_day_form(), text, [](const RegexMatch& m) {
        return make_date(m.str(3), month_number(m.str(1)), to_int(m.str(2)));
    }));
    if (!best)
        return std::nullopt;
    return best->second;
}

// Dates that work in only one order decide first: 25/12/2024 speaks for day first, 12/25/2024 for
// month first. Without such evidence, the dates that work both ways are compared with the day of
// receipt. Everything undecided, mixed evidence included, is "dmy".
std::string document_date_order(std::string_view text, std::optional<year_month_day> received) {
    bool only_day_first = false;
    bool only_month_first = false;
    std::vector<NumericReadings> ambiguous;
    // A numeric date never holds a line break and its edges only look at
    // digits, so matching line by line finds the same dates; it keeps each
    // match's cost to its line rather than to the rest of a long document.
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        for (const RegexMatch& m : numeric_form().search_all(line)) {
            // Skipped with or without a label, unlike in parse_date, so a sort code cannot sway
            // the order for the whole document.
            if (sort_code_shaped(m.str()))
                continue;
            const NumericReadings r = read_numeric(m);
            if (r.day_first && !r.month_first)
                only_day_first = true;
            else if (r.month_first && !r.day_first)
                only_month_first = true;
            else if (r.day_first && r.month_first && *r.day_first != *r.month_first)
                ambiguous.push_back(r);
        }
        line_start = line_end + 1;
    }
    if (only_month_first && !only_day_first)
        return "mdy";
    if (only_day_first || !received || ambiguous.empty())
        return "dmy";
    int nearest_day_first = std::numeric_limits<int>::max();
    int nearest_month_first = std::numeric_limits<int>::max();
    for (const NumericReadings& r : ambiguous) {
        // Each order keeps its own nearest distance over all the ambiguous dates. For 03/04/2024
        // received on 5 March 2024, day first is 29 days away (3 April) and month first 1 day (4
        // March). The list is not empty here, so both starting values are replaced.
        nearest_day_first = std::min(nearest_day_first, days_between(*r.day_first, *received));
        nearest_month_first =
            std::min(nearest_month_first, days_between(*r.month_first, *received));
    }
    // Both tests must hold: month first has to land near the receipt and day first well away from
    // it. One close day-first date anywhere keeps "dmy".
    if (nearest_month_first <= ARRIVAL_NEAR_DAYS && nearest_day_first > ARRIVAL_FAR_DAYS)
        return "mdy";
    return "dmy";
}

std::optional<Money> parse_money(std::string_view text) {
    std::optional<FoundMoney> found = find_money(text);
    if (!found)
        return std::nullopt;
    return std::move(found->money);
}

// Tells whether the first sum in the range has a currency, inside the range or just beside it in
// the wider text. A minus sign alone is not enough.
bool signed_amount(std::string_view text, std::size_t start, std::size_t end) {
    // The end is clamped first and the start then held to it, so an out-of-range or reversed pair
    // gives an empty range and the answer false.
    end = std::min(end, text.size());
    start = std::min(start, end);
    const std::optional<FoundMoney> found = find_money(text.substr(start, end - start));
    if (!found)
        return false;
    if (found->money.currency)
        return true;
    const std::size_t figure_begin = start + found->figure_begin;
    const std::size_t figure_end = start + found->figure_end;
    const std::size_t reach = back_code_points(text, figure_begin, SIGN_REACH);
    // A stray invalid byte also ends a subject for \z, so only a sign seen
    // to reach the figure itself counts.
    const std::string_view before_figure = text.substr(0, figure_begin);
    // The search starts at an offset and not on a cut-off piece, so the pattern's look-behind can
    // still see a letter just before the window.
    std::optional<RegexMatch> before = sign_before_pattern().search(before_figure, reach);
    // A match that stops short of the figure is dropped and the search resumes one whole character
    // later, skipping continuation bytes so that it never starts inside a character.
    while (before && before->end() != figure_begin) {
        std::size_t next = before->begin() + 1;
        while (next < before_figure.size() &&
               (static_cast<unsigned char>(before_figure[next]) & 0xC0) == 0x80)
            ++next;
        before = sign_before_pattern().search(before_figure, next);
    }
    if (before)
        return true;
    return sign_after_pattern().search(text, figure_end).has_value();
}

std::optional<Decimal> parse_number(std::string_view text) {
    const std::optional<RegexMatch> m = number_pattern().search(text);
    if (!m)
        return std::nullopt;
    return read_decimal(*m);
}

// Gives a Decimal like parse_number, so the two share read_decimal and normalise can treat their
// results alike.
std::optional<Decimal> parse_integer(std::string_view text) {
    const std::optional<RegexMatch> m = integer_pattern().search(text);
    if (!m)
        return std::nullopt;
    return read_decimal(*m);
}

// Strips what a label or table rule leaves around a value: ": - Acme Ltd;" becomes "Acme Ltd". The
// two ends differ on purpose in effect: "#" and "=" go only from the front, "," and ";" only from
// the back.
std::string clean_text(std::string_view text) {
    const std::u32string s = core::text::to_u32(core::text::collapse_whitespace(text));
    const auto strip_leading = [](char32_t c) {
        return core::text::is_space(c) || any_of(core::text::from_code_point(c), ":#-–—=|");
    };
    const auto strip_trailing = [](char32_t c) {
        return core::text::is_space(c) || any_of(core::text::from_code_point(c), ",;:|");
    };
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && strip_leading(s[begin]))
        ++begin;
    while (end > begin && strip_trailing(s[end - 1]))
        --end;
    // The text is held as code points here, so the length limit cannot split a character.
    const std::size_t length = std::min(end - begin, MAX_TEXT_LENGTH);
    return core::text::from_u32(std::u32string_view(s).substr(begin, length));
}

// The order matters only for dates. None means that nothing of the type was found, or that text
// was empty once tidied.
std::optional<std::string> normalise(std::string_view value_type, std::string_view text,
                                     std::string_view date_order) {
    if (value_type == "date") {
        const std::optional<year_month_day> date = parse_date(text, date_order);
        if (!date)
            return std::nullopt;
        return core::iso_date(*date);
    }
    if (value_type == "money") {
        const std::optional<Money> money = parse_money(text);
        if (!money)
            return std::nullopt;
        // Money is given to two decimal places and without its currency; callers that need the
        // currency use parse_money.
        const std::optional<Decimal> pounds = money->amount.rounded(2);
        if (!pounds)
            return std::nullopt;
        return pounds->to_string();
    }
    if (value_type == "number" || value_type == "integer") {
        const std::optional<Decimal> value =
            value_type == "number" ? parse_number(text) : parse_integer(text);
        if (!value)
            return std::nullopt;
        return value->to_string();
    }
    if (value_type == "sort_code")
        return core::bank_text::find_sort_code(text);
    if (value_type == "account_number")
        return core::bank_text::find_account_number(text);
    if (value_type == "iban") {
        // Only the first one found is used, however many the text holds.
        std::vector<std::string> ibans = core::bank_text::find_ibans(text);
        if (ibans.empty())
            return std::nullopt;
        return std::move(ibans.front());
    }
    if (value_type == "bic")
        return core::bank_text::find_bic(text);
    // Reached by every type word not named above, so an unknown word is treated as text and not
    // refused.
    std::string cleaned = clean_text(text);
    if (cleaned.empty())
        return std::nullopt;
    return cleaned;
}

}  // namespace corvane::extractor
