// Fetching an inbox from a real Dovecot into a fresh database, with the
// bank detail checks played by a recording double; and a few answers only
// a scripted server gives.

#include "fetcher/fetch.hpp"

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "store/connection.hpp"
#include "store/store_fixture.hpp"
#include "support/eml.hpp"
#include "support/fake_email_checks.hpp"
#include "support/fake_imap.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "work/checks.hpp"

namespace corvane::fetcher {
namespace {

namespace fs = std::filesystem;
using test::DovecotUser;
using test::FakeEmailChecks;
using test::FakeImap;
using test::FakeImapSession;

std::string pdf_mail(const std::string& subject, const std::vector<std::string>& pdfs,
                     std::optional<std::string> id = std::string("auto")) {
    std::vector<test::EmlPart> parts{
        test::qp_part("text/plain; charset=utf-8", "Invoice attached.\r\n")};
    int n = 0;
    for (const auto& pdf : pdfs)
        parts.push_back(
            test::base64_part("application/pdf; name=\"invoice" + std::to_string(++n) + ".pdf\"",
                              pdf, {"Content-Disposition: attachment"}));
    std::vector<std::string> headers{"From: Supplier <Billing@Supplier.example>",
                                     "Subject: " + subject,
                                     "Date: Tue, 05 Mar 2024 10:00:00 +0000"};
    // "auto" makes the Message-ID from the subject, so two mails with the same subject count as
    // the same message. Passing nullopt leaves the header out altogether.
    if (id)
        headers.push_back("Message-ID: <" + (*id == "auto" ? subject : *id) + "@supplier.example>");
    return test::message(headers, test::multipart("mixed", parts));
}

// Builds an email without attachments. A total larger than the message pads it to exactly that
// many bytes; a smaller one, such as the default 0, leaves it alone.
std::string plain_mail(const std::string& subject, std::size_t total = 0) {
    std::string m = test::message({"From: someone@elsewhere.example", "Subject: " + subject,
                                   "Message-ID: <" + subject + "@elsewhere.example>"},
                                  test::qp_part("text/plain", "Please pay now.\r\n"));
    // The padding goes in before the last two bytes, so the message still ends as it did.
    if (total > m.size())
        m.insert(m.size() - 2, std::string(total - m.size(), 'x'));
    return m;
}

class FetchDovecot : public test::StoreTest {
protected:
    // Setup stops early when there is no Dovecot to use, because everything after that point
    // dereferences m_server.
    void SetUp() override {
        StoreTest::SetUp();
        if (test::dovecot_missing(m_server))
            return;
        home().ensure();
        // The mail user is named after the running test, so tests sharing a server do not see each
        // other's mail.
        m_user.emplace(*m_server, ::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_inbox = m_user->inbox();
        // This name starts the log and error lines and is the key under which the reading position
        // is looked up.
        m_inbox.name = "Bills";
    }

    // Runs one reading of the given inbox, or of m_inbox when none is given. The last argument
    // makes the connection, and m_user's maker is passed into it. Settings changed on m_inbox or
    // m_limits between calls apply to the next reading.
    FetchResult fetch(const core::InboxConfig* inbox = nullptr) {
        return fetch_inbox(
            sessions(), home(), inbox ? *inbox : m_inbox, m_limits, m_server->password, m_checks,
            [this](const core::InboxConfig& i, const std::string& secret) {
                return std::make_unique<connectors::ImapConnection>(i, secret, m_user->maker());
            });
    }

    // Ordered by id, so rows come back in the order they were recorded and rows[0] is the first
    // message.
    std::vector<store::Email> emails() {
        return sessions().reading().all<store::Email>("ORDER BY {id}");
    }
    std::vector<store::Attachment> attachments() {
        return sessions().reading().all<store::Attachment>("ORDER BY {id}");
    }
    // The position reached in the folder. -1 means that no position was stored at all, which
    // differs from 0: a folder that was opened but has no finished batch.
    int64_t last_uid() {
        auto s = sessions().reading().first<store::MailboxState>("WHERE {inbox} = ?",
                                                                 {store::Value{m_inbox.name}});
        return s ? s->last_uid : -1;
    }
    // Counts files in all folders below the attachments folder, so it also notices a file that no
    // database row points to. A missing folder counts as 0.
    std::size_t files() {
        std::size_t n = 0;
        if (fs::exists(home().attachments_dir()))
            for (const auto& e : fs::recursive_directory_iterator(home().attachments_dir()))
                n += e.is_regular_file();
        return n;
    }

    // Members are destroyed in reverse order, so the user goes before the server it was made from.
    // Keep the two in this order.
    std::optional<test::DovecotServer> m_server;
    std::optional<DovecotUser> m_user;
    core::InboxConfig m_inbox;
    core::Limits m_limits;
    FakeEmailChecks m_checks;
};

TEST_F(FetchDovecot, ANewInboxFetchesItsPdfsOnce) {
    m_user->save(pdf_mail("Invoice 1", {test::pdf_bytes("one")}));
    m_user->save(pdf_mail("Invoice 2", {test::pdf_bytes("two"), test::pdf_bytes("three")}));
    auto r = fetch();
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.emails_checked, 2);
    EXPECT_EQ(r.emails_recorded, 2);
    // One PDF from the first email and two from the second.
    EXPECT_EQ(r.pdfs_saved, 3);
    EXPECT_EQ(files(), 3u);
    EXPECT_EQ(last_uid(), 2);
    auto rows = emails();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(core::word(rows[0].status), "fetched");
    // The display name is dropped and the address is stored in lower case.
    EXPECT_EQ(rows[0].sender, "billing@supplier.example");
    EXPECT_EQ(rows[0].subject, "Invoice 1");
    EXPECT_EQ(rows[0].message_id, "<Invoice 1@supplier.example>");
    EXPECT_EQ(rows[0].uidvalidity, m_user->uidvalidity());
    for (const auto& a : attachments())
        EXPECT_TRUE(fs::exists(home().root() / *a.stored_path)) << a.filename;
    // What each email showed was stored with it when its batch was written.
    EXPECT_EQ(m_checks.calls,
              (std::vector<std::string>{"read_message Invoice 1", "read_message Invoice 2",
                                        "store fetched no seal", "store fetched no seal"}));

