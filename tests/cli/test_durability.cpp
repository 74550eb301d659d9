// A `corvane` killed outright (SIGKILL, through the test build's kill
// points) while it saves files and records them, then run again: nothing
// recorded is lost, no row names a missing file, no file is left that no
// row names, and messages are at worst read again.
#include <gtest/gtest.h>
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli/console_process.hpp"
#include "cli/temporary_client.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "fetcher/folder_import.hpp"
#include "parser/document.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/eml.hpp"
#include "support/fake_imap.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

#ifdef CORVANE_TEST_SEAMS

// The number goes into the text of the PDF, the subject and the Message-ID, so no two messages or
// attachments are alike. For n = 1 the invoice is INV-701 with a total of 41.00. Identical PDFs
// would blur the counts of rows and files.
std::string invoice_mail(int n) {
    PdfBuilder pdf;
    pdf.page()
        .text(72, 100, "Invoice number: INV-" + std::to_string(700 + n))
        .text(72, 130, "Total due " + std::to_string(40 + n) + ".00");
    return message({"From: Accounts <accounts@harbour.example>", "To: office@example.com",
                    "Subject: Invoice " + std::to_string(n),
                    "Message-ID: <kill-" + std::to_string(n) + "@harbour.example>",
                    "Date: Mon, 26 Oct 2026 09:00:00 +0000"},
                   multipart("mixed", {qp_part("text/plain; charset=utf-8", "Attached."),
                                       base64_part("application/pdf; name=\"inv.pdf\"", pdf.bytes(),
                                                   {"Content-Disposition: attachment"})}));
}

// What a data folder holds, read after the program has gone.
struct Held {
    std::vector<store::Email> emails;
    std::vector<store::Attachment> attachments;
    // The highest position of all mailboxes, or 0 when none has been recorded.
    int64_t last_uid = 0;
    std::set<std::string> files;  // below attachments/, as stored paths
    bool leftovers = false;       // a batch's own folder is still there
};

// Reads the database and the folders directly, without asking the program, so the result shows
// what really lasted. It opens the built-in database through default settings and is called only
// while no command is running.
Held held(const core::Home& home) {
    Held h;
    {
        // The block closes the session and its connections before the folders are walked and
        // before a later command opens the same database.
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        store::Session session = sessions.reading();
        h.emails = session.all<store::Email>("ORDER BY {id}");
        h.attachments = session.all<store::Attachment>("ORDER BY {id}");
        for (const auto& state : session.all<store::MailboxState>())
            h.last_uid = std::max(h.last_uid, state.last_uid);
        session.commit();
        sessions.dispose();
    }
    // Both folders are searched for batch folders, but only files below attachments/ are
    // collected, since those are what `stored_path` names.
    for (const fs::path& folder : {home.attachments_dir(), home.parsed_dir()}) {
        // Walking a folder that does not exist would throw, and after an early kill either may not
        // have been made yet.
        if (!fs::exists(folder))
            continue;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // The walk still goes into a batch's folder, so files left inside it are collected in
            // `files` too. A test that counts finished copies has to filter them out.
            if (e.is_directory() && name.rfind(".batch-", 0) == 0)
                h.leftovers = true;
            // Made relative to the home folder and written with forward slashes, so a path such as
            // "attachments/2026/01/a.pdf" can be compared directly with the one in a row.
            if (e.is_regular_file() && folder == home.attachments_dir())
                h.files.insert(e.path().lexically_relative(home.root()).generic_string());
        }
    }
    return h;
}

// No row names a missing file.
void every_row_has_its_file(const Held& h, const std::string& when) {
    // Checks one direction only, from row to file, because right after a kill there may be files
    // without a row. The tests compare both directions after the second run.
    for (const auto& a : h.attachments) {
        if (a.stored_path) {
            EXPECT_TRUE(h.files.count(*a.stored_path)) << when << ": " << *a.stored_path;
        }
    }
}

