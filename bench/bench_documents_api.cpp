// GET /api/documents for 10,000 collected files through the window's own
// server, beside the sqlite3 program reading the same database with the
// same joins and writing the same JSON with its own json functions, in the
// same run (aim: 2 times at most). Both answers are compared once, row by
// row, before anything is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <httplib.h>

#include "app/context.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/process.hpp"
#include "run_tool.hpp"
#include "store/connection.hpp"
#include "support/listing_rows.hpp"
#include "support/memory_keychain.hpp"
#include "temp_folder.hpp"

namespace {

using namespace corvane;
using core::json::Json;

// Listing fills a temporary data folder with rows, closes the sessions that wrote them and starts
// the application server on the same database, all on the first call of listing(). get_list
// fetches the list over loopback HTTP, and the sqlite3 program runs the saved query against the
// database file. The server's benchmark first calls same_answers and gives up with an error if the
// two lists differ, so its figure stands for equal work. Both benchmarks then use the one Listing,
// which stops the server when the process exits.
constexpr int FILES = 10'000;
// The server is given this as its session token and get_list sends it back in the cookie, so both
// must use the same string.
constexpr const char* TOKEN = "bench-session-token";

// The Documents list as one statement of sqlite3's own.
constexpr const char* LIST_QUERY = R"(
WITH f AS (
  SELECT extraction_id, COUNT(*) AS total, COUNT(value) AS found,
         json_group_array(value) FILTER (WHERE value IS NOT NULL) AS vals
  FROM (SELECT extraction_id, value FROM fields ORDER BY extraction_id, position)
  GROUP BY extraction_id),
t AS (SELECT statement_id, COUNT(*) AS n FROM transactions GROUP BY statement_id)
SELECT json_group_array(json(r)) FROM (
 SELECT json_object(
  'file_id', a.id, 'id', e.id, 'file', a.filename, 'from', m.sender,
  'origin', CASE WHEN a.source = 'folder' THEN a.origin END,
  'pages', a.page_count, 'imported', a.created_at,
  'kind', CASE WHEN e.id IS NULL THEN 'file' WHEN s.id IS NOT NULL THEN 'statement'
          ELSE 'document' END,
  'read_by', CASE WHEN e.id IS NULL THEN NULL WHEN s.id IS NOT NULL THEN s.bank || ' statement'
             ELSE coalesce(tp.name, 'No template fits') END,
  'status', coalesce(e.status, a.status),
  'passed', json(CASE WHEN s.balance_check_passed IS NULL THEN 'null'
                      WHEN s.balance_check_passed THEN 'true' ELSE 'false' END),
  'found', CASE WHEN e.id IS NULL THEN NULL
           WHEN s.id IS NOT NULL THEN json_object('transactions', coalesce(t.n, 0))
           ELSE json_object('values', coalesce(f.found, 0), 'of', coalesce(f.total, 0)) END,
  'values', json(CASE WHEN e.id IS NULL OR s.id IS NOT NULL THEN '[]'
                      ELSE coalesce(f.vals, '[]') END),
  'problem', a.error,
  'check', CASE WHEN c.id IS NULL THEN NULL
           ELSE json_object('id', c.attachment_id, 'verdict', c.verdict, 'titles', json('[]'),
                            'decided', json(CASE WHEN c.decision IS NULL THEN 'false'
                                                 ELSE 'true' END)) END) AS r
 FROM attachments a
 LEFT JOIN emails m ON m.id = a.email_id
 LEFT JOIN extractions e ON e.attachment_id = a.id
 LEFT JOIN statements s ON s.extraction_id = e.id
 LEFT JOIN templates tp ON tp.id = e.template_id
 LEFT JOIN f ON f.extraction_id = e.id
 LEFT JOIN t ON t.statement_id = s.id
 LEFT JOIN payment_checks c ON c.attachment_id = a.id
 ORDER BY a.created_at DESC, a.id DESC);
)";

