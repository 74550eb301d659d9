#pragma once
// Tests on the real Secret Service: skipped where scripts/test started none,
// and failed so under CI, where scripts/test always starts one.

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace corvane::test {

inline bool secret_service_started() {
    const char* flag = std::getenv("CORVANE_TEST_SECRET_SERVICE");
    return flag != nullptr && std::string_view(flag) == "1";
}

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace corvane::test

// A macro, as FAIL and GTEST_SKIP return from the test's own function.
#define CORVANE_NEED_SECRET_SERVICE()                                                              \
    do {                                                                                           \
        if (!::corvane::test::secret_service_started()) {                                          \
            if (::corvane::test::under_ci())                                                       \
                FAIL()                                                                             \
                    << "no Secret Service: scripts/test starts one (scripts/services/keyring.sh)"; \
            GTEST_SKIP() << "no Secret Service: run through scripts/test";                         \
        }                                                                                          \
    } while (false)
