// Exports to Google Sheets and the Google sign-in through the built
// program, against the Google double, with the real Secret Service; and the
// bookkeeping export's refusal of several accounts.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "cli/console_process.hpp"
#include "connectors/endpoints.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/fake_google.hpp"
#include "support/google_console.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// An office whose one client is this process's own, so its Google sign-in
// in the shared keyring is nobody else's.
fs::path make_office(const fs::path& root, const std::string& name) {
    // With process number 4321 this is "e7104321". The number is taken modulo a million, so two
    // test processes share an id only if their numbers agree in that remainder.
    const std::string id = "e7" + std::to_string(::getpid() % 1000000 + 100000);
    fs::create_directories(root / "clients" / id);
    // Closed at the end of the statement, before the caller starts the program that reads it. The
    // id written here must equal the directory name made above.
    std::ofstream(root / "office.toml") << "active = \"" << id << "\"\n\n[[clients]]\nid = \"" << id
                                        << "\"\nname = \"" << name << "\"\nadded = 2026-10-01\n";
    // The caller puts this client's config.toml here and finds its corvane.db here, beside each
    // other.
    return root / "clients" / id;
}

// Two accounts' statements, read and ready to export.
void add_statements(const fs::path& database) {
    store::SessionFactory sessions = store::open_sqlite_file(database);
    store::Session s = sessions();
    // Counts across both accounts, unlike `position`, so the three transactions get the distinct
    // hashes h1, h2 and h3.
    int n = 0;
    // 5678 is inserted before 1234, while the append test expects 1234 to be reported first; the
    // order of that report therefore cannot be the order of insertion.
    for (const auto& [digits, lines] :
         std::vector<std::pair<std::string, std::vector<std::pair<int, std::string>>>>{
             {"5678", {{3, "TESCO STORES 2041"}, {9, "RENT MARCH"}}},
             {"1234", {{12, "HMRC VAT"}}}}) {
        store::Account account;
        account.key = "key-" + digits;
        account.bank = "Northbank";
        account.account_name = "Current " + digits;
        account.last_four_digits = digits;
        // Parents go in before their children: the ids of the account, attachment, extraction and
        // statement are read after their inserts to link the rows that follow.
        s.insert(account);
        store::Attachment a;
        a.source = store::Source::folder;
        a.filename = "statement-" + digits + ".pdf";
        a.sha256 = "sha-" + digits;
        a.status = store::AttachmentStatus::parsed;
        s.insert(a);
        store::Extraction x;
        x.attachment_id = a.id;
        x.template_fingerprint = "fp";
        x.method = store::Method::statement;
        x.status = store::ExtractionStatus::extracted;
        s.insert(x);
        store::Statement st;
        st.extraction_id = x.id;
        st.attachment_id = a.id;
        st.account_id = account.id;
        st.bank = "Northbank";
        s.insert(st);
        // Starts again at 0 for each statement, so the lines of 5678 are 0 and 1 and the single
        // line of 1234 is 0.
        int position = 0;
        for (const auto& [d, description] : lines) {
            store::Transaction t;
            t.statement_id = st.id;
            t.account_id = account.id;
            t.position = position++;
            t.date = store::Date{year(2026), month(3), day(static_cast<unsigned>(d))};
            t.description = description;
            // The amount is in hundredths and varies with the day: day 3 gives 1253, which the
            // Xero file shows as -12.53, and day 9 gives 1259, shown as -12.59.
            t.money_out = 1250 + d;
            t.hash = "h" + std::to_string(++n);
            s.insert(t);
        }
    }
    // The rows have to be committed before the factory is disposed of, because the program reads
    // them from another process.
    s.commit();
    sessions.dispose();
}

TEST(ExportCommands, ABookkeepingFileTakesOneAccountAtATime) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    ASSERT_EQ(corvane.run({"status"}).code, 0);  // makes the database
    add_statements(corvane.home() / "corvane.db");
    const fs::path xero = dir.path() / "xero.csv";
    ConsoleResult several =
        corvane.run({"export", "transactions", "--format", "xero", "-o", xero.string()});
    EXPECT_EQ(several.code, 2);
    EXPECT_EQ(several.err,
              "Error: Xero imports one bank account at a time, and these transactions are from 2. "
              "Choose one with --account, such as its last four digits.\n");
    EXPECT_FALSE(fs::exists(xero)) << "nothing is written";

    // The same command with one account named. 5678 has two of the three transactions, so the
    // count in the message and the rows in the file both show that the other account was left out.
    ConsoleResult one = corvane.run(
        {"export", "transactions", "--format", "xero", "--account", "5678", "-o", xero.string()});
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_TRUE(one.out.starts_with("Wrote 2 transaction(s) for Xero to " + xero.string() + "\n"))
        << one.out;
    // Compared as whole text, so the line endings, the day-first dates and the empty Payee and
    // Reference columns are all fixed by it. Money out is written as a negative amount.
    EXPECT_EQ(file_text(xero),
              "*Date,*Amount,Payee,Description,Reference\r\n"
              "03/03/2026,-12.53,,TESCO STORES 2041,\r\n"
              "09/03/2026,-12.59,,RENT MARCH,\r\n")
        << "only that account's transactions";
}

