#include "work/exports.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "connectors/endpoints.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_google.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::work::exports {
namespace {

using corvane::test::file_text;

using namespace std::chrono;
using store::Session;

class ExportsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        google.install();
    }
    void TearDown() override {
        connectors::reset_endpoints_for_test();
        StoreTest::TearDown();
    }
    core::Home home() const { return core::Home(root()); }
    SheetsClientFactory factory() {
        return [this] {
            ++clients_made;
            return store::sheets::SheetsClient(store::sheets::Credentials{"ya29.fake-access-1"});
        };
    }
    SheetsClientFactory no_google() {
        return []() -> store::sheets::SheetsClient { throw std::logic_error("Google was asked"); };
    }
    void statement(Session& s, std::optional<int64_t> account, const std::string& file,
                   const std::vector<std::pair<std::optional<store::Date>, std::string>> lines) {
        store::Attachment a = attachment("sha-" + file);
        a.filename = file;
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
        st.account_id = account;
        st.bank = "Northbank";
        s.insert(st);
        int position = 0;
        for (const auto& [date, description] : lines) {
            store::Transaction t;
            t.statement_id = st.id;
            t.position = position++;
            t.date = date;
            t.description = description;
            t.money_out = 250;
            t.hash = file + std::to_string(position);
            s.insert(t);
        }
    }
    int64_t account(Session& s) {
        store::Account a;
        a.key = "k";
        a.bank = "Northbank";
        a.account_name = "Current";
        a.last_four_digits = "5678";
        s.insert(a);
        return a.id;
    }
    void rules(const std::string& category) {
        std::ofstream(root() / "categories.toml")
            << "[[rules]]\ncategory = \"" << category << "\"\ncontains = [\"tesco\"]\n";
    }
    test::FakeGoogle google;
    int clients_made = 0;
};

const store::Date MARCH_9{year(2026), month(3), day(9)};

TEST_F(ExportsTest, ValuesGoToACsvOrANewSpreadsheetNeverBoth) {
    std::filesystem::create_directories(home().exports_dir());
    Exported csv = values(sessions(), home(), "csv", no_google());
    ASSERT_TRUE(csv.path);
    EXPECT_EQ(csv.path->parent_path(), home().exports_dir());
    EXPECT_EQ(file_text(*csv.path),
              "\xEF\xBB\xBF"
              "file,received,sender,subject,template,status\r\n");
    EXPECT_EQ(csv.rows, 0);

    auto ignored = root() / "ignored.csv";
    Exported sheet = values(sessions(), home(), TO_SHEETS, factory(), ignored);
    EXPECT_FALSE(std::filesystem::exists(ignored));
    EXPECT_FALSE(sheet.path);
    ASSERT_TRUE(sheet.url);
    EXPECT_EQ(clients_made, 1);
    std::lock_guard lock(google.mutex());
    ASSERT_EQ(google.books.size(), 1u);
    const auto& book = google.books.begin()->second;
    EXPECT_TRUE(std::regex_match(
        book.title, std::regex("Veltrane values, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d")))
        << book.title;
    EXPECT_EQ(book.tabs.at(0).title, "Values");
}

TEST_F(ExportsTest, TransactionsCarryTheCurrentCategoriesToEveryDestination) {
    {
        Session s = sessions()();
        statement(s, account(s), "march.pdf",
                  {{MARCH_9, "TESCO STORES"}, {std::nullopt, "Opening"}});
        s.commit();
    }
    rules("Food");
    auto out = root() / "out.csv";
    Exported csv = transactions(sessions(), home(), "csv", no_google(), {}, nullptr, out);
    EXPECT_NE(file_text(out).find("TESCO STORES,,Food,"), std::string::npos) << file_text(out);
    EXPECT_EQ(csv.rows, 2);

    rules("Groceries");  // edited: the next export shows it without a run
    Exported book = transactions(sessions(), home(), TO_SHEETS, factory());
    ASSERT_TRUE(book.url);
    {
        std::lock_guard lock(google.mutex());
        const auto& tab = google.books.begin()->second.tabs.at(0);
        EXPECT_EQ(tab.title, "Transactions");
        ASSERT_EQ(tab.cells.size(), 3u);
        bool found = false;
        for (const auto& row : tab.cells)
            if (row.size() > 3 && row[1] == core::json::Json("TESCO STORES")) {
                EXPECT_EQ(row[3], core::json::Json("Groceries"));
                found = true;
            }
        EXPECT_TRUE(found);
    }

    // A layout wins over "sheets": a bookkeeping file, dated rows only.
    auto xero = root() / "xero.csv";
    Exported file = transactions(sessions(), home(), TO_SHEETS, no_google(), {},
                                 store::accounting::find_layout("xero"), xero);
    EXPECT_EQ(file.layout, "Xero");
    EXPECT_EQ(file.rows, 1);
    EXPECT_EQ(file.undated, 1);
    EXPECT_EQ(file_text(xero),
              "*Date,*Amount,Payee,Description,Reference\r\n09/03/2026,-2.50,,TESCO STORES,\r\n");
}

TEST_F(ExportsTest, RefusalsComeBeforeAnyFileIsWritten) {
    {
        Session s = sessions()();
        statement(s, account(s), "march.pdf", {{MARCH_9, "Rent"}});
        statement(s, std::nullopt, "loose.pdf", {{MARCH_9, "Other"}});
        s.commit();
    }
    auto out = root() / "qb.csv";
    try {
        transactions(sessions(), home(), "csv", no_google(), {},
                     store::accounting::find_layout("quickbooks"), out);
        ADD_FAILURE() << "no refusal";
    } catch (const SeveralAccounts& e) {
        EXPECT_STREQ(
            e.what(),
            "QuickBooks imports one bank account at a time, and these transactions are from 2. "
            "Choose one account.");
        EXPECT_EQ(e.layout(), "QuickBooks");
        EXPECT_EQ(e.count(), 2);
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    // One account chosen: no refusal; none chosen: the heading only.
    store::TransactionsFilter none;
    none.account = "9999";
    Exported empty = transactions(sessions(), home(), "csv", no_google(), none,
                                  store::accounting::find_layout("quickbooks"), out);
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(file_text(out), "Date,Description,Amount\r\n");

    auto folder = root() / "a folder";
    std::filesystem::create_directories(folder);
    for (const store::accounting::Layout* layout :
         {static_cast<const store::accounting::Layout*>(nullptr),
          store::accounting::find_layout("freeagent")}) {
        none.account.reset();
        none.statement_id = 1;
        EXPECT_SENTENCE(core::ConfigError,
                        transactions(sessions(), home(), "csv", no_google(), none, layout, folder),
                        folder.string() + " is a folder. Give a file name for the CSV.");
    }
    EXPECT_THROW(values(sessions(), home(), "csv", no_google(), folder), core::ConfigError);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Exports, NowLabelIsEnglishWhateverTheLocale) {
    std::string label = now_label();
    EXPECT_TRUE(std::regex_match(
        label, std::regex("\\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                          "\\d{4} \\d\\d:\\d\\d")))
        << label;
}

}  // namespace
}  // namespace corvane::work::exports