    // In IMAP a range ending in "*" includes the highest message even when the range starts beyond
    // it. The second reading therefore has to drop what it already read by itself.
    auto again = fetch();
    EXPECT_EQ(again.emails_checked, 0);  // "3:*" gave UID 2 back, and it was dropped
    EXPECT_EQ(again.emails_recorded, 0);
    EXPECT_EQ(emails().size(), 2u);
}

// Marking follows recording: the message without a PDF stays unmarked even though the checks are
// set to answer stop.
TEST_F(FetchDovecot, RecordedMessagesAreMarkedAndMessagesWithoutAPdfNever) {
    auto invoice = m_user->save(pdf_mail("Invoice", {test::pdf_bytes("one")}));
    auto plain = m_user->save(plain_mail("Pay now"));
    m_checks.verdict = store::Verdict::stop;
    m_inbox.mark_as = core::MarkAs::flagged;
    auto r = fetch();
    EXPECT_EQ(r.emails_recorded, 1);
    EXPECT_EQ(r.stops, 1);
    EXPECT_NE(m_user->flags(invoice).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(m_user->flags(plain).find("\\Flagged"), std::string::npos);
    // Reading a message must not mark it as read for the owner of the mailbox.
    EXPECT_EQ(m_user->flags(invoice).find("\\Seen"), std::string::npos);
}

// Uses the real checks in place of the double, because only they write the rows that are counted
// at the end.
TEST_F(FetchDovecot, WithTheChecksOverTheRegisterWhatTheEmailShowsIsKept) {
    test::MemoryKeychainInstalled store;
    // Declared after the in-memory keychain, so the scope ends before that keychain is taken away.
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    std::string mail = test::message(
        {"From: billing@supplier.example", "Subject: Invoice 7",
         "Message-ID: <seven@supplier.example>"},
        test::multipart(
            "mixed",
            {test::qp_part("text/plain",
                           "Please pay to\r\nSort code: 20-00-00\r\nAccount number: 55779911\r\n"),
             test::base64_part("application/pdf; name=\"a.pdf\"", test::pdf_bytes("7"),
                               {"Content-Disposition: attachment"})}));
    m_user->save(mail);
    auto checks = work::register_email_checks();
    auto r =
        fetch_inbox(sessions(), home(), m_inbox, m_limits, m_server->password, *checks,
                    [&](const core::InboxConfig& i, const std::string& s) {
                        return std::make_unique<connectors::ImapConnection>(i, s, m_user->maker());
                    });
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.pdfs_saved, 1);
    auto session = sessions().reading();
    EXPECT_EQ(store::count_rows(session, "email_readings"), 1);
    EXPECT_EQ(store::count_rows(session, "email_bank_details"), 1);
}

// Three readings of nearly the same mail show that a reset position costs another look at each
// message but no second row. The subject fixes the Message-ID, so "Invoice 1" is recognised
// although it was saved anew.
TEST_F(FetchDovecot, ANewUidvalidityOrFilterReadsTheFolderAgainWithoutRecordingTwice) {
    m_inbox.folder = "Bills";
    m_user->save(pdf_mail("Invoice 1", {test::pdf_bytes("one")}), "Bills");
    EXPECT_EQ(fetch().emails_recorded, 1);
    // The folder made again: a new UIDVALIDITY, the position back to 0.
    m_user->delete_folder("Bills");
    m_user->save(pdf_mail("Invoice 1", {test::pdf_bytes("one")}), "Bills");
    m_user->save(pdf_mail("Invoice 2", {test::pdf_bytes("two")}), "Bills");
    // Both messages are new to this folder by UID, but the first is already known by its
    // Message-ID: 2 checked, 1 duplicate, 1 recorded.
    auto r = fetch();
    EXPECT_EQ(r.emails_checked, 2);
    EXPECT_EQ(r.duplicates, 1);
    EXPECT_EQ(r.emails_recorded, 1);
    // A changed filter starts again too.
    m_inbox.filters.subject_contains = {"invoice"};
    r = fetch();
    EXPECT_EQ(r.emails_checked, 2);
    EXPECT_EQ(r.duplicates, 2);
    EXPECT_EQ(r.emails_recorded, 0);
    EXPECT_EQ(emails().size(), 2u);
}

// The line break in the filter would split the IMAP command if it were sent as written, and the
// spaces would keep it from matching. The filter has to be trimmed before it is used.
TEST_F(FetchDovecot, FiltersWithStraySpacesStillFindTheMail) {
    m_user->save(pdf_mail("Your invoice is ready", {test::pdf_bytes("one")}));
    m_user->save(pdf_mail("Newsletter", {test::pdf_bytes("two")}));
    m_inbox.filters.subject_contains = {"  invoice\r\n "};
    auto r = fetch();
    // Only one message is looked at, so the search on the server already left the newsletter out.
    EXPECT_EQ(r.emails_checked, 1);
    EXPECT_EQ(r.emails_recorded, 1);
}

TEST_F(FetchDovecot, OneMessageInTwoInboxesAndAMadeUpIdAreRecordedOnce) {
    // Without a Message-ID header an id has to be made up, and it must come out the same at every
    // reading for the message to be recognised later.
    m_user->save(pdf_mail("No id", {test::pdf_bytes("one")}, std::nullopt));
    m_user->save(pdf_mail("Shared", {test::pdf_bytes("two")}));
    DovecotUser other(*m_server, "other");
    other.save(pdf_mail("Shared", {test::pdf_bytes("two")}));
    EXPECT_EQ(fetch().emails_recorded, 2);
    auto rows = emails();
    EXPECT_TRUE(rows[0].message_id.starts_with("<no-message-id-")) << rows[0].message_id;
    // "<no-message-id-" is 15 characters, followed by 32 more and the closing ">".
    EXPECT_EQ(rows[0].message_id.size(), 15u + 32u + 1u);

    // The second inbox has its own name and user, and thus its own position. Only the Message-ID
    // can tell that "Shared" was seen before.
    auto second = m_inbox;
    second.name = "Other";
    second.username = other.name();
    auto r =
        fetch_inbox(sessions(), home(), second, m_limits, m_server->password, m_checks,
                    [&](const core::InboxConfig& i, const std::string& s) {
                        return std::make_unique<connectors::ImapConnection>(i, s, other.maker());
                    });
    EXPECT_EQ(r.duplicates, 1);
    EXPECT_EQ(r.emails_recorded, 0);
    // Read again from the start: the made-up id is made the same way.
    m_inbox.filters.senders = {"supplier.example"};
    r = fetch();
    EXPECT_EQ(r.duplicates, 2);
    EXPECT_EQ(emails().size(), 2u);
}

// Four messages take the four ways through the size and content tests. The counters, rows, calls
// and log lines are then compared with each other's story.
TEST_F(FetchDovecot, SizesPartsAndKnownFiles) {
    // 20,000 bytes are below the limit set further down, but base64 turns them into more than
    // 26,600, so the message as a whole is over it.
    const std::string big(20000, 'p');
    m_user->save(pdf_mail("Too big", {test::pdf_bytes("big") + big}));
    m_user->save(pdf_mail("Not a pdf", {"just text pretending"}));
    m_user->save(pdf_mail("Known", {test::pdf_bytes("small")}));
    m_user->save(pdf_mail("Known again", {test::pdf_bytes("small")}));
    m_limits.max_message_mb = 0.02;  // 20,971 bytes: only the first is over
    test::LogCapture capture;
    auto r = fetch();
    EXPECT_EQ(r.emails_recorded, 4);
    EXPECT_EQ(r.pdfs_saved, 1);
    EXPECT_EQ(r.rejected, 2);    // the message over the limit, the part that is no PDF
    EXPECT_EQ(r.duplicates, 1);  // the second copy of the known PDF
    // All four emails get a row, whatever became of their parts. The status says why there is no
    // file: too large to download, or nothing new inside.
    auto rows = emails();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(core::word(rows[0].status), "too_large");
    EXPECT_EQ(core::word(rows[1].status), "no_new_pdf");
    EXPECT_EQ(core::word(rows[2].status), "fetched");
    EXPECT_EQ(core::word(rows[3].status), "no_new_pdf");
    auto parts = attachments();
    // Only the refused part and the one saved PDF have rows. The message that was not downloaded
    // has no parts to list, and the second copy of a known PDF adds none.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(core::word(parts[0].status), "not_pdf");
    EXPECT_FALSE(parts[0].stored_path);
    // Only emails that brought a PDF are read for the checks.
    EXPECT_EQ(m_checks.calls,
              (std::vector<std::string>{"read_message Known", "read_message Known again",
                                        "store fetched no seal", "store no_new_pdf no seal"}));
    // The log is compared by whole lines. The size is rounded to one decimal, so a message of
    // roughly 27,000 bytes reads as 0.0 MB, and the reason "not_pdf" is written with a space.
    auto lines = capture.lines();
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(
        "WARNING: Bills: message 1 is 0.0 MB, over the 0.02 MB limit, so it was not downloaded"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("WARNING: Bills: invoice1.pdf was skipped: not pdf"))
        << ::testing::PrintToString(lines);
}

// Bank details found in an email are stored under a seal. When the seal cannot be opened the email
// is still recorded, but without one, and a warning says so.
TEST_F(FetchDovecot, BankDetailsInAnEmailNeedTheSeal) {
    using Seal = FakeEmailChecks::SealAnswer;
    // A null warning marks the case in which none is expected.
    struct Case {
        Seal seal;
        const char* stored;
        const char* warning;
    } cases[] = {
        {Seal::seal, "store fetched seal", nullptr},
        {Seal::locked, "store fetched no seal",
         "WARNING: Bank details in an email were not kept for the checks: The register is locked "
         "here."},
        {Seal::keychain, "store fetched no seal",
         "WARNING: Bank details in an email were not kept for the checks: "},
    };
    // The counter gives every message its own subject and content. A repeated one would be a
    // duplicate and would not reach the checks.
    int n = 0;
    for (const auto& c : cases) {
        m_user->save(
            pdf_mail("Invoice " + std::to_string(++n), {test::pdf_bytes(std::to_string(n))}));
        // The double is shared by all the cases, so the calls of the previous one are cleared
        // first.
        m_checks.calls.clear();
        // One found bank detail is what makes the fetch ask for the seal. With none found, as in
        // the first test, open_seal is not called.
        m_checks.evidence.found.resize(1);
        m_checks.seal_answer = c.seal;
        test::LogCapture capture;
        auto r = fetch();
        EXPECT_EQ(r.emails_recorded, 1) << c.stored;
        EXPECT_EQ(m_checks.calls,
                  (std::vector<std::string>{"read_message Invoice " + std::to_string(n),
                                            "open_seal", c.stored}));
        bool warned = false;
        // Only the beginning is compared, so the keychain case does not depend on the reason that
        // follows.
        for (const auto& line : capture.lines())
            warned = warned || (c.warning && line.starts_with(c.warning));
        EXPECT_EQ(warned, c.warning != nullptr) << ::testing::PrintToString(capture.lines());
    }
}

// One row of the test below: what the email and the checks are like, the calls expected in order,
// and the expected counts. "kept" is the number of email rows added.
struct PlainCase {
    const char* label;
    std::size_t size;  // 0: small
    bool worth;
    std::optional<store::Verdict> verdict;
    FakeEmailChecks::SealAnswer seal;
    std::vector<std::string> calls;
    int stops, checks, kept;
};

// The steps are ordered by cost: size first, then whether sender and subject are worth a look, and
// only then the body, the seal and the verdict. A case that fails one step must show no calls from
// the later ones.
TEST_F(FetchDovecot, MessagesWithoutAPdfAreKeptOnlyForAStopOrACheck) {
    using Seal = FakeEmailChecks::SealAnswer;
    const std::size_t limit = static_cast<std::size_t>(PLAIN_LIMIT);
    // In the "clear" case the evidence is stored before the verdict is asked for, yet no email row
    // remains afterwards. Storing comes first in every case that gets that far, and a verdict of
    // stop or check decides whether the row stays.
    PlainCase cases[] = {
        {"stop",
         0,
         true,
         store::Verdict::stop,
         Seal::seal,
         {"worth_reading someone@elsewhere.example|stop", "read_message stop", "open_seal",
          "store checked seal", "keep_if_flagged seal"},
         1,
         0,
         1},
        {"check at the size limit",
         limit,
         true,
         store::Verdict::check,
         Seal::seal,
         {"worth_reading someone@elsewhere.example|check at the size limit",
          "read_message check at the size limit", "open_seal", "store checked seal",
          "keep_if_flagged seal"},
         0,
         1,
         1},
        {"one byte over", limit + 1, true, store::Verdict::stop, Seal::seal, {}, 0, 0, 0},
        {"clear",
         0,
         true,
         std::nullopt,
         Seal::seal,
         {"worth_reading someone@elsewhere.example|clear", "read_message clear", "open_seal",
          "store checked seal", "keep_if_flagged seal"},
         0,
         0,
         0},
        {"not worth it",
         0,
         false,
         store::Verdict::stop,
         Seal::seal,
         {"worth_reading someone@elsewhere.example|not worth it"},
         0,
         0,
         0},
        // The register will not open: sender and wording alerts still count.
        {"locked",
         0,
         true,
         store::Verdict::stop,
         Seal::locked,
         {"worth_reading someone@elsewhere.example|locked", "read_message locked", "open_seal",
          "store checked no seal", "keep_if_flagged no seal"},
         1,
         0,
         1},
    };
    for (const auto& c : cases) {
        // Each case has its own user and inbox name, so it starts from an empty position and finds
        // just its one message.
        DovecotUser user(*m_server, c.label);
        user.save(plain_mail(c.label, c.size));
        auto inbox = user.inbox();
        inbox.name = c.label;
        FakeEmailChecks checks;
        checks.worth = c.worth;
        checks.verdict = c.verdict;
        checks.seal_answer = c.seal;
        // The database is shared by the cases, so rows are counted as a difference.
        auto before = emails().size();
        auto r =
            fetch_inbox(sessions(), home(), inbox, m_limits, m_server->password, checks,
                        [&](const core::InboxConfig& i, const std::string& s) {
                            return std::make_unique<connectors::ImapConnection>(i, s, user.maker());
                        });
        EXPECT_FALSE(r.failed) << c.label;
        EXPECT_EQ(checks.calls, c.calls) << c.label;
        EXPECT_EQ(r.stops, c.stops) << c.label;
        EXPECT_EQ(r.checks, c.checks) << c.label;
        // A kept message without a PDF is counted under stops or checks and not as a recorded
        // email, although it does have a row.
        EXPECT_EQ(r.emails_recorded, 0) << c.label;
        EXPECT_EQ(emails().size() - before, static_cast<std::size_t>(c.kept)) << c.label;
        if (c.kept) {
            EXPECT_EQ(core::word(emails().back().status), "checked") << c.label;
        }
        EXPECT_EQ(files(), 0u);
    }
}

// The second message has two PDFs, and only the later one cannot be written. The earlier one is
// already on disk by then and has to be removed again.
TEST_F(FetchDovecot, AFullDiskOnTheSecondPdfLeavesNothingOfTheMessage) {
    m_user->save(pdf_mail("First", {test::pdf_bytes("a")}));
    // The last PDF is more than 9,437,184 bytes, over the 8,388,608 allowed below, while the small
    // ones fit easily.
    m_user->save(pdf_mail(
        "Two files", {test::pdf_bytes("b"), test::pdf_bytes("c") + std::string(9 << 20, 'z')}));
    // Files past 8 MB cannot be written (as root, permissions prove
    // nothing; this limit holds). The database's own files stay below it.
    struct FileSizeLimit {
        rlimit old{};
        void (*handler)(int);
        explicit FileSizeLimit(rlim_t bytes) {
            // By default this signal ends the process when a write passes the limit. Ignored, it
            // lets the write fail with the error "File too large", which is what the fetch has to
            // handle.
            handler = ::signal(SIGXFSZ, SIG_IGN);
            ::getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            // Only the soft limit is lowered. The hard limit stays as it was, so the destructor
            // can raise the soft one again without special rights.
            small.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        // The limit goes back before the handler, so no write can meet the small limit with the
        // old handler in place.
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, handler);
        }
    };
    // Declared outside the block so that the limit covers the fetch alone and is lifted before the
    // checks below.
    FetchResult r;
    {
        FileSizeLimit limit(8 << 20);
        r = fetch();
    }
    EXPECT_TRUE(r.failed);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "Bills: a PDF could not be saved to " +
                               home().attachments_dir().string() + ": File too large");
    EXPECT_EQ(r.emails_recorded, 1);
    auto rows = emails();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject, "First");
    // One row and one file, both from "First": the PDF that was saved before the failure is gone
    // as well.
    EXPECT_EQ(attachments().size(), 1u);
    EXPECT_EQ(files(), 1u);
    EXPECT_EQ(last_uid(), 0);  // the batch was not finished
}

