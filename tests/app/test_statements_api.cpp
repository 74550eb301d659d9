// The window's statements, category rules and exports: the statement
// summaries on every database, and every route through real requests to a
// real server and context, on statements taken in through the real import
// and run steps; Google against its double, the sign-in played through the
// loopback listener; the editor and the system's opener recorded.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.hpp"
#include "app/raw_client.hpp"
#include "app/routes.hpp"
#include "app/statements_api.hpp"
#include "app/statements_seed.hpp"
#include "app/summaries_statements.hpp"
#include "connectors/endpoints.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "extractor/categories.hpp"
#include "store/sheets.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_google.hpp"
#include "support/google_console.hpp"
#include "support/memory_keychain.hpp"
#include "work/steps.hpp"

namespace corvane::app {
namespace {

using core::json::Json;
using test::SeedStatement;

// The number of the extraction that read `file`.
int64_t extraction_of(const store::SessionFactory& sessions, const std::string& file) {
    // Commented names in braces belong to the store's query notation; the file name is bound to
    // the question mark. A file that was never read throws instead of returning a number such as
    // 0, so a seeding failure ends the test here and not in a later, less clear comparison.
    store::Session s = sessions.reading();
    std::optional<store::Row> row = s.query_one(
        "SELECT {e.id} FROM {extractions} {e} JOIN {attachments} {a} ON {a.id} = "
        "{e.attachment_id} WHERE {a.filename} = ?",
        {file});
    if (!row)
        throw std::runtime_error(file + " was not read");
    return row->get<int64_t>(0);
}

// The fixture for calling the summary functions directly, with no server in between. Each TEST_P
// below starts with an empty store; a test seeds what it needs, then finds its statements by file
// name, since the numbers come from the database.
class StatementSummaries : public test::StoreOnEachDatabase {
protected:
    void SetUp() override {
        StoreOnEachDatabase::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop as
        // well. Without the check the lines below would go on to use a database that was never
        // opened.
        if (IsSkipped())
            return;
        home().ensure();
        // Has to be set before seed, which hands this config to the import and run steps.
        config.ocr.enabled = false;
    }
    // Leaves out the last argument of test::seed, so the seeded category rules apply: January's
    // rent and fuel arrive already categorised. A test that brings its own rules calls test::seed
    // itself with false.
    void seed(const std::vector<SeedStatement>& statements = test::seed_statements()) {
        test::seed(sessions(), home(), config, temp() / "pdfs", statements);
    }
    int64_t id(const std::string& file) const { return extraction_of(sessions(), file); }

    core::AppConfig config;
    test::MemoryKeychainInstalled keychain;
    // Declared after the keychain, so it is destroyed before it.
    core::keychain::ScopeGuard scope{core::keychain::Scope()};
};

TEST_P(StatementSummaries, NoStatementsGiveEmptyLists) {
    // Comparing the dumped text also fixes the key order. An empty store gives two empty arrays,
    // not nulls or missing keys.
    EXPECT_EQ(summaries::statements(sessions()).dump(), R"({"accounts":[],"statements":[]})");
    // An unknown number is an empty optional, not an exception; the route turns that case into its
    // 404.
    EXPECT_EQ(summaries::statement(sessions(), 1), std::nullopt);
}

// Four statements over two accounts cover the grouping, the choice of the balance and the order of
// both lists.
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
    // Numbers are looked up by file name, so the expectations below don't depend on what the
    // database hands out.
    const int64_t jan = id("hsbc-january.pdf"), feb = id("hsbc-february.pdf"),
                  undated = id("hsbc-undated.pdf"), copy = id("hsbc-january-copy.pdf");
    // The undated statements are expected highest number first, so the copy must have been
    // numbered after the undated one. Should the seeding order change, this stops the test before
    // the list comparison fails for a less obvious reason.
    ASSERT_LT(undated, copy);

    const Json got = summaries::statements(sessions());
    // Amounts are whole pence, and the account shows the last four digits of 31926819. The balance
    // is February's 350000, the latest dated statement, and not the copy's 777700 + 100 = 777800,
    // although the copy has the highest number. The three statements are January, February and the
    // copy; the one waiting is February.
    const Json brightwater = Json{{"bank", "HSBC UK"},
                                  {"name", "BRIGHTWATER CAFE LTD"},
                                  {"sort_code", "40-11-22"},
                                  {"last_four", "6819"},
                                  {"balance", 350000},
                                  {"balance_on", "2026-02-28"},
                                  {"latest", "2026-02-28"},
                                  {"statements", 3},
                                  {"waiting", 1}};
    // With no dated statement to prefer, the balance comes from the undated one, and both dates
    // stay null. The account sorts after the one that has a latest date.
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

    // Builds the part of a list entry that follows directly from the seed. The keys passed and
    // status are left out, because the loop below removes them before comparing and they are
    // checked one by one afterwards.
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
    // An assertion that stops the test, since the lines below index the list up to 3.
    ASSERT_EQ(list.size(), 4u) << list.dump(2);
    // Keys in order, then each statement by period end, the undated ones
    // by number, highest first.
    std::vector<std::string> keys;
    // Iterates over the entry's own order, so a key that is moved, added or dropped shows up here.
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
        // Erased from a copy, so the list itself still has both keys for the checks after the
        // loop.
        shown.erase("passed");
        shown.erase("status");
        EXPECT_EQ(shown, expected[i]) << "row " << i;
    }
    // February is first in the list. Its failed check goes with needs_review, which is also what
    // makes it the one waiting statement of its account above.
    EXPECT_EQ(list[0]["passed"], false);
    EXPECT_EQ(list[0]["status"], "needs_review");
    EXPECT_EQ(list[1]["passed"], true);
    EXPECT_EQ(list[1]["status"], "extracted");
    EXPECT_EQ(list[3]["status"], "extracted") << "a missing period is no reason to wait";
}

