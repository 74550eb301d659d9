#include "core/money.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Pounds, GroupsAndSigns) {
    struct Case {
        int64_t pence;
        const char* shown;
    };
    const Case cases[] = {
        {123456, "£1,234.56"},
        {-1200, "-£12.00"},
        {5, "£0.05"},
        {-5, "-£0.05"},
        {0, "£0.00"},
        {99999, "£999.99"},
        {100000, "£1,000.00"},
        {123456789012, "£1,234,567,890.12"},
        {std::numeric_limits<int64_t>::max(), "£92,233,720,368,547,758.07"},
        {std::numeric_limits<int64_t>::min(), "-£92,233,720,368,547,758.08"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pounds(c.pence), c.shown) << c.pence;
}

}  // namespace
}  // namespace corvane::core
