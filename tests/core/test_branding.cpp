/*
 * Checks that the release date names the same day in its long, ISO and calendar forms.
 */
#include "core/branding.hpp"

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Branding, ReleaseDateForms) {
    EXPECT_STREQ(release_date_long(), "26 October 2026");
    EXPECT_STREQ(release_date_iso(), "2026-10-26");
    EXPECT_EQ(RELEASE_DATE, std::chrono::year{2026} / 10 / 26);
}

}  // namespace
}  // namespace corvane::core
