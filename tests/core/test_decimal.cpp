/*
 * Pins down the decimal type used for exact amounts and, separately, half-even rounding of
 * doubles. Decimal cases go in as text through Decimal::parse and mostly come back as text, so the
 * scale is checked along with the value. Whatever cannot be held exactly within the limits gives
 * an empty result, never a nearby number. The last test covers the other side, where a double is
 * already off from its written form and rounding must follow the value it really holds.
 */
#include "core/decimal.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

// A refusal becomes "none", which no parsed number prints as, so one table column can hold both
// kinds of outcome.
std::string text_of(std::string_view s) {
    const std::optional<Decimal> d = Decimal::parse(s);
    return d ? d->to_string() : "none";
}

TEST(Decimal, ParsesPlainAndExponentText) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // An exponent moves the point and leaves the digits alone: 1.5E-2 is the digits 15 with three
    // places, 0.015, and 1e3 is written out as 1000. Trailing zeros count as digits, so 1 with 27
    // zeros after the point fits in 28 and one more zero does not. 1e28 would need 29 digits,
    // while a zero stays zero under any exponent.
    const Case cases[] = {
        {"0", "0"},
        {"12.50", "12.50"},  // the scale is kept as written
        {"0012.50", "12.50"},
        {"-3", "-3"},
        {"+3.0", "3.0"},
        {".5", "0.5"},
        {"5.", "5"},
        {"0.007", "0.007"},
        {"-0.00", "0.00"},  // zero is never negative
        {"1e3", "1000"},
        {"1.5E-2", "0.015"},
        {"12.5e+1", "125"},
        {"0e999999999999", "0"},
        // 28 significant digits fit; leading zeros do not count.
        {"1234567890123456789012345678", "1234567890123456789012345678"},
        {"000001234567890123456789012345678", "1234567890123456789012345678"},
        {"0.1234567890123456789012345678", "0.1234567890123456789012345678"},
        // Beyond the limits: refused, never rounded.
        {"12345678901234567890123456789", "none"},
        {"1.000000000000000000000000000", "1.000000000000000000000000000"},
        {"1.0000000000000000000000000000", "none"},
        {"0.00000000000000000000000000001", "none"},
        {"1e28", "none"},
        {"1e-29", "none"},
        // Not decimal text.
        {"", "none"},
        {"-", "none"},
        {".", "none"},
        {" 1", "none"},
        {"1 ", "none"},
        {"1,000", "none"},
        {"1e", "none"},
        {"1e+", "none"},
        {"--1", "none"},
        {"1.2.3", "none"},
        {"\xd9\xa1", "none"},  // an Arabic-Indic one
        {"inf", "none"},
        {"NaN", "none"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text_of(c.text), c.expected) << c.text;
}

TEST(Decimal, RoundsHalfToEven) {
    struct Case {
        const char* value;
        int places;
        const char* expected;
    };
    // An exact half goes to the even neighbour: 0.125 to 0.12 but 0.135 to 0.14. Anything beyond
    // the half goes up, as 0.00500000001 does, so the digits far behind the cut still matter. A
    // carry may lengthen the number: 9.995 lies between 9.99 and 10.00 and becomes 10.00. Places
    // outside 0 to 28 are refused.
    const Case cases[] = {
        {"0.125", 2, "0.12"},
        {"0.135", 2, "0.14"},
        {"2.675", 2, "2.68"},  // exact, so no binary surprise
        {"0.005", 2, "0.00"},
        {"0.015", 2, "0.02"},
        {"0.0051", 2, "0.01"},
        {"0.00500000001", 2, "0.01"},
        {"9.995", 2, "10.00"},
        {"999.5", 0, "1000"},
        {"-1.005", 2, "-1.00"},
        {"-1.015", 2, "-1.02"},
        {"-0.004", 2, "0.00"},
        {"12.5", 0, "12"},
        {"13.5", 0, "14"},
        {"0.0004", 2, "0.00"},
        {"0.000000006", 2, "0.00"},
        {"12.5", 3, "12.500"},
        {"7", 2, "7.00"},
        {"0", 2, "0.00"},
        {"12.34", -1, "none"},
        {"12.34", 29, "none"},
        // 26 digits before the point leave room for two after it; 27 do not.
        {"12345678901234567890123456", 2, "12345678901234567890123456.00"},
        {"123456789012345678901234567", 2, "none"},
        {"9999999999999999999999999.995", 2, "10000000000000000000000000.00"},
    };
    for (const Case& c : cases) {
        const std::optional<Decimal> d = Decimal::parse(c.value);
        // Stops the test here on a value that does not parse, since the next line dereferences it.
        ASSERT_TRUE(d) << c.value;
        const std::optional<Decimal> r = d->rounded(c.places);
        EXPECT_EQ(r ? r->to_string() : "none", c.expected) << c.value << " to " << c.places;
    }
}