// Each case works as a client of an office of its own, so its keychain
// entries are its own.
struct KilledFetch {
    // Each member is built from the one before it, so their order is fixed. They are destroyed in
    // reverse after the destructor's body, so `scope` still holds while that body deletes the
    // keychain entry.
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    TemporaryClient client{corvane.home(), "Durability Test"};
    core::keychain::ScopeGuard scope{client.scope()};

    ~KilledFetch() {
        try {
            // An exception leaving a destructor would end the whole test program, so a failed
            // deletion, for instance of an entry never stored, is passed over.
            core::keychain::delete_entry("imap:bills");
        } catch (const std::exception&) {
        }
    }
    // The client's own folder, which is where its database and attachments are, and not the
    // office's folder that `corvane.home()` gives.
    core::Home home() const { return core::Home(client.home()); }
};

TEST(Durability, AFetchKilledAroundItsCommitLosesNothingAndReadsAtWorstAgain) {
    std::optional<DovecotServer> server;
    if (dovecot_missing(server))
        return;
    if (no_secret_service())
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    struct Case {
        const char* point;
        bool committed;  // the batch's rows were committed before the kill
    };
    const Case cases[] = {
        {"fetch.files_synced", false},  // files lasting, rows not yet committed
        {"fetch.committed", true},      // rows and position committed, server not yet marked
    };
    constexpr std::size_t MESSAGES = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        KilledFetch f;
        // Lets the started program accept the test server's certificate, which is signed by an
        // authority of the tests' own.
        f.corvane.env()["SSL_CERT_FILE"] = server->ca;
        // The server is shared by both cases, so each uses a mailbox of its own, "kill-before" or
        // "kill-after", and starts with unread positions.
        DovecotUser user(*server, std::string("kill-") + (c.committed ? "after" : "before"));
        // A mailbox hands out rising UIDs, so the last one kept here is also the highest and is
        // the position expected after a full fetch.
        std::vector<uint32_t> uids;
        for (std::size_t n = 1; n <= MESSAGES; ++n)
            uids.push_back(user.save(invoice_mail(static_cast<int>(n))));
        core::AppConfig config;
        core::InboxConfig inbox = user.inbox();
        // The inbox name and the keychain entry "imap:bills" belong together; with different names
        // the fetch would find no password.
        inbox.name = "bills";
        // Marking is the step after the commit. A flag that can be seen on the server shows
        // whether the program got that far.
        inbox.mark_as = core::MarkAs::flagged;
        config.inboxes = {inbox};
        core::config::save(config, f.client.home() / "config.toml");
        core::keychain::put("imap:bills", server->password);

        // Set in the environment given to the program, so only the program is killed and not the
        // test. It is taken out again before the second run, which has to finish.
        f.corvane.env()["CORVANE_TEST_KILL_AT"] = c.point;
        ConsoleResult killed = f.corvane.run({"fetch"});
        f.corvane.env().erase("CORVANE_TEST_KILL_AT");
        // -1 means ended by a signal. Any other code would mean that the kill point was never
        // reached, and the checks below would prove nothing.
        EXPECT_EQ(killed.code, -1) << killed.err;

        Held after_kill = held(f.home());
        every_row_has_its_file(after_kill, "after the kill");
        // Rows and position are saved together: after the kill there are either three messages and
        // the last UID, or none and 0. A position without its rows would make the next fetch pass
        // over messages that were never kept.
        EXPECT_EQ(after_kill.emails.size(), c.committed ? MESSAGES : 0u);
        EXPECT_EQ(after_kill.last_uid, c.committed ? int64_t{uids.back()} : 0);
        // Killed before the marks: the server was told nothing.
        for (uint32_t uid : uids)
            EXPECT_EQ(user.flags(uid).find("\\Flagged"), std::string::npos);

        // Without a saved position all three messages are fetched again; with one, none are new.
        // Both ways must end in the same state, which the checks after this run compare.
        ConsoleResult again = f.corvane.run({"fetch"});
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_EQ(again.out,
                  c.committed ? "bills: 0 new message(s) checked, 0 with PDFs, 0 PDF(s) saved\n"
                              : "bills: 3 new message(s) checked, 3 with PDFs, 3 PDF(s) saved\n");
        Held h = held(f.home());
        every_row_has_its_file(h, "after the second run");
        EXPECT_EQ(h.emails.size(), MESSAGES);
        EXPECT_EQ(h.attachments.size(), MESSAGES);
        EXPECT_EQ(h.last_uid, int64_t{uids.back()});
        // Every file left is one a row names, and no batch's folder is left.
        std::set<std::string> named;
        for (const auto& a : h.attachments)
            named.insert(*a.stored_path);
        // Equal sets cover both directions at once: a file without a row and a row without its
        // file would each make them differ.
        EXPECT_EQ(h.files, named);
        EXPECT_FALSE(h.leftovers);
    }
}