// The read for the checks is the moment between the known-message test
// and the record: another computer records the message there.
class RacingChecks : public FakeEmailChecks {
public:
    // Hooks that run just before the recorded call. An empty one is skipped, so a test sets only
    // the moment it needs.
    std::function<void()> during_read;
    std::function<void()> during_store;
    quilden::EmailEvidence read_message(const core::MimeMessage& message) override {
        if (during_read)
            during_read();
        return FakeEmailChecks::read_message(message);
    }
    void store(store::Session& session, const quilden::Seal* seal, const store::Email& email,
               const quilden::EmailEvidence& evidence) override {
        // The hook comes before the call is passed on, so a hook that throws ends the storing with
        // nothing recorded by the double.
        if (during_store)
            during_store();
        FakeEmailChecks::store(session, seal, email, evidence);
    }
};

// The message is unknown when it is first looked up but taken by the time it is to be recorded.
// That must end as an ordinary duplicate and not as an error.
TEST_F(FetchDovecot, ALostRaceCountsADuplicateAndLeavesNoFile) {
    m_user->save(pdf_mail("Raced", {test::pdf_bytes("raced")}));
    RacingChecks checks;
    // Runs on the thread of the fetch while the message is being read, so the other row is certain
    // to be committed before this fetch tries to write its own.
    checks.during_read = [&] {
        // A second computer on the same database file.
        auto other = store::open_database(core::AppConfig{}, home());
        store::Email email;
        email.inbox = "Elsewhere";
        email.folder = "INBOX";
        // Must equal the id that pdf_mail makes from the subject "Raced", or the two rows would
        // not collide.
        email.message_id = "<Raced@supplier.example>";
        email.message_id_hash = core::crypto::sha256_hex(email.message_id);
        email.status = store::EmailStatus::fetched;
        auto session = other();
        session.insert(email);
        session.commit();
        other.dispose();
    };
    auto r =
        fetch_inbox(sessions(), home(), m_inbox, m_limits, m_server->password, checks,
                    [&](const core::InboxConfig& i, const std::string& s) {
                        return std::make_unique<connectors::ImapConnection>(i, s, m_user->maker());
                    });
    EXPECT_FALSE(r.failed);
    EXPECT_EQ(r.duplicates, 1);
    EXPECT_EQ(r.emails_recorded, 0);
    // The single row is the other computer's, and no PDF is left behind without a row of this
    // fetch to own it.
    EXPECT_EQ(emails().size(), 1u);
    EXPECT_EQ(files(), 0u);
    // A lost race still counts as dealt with, so the position moves past the message.
    EXPECT_EQ(last_uid(), 1);
}

