#pragma once
// Run records: one `runs` row per piece of collecting, reading or
// extracting work, with its times, counts, outcome and error lines. Each
// call opens and commits its own unit of work; the runs it returns are plain
// values. Callers that start a run hold the run lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::store::runs {

// Marks every run still running as interrupted (its finishing time stays
// empty) and inserts a new running run of `kind` started now, committed
// together; gives the new run's id. Database errors pass on.
int64_t start(const SessionFactory& sessions, RunKind kind);

struct Finish {
    int emails_checked = 0;
    int pdfs_processed = 0;
    int fields_extracted = 0;
    std::vector<std::string> errors{};  // the run's error lines
    bool failed = false;
    std::optional<core::json::Json> details{};  // an object, or none
    bool interrupted = false;                   // cut short by Ctrl+C
};

// What a run cut short has done so far, from what it left in the
// database: the files whose reading was recorded since it started, and
// the values found in its extractions.
struct SoFar {
    int pdfs_read = 0;
    int values_extracted = 0;
};
SoFar so_far(const SessionFactory& sessions, int64_t run_id);

// Finishes the run: the time now, the counts, `errors` the number of error
// lines, the status (interrupted when interrupted, else failed when
// failed, else errors with any error line, else ok), and the details object with `errors`
// (last) set to the lines each scrubbed of registered secrets. Commits, logs one information line,
// and gives the finished run. An id with no run is a fault of the program (std::logic_error).
Run finish(const SessionFactory& sessions, int64_t run_id, const Finish& outcome);

// The newest run by id, of any kind or of one of `kinds`; none when none.
std::optional<Run> latest(const SessionFactory& sessions);
std::optional<Run> latest_of(const SessionFactory& sessions, const std::vector<RunKind>& kinds);
// At most `limit` runs, newest first.
std::vector<Run> recent(const SessionFactory& sessions, int limit = 20);
std::optional<Run> get(const SessionFactory& sessions, int64_t run_id);

// The run's details as an object: empty text counts as "{}", and text that
// is not JSON, or JSON that is not an object, gives an empty object. Never
// fails on what it finds.
core::json::Json details(const Run& run);

// How stored details are written: ", " and ": " separators, every non-ASCII
// character as a \u escape.
std::string write_details(const core::json::Json& details);

}  // namespace corvane::store::runs