TEST(DurabilityImport, AnImportKilledBetweenItsCopiesSyncsAndItsCommitLosesNothing) {
    // A batch holds 50 files: the second point kills the second batch, the
    // first one recorded.
    struct Case {
        const char* point;
        std::size_t recorded;  // rows committed before the kill
        std::size_t in_place;  // copies moved into place before the kill
    };
    // The ":2" kills at the second time the point is reached. The 53 files make batches of 50 and
    // 3, so by then 50 rows are committed and 50 + 3 = 53 copies are in place. At the first time
    // there are 50 copies and no rows.
    const Case cases[] = {
        {"import.files_synced", 0, 50},
        {"import.files_synced:2", 50, 53},
    };
    constexpr int FILES = 53;
    TempDir pdfs_dir;
    const fs::path pdfs = pdfs_dir.path() / "statements";
    fs::create_directories(pdfs);
    // Adding 100 gives every name three digits, from statement-100 to statement-152, so sorting by
    // name follows the number. The text differs in each file, so no two have the same content.
    for (int n = 0; n < FILES; ++n) {
        PdfBuilder pdf;
        pdf.page().text(72, 100, "Statement " + std::to_string(n));
        pdf.save(pdfs / ("statement-" + std::to_string(100 + n) + ".pdf"));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        TempDir dir;
        ConsoleProcess corvane(dir.path());
        // `held` opens this same home from the test, so the folder is made here before either side
        // uses it.
        core::Home home(corvane.home());
        home.ensure();

        corvane.env()["CORVANE_TEST_KILL_AT"] = c.point;
        ConsoleResult killed = corvane.run({"import", "--no-extract", pdfs.string()});
        corvane.env().erase("CORVANE_TEST_KILL_AT");
        EXPECT_EQ(killed.code, -1) << killed.err;
        Held after_kill = held(home);
        every_row_has_its_file(after_kill, "after the kill");
        // Only whole batches may show up in the rows: 0 or 50, never a number in between.
        EXPECT_EQ(after_kill.attachments.size(), c.recorded);
        // The killed batch's copies are in place without their rows.
        EXPECT_EQ(std::count_if(after_kill.files.begin(), after_kill.files.end(),
                                [](const std::string& f) { return f.find("/.batch-") == f.npos; }),
                  static_cast<std::ptrdiff_t>(c.in_place));
        // The kill leaves the batch's own folder behind. Seeing it here gives meaning to the check
        // after the second run that it has gone.
        EXPECT_TRUE(after_kill.leftovers);

        ConsoleResult again = corvane.run({"import", "--no-extract", pdfs.string()});
        EXPECT_EQ(again.code, 0) << again.err;
        // Only files without a row count as imported: 53 - 0 = 53 in the first case and 53 - 50 =
        // 3 in the second.
        EXPECT_NE(again.out.find(fmt::format("Imported {} file(s)", FILES - c.recorded)),
                  std::string::npos)
            << again.out;
        Held h = held(home);
        every_row_has_its_file(h, "after the second run");
        std::set<std::string> named;
        std::set<std::string> contents;
        for (const auto& a : h.attachments) {
            named.insert(*a.stored_path);
            contents.insert(a.sha256);
        }
        EXPECT_EQ(h.attachments.size(), std::size_t{FILES});
        // As many different contents as rows shows that no file was recorded twice, even though
        // the copies of the killed batch were already in place.
        EXPECT_EQ(contents.size(), std::size_t{FILES});
        EXPECT_EQ(h.files, named);
        EXPECT_FALSE(h.leftovers);
    }
}

