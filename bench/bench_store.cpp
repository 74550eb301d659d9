// Opening and migrating a fresh database, then 10,000 attachment rows in
// one unit of work: through the store's layer, and the same work through
// the bare sqlite3 C API, in one run so the two can be compared.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/tables.hpp"
#include "temp_folder.hpp"

namespace {

// Times the same job done twice over: create a database file, set up the schema, insert ROWS
// attachments in one transaction, and close. ours() goes through a SessionFactory and a Session,
// while bare() makes each sqlite3 call itself. Both read their strings from one shared Fixture and
// start each iteration in an empty temporary folder, made and removed with the clock paused.
constexpr int ROWS = 10000;

// Three parallel lists: index i in each belongs to the same attachment.
struct Fixture {
    std::vector<std::string> filenames;
    std::vector<std::string> paths;
    std::vector<std::string> hashes;
    Fixture() {
        for (int i = 0; i < ROWS; ++i) {
            // Multiplying by an odd constant gives each row its own value, padded with zeros to 64
            // hex digits. Row 1 ends in 9e3779b1. Even row 9,999 stays far below 64 bits, so
            // nothing wraps, and the first two digits used in the path are "00" for each row.
            std::string hash =
                fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761u);
            filenames.push_back(fmt::format("invoice-{}.pdf", i));
            paths.push_back(fmt::format("attachments/2024/{}/{}.pdf", hash.substr(0, 2), hash));
            // Moved last, because the path above still needs the hash.
            hashes.push_back(std::move(hash));
        }
    }
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

using corvane::bench::TempFolder;

void ours(benchmark::State& state) {
    // Taken before the loop, so that building the strings is not timed.
    const Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TempFolder>();
        state.ResumeTiming();

        corvane::store::SessionFactory sessions = corvane::store::open_database(
            corvane::core::AppConfig{}, corvane::core::Home(folder->path()));
        {
            corvane::store::Session s = sessions();
            for (int i = 0; i < ROWS; ++i) {
                corvane::store::Attachment a;
                a.source = corvane::store::Source::folder;
                a.filename = f.filenames[i];
                a.stored_path = f.paths[i];
                a.sha256 = f.hashes[i];
                a.size = 1000 + i;
                a.status = corvane::store::AttachmentStatus::fetched;
                s.insert(a);
            }
            s.commit();
        }
        // Closing is inside the timed part, as it is in bare(), and comes before the folder is
        // removed.
        sessions.dispose();

        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    // Counts rows only, although the time also covers opening, migrating and closing.
    state.SetItemsProcessed(state.iterations() * ROWS);
}

// Throws the connection's latest error text when a result is not the one wanted. Most calls want
// SQLITE_OK; a finished insert gives SQLITE_DONE instead.
void check(sqlite3* db, int rc, int want = SQLITE_OK) {
    if (rc != want)
        throw std::runtime_error(sqlite3_errmsg(db));
}

void bare(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<TempFolder>();
        state.ResumeTiming();

        sqlite3* db = nullptr;
        std::string path = (folder->path() / "corvane.db").string();
        // NOMUTEX leaves out the connection's own locking, so one thread at a time may use it.
        check(db, sqlite3_open_v2(path.c_str(), &db,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                  nullptr));
        sqlite3_busy_timeout(db, 5000);
        // These run before any BEGIN: inside a transaction SQLite ignores foreign_keys and cannot
        // switch to WAL.
        check(db, sqlite3_exec(db,
                               "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; "
                               "PRAGMA busy_timeout=5000",
                               nullptr, nullptr, nullptr));
        // The same schema: every table and the version row, in one transaction.
        check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        // The tables come from the store's own schema, so a change there reaches both benchmarks.
        for (const auto& t : corvane::store::schema::tables()) {
            for (const auto& sql :
                 corvane::store::schema::create_statements(corvane::store::Dialect::sqlite, t))
                check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
        }
        // The version is written out here and does not follow the schema by itself.
        check(db, sqlite3_exec(db,
                               "INSERT INTO \"meta\" (\"key\", \"value\") VALUES "
                               "('schema_version', '9')",
                               nullptr, nullptr, nullptr));
        check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));

        // One transaction for all the rows; without it each insert would be a commit of its own.
        check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        sqlite3_stmt* stmt = nullptr;
        const char* sql =
            "INSERT INTO \"attachments\" (\"email_id\", \"source\", \"filename\", "
            "\"stored_path\", \"sha256\", \"size\", \"page_count\", \"status\", \"error\", "
            "\"created_at\", \"parsed_at\", \"ocr_pages\", \"source_path\", \"origin\") "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
        for (int i = 0; i < ROWS; ++i) {
            // Must outlive the step below, since it is bound without a copy. The fixture's strings
            // last for the whole run.
            std::string now = corvane::core::format_stored_time(corvane::core::utcnow());
            sqlite3_bind_null(stmt, 1);
            sqlite3_bind_text(stmt, 2, "folder", -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 3, f.filenames[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 4, f.paths[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(stmt, 5, f.hashes[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(stmt, 6, 1000 + i);
            sqlite3_bind_null(stmt, 7);
            sqlite3_bind_text(stmt, 8, "fetched", -1, SQLITE_STATIC);
            sqlite3_bind_null(stmt, 9);
            sqlite3_bind_text(stmt, 10, now.c_str(), -1, SQLITE_STATIC);
            // Parameters 11 to 14 are parsed_at, ocr_pages, source_path and origin.
            for (int k = 11; k <= 14; ++k)
                sqlite3_bind_null(stmt, k);
            check(db, sqlite3_step(stmt), SQLITE_DONE);
            // A statement that has been stepped must be reset before it can be bound again for the
            // next row.
            sqlite3_reset(stmt);
        }
        // Finalized before the close, because sqlite3_close_v2() keeps a connection alive while it
        // still has statements.
        sqlite3_finalize(stmt);
        check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        sqlite3_close_v2(db);

        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

}  // namespace

BENCHMARK(bare)->Name("bare_sqlite3/open_migrate_insert_10000")->Unit(benchmark::kMillisecond);
BENCHMARK(ours)->Name("store/open_migrate_insert_10000")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
