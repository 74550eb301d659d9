// The IMAP connection against a real Dovecot (scripts/services/dovecot.sh):
// each test signs in as a user of its own.

#include <gtest/gtest.h>

#include "connectors/imap.hpp"
#include "support/eml.hpp"
#include "support/fake_imap.hpp"
#include "support/sentences.hpp"

namespace corvane::connectors {
namespace {

using test::DovecotServer;
using test::DovecotUser;

// Builds a one-part plain text mail; the body is the same each time, so tests tell messages apart
// by subject or UID. The id goes into the Message-ID, and tests that save two messages give each
// its own.
std::string mail(const std::string& subject, const std::string& id) {
    return test::message(
        {"From: Supplier <billing@supplier.example>", "Subject: " + subject,
         "Message-ID: <" + id + "@supplier.example>", "Date: Tue, 05 Mar 2024 10:00:00 +0000"},
        test::qp_part("text/plain; charset=utf-8", "Please find the invoice.\r\n"));
}

// Each test gets a fresh fixture, so the server details and the user are set up again every time.
// m_user is built from *m_server and declared after it, so it is destroyed first; keep the two in
// that order.
class ImapDovecot : public ::testing::Test {
protected:
    void SetUp() override {
        // An early return leaves m_user empty, and user() dereferences it without a check, so no
        // test body may run after it.
        if (test::dovecot_missing(m_server))
            return;
        // The running test's name becomes the user's name, which keeps one test's mail and folders
        // out of another's. Two tests sharing a name would lose that separation.
        m_user.emplace(*m_server, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    DovecotUser& user() { return *m_user; }
    // Gives the "host:port" that the expected error sentences start with or contain, taken from
    // the same config the connection got, so no port is written into a test.
    std::string where(const core::InboxConfig& inbox) {
        return inbox.host + ":" + std::to_string(inbox.port);
    }
    std::optional<DovecotServer> m_server;
    std::optional<DovecotUser> m_user;
};

TEST_F(ImapDovecot, SignsInOverTlsAndStarttls) {
    for (core::Security security : {core::Security::tls, core::Security::starttls}) {
        ImapConnection conn(user().inbox(security), m_server->password, user().maker());
        // An ASSERT, because the capability checks below mean nothing without a signed-in
        // connection; the first mode that fails ends the test.
        ASSERT_NO_THROW(conn.connect()) << core::word(security);
        EXPECT_TRUE(conn.capabilities().count("IMAP4REV1")) << core::word(security);
        // Capabilities from after signing in, not the greeting's short list.
        EXPECT_TRUE(conn.capabilities().count("UIDPLUS")) << core::word(security);
        conn.close();
        EXPECT_FALSE(conn.connected());
    }
}

TEST_F(ImapDovecot, AWrongPasswordLeavesNothingOpen) {
    ImapConnection conn(user().inbox(), "not the password", user().maker());
    // Host, port and user name are all part of the expected sentence, so a change to the wording
    // of the login error has to be made here too.
    EXPECT_SENTENCE(ImapLoginError, conn.connect(),
                    where(user().inbox()) + " refused the login for " + user().name() +
                        ". Check the app password.");
    EXPECT_FALSE(conn.connected());
}

// Each case changes one thing from a setup that connects in the other tests: the first swaps the
// trust used, the other two only the address. The reason expected can then come from nothing else.
TEST_F(ImapDovecot, CertificatesTheClientMustRefuse) {
    struct Case {
        const char* label;
        core::InboxConfig inbox;
        ClientMaker maker;
        std::string reason;
    } cases[] = {
        {"system trust alone", user().inbox(), system_client(),
         "certificate verify failed: unable to get local issuer certificate"},
        {"an address the certificate does not name", user().inbox(core::Security::tls, "127.0.0.2"),
         user().maker(), "certificate verify failed: IP address mismatch"},
        {"the same over STARTTLS", user().inbox(core::Security::starttls, "127.0.0.2"),
         user().maker(), "certificate verify failed: IP address mismatch"},
    };
    for (auto& c : cases) {
        // The password is the right one, so a failure here can't be blamed on the login.
        ImapConnection conn(c.inbox, m_server->password, c.maker);
        EXPECT_SENTENCE(ImapError, conn.connect(),
                        "Could not connect to " + where(c.inbox) + ": " + c.reason)
            << c.label;
        EXPECT_FALSE(conn.connected());
    }
}

TEST_F(ImapDovecot, AServerWithoutStarttlsIsRefused) {
    auto inbox = user().inbox(core::Security::starttls, "127.0.0.3");  // TLS is off there
    ImapConnection conn(inbox, m_server->password, user().maker());
    // A try block tells two errors apart: the connection must give up before the password step, so
    // ImapLoginError counts as a failure although it also means that connect() threw.
    try {
        conn.connect();
        ADD_FAILURE();
    } catch (const ImapLoginError&) {
        ADD_FAILURE() << "a login was tried";
    } catch (const ImapError& e) {
        EXPECT_EQ(
            std::string(e.what()),
            where(inbox) + " does not offer STARTTLS, so the connection would not be encrypted.");
    }
}

TEST_F(ImapDovecot, ExamineAndSelect) {
    user().save(mail("One", "one"));
    ImapConnection conn(user().inbox(), m_server->password, user().maker());
    conn.connect();
    // Without a second argument the folder is opened read-only; passing false, as below, asks for
    // a writable one.
    auto examined = conn.open_folder("INBOX");
    EXPECT_TRUE(examined.readonly);
    EXPECT_EQ(examined.uidvalidity, user().uidvalidity());
    EXPECT_FALSE(examined.allows_keywords());  // EXAMINE lists no permanent flags
    // The same folder is opened again on the same connection, with no close between. Its
    // UIDVALIDITY must not change with the way it is opened, or UIDs noted in one mode would be
    // useless in the other.
    auto selected = conn.open_folder("INBOX", false);
    EXPECT_FALSE(selected.readonly);
    EXPECT_EQ(selected.uidvalidity, examined.uidvalidity);
    EXPECT_TRUE(selected.allows_keywords());
    try {
        conn.open_folder("Missing");
        ADD_FAILURE();
    } catch (const ImapError& e) {
        // Only the start is compared, so the server may add words of its own after the folder
        // name.
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Could not open the folder 'Missing': Mailbox doesn't exist: Missing"))
            << e.what();
    }
    // A folder that cannot be opened is an error of that one command; the connection has to stay
    // usable for the next.
    EXPECT_TRUE(conn.connected());
}

TEST_F(ImapDovecot, SearchesSummariesAndBodiesLeaveTheSeenFlag) {
    auto first = user().save(mail("Invoice 1", "a"));
    auto second = user().save(mail("Facture reçue", "b"));
    ImapConnection conn(user().inbox(), m_server->password, user().maker());
    conn.connect();
    conn.open_folder("INBOX");
    // Vectors compare in order, so this also checks that UIDs come back ascending, in the order
    // the messages were saved.
    EXPECT_EQ(conn.search({SearchItem::key("ALL")}), (std::vector<uint32_t>{first, second}));
    // The search text holds a non-ASCII letter, so the charset is named along with it.
    EXPECT_EQ(conn.search({SearchItem::key("SUBJECT"), SearchItem::text("reçue")}, "UTF-8"),
              std::vector<uint32_t>{second});
    // "n:*" takes in the highest UID even when n is above it.
    EXPECT_EQ(
        conn.search({SearchItem::key("UID"), SearchItem::range(std::to_string(second + 1) + ":*")}),
        std::vector<uint32_t>{second});

    // Summaries come back in the order asked for, here the later message first, and a UID the
    // folder does not hold is left out, not reported as an error. Three asked, two given; the size
    // is asserted because the lines below index into the result.
    auto summaries = conn.fetch_summaries({second, first, 999});
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].uid, second);
    // The text looked for stops just before the "ç", so the check does not depend on the bytes of
    // that letter.
    EXPECT_NE(summaries[0].headers.find("Subject: Facture re"), std::string::npos);
    EXPECT_GT(summaries[0].size, 0u);
    ASSERT_TRUE(summaries[0].internal_date);
    ASSERT_TRUE(summaries[0].bodystructure);

