// The Statements screen's two answers through the window's real server and
// context: GET /api/statements over 200 statements of 20 accounts, and GET
// /api/statements/ID of one statement of 5,000 transactions; beside the
// sqlite3 program running the same queries on the same database and
// writing the same JSON with its own json functions, in the same run. Each
// request is a new connection, as the pages make them; each sqlite3 run is
// a new process. The ratios printed at the end are ours over sqlite3's
// (aim: 2 at most).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/context.hpp"
#include "app/raw_client.hpp"
#include "app/routes.hpp"
#include "app/statements_api.hpp"
#include "app/statements_rows.hpp"
#include "core/config.hpp"
#include "core/process.hpp"
#include "store/connection.hpp"
#include "temp_folder.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

// Compares two JSON answers fetched over HTTP with the same queries run by the sqlite3 program.
// served() builds one Served on first use: a temporary home, its database rows, and a running
// server over them. Each benchmark hands measure() a lambda that calls get() or sqlite3() on that
// object, and measure() leaves the mean seconds in seconds_each under a short name. Once the
// benchmarks have run, main() has ratio() pair those names up and print the results.
constexpr const char* TOKEN = "bench-session-token";
// 20 accounts of 10 statements give the 200 in the label that main() prints, and BIG gives its
// 5,000. The labels are fixed text, so they have to be changed along with these numbers.
constexpr int ACCOUNTS = 20;
constexpr int PER_ACCOUNT = 10;
constexpr int EACH = 25;
constexpr int BIG = 5000;

// The statements list: one ordered pass over the statements, a grouped
// count of their transactions, each account's entry from its newest.
constexpr const char* LIST_SQL = R"(
WITH counts AS (SELECT statement_id, COUNT(*) AS n FROM transactions GROUP BY statement_id),
ordered AS (
  SELECT s.extraction_id AS eid, a.filename AS file, s.bank AS bank, c.account_name AS name,
    c.sort_code AS sort_code, c.last_four_digits AS last_four, s.period_start AS period_start,
    s.period_end AS period_end, s.balance_check_passed AS passed, e.status AS status,
    s.account_id AS account_id, c.bank AS account_bank, s.closing_balance AS closing,
    COALESCE(k.n, 0) AS n,
    ROW_NUMBER() OVER (ORDER BY s.period_end IS NULL, s.period_end DESC, s.extraction_id DESC)
      AS place,
    ROW_NUMBER() OVER (PARTITION BY s.account_id
      ORDER BY s.period_end IS NULL, s.period_end DESC, s.extraction_id DESC) AS newest
  FROM statements s JOIN extractions e ON e.id = s.extraction_id
  JOIN attachments a ON a.id = s.attachment_id LEFT JOIN accounts c ON c.id = s.account_id
  LEFT JOIN counts k ON k.statement_id = s.id),
tallies AS (SELECT account_id, COUNT(*) AS statements,
  SUM(status = 'needs_review') AS waiting FROM ordered GROUP BY account_id)
SELECT json_object(
  'accounts', (SELECT json_group_array(json(x)) FROM (
    SELECT json_object('bank', o.account_bank, 'name', o.name, 'sort_code', o.sort_code,
      'last_four', o.last_four, 'balance', o.closing, 'balance_on', o.period_end,
      'latest', o.period_end, 'statements', t.statements, 'waiting', t.waiting) AS x
    FROM ordered o JOIN tallies t ON t.account_id = o.account_id
    WHERE o.account_id IS NOT NULL AND o.newest = 1 ORDER BY o.place)),
  'statements', (SELECT json_group_array(json(y)) FROM (
    SELECT json_object('id', eid, 'file', file, 'bank', bank, 'name', name,
      'sort_code', sort_code, 'last_four', last_four, 'period_start', period_start,
      'period_end', period_end, 'transactions', n,
      'passed', CASE WHEN passed IS NULL THEN NULL WHEN passed THEN json('true')
        ELSE json('false') END, 'status', status) AS y
    FROM ordered ORDER BY place)));
)";

// One statement with its transactions in order and its category totals.
std::string one_sql(int64_t id) {
    // The id is matched against extraction_id, which is also the id shown in the answer. It is
    // appended as a formatted integer, so it needs no quoting. SQLite has no boolean type, hence
    // json('true') and json('false') where a bare comparison would print 1 or 0. In the totals,
    // "category IS NULL" is 0 or 1 and so puts the uncategorised group last; the others go by
    // money out, then money in, and ties fall to the category that appears first in the statement.
    return R"(
SELECT json_object('id', s.extraction_id, 'file', a.filename, 'bank', s.bank,
  'name', c.account_name, 'sort_code', c.sort_code, 'last_four', c.last_four_digits,
  'period_start', s.period_start, 'period_end', s.period_end,
  'transactions', (SELECT json_group_array(json(t)) FROM (
    SELECT json_object('date', date, 'description', description, 'in', money_in,
      'out', money_out, 'balance', balance,
      'ok', CASE WHEN balance_ok IS NULL THEN NULL WHEN balance_ok THEN json('true')
        ELSE json('false') END, 'category', category) AS t
    FROM transactions WHERE statement_id = s.id ORDER BY position, id)),
  'passed', CASE WHEN s.balance_check_passed IS NULL THEN NULL
    WHEN s.balance_check_passed THEN json('true') ELSE json('false') END,
  'status', e.status, 'opening', s.opening_balance, 'closing', s.closing_balance,
  'total_in', s.total_in, 'total_out', s.total_out,
  'totals', (SELECT json_group_array(json(g)) FROM (
    SELECT json_object('category', category, 'count', n, 'in', i, 'out', o) AS g FROM (
      SELECT category, COUNT(*) AS n, SUM(money_in) AS i, SUM(money_out) AS o,
        MIN(position) AS first FROM transactions WHERE statement_id = s.id GROUP BY category)
    ORDER BY category IS NULL, o DESC, i DESC, first)))
FROM statements s JOIN extractions e ON e.id = s.extraction_id
JOIN attachments a ON a.id = s.attachment_id LEFT JOIN accounts c ON c.id = s.account_id
WHERE s.extraction_id = )" +
           std::to_string(id) + ";";
}

