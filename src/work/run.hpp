#pragma once
// The runs both front ends make: reading and extracting under one run
// record, the single-step records of fetching and of reading, the full run
// (inboxes, watched folders, reading and extracting, Google Sheets) and the
// scheduled run. Each starts and finishes its own run record and gives an
// outcome; what a front end says while it works goes through a RunReport,
// so the console prints it and the window's jobs report it, each in its
// own words.
//
// Everything runs on the calling thread, inside the client's keychain
// scope, with a Context that thread may use (work/context.hpp). The caller
// holds the run lock, except for scheduled_run, which takes it itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "extractor/ai.hpp"
#include "fetcher/fetch.hpp"
#include "fetcher/folder_import.hpp"
#include "parser/service.hpp"
#include "store/sheets.hpp"
#include "work/context.hpp"
#include "work/steps.hpp"

namespace corvane::work {

// What reading and extracting did in one pass, with the pass's AI session.
struct Extracted {
    Worked worked;
    std::optional<extractor::AiSession> ai;
    // The figures kept with the run record (run_details).
    core::json::Json details() const;
};

// What a set of inbox readings did, summed once for every caller.
struct FetchTotals {
    int emails_checked = 0;
    int pdfs_saved = 0;
    long long stops = 0;              // emails without a PDF kept as Stop
    bool checks = false;              // any kept as Check
    bool failed = false;              // an inbox ended as failed
    std::vector<std::string> errors;  // every inbox's, in order
    // One object per inbox, in order: inbox, emails_checked,
    // emails_recorded, pdfs_saved, duplicates, rejected, failed.
    core::json::Json inboxes = core::json::Json::array();
};
FetchTotals sum_fetches(const std::vector<fetcher::FetchResult>& results);

// What a front end says while a run works. Called on the run's thread, in
// the order things happen. line() and problem() carry the library's own
// words, alike for both front ends; the other calls carry results for the
// front end to word.
class RunReport {
public:
    virtual ~RunReport() = default;
    // What a step did (a file read, a document extracted, an inbox read).
    virtual void line(const std::string& text) = 0;
    // Something that does not stop the run: a template left out, AI
    // extraction that cannot be used, category rules that were not applied.
    virtual void problem(const std::string& text) = 0;
    // The error line of an inbox that is not read for want of a sign-in:
    // `refused` is Microsoft's sentence when it no longer accepts the kept
    // sign-in, none when nothing is kept. Words that say how to sign in
    // again belong to the front end.
    virtual std::string sign_in_line(const core::InboxConfig& inbox,
                                     const std::optional<std::string>& refused) = 0;
    // Before an inbox is read.
    virtual void reading_inbox(const core::InboxConfig& /*inbox*/) {}
    // The watched folders were scanned (each of its lines already reported).
    virtual void folders_scanned(const fetcher::ImportResult& /*scanned*/) {}
    // Reading and extracting ended: `stops` and `checks` count the pass's
    // verdicts and those of the inboxes read in the same run.
    virtual void extracted(const Extracted& /*done*/, long long /*stops*/, bool /*checks*/) {}
    // A transactions spreadsheet was made (and named in the settings).
    virtual void sheet_made(const store::sheets::Spreadsheet& /*made*/) {}
    // New transactions were appended to Google Sheets.
    virtual void appended(const store::sheets::AppendResult& /*result*/) {}
};

// The templates in use; each note of one left out goes to report.problem().
extractor::TemplateSet templates(const Context& context, RunReport& report);

// Reads and extracts everything waiting for the run `run_id` (none: no run
// record), with the settings' AI session; `fetched` are the inboxes read in
// the same run, whose verdicts count with the pass's.
Extracted parse_and_extract(Context& context, std::optional<int64_t> run_id, RunReport& report,
                            const std::set<int64_t>& redo = {},
                            const std::vector<fetcher::FetchResult>& fetched = {});
// parse_and_extract inside a run record of `kind`, started and finished
// here.
Extracted read_and_extract(Context& context, store::RunKind kind, RunReport& report,
                           const std::set<int64_t>& redo = {});

// One inbox read with what is kept for it now (its app password, or a
// fresh access token for its Microsoft sign-in); one with nothing kept, or
// whose sign-in Microsoft no longer accepts, is not read and its error line
// is report.sign_in_line()'s; another ImapError is "<inbox>: " and its
// sentence.
fetcher::FetchResult fetch_with_saved_sign_in(Context& context, const core::InboxConfig& inbox,
                                              RunReport& report);

// Reads one inbox for a run; none: fetch_with_saved_sign_in.
using InboxReader = std::function<fetcher::FetchResult(const core::InboxConfig&)>;

// Every inbox of `inboxes` in turn: reading_inbox(), the reading, then its
// describe_fetch line.
std::vector<fetcher::FetchResult> fetch_all(Context& context,
                                            const std::vector<core::InboxConfig>& inboxes,
                                            RunReport& report, const InboxReader& read = {});

// What fetching under its own run record did.
struct Fetched {
    std::vector<fetcher::FetchResult> results;
    FetchTotals totals;
};
// fetch_all inside a run record of kind fetch.
Fetched fetch_recorded(Context& context, const std::vector<core::InboxConfig>& inboxes,
                       RunReport& report);

// The parse stage alone inside a run record of kind parse: every file
// waiting (and with `retry` those that failed before), at most `limit`;
// each of its lines is reported.
parser::ParseSummary parse_recorded(Context& context, bool retry, std::optional<int> limit,
                                    RunReport& report);

// Every watched folder scanned in the settings' order (those `take` takes,
// when given), as one result; each report line carries its folder's name
// once. Reports nothing.
fetcher::ImportResult scan_all(Context& context,
                               const std::function<bool(const core::WatchFolder&)>& take = {});

// New transactions appended to the transactions spreadsheet; when the
// settings name none, one is made, its id saved in the settings and
// sheet_made() called (the settings file read afresh, the id set, the
// whole file saved). SheetsError when Google Sheets cannot be used.
store::sheets::AppendResult append_transactions(Context& context, RunReport& report);

// What one full run did.
struct RunOutcome {
    int64_t run_id = 0;
    double seconds = 0;  // from the start of the run to its record finished
    std::vector<fetcher::FetchResult> fetched;
    FetchTotals fetch_totals;
    fetcher::ImportResult scanned;
    Extracted done;
    std::optional<int> sheets_added;  // only when an append succeeded
    long long stops = 0;              // the pass's Stop verdicts and the inboxes'
    bool checks = false;
    // Every inbox's, then the folders', then the reading's, then Google
    // Sheets'.
    std::vector<std::string> errors;
    bool failed = false;          // an inbox or Google Sheets failed
    bool nothing_set_up = false;  // the settings hold no inbox and no watched folder
};

// One full run, recorded as kind run: the `inboxes` given (the front end
// chooses them), every watched folder, reading and extracting, then the
// Sheets append when the settings ask for it. Failures of one source are
// error lines; any other failure reaches the caller, leaving the record
// marked running.
RunOutcome full_run(Context& context, const std::vector<core::InboxConfig>& inboxes,
                    RunReport& report, const InboxReader& read = {});

// One run of a schedule: the settings read again, the client's scope
// entered on the calling thread, the run lock taken as "scheduled run"
// waiting up to RUN_WAIT_SECONDS, then a full run of every inbox. Gives
// none with `busy` set when the lock stayed held (the turn is skipped).
struct ScheduledRun {
    std::optional<RunOutcome> done;
    std::optional<std::string> busy;  // the run lock's sentence
};
ScheduledRun scheduled_run(Context& context, RunReport& report);

}  // namespace corvane::work