    auto body = conn.fetch_message(first);
    ASSERT_EQ(body.outcome, MessageBody::Outcome::downloaded);
    // summaries[1] belongs to first, since the request listed second before it. Equal sizes show
    // that the download is the whole message, headers included, with no byte lost or added.
    EXPECT_EQ(body.bytes.size(), summaries[1].size);
    EXPECT_NE(body.bytes.find("Please find the invoice."), std::string::npos);
    // A message that has gone is an outcome to handle, not an exception.
    EXPECT_EQ(conn.fetch_message(999).outcome, MessageBody::Outcome::gone);
    conn.close();
    // The flags are read through user(), not through the connection under test, and after it has
    // closed. Neither the summaries nor the full download may have marked a message as read.
    EXPECT_EQ(user().flags(first).find("\\Seen"), std::string::npos);
    EXPECT_EQ(user().flags(second).find("\\Seen"), std::string::npos);
}

TEST_F(ImapDovecot, MarksAreSetOnTheServer) {
    struct Case {
        core::MarkAs mark_as;
        const char* flag;
    } cases[] = {{core::MarkAs::flagged, "\\Flagged"},
                 {core::MarkAs::seen, "\\Seen"},
                 {core::MarkAs::keyword, "BrimtolExtracted"}};
    for (const auto& c : cases) {
        const std::string mark_as(core::word(c.mark_as));
        // Every round saves a message of its own, so a flag found at the end can't be left over
        // from an earlier round.
        auto uid = user().save(mail("Mark", mark_as));
        auto inbox = user().inbox();
        // mark_processed() is given only the UID, so the kind of mark has to be in the config
        // before the connection is built from it.
        inbox.mark_as = c.mark_as;
        ImapConnection conn(inbox, m_server->password, user().maker());
        conn.connect();
        // Opened writable, because a folder opened with EXAMINE accepts no flag changes.
        conn.open_folder("INBOX", false);
        EXPECT_TRUE(conn.mark_processed(uid)) << mark_as;
        conn.close();
        EXPECT_NE(user().flags(uid).find(c.flag), std::string::npos)
            << mark_as << ": " << user().flags(uid);
    }
}

TEST_F(ImapDovecot, AFolderWithANonAsciiName) {
    auto uid = user().save(mail("Reçu", "r"), "Reçus 2024");
    ImapConnection conn(user().inbox(), m_server->password, user().maker());
    conn.connect();
    auto info = conn.open_folder("Reçus 2024");
    // The name must come back as the caller wrote it, in UTF-8, although IMAP4rev1 has an encoding
    // of its own for such names on the wire.
    EXPECT_EQ(info.name, "Reçus 2024");
    EXPECT_EQ(info.uidvalidity, user().uidvalidity("Reçus 2024"));
    // Finding the saved UID proves that the folder opened is the one the message went into.
    EXPECT_EQ(conn.search({SearchItem::key("ALL")}), std::vector<uint32_t>{uid});
}

TEST_F(ImapDovecot, ARecreatedFolderHasANewUidvalidity) {
    user().save(mail("Old", "o"), "Bills");
    // Read before the folder is deleted, as the old value can't be asked for afterwards.
    auto before = user().uidvalidity("Bills");
    user().delete_folder("Bills");
    user().save(mail("New", "n"), "Bills");
    ImapConnection conn(user().inbox(), m_server->password, user().maker());
    conn.connect();
    auto info = conn.open_folder("Bills");
    // A new folder under an old name may hand out the same UIDs again for other messages. The
    // changed UIDVALIDITY is what tells a client to discard the UIDs it remembers.
    EXPECT_NE(info.uidvalidity, before);
    EXPECT_EQ(info.uidvalidity, user().uidvalidity("Bills"));
}

}  // namespace
}  // namespace corvane::connectors
