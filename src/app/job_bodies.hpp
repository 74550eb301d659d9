#pragma once
// The window's background work that reads and runs: importing files a
// person chose or dropped, reading one file or one document again, and one
// whole run as the command `run` does it. Each body runs as a job (jobs.hpp)
// on the job's thread, outside the window's gate, with the keychain scope
// of whoever started it; it takes the run lock as a command would and calls
// the run steps the console calls (work/), so a file imported here is read
// exactly as `corvane import` reads it. Progress goes to the job's Report.
//
// Failures: the run lock's Busy, ConfigError and the other KNOWN_PROBLEMS
// reach the job's error in their own words; within a run, an inbox that
// cannot be read, a missing watched folder, a document that fails and a
// Google Sheets failure are error lines of the result and the run record.
// A body that fails after starting its run record leaves it running (the
// next record started marks it interrupted); the run lock is released
// however a body ends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "app/context.hpp"
#include "app/jobs.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/json.hpp"
#include "core/runlock.hpp"

namespace corvane::app {

inline constexpr const char* MADE_SPREADSHEET = "Made a spreadsheet for your transactions.";
inline constexpr const char* SIGN_IN_AGAIN =
    " Choose Change on Inboxes and folders to sign in again.";
inline constexpr const char* NOT_SIGNED_IN_MICROSOFT =
    ": it is not signed in to Microsoft. Choose Change on Inboxes and folders to sign in.";
inline constexpr const char* NO_APP_PASSWORD =
    ": no app password is saved for it. Connect the inbox again to add one.";

// The reading keys, given by reading and extracting: `read` (documents
// read), `needs_review`, `ai_left` (0 without AI), `stops`, `checks`
// (verdicts of the pass), `errors` (the pass's error lines).

// Imports the paths (a folder gives its own PDFs), holding the run lock
// "import" without waiting, then reads and extracts under a run record of
// kind "import" when at least one file was imported. Result: `imported`,
// `duplicates`, `rejected`, and then the reading keys.
core::json::Json import_paths(AppContext& context, const std::vector<std::filesystem::path>& paths,
                              const Report& report);

// Sets collected file `attachment_id` back to waiting (its error cleared)
// and reads and extracts under a run record of kind "parse", holding the
// run lock "import" without waiting. Result: the reading keys.
core::json::Json read_file_again(AppContext& context, int64_t attachment_id, const Report& report);

// Extracts extraction `extraction_id` anew, whatever a person did to it,
// under a run record of kind "extract", holding the run lock "extract"
// without waiting. Result: the reading keys.
core::json::Json read_again(AppContext& context, int64_t extraction_id, const Report& report);

// One whole run, recorded as `corvane run` records it: every inbox of the
// settings through the context's `fetch`, every watched folder, reading
// and extracting, and the append to Google Sheets when the settings ask.
// Waits up to `lock_wait` for the run lock "run" (the run lock's Busy after
// that). Result: `emails`, `saved`, `read`, `needs_review`, `ai_left`,
// `stops`, `checks`, `added`, `errors`, `nothing_set_up`.
core::json::Json run_now(
    AppContext& context, const Report& report,
    std::chrono::milliseconds lock_wait = std::chrono::seconds(core::RUN_WAIT_SECONDS));

// Starts the "import" job of import_paths on the paths and gives its
// description; Busy while a job runs. Called inside in_use, so the job
// takes the client's keychain scope with it.
core::json::Json start_import(AppContext& context, const std::vector<std::filesystem::path>& paths);

}  // namespace corvane::app