TEST(Decimal, ToPenceIsExactAndChecksOverflow) {
    struct Case {
        const char* value;
        std::optional<int64_t> pence;
    };
    // Amounts are rounded to two places, half to even, before they become pence: 1234.565 is
    // 123456.5 pence and gives 123456, while 1234.575 is 123457.5 and gives 123458. The largest
    // int64_t is 9223372036854775807, so 92233720368547758.07 just fits and one penny more gives
    // no result.
    const Case cases[] = {
        {"12.34", 1234},
        {"-12.34", -1234},
        {"1234.565", 123456},
        {"1234.575", 123458},
        {"-0.005", 0},
        {"0.015", 2},
        {"12", 1200},
        {"92233720368547758.07", std::numeric_limits<int64_t>::max()},
        {"-92233720368547758.07", -std::numeric_limits<int64_t>::max()},
        {"92233720368547758.08", std::nullopt},
        {"123456789012345678901234567", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Decimal> d = Decimal::parse(c.value);
        ASSERT_TRUE(d) << c.value;
        EXPECT_EQ(d->to_pence(), c.pence) << c.value;
    }
}

TEST(Decimal, ComparesByValue) {
    // Dereferences without a check, so the texts passed to it must be ones that parse.
    const auto d = [](const char* s) { return *Decimal::parse(s); };
    EXPECT_EQ(d("12.5"), d("12.50"));
    EXPECT_EQ(d("-0"), d("0.000"));
    EXPECT_LT(d("-2"), d("-1.5"));
    EXPECT_LT(d("-1.5"), d("0"));
    EXPECT_LT(d("0"), d("0.01"));
    // The scales have to be brought together before comparing: the digits are 999 and 10, and only
    // as 999 against 1000 do they order correctly.
    EXPECT_LT(d("9.99"), d("10"));
    EXPECT_GT(d("100"), d("99.999"));
    // The smallest int64_t has no positive counterpart in that type, so its magnitude cannot be
    // had by simply negating it.
    EXPECT_EQ(Decimal::from_integer(std::numeric_limits<int64_t>::min()).to_string(),
              "-9223372036854775808");
    EXPECT_EQ(Decimal::from_integer(0), Decimal());
    EXPECT_EQ(d("1250").digits(), "1250");
    // Equality ignores the scale, but the value keeps it: 12.50 equals 12.5 and still reports two
    // places.
    EXPECT_EQ(d("12.50").scale(), 2);
}

// Unlike Decimal, which takes 2.675 to 2.68, a double holds slightly less than 2.675 and must give
// 2.67. Multiplying by 100 first would lose this, as the product rounds to exactly 267.5 and looks
// like a half.
TEST(RoundHalfEven, WorksOnTheExactBinaryValue) {
    struct Case {
        double value;
        int places;
        double expected;
    };
    // Only values a double holds exactly, such as 0.125 and 0.375, can be true halves here. The
    // ends of the range are included: the smallest positive double goes to 0, and 1e300, which has
    // no fraction, stays as it is.
    const Case cases[] = {
        {0.9 * 0.95, 2, 0.85},  // held just below 0.855
        {0.855, 2, 0.85},       // 0.85499999999999998...
        {0.125, 2, 0.12},       // an exact half: to even
        {0.375, 2, 0.38},
        {2.675, 2, 2.67},  // held as a little less
        {1.005, 2, 1.0},
        {0.5, 0, 0.0},
        {1.5, 0, 2.0},
        {2.5, 0, 2.0},
        {-0.125, 2, -0.12},
        {0.3, 2, 0.3},
        {1.0, 2, 1.0},
        {0.999, 2, 1.0},
        {0.994999, 2, 0.99},
        {5e-324, 2, 0.0},
        {1e300, 2, 1e300},
        {123456.785, 2, 123456.79},  // 123456.78500000000349...
        {1.015, 2, 1.01},            // 1.01499999999999990...
        {0.1 + 0.2, 17, 0.30000000000000004},
    };
    for (const Case& c : cases)
        EXPECT_EQ(round_half_even(c.value, c.places), c.expected) << c.value << " to " << c.places;
    // NaN is not equal even to itself, so it needs isnan and cannot go in the table.
    EXPECT_TRUE(std::isnan(round_half_even(std::nan(""), 2)));
    EXPECT_EQ(round_half_even(std::numeric_limits<double>::infinity(), 2),
              std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace corvane::core