// Members are destroyed in reverse order, so the server goes before the application and context it
// works with, and the folder goes last. The context is optional because it can be built only once
// the constructor has filled the home it opens.
struct Served {
    bench::TempFolder folder;
    std::optional<app::AppContext> context;
    std::shared_ptr<app::Application> application;
    std::unique_ptr<app::AppServer> server;
    // The id that write_statement_rows() returns; the request path and one_sql() both use it, so
    // the two sides answer for the same statement.
    int64_t big = 0;

    Served() {
        const core::Home home(folder.path() / "home");
        home.ensure();
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        big = test::write_statement_rows(sessions, ACCOUNTS, PER_ACCOUNT, EACH, BIG);
        // The sessions that wrote the rows are closed before the context opens the same home.
        sessions.dispose();
        context.emplace(home);
        app::RouteTable table;
        app::statements_routes(table, *context);
        app::Application::Parts parts;
        parts.routes = table.build();
        parts.around = app::around(*context);
        parts.client_check = app::client_guard(*context);
        // Must be the token that get() sends in its cookie.
        parts.session_token = TOKEN;
        application = std::make_shared<app::Application>(std::move(parts));
        server = std::make_unique<app::AppServer>(application);
        server->start();
    }
    ~Served() {
        // The server stops first, so that no request is being answered from a context already
        // closed.
        server->stop();
        context->close();
    }

    std::size_t get(const std::string& path) const {
        // The client lives for one call, so connecting is part of the time measured.
        test::RawClient client(server->port());
        const test::RawAnswer answer =
            client.exchange(test::raw_request("GET", path,
                                              {"Host: 127.0.0.1:" + std::to_string(server->port()),
                                               std::string("Cookie: corvane_session=") + TOKEN}));
        // A refusal or an error page would be quick to send and would pass for a good time, so
        // anything but 200 throws, and measure() turns that into a failed benchmark.
        if (answer.status != 200)
            throw std::runtime_error(path + " answered " + std::to_string(answer.status));
        return answer.body.size();
    }
    std::size_t sqlite3(const std::string& sql) const {
        core::SpawnOptions options;
        // The query is passed as one argument with no shell between, so its quotes and line breaks
        // need no escaping.
        options.argv = {"/usr/bin/sqlite3", (folder.path() / "home" / "corvane.db").string(), sql};
        options.discard_stdin = true;
        core::RunResult result = core::run_process(options, std::chrono::seconds(60));
        if (!result.status.success())
            throw std::runtime_error("sqlite3 failed: " + result.err);
        // sqlite3 ends a row with a newline, so this size is one byte more than the JSON itself.
        return result.out.size();
    }
};

Served& served() {
    // If the constructor throws, the static stays unset and the next call tries again; measure()
    // calls this inside its try block. The destructor runs at exit, after main() has returned.
    static Served s;
    return s;
}

// Mean seconds per iteration by name. An entry appears only when its benchmark ran to the end, and
// a repeated run overwrites it.
std::map<std::string, double> seconds_each;

template <typename Run>
void measure(benchmark::State& state, const std::string& name, Run run) {
    double total = 0;
    std::size_t bytes = 0;
    try {
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            bytes = run(served());
            total +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    } catch (const std::exception& e) {
        // Returning here leaves no entry in seconds_each, so ratio() prints nothing for a pair in
        // which one side failed.
        state.SkipWithError(e.what());
        return;
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    // A total of 0.1 seconds over 50 iterations is stored as 0.002.
    seconds_each[name] = total / static_cast<double>(state.iterations());
}

void BM_StatementsList(benchmark::State& state) {
    measure(state, "list", [](const Served& s) { return s.get("/api/statements"); });
}
void BM_StatementsListSqlite3(benchmark::State& state) {
    measure(state, "list sqlite3", [](const Served& s) { return s.sqlite3(LIST_SQL); });
}
void BM_OneStatement(benchmark::State& state) {
    measure(state, "one",
            [](const Served& s) { return s.get("/api/statements/" + std::to_string(s.big)); });
}
void BM_OneStatementSqlite3(benchmark::State& state) {
    measure(state, "one sqlite3", [](const Served& s) { return s.sqlite3(one_sql(s.big)); });
}

// Real time is needed in all four: the work is done by the server or a child process, and the CPU
// time of this thread would miss it. The fixed count makes both sides of a ratio a mean over 50
// runs.
BENCHMARK(BM_StatementsList)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatementsListSqlite3)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStatement)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStatementSqlite3)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void ratio(const char* what, const std::string& ours, const std::string& theirs) {
    // count() comes first because operator[] would insert a zero for a missing name, as when a
    // filter left one benchmark out. With 0.003 and 0.002 seconds the line reads 3.00 ms, 2.00 ms
    // and 1.50.
    if (seconds_each.count(ours) && seconds_each.count(theirs))
        std::printf("%s: %.2f ms / sqlite3 %.2f ms = %.2f\n", what, seconds_each[ours] * 1000,
                    seconds_each[theirs] * 1000, seconds_each[ours] / seconds_each[theirs]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize() has already taken out the flags it knows, so whatever is left is a mistake, and
    // nothing is run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    ratio("GET /api/statements, 200 statements", "list", "list sqlite3");
    ratio("GET /api/statements/ID, 5,000 transactions", "one", "one sqlite3");
    benchmark::Shutdown();
    return 0;
}
