#include "extractor/statements/dates.hpp"

#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/text.hpp"
#include "extractor/values.hpp"

namespace corvane::extractor::statements {

namespace {

using core::Regex;
using core::RegexMatch;
using std::chrono::sys_days;
using std::chrono::year_month_day;

struct DayMonth {
    int day = 0;
    int month = 0;
};

int to_int(std::string_view digits) {
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

const Regex& day_and_month_word() {
    // The ordinal ending must be lower case; the month word may be either.
    static const Regex re(
        fmt::format("\\A([0-9]{{1,2}})(?:st|nd|rd|th)?[{}.\\-]*([A-Za-z]{{3,9}})\\.?\\z",
                    core::text::WHITESPACE_CHARS));
    return re;
}

const Regex& day_and_month_numeric() {
    static const Regex re("\\A([0-9]{1,2})[/.]([0-9]{1,2})\\z");
    return re;
}

// Invalid UTF-8 splits a subject into pieces that PCRE2 matches one by
// one, so \A and \z also hold at a stray byte: only a match over the
// whole text counts.
std::optional<RegexMatch> whole(const Regex& re, std::string_view text) {
    std::optional<RegexMatch> m = re.search(text);
    if (m && (m->begin() != 0 || m->end() != text.size()))
        return std::nullopt;
    return m;
}

// A day and month without a year; `text` has its whitespace collapsed.
// The date made from it later must still exist.
std::optional<DayMonth> day_and_month(std::string_view text, std::string_view order) {
    if (const std::optional<RegexMatch> m = whole(day_and_month_word(), text)) {
        const int month = month_number(m->str(2));
        if (month == 0)
            return std::nullopt;
        return DayMonth{to_int(m->str(1)), month};
    }
    if (const std::optional<RegexMatch> m = whole(day_and_month_numeric(), text)) {
        const int a = to_int(m->str(1));
        const int b = to_int(m->str(2));
        return order == "mdy" ? DayMonth{b, a} : DayMonth{a, b};
    }
    return std::nullopt;
}

std::optional<year_month_day> make_date(int year, const DayMonth& dm) {
    // Outside what std::chrono::year holds, no date.
    if (year < -32767 || year > 32767 || dm.month < 1 || dm.month > 12 || dm.day < 1 || dm.day > 31)
        return std::nullopt;
    const year_month_day date{std::chrono::year(year),
                              std::chrono::month(static_cast<unsigned>(dm.month)),
                              std::chrono::day(static_cast<unsigned>(dm.day))};
    if (!date.ok())
        return std::nullopt;
    return date;
}

const Regex& period_pattern() {
    static const Regex re = [] {
        const std::string ws = fmt::format("[{}]", core::text::WHITESPACE_CHARS);
        const std::string date_like = fmt::format(
            "(?:[0-9]{{1,2}}(?:st|nd|rd|th)?{0}+[a-z]{{3,9}}\\.?(?:,?{0}+[0-9]{{4}})?"
            "|[0-9]{{1,2}}[/.-][0-9]{{1,2}}[/.-][0-9]{{2,4}}"
            "|[0-9]{{4}}-[0-9]{{2}}-[0-9]{{2}})",
            ws);
        return Regex(fmt::format("({0}){1}*(?:to|-|–|—|until|and){1}*({0})", date_like, ws),
                     core::RegexOptions{.caseless = true});
    }();
    return re;
}

}  // namespace

std::optional<Period> find_period(std::string_view text, std::string_view date_order) {
    for (const RegexMatch& m : period_pattern().search_all(text)) {
        const std::optional<year_month_day> end = parse_date(m.str(2), date_order);
        if (!end)
            continue;
        std::optional<year_month_day> start = parse_date(m.str(1), date_order);
        if (!start) {
            // A start without a year is always read day first.
            const std::optional<DayMonth> dm =
                day_and_month(core::text::collapse_whitespace(m.str(1)), "dmy");
            if (dm) {
                const auto end_month = static_cast<int>(static_cast<unsigned>(end->month()));
                const auto end_day = static_cast<int>(static_cast<unsigned>(end->day()));
                const bool after_end =
                    std::pair(dm->month, dm->day) > std::pair(end_month, end_day);
                const int year = static_cast<int>(end->year()) - (after_end ? 1 : 0);
                start = make_date(year, *dm);
            }
        }
        if (!start || sys_days(*start) > sys_days(*end) ||
            (sys_days(*end) - sys_days(*start)).count() > MAX_PERIOD_DAYS)
            continue;
        return Period{*start, *end};
    }
    return std::nullopt;
}

std::optional<year_month_day> row_date(std::string_view text, const std::optional<Period>& period,
                                       std::string_view date_order,
                                       std::optional<int> fallback_year) {
    const std::string cell = core::text::collapse_whitespace(text);
    if (cell.empty())
        return std::nullopt;
    if (const std::optional<year_month_day> full = parse_date(cell, date_order))
        return full;
    const std::optional<DayMonth> dm = day_and_month(cell, date_order);
    if (!dm)
        return std::nullopt;
    if (period) {
        const sys_days from = sys_days(period->start) - std::chrono::days(ROW_DATE_SLACK_DAYS);
        const sys_days to = sys_days(period->end) + std::chrono::days(ROW_DATE_SLACK_DAYS);
        const int end_year = static_cast<int>(period->end.year());
        const int start_year = static_cast<int>(period->start.year());
        // The end's year first; trying it twice when both are one year is harmless.
        for (const int year : {end_year, start_year}) {
            const std::optional<year_month_day> date = make_date(year, *dm);
            if (date && sys_days(*date) >= from && sys_days(*date) <= to)
                return date;
        }
    }
    if (!fallback_year)
        return std::nullopt;
    return make_date(*fallback_year, *dm);
}

}  // namespace corvane::extractor::statements