// January's figures can be followed by hand: 500000 - 100000 = 400000, - 5000 = 395000, + 25000 =
// 420000, which is the closing balance.
TEST_P(StatementSummaries, OneStatementWithItsTransactionsAndCategoryTotals) {
    seed();
    const int64_t jan = id("hsbc-january.pdf");
    const std::optional<Json> got = summaries::statement(sessions(), jan);
    ASSERT_TRUE(got);
    // Money in and money out are separate and never negative here, the unused side being 0. A
    // transaction that no rule matches has a null category, not an empty string.
    const Json transactions = Json::parse(R"([
        {"date":"2026-01-05","description":"DD LANDLORD RENT","in":0,"out":100000,
         "balance":400000,"ok":true,"category":"Rent"},
        {"date":"2026-01-12","description":"SHELL HEADINGLEY","in":0,"out":5000,
         "balance":395000,"ok":true,"category":"Fuel"},
        {"date":"2026-01-20","description":"CR CARD SALES","in":25000,"out":0,
         "balance":420000,"ok":true,"category":null}])");
    // For a single statement this key holds the transactions themselves, where the list of
    // statements has their count under the same name.
    EXPECT_EQ((*got)["transactions"], transactions) << (*got)["transactions"].dump(2);
    EXPECT_EQ((*got)["opening"], 500000);
    EXPECT_EQ((*got)["closing"], 420000);
    // The totals close the sum: 500000 + 25000 - 105000 = 420000, with 105000 being the rent and
    // the fuel together.
    EXPECT_EQ((*got)["total_in"], 25000);
    EXPECT_EQ((*got)["total_out"], 105000);
    // Rent (out £1,000) before Fuel (out £50), the uncategorised last.
    EXPECT_EQ((*got)["totals"].dump(), R"([{"category":"Rent","count":1,"in":0,"out":100000},)"
                                       R"({"category":"Fuel","count":1,"in":0,"out":5000},)"
                                       R"({"category":null,"count":1,"in":25000,"out":0}])");
    std::vector<std::string> keys;
    for (const auto& [key, value] : got->items())
        keys.push_back(key);
    // The first eleven keys are those of a list entry, in the same order; the five that follow
    // belong to the single statement alone.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "file", "bank", "name", "sort_code",
                                              "last_four", "period_start", "period_end",
                                              "transactions", "passed", "status", "opening",
                                              "closing", "total_in", "total_out", "totals"}));
    // Well past the three seeded numbers, so it asks for a missing statement while others exist.
    EXPECT_EQ(summaries::statement(sessions(), jan + 100), std::nullopt);
}

// Each sort key is needed once. Rent, Fuel and Travel all have 5000 out; Rent leads through its
// 900 in, although it is first seen on 4 March, and Fuel precedes Travel because its first
// transaction is a day earlier. Tax follows with 10 out.
TEST_P(StatementSummaries, CategoryTotalsByMoneyOutThenInThenFirstSeen) {
    SeedStatement st{"hsbc-march.pdf",
                     "BRIGHTWATER CAFE LTD",
                     "1 March to 31 March 2026",
                     "40-11-22",
                     "31926819",
                     100000,
                     {}};
    // Each row gives money out, then money in, in pence. Two rows contain the word rent, one in
    // each direction, so that category has a count of 2 and both amounts.
    st.rows = {{"02 Mar 26", "SHELL WESTGATE", 5000, 0, std::nullopt},
               {"03 Mar 26", "CITY PARKING", 5000, 0, std::nullopt},
               {"04 Mar 26", "LANDLORD RENT", 5000, 0, std::nullopt},
               {"05 Mar 26", "RENT REFUND", 0, 900, std::nullopt},
               {"06 Mar 26", "CR CARD SALES", 0, 100, std::nullopt},
               {"07 Mar 26", "HMRC VAT", 10, 0, std::nullopt}};
    // Seeded without rules, so the transactions start uncategorised and the number returned by
    // apply_categories counts from nothing.
    test::seed(sessions(), home(), config, temp() / "pdfs", {st}, false);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the rules are read. The words are lower case while the descriptions are upper
    // case, so the match has to ignore case.
    std::ofstream(root() / "categories.toml")
        << "[[rules]]\ncategory = \"Rent\"\ncontains = [\"rent\"]\n"
           "[[rules]]\ncategory = \"Fuel\"\ncontains = [\"shell\"]\n"
           "[[rules]]\ncategory = \"Travel\"\ncontains = [\"parking\"]\n"
           "[[rules]]\ncategory = \"Tax\"\ncontains = [\"hmrc\"]\n";
    // Five of the six transactions match a rule; the card sales match none and don't count as
    // changed.
    ASSERT_EQ(work::apply_categories(sessions(), home()), 5);
    const std::optional<Json> got = summaries::statement(sessions(), id("hsbc-march.pdf"));
    ASSERT_TRUE(got);
    // The refund stays under Rent as money in and is not netted against the rent paid. The
    // uncategorised total comes last with nothing paid out.
    EXPECT_EQ((*got)["totals"].dump(), R"([{"category":"Rent","count":2,"in":900,"out":5000},)"
                                       R"({"category":"Fuel","count":1,"in":0,"out":5000},)"
                                       R"({"category":"Travel","count":1,"in":0,"out":5000},)"
                                       R"({"category":"Tax","count":1,"in":0,"out":10},)"
                                       R"({"category":null,"count":1,"in":100,"out":0}])");
}

// Runs each TEST_P above once per backend, with the backend in the test's name. A parameterised
// test without such a line would not run at all.
INSTANTIATE_TEST_SUITE_P(Databases, StatementSummaries, test::every_backend(), test::backend_name);

// ---- the routes ----

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Given to the application as its session token and sent by call as the cookie; the two have to
// agree for requests to be let in.
constexpr const char* TOKEN = "statements-api-session";

// The status and parsed body of a reply, used both for what came back and for what is expected.
struct Answer {
    int status = 0;
    Json body;
};