// Each message is recorded on its own, but the position moves only when the batch is done. An
// interruption in between means reading some messages twice, and none is skipped.
TEST_F(FetchDovecot, ABusyDatabaseInsideAMessagePassesOnBeforeThePositionMoves) {
    m_user->save(pdf_mail("One", {test::pdf_bytes("one")}));
    m_user->save(pdf_mail("Two", {test::pdf_bytes("two")}));
    RacingChecks checks;
    int stores = 0;
    // The first message is stored normally, and the second meets a locked database.
    checks.during_store = [&] {
        if (++stores == 2)
            throw store::BusyError("database is locked");
    };
    // A busy database comes out as an exception, unlike a failed save or a lost connection, which
    // end up in the result's errors. The caller has to be ready for both.
    EXPECT_THROW(fetch_inbox(sessions(), home(), m_inbox, m_limits, m_server->password, checks,
                             [&](const core::InboxConfig& i, const std::string& s) {
                                 return std::make_unique<connectors::ImapConnection>(
                                     i, s, m_user->maker());
                             }),
                 store::BusyError);
    EXPECT_EQ(emails().size(), 1u);
    EXPECT_EQ(last_uid(), 0);
    // The next reading takes the batch again and records what was left.
    auto r = fetch();
    EXPECT_EQ(r.duplicates, 1);
    EXPECT_EQ(r.emails_recorded, 1);
}

