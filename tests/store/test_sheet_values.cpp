/*
 * Checks how stored values become Google Sheets cells, headings and ranges, and how transactions
 * reach a spreadsheet. The plain tests call the conversion functions directly, while the fixture
 * tests join the store's test database to a fake Google. There, rows are committed through a
 * session, the client sends them, and the fake's books are read back to see what landed. The
 * fake's state sits behind a mutex, which the tests hold only around direct access and release
 * before asking the client for more.
 */
#include <gtest/gtest.h>

#include "connectors/endpoints.hpp"
#include "core/keychain.hpp"
#include "store/sheets.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_google.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::store::sheets {
namespace {

using namespace std::chrono;
using core::json::Json;
using test::FakeGoogle;

Date day(int y, unsigned m, unsigned d) {
    return Date{year(y), month(m), std::chrono::day(d)};
}

// Dates go out as serial day numbers: 1 January 2024 is 45292 and noon that day adds 0.5. One
// minute is 1/1440, or 0.000694 at six places. Pence and scores are divided by 100. Text in a
// money column stays text, and an empty cell becomes an empty string.
TEST(SheetValues, CellsBecomeSheetsValuesByKind) {
    EXPECT_EQ(sheet_value(Cell(day(2024, 1, 1)), "date"), Json(45292));
    EXPECT_EQ(sheet_value(Cell(local_days(day(2024, 1, 1)) + hours(12)), "datetime"),
              Json(45292.5));
    EXPECT_EQ(sheet_value(Cell(local_days(day(2024, 1, 1)) + minutes(1)), "datetime"),
              Json(45292.000694));
    EXPECT_EQ(sheet_value(Cell(Pence{12345}), "money"), Json(123.45));
    EXPECT_EQ(sheet_value(Cell(Pence{-5}), "money"), Json(-0.05));
    EXPECT_EQ(sheet_value(Cell(*core::Decimal::parse("12.50")), "number"), Json(12.5));
    EXPECT_EQ(sheet_value(Cell(Score{87}), "score"), Json(0.87));
    EXPECT_EQ(sheet_value(Cell(std::string("=HYPERLINK(x)")), "money"), Json("=HYPERLINK(x)"));
    EXPECT_EQ(sheet_value(Cell(), "date"), Json(""));
}

TEST(SheetValues, NamesRangesAndTitles) {
    // Indexes start at zero and the letters have no zero digit: the 26 one-letter names end at
    // index 25, and the 676 two-letter names end at 26 + 676 - 1 = 701. The cases sit on both
    // sides of each carry.
    const std::vector<std::pair<std::size_t, const char*>> letters = {
        {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}};
    for (const auto& [index, text] : letters)
        EXPECT_EQ(column_letter(index), text) << index;
    EXPECT_EQ(a1("Read me", "A1"), "'Read me'!A1");
    EXPECT_EQ(a1("Bob's account", "1:1"), "'Bob''s account'!1:1");
    EXPECT_EQ(heading("money_in"), "Money in");
    EXPECT_EQ(heading(" statement_period "), "Statement period");
    EXPECT_EQ(heading("éclair_x"), "Éclair x");

    // Forbidden characters turn into spaces, runs of blanks become one and the ends are trimmed,
    // so ']*' leaves a single gap. A title with nothing left falls back to 'Account', and 150
    // characters are cut to 100.
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"Northbank 5678", "Northbank 5678"},
        {"A[b]*c?d/e\\f:g", "A b c d e f g"},
        {"[]*?/\\:", "Account"},
        {"  ", "Account"},
        {"Bob's  \t bank", "Bob's bank"},
        {std::string(150, 'x'), std::string(100, 'x')},
    };
    for (const auto& [in, out] : titles)
        EXPECT_EQ(tab_title(in), out) << in;
    EXPECT_EQ(unique_title("Bank 1", {"Read me"}), "Bank 1");
    // Titles are compared without regard to case, so both the plain name and (2) are taken here.
    // The suffix must fit within 100 characters, which is why the title below loses four to make
    // room for ' (2)'.
    EXPECT_EQ(unique_title("Bank 1", {"BANK 1", "bank 1 (2)"}), "Bank 1 (3)");
    EXPECT_EQ(unique_title(std::string(100, 'y'), {std::string(100, 'Y')}),
              std::string(96, 'y') + " (2)");
}