// The fixture for the routes. SetUp builds a real context over a temporary home, swaps the parts
// that would open windows for recorders, and starts a server on a port of its own; call then talks
// to it over a socket. The server and the jobs run on other threads, so what they share with the
// test goes through m_mutex and m_changed.
class StatementsApi : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        google.install();
        config.ocr.enabled = false;
        config.google.client_file = google.write_client_file(temp()).string();
        // Saved to disk because the routes read the settings from this file; changing the config
        // member later has no effect on them.
        core::config::save(config, home().config_path());
        // Held in an optional because it can only be built once the home exists, and has to be
        // taken down before the home is removed.
        context.emplace(home());
        // The recorders capture the fixture and are called while a request is being answered, on a
        // thread other than the test's, hence the lock in each. Nothing is really opened on the
        // machine running the tests.
        context->replace([this](Operations& o) {
            o.edit = [this](const fs::path& path) {
                std::lock_guard lock(m_mutex);
                edited.push_back(path);
            };
            o.reveal = [this](const fs::path& path) {
                std::lock_guard lock(m_mutex);
                revealed.push_back(path);
            };
        });
        RouteTable table;
        GoogleSignIn sign_in;
        // Stands in for opening a browser. It keeps the address and wakes a test that is waiting
        // for it; returning true reports that a browser opened, so the sign-in goes on to wait for
        // the redirect.
        sign_in.browser = [this](const std::string& url) {
            std::lock_guard lock(m_mutex);
            browser_urls.push_back(url);
            m_changed.notify_all();
            return true;
        };
        // Adds the routes under test to the table, so it has to come before build below.
        statements_routes(table, *context, sign_in);
        Application::Parts parts;
        parts.routes = table.build();
        parts.around = around(*context);
        parts.client_check = client_guard(*context);
        parts.session_token = TOKEN;
        m_app = std::make_shared<Application>(std::move(parts));
        m_server = std::make_unique<AppServer>(m_app);
        m_server->start();
    }
    void TearDown() override {
        // The server stops first, so no request is still using the context when it is closed and
        // destroyed. The base TearDown comes last, after everything that works in the home is
        // gone.
        m_server->stop();
        context->close();
        context.reset();
        // Endpoints are process-wide and outlive the fixture, so they are put back by hand;
        // otherwise the next test would start with this one's.
        connectors::reset_endpoints_for_test();
        TempHome::TearDown();
    }

    // Seeds through the context's own sessions, so the server sees the same database. With false
    // no rules file is written and the transactions stay uncategorised.
    void seed(bool rules = true) {
        test::seed(context->sessions(), home(), config, temp() / "pdfs", test::seed_statements(),
                   rules);
    }
    int64_t id(const std::string& file) { return extraction_of(context->sessions(), file); }

    // A request as the window's page makes it; `body` sent as it is.
    Answer call(const std::string& method, const std::string& target,
                const std::optional<std::string>& body = std::nullopt) {
        const std::string port = std::to_string(m_server->port());
        // The host names the port the server was actually given, and the cookie carries the
        // session token, as a page served from there would send them.
        std::vector<std::string> lines{"Host: 127.0.0.1:" + port,
                                       std::string("Cookie: corvane_session=") + TOKEN};
        // Browsers send an Origin with requests that change something, so the tests do too; a
        // plain GET goes without.
        if (method != "GET")
            lines.push_back("Origin: http://127.0.0.1:" + port);
        // Without a body both headers are left out, which is a different request from one with an
        // empty body. The size is in bytes, as the header requires.
        if (body) {
            lines.push_back("Content-Type: application/json");
            lines.push_back("Content-Length: " + std::to_string(body->size()));
        }
        test::RawClient client(m_server->port());
        const test::RawAnswer raw =
            client.exchange(test::raw_request(method, target, lines, body.value_or("")));
        Answer out;
        out.status = raw.status;
        // Throws when the body is not JSON, so each answer fetched here, refusals included, is
        // also checked to be readable JSON.
        out.body = Json::parse(raw.body);
        return out;
    }
    // For bodies built as JSON. Raw or deliberately malformed text goes to the other overload, and
    // callers wrap it in std::optional<std::string> because a plain string could convert to either
    // parameter type.
    Answer call(const std::string& method, const std::string& target, const Json& body) {
        return call(method, target, std::optional<std::string>(body.dump()));
    }
    // The shape of a refusal: an object whose one key is the sentence shown to the user.
    static Answer refused(int status, const std::string& sentence) {
        return Answer{status, Json{{"error", sentence}}};
    }

    // The categories in transaction order, with "-" for none, so a test can compare a whole
    // statement at once. It reads the database directly and not through a route, so it still works
    // while a route is refusing.
    std::vector<std::string> categories_of(const std::string& file) {
        std::vector<std::string> out;
        // Copied into a named value because the loop below walks a part of it; the optional it
        // comes from is gone after this line.
        const Json statement = *summaries::statement(context->sessions(), id(file));
        for (const Json& t : statement["transactions"])
            out.push_back(t["category"].is_null() ? "-" : t["category"].get<std::string>());
        return out;
    }
    std::vector<fs::path> exports_made() const {
        std::vector<fs::path> out;
        // With an error code, a missing folder gives an iterator already at its end, so no folder
        // and an empty folder both count as no exports.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(home().exports_dir(), ignored))
            out.push_back(entry.path().filename());
        return out;
    }

    // A job that runs until let go.
    void hold_a_job() {
        // Keeps the job slot taken for as long as a test needs. The wait gives up the mutex while
        // it sleeps, and its condition means that neither a stray wake-up nor a browser
        // notification ends the job early.
        context->jobs().start("run", [this](const Report&) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_let_go; });
            return Json::object();
        });
    }
    void let_go() {
        {
            // The lock covers only the flag. Holding it through the wait below would keep the job
            // from waking, as it needs the same mutex to return.
            std::lock_guard lock(m_mutex);
            m_let_go = true;
        }
        m_changed.notify_all();
        // Waits for the job to finish, so the next request doesn't find it still running. The flag
        // is not cleared again, so a second held job in the same test would end at once.
        context->jobs().wait(std::chrono::milliseconds(30000));
    }

    // Declared before the context and the server, so it is destroyed after them.
    test::FakeGoogle google;
    core::AppConfig config;
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope()};
    std::optional<AppContext> context;
    std::vector<fs::path> edited;
    std::vector<fs::path> revealed;
    std::vector<std::string> browser_urls;
    // Taken by the recorders and around the waits. The tests read edited and revealed without it,
    // after the answer to the request that filled them has come back.
    std::mutex m_mutex;
    // Signals two different things, a recorded browser address and a job let go, which is why the
    // waits test a condition and the notifications wake all waiters.
    std::condition_variable m_changed;
    bool m_let_go = false;

