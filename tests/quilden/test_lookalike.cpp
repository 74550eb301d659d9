#include "quilden/lookalike.hpp"

#include <gtest/gtest.h>

namespace corvane::quilden {
namespace {

struct Case {
    const char* rule;
    std::string_view domain;
    std::vector<std::string> known;
    std::optional<std::string> imitates;  // none: no lookalike
    std::string how;
};

TEST(Lookalike, EachWayADomainImitatesOne) {
    const Case cases[] = {
        {"subdomain of a register domain", "mail.acme.co.uk", {"acme.co.uk"}, {}, ""},
        {"same name under the same two-part ending", "shop.acme.co.uk", {"www.acme.co.uk"}, {}, ""},
        {"whole domain in front",
         "acme.co.uk.pay-now.net",
         {"acme.co.uk"},
         "acme.co.uk",
         "the whole of it placed in front of pay-now.net, which is someone else's"},
        {"whole domain inside",
         "secure.acme.co.uk.pay-now.net",
         {"acme.co.uk"},
         "acme.co.uk",
         "the whole of it placed in front of pay-now.net, which is someone else's"},
        {"one Cyrillic letter",
         "\u0430cme.com",
         {"acme.co.uk"},
         "acme.co.uk",
         "letters that look the same have been swapped in"},
        {"rn for m",
         "acrne.co.uk",
         {"acme.co.uk"},
         "acme.co.uk",
         "letters that look the same have been swapped in"},
        {"Latin alpha, only by its skeleton",
         "\u0251cme.co.uk",
         {"acme.co.uk"},
         "acme.co.uk",
         "letters that look the same have been swapped in"},
        {"Armenian o, only by its skeleton",
         "\u0585racle.com",
         {"oracle.com"},
         "oracle.com",
         "letters that look the same have been swapped in"},
        {"accent dropped",
         "acm\u00e9.co.uk",
         {"acme.co.uk"},
         "acme.co.uk",
         "letters that look the same have been swapped in"},
        {"same name, other ending",
         "acme.com",
         {"acme.co.uk"},
         "acme.co.uk",
         "the same name, but ending .com rather than .co.uk"},
        {"hyphen added",
         "ac-me.co.uk",
         {"acme.co.uk"},
         "acme.co.uk",
         "a hyphen added or taken away"},
        {"hyphen added at another ending", "ac-me.com", {"acme.co.uk"}, {}, ""},
        {"word added at another ending",
         "acmepayments.com",
         {"acme.co.uk"},
         "acme.co.uk",
         "the word \"payments\" added"},
        {"word added in front",
         "invoicesacme.co.uk",
         {"acme.co.uk"},
         "acme.co.uk",
         "the word \"invoices\" added"},
        {"two words added", "acmepayteam.co.uk", {"acme.co.uk"}, {}, ""},
        {"word taken away",
         "acme.co.uk",
         {"acmebilling.co.uk"},
         "acmebilling.co.uk",
         "the word \"billing\" taken away"},
        {"word taken away at another ending", "acme.com", {"acmebilling.co.uk"}, {}, ""},
        {"one letter, five-letter name",
         "brimm.co.uk",
         {"brime.co.uk"},
         "brime.co.uk",
         "one letter different"},
        {"one letter, four-letter name", "acne.co.uk", {"acme.co.uk"}, {}, ""},
        {"a swap counts as one",
         "bkaerys.co.uk",
         {"bakerys.co.uk"},
         "bakerys.co.uk",
         "one letter different"},
        {"one letter dropped",
         "wessextimbr.co.uk",
         {"wessextimber.co.uk"},
         "wessextimber.co.uk",
         "one letter different"},
        {"two letters from ten",
         "wessexlimbar.co.uk",
         {"wessextimber.co.uk"},
         "wessextimber.co.uk",
         "two letters different"},
        {"two letters under ten", "wesextimbr.co.uk", {"wessexbuild.co.uk"}, {}, ""},
        {"three longer", "acmeholdings.co.uk", {"acmeholdingsxyz.co.uk"}, {}, ""},
        {"several imitated: lowest first",
         "abcdez.co.uk",
         {"bbcdez.co.uk", "abcdex.co.uk"},
         "abcdex.co.uk",
         "one letter different"},
        {"register domain in Punycode",
         "xn--acm-dma.co.uk",
         {"xn--acm-dma.com"},
         "acm\u00e9.com",
         "the same name, but ending .co.uk rather than .com"},
        {"sender in Punycode",
         "xn--cme-5cd.co.uk",
         {"acme.co.uk"},
         "acme.co.uk",
         "letters that look the same have been swapped in"},
        {"surrounding dots and capitals",
         " .ACRNE.co.uk. ",
         {"acme.co.uk"},
         "acme.co.uk",
         "letters that look the same have been swapped in"},
        {"nothing known", "acrne.co.uk", {"", ""}, {}, ""},
        {"empty domain", "", {"acme.co.uk"}, {}, ""},
    };
    for (const auto& c : cases) {
        const auto found = lookalike(c.domain, c.known);
        if (!c.imitates) {
            EXPECT_FALSE(found) << c.rule << ": " << (found ? found->how : "");
            continue;
        }
        ASSERT_TRUE(found) << c.rule;
        EXPECT_EQ(found->imitates, *c.imitates) << c.rule;
        EXPECT_EQ(found->how, c.how) << c.rule;
        EXPECT_EQ(found->domain, plain_domain(c.domain)) << c.rule;
    }
}

TEST(Lookalike, OrganisationAndDistance) {
    EXPECT_EQ(organisation("Invoices.Acme.CO.UK."), "acme.co.uk");
    EXPECT_EQ(organisation("mail.acme.com"), "acme.com");
    EXPECT_EQ(organisation("localhost"), "localhost");
    EXPECT_EQ(organisation("co.uk"), "co.uk");  // two labels: name "co", ending "uk"
    EXPECT_EQ(organisation("..."), "");
    EXPECT_EQ(distance("abcdef", "abdcef"), 1u);
    EXPECT_EQ(distance("ca", "abc"), 3u);  // no edit after a swap
    EXPECT_EQ(distance("abc", "abcdef"), 3u);
    EXPECT_EQ(look_form("rnvv01-x"), "mwol-x");
    EXPECT_EQ(flat_form("a-c-m-e"), "acme");
}

}  // namespace
}  // namespace corvane::quilden
