// The window's statements, category rules and exports: the statement
// summaries on every database, on statements taken in through the real
// import and run steps.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/statements_seed.hpp"
#include "app/summaries_statements.hpp"
#include "core/keychain.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "work/steps.hpp"

namespace corvane::app {
namespace {

using core::json::Json;
using test::SeedStatement;

// The number of the extraction that read `file`.
int64_t extraction_of(const store::SessionFactory& sessions, const std::string& file) {
    store::Session s = sessions.reading();
    std::optional<store::Row> row = s.query_one(
        "SELECT {e.id} FROM {extractions} {e} JOIN {attachments} {a} ON {a.id} = "
        "{e.attachment_id} WHERE {a.filename} = ?",
        {file});
    if (!row)
        throw std::runtime_error(file + " was not read");
    return row->get<int64_t>(0);
}

class StatementSummaries : public test::StoreOnEachDatabase {
protected:
    void SetUp() override {
        StoreOnEachDatabase::SetUp();
        if (IsSkipped())
            return;
        home().ensure();
        config.ocr.enabled = false;
    }
    void seed(const std::vector<SeedStatement>& statements = test::seed_statements()) {
        test::seed(sessions(), home(), config, temp() / "pdfs", statements);
    }
    int64_t id(const std::string& file) const { return extraction_of(sessions(), file); }

    core::AppConfig config;
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope()};
};

TEST_P(StatementSummaries, NoStatementsGiveEmptyLists) {
    EXPECT_EQ(summaries::statements(sessions()).dump(), R"({"accounts":[],"statements":[]})");
    EXPECT_EQ(summaries::statement(sessions(), 1), std::nullopt);
}

TEST_P(StatementSummaries, AccountsAndStatementsNewestFirst) {
    std::vector<SeedStatement> statements = test::seed_statements();
    // A second account's statement without a period: it never gives the
    // balance of an account that has a dated statement.
    statements.push_back({"hsbc-january-copy.pdf",
                          "BRIGHTWATER CAFE LTD",
                          std::nullopt,
                          "40-11-22",
                          "31926819",
                          777700,
                          {{"09 Mar 26", "CR TRANSFER", 0, 100, std::nullopt}}});
    seed(statements);
    const int64_t jan = id("hsbc-january.pdf"), feb = id("hsbc-february.pdf"),
                  undated = id("hsbc-undated.pdf"), copy = id("hsbc-january-copy.pdf");
    ASSERT_LT(undated, copy);

    const Json got = summaries::statements(sessions());
    const Json brightwater = Json{{"bank", "HSBC UK"},
                                  {"name", "BRIGHTWATER CAFE LTD"},
                                  {"sort_code", "40-11-22"},
                                  {"last_four", "6819"},
                                  {"balance", 350000},
                                  {"balance_on", "2026-02-28"},
                                  {"latest", "2026-02-28"},
                                  {"statements", 3},
                                  {"waiting", 1}};
    const Json harbour = Json{{"bank", "HSBC UK"},
                              {"name", "HARBOUR STORES LTD"},
                              {"sort_code", "40-33-44"},
                              {"last_four", "1234"},
                              {"balance", 116000},
                              {"balance_on", nullptr},
                              {"latest", nullptr},
                              {"statements", 1},
                              {"waiting", 0}};
    EXPECT_EQ(got["accounts"], (Json{brightwater, harbour})) << got["accounts"].dump(2);

    auto row = [](int64_t id, const std::string& file, const std::string& name,
                  const std::string& sort_code, const std::string& last_four, Json start, Json end,
                  int transactions) {
        return Json{{"id", id},
                    {"file", file},
                    {"bank", "HSBC UK"},
                    {"name", name},
                    {"sort_code", sort_code},
                    {"last_four", last_four},
                    {"period_start", start},
                    {"period_end", end},
                    {"transactions", transactions}};
    };
    const Json& list = got["statements"];
    ASSERT_EQ(list.size(), 4u) << list.dump(2);
    // Keys in order, then each statement by period end, the undated ones
    // by number, highest first.
    std::vector<std::string> keys;
    for (const auto& [key, value] : list[0].items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "bank", "name", "sort_code",
                                              "last_four", "period_start", "period_end",
                                              "transactions", "passed", "status"}));
    const std::vector<Json> expected = {
        row(feb, "hsbc-february.pdf", "BRIGHTWATER CAFE LTD", "40-11-22", "6819", "2026-02-01",
            "2026-02-28", 2),
        row(jan, "hsbc-january.pdf", "BRIGHTWATER CAFE LTD", "40-11-22", "6819", "2026-01-01",
            "2026-01-31", 3),
        row(copy, "hsbc-january-copy.pdf", "BRIGHTWATER CAFE LTD", "40-11-22", "6819", nullptr,
            nullptr, 1),
        row(undated, "hsbc-undated.pdf", "HARBOUR STORES LTD", "40-33-44", "1234", nullptr, nullptr,
            1),
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        Json shown = list[i];
        shown.erase("passed");
        shown.erase("status");
        EXPECT_EQ(shown, expected[i]) << "row " << i;
    }
    EXPECT_EQ(list[0]["passed"], false);
    EXPECT_EQ(list[0]["status"], "needs_review");
    EXPECT_EQ(list[1]["passed"], true);
    EXPECT_EQ(list[1]["status"], "extracted");
    EXPECT_EQ(list[3]["status"], "extracted") << "a missing period is no reason to wait";
}