private:
    std::shared_ptr<Application> m_app;
    std::unique_ptr<AppServer> m_server;
};

// Compares the whole body, so an unexpected extra key fails too. It doesn't stop the test, and the
// label tells which case of a loop went wrong.
void expect_answer(const Answer& got, const Answer& want, const std::string& label) {
    EXPECT_EQ(got.status, want.status) << label << ": " << got.body.dump();
    EXPECT_EQ(got.body, want.body) << label;
}

TEST_F(StatementsApi, StatementsAndOneStatement) {
    // Before anything is read the answer is still 200, with both lists present and empty.
    expect_answer(call("GET", "/api/statements"),
                  {200, Json{{"accounts", Json::array()}, {"statements", Json::array()}}},
                  "nothing read yet");
    seed();
    const Answer list = call("GET", "/api/statements");
    ASSERT_EQ(list.status, 200);
    // The route adds nothing to the summary and takes nothing away; the contents themselves are
    // tested above on each database.
    EXPECT_EQ(list.body, summaries::statements(context->sessions()));
    ASSERT_EQ(list.body["statements"].size(), 3u);
    // January is second: February ends later, and the undated statement comes after both.
    EXPECT_EQ(list.body["statements"][1]["id"], id("hsbc-january.pdf"));
    EXPECT_EQ(list.body["statements"][1]["transactions"], 3) << "a count in the list";

    const Answer one = call("GET", "/api/statements/" + std::to_string(id("hsbc-january.pdf")));
    ASSERT_EQ(one.status, 200);
    ASSERT_TRUE(one.body["transactions"].is_array()) << "the list itself for one statement";
    EXPECT_EQ(one.body["transactions"].size(), 3u);
    EXPECT_EQ(one.body["totals"][0]["category"], "Rent");

    expect_answer(call("GET", "/api/statements/999"), refused(404, NO_SUCH_STATEMENT),
                  "no such statement");
}

// Follows one rules file through its life: absent, started from the sample, shown, edited and
// applied. The store is seeded without rules, so the first change counts start from uncategorised
// transactions.
TEST_F(StatementsApi, CategoryRulesStartedShownEditedAndApplied) {
    seed(false);
    const fs::path rules = extractor::categories::rules_path(home());
    expect_answer(call("GET", "/api/categories"),
                  {200, Json{{"exists", false}, {"rules", Json::array()}, {"problem", nullptr}}},
                  "no rules file");
    // Without a file neither route makes one; both refuse, and the editor is not called. Starting
    // the rules is a separate step.
    expect_answer(call("POST", "/api/categories/edit"), refused(400, NO_RULES_YET), "edit");
    expect_answer(call("POST", "/api/categories/apply"), refused(400, NO_RULES_YET), "apply");
    EXPECT_TRUE(edited.empty());

    // The sample: shell fuel and the direct debits of rent change.
    expect_answer(call("POST", "/api/categories/start"), {200, Json{{"changed", 4}}}, "start");
    // The sample is written out unchanged, so the user's copy keeps whatever comments it has.
    EXPECT_EQ(test::file_text(rules), extractor::categories::sample_text());
    // January accounts for two of the four changes; its card sales match no rule of the sample.
    EXPECT_EQ(categories_of("hsbc-january.pdf"),
              (std::vector<std::string>{"Direct debits", "Fuel and travel", "-"}));
    // An existing file is refused and not overwritten, which protects rules the user has edited.
    expect_answer(call("POST", "/api/categories/start"), refused(400, RULES_EXIST), "again");

    const Answer shown = call("GET", "/api/categories");
    ASSERT_EQ(shown.status, 200);
    EXPECT_EQ(shown.body["exists"], true);
    EXPECT_EQ(shown.body["problem"], nullptr);
    // Rules are listed in file order, which the fixed positions below rely on. A change to the
    // sample's order or length has to be followed here.
    ASSERT_EQ(shown.body["rules"].size(), 10u);
    // A rule built on words has a null pattern. The rule at position 8 below shows the reverse: a
    // pattern, and an empty list of words, not null.
    EXPECT_EQ(
        shown.body["rules"][0],
        (Json{{"category", "Bank charges"},
              {"contains",
               {"bank charge", "account fee", "monthly fee", "overdraft interest", "unpaid item"}},
              {"pattern", nullptr},
              {"direction", "out"}}));
    EXPECT_EQ(shown.body["rules"][2], (Json{{"category", "HMRC"},
                                            {"contains", {"hmrc", "hm revenue"}},
                                            {"pattern", nullptr},
                                            {"direction", "any"}}))
        << "a missing direction is any";
    EXPECT_EQ(shown.body["rules"][8]["pattern"], "^(sumup|zettle|square|stripe)\\b");
    EXPECT_EQ(shown.body["rules"][8]["contains"], Json::array());

    // Editing opens the file and applies nothing, even when it changed.
    std::ofstream(rules) << test::SEED_RULES;
    expect_answer(call("POST", "/api/categories/edit"), {200, Json{{"opened", rules.string()}}},
                  "edit");
    EXPECT_EQ(edited, std::vector<fs::path>{rules});
    // Still the sample's categories, although the file now holds the seeded rules.
    EXPECT_EQ(categories_of("hsbc-january.pdf"),
              (std::vector<std::string>{"Direct debits", "Fuel and travel", "-"}));
    expect_answer(call("POST", "/api/categories/apply"), {200, Json{{"changed", 4}}}, "apply");
    // The same four transactions change again, this time from the sample's names to the seeded
    // ones.
    EXPECT_EQ(categories_of("hsbc-january.pdf"), (std::vector<std::string>{"Rent", "Fuel", "-"}));
    // The count is of categories that differ from before, so applying unchanged rules reports 0.
    expect_answer(call("POST", "/api/categories/apply"), {200, Json{{"changed", 0}}}, "again");
}

