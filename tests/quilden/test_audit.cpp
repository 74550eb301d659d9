#include "quilden/audit.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

using core::json::Json;
using namespace std::chrono_literals;

std::string test_key() {
    std::string key;
    for (int i = 0; i < 32; ++i)
        key += static_cast<char>(i);
    return key;
}

core::TimePoint at(int64_t seconds_since_epoch) {
    return core::TimePoint(std::chrono::seconds(seconds_since_epoch));
}

// 2026-03-01 09:08:07 UTC.
constexpr int64_t MARCH_FIRST = 1772356087;

TEST(AuditText, GoldenHashedTextWithAccentsAndBeyondTheBmp) {
    Json detail = Json::object();
    detail["name"] = "Caf\u00e9 \U0001D11E Ltd";
    detail["domains"] = Json::array({"a.example"});
    // Stored with its characters as they are, keys sorted.
    std::string stored = detail_text(detail);
    EXPECT_EQ(stored, "{\"domains\":[\"a.example\"],\"name\":\"Caf\u00e9 \U0001D11E Ltd\"}");
    // Hashed with them escaped, the detail escaped again inside the array,
    // and the fraction of the second dropped.
    std::string text = hashed_text("", at(MARCH_FIRST) + 999999us, "Jos\u00e9", "supplier added",
                                   "supplier 1", stored);
    EXPECT_EQ(text, R"(["","2026-03-01T09:08:07","Jos\u00e9","supplier added","supplier 1",)"
                    R"("{\"domains\":[\"a.example\"],\"name\":\"Caf\u00e9 \ud834\udd1e Ltd\"}"])");
    // Worked out with Python's json and hmac.
    EXPECT_EQ(Seal(test_key()).audit_hash(text),
              "cd3366e9b43926e02ece1e9e121aad989a3a973cf4b4d304fea0b6a8f1f56f36");
}

TEST(AuditText, DetailMustBeAnObject) {
    EXPECT_EQ(detail_text(Json::object()), "{}");
    EXPECT_THROW(detail_text(Json::array()), std::invalid_argument);
}

TEST(AuditText, HeadNameFollowsTheCheckValue) {
    Seal seal(test_key());
    EXPECT_EQ(head_name(seal), "register-audit-head-5eee4a067c1e4547");
}

}  // namespace
}  // namespace corvane::quilden
