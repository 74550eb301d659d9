#include "connectors/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/text.hpp"
#include "support/fake_https.hpp"

namespace corvane::connectors {
namespace {

class EndpointsTest : public ::testing::Test {
protected:
    void TearDown() override {
        ::unsetenv(TEST_ENDPOINTS_VARIABLE);
        reset_endpoints_for_test();
    }
};

TEST_F(EndpointsTest, PublicAddressesAreHttpsAndTrustNothingExtra) {
    Endpoints e = public_endpoints();
    for (const std::string* url :
         {&e.microsoft_authorize, &e.microsoft_token, &e.claude_api, &e.google_auth,
          &e.google_token, &e.google_revoke, &e.google_sheets, &e.update_feed})
        EXPECT_TRUE(core::text::starts_with(*url, "https://")) << *url;
    EXPECT_FALSE(e.extra_ca);
    EXPECT_TRUE(e.microsoft_application_id.empty());
}

TEST_F(EndpointsTest, ATestSetsThemInProcessUntilReset) {
    Endpoints e = public_endpoints();
    e.google_sheets = "https://127.0.0.1:1";
    e.extra_ca = "/tmp/ca.pem";
    set_endpoints_for_test(e);
    EXPECT_EQ(endpoints().google_sheets, "https://127.0.0.1:1");
    EXPECT_EQ(endpoints().extra_ca, std::filesystem::path("/tmp/ca.pem"));
    reset_endpoints_for_test();
    EXPECT_EQ(endpoints().google_sheets, public_endpoints().google_sheets);
    EXPECT_FALSE(endpoints().extra_ca);
}

#ifdef CORVANE_TEST_SEAMS
TEST_F(EndpointsTest, ATestBuildReadsTheSeamVariable) {
    Endpoints fake = public_endpoints();
    fake.claude_api = "https://127.0.0.1:9";
    fake.extra_ca = "/tmp/test-ca.pem";
    ::setenv(TEST_ENDPOINTS_VARIABLE, test::endpoints_environment(fake).c_str(), 1);
    auto seam = endpoints_from_environment();
    ASSERT_TRUE(seam);
    EXPECT_EQ(seam->claude_api, "https://127.0.0.1:9");
    EXPECT_EQ(seam->extra_ca, std::filesystem::path("/tmp/test-ca.pem"));
    EXPECT_EQ(seam->google_token, public_endpoints().google_token);
    reset_endpoints_for_test();
    EXPECT_EQ(endpoints().claude_api, "https://127.0.0.1:9");

    // Anything but an object of known text fields is ignored whole.
    for (const char* bad : {"[]", "not json", R"({"claude_api":5})", R"({"claude":"https://x"})"}) {
        ::setenv(TEST_ENDPOINTS_VARIABLE, bad, 1);
        EXPECT_FALSE(endpoints_from_environment()) << bad;
    }
}
#endif

}  // namespace
}  // namespace corvane::connectors
