#pragma once
// Time: every stored time is UTC with no zone attached.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::core {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

// The current time in UTC, to the microsecond.
TimePoint utcnow();

// "YYYY-MM-DD HH:MM:SS.ffffff", fixed width, so stored times compare as text.
std::string format_stored_time(TimePoint t);
std::optional<TimePoint> parse_stored_time(std::string_view text);

// ISO 8601 in UTC with an explicit offset: "YYYY-MM-DDTHH:MM:SS+00:00".
std::string format_iso_utc(TimePoint t);

// The computer's local time for a UTC time, formatted with strftime codes.
std::string format_local(TimePoint t, const char* strftime_format);

// Today's date on this computer's clock, "YYYY-MM-DD".
std::string local_date_today();

// Today's date on this computer's clock.
std::chrono::year_month_day local_today();

// The English names of the months, whatever the computer's language:
// "January" and its three letters "Jan". `m` must be ok().
std::string_view month_name(std::chrono::month m);
std::string_view month_abbreviation(std::chrono::month m);

// The month whose three English letters `text` is, in any case of ASCII
// letters ("jan", "JAN"); none for any other text.
std::optional<std::chrono::month> month_of_abbreviation(std::string_view text);

// "2026-01-05": ISO 8601's form of a date.
std::string iso_date(const std::chrono::year_month_day& d);

// "05 Jan 2026": the day in two digits, the month's three letters and the
// year in four.
std::string day(const std::chrono::year_month_day& d);

// A time as a mail server or a message header wrote it: the instant, and
// the offset from UTC it was written with, kept so that the day it was
// written on can be told.
struct OffsetTime {
    TimePoint utc;
    std::chrono::minutes offset{0};

    // The calendar day in the offset it carries, not converted to UTC.
    std::chrono::year_month_day local_day() const {
        return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(utc + offset)};
    }
    bool operator==(const OffsetTime&) const = default;
};

}  // namespace corvane::core