TEST(GoogleCommands, ConnectedThenASheetAnExportAndAppendsWithoutRepeats) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    FakeGoogle google;
    google.install();  // the browser's part, played from here, trusts the fake too
    ConsoleProcess corvane(dir.path());
    const fs::path client = make_office(corvane.home(), "Sheets Test");
    const fs::path client_file = google.write_client_file(dir.path());
    std::ofstream(client / "config.toml")
        << "[google]\nclient_file = \"" << client_file.string() << "\"\n";
    // Hands the double's addresses to the program through its environment. This comes before the
    // first run, so no command in the test is started without them.
    corvane.env()[connectors::TEST_ENDPOINTS_VARIABLE] = google_environment(google);
    // Run once with the office in place so that the client's own database exists before
    // add_statements opens it.
    ASSERT_EQ(corvane.run({"status"}).code, 0);
    add_statements(client / "corvane.db");

    // The sign-in: the address is printed, the browser's part played here.
    ConsoleProcess::Running connecting = corvane.start({"google", "connect", "--no-browser"});
    // The text waited for ends in a newline, so the address has been printed to its end before it
    // is cut out below. Without it there is nothing to open, hence the ASSERT.
    ASSERT_TRUE(connecting.wait_for_output("access_type=offline\n", seconds(60)))
        << connecting.out();
    const std::string printed = connecting.out();
    const std::size_t from = printed.find("\nhttps://") + 1;
    const std::string address = printed.substr(from, printed.find('\n', from) - from);
    // Twelve characters cover the protocol and the status code, leaving out the reason phrase and
    // the page.
    EXPECT_EQ(google.play_browser(address).substr(0, 12), "HTTP/1.1 200");
    // Waiting for the end has to come after the browser's part, since the program is still waiting
    // for the return address until then.
    ConsoleResult connected = connecting.finish();
    EXPECT_EQ(connected.code, 0) << connected.err;
    EXPECT_TRUE(connected.out.ends_with(
        "Connected to Google. The sign-in is kept in your system keychain.\n"))
        << connected.out;
    EXPECT_TRUE(corvane.run({"google", "status"}).out.starts_with("Google:       connected\n"));

    ConsoleResult made = corvane.run({"google", "sheet"});
    EXPECT_EQ(made.code, 0) << made.err;
    ASSERT_TRUE(made.out.starts_with("New transactions will be added to https://")) << made.out;
    const std::string sheet_url = made.out.substr(made.out.find("https://"));
    std::string sheet_id;
    {
        // The double's records are shared with the side that answers requests, so they are read
        // under its mutex. The block ends before the next command runs, as the double must be free
        // to answer it.
        std::lock_guard lock(google.mutex());
        ASSERT_EQ(google.books.size(), 1u);
        sheet_id = google.books.begin()->first;
    }
    EXPECT_NE(sheet_url.find(sheet_id), std::string::npos);
    EXPECT_EQ(corvane.run({"google", "sheet"}).out,
              "https://docs.google.com/spreadsheets/d/" + sheet_id + "\n")
        << "the one made is kept";
    // Each command is a separate process, so the id in the client's settings is what lets a later
    // append find this spreadsheet again.
    EXPECT_NE(file_text(client / "config.toml").find("transactions_sheet = \"" + sheet_id + "\""),
              std::string::npos);

    ConsoleResult exported = corvane.run({"export", "transactions", "--to", "sheets"});
    EXPECT_EQ(exported.code, 0) << exported.err;
    EXPECT_TRUE(exported.out.starts_with("Wrote 3 transaction(s) to a new Google spreadsheet: "))
        << exported.out;
    {
        std::lock_guard lock(google.mutex());
        // One is the sheet made above and the other is the export's. The loop skips the first by
        // id, and the other must hold one tab of 1 + 3 = 4 rows covering both accounts.
        ASSERT_EQ(google.books.size(), 2u) << "an export makes a spreadsheet of its own";
        for (const auto& [id, book] : google.books) {
            if (id == sheet_id)
                continue;
            ASSERT_EQ(book.tabs.size(), 1u);
            EXPECT_EQ(book.tabs[0].cells.size(), 4u) << "a header and three rows";
        }
    }

    // Unlike the export, this writes to the kept spreadsheet, with one tab per account named after
    // the bank and the last four digits.
    ConsoleResult appended = corvane.run({"export", "transactions", "--append"});
    EXPECT_EQ(appended.code, 0) << appended.err;
    const std::string url = "https://docs.google.com/spreadsheets/d/" + sheet_id + "\n";
    EXPECT_EQ(appended.out,
              "Northbank 1234: 1 new transaction(s) added, 0 already there\n"
              "Northbank 5678: 2 new transaction(s) added, 0 already there\n" +
                  url);
    // Nothing has changed since the first append, so the counts move from added to already there:
    // 1 and 2.
    ConsoleResult again = corvane.run({"export", "transactions", "--append"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out,
              "Northbank 1234: 0 new transaction(s) added, 1 already there\n"
              "Northbank 5678: 0 new transaction(s) added, 2 already there\n" +
                  url);
    {
        std::lock_guard lock(google.mutex());
        // A tab that was not made reads as 0 through operator[], so its check fails with a number
        // instead of throwing. The expected sizes are 1 + 1 = 2 and 1 + 2 = 3; repeats from the
        // second append would raise them.
        std::map<std::string, std::size_t> rows;
        for (const FakeGoogle::Tab& tab : google.books.at(sheet_id).tabs)
            rows[tab.title] = tab.cells.size();
        EXPECT_EQ(rows["Northbank 1234"], 2u) << "a header and one row, written once";
        EXPECT_EQ(rows["Northbank 5678"], 3u);
    }

    ConsoleResult off = corvane.run({"google", "disconnect"});
    EXPECT_EQ(off.out,
              "Disconnected from Google. Spreadsheets already made are still in your Google "
              "Drive.\n");
    // No command follows, so the lock may be held to the end of the test. It is declared after the
    // double and is therefore released before the double is destroyed.
    std::lock_guard lock(google.mutex());
    EXPECT_EQ(google.revoked.size(), 1u);
    // Undoes, in this process, the endpoints put in place by install(), so tests that run later do
    // not inherit them.
    connectors::reset_endpoints_for_test();
}

}  // namespace
}  // namespace corvane::test
