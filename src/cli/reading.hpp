#pragma once
// The run machinery the reading commands share. Every function here runs
// on the command's thread with the command's State; the callers hold the
// run lock.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/main.hpp"
#include "connectors/claude.hpp"
#include "core/json.hpp"
#include "extractor/ai.hpp"
#include "extractor/service.hpp"
#include "extractor/templates.hpp"
#include "fetcher/fetch.hpp"
#include "fetcher/folder_import.hpp"
#include "parser/service.hpp"
#include "store/sheets.hpp"

namespace corvane::cli {

// A Claude client for the `[ai]` model: with the key saved in the keychain
// (ClaudeError when none is saved), or with `key` when given (one being
// checked before it is saved).
connectors::claude::ClaudeClient make_ai_client(const core::AppConfig& config,
                                                std::optional<std::string> key = std::nullopt);

// A Google Sheets client signed in with the saved Google sign-in;
// SheetsError when there is no usable client file or sign-in.
store::sheets::SheetsClient make_sheets_client(const core::AppConfig& config);

// What reading and extracting did in one run.
struct Extracted {
    parser::ParseSummary parsed;
    extractor::ExtractSummary summary;
    std::optional<extractor::AiSession> ai;
    std::vector<std::string> errors;  // parse, extract, then the category and AI lines
    // The figures kept with the run record.
    core::json::Json details() const;
};

// The templates in use; a note for each that could not be loaded goes to
// standard error.
extractor::TemplateSet templates(State& state);

// Reads and extracts everything waiting for the run `run_id`, printing
// what was done; `fetched` are the inboxes read in the same run.
Extracted parse_and_extract(State& state, std::optional<int64_t> run_id,
                            const std::set<int64_t>& redo = {},
                            const std::vector<fetcher::FetchResult>& fetched = {});
// parse_and_extract inside a run record of `kind`.
Extracted read_and_extract(State& state, std::string_view kind, const std::set<int64_t>& redo = {});

// Every watched folder scanned in the settings' order, as one result; each
// report line carries its folder's name.
fetcher::ImportResult scan_all(State& state);

// New transactions appended to the transactions spreadsheet (made, and
// named in the settings, the first time); SheetsError when Google Sheets
// cannot be used.
store::sheets::AppendResult append_transactions(State& state);

// One full run; false when a whole source (an inbox or Google Sheets)
// could not be used. The caller holds the run lock.
bool full_run(State& state, const std::vector<std::string>& inbox_names);
// One run of the schedule, on the scheduler's thread; never throws.
void scheduled_run(State& state);

}  // namespace corvane::cli
