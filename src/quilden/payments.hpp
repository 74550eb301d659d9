#pragma once
// Checking a payment run before it goes to the bank: a CSV file with one
// line per payment, its columns found by their headings, every line's bank
// details checked against the register as an invoice's are. The file is
// read and never kept: a run keeps its file name and each line's masked
// details, verdict and alerts, with one audit entry, all committed
// together.
//
// In a namespace of its own: its limits and `check` share names with the
// key file's and the audit chain's. Any thread may call these, each with
// its own sessions.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "quilden/sealing.hpp"
#include "quilden/verdicts.hpp"
#include "store/database.hpp"

namespace corvane::quilden::payments {

inline constexpr uint64_t FILE_LIMIT = 5242880;  // bytes
inline constexpr std::size_t ROW_LIMIT = 5000;   // payment lines
// The heading line is looked for among this many first records.
inline constexpr std::size_t HEADING_SEARCH = 10;
// The shortest plain name that may match a supplier's by its beginning.
inline constexpr std::size_t NAME_PREFIX = 8;
// The longest payee and reference kept, in characters.
inline constexpr std::size_t PAYEE_LIMIT = 200;
inline constexpr std::size_t FILE_NAME_LIMIT = 255;

// The names each field's column is found by, fields and names in order.
struct Heading {
    std::string_view field;
    std::vector<std::string_view> names;
};
extern const std::vector<Heading> HEADINGS;

// Dropped from the end of a plain name.
inline constexpr std::string_view COMPANY_WORDS[] = {"limited", "ltd", "plc", "llp", "co", "uk"};

inline constexpr std::string_view NO_TABLE_SAID =
    "No column headed with a sort code and account number, or an IBAN, was found, so this does "
    "not look like a payment run. The file needs a heading line naming its columns.";
inline constexpr std::string_view NO_PAYMENTS_SAID =
    "The file has headings but no payments below them.";
inline const std::string TOO_MANY_SAID = "The file has more than " + std::to_string(ROW_LIMIT) +
                                         " payments, more than a payment run would.";

class PaymentFileError : public core::UserError {
public:
    explicit PaymentFileError(const std::string& sentence) : core::UserError(sentence) {}
};

// The finding for one payment line.
struct RowCheck {
    int row = 0;        // its CSV record number, every record counted from 1
    std::string payee;  // cleaned, at most PAYEE_LIMIT characters
    std::string shown;  // masked details; empty when they are not valid
    // Signed pence as read: a refund of "-50.00" is -5000. None when the
    // cell is empty or not a finite decimal that fits.
    std::optional<int64_t> amount;
    std::string reference;
    store::Verdict verdict = store::Verdict::clear;  // stop, check or clear
    std::optional<int64_t> supplier_id;
    std::optional<std::string> supplier;
    std::vector<Alert> alerts;

    friend bool operator==(const RowCheck&, const RowCheck&) = default;
};

struct RunCheck {
    std::string file_name;
    // Each field found and its heading as written (trimmed): exact names
    // first in field order, then names found within headings in column order.
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<RowCheck> rows;

    int stops() const;
    int checks() const;
};

// A stored run without its lines.
struct StoredRun {
    int64_t id = 0;
    core::TimePoint checked_at;
    std::string file_name;
    std::string checked_by;
    int stops = 0;
    int checks = 0;
};

// The table of a run's text before any line is checked: its columns and
// each payment line's record number and cells (trimmed) by field.
struct Line {
    int row = 0;
    std::vector<std::pair<std::string, std::string>> values;  // field, cell

    std::string value(std::string_view field) const;
};
struct Table {
    std::vector<std::pair<std::string, std::string>> columns;
    std::vector<Line> lines;
};
// Throws PaymentFileError with its sentence.
Table find_table(std::string_view text);

// A heading or name as compared: case-folded, every run of characters
// other than a-z and 0-9 one space, trimmed.
std::string plain_heading(std::string_view heading);
// A name for matching by name: case-folded, "&" as "and", only a-z, 0-9
// and spaces kept, trailing COMPANY_WORDS dropped, words joined with
// nothing between.
std::string plain_name(std::string_view name);
// Whole pence from an amount cell: "£", commas, whitespace and "GBP" taken
// out, then an exact decimal rounded half to even; the sign kept.
std::optional<int64_t> amount_in_pence(std::string_view cell);

// The file's text (UTF-8, else Windows-1252), reading at most FILE_LIMIT
// bytes and never waiting on a FIFO or device; PaymentFileError otherwise.
std::string read_file(const std::filesystem::path& path);

// Checks every line and stores the run, its lines and its audit entry in
// one commit; gives the new run's id and what was found. PaymentFileError
// when the text is not a payment run, with nothing stored; a database
// failure stores nothing either.
std::pair<int64_t, RunCheck> check(const store::SessionFactory& sessions, const Seal& seal,
                                   std::string_view file_name, std::string_view text,
                                   std::string_view who);

// Every stored run, newest first.
std::vector<StoredRun> runs(const store::SessionFactory& sessions);
// A stored run and its lines in row order, each with its supplier's name
// as the register holds it now; none when there is no such run.
std::optional<std::pair<StoredRun, std::vector<RowCheck>>> run_rows(
    const store::SessionFactory& sessions, int64_t run_id);

}  // namespace corvane::quilden::payments
