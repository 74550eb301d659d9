#include "extractor/statements/dates.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::extractor::statements {
namespace {

using std::chrono::year_month_day;

year_month_day ymd(int y, unsigned m, unsigned d) {
    return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST(FindPeriod, CandidatesAndTheirChecks) {
    struct Case {
        const char* text;
        const char* order;
        std::optional<Period> expected;
    };
    const Period winter{ymd(2024, 12, 1), ymd(2025, 1, 31)};
    const Period december{ymd(2024, 12, 1), ymd(2024, 12, 31)};
    const Case cases[] = {
        {"1 Dec to 31 Jan 2025", "dmy", winter},  // the start takes the year before
        {"1 December 2024 to 31 January 2025", "dmy", winter},
        {"Statement period: 1st Dec until 31st Jan 2025.", "dmy", winter},
        {"1 dec - 31 JAN 2025", "dmy", winter},
        {"01/12/2024 – 31/01/2025", "dmy", winter},
        {"12/01/2024 to 01/31/2025", "mdy", winter},
        {"2024-12-01 to 2025-01-31", "dmy", winter},
        {"1 Dec to 31 Dec 2024", "dmy", december},  // same month and day: the end's year
        {"1/12/24 to 31/12/24", "dmy", december},
        {"12 Jan and 13 Feb", "dmy", std::nullopt},          // the end has no year
        {"1 Jan 2024 to 31 Mar 2025", "dmy", std::nullopt},  // 455 days
        {"31/01/2025 - 01/12/2024 and 01/12/2024 - 31/12/2024", "dmy", december},
        {"29 Feb to 28 Feb 2025", "dmy", Period{ymd(2024, 2, 29), ymd(2025, 2, 28)}},
        {"30 Feb to 28 Feb 2025", "dmy", std::nullopt},
        {"1 Jan 2024 to 4 Feb 2025", "dmy", Period{ymd(2024, 1, 1), ymd(2025, 2, 4)}},  // 400
        {"1 Jan 2024 to 5 Feb 2025", "dmy", std::nullopt},                              // 401
        {"\xff"
         "1 Dec to 31 Jan 2025\xfe",
         "dmy", winter},  // stray bytes around it
        {"no dates here", "dmy", std::nullopt},
        {"", "dmy", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_period(c.text, c.order), c.expected) << c.text;
}

TEST(RowDate, YearsFromThePeriodOrTheFallback) {
    const Period winter{ymd(2024, 12, 1), ymd(2025, 1, 31)};
    struct Case {
        const char* text;
        std::optional<Period> period;
        const char* order;
        std::optional<int> fallback;
        std::optional<year_month_day> expected;
    };
    const Case cases[] = {
        {"30 Dec", winter, "dmy", 2025, ymd(2024, 12, 30)},
        {"5 Jan", winter, "dmy", 2025, ymd(2025, 1, 5)},
        {"12/01", winter, "dmy", 2025, ymd(2025, 1, 12)},
        {"16 Mar", winter, "dmy", 2025, ymd(2025, 3, 16)},  // within 45 days of the end
        {"17 Mar", winter, "dmy", 2025, ymd(2025, 3, 17)},  // the 45th day, included
        {"18 Mar", winter, "dmy", std::nullopt, std::nullopt},
        {"17 Oct", winter, "dmy", std::nullopt, ymd(2024, 10, 17)},  // 45 days before the start
        {"15 Oct", winter, "dmy", 2025, ymd(2025, 10, 15)},          // no year fits: the fallback
        {"12 Jan 2024", winter, "dmy", 2025, ymd(2024, 1, 12)},      // a full date wins
        {"31 Feb", winter, "dmy", 2025, std::nullopt},
        {"  5   Jan ", winter, "dmy", std::nullopt, ymd(2025, 1, 5)},
        {"29 Feb", std::nullopt, "dmy", 2023, std::nullopt},
        {"29 Feb", std::nullopt, "dmy", 2024, ymd(2024, 2, 29)},
        {"12/01", std::nullopt, "mdy", 2025, ymd(2025, 12, 1)},
        {"12 Jan", std::nullopt, "dmy", std::nullopt, std::nullopt},
        {"1ST JAN", std::nullopt, "dmy", 2025, std::nullopt},  // the ordinal must be lower case
        {"1st January", std::nullopt, "dmy", 2025, ymd(2025, 1, 1)},
        {"12Jan", std::nullopt, "dmy", 2025, ymd(2025, 1, 12)},
        {"12-Jan", std::nullopt, "dmy", 2025, ymd(2025, 1, 12)},
        {"12.Jan", std::nullopt, "dmy", 2025, ymd(2025, 1, 12)},
        {"12 Sept.", std::nullopt, "dmy", 2025, ymd(2025, 9, 12)},
        {"12 Junk", std::nullopt, "dmy", 2025, ymd(2025, 6, 12)},  // three letters decide
        {"12 Foo", std::nullopt, "dmy", 2025, std::nullopt},
        {"12 Jan paid", std::nullopt, "dmy", 2025, std::nullopt},  // the whole text must be one
        {"12/01/x", std::nullopt, "dmy", 2025, std::nullopt},
        {"", winter, "dmy", 2025, std::nullopt},
        {"   ", winter, "dmy", 2025, std::nullopt},
        {"5 Jan", std::nullopt, "dmy", 100000, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(row_date(c.text, c.period, c.order, c.fallback), c.expected) << c.text;
}

}  // namespace
}  // namespace corvane::extractor::statements