// Two kinds of unusable file: valid TOML with a key that a rule may not have, and text that is not
// TOML at all. Showing the rules still answers 200 for the first, so the page can display the
// problem, while applying them is refused.
TEST_F(StatementsApi, RulesThatCannotBeUsedAreShownAndRefused) {
    seed();
    const fs::path rules = extractor::categories::rules_path(home());
    // Opening the stream empties the file first, so the seeded rules are replaced and not added
    // to. The first rule is fine by itself; the second has an unknown key.
    std::ofstream(rules) << "[[rules]]\ncategory = \"Rent\"\ncontains = [\"rent\"]\n\n"
                            "[[rules]]\ncategory = \"Fuel\"\ncontains = [\"shell\"]\n"
                            "colour = \"red\"\n";
    std::string sentence;
    // Takes the sentence from the loader itself, so the test follows its wording. If nothing were
    // thrown the sentence would stay empty, and the assertion below would fail for want of "rule
    // 2".
    try {
        extractor::categories::load_rules(rules);
    } catch (const extractor::categories::CategoryError& e) {
        sentence = e.what();
    }
    ASSERT_NE(sentence.find("rule 2"), std::string::npos) << sentence;
    // One bad rule empties the whole list; the valid first rule is not shown on its own.
    expect_answer(call("GET", "/api/categories"),
                  {200, Json{{"exists", true}, {"rules", Json::array()}, {"problem", sentence}}},
                  "shown");
    expect_answer(call("POST", "/api/categories/apply"),
                  refused(409, "The category rules could not be used: " + sentence), "applied");
    // The categories from seeding survive, so a refused apply leaves the stored ones as they were.
    EXPECT_EQ(categories_of("hsbc-january.pdf"), (std::vector<std::string>{"Rent", "Fuel", "-"}))
        << "nothing changed";

    std::ofstream(rules) << "[[rules]\n";
    const Answer broken = call("GET", "/api/categories");
    EXPECT_EQ(broken.body["rules"], Json::array());
    // Only the start is compared, because the rest comes from the TOML parser.
    EXPECT_TRUE(broken.body["problem"].get<std::string>().starts_with(
        "categories.toml is not valid TOML: "))
        << broken.body;
}

// Two separate obstacles, both answered with 409 but with different sentences and at different
// points: a running job is noticed before anything is written, the run lock only after the sample
// is in place.
TEST_F(StatementsApi, ChangingRulesWaitsForNoJobAndTakesTheRunLock) {
    seed(false);
    const fs::path rules = extractor::categories::rules_path(home());
    hold_a_job();
    expect_answer(call("POST", "/api/categories/start"), refused(409, BUSY_SENTENCE), "job");
    EXPECT_FALSE(fs::exists(rules)) << "nothing written while a job runs";
    let_go();

    {
        // Takes the lock as another run would, until the end of this block. No job is running now,
        // so the refusals inside it come from the lock.
        core::HeldLock held = core::hold(home(), "run");
        const Answer started = call("POST", "/api/categories/start");
        EXPECT_EQ(started.status, 409);
        // The sentence names the holder as recorded in the lock file, so the expectation is built
        // from that text. Trailing line ends are dropped because they are no part of the name.
        std::string holder = test::file_text(home().root() / core::LOCK_FILE_NAME);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\r'))
            holder.pop_back();
        EXPECT_EQ(started.body["error"], core::busy_sentence(holder)) << started.body;
        EXPECT_TRUE(fs::exists(rules)) << "the sample is written before the lock is asked for";
        // Starting again would be refused because the file now exists, so applying is the way on,
        // and it needs the same lock.
        EXPECT_EQ(call("POST", "/api/categories/apply").status, 409);
        // The file was written but no category was, which is why the later apply still has four
        // changes to make.
        EXPECT_EQ(categories_of("hsbc-january.pdf"), (std::vector<std::string>{"-", "-", "-"}));
    }
    expect_answer(call("POST", "/api/categories/apply"), {200, Json{{"changed", 4}}},
                  "a later apply");
    // The lock file is cleared when the rules have been applied.
    EXPECT_EQ(test::file_text(home().root() / core::LOCK_FILE_NAME), "");
}

TEST_F(StatementsApi, ExportsPage) {
    seed();
    const Answer page = call("GET", "/api/exports");
    ASSERT_EQ(page.status, 200) << page.body;
    std::vector<std::string> keys;
    for (const auto& [key, value] : page.body.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "waiting", "statements", "layouts", "google",
                                              "folder"}));
    // Ready are January and the undated statement; February waits for review. Statements are
    // counted here, not transactions.
    EXPECT_EQ(page.body["ready"], (Json{{"documents", 0}, {"statements", 2}}));
    EXPECT_EQ(page.body["waiting"], (Json{{"documents", 0}, {"statements", 1}}));
    EXPECT_EQ(page.body["statements"], summaries::statements(context->sessions())["statements"]);
    // The key is what an export request sends as its layout; the name is for display and is not
    // accepted in its place.
    EXPECT_EQ(page.body["layouts"], Json::parse(R"([{"key":"xero","name":"Xero"},)"
                                                R"({"key":"quickbooks","name":"QuickBooks"},)"
                                                R"({"key":"freeagent","name":"FreeAgent"}])"));
    // SetUp saved a client file in the settings, but nobody has signed in yet.
    EXPECT_EQ(page.body["google"],
              (Json{{"available", true}, {"connected", false}, {"append_after_run", false}}));
    EXPECT_EQ(page.body["folder"], home().exports_dir().string());

    // An unreachable credential store is an error for the whole page. It is not reported as being
    // signed out, which would be a different and wrong answer.
    keychain->set_unreachable("the keyring is locked");
    expect_answer(call("GET", "/api/exports"), refused(500, WENT_WRONG), "credential store");
}