// Joins the store fixture to the fake Google. The client is built from a ready access token, so
// these tests go straight to the spreadsheet calls without a sign-in.
class SheetValuesStore : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        google.install();
        std::lock_guard lock(google.mutex());
        google.refresh_tokens.insert("1//r");
    }
    void TearDown() override {
        connectors::reset_endpoints_for_test();
        StoreTest::TearDown();
    }
    SheetsClient client() {
        SheetsClient c(Credentials{"ya29.fake-access-1"});
        c.set_retry_wait(milliseconds(1));
        return c;
    }
    // Returns a copy taken under the lock, so it stays valid while the fake goes on changing. A
    // title that is not found gives an empty tab. Callers must not hold the mutex, since it is
    // locked here.
    FakeGoogle::Tab tab(const std::string& id, const std::string& title) {
        std::lock_guard lock(google.mutex());
        for (const auto& t : google.books[id].tabs)
            if (t.title == title)
                return t;
        return {};
    }
    // Plays a person changing the sheet by hand. The callback works on the cells in place with the
    // lock held, so it must not call tab() or the client.
    void edit(const std::string& id, const std::string& title,
              const std::function<void(std::vector<std::vector<Json>>&)>& change) {
        std::lock_guard lock(google.mutex());
        for (auto& t : google.books[id].tabs)
            if (t.title == title)
                change(t.cells);
    }
    int64_t add_account(Session& s) {
        Account a;
        a.key = "k1";
        a.bank = "Northbank";
        a.account_name = "Current";
        a.last_four_digits = "5678";
        s.insert(a);
        return a.id;
    }
    // Builds the chain a transaction hangs from: attachment, extraction, statement, then one
    // transaction per hash, each taking the ids it needs from the inserts before it. The list must
    // not be empty, because its first hash names the attachment. The caller commits.
    void add_statement(Session& s, std::optional<int64_t> account,
                       const std::vector<std::string>& hashes,
                       ExtractionStatus status = ExtractionStatus::extracted) {
        Attachment a = attachment("sha-" + hashes.front());
        a.filename = "statement-" + hashes.front() + ".pdf";
        s.insert(a);
        Extraction x;
        x.attachment_id = a.id;
        x.template_fingerprint = "fp";
        x.method = Method::statement;
        x.status = status;
        s.insert(x);
        Statement st;
        st.extraction_id = x.id;
        st.attachment_id = a.id;
        st.account_id = account;
        st.bank = "Northbank";
        st.period_start = day(2026, 3, 1);
        st.period_end = day(2026, 3, 31);
        s.insert(st);
        int position = 0;
        for (const auto& h : hashes) {
            Transaction t;
            t.statement_id = st.id;
            t.account_id = account;
            t.position = position;
            // The increment comes after position was stored, so the first line has position 0 and
            // 1 March, the second position 1 and 2 March.
            t.date = day(2026, 3, 1 + position++);
            t.description = "line " + h;
            t.money_out = 1250;
            t.balance = 0;
            // Pads to 64 characters, so 'aaa' gets 61 zeros. A longer name would make the unsigned
            // subtraction wrap.
            t.hash = h + std::string(64 - h.size(), '0');
            s.insert(t);
        }
    }
    FakeGoogle google;
};

