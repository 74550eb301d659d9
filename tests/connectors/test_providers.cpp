/*
 * Checks how a mail address or a bare domain leads to a provider and an IMAP server name.
 * for_address gives an entry for a known domain, while guess_host also answers for unknown ones by
 * putting "imap." in front. The second test pins the size of the table and several notes, so a
 * change to the table has to be made here too.
 */
#include "connectors/providers.hpp"

#include <gtest/gtest.h>

namespace corvane::connectors {
namespace {

TEST(Providers, AddressesFindTheirProvider) {
    struct Case {
        const char* address;
        const char* provider;  // empty: none
        const char* host;
    } cases[] = {
        {"someone@gmail.com", "Gmail", "imap.gmail.com"},
        {"  Someone@GoogleMail.COM  ", "Gmail", "imap.gmail.com"},  // trimmed, domain lower-cased
        {"a@b@hotmail.co.uk", "Outlook.com", "outlook.office365.com"},  // after the last "@"
        {"live.com", "Outlook.com", "outlook.office365.com"},           // a bare domain
        {"x@yahoo.co.uk", "Yahoo Mail", "imap.mail.yahoo.com"},
        {"x@me.com", "iCloud Mail", "imap.mail.me.com"},
        {"x@aol.com", "AOL Mail", "imap.aol.com"},
        {"x@fastmail.com", "Fastmail", "imap.fastmail.com"},
        {"accounts@supplier.example", "", "imap.supplier.example"},
        {"supplier.example", "", "imap.supplier.example"},
        {"someone@", "", ""},
        {"   ", "", ""},
    };
    for (const auto& c : cases) {
        auto provider = for_address(c.address);
        // A missing provider is compared as an empty name, so one table covers both outcomes.
        EXPECT_EQ(provider ? provider->name : "", c.provider) << c.address;
        EXPECT_EQ(guess_host(c.address), c.host) << c.address;
    }
}

TEST(Providers, TheTableAndItsNotes) {
    EXPECT_EQ(providers().size(), 15u);
    auto outlook = *for_address("x@outlook.com");
    EXPECT_TRUE(outlook.microsoft);
    EXPECT_EQ(outlook.port, 993);
    EXPECT_EQ(
        outlook.note,
        "Microsoft accounts may refuse app passwords over IMAP. If the connection test fails, "
        "that is the likely reason.");
    EXPECT_EQ(for_address("x@gmail.com")->note,
              "Gmail needs 2-Step Verification turned on and an app password created in your "
              "Google Account's "
              "security settings.");
    EXPECT_EQ(
        for_address("x@yahoo.com")->note,
        "Yahoo Mail needs an app password, created in your Yahoo account's security settings.");
    EXPECT_EQ(
        for_address("x@icloud.com")->note,
        "iCloud Mail needs an app-specific password, created in your Apple Account settings.");
    EXPECT_EQ(for_address("x@aol.com")->note, "");
    // Adding the bool counts the domains marked as Microsoft's: 6 of the 15.
    int microsoft = 0;
    for (const auto& [domain, p] : providers())
        microsoft += p.microsoft;
    EXPECT_EQ(microsoft, 6);
}

}  // namespace
}  // namespace corvane::connectors
