#pragma once
// The console's side of the run machinery (work/run.hpp): what it prints
// while a run works and when it ends. Every function here runs on the
// command's thread with the command's State; the callers hold the run lock.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/main.hpp"
#include "connectors/claude.hpp"
#include "store/sheets.hpp"
#include "work/run.hpp"

namespace corvane::cli {

// A Claude client for the `[ai]` model: with the key saved in the keychain
// (ClaudeError when none is saved), or with `key` when given (one being
// checked before it is saved).
connectors::claude::ClaudeClient make_ai_client(const core::AppConfig& config,
                                                std::optional<std::string> key = std::nullopt);

// A Google Sheets client signed in with the saved Google sign-in;
// SheetsError when there is no usable client file or sign-in.
store::sheets::SheetsClient make_sheets_client(const core::AppConfig& config);

// A run's report as the console prints it: lines on standard output,
// problems on standard error, and the console's hints of what to run next.
class ConsoleReport final : public work::RunReport {
public:
    void line(const std::string& text) override;
    void problem(const std::string& text) override;
    std::string sign_in_line(const core::InboxConfig& inbox,
                             const std::optional<std::string>& refused) override;
    void folders_scanned(const fetcher::ImportResult& scanned) override;
    void extracted(const work::Extracted& done, long long stops, bool checks) override;
    void sheet_made(const store::sheets::Spreadsheet& made) override;
    void appended(const store::sheets::AppendResult& result) override;
};

// work::read_and_extract inside a run record of `kind`, printed, then the
// hint to review when anything needs it.
work::Extracted read_and_extract(State& state, store::RunKind kind,
                                 const std::set<int64_t>& redo = {});

// New transactions appended to the transactions spreadsheet, printed;
// SheetsError when Google Sheets cannot be used.
store::sheets::AppendResult append_transactions(State& state);

// One full run, printed; false when a whole source (an inbox or Google
// Sheets) could not be used. The caller holds the run lock.
bool full_run(State& state, const std::vector<std::string>& inbox_names);
// One run of the schedule, on the scheduler's thread; never throws.
void scheduled_run(State& state);

}  // namespace corvane::cli