// Each case is turned away with its own sentence and leaves no file behind. A choice that is
// missing or malformed gives 400; one that is well formed but can't be met in the present state
// gives 409.
TEST_F(StatementsApi, ExportRefusals) {
    seed();
    struct Case {
        const char* label;
        // Raw text and not Json, so a case can send text that doesn't parse, or no body at all.
        std::optional<std::string> body;
        Answer want;
    };
    // An array parses but holds no choices, so it counts as a missing choice; text that doesn't
    // parse has its own sentence. A statement must be a whole number in the JSON itself: 2.0 is
    // refused although it equals 2. The two accounts in the bookkeeping case are those of the
    // ready statements, 40-11-22 and 40-33-44.
    const Case cases[] = {
        {"no body", std::nullopt, refused(400, CHOOSE_EXPORT)},
        {"not an object", "[1]", refused(400, CHOOSE_EXPORT)},
        {"not JSON", "{what", refused(400, UNREADABLE)},
        {"unknown what", R"({"what":"files","to":"csv"})", refused(400, CHOOSE_EXPORT)},
        {"unknown to", R"({"what":"values","to":"pdf"})", refused(400, CHOOSE_EXPORT)},
        {"to missing", R"({"what":"values"})", refused(400, CHOOSE_EXPORT)},
        {"statement true", R"({"what":"transactions","to":"csv","statement":true})",
         refused(400, CHOOSE_STATEMENT)},
        {"statement text", R"({"what":"transactions","to":"csv","statement":"2"})",
         refused(400, CHOOSE_STATEMENT)},
        {"statement 2.0", R"({"what":"transactions","to":"csv","statement":2.0})",
         refused(400, CHOOSE_STATEMENT)},
        {"values to bookkeeping", R"({"what":"values","to":"bookkeeping","layout":"xero"})",
         refused(400, VALUES_NOT_BOOKKEEPING)},
        {"no layout", R"({"what":"transactions","to":"bookkeeping"})", refused(400, CHOOSE_LAYOUT)},
        {"unknown layout", R"({"what":"transactions","to":"bookkeeping","layout":"sage"})",
         refused(400, CHOOSE_LAYOUT)},
        {"a name, not a key", R"({"what":"transactions","to":"bookkeeping","layout":"Xero"})",
         refused(400, CHOOSE_LAYOUT)},
        {"several accounts", R"({"what":"transactions","to":"bookkeeping","layout":"xero"})",
         refused(409,
                 "Xero imports one bank account at a time, and these transactions are from 2. "
                 "Choose one account.")},
        {"sheets without a sign-in", R"({"what":"transactions","to":"sheets"})",
         refused(409, store::sheets::NOT_SIGNED_IN)},
    };
    for (const Case& c : cases)
        expect_answer(call("POST", "/api/exports", c.body), c.want, c.label);
    EXPECT_EQ(exports_made(), std::vector<fs::path>{}) << "nothing was exported";

    // The statement is checked before the settings are read.
    std::ofstream(home().config_path()) << "[google\n";
    expect_answer(
        call("POST", "/api/exports",
             std::optional<std::string>(R"({"what":"transactions","to":"csv","statement":true})")),
        refused(400, CHOOSE_STATEMENT), "settings unreadable");
    // The same broken settings, but with a valid request: now they are reached, and the answer is
    // 409 instead of 400.
    EXPECT_EQ(call("POST", "/api/exports", Json{{"what", "values"}, {"to", "csv"}}).status, 409);
}

TEST_F(StatementsApi, ExportsToFilesByteForByte) {
    seed();
    const int64_t jan = id("hsbc-january.pdf");
    // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
    const std::string bom = "\xEF\xBB\xBF";
    const std::string header =
        "date,description,type,category,money_in,money_out,balance,account,bank,"
        "statement_period,file,status\r\n";
    // Pence become pounds with two decimals and no thousands separator, so 100000 is 1000.00. The
    // side without money is blank, not 0.00, and so are the type and a missing category: the card
    // sales have three commas before 250.00.
    const std::string january =
        "2026-01-05,DD LANDLORD RENT,,Rent,,1000.00,4000.00,HSBC UK 40-11-22 ending 6819,"
        "HSBC UK,2026-01-01 to 2026-01-31,hsbc-january.pdf,extracted\r\n"
        "2026-01-12,SHELL HEADINGLEY,,Fuel,,50.00,3950.00,HSBC UK 40-11-22 ending 6819,"
        "HSBC UK,2026-01-01 to 2026-01-31,hsbc-january.pdf,extracted\r\n"
        "2026-01-20,CR CARD SALES,,,250.00,,4200.00,HSBC UK 40-11-22 ending 6819,HSBC UK,"
        "2026-01-01 to 2026-01-31,hsbc-january.pdf,extracted\r\n";

    Answer one = call("POST", "/api/exports",
                      Json{{"what", "transactions"}, {"to", "csv"}, {"statement", jan}});
    ASSERT_EQ(one.status, 200) << one.body;
    // Part of the name varies from one export to the next, so only its start and ending are
    // checked, and the actual name is then used to complete the expected answer.
    const std::string file = one.body["file"];
    EXPECT_TRUE(file.starts_with("transactions-") && file.ends_with(".csv")) << file;
    EXPECT_EQ(one.body, (Json{{"rows", 3},
                              {"left_out", 0},
                              {"repeated", 0},
                              {"file", file},
                              {"url", nullptr},
                              {"layout", nullptr},
                              {"undated", 0}}));
    EXPECT_EQ(test::file_text(home().exports_dir() / file), bom + header + january);

    // Every statement: the one waiting for review is left out unless asked for.
    Answer every = call("POST", "/api/exports", Json{{"what", "transactions"}, {"to", "csv"}});
    // Three rows from January and one from the undated statement. What is left out is counted in
    // statements: February is 1, although it has two transactions.
    EXPECT_EQ(every.body["rows"], 4);
    EXPECT_EQ(every.body["left_out"], 1);
    Answer all = call("POST", "/api/exports",
                      Json{{"what", "transactions"}, {"to", "csv"}, {"include_unreviewed", true}});
    // All three statements: 3 + 2 + 1 = 6 rows.
    EXPECT_EQ(all.body["rows"], 6);
    EXPECT_EQ(all.body["left_out"], 0);
    Answer not_true =
        call("POST", "/api/exports",
             Json{{"what", "transactions"}, {"to", "csv"}, {"include_unreviewed", 1}});
    // The number 1 is not taken for true; the request is accepted and February stays out.
    EXPECT_EQ(not_true.body["left_out"], 1) << "only true counts";

    // A single statement belongs to a single account, so the refusal for several accounts doesn't
    // apply.
    Answer xero = call("POST", "/api/exports",
                       Json{{"what", "transactions"},
                            {"to", "bookkeeping"},
                            {"layout", "xero"},
                            {"statement", jan}});
    ASSERT_EQ(xero.status, 200) << xero.body;
    const std::string xero_file = xero.body["file"];
    EXPECT_TRUE(xero_file.starts_with("transactions-xero-")) << xero_file;
    // The layout comes back as its display name, though the request and the file name use the key.
    EXPECT_EQ(xero.body, (Json{{"rows", 3},
                               {"left_out", 0},
                               {"repeated", 0},
                               {"file", xero_file},
                               {"url", nullptr},
                               {"layout", "Xero"},
                               {"undated", 0}}));
    // This layout has no byte order mark, writes the day first, and puts both directions in one
    // signed column: 100000 pence out becomes -1000.00. The empty columns are still written, so
    // each row has five fields.
    EXPECT_EQ(test::file_text(home().exports_dir() / xero_file),
              "*Date,*Amount,Payee,Description,Reference\r\n"
              "05/01/2026,-1000.00,,DD LANDLORD RENT,\r\n"
              "12/01/2026,-50.00,,SHELL HEADINGLEY,\r\n"
              "20/01/2026,250.00,,CR CARD SALES,\r\n");

    // Values: one row per document; the statement plays no part.
    Answer values =
        call("POST", "/api/exports", Json{{"what", "values"}, {"to", "csv"}, {"statement", 999}});
    // No statement has the number 999, yet the export succeeds.
    ASSERT_EQ(values.status, 200) << values.body;
    const std::string values_file = values.body["file"];
    EXPECT_TRUE(values_file.starts_with("extractions-")) << values_file;
    EXPECT_EQ(values.body["layout"], nullptr);
    EXPECT_EQ(test::file_text(home().exports_dir() / values_file).substr(0, 3), bom);
}

