/*
 * Checks how an inbox's login is looked up, reported as saved and forgotten, against a keychain
 * held in memory. A test puts entries in the store, then calls login with an inbox config whose
 * auth picks the entry: "imap:" or "microsoft:" followed by the inbox name. For Microsoft, the
 * kept refresh token is traded for an access token through a Post function, which the tests
 * replace with a lambda, so nothing goes over the network.
 */
#include "connectors/login.hpp"

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "support/memory_keychain.hpp"

namespace corvane::connectors {
namespace {

using core::keychain::ScopeGuard;

class Login : public ::testing::Test {
protected:
    void SetUp() override {
        // This id is not held by the fixture, so it would outlast the test if TearDown did not set
        // it again.
        microsoft::set_application_id_for_test("00000000-test-0000-0000-000000000000");
    }
    void TearDown() override { microsoft::set_application_id_for_test(""); }
    core::InboxConfig inbox(core::Auth auth) {
        core::InboxConfig i;
        i.name = "Main";
        i.auth = auth;
        return i;
    }
    test::MemoryKeychainInstalled m_store;
    ScopeGuard m_scope{core::keychain::Scope{}};
};

TEST_F(Login, AnAppPassword) {
    EXPECT_EQ(login::secret(inbox(core::Auth::password)), std::nullopt);
    EXPECT_FALSE(login::saved(inbox(core::Auth::password)));
    m_store->set_entry("imap:Main", "app-password-1");
    EXPECT_EQ(login::secret(inbox(core::Auth::password)), "app-password-1");
    EXPECT_TRUE(login::saved(inbox(core::Auth::password)));
    EXPECT_FALSE(login::saved(inbox(core::Auth::microsoft)));
}

TEST_F(Login, AMicrosoftSignInMadeNowFromTheKeptOne) {
    int asked = 0;
    microsoft::Post post = [&](const std::string&, const Fields& fields) {
        ++asked;
        // Fields are compared by position, so their order matters here. The token arrives without
        // the "1:" that stands before it in the store.
        EXPECT_EQ(fields[2],
                  (std::pair<std::string, std::string>{"refresh_token", "kept-refresh-token"}));
        return core::json::Json{{"access_token", "fresh-access-token"}};
    };
    EXPECT_EQ(login::secret(inbox(core::Auth::microsoft), post), std::nullopt);
    EXPECT_EQ(asked, 0);  // nothing kept: Microsoft is not asked
    m_store->set_entry("microsoft:Main", "1:kept-refresh-token");
    EXPECT_TRUE(login::saved(inbox(core::Auth::microsoft)));
    EXPECT_EQ(login::secret(inbox(core::Auth::microsoft), post), "fresh-access-token");
    EXPECT_EQ(m_store->entry("microsoft:Main"), "1:kept-refresh-token");  // no new one given
}

TEST_F(Login, ASignInThatLostAPartIsSavedButGivesNothing) {
    // The "2:" announces two parts, and the second would be under "microsoft:Main#2", which is
    // absent. Half a token must not be sent.
    m_store->set_entry("microsoft:Main", "2:first-half");
    EXPECT_TRUE(login::saved(inbox(core::Auth::microsoft)));
    EXPECT_EQ(login::secret(inbox(core::Auth::microsoft),
                            [](const std::string&, const Fields&) {
                                ADD_FAILURE() << "asked Microsoft";
                                return core::json::Json::object();
                            }),
              std::nullopt);
}

TEST_F(Login, ForgetTakesBothWhateverTheAuth) {
    m_store->set_entry("imap:Main", "app-password-1");
    m_store->set_entry("microsoft:Main", "2:first");
    m_store->set_entry("microsoft:Main#2", "second");
    m_store->set_entry("imap:Other", "keep-me-please");
    login::forget("Main");
    // Comparing the whole map also catches a leftover "#2" part.
    EXPECT_EQ(m_store->entries(),
              (std::map<std::string, std::string>{{"imap:Other", "keep-me-please"}}));
    EXPECT_NO_THROW(login::forget("Nobody"));
}

TEST_F(Login, AnUnreachableStorePassesThrough) {
    // The error has to reach the caller: nullopt or false would look like an inbox with no login
    // saved.
    m_store->set_unreachable("locked");
    EXPECT_THROW(login::secret(inbox(core::Auth::password)), core::keychain::KeychainError);
    EXPECT_THROW(login::saved(inbox(core::Auth::microsoft)), core::keychain::KeychainError);
    EXPECT_THROW(login::forget("Main"), core::keychain::KeychainError);
}

}  // namespace
}  // namespace corvane::connectors
