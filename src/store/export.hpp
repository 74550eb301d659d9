#pragma once
// What leaves the system as tables: the values read from documents (one row
// per document) and the transactions read from bank statements (one row per
// transaction), typed once (dates, local date-times, whole pence, decimals)
// and written by each output its own way; here as CSV files (UTF-8 with a
// byte order mark, CRLF rows, every data cell escaped against formulas).
//
// Only accepted work leaves by default (extraction "extracted" or
// "approved"); work needing review is left out and counted unless asked for.
// Each builder opens one reading unit of work and never writes to the
// database; database and file errors pass to the caller. Any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/decimal.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::store {

// Column kinds, as the words tables and writers use.
struct ColumnKind {
    static constexpr std::string_view TEXT = "text";
    static constexpr std::string_view DATE = "date";
    static constexpr std::string_view DATETIME = "datetime";
    static constexpr std::string_view MONEY = "money";
    static constexpr std::string_view NUMBER = "number";
    static constexpr std::string_view SCORE = "score";
};

// A local date-time without a zone.
using LocalTime = std::chrono::local_seconds;
struct Pence {
    int64_t value = 0;
    bool operator==(const Pence&) const = default;
};
// A score from 0 to 1 in hundredths (0.87 is 87).
struct Score {
    int hundredths = 0;
    bool operator==(const Score&) const = default;
};
// An empty cell, text (also a stored text that could not be read as its
// column's kind), a date, a local date-time, whole pence, a decimal or a
// score.
using Cell =
    std::variant<std::monostate, std::string, Date, LocalTime, Pence, core::Decimal, Score>;

struct Table {
    std::vector<std::string> header;
    std::vector<std::string> kinds;  // one ColumnKind word per column
    std::vector<std::vector<Cell>> rows;
    int64_t left_out = 0;  // needing review, not included
    int64_t repeated = 0;  // transactions another statement of the account gave
};

struct TransactionRow {
    std::optional<Date> date;
    std::string description;
    std::string type;  // empty when the statement printed none
    int64_t money_in = 0;
    int64_t money_out = 0;
    std::optional<int64_t> balance;
    std::string account;  // account_label(); empty without an account
    std::optional<int64_t> account_id;
    std::string bank;
    std::string period;  // "YYYY-MM-DD to YYYY-MM-DD" when both are known
    std::string file;
    std::string status;  // the status label
    std::string hash;
    std::string category;
    int64_t statement_id = 0;  // the statement's extraction number

    // The twelve cells of TRANSACTION_COLUMNS, in order.
    std::vector<Cell> values() const;
};

struct ExportResult {
    std::filesystem::path path;
    int64_t rows = 0;
    int64_t left_out = 0;
    int64_t repeated = 0;
};

inline const std::array<std::pair<std::string_view, std::string_view>, 6> FIXED_COLUMNS{{
    {"file", ColumnKind::TEXT},
    {"received", ColumnKind::DATETIME},
    {"sender", ColumnKind::TEXT},
    {"subject", ColumnKind::TEXT},
    {"template", ColumnKind::TEXT},
    {"status", ColumnKind::TEXT},
}};
inline const std::array<std::string_view, 12> TRANSACTION_COLUMNS{
    "date",    "description", "type", "category",         "money_in", "money_out",
    "balance", "account",     "bank", "statement_period", "file",     "status"};
inline const std::array<std::string_view, 12> TRANSACTION_KINDS{
    ColumnKind::DATE,  ColumnKind::TEXT,  ColumnKind::TEXT,  ColumnKind::TEXT,
    ColumnKind::MONEY, ColumnKind::MONEY, ColumnKind::MONEY, ColumnKind::TEXT,
    ColumnKind::TEXT,  ColumnKind::TEXT,  ColumnKind::TEXT,  ColumnKind::TEXT};
// The statuses that leave by default.
inline constexpr std::array<ExtractionStatus, 2> READY{ExtractionStatus::extracted,
                                                       ExtractionStatus::approved};
// "extracted", "approved", "needs review"; any other status as stored.
std::string status_label(ExtractionStatus status);
inline constexpr std::string_view READ_BY_AI = "read by AI";

struct ValuesFilter {
    std::optional<std::string> template_name;
    std::optional<int64_t> run_id;
    bool include_unreviewed = false;
    bool with_confidence = false;
};

struct TransactionsFilter {
    std::optional<int64_t> statement_id;
    // Last four digits equal; or the account's name contains it, or its bank
    // equals it, both without regard to case as a LIKE pattern ("%", "_").
    std::optional<std::string> account;
    bool include_unreviewed = false;
};

struct TransactionRows {
    std::vector<TransactionRow> rows;
    int64_t left_out = 0;
    int64_t repeated = 0;
};

Table field_table(const SessionFactory& sessions, const ValuesFilter& filter = {});
TransactionRows transaction_rows(const SessionFactory& sessions,
                                 const TransactionsFilter& filter = {});
Table transaction_table(const SessionFactory& sessions, const TransactionsFilter& filter = {});

// Build the table and write it to `path` (write_csv).
ExportResult export_csv(const SessionFactory& sessions, const std::filesystem::path& path,
                        const ValuesFilter& filter = {});
ExportResult export_transactions_csv(const SessionFactory& sessions,
                                     const std::filesystem::path& path,
                                     const TransactionsFilter& filter = {});

// Writes `table`: missing folders made, the file written whole through a
// temporary file beside it and renamed over any earlier one (so a failure
// never leaves half a file), readable as the umask allows. UTF-8 with a
// byte order mark; the header as it is, then each row's cells as text by
// kind and through safe_cell. Throws std::system_error.
void write_csv(const Table& table, const std::filesystem::path& path);

// One CSV line (CRLF-terminated) of fields, quoted where they hold a comma,
// a double quote, CR or LF. Shared by the bookkeeping layouts.
std::string csv_line(const std::vector<std::string>& fields);
// Writes `text` to `path` the way write_csv does (folders, temporary file,
// rename, ordinary permissions).
void write_export_file(const std::filesystem::path& path, std::string_view text);

// The formula escape: text beginning with "=", "+", "-", "@", a tab or a CR
// that is not a plain number (ASCII: optional "-", digits, optionally a
// point and digits) gets an apostrophe in front.
std::string safe_cell(std::string_view text);
// A cell as CSV text by its column's kind: money by pence_text, a date
// "YYYY-MM-DD", a date-time "YYYY-MM-DD HH:MM", a score with two places, a
// decimal as written, text as it is; empty for none. Not yet escaped.
std::string cell_text(const Cell& cell);
// Empty for none; else the bank, the sort code (when known) and "ending"
// with the last four digits, joined by single spaces.
std::string account_label(const std::optional<Account>& account);
// "-" when negative, whole pounds, a point, two-digit pence: 123456 is
// "1234.56", -5 is "-0.05".
std::string pence_text(int64_t pence);
// A stored UTC time as the computer's local time, without zone.
LocalTime local_time(TimePoint t);

// "extractions-YYYYmmdd-HHMMSS.csv" and "transactions-YYYYmmdd-HHMMSS.csv"
// in `exports_folder`, by the local time now.
std::filesystem::path default_path(const std::filesystem::path& exports_folder);
std::filesystem::path default_transactions_path(const std::filesystem::path& exports_folder);
// The local time now as "%Y%m%d-%H%M%S".
std::string file_time_now();

}  // namespace corvane::store
