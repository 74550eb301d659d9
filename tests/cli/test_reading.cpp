// The run machinery through the built program: new transactions appended to
// Google Sheets after a run (against the Google double, as a temporary
// office's client so the saved sign-in is this test's own), and a watch
// pass that meets a held run lock.
#include "cli/reading.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "cli/console_process.hpp"
#include "cli/temporary_client.hpp"
#include "connectors/endpoints.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"
#include "support/fake_google.hpp"
#include "support/google_console.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/uk_documents.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test starts with a client whose settings ask for the append, a Google double of its own,
// and one statement that is imported but not yet read. Reading it is left to the run under test.
class SheetsAfterRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp at once and the test body does not run, so nothing uses the empty
        // `client`.
        if (no_secret_service())
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        client.emplace(corvane.home(), "Sheets Test");
        client_home = client->home();
        // Set before the first command, so that the program finds the double in its environment
        // and not Google's own addresses.
        corvane.env()[connectors::TEST_ENDPOINTS_VARIABLE] = google_environment(google);
        config.google.client_file = google.write_client_file(dir.path()).string();
        config.google.append_after_run = true;
        // The program is a separate process and sees these settings only through the file. The
        // copy in `config` is kept for saving the sign-in later.
        core::config::save(config, client_home / "config.toml");
        // An HSBC statement, which its own template reads without review.
        fs::create_directories(dir.path() / "pdfs");
        UkDocument doc = uk_statement(2, 7);
        // The expected row count is taken from the document itself, so the checks follow if the
        // statement changes.
        transactions = static_cast<int>(doc.transactions.size());
        doc.pdf.save(dir.path() / "pdfs" / "statement.pdf");
        // With --no-extract the PDF is stored but not read, which lets the first run report it
        // under "PDFs read".
        ConsoleResult imported =
            corvane.run({"import", "--no-extract", (dir.path() / "pdfs").string()});
        ASSERT_EQ(imported.code, 0) << imported.err;
    }
    // Reads the last run's status straight from the client's database, as the stored word and not
    // the wording the views print. Call it only after a run, since the latest record is
    // dereferenced.
    std::string latest_status() {
        // Taken before the database is opened and held to the end of the call, so all of the work
        // here is done in the client's keychain scope.
        core::keychain::ScopeGuard scope{client->scope()};
        store::SessionFactory sessions =
            store::open_database(core::AppConfig{}, core::Home(client_home));
        std::string status(core::word(store::runs::latest(sessions)->status));
        sessions.dispose();
        return status;
    }

    // Members are built in this order and destroyed in reverse. `corvane` needs the path of `dir`,
    // and the folder must outlast the process object and the client that use it.
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    std::optional<TemporaryClient> client;
    fs::path client_home;
    FakeGoogle google;
    core::AppConfig config;
    int transactions = 0;
};

