#include "quilden/mail.hpp"

#include <gtest/gtest.h>

#include "quilden/identity.hpp"
#include "quilden/sealing.hpp"
#include "store/store_fixture.hpp"
#include "support/eml.hpp"

namespace corvane::quilden {
namespace {

using test::message;
using test::multipart;
using test::qp_part;

core::MimeMessage parse(const std::vector<std::string>& headers, const test::EmlPart& body) {
    return core::MimeMessage::parse(message(headers, body));
}

core::MimeMessage plain(const std::vector<std::string>& headers, std::string_view text) {
    return parse(headers, qp_part("text/plain; charset=utf-8", text));
}

TEST(Authentication, TopmostHeaderOnlyAndOnlyOutsideComments) {
    struct Case {
        const char* rule;
        std::vector<std::string> headers;
        Authentication expected;
    };
    const Case cases[] = {
        {"no header", {}, {}},
        {"topmost only",
         {"Authentication-Results: mx.example; dmarc=pass; spf=pass smtp.mailfrom=a.com",
          "Authentication-Results: forged; dmarc=fail; spf=fail; dkim=fail"},
         {"pass", "pass", {}, {}}},
        {"a result in a comment is not read",
         {"Authentication-Results: mx; spf=none (dmarc=fail) dkim=pass"},
         {{}, "none", "pass", {}}},
        {"comments three deep go",
         {"Authentication-Results: mx; (a (b (dmarc=fail) c) d) dmarc=pass"},
         {"pass", {}, {}, {}}},
        {"DKIM: any pass wins",
         {"Authentication-Results: mx; dkim=fail; dkim=pass; dkim=none"},
         {{}, {}, "pass", {}}},
        {"DKIM fail alone",
         {"Authentication-Results: mx; dkim=fail header.d=a.com"},
         {{}, {}, "fail", {}}},
        {"case, spaces and folding",
         {"Authentication-Results: mx;\r\n\tDMARC = Fail;\r\n SPF=SoftFail compAuth=fail "
          "reason=000"},
         {"fail", "softfail", {}, "fail"}},
        {"result cut to 16 letters",
         {"Authentication-Results: mx; spf=abcdefghijklmnopqrstu"},
         {{}, "abcdefghijklmnop", {}, {}}},
        {"a method inside a word is not one",
         {"Authentication-Results: mx; xspf=fail; adkim=s"},
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(authentication(plain(c.headers, "Hello")), c.expected) << c.rule;
    }
    // Four deep leaves the outer comment's text; nothing is thrown.
    EXPECT_NO_THROW(authentication_of("(a (b (c (d) c) b) dmarc=fail) a) spf=pass"));
}

TEST(EmailEvidence, ReplyAndBounceDomains) {
    const auto evidence = read_message(
        plain({"Reply-To: A <a@One.com>, b@two.com, \"C, d\" <c@three.com>",
               "Reply-To: d@one.com, e@four.com, f@five.com, g@six.com", "Return-Path: <>"},
              "Hello"));
    EXPECT_EQ(evidence.reply_to, (std::vector<std::string>{"one.com", "two.com", "three.com",
                                                           "four.com", "five.com"}));
    EXPECT_FALSE(evidence.return_path);

    const auto bounced =
        read_message(plain({"Return-Path: <bounce@Mailer.Example>", "Return-Path: <x@y.z>"}, "Hi"));
    EXPECT_EQ(bounced.return_path, "mailer.example");
    EXPECT_TRUE(bounced.reply_to.empty());

    std::string many = "Reply-To: ";
    for (int i = 0; i < 10000; ++i) {
        many += (i ? ", a" : "a") + std::to_string(i) + "@d" + std::to_string(i % 3) + ".com";
    }
    EXPECT_EQ(read_message(plain({many}, "Hi")).reply_to,
              (std::vector<std::string>{"d0.com", "d1.com", "d2.com"}));
}

TEST(BodyText, PlainFirstThenHtmlMadePlain) {
    const std::string html =
        "<html><head><title>Invoice</title><style>p{color:red}</style></head><body>"
        "<script>var sortcode='00-00-00';</script><p>Dear&nbsp;customer,</p><p>Please\n   pay"
        "\n now.</p><ul><li>One</li><li>Two</li></ul><table><tr><td>Sort code</td><td>"
        "12-34-56</td></tr><tr><th>Account</th><td>12345678</td></tr></table>"
        "<!-- hidden (comment) --><div>Thanks<br>Acme</div></body></html>";
    const auto both = parse(
        {}, multipart("alternative", {qp_part("text/plain; charset=utf-8", "The plain one  \r\n"),
                                      qp_part("text/html; charset=utf-8", html)}));
    EXPECT_EQ(body_text(both), "The plain one");

    const auto html_only = parse({}, qp_part("text/html; charset=utf-8", html));
    EXPECT_EQ(body_text(html_only),
              "Dear customer,\nPlease pay now.\nOne\nTwo\nSort code 12-34-56\nAccount 12345678\n"
              "Thanks\nAcme");

    const auto unknown = parse({}, qp_part("text/plain; charset=x-no-such-charset", "Hello"));
    EXPECT_EQ(body_text(unknown), "");

    const auto attached_only = parse(
        {}, multipart("mixed", {qp_part("text/plain", "Invoice attached",
                                        {"Content-Disposition: attachment; filename=a.txt"})}));
    EXPECT_EQ(body_text(attached_only), "");
}

TEST(BodyText, LimitsOfLinesAndCharacters) {
    std::string lines;
    for (int i = 1; i <= 2001; ++i) {
        lines += "line " + std::to_string(i) + " \r\n";
    }
    const std::string text = body_text(plain({}, lines));
    EXPECT_TRUE(text.ends_with("\nline 2000")) << text.substr(text.size() - 30);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1999);

    // Cut before the HTML is made plain: the closing text never arrives.
    const std::string long_html = "<p>" + std::string(200000, 'x') + "</p><p>tail</p>";
    const std::string cut = body_text(parse({}, qp_part("text/html; charset=utf-8", long_html)));
    EXPECT_EQ(cut.size(), 199997u);
    EXPECT_EQ(cut.find("tail"), std::string::npos);
}

TEST(HtmlPlain, HostileNestingAndBrokenMarkup) {
    std::string deep;
    for (int i = 0; i < 60000; ++i) {
        deep += "<q>";
    }
    deep += "deep text";
    EXPECT_EQ(html_plain(deep), "deep text");
    EXPECT_EQ(html_plain("<p>unclosed <b>bold <td>cell"), "unclosed bold cell");
    EXPECT_EQ(html_plain("<script>never"), "");
    EXPECT_EQ(html_plain(""), "");
}

TEST(AsDocument, OneMonospacedPage) {
    const auto document = as_document("Sort code  12-34-56\n\nAcc\u00e9 no 1");
    ASSERT_EQ(document.pages.size(), 1u);
    const auto& page = document.pages[0];
    EXPECT_EQ(page.number, 1);
    EXPECT_EQ(page.method, "text");
    EXPECT_EQ(page.width, 6 * 19);
    EXPECT_EQ(page.height, 14 * 3);
    ASSERT_EQ(page.words.size(), 6u);
    EXPECT_EQ(page.words[2], (parser::Word{"12-34-56", 66, 114, 0, 10}));
    EXPECT_EQ(page.words[3], (parser::Word{"Acc\u00e9", 0, 24, 28, 38}));
    EXPECT_EQ(document.page_count, 1);
    EXPECT_EQ(document.sha256, "");
    EXPECT_TRUE(as_document("").pages[0].words.empty());
}

TEST(EmailEvidence, WordingAndBankDetailsInTheBody) {
    const auto evidence = read_message(
        plain({},
              "Hello,\r\nPlease note our bank details have changed.\r\nSort code: 20-00-00\r\n"
              "Account number: 55779911\r\nPlease pay today as this is urgent.\r\n"));
    ASSERT_EQ(evidence.found.size(), 1u);
    EXPECT_EQ(evidence.found[0].sort_code, "200000");
    EXPECT_EQ(evidence.found[0].account_number, "55779911");
    EXPECT_TRUE(evidence.change_said);
    EXPECT_TRUE(evidence.pressure_said);
    EXPECT_TRUE(read_message(plain({}, "")).found.empty());
}

class MailStore : public test::StoreOnEachDatabase {
protected:
    int64_t add_email() {
        store::Session session = sessions()();
        store::Email email;
        email.inbox = "in";
        email.folder = "INBOX";
        email.message_id = "<m@x>";
        email.message_id_hash = std::string(64, 'a');
        email.sender = "ann@acme.co.uk";
        email.status = store::EmailStatus::checked;
        session.insert(email);
        session.commit();
        return email.id;
    }
    void add_supplier(const std::string& name, const std::vector<std::string>& domains) {
        store::Session session = sessions()();
        store::Supplier supplier;
        supplier.name = name;
        supplier.name_hash = name_hash(name);
        session.insert(supplier);
        for (const auto& d : domains) {
            store::SupplierDomain row;
            row.supplier_id = supplier.id;
            row.domain = d;
            session.insert(row);
        }
        session.commit();
    }
};

TEST_P(MailStore, DetailsKeptOnlyWithASeal) {
    const Seal seal(std::string(32, 'k'));
    EmailEvidence evidence;
    evidence.authentication.dmarc = "fail";
    evidence.reply_to = {"a.com", "b.com"};
    evidence.found = {bank_details({.sort_code = "200000", .account_number = "55779911"})};

    struct Case {
        const Seal* seal;
        bool with_sets;
        bool kept;
        std::size_t rows;
    };
    for (const Case c : {Case{&seal, true, true, 1}, Case{nullptr, true, false, 0},
                         Case{nullptr, false, true, 0}, Case{&seal, false, true, 0}}) {
        store::Email email;
        email.id = add_email();
        EmailEvidence e = evidence;
        if (!c.with_sets)
            e.found.clear();
        {
            store::Session writing = sessions()();
            store(writing, c.seal, email, e);
            writing.commit();
        }
        store::Session session = sessions().reading();
        auto reading = session.first<store::EmailReading>("WHERE {email_id} = ?", {email.id});
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->details_kept, c.kept);
        EXPECT_EQ(reading->reply_to, "a.com b.com");
        EXPECT_EQ(reading->dmarc, "fail");
        const auto rows =
            session.all<store::EmailBankDetails>("WHERE {reading_id} = ?", {reading->id});
        ASSERT_EQ(rows.size(), c.rows);
        if (c.rows == 1) {
            EXPECT_EQ(seal.open(rows[0].sealed), evidence.found[0]);
            EXPECT_EQ(rows[0].shown, evidence.found[0].masked());
            EXPECT_EQ(rows[0].uk_fingerprint, seal.fingerprints(evidence.found[0]).uk);
        }
        session.rollback();
        store::Session clean = sessions()();
        clean.execute("DELETE FROM {email_bank_details}");
        clean.execute("DELETE FROM {email_readings}");
        clean.execute("DELETE FROM {emails}");
        clean.commit();
    }
}

TEST_P(MailStore, WorthReading) {
    add_supplier("Acme", {"acme.co.uk"});
    add_supplier("Books", {"xero.com"});  // says nothing: never compared
    struct Case {
        std::string_view sender;
        std::string_view subject;
        bool worth;
    };
    const Case cases[] = {
        {"x@gmail.com", "Your invoice 42", true},  // the subject alone
        {"x@gmail.com", "Lunch", false},          {"no-domain", "Lunch", false},
        {"ann@acme.co.uk", "Lunch", true},        {"ann@accounts.acme.co.uk", "Lunch", true},
        {"ann@acme-uk.co.uk", "Lunch", true},  // a lookalike
        {"ann@xer0.com", "Lunch", false},         {"ann@elsewhere.org", "Lunch", false},
        {"ann@post.xero.com", "Lunch", false},
    };
    store::Session session = sessions().reading();
    for (const auto& c : cases) {
        EXPECT_EQ(worth_reading(session, c.sender, c.subject), c.worth) << c.sender;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, MailStore, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden
