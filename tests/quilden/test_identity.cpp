/*
 * Tests how a supplier is recognised from a name or an email. name_hash reduces spellings of a
 * name to one hash, says_nothing picks out domains that do not identify a supplier, and Clues
 * draws on sender, reply domain, template and printed name to suggest a domain and a name. The
 * tables give each case its rule, which is printed when it fails. No store or fixture is needed.
 */
#include "quilden/identity.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace corvane::quilden {
namespace {

TEST(NameHash, FoldsCaseFullyAndCollapsesSpaces) {
    const std::string plain = name_hash("acme strasse ltd");
    EXPECT_EQ(plain, core::crypto::sha256_hex("acme strasse ltd"));
    // The ß folds to ss, which changes the length and which simple lowercasing would not do. Tabs,
    // no-break spaces and em spaces count as spaces, and runs of them become one.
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
    // A service matches itself and anything below it after a dot, so notxero.com does not match
    // although it ends in the same letters.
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

TEST(Clues, DomainSkipsWhatSaysNothingAndNamesFallBack) {
    struct Case {
        const char* rule;
        Clues clues;
        std::optional<std::string> domain;
        std::optional<std::string> name;
    };
    // The clues are, in order, sender, template name, whether that template is one's own, the
    // printed name, and the reply domain. In the webmail case the sender is passed over, the reply
    // domain is lowered, and it then serves as the name too.
    const Case cases[] = {
        {"own domain first",
         {"Ann@Acme.CO.UK", {}, false, "", "pay.example"},
         "acme.co.uk",
         "acme.co.uk"},
        {"webmail sender: the reply domain",
         {"ann@gmail.com", {}, false, "", "Acme.co.uk"},
         "acme.co.uk",
         "acme.co.uk"},
        {"no @ and no reply", {"ann", {}, false, "", {}}, {}, {}},
        {"empty reply counts as none", {"ann@gmail.com", {}, false, "", ""}, {}, {}},
        {"reply that says nothing too",
         {"a@xero.com", {}, false, "", "invoicing.xero.com"},
         {},
         {}},
        {"own template names first",
         {"a@acme.com", "Acme Ltd", true, "ACME LIMITED", {}},
         "acme.com",
         "Acme Ltd"},
        {"a sample template names nothing",
         {{}, "Acme Ltd", false, "ACME LIMITED", {}},
         {},
         "ACME LIMITED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.clues.domain(), c.domain) << c.rule;
        EXPECT_EQ(c.clues.suggested_name(), c.name) << c.rule;
    }
}

}  // namespace
}  // namespace corvane::quilden
