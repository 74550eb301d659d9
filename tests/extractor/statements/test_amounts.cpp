#include "extractor/statements/amounts.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::extractor::statements {
namespace {

TEST(ParseAmount, PrintedFiguresAndMarkers) {
    struct Case {
        const char* word;
        std::optional<std::string_view> suffix;
        std::optional<Amount> expected;
    };
    const Amount plain{123456, false, false};
    const Amount negative_12{1200, true, false};
    const Case cases[] = {
        {"1,234.56", std::nullopt, plain},
        {"1234.56", std::nullopt, plain},
        {"£1,234.56", std::nullopt, plain},
        {"  1,234.56\t", std::nullopt, plain},  // trimmed
        {"-£12.00", std::nullopt, negative_12},
        {"£-12.00", std::nullopt, negative_12},
        {"−12.00", std::nullopt, negative_12},
        {"+12.00", std::nullopt, Amount{1200, false, false}},
        {"(12.00)", std::nullopt, negative_12},
        {"(12.00", std::nullopt, Amount{1200, false, false}},  // a lone bracket
        {"12.00)", std::nullopt, Amount{1200, false, false}},
        {"12.00CR", std::nullopt, Amount{1200, false, true}},
        {"12.00cr", std::nullopt, Amount{1200, false, true}},
        {"12.00", "CR", Amount{1200, false, true}},
        {"12.00", "Dr", negative_12},
        {"12.00", "o/d", negative_12},
        {"12.00", "-", negative_12},
        {"12.00", "ref", Amount{1200, false, false}},
        {"12.00D", "CR", negative_12},  // the written-on marker wins
        {"12.00D", std::nullopt, negative_12},
        {"12.00OD", std::nullopt, negative_12},
        {"12.00O/D", std::nullopt, negative_12},
        {"12.00Dr", std::nullopt, negative_12},
        {"12.00-", std::nullopt, negative_12},
        {"(£12.00)CR", std::nullopt, Amount{1200, true, true}},
        {"0.00", std::nullopt, Amount{0, false, false}},
        {"00.05", std::nullopt, Amount{5, false, false}},
        // Digits of another script count at their value.
        {"\xd9\xa1\xd9\xa2.\xd9\xa3\xd9\xa4", std::nullopt, Amount{1234, false, false}},
        {"92233720368547758.07", std::nullopt,
         Amount{std::numeric_limits<int64_t>::max(), false, false}},
        // Not figures.
        {"12", std::nullopt, std::nullopt},
        {"12.5", std::nullopt, std::nullopt},
        {"1,23.45", std::nullopt, std::nullopt},
        {"12,345.678", std::nullopt, std::nullopt},
        {"1.234,56", std::nullopt, std::nullopt},
        {"£ 12.00", std::nullopt, std::nullopt},
        {"12.00 CR", std::nullopt, std::nullopt},
        {"$12.00", std::nullopt, std::nullopt},
        {"12.00XX", std::nullopt, std::nullopt},
        {"12.00\xff", std::nullopt, std::nullopt},
        {"--12.00", std::nullopt, negative_12},  // a sign and a second minus
        {"---12.00", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"92233720368547758.08", std::nullopt, std::nullopt},  // beyond 64 bits
        {"123456789012345678901234567.00", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_amount(c.word, c.suffix), c.expected)
            << c.word << " / " << c.suffix.value_or("");
}

TEST(ParseAmount, SignedLetsCreditWin) {
    EXPECT_EQ(signed_pence(*parse_amount("(£12.00)CR")), 1200);
    EXPECT_EQ(signed_pence(*parse_amount("12.00DR")), -1200);
    EXPECT_EQ(signed_pence(*parse_amount("12.00", "cr")), 1200);
    EXPECT_EQ(signed_pence(*parse_amount("1,234.56")), 123456);
}

}  // namespace
}  // namespace corvane::extractor::statements