TEST_P(StatementSummaries, OneStatementWithItsTransactionsAndCategoryTotals) {
    seed();
    const int64_t jan = id("hsbc-january.pdf");
    const std::optional<Json> got = summaries::statement(sessions(), jan);
    ASSERT_TRUE(got);
    const Json transactions = Json::parse(R"([
        {"date":"2026-01-05","description":"DD LANDLORD RENT","in":0,"out":100000,
         "balance":400000,"ok":true,"category":"Rent"},
        {"date":"2026-01-12","description":"SHELL HEADINGLEY","in":0,"out":5000,
         "balance":395000,"ok":true,"category":"Fuel"},
        {"date":"2026-01-20","description":"CR CARD SALES","in":25000,"out":0,
         "balance":420000,"ok":true,"category":null}])");
    EXPECT_EQ((*got)["transactions"], transactions) << (*got)["transactions"].dump(2);
    EXPECT_EQ((*got)["opening"], 500000);
    EXPECT_EQ((*got)["closing"], 420000);
    EXPECT_EQ((*got)["total_in"], 25000);
    EXPECT_EQ((*got)["total_out"], 105000);
    // Rent (out £1,000) before Fuel (out £50), the uncategorised last.
    EXPECT_EQ((*got)["totals"].dump(), R"([{"category":"Rent","count":1,"in":0,"out":100000},)"
                                       R"({"category":"Fuel","count":1,"in":0,"out":5000},)"
                                       R"({"category":null,"count":1,"in":25000,"out":0}])");
    std::vector<std::string> keys;
    for (const auto& [key, value] : got->items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "bank", "name", "sort_code",
                                              "last_four", "period_start", "period_end",
                                              "transactions", "passed", "status", "opening",
                                              "closing", "total_in", "total_out", "totals"}));
    EXPECT_EQ(summaries::statement(sessions(), jan + 100), std::nullopt);
}

TEST_P(StatementSummaries, CategoryTotalsByMoneyOutThenInThenFirstSeen) {
    SeedStatement st{"hsbc-march.pdf",
                     "BRIGHTWATER CAFE LTD",
                     "1 March to 31 March 2026",
                     "40-11-22",
                     "31926819",
                     100000,
                     {}};
    st.rows = {{"02 Mar 26", "SHELL WESTGATE", 5000, 0, std::nullopt},
               {"03 Mar 26", "CITY PARKING", 5000, 0, std::nullopt},
               {"04 Mar 26", "LANDLORD RENT", 5000, 0, std::nullopt},
               {"05 Mar 26", "RENT REFUND", 0, 900, std::nullopt},
               {"06 Mar 26", "CR CARD SALES", 0, 100, std::nullopt},
               {"07 Mar 26", "HMRC VAT", 10, 0, std::nullopt}};
    test::seed(sessions(), home(), config, temp() / "pdfs", {st}, false);
    std::ofstream(root() / "categories.toml")
        << "[[rules]]\ncategory = \"Rent\"\ncontains = [\"rent\"]\n"
           "[[rules]]\ncategory = \"Fuel\"\ncontains = [\"shell\"]\n"
           "[[rules]]\ncategory = \"Travel\"\ncontains = [\"parking\"]\n"
           "[[rules]]\ncategory = \"Tax\"\ncontains = [\"hmrc\"]\n";
    ASSERT_EQ(work::apply_categories(sessions(), home()), 5);
    const std::optional<Json> got = summaries::statement(sessions(), id("hsbc-march.pdf"));
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["totals"].dump(), R"([{"category":"Rent","count":2,"in":900,"out":5000},)"
                                       R"({"category":"Fuel","count":1,"in":0,"out":5000},)"
                                       R"({"category":"Travel","count":1,"in":0,"out":5000},)"
                                       R"({"category":"Tax","count":1,"in":0,"out":10},)"
                                       R"({"category":null,"count":1,"in":100,"out":0}])");
}

INSTANTIATE_TEST_SUITE_P(Databases, StatementSummaries, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::app
