// 100,000 bank transactions in the built-in database, written as the
// transactions CSV: through export_transactions_csv, and the same rows read
// in one query through the bare sqlite3 C API and written as the same bytes,
// in one run so the two can be compared (rows/s; aim: within 2x).

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "store/connection.hpp"
#include "store/export.hpp"
#include "store/tables.hpp"
#include "temp_folder.hpp"

namespace {

// Data fills one temporary database on the first call of data(), and both benchmarks read it and
// write a CSV of their own beside it. One goes through the store's export function. The other
// opens the database file with the C API, runs a single joined query and builds the whole text in
// memory before writing it. The comparison holds only while the query, header, blank-cell rules
// and row order of the second match those of the export.
constexpr int ROWS = 100000;

using corvane::bench::TempFolder;

struct Data {
    // Declared before the sessions, so that it is destroyed after them and the folder outlasts the
    // open database.
    TempFolder folder;
    std::optional<corvane::store::SessionFactory> sessions;
    Data() {
        using namespace corvane::store;
        sessions.emplace(
            open_database(corvane::core::AppConfig{}, corvane::core::Home(folder.path())));
        Session s = (*sessions)();
        Attachment a;
        a.source = Source::folder;
        a.filename = "statement.pdf";
        a.sha256 = std::string(64, 'a');
        a.status = AttachmentStatus::parsed;
        s.insert(a);
        Account account;
        account.key = "k";
        account.bank = "Northbank";
        account.account_name = "Current";
        account.sort_code = "12-34-56";
        account.last_four_digits = "5678";
        s.insert(account);
        Extraction x;
        x.attachment_id = a.id;
        x.template_fingerprint = "fp";
        x.method = Method::statement;
        // The query below takes only extracted and approved extractions, so another status here
        // would leave it without rows.
        x.status = ExtractionStatus::extracted;
        s.insert(x);
        Statement st;
        st.extraction_id = x.id;
        st.attachment_id = a.id;
        st.account_id = account.id;
        st.bank = "Northbank";
        s.insert(st);
        for (int i = 0; i < ROWS; ++i) {
            Transaction t;
            t.statement_id = st.id;
            t.account_id = account.id;
            t.position = i;
            // Days stop at 28, so every month gives a valid date: row 30 is 3 July 2026. Dates do
            // not rise with position, so the export has real sorting to do.
            t.date = Date{std::chrono::year(2026), std::chrono::month(1 + i % 12),
                          std::chrono::day(1 + i % 28)};
            t.description = fmt::format("Card payment {} to shop, ref {}", i, i * 7);
            // Amounts are in pence and every third row is money in: row 3 has 0.03 in, row 4 has
            // 0.04 out. Row 0 has neither, which exercises the blank cells. The balance is simply
            // i * 11 and is not a running total of these amounts.
            t.money_in = i % 3 ? 0 : i;
            t.money_out = i % 3 ? i : 0;
            t.balance = i * 11;
            // The product is taken in 64 bits and does not overflow for 100,000 rows, so each row
            // gets a different hash, padded to 64 hex digits.
            t.hash = fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761u);
            s.insert(t);
        }
        s.commit();
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_ExportTransactionsCsv(benchmark::State& state) {
    Data& d = data();
    auto path = d.folder.path() / "store.csv";
    for (auto _ : state)
        benchmark::DoNotOptimize(corvane::store::export_transactions_csv(*d.sessions, path).rows);
    // This kind of counter is multiplied by the iterations and divided by the time, so the rows of
    // one iteration are enough: 10 iterations in 2 s give 500,000 rows/s.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(ROWS),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

// The sign is written apart from the digits because integer division would lose it: -5 / 100 is 0,
// yet the text must be -0.05. 1234 gives 12.34.
std::string pence(int64_t p) {
    return fmt::format("{}{}.{:02}", p < 0 ? "-" : "", (p < 0 ? -p : p) / 100,
                       (p < 0 ? -p : p) % 100);
}

void BM_BareSqliteSameBytes(benchmark::State& state) {
    Data& d = data();
    auto db_path = d.folder.path() / "corvane.db";
    auto path = d.folder.path() / "bare.csv";
    for (auto _ : state) {
        // Opening the database and preparing the statement happen inside the loop, so every
        // iteration pays for them.
        sqlite3* db = nullptr;
        sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(
            db,
            "SELECT t.date, t.description, t.type, t.category, t.money_in, t.money_out, t.balance, "
            "c.bank, c.sort_code, c.last_four_digits, s.bank, a.filename, e.status "
            "FROM transactions t JOIN statements s ON s.id = t.statement_id "
            "JOIN extractions e ON e.id = s.extraction_id JOIN attachments a ON a.id = "
            "s.attachment_id "
            "LEFT JOIN accounts c ON c.id = s.account_id WHERE e.status IN ('extracted', "
            "'approved') "
            "ORDER BY c.key, t.date, s.period_start, s.extraction_id, t.position",
            -1, &stmt, nullptr);
        // The text starts with a UTF-8 byte order mark and ends its header line with CRLF. Both
        // count towards the output being byte for byte the same.
        std::string out =
            "\xEF\xBB\xBF"
            "date,description,type,category,money_in,money_out,balance,account,bank,"
            "statement_period,file,status\r\n";
        // A NULL column comes back as a null pointer and becomes an empty string. The text is
        // copied because SQLite's pointer does not outlast the next step.
        auto text = [&](int col) {
            const unsigned char* t = sqlite3_column_text(stmt, col);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        std::vector<std::string> fields;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // A zero amount is left blank, but a balance is blank only when NULL, so row 0 has two
            // empty amounts and a balance of 0.00. The account cell reads "Northbank 12-34-56
            // ending 5678". The period is empty because the seeded statement sets none.
            fields = {text(0),
                      text(1),
                      text(2),
                      text(3),
                      sqlite3_column_int64(stmt, 4) ? pence(sqlite3_column_int64(stmt, 4)) : "",
                      sqlite3_column_int64(stmt, 5) ? pence(sqlite3_column_int64(stmt, 5)) : "",
                      sqlite3_column_type(stmt, 6) == SQLITE_NULL
                          ? ""
                          : pence(sqlite3_column_int64(stmt, 6)),
                      text(7) + " " + text(8) + " ending " + text(9),
                      text(10),
                      "",
                      text(11),
                      text(12)};
            // Cells and lines go through the store's own functions, so their escaping is the same
            // on both sides. safe_cell works on the bare value, before csv_line joins the fields.
            for (auto& f : fields)
                f = corvane::store::safe_cell(f);
            out += corvane::store::csv_line(fields);
        }
        // The statement goes first, as sqlite3_close refuses to close a connection that still has
        // one.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        // The temporary stream is closed at the end of this statement, so writing the file out is
        // timed too. Binary mode keeps the CRLF endings as they are.
        std::ofstream(path, std::ios::binary) << out;
    }
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(ROWS),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ExportTransactionsCsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSqliteSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