// One data folder of FILES read invoices and the window's server on it.
struct Listing {
    // Declared first because home and query are built from its path. Being destroyed last, it also
    // outlives everything that keeps files in it.
    bench::TempFolder folder;
    // Installed ahead of the application context, so that keychain use during the run stays in
    // memory.
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope()};
    core::Home home{folder.path() / "data"};
    // The routes are built from a reference to the context, so it is declared before the
    // application and the server and is destroyed after them.
    std::unique_ptr<app::AppContext> context;
    std::shared_ptr<app::Application> application;
    std::unique_ptr<app::AppServer> server;
    std::filesystem::path query = folder.path() / "list.sql";

    Listing() {
        home.ensure();
        core::AppConfig config;
        // The context below is given only the home, so the settings are put on disk before it is
        // made.
        core::config::save(config, home.config_path());
        store::SessionFactory sessions = store::open_database(config, home);
        test::write_listing_rows(sessions, FILES);
        // The sessions that wrote the rows are closed before the context opens the database for
        // itself.
        sessions.dispose();
        // Saved as a file so that the sqlite3 program can be told to .read it, instead of taking
        // the whole statement as an argument.
        core::write_file_atomic(query, LIST_QUERY);
        context = std::make_unique<app::AppContext>(home);
        app::Application::Parts parts;
        parts.routes = app::routes(*context);
        parts.around = app::around(*context);
        parts.session_token = TOKEN;
        application = std::make_shared<app::Application>(std::move(parts));
        server = std::make_unique<app::AppServer>(application);
        // Started last, once the rows, routes and token are in place. get_list asks the running
        // server for its port.
        server->start();
    }
    // The server stops before the context closes, since a request still being answered would use
    // the context.
    ~Listing() {
        server->stop();
        context->close();
    }
    std::filesystem::path database() const { return home.root() / "corvane.db"; }
};

// Looks along the path once and keeps the result, so the timed loop does not search again each
// round. If nothing is found, the bare name is left for the launch to try.
std::string sqlite3() {
    static const std::string path = [] {
        const auto found = core::find_on_path("sqlite3");
        return found ? found->string() : std::string("sqlite3");
    }();
    return path;
}

Listing& listing() {
    static Listing l;
    return l;
}

std::string get_list() {
    // A new client for each call, so every timed request includes making its connection.
    httplib::Client client("127.0.0.1", listing().server->port());
    client.set_read_timeout(std::chrono::minutes(2));
    const auto answer = client.Get(
        "/api/documents", httplib::Headers{{"Cookie", std::string(app::COOKIE) + "=" + TOKEN}});
    // An error page would otherwise be timed as if it were the list. The message carries the
    // status and body, or the transport error when no answer came.
    if (!answer || answer->status != 200)
        throw std::runtime_error("GET /api/documents failed: " +
                                 (answer ? std::to_string(answer->status) + " " + answer->body
                                         : httplib::to_string(answer.error())));
    return answer->body;
}

// The two answers with the collection times left out, which each side
// writes in its own form.
bool same_answers(std::string* why) {
    core::SpawnOptions options;
    options.argv = {sqlite3(), "-readonly", listing().database().string(),
                    ".read " + listing().query.string()};
    options.discard_stdin = true;
    const auto result = core::run_process(options, std::chrono::minutes(2));
    auto theirs = core::json::parse(result.out);
    auto ours = core::json::parse(get_list());
    // The exit status is not looked at: a failed sqlite3 run shows up here as output that does not
    // parse or does not hold 10,000 rows. The count also has to be settled before rows are indexed
    // below.
    if (!theirs || !ours || theirs->size() != static_cast<std::size_t>(FILES)) {
        *why = "sqlite3 gave no list of every file";
        return false;
    }
    for (std::size_t i = 0; i < ours->size(); ++i) {
        (*ours)[i].erase("imported");
        (*theirs)[i].erase("imported");
        // Parsed values are compared, so spacing and escaping may differ. Rows are matched by
        // position, so both sides must also sort alike: newest first, then by descending id.
        if ((*ours)[i] != (*theirs)[i]) {
            *why = "row " + std::to_string(i) + " differs: " + (*ours)[i].dump() + " against " +
                   (*theirs)[i].dump();
            return false;
        }
    }
    return true;
}

void BM_DocumentsListOverTheWindowsServer(benchmark::State& state) {
    std::string why;
    // This first use also builds the listing and starts the server, so neither cost falls inside
    // the timed loop.
    if (!same_answers(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = get_list().size();
    state.counters["bytes"] = static_cast<double>(bytes);
}
// Real time, because the work is done on the server's threads and CPU time of the calling thread
// would miss it. The same holds for the child process below.
BENCHMARK(BM_DocumentsListOverTheWindowsServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration launches the program anew, so process start-up is part of the figure. It opens
// the database read-only, as the server still has the same file open.
void BM_TheSameListFromTheSqlite3Program(benchmark::State& state) {
    for (auto _ : state)
        bench::run_tool(state, {sqlite3(), "-readonly", listing().database().string(),
                                ".read " + listing().query.string()});
}
BENCHMARK(BM_TheSameListFromTheSqlite3Program)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
