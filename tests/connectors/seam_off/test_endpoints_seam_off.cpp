// Built into a program of its own from the endpoint module compiled without
// CORVANE_TEST_SEAMS, as a release build compiles it.
#include "connectors/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::connectors {
namespace {

TEST(EndpointsWithoutSeams, TheSeamVariableIsIgnored) {
    ::setenv(TEST_ENDPOINTS_VARIABLE,
             R"({"google_sheets":"https://127.0.0.1:9","extra_ca":"/tmp/test-ca.pem"})", 1);
    EXPECT_FALSE(endpoints_from_environment());
    EXPECT_EQ(endpoints().google_sheets, public_endpoints().google_sheets);
    EXPECT_FALSE(endpoints().extra_ca);
}

}  // namespace
}  // namespace corvane::connectors