TEST(DurabilityParse, AParseKilledWhileSavingReadingsReadsThemAgainAndLosesNone) {
    // Both points come before the statuses are committed, so the same outcome is expected after
    // either kill, however many readings had been written.
    const char* const points[] = {
        "parse.saving:2",  // the second reading written, none synced
        "parse.saved",     // the batch's readings in place, statuses not committed
    };
    for (const char* point : points) {
        SCOPED_TRACE(point);
        TempDir dir;
        ConsoleProcess corvane(dir.path());
        core::Home home(corvane.home());
        home.ensure();
        const fs::path pdfs = dir.path() / "pdfs";
        fs::create_directories(pdfs);
        for (int n = 1; n <= 3; ++n) {
            PdfBuilder pdf;
            pdf.page().text(72, 100, "Invoice number: INV-" + std::to_string(800 + n));
            pdf.save(pdfs / ("invoice" + std::to_string(n) + ".pdf"));
        }
        {
            // Imported within the test, before any kill point is set, so that `parse` has exactly
            // three files waiting. The connections are closed again before the program opens the
            // database.
            store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
            ASSERT_EQ(fetcher::import_files(sessions, home, core::Limits{}, {pdfs}).imported, 3);
            sessions.dispose();
        }
        // Opens the database anew on each call, so the statuses come from what was saved and not
        // from a session begun before the kill.
        const auto statuses = [&] {
            std::vector<std::string> out;
            store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
            store::Session session = sessions.reading();
            for (const auto& a : session.all<store::Attachment>("ORDER BY {id}"))
                out.push_back(std::string(core::word(a.status)));
            session.commit();
            sessions.dispose();
            return out;
        };

        corvane.env()["CORVANE_TEST_KILL_AT"] = point;
        ConsoleResult killed = corvane.run({"parse"});
        corvane.env().erase("CORVANE_TEST_KILL_AT");
        EXPECT_EQ(killed.code, -1) << killed.err;
        // No status was recorded without its reading: all wait to be read.
        EXPECT_EQ(statuses(), (std::vector<std::string>{"fetched", "fetched", "fetched"}));

        ConsoleResult again = corvane.run({"parse"});
        EXPECT_EQ(again.code, 0) << again.err;
        // All three are read again, including any whose reading was already written before the
        // kill, because the status alone decides what is waiting.
        EXPECT_NE(again.out.find("Read 3 of 3 file(s), 3 page(s)."), std::string::npos)
            << again.out;
        EXPECT_EQ(statuses(), (std::vector<std::string>{"parsed", "parsed", "parsed"}));
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        store::Session session = sessions.reading();
        // A status of "parsed" does not prove that a reading exists, so each one is loaded by the
        // hash of its file.
        for (const auto& a : session.all<store::Attachment>())
            EXPECT_TRUE(parser::load(home.parsed_dir(), a.sha256)) << a.filename;
        session.commit();
        sessions.dispose();
        std::vector<std::string> names;
        // Three contents must give exactly three entries. The names are taken without looking at
        // their kind, so a batch folder or partial file left by the killed run would raise the
        // count.
        for (const auto& e : fs::directory_iterator(home.parsed_dir()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    }
}

#endif

}  // namespace
}  // namespace corvane::test