TEST_F(SheetValuesStore, AnExportMakesItsOwnSpreadsheetOfValues) {
    Table t;
    t.header = {"date", "money_in", "description"};
    t.kinds = {"date", "money", "text"};
    t.rows = {{Cell(day(2024, 1, 1)), Cell(Pence{12345}), Cell(std::string("=not a formula"))}};
    t.left_out = 2;
    t.repeated = 1;
    SheetsClient c = client();
    SheetResult result =
        export_to_new_sheet(c, t, "Veltrane transactions, 9 March 2026", "Transactions");
    EXPECT_EQ(result.rows, 1);
    EXPECT_EQ(result.left_out, 2);
    EXPECT_EQ(result.repeated, 1);
    std::string id = result.url.substr(result.url.find("/d/") + 3);
    id = id.substr(0, id.find('/'));
    EXPECT_EQ(
        tab(id, "Transactions").cells,
        (std::vector<std::vector<Json>>{{Json("Date"), Json("Money in"), Json("Description")},
                                        {Json(45292), Json(123.45), Json("=not a formula")}}));
    Spreadsheet running = create_transactions_sheet(c);
    std::lock_guard lock(google.mutex());
    EXPECT_EQ(google.books[id].batch_requests.size(), 5u);  // freeze, bold, date, money, resize
    EXPECT_EQ(google.books[running.id].title, "Veltrane transactions");
    ASSERT_EQ(google.books[running.id].tabs.size(), 1u);
    EXPECT_EQ(google.books[running.id].tabs[0].title, "Read me");
    EXPECT_EQ(google.books[running.id].tabs[0].cells,
              (std::vector<std::vector<Json>>{{Json(READ_ME_ROWS[0])}, {Json(READ_ME_ROWS[1])}}));
}

