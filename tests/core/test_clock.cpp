/*
 * Checks the conversions between time points and text: the stored form, the ISO form, local time,
 * month names and dates. Stored times must survive being written and read back to the microsecond,
 * and the reader takes a few shorter forms but refuses near misses. Two tests change TZ for the
 * whole process and put it back at the end, so they must not run beside other threads that read
 * the time zone.
 */
#include "core/clock.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using namespace std::chrono;

// 2026-10-26 09:05:03.000042 UTC
const TimePoint SAMPLE =
    TimePoint{sys_days{year{2026} / 10 / 26}} + 9h + 5min + 3s + microseconds{42};

TEST(Clock, UtcnowIsTheSystemTimeToTheMicrosecond) {
    // Cut to microseconds because utcnow() is. Left finer, before could lie a fraction later than
    // now and fail the first comparison.
    auto before = time_point_cast<microseconds>(system_clock::now());
    TimePoint now = utcnow();
    auto after = system_clock::now();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    static_assert(std::is_same_v<TimePoint::duration, microseconds>);
}

// Six fraction digits are written even for zero, so all stored times here have the same width and
// their text sorts in time order.
TEST(Clock, StoredTimeIsFixedWidthAndRoundTrips) {
    EXPECT_EQ(format_stored_time(SAMPLE), "2026-10-26 09:05:03.000042");
    EXPECT_EQ(format_stored_time(TimePoint{}), "1970-01-01 00:00:00.000000");
    EXPECT_EQ(parse_stored_time("2026-10-26 09:05:03.000042"), SAMPLE);
    TimePoint now = utcnow();
    EXPECT_EQ(parse_stored_time(format_stored_time(now)), now);
    // Shorter forms another writer may have left.
    EXPECT_EQ(parse_stored_time("2026-10-26 09:05:03"), SAMPLE - microseconds{42});
    // The fraction counts from the left: ".5" is half a second, or 500,000 microseconds, and not
    // 5.
    EXPECT_EQ(parse_stored_time("2026-10-26 09:05:03.5"),
              SAMPLE - microseconds{42} + milliseconds{500});
    EXPECT_EQ(parse_stored_time("2024-02-29 23:59:59"),
              TimePoint{sys_days{year{2024} / 2 / 29}} + 23h + 59min + 59s);
}

TEST(Clock, StoredTimeRefusals) {
    const char* bad[] = {
        "",
        "2026-10-26",
        "2026-10-26T09:05:03",          // ISO separator
        "2026-10-26 09:05:03.",         // empty fraction
        "2026-10-26 09:05:03.0000001",  // seven digits
        "2026-10-26 09:05:03Z",
        "2026-10-26 09:05:03+00:00",
        "2026-13-01 00:00:00",
        "2025-02-29 00:00:00",
        "2026-04-31 00:00:00",
        "2026-10-26 24:00:00",
        "2026-10-26 09:60:00",
        "2026-10-26 09:05:60",
        "2026-1-26 09:05:03",
        " 2026-10-26 09:05:03",
        "2026-10-26 09:05:0x",
    };
    // Each text must give nullopt. An impossible date such as 30 February's neighbour 2025-02-29
    // is refused and not rolled over into March.
    for (const char* text : bad)
        EXPECT_EQ(parse_stored_time(text), std::nullopt) << text;
}

TEST(Clock, IsoAndLocalForms) {
    EXPECT_EQ(format_iso_utc(SAMPLE), "2026-10-26T09:05:03+00:00");
    const char* old = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed TZ.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // POSIX zone strings, so no zone database is needed: "UTC-2" is two
    // hours ahead of UTC.
    setenv("TZ", "UTC-2", 1);
    EXPECT_EQ(format_local(SAMPLE, "%Y-%m-%d %H:%M"), "2026-10-26 11:05");
    // In POSIX zone strings a plus sign means behind UTC, so 09:05 less ten hours is 23:05 on the
    // day before.
    setenv("TZ", "XST+10", 1);
    EXPECT_EQ(format_local(SAMPLE, "%Y-%m-%d %H:%M"), "2026-10-25 23:05");
    // An unset TZ and an empty one are different things, so a variable that was not there is
    // removed again.
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
}

// Months are written in English whatever the computer's language, and the
// three letters are read back in any case.
TEST(Clock, EnglishMonths) {
    const std::string_view names[] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};
    for (unsigned m = 1; m <= 12; ++m) {
        SCOPED_TRACE(m);
        EXPECT_EQ(month_name(month{m}), names[m - 1]);
        EXPECT_EQ(month_abbreviation(month{m}), names[m - 1].substr(0, 3));
        EXPECT_EQ(month_of_abbreviation(names[m - 1].substr(0, 3)), month{m});
    }
    struct Case {
        std::string_view text;
        std::optional<month> read;
    };
    // Any length but three is refused, and so are three bytes that are not a month's letters. The
    // last literal is split so that the "e" is not taken as one more digit of the hex escape
    // before it.
    const Case cases[] = {
        {"jan", month{1}},
        {"SEP", month{9}},
        {"dEc", month{12}},
        {"ja", std::nullopt},
        {"janu", std::nullopt},
        {"", std::nullopt},
        {"j n", std::nullopt},
        {"\xc5\xbf"
         "e",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(month_of_abbreviation(c.text), c.read);
    }
}

TEST(Clock, WrittenDays) {
    EXPECT_EQ(iso_date(year{2026} / 3 / 5), "2026-03-05");
    // Years below 1000 are padded to four digits.
    EXPECT_EQ(iso_date(year{987} / 11 / 30), "0987-11-30");
    EXPECT_EQ(day(year{2026} / 3 / 5), "05 Mar 2026");
    EXPECT_EQ(day(year{1999} / 12 / 31), "31 Dec 1999");
}

TEST(Clock, LocalTodayIsTheDateOfTheComputersZone) {
    const char* old = std::getenv("TZ");
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // POSIX zones fourteen and twelve hours from UTC: one of them is on
    // another date than UTC for most of the day.
    const std::pair<const char*, hours> zones[] = {{"UTC-14", 14h}, {"XST+12", -12h}};
    for (const auto& [zone, ahead] : zones) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        // Works out the expected date without the time zone functions: shift the UTC time by the
        // zone's offset, then cut to whole days.
        const year_month_day expected{floor<days>(utcnow() + ahead)};
        EXPECT_EQ(local_today(), expected);
        EXPECT_EQ(local_date_today(),
                  fmt::format("{:04}-{:02}-{:02}", int(expected.year()), unsigned(expected.month()),
                              unsigned(expected.day())));
    }
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
}

}  // namespace
}  // namespace corvane::core