// The inbox fails with a single line that names the server, the port and the user, and that tells
// the reader what to check.
TEST_F(FetchDovecot, AWrongPasswordEndsTheInbox) {
    auto r =
        fetch_inbox(sessions(), home(), m_inbox, m_limits, "wrong", m_checks,
                    [&](const core::InboxConfig& i, const std::string& s) {
                        return std::make_unique<connectors::ImapConnection>(i, s, m_user->maker());
                    });
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.errors,
              std::vector<std::string>{"Bills: " + m_inbox.host + ":" +
                                       std::to_string(m_inbox.port) + " refused the login for " +
                                       m_user->name() + ". Check the app password."});
}

// Gives an inbox that was never connected to the same kind of result as a failed reading. The
// sentence is both returned and logged, and the text must already begin with the inbox name, since
// none is added.
TEST(FetchNotRead, IsAFailedResultWithItsLine) {
    core::InboxConfig inbox;
    inbox.name = "Office";
    test::LogCapture capture;
    auto r = not_read(inbox, "Office: nothing is stored to sign in with.");
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.inbox, "Office");
    EXPECT_EQ(r.errors, std::vector<std::string>{"Office: nothing is stored to sign in with."});
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"ERROR: Office: nothing is stored to sign in with."});
}

// ---- a scripted server ----------------------------------------------------