// What is asked for decides between three outcomes: the folder, a refusal because the name can't
// be that of an export, or a 404 because the name is possible but no such export exists.
TEST_F(StatementsApi, OpeningTheFolderOrOneExport) {
    // Removes only an empty folder, so it has to run before anything is exported or written there.
    fs::remove(home().exports_dir());
    expect_answer(call("POST", "/api/exports/open"), {200, Json{{"opened", "folder"}}}, "no body");
    EXPECT_TRUE(fs::is_directory(home().exports_dir())) << "made first";
    expect_answer(call("POST", "/api/exports/open", Json{{"file", nullptr}}),
                  {200, Json{{"opened", "folder"}}}, "null");
    // Here an array is treated as if no file had been named, unlike in an export request, where it
    // is refused.
    expect_answer(call("POST", "/api/exports/open", std::optional<std::string>("[\"a.csv\"]")),
                  {200, Json{{"opened", "folder"}}}, "not an object");

    // An ending in capitals is accepted, and the answer keeps the name as it is written.
    std::ofstream(home().exports_dir() / "Done.CSV") << "x";
    // Exists in the folder and is still refused below, so it is the ending that decides and not
    // whether the file is there.
    std::ofstream(home().exports_dir() / "notes.txt") << "x";
    fs::create_directories(home().exports_dir() / "inner.csv");
    std::ofstream(temp() / "outside.csv") << "x";
    // A link inside the folder with an acceptable name but a target outside it. It is answered
    // like a missing file, as is the folder named inner.csv.
    fs::create_symlink(temp() / "outside.csv", home().exports_dir() / "link.csv");
    // Either kind of slash, a wrong ending, a bare ending, an empty name, values that are not text
    // and a full path. They are refused by the value alone: the full path names a file that
    // exists.
    for (const Json& name :
         {Json("../a.csv"), Json("a.txt"), Json("notes.txt"), Json("sub/a.csv"), Json("..\\a.csv"),
          Json(".csv"), Json(""), Json(5), Json(true), Json((temp() / "outside.csv").string())})
        expect_answer(call("POST", "/api/exports/open", Json{{"file", name}}),
                      refused(400, ONLY_EXPORTS), name.dump());
    for (const char* name : {"gone.csv", "inner.csv", "link.csv"})
        expect_answer(call("POST", "/api/exports/open", Json{{"file", name}}),
                      refused(404, EXPORT_GONE), name);
    expect_answer(call("POST", "/api/exports/open", Json{{"file", "Done.CSV"}}),
                  {200, Json{{"opened", "Done.CSV"}}}, "an export");
    // Three openings of the folder and one of a file, in the order asked. The refusals between
    // them added nothing, so the opener was not called for those.
    EXPECT_EQ(revealed,
              (std::vector<fs::path>{home().exports_dir(), home().exports_dir(),
                                     home().exports_dir(), home().exports_dir() / "Done.CSV"}));
}

