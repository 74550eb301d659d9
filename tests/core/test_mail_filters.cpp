#include "core/mail_filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

using Strings = std::vector<std::string>;

TEST(SenderMatches, AddressesAndDomains) {
    struct Case {
        Strings patterns;
        Strings addresses;
        bool match;
    };
    const Case cases[] = {
        // No patterns: everything, even a message without a From header.
        {{}, {}, true},
        {{}, {"not an address"}, true},
        // A domain matches itself and its subdomains, not look-alike endings.
        {{"example.com"}, {"a@example.com"}, true},
        {{"example.com"}, {"a@mail.eu.example.com"}, true},
        {{"example.com"}, {"a@notexample.com"}, false},
        {{"example.com"}, {"a@example.com.evil.net"}, false},
        {{"mail.example.com"}, {"a@example.com"}, false},
        // A leading "@" (or several) makes a domain pattern.
        {{"@example.com"}, {"a@example.com"}, true},
        {{"@@example.com"}, {"a@sub.example.com"}, true},
        // A full address matches only itself, in any case and spacing.
        {{"bob@example.com"}, {"  BOB@Example.COM "}, true},
        {{"bob@example.com"}, {"alice@example.com"}, false},
        {{"bob@example.com"}, {"bob@sub.example.com"}, false},
        {{" Example.COM "}, {"a@EXAMPLE.com"}, true},
        // The domain is after the last "@".
        {{"example.com"}, {"\"x@evil.net\"@example.com"}, true},
        {{"evil.net"}, {"\"x@evil.net\"@example.com"}, false},
        // Without "@" an address never matches while there are patterns.
        {{"example.com"}, {"example.com"}, false},
        {{"example.com"}, {}, false},
        // Any address against any pattern.
        {{"other.org", "example.com"}, {"x@y.org", "a@example.com"}, true},
        {{"bücher.de"}, {"Anna@BÜCHER.de"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sender_matches(c.patterns, c.addresses), c.match)
            << ::testing::PrintToString(c.patterns) << " / "
            << ::testing::PrintToString(c.addresses);
    }
}

TEST(SubjectMatches, FoldedSubstrings) {
    struct Case {
        Strings terms;
        std::string subject;
        bool match;
    };
    const Case cases[] = {
        {{}, "", true},
        {{}, "anything", true},
        {{"invoice"}, "Your INVOICE no. 5", true},
        {{"Monthly  Statement"}, "your monthly\tstatement\u00a0is ready", true},
        {{"Straße"}, "STRASSE 12", true},  // full case folding
        {{"receipt"}, "Invoice", false},
        {{"receipt", "invoice"}, "An invoice", true},
        {{"in voice"}, "invoice", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subject_matches(c.terms, c.subject), c.match) << c.subject;
    }
}

}  // namespace
}  // namespace corvane::core