class FetchFake : public test::StoreTest {
protected:
    // No Dovecot is needed here; the server is a script running inside the test.
    void SetUp() override {
        StoreTest::SetUp();
        home().ensure();
    }
    // The inbox is taken by value, so renaming it to "Fake" for the log lines leaves the caller's
    // copy alone. The fixture keeps the database between calls, so a second fetch continues where
    // the first stopped.
    FetchResult fetch(FakeImap& server, core::InboxConfig inbox) {
        inbox.name = "Fake";
        return fetch_inbox(sessions(), home(), inbox, m_limits, "app-password-1", m_checks,
                           [&](const core::InboxConfig& i, const std::string& s) {
                               return std::make_unique<connectors::ImapConnection>(
                                   i, s, server.maker(), 2);
                           });
    }
    core::Limits m_limits;
    FakeEmailChecks m_checks;
};

std::string tag(const std::string& c) {
    return FakeImapSession::tag(c);
}

// Serves one folder of `messages` (UIDs from 1), answering each command in
// turn, and records every command after signing in.
struct Mailbox {
    // In the default flags "\*" tells the client that it may create keywords of its own. Leaving
    // it out gives a folder that takes only the flags listed.
    explicit Mailbox(std::vector<std::string> m, std::string f = "\\Seen \\Flagged \\*")
        : messages(std::move(m)), flags(std::move(f)) {}
    std::vector<std::string> messages;
    std::string flags;
    uint64_t claimed_size = 0;     // RFC822.SIZE given in place of the real one
    bool new_uidvalidity = false;  // said while the summaries are fetched
    bool refuse_text_search = false;
    // UIDs start at 1, so the default 0 matches no message and the connection is kept.
    uint32_t hang_up_at = 0;  // the connection drops when this UID's body is asked for
    std::vector<std::string> commands;