TEST_F(SheetValuesStore, EachTransactionIsSentOnceUnderTheHeadingsWhereverTheyStand) {
    SheetsClient c = client();
    const std::string id = create_transactions_sheet(c).id;
    int64_t account = 0;
    {
        // Covers each outcome: two lines to send, one without an account, and one held back
        // because its extraction needs review. The commit comes before the append, which is given
        // the session factory and not this session.
        Session s = sessions()();
        account = add_account(s);
        add_statement(s, account, {"aaa", "bbb"});
        add_statement(s, std::nullopt, {"loose"});
        add_statement(s, account, {"review"}, ExtractionStatus::needs_review);
        s.commit();
    }
    AppendResult first = append_new_transactions(sessions(), c, id);
    EXPECT_EQ(first.url, spreadsheet_url(id));
    EXPECT_EQ(first.without_account, 1);
    EXPECT_EQ(first.left_out, 1);
    ASSERT_EQ(first.accounts.size(), 1u);
    EXPECT_EQ(first.accounts[0].tab, "Northbank 5678");
    EXPECT_EQ(first.accounts[0].added, 2);
    EXPECT_EQ(first.added(), 2);
    auto cells = tab(id, "Northbank 5678").cells;
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0], std::vector<Json>(APPEND_COLUMNS.begin(), APPEND_COLUMNS.end()));
    EXPECT_EQ(cells[1][0], Json(sheet_value(Cell(day(2026, 3, 1)), "date")));
    EXPECT_EQ(cells[1][5], Json(12.5));
    EXPECT_EQ(cells[1][6], Json(0.0));  // a balance of 0 stays 0
    EXPECT_EQ(cells[1][7], Json("2026-03-01 to 2026-03-31"));
    // The reference is the first 12 characters of the 64-character hash.
    EXPECT_EQ(cells[1][9], Json("aaa000000000"));
    {
        Session s = sessions().reading();
        // The account remembers its tab by id, which outlives a rename, and sheet_rows keeps one
        // record per transaction sent. The steps below rest on both.
        EXPECT_EQ(s.get<Account>(account)->sheet_id, std::to_string(tab(id, "Northbank 5678").id));
        EXPECT_EQ(count_rows(s, "sheet_rows"), 2);
    }

    // The person renames the tab, moves the headings, adds a column of
    // their own and deletes a row; a new statement brings one more line.
    edit(id, "Northbank 5678", [](auto& rows) {
        rows = {{Json("Notes"), Json("Ref"), Json("Date"), Json("Money out"), Json("Date")},
                {Json("mine"), Json("aaa000000000")}};
    });
    {
        std::lock_guard lock(google.mutex());
        for (auto& t : google.books[id].tabs)
            if (t.title == "Northbank 5678")
                t.title = "Bob's account";
    }
    {
        Session s = sessions()();
        add_statement(s, account, {"ccc"});
        s.commit();
    }
    AppendResult second = append_new_transactions(sessions(), c, id);
    ASSERT_EQ(second.accounts.size(), 1u);
    EXPECT_EQ(second.accounts[0].tab, "Bob's account");
    EXPECT_EQ(second.accounts[0].added, 1);
    // Both earlier transactions count as already there although the row for bbb was deleted: what
    // was sent is judged by the store's records, not by the sheet.
    EXPECT_EQ(second.accounts[0].already_there, 2);
    cells = tab(id, "Bob's account").cells;
    ASSERT_EQ(cells.size(), 3u);  // the deleted row is not put back
    EXPECT_EQ(cells[2].size(), 5u);
    EXPECT_TRUE(cells[2][0].is_null());  // the person's column untouched
    EXPECT_EQ(cells[2][1], Json("ccc000000000"));
    EXPECT_TRUE(cells[2][2].is_null());  // a heading given twice: its rightmost place
    EXPECT_EQ(cells[2][3], Json(12.5));
    EXPECT_EQ(cells[2][4], sheet_value(Cell(day(2026, 3, 1)), "date"));

    // Headings gone: the sentence, and the tab left as it was.
    edit(id, "Bob's account", [](auto& rows) { rows[0] = {Json("Mine"), Json("Also mine")}; });
    {
        Session s = sessions()();
        add_statement(s, account, {"ddd"});
        s.commit();
    }
    EXPECT_SENTENCE(SheetsError, append_new_transactions(sessions(), c, id),
                    "The tab 'Bob's account' no longer has this tool's column headings, so "
                    "nothing was added to "
                    "it. Put the headings back, or delete the tab and a new one will be made.");
    EXPECT_EQ(tab(id, "Bob's account").cells.size(), 3u);

    // A heading row wider than a sheet can be is a changed sheet too, and
    // nothing as wide is sent.
    edit(id, "Bob's account", [](auto& rows) {
        // A known heading does exist, but at index 999,999, so a row built to reach it would need
        // a million cells.
        rows[0].assign(1'000'000, Json("Mine"));
        rows[0].back() = Json("Ref");
    });
    EXPECT_SENTENCE(SheetsError, append_new_transactions(sessions(), c, id),
                    "The tab 'Bob's account' no longer has this tool's column headings, so "
                    "nothing was added to "
                    "it. Put the headings back, or delete the tab and a new one will be made.");
    EXPECT_EQ(tab(id, "Bob's account").cells.size(), 3u);

    // The tab deleted: a new one gets every transaction again.
    {
        std::lock_guard lock(google.mutex());
        auto& tabs = google.books[id].tabs;
        tabs.erase(std::remove_if(tabs.begin(), tabs.end(),
                                  [](const auto& t) { return t.title == "Bob's account"; }),
                   tabs.end());
    }
    AppendResult again = append_new_transactions(sessions(), c, id);
    ASSERT_EQ(again.accounts.size(), 1u);
    EXPECT_EQ(again.accounts[0].tab, "Northbank 5678");
    // These are aaa, bbb, ccc and ddd: records of rows sent to the deleted tab no longer hold
    // anything back, and ddd was refused twice above. The heading row makes the fifth.
    EXPECT_EQ(again.accounts[0].added, 4);
    EXPECT_EQ(tab(id, "Northbank 5678").cells.size(), 5u);
}

TEST_F(SheetValuesStore, NothingToSendAsksNothingOfGoogle) {
    {
        Session s = sessions()();
        add_statement(s, std::nullopt, {"loose"});
        s.commit();
    }
    SheetsClient c = client();
    // The only transaction has no account, so the spreadsheet is not looked up and its id need not
    // exist.
    AppendResult result = append_new_transactions(sessions(), c, "any-id");
    EXPECT_EQ(result.without_account, 1);
    EXPECT_TRUE(result.accounts.empty());
    EXPECT_TRUE(google.https().requests().empty());
}

}  // namespace
}  // namespace corvane::store::sheets
