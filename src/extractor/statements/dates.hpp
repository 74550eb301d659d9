#pragma once
// Dates as bank statements print them: the statement's period, and the
// date in a row's date column, which often has no year ("12 Jan") and
// takes the year that puts it inside the period, so a statement running
// from December into January puts every row in the right year. Full dates
// are read as the typed-value reader reads them (extractor::parse_date).
// Only ASCII digits count in dates, as in every typed value.
//
// Pure functions; any thread; they never throw for any text.

#include <chrono>
#include <optional>
#include <string_view>

namespace corvane::extractor::statements {

// A year-less row date must fall within this many days of the period.
inline constexpr int ROW_DATE_SLACK_DAYS = 45;
// The longest period accepted, in days from start to end.
inline constexpr int MAX_PERIOD_DAYS = 400;

// A statement period: start not after end, at most MAX_PERIOD_DAYS apart.
struct Period {
    std::chrono::year_month_day start;
    std::chrono::year_month_day end;

    friend bool operator==(const Period&, const Period&) = default;
};

// The first "date to date" in the text (joined by "to", "-", "–", "—",
// "until" or "and") whose end is a full date and that makes a period; a
// start without a year takes the end's year, or the year before when its
// day and month come after the end's. None when no candidate does.
std::optional<Period> find_period(std::string_view text, std::string_view date_order = "dmy");

// The date in a row's date column: a full date when the text holds one;
// else the whole text must be a day and month, which takes the year of
// the period's end or start that puts it within ROW_DATE_SLACK_DAYS of the
// period, else `fallback_year`; else none. Impossible dates are none.
std::optional<std::chrono::year_month_day> row_date(
    std::string_view text, const std::optional<Period>& period, std::string_view date_order = "dmy",
    std::optional<int> fallback_year = std::nullopt);

}  // namespace corvane::extractor::statements