    // Answers one command after another until the client logs out or the connection ends. The
    // order of the branches matters: the refused search stands before the ordinary one, and the
    // fetch of a body before the fetch of the summaries, since each pair begins with the same
    // words.
    void serve(FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        for (;;) {
            std::string c = s.command();
            if (c.empty())
                return;
            // Everything after the tag, so the arguments are part of it and tests can compare
            // whole commands.
            std::string verb = c.substr(c.find(' ') + 1);
            // The login is left out, so commands[0] is the first command after it.
            if (!verb.starts_with("LOGIN"))
                commands.push_back(verb);
            auto t = tag(c);
            if (verb.starts_with("LOGIN")) {
                s.reply(t, "OK [CAPABILITY IMAP4rev1] in");
            } else if (verb.starts_with("SELECT") || verb.starts_with("EXAMINE")) {
                // UIDVALIDITY 9 is the value the tests expect to find stored. PERMANENTFLAGS tells
                // the client what it may set.
                s.send("* OK [UIDVALIDITY 9] ok\r\n* OK [PERMANENTFLAGS (" + flags + ")] ok\r\n");
                s.reply(t, "OK done");
            } else if (verb.starts_with("UID SEARCH") && refuse_text_search &&
                       verb.find("SUBJECT") != std::string::npos) {
                s.reply(t, "NO [CANNOT] text searches are off");
            } else if (verb.starts_with("UID SEARCH")) {
                std::string uids;
                // Every UID is returned whatever was searched for, so any narrowing seen in a test
                // is the work of the fetch itself.
                for (std::size_t i = 1; i <= messages.size(); ++i)
                    uids += " " + std::to_string(i);
                s.send("* SEARCH" + uids + "\r\n");
                s.reply(t, "OK done");
            } else if (verb.starts_with("UID FETCH") &&
                       verb.find("BODY.PEEK[]") != std::string::npos) {
                // "UID FETCH " is 10 characters long, and the number is read up to the next
                // character that is no digit.
                auto uid = std::stoul(verb.substr(10));
                // Leaving without an answer is what the client sees as a lost connection.
                if (uid == hang_up_at)
                    return;
                const auto& m = messages.at(uid - 1);
                // The number in braces must be the exact count of bytes that follow, because the
                // client reads that many before it looks for the closing bracket.
                s.send("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                       " BODY[] {" + std::to_string(m.size()) + "}\r\n" + m + ")\r\n");
                s.reply(t, "OK done");
            } else if (verb.starts_with("UID FETCH")) {
                // Sent before the summaries and different from the 9 given when the folder was
                // opened, so the client learns in the middle of its work that its UIDs no longer
                // hold.
                if (new_uidvalidity)
                    s.send("* OK [UIDVALIDITY 10] the folder was made again\r\n");
                for (std::size_t i = 1; i <= messages.size(); ++i) {
                    const auto& m = messages[i - 1];
                    // The header block up to and including the empty line, whose "\r\n\r\n" is 4
                    // bytes. All headers are sent, not just the four that were asked for.
                    auto headers = m.substr(0, m.find("\r\n\r\n") + 4);
                    // Only the announced size can be falsified; the body itself is later sent at
                    // its true length.
                    auto size = claimed_size ? claimed_size : m.size();
                    s.send("* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) +
                           " RFC822.SIZE " + std::to_string(size) +
                           " BODY[HEADER.FIELDS (MESSAGE-ID FROM SUBJECT DATE)] {" +
                           std::to_string(headers.size()) + "}\r\n" + headers + ")\r\n");
                }
                s.reply(t, "OK done");
            } else if (verb.starts_with("LOGOUT")) {
                s.reply(t, "OK bye");
                return;
            } else {
                // Any other command, such as one that sets flags, succeeds, so a test that forbids
                // it has to look through the recorded commands.
                s.reply(t, "OK done");
            }
        }
    }
};

TEST_F(FetchFake, MarkAsNoneChangesNothingOnTheServer) {
    Mailbox box({pdf_mail("One", {test::pdf_bytes("1")})});
    FakeImap server([&](FakeImapSession& s) { box.serve(s); });
    auto inbox = server.inbox();
    auto r = fetch(server, inbox);
    EXPECT_EQ(r.emails_recorded, 1);
    // EXAMINE opens a folder read-only, while SELECT would allow changes. The loop covers every
    // command, so a change made at any later point would be found too.
    for (const auto& c : box.commands) {
        EXPECT_EQ(c.find("STORE"), std::string::npos) << c;
        EXPECT_EQ(c.find("SELECT"), std::string::npos) << c;
        EXPECT_EQ(c.find("EXPUNGE"), std::string::npos) << c;
    }
    EXPECT_TRUE(box.commands[0].starts_with("EXAMINE"));
    // The first reading searches the whole folder: no UID range.
    EXPECT_EQ(box.commands[1], "UID SEARCH ALL");
}

// The folder does not offer "\*", so the keyword cannot be set. The emails count as recorded all
// the same, and a single line covers both messages.
TEST_F(FetchFake, KeywordsTheFolderCannotTakeGiveOneWarning) {
    Mailbox box({pdf_mail("One", {test::pdf_bytes("1")}), pdf_mail("Two", {test::pdf_bytes("2")})},
                "\\Seen \\Flagged");
    FakeImap server([&](FakeImapSession& s) { box.serve(s); });
    auto inbox = server.inbox();
    inbox.mark_as = core::MarkAs::keyword;
    test::LogCapture capture;
    auto r = fetch(server, inbox);
    EXPECT_EQ(r.emails_recorded, 2);
    // Marking was asked for, so the folder is opened for writing, even though nothing can be
    // marked in the end.
    EXPECT_TRUE(box.commands[0].starts_with("SELECT"));
    int warnings = 0;
    for (const auto& line : capture.lines()) {
        if (line ==
            "WARNING: Fake: 2 processed message(s) could not be marked; the server does not "
            "support 'keyword'")
            ++warnings;
    }
    EXPECT_EQ(warnings, 1);
    // The missing keyword support is known from the opening of the folder, so no attempt to set it
    // is sent.
    for (const auto& c : box.commands)
        EXPECT_EQ(c.find("STORE"), std::string::npos) << c;
}