TEST_F(StatementsApi, AddingAfterEveryRun) {
    // Only a JSON boolean counts. A number, a text, null, a missing key and an array all get the
    // same sentence.
    for (const char* body : {R"({"on":1})", R"({"on":"true"})", R"({"on":null})", "{}", "[true]"})
        expect_answer(call("PUT", "/api/google/append", std::optional<std::string>(body)),
                      refused(400, SAY_APPEND), body);
    expect_answer(call("PUT", "/api/google/append"), refused(400, SAY_APPEND), "no body");
    // Read back from disk after the refusals, to show that none of them changed the saved setting.
    EXPECT_FALSE(core::config::load(home().config_path()).google.append_after_run);
    expect_answer(call("PUT", "/api/google/append", Json{{"on", true}}),
                  {200, Json{{"append_after_run", true}}}, "on");
    EXPECT_TRUE(core::config::load(home().config_path()).google.append_after_run);
    expect_answer(call("PUT", "/api/google/append", Json{{"on", false}}),
                  {200, Json{{"append_after_run", false}}}, "off");
    const core::AppConfig saved = core::config::load(home().config_path());
    EXPECT_FALSE(saved.google.append_after_run);
    // Changing one setting writes the whole file again, so a value set earlier is checked to have
    // come through.
    EXPECT_EQ(saved.google.client_file, config.google.client_file) << "the rest kept";
}

// The full course of a sign-in. The request starts a job and returns; the job asks for the browser
// and waits; the test plays the browser, and only then can the job end. The kept sign-in is next
// used for a spreadsheet and finally given up.
TEST_F(StatementsApi, GoogleSignInAsAJobThenASpreadsheetAndDisconnecting) {
    seed();
    const Answer started = call("POST", "/api/google/connect");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body["job"]["kind"], "google");
    // Certain at this point, because the job can't finish before the test visits the address it
    // gives out.
    EXPECT_EQ(started.body["job"]["state"], "running");
    EXPECT_EQ(call("POST", "/api/google/connect").status, 409) << "one job at a time";

    std::string address;
    {
        std::unique_lock lock(m_mutex);
        // The address arrives from the job's thread. The condition is tested before waiting, so an
        // address recorded earlier is not missed, and a job that never asks for a browser fails
        // the test after a minute instead of hanging it.
        ASSERT_TRUE(m_changed.wait_for(lock, 60s, [this] { return !browser_urls.empty(); }));
        address = browser_urls.front();
    }
    // Visits the address as a browser would; the first twelve characters of the reply are the
    // status line up to its code.
    EXPECT_EQ(google.play_browser(address).substr(0, 12), "HTTP/1.1 200");
    std::shared_ptr<const Job> job = context->jobs().wait(std::chrono::milliseconds(60000));
    ASSERT_TRUE(job);
    const Json done = job->describe();
    EXPECT_EQ(done["state"], "done") << done;
    EXPECT_EQ(done["result"], (Json{{"connected", true}}));
    // Makes sure the three lines read below exist; further ones are allowed.
    ASSERT_GE(done["lines"].size(), 3u);
    EXPECT_EQ(done["lines"][0], GOOGLE_SIGN_IN_LINE);
    EXPECT_EQ(done["lines"][1], store::sheets::OPENING_BROWSER);
    EXPECT_EQ(done["lines"][2], address) << "the address, for when no browser opens";
    EXPECT_EQ(call("GET", "/api/exports").body["google"]["connected"], true);

    const Answer sheet =
        call("POST", "/api/exports", Json{{"what", "transactions"}, {"to", "sheets"}});
    ASSERT_EQ(sheet.status, 200) << sheet.body;
    std::string sheet_id;
    {
        // The double is used from other threads as well, so its books are read under its own
        // mutex.
        std::lock_guard lock(google.mutex());
        ASSERT_EQ(google.books.size(), 1u);
        sheet_id = google.books.begin()->first;
        // January's three transactions, the undated statement's one and the header. February is
        // left out here too, as in the files.
        EXPECT_EQ(google.books.begin()->second.tabs.at(0).cells.size(), 5u)
            << "a header and four rows";
    }
    // The address is compared with itself because it may go on after the spreadsheet's own; its
    // beginning is checked separately below.
    EXPECT_EQ(sheet.body, (Json{{"rows", 4},
                                {"left_out", 1},
                                {"repeated", 0},
                                {"file", nullptr},
                                {"url", sheet.body["url"]},
                                {"layout", nullptr},
                                {"undated", 0}}));
    EXPECT_TRUE(
        sheet.body["url"].get<std::string>().starts_with(store::sheets::spreadsheet_url(sheet_id)));
    EXPECT_EQ(exports_made(), std::vector<fs::path>{}) << "no file for a spreadsheet";

    expect_answer(call("POST", "/api/google/disconnect"), {200, Json{{"disconnected", true}}},
                  "kept");
    {
        std::lock_guard lock(google.mutex());
        // Disconnecting also tells Google to revoke the access and doesn't just forget it locally.
        EXPECT_EQ(google.revoked.size(), 1u);
    }
    // Disconnecting twice is no error; false says that there was nothing to give up.
    expect_answer(call("POST", "/api/google/disconnect"), {200, Json{{"disconnected", false}}},
                  "none kept");
    EXPECT_FALSE(store::sheets::is_connected());
}

// Starting the sign-in succeeds either way, since the user's refusal comes later. It therefore
// appears in the job's state and not in the status of the request.
TEST_F(StatementsApi, ADeclinedSignInIsTheJobsFailure) {
    {
        // Set before the sign-in starts, so the consent page played below answers with a refusal.
        std::lock_guard lock(google.mutex());
        google.consent_error = "access_denied";
    }
    ASSERT_EQ(call("POST", "/api/google/connect").status, 200);
    std::string address;
    {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, 60s, [this] { return !browser_urls.empty(); }));
        address = browser_urls.front();
    }
    google.play_browser(address);
    const Json done = context->jobs().wait(std::chrono::milliseconds(60000))->describe();
    EXPECT_EQ(done["state"], "failed");
    EXPECT_EQ(done["error"], store::sheets::SIGN_IN_DECLINED);
    // A failed job still has a result, an empty object, so a reader needs no null check.
    EXPECT_EQ(done["result"], Json::object());
    EXPECT_FALSE(store::sheets::is_connected());

    // Nothing is kept at this point, but finding that out takes the credential store, so the
    // answer is an error and not a plain false.
    keychain->set_unreachable("the keyring is locked");
    expect_answer(call("POST", "/api/google/disconnect"), refused(500, WENT_WRONG),
                  "credential store");
}

}  // namespace
}  // namespace corvane::app
