#pragma once
// The front door both front ends export through, so an export from the
// window and one from the command line come out the same: the values read
// from documents, or bank transactions, to a CSV file, to a new Google
// spreadsheet, or (transactions) to a file for bookkeeping software.
// Nothing is said to the person here; each front end words the returned
// Exported its own way. Runs on the caller's thread, takes no lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/home.hpp"
#include "store/accounting.hpp"
#include "store/database.hpp"
#include "store/export.hpp"
#include "store/sheets.hpp"

namespace corvane::work::exports {

struct Exported {
    int64_t rows = 0;  // for a bookkeeping file: the dated rows written
    int64_t left_out = 0;
    int64_t repeated = 0;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> url;
    std::optional<std::string> layout;  // the bookkeeping program's name
    int64_t undated = 0;
};

// A bookkeeping file asked for with transactions of more than one account
// (a statement without an account counting as one more).
class SeveralAccounts : public core::ConfigError {
public:
    SeveralAccounts(std::string layout, int count);
    const std::string& layout() const { return m_layout; }
    int count() const { return m_count; }

private:
    std::string m_layout;
    int m_count;
};

// Gives a signed-in Sheets client; called only when a spreadsheet is about
// to be written, so a CSV export never needs Google.
using SheetsClientFactory = std::function<store::sheets::SheetsClient()>;

inline constexpr const char* TO_SHEETS = "sheets";

// `to` TO_SHEETS: a new spreadsheet ("Veltrane values, {now_label}", tab
// "Values"; `output` unused); anything else: a CSV file at output_path.
Exported values(const store::SessionFactory& sessions, const core::Home& home,
                const std::string& to, const SheetsClientFactory& sheets_client,
                const std::optional<std::filesystem::path>& output = {},
                const store::ValuesFilter& filter = {});

// Applies the category rules first (their error stops the export), then:
// with a layout, a bookkeeping file whatever `to` says (SeveralAccounts for
// more than one account); else `to` TO_SHEETS a new spreadsheet
// ("Veltrane transactions, {now_label}", tab "Transactions"); else a CSV.
Exported transactions(const store::SessionFactory& sessions, const core::Home& home,
                      const std::string& to, const SheetsClientFactory& sheets_client,
                      const store::TransactionsFilter& filter = {},
                      const store::accounting::Layout* layout = nullptr,
                      const std::optional<std::filesystem::path>& output = {});

// The local time as "%d %b %Y %H:%M" with English month names, whatever
// the locale ("05 Jan 2025 14:30").
std::string now_label();
// `output` when given, else `fallback`; ConfigError "{path} is a folder.
// Give a file name for the CSV." when that path is a folder.
std::filesystem::path output_path(const std::optional<std::filesystem::path>& output,
                                  const std::filesystem::path& fallback);

}  // namespace corvane::work::exports