// UIDs mean nothing under a new UIDVALIDITY, so going on could tie a position to the wrong
// messages. The inbox ends with an error and records no email.
TEST_F(FetchFake, ANewUidvalidityWhileTheFolderIsOpenEndsTheInboxBeforeThePositionMoves) {
    Mailbox box({pdf_mail("One", {test::pdf_bytes("1")})});
    box.new_uidvalidity = true;
    FakeImap server([&](FakeImapSession& s) { box.serve(s); });
    auto r = fetch(server, server.inbox());
    EXPECT_TRUE(r.failed);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "Fake: The connection to 127.0.0.1:" + std::to_string(server.port()) +
                               " failed: the folder's UIDVALIDITY changed while it was open");
    EXPECT_TRUE(sessions().reading().all<store::Email>().empty());
    // The row was written when the folder was opened, with the old UIDVALIDITY and position 0. The
    // next reading can compare against it and start again.
    auto state = sessions().reading().first<store::MailboxState>();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->last_uid, 0);
    EXPECT_EQ(state->uidvalidity, 9);
}

TEST_F(FetchFake, AConnectionLostMidBatchKeepsWhatWasReadAndReadsTheBatchAgain) {
    Mailbox box({pdf_mail("One", {test::pdf_bytes("1")}), pdf_mail("Two", {test::pdf_bytes("2")}),
                 pdf_mail("Three", {test::pdf_bytes("3")})});
    // The first two bodies arrive and the connection drops at the third, in the middle of the
    // batch.
    box.hang_up_at = 3;
    FakeImap server([&](FakeImapSession& s) { box.serve(s); });
    auto r = fetch(server, server.inbox());
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.emails_recorded, 2);
    EXPECT_EQ(r.pdfs_saved, 2);
    for (const auto& a : sessions().reading().all<store::Attachment>())
        EXPECT_TRUE(fs::exists(home().root() / *a.stored_path)) << a.filename;
    // Two messages are recorded, but the position stays at 0 because the batch was not finished.
    EXPECT_EQ(sessions().reading().first<store::MailboxState>()->last_uid, 0);

    // The same server data without the interruption. The batch is read from its start: two
    // messages are recognised and the third is new.
    box.hang_up_at = 0;
    auto again = fetch(server, server.inbox());
    EXPECT_FALSE(again.failed);
    EXPECT_EQ(again.duplicates, 2);
    EXPECT_EQ(again.emails_recorded, 1);
    EXPECT_EQ(sessions().reading().all<store::Email>().size(), 3u);
    EXPECT_EQ(sessions().reading().first<store::MailboxState>()->last_uid, 3);
}

TEST_F(FetchFake, ARefusedFilteredSearchIsMadeBroaderAndTheFiltersStillDecide) {
    Mailbox box({pdf_mail("Invoice 1", {test::pdf_bytes("1")}),
                 pdf_mail("Newsletter", {test::pdf_bytes("2")})});
    box.refuse_text_search = true;
    FakeImap server([&](FakeImapSession& s) { box.serve(s); });
    auto inbox = server.inbox();
    // The refused search means that the server no longer helps with this filter, so the fetch has
    // to apply it to the summaries itself.
    inbox.filters.subject_contains = {"invoice"};
    // The line about the broader search is logged at info level, so the capture has to start
    // there.
    test::LogCapture capture(core::logging::Level::info);
    auto r = fetch(server, inbox);
    EXPECT_FALSE(r.failed);
    // Both messages were looked at, but only the invoice passed the filter.
    EXPECT_EQ(r.emails_checked, 2);
    EXPECT_EQ(r.emails_recorded, 1);
    EXPECT_EQ(box.commands[1], "UID SEARCH SUBJECT \"invoice\"");
    EXPECT_EQ(box.commands[2], "UID SEARCH ALL");
    auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO: Fake: the server refused the filtered search (The server did not "
                        "accept the search: "
                        "text searches are off); searching more broadly"),
              lines.end());
}

TEST_F(FetchFake, ABodyLongerThanItsClaimedSizeIsNeverHeld) {
    Mailbox box({pdf_mail("Big", {test::pdf_bytes("1") + std::string(30000, 'q')})});
    // The claimed 100 bytes pass the first size test, so the body is asked for. The limit has to
    // be applied again to the length given with the body, which is more than 40,000 bytes once
    // encoded.
    box.claimed_size = 100;
    FakeImap server([&](FakeImapSession& s) { box.serve(s); });
    m_limits.max_message_mb = 0.01;  // 10,485 bytes
    auto r = fetch(server, server.inbox());
    // The outcome is the same as for an honestly announced large message: a row with the status
    // too_large and one refusal.
    EXPECT_EQ(r.emails_recorded, 1);
    EXPECT_EQ(r.rejected, 1);
    auto rows = sessions().reading().all<store::Email>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(core::word(rows[0].status), "too_large");
}

}  // namespace
}  // namespace corvane::fetcher
