#include "quilden/identity.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace corvane::quilden {
namespace {

TEST(NameHash, FoldsCaseFullyAndCollapsesSpaces) {
    const std::string plain = name_hash("acme strasse ltd");
    EXPECT_EQ(plain, core::crypto::sha256_hex("acme strasse ltd"));
    for (std::string_view same : {"ACME Strasse LTD", "  acme   strasse\tltd  ", "Acme Straße Ltd",
                                  "acme\u00a0strasse\u2003ltd"}) {
        EXPECT_EQ(name_hash(same), plain) << same;
    }
    EXPECT_NE(name_hash("acme strasse"), plain);
    EXPECT_EQ(name_hash("   "), core::crypto::sha256_hex(""));
}

TEST(SaysNothing, WebmailExactlySharedSendersAndBelow) {
    struct Case {
        std::string_view domain;
        bool nothing;
    };
    const Case cases[] = {
        {"gmail.com", true},
        {"btinternet.com", true},
        {"mail.gmail.com", false},  // webmail subdomains are someone's own
        {"xero.com", true},
        {"post.xero.com", true},  // a service's subdomain is the service
        {"notxero.com", false},
        {"acme.co.uk", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(says_nothing(c.domain), c.nothing) << c.domain;
    }
}

}  // namespace
}  // namespace corvane::quilden