TEST_F(SheetsAfterRun, ARunMakesTheSpreadsheetOnceAndAppendsOnlyNewRows) {
    {
        // The sign-in has to be saved in the client's scope, where the program will look for it.
        // The block ends the scope before the program starts.
        core::keychain::ScopeGuard scope{client->scope()};
        save_google_sign_in(google, config);
    }
    ConsoleResult first = corvane.run({"run"});
    ASSERT_EQ(first.code, 0) << first.err;
    // The run writes the new spreadsheet's id back to the settings. It is read again from the file
    // because `config` still holds what SetUp saved.
    const std::string sheet_id =
        core::config::load(client_home / "config.toml").google.transactions_sheet;
    ASSERT_FALSE(sheet_id.empty()) << "the spreadsheet was not named in the settings";
    const std::string url = store::sheets::spreadsheet_url(sheet_id);
    std::string tab;
    {
        // The lock covers only the look at the double's books. It is released with the block,
        // before the second run needs the double to answer.
        std::lock_guard lock(google.mutex());
        ASSERT_EQ(google.books.count(sheet_id), 1u);
        const FakeGoogle::Book& book = google.books.at(sheet_id);
        // Both tabs are indexed below, so a wrong count has to stop the test here. The first tab
        // is the read-me and the second takes the transactions.
        ASSERT_EQ(book.tabs.size(), 2u) << first.out << first.err;
        EXPECT_EQ(book.tabs[0].title, store::sheets::READ_ME_TAB);
        tab = book.tabs[1].title;
        // The headings, then one row per transaction.
        ASSERT_EQ(book.tabs[1].cells.size(), static_cast<std::size_t>(transactions) + 1);
        EXPECT_EQ(book.tabs[1].cells[0][0], "Date");
    }
    EXPECT_NE(first.out.find("\nMade a spreadsheet for your transactions: " + url),
              std::string::npos)
        << first.out;
    // For a statement of 12 transactions this would be "12 new, 0 already there", and the second
    // run would turn it round to "0 new, 12 already there".
    EXPECT_NE(first.out.find("\n" + tab + ": " + std::to_string(transactions) +
                             " new transaction(s) added, 0 already there\n" + url + "\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find("were not brought up to date"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find(
                  "\n  Transactions:      " + std::to_string(transactions) +
                  ", from 1 statement(s)\n  Google Sheets:     " + std::to_string(transactions) +
                  " new transaction(s) added\n  Errors:            0\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(latest_status(), "ok");

    // The next run finds them there and makes no second spreadsheet.
    ConsoleResult second = corvane.run({"run"});
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out.find("Made a spreadsheet"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(tab + ": 0 new transaction(s) added, " +
                              std::to_string(transactions) + " already there\n"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("  Google Sheets:     0 new transaction(s) added\n"),
              std::string::npos);
    std::lock_guard lock(google.mutex());
    // The output alone could hide a duplicate, so the double is checked too: still one
    // spreadsheet, and the same rows as after the first run.
    EXPECT_EQ(google.books.size(), 1u);
    EXPECT_EQ(google.books.at(sheet_id).tabs[1].cells.size(),
              static_cast<std::size_t>(transactions) + 1);
}

// An append that cannot be made fails the run (exit 1, record "failed")
// and leaves what the other stages did standing.
TEST_F(SheetsAfterRun, AnAppendThatFailsFailsTheRunAndKeepsTheRest) {
    struct Case {
        const char* name;
        bool signed_in;
        int google_status;  // what every Sheets request answers; 0: as usual
        std::string sentence;
    };
    // The case without a sign-in has to come first, because the sign-in saved for the second case
    // stays in the keychain.
    const Case cases[] = {
        {"no saved sign-in", false, 0, store::sheets::NOT_SIGNED_IN},
        {"Google refuses", true, 403, store::sheets::REFUSED},
    };
    bool read = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.signed_in) {
            core::keychain::ScopeGuard scope{client->scope()};
            save_google_sign_in(google, config);
        }
        {
            std::lock_guard lock(google.mutex());
            // Set under the lock before the run starts. With 0 both values are cleared and the
            // double answers as usual.
            google.fail_status = c.google_status;
            google.fail_times = c.google_status ? 100 : 0;
        }
        ConsoleResult r = corvane.run({"run"});
        EXPECT_EQ(r.code, 1) << r.err;
        const std::string line = "  Google Sheets: " + c.sentence + "\n";
        // The sentence must end the error output. The length is checked first because the
        // subtraction below is unsigned and would wrap round on a shorter text.
        ASSERT_GE(r.err.size(), line.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
        // The summary's success line has several spaces after the colon and the error line has
        // one, so this finds only a claim that rows were added.
        EXPECT_EQ(r.out.find("  Google Sheets:     "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  Errors:            1\n"), std::string::npos) << r.out;
        // Only the first run has the PDF to read. It stays read although that run failed, so the
        // second case does not look for the count.
        if (!read) {
            EXPECT_NE(r.out.find("  PDFs read:         1\n  Values extracted:  "),
                      std::string::npos)
                << r.out;
            read = true;
        }
        EXPECT_EQ(latest_status(), "failed");
        // No id is kept after a failure, so the settings never name a spreadsheet that was not
        // made.
        EXPECT_TRUE(
            core::config::load(client_home / "config.toml").google.transactions_sheet.empty());
    }
    // The transactions read by the first failed run are still stored, and the statement still
    // balances.
    ConsoleResult statements = corvane.run({"statements"});
    EXPECT_NE(statements.out.find(std::to_string(transactions) + " transaction(s), balances agree"),
              std::string::npos)
        << statements.out;
}

// A client watching the folder "scans" (`watched`), and any others given.
class WatchPass : public ::testing::Test {
protected:
    void SetUp() override {
        if (no_secret_service())
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        client.emplace(corvane.home(), "Watch Test");
        fs::create_directories(watched);
    }
    // Writes a whole new settings file, so call it before the watch starts. "scans" is counted
    // with the others: none given makes "Watching 1 folder(s)", one given makes 2.
    void watch_folders(std::vector<core::WatchFolder> others = {}) {
        core::AppConfig config;
        config.watch_folders.push_back({"scans", watched.string()});
        config.watch_folders.insert(config.watch_folders.end(), others.begin(), others.end());
        core::config::save(config, client->home() / "config.toml");
    }
    // A PDF moved into the folder settled, so the pass after the change takes it.
    void arrives(const std::string& invoice) {
        // Built outside the watched folder, so that the watcher cannot meet a half-written file.
        PdfBuilder()
            .page()
            .text(72, 100, "Invoice number: " + invoice)
            .save(dir.path() / "new.pdf");
        // The time is set back five minutes so the file does not look as if it is still being
        // written. The rename keeps that time and, within one temporary folder, makes the file
        // appear whole.
        fs::last_write_time(dir.path() / "new.pdf",
                            fs::last_write_time(dir.path() / "new.pdf") - std::chrono::minutes(5));
        fs::rename(dir.path() / "new.pdf", watched / (invoice + ".pdf"));
    }

    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    std::optional<TemporaryClient> client;
    fs::path watched = dir.path() / "watched";
};

// A pass that finds the run lock held is skipped, said only in the log, and
// the watch goes on: the next pass, once the lock is free, imports.
TEST_F(WatchPass, AHeldRunLockSkipsThePassAndTheWatchGoesOn) {
    watch_folders();
    // Held by this process before the watch starts, so its first pass is bound to meet it. The
    // label "a test" comes back in the logged message.
    std::optional<core::HeldLock> lock(core::hold(core::Home(client->home()), "a test"));
    const fs::path log = client->home() / "logs" / "corvane.log";

    ConsoleProcess::Running watch = corvane.start({"watch"});
    ASSERT_TRUE(watch.wait_for_output("Watching 1 folder(s). Press Ctrl+C to stop.\n", 60s));
    // The dot does not match a line break in this regex syntax, so (.|\n)* is what lets the
    // pattern cover the whole log around the one line.
    const std::regex skipped(
        "(.|\n)* INFO corvane\\.cli\\.run: Watch pass skipped: Another command \\(a test[^\n]*\\) "
        "is working in this home folder\\. Wait for it to finish, then try again\\.\n(.|\n)*");
    bool logged = false;
    // The log is written by another process, so it is polled: 200 tries of 50 ms, about 10 seconds
    // at most, ending at the first match.
    for (int i = 0; i < 200 && !logged; ++i) {
        std::this_thread::sleep_for(50ms);
        logged = std::regex_match(file_text(log), skipped);
    }
    EXPECT_TRUE(logged) << file_text(log);

    // The lock is freed before the file arrives, so the pass that the change sets off finds it
    // free.
    lock.reset();
    arrives("INV-77");
    EXPECT_TRUE(watch.wait_for_output("Read 1 of 1 file(s), 1 page(s).\n", 60s)) << watch.out();
    watch.send_signal(SIGINT);
    ConsoleResult r = watch.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    // The "scans: " line must follow the opening line directly, which leaves no room for output
    // from the skipped pass.
    EXPECT_EQ(r.out.rfind("Watching 1 folder(s). Press Ctrl+C to stop.\nscans: ", 0), 0u)
        << "the skipped pass printed something:\n"
        << r.out;
    EXPECT_EQ(r.err, "Client: Watch Test\n");
}

// A watched folder that cannot be found is said once: not by the watcher
// and again by each pass, and with its name once.
TEST_F(WatchPass, AFolderThatCannotBeFoundIsSaidOnce) {
    // The folder "gone" is only named in the settings and never created, yet it counts among the
    // two being watched.
    watch_folders({{"gone", (dir.path() / "gone").string()}});

    ConsoleProcess::Running watch = corvane.start({"watch"});
    ASSERT_TRUE(watch.wait_for_output("Watching 2 folder(s). Press Ctrl+C to stop.\n", 60s));
    // A second pass, after a change in the folder that is there.
    arrives("INV-78");
    EXPECT_TRUE(watch.wait_for_output("Read 1 of 1 file(s), 1 page(s).\n", 60s)) << watch.out();
    watch.send_signal(SIGINT);
    ConsoleResult r = watch.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    // The notice may go to either stream, so both are joined and searched as one.
    const std::string both = r.out + r.err;
    std::size_t said = 0;
    // Each search starts one past the last hit, so every mention is counted and the loop ends when
    // none is left.
    for (std::size_t at = both.find("could not be found"); at != std::string::npos;
         at = both.find("could not be found", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << both;
    EXPECT_EQ(both.find("gone: gone:"), std::string::npos) << both;
}

}  // namespace
}  // namespace corvane::test
