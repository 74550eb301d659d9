#include "work/run.hpp"

#include <chrono>
#include <memory>

#include "connectors/imap.hpp"
#include "connectors/login.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "store/runs.hpp"
#include "work/checks.hpp"

namespace corvane::work {

namespace {

namespace runs = store::runs;

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("work.run");
    return logger;
}

// Finishes the record of a run that Ctrl+C cut short with what it did so
// far; the interruption then goes on to the front end.
void finish_interrupted(const store::SessionFactory& sessions, int64_t run_id,
                        const std::vector<fetcher::FetchResult>& fetched = {}) {
    core::interrupt::DeferInterrupts finishing;
    const runs::SoFar done = runs::so_far(sessions, run_id);
    runs::Finish finish;
    finish.interrupted = true;
    finish.emails_checked = sum_fetches(fetched).emails_checked;
    finish.pdfs_processed = done.pdfs_read;
    finish.fields_extracted = done.values_extracted;
    runs::finish(sessions, run_id, finish);
}

// Runs `work` for the run `run_id`, finishing its record as interrupted
// when Ctrl+C is met.
template <typename Work>
auto recorded(const store::SessionFactory& sessions, int64_t run_id, Work work,
              const std::vector<fetcher::FetchResult>& fetched = {}) {
    try {
        return work();
    } catch (const core::interrupt::Interrupted&) {
        finish_interrupted(sessions, run_id, fetched);
        throw;
    }
}

core::json::Json parse_details(const parser::ParseSummary& s) {
    core::json::Json details = core::json::Json::object();
    details["pages"] = s.pages;
    details["ocr_pages"] = s.ocr_pages;
    details["needs_ocr"] = s.needs_ocr;
    details["encrypted"] = s.encrypted;
    details["corrupt"] = s.corrupt;
    details["too_many_pages"] = s.too_many_pages;
    details["timed_out"] = s.timed_out;
    return details;
}

core::json::Json inbox_details(const fetcher::FetchResult& r) {
    core::json::Json inbox = core::json::Json::object();
    inbox["inbox"] = r.inbox;
    inbox["emails_checked"] = r.emails_checked;
    inbox["emails_recorded"] = r.emails_recorded;
    inbox["pdfs_saved"] = r.pdfs_saved;
    inbox["duplicates"] = r.duplicates;
    inbox["rejected"] = r.rejected;
    inbox["failed"] = r.failed;
    return inbox;
}

}  // namespace

core::json::Json Extracted::details() const {
    return run_details(worked.summary, ai ? &*ai : nullptr);
}

FetchTotals sum_fetches(const std::vector<fetcher::FetchResult>& results) {
    FetchTotals totals;
    for (const fetcher::FetchResult& r : results) {
        totals.emails_checked += r.emails_checked;
        totals.pdfs_saved += r.pdfs_saved;
        totals.stops += r.stops;
        totals.checks = totals.checks || r.checks > 0;
        totals.failed = totals.failed || r.failed;
        totals.errors.insert(totals.errors.end(), r.errors.begin(), r.errors.end());
        totals.inboxes.push_back(inbox_details(r));
    }
    return totals;
}

extractor::TemplateSet templates(const Context& context, RunReport& report) {
    auto [set, notes] = templates_for(context.home());
    for (const std::string& note : notes)
        report.problem(note);
    return std::move(set);
}

Extracted parse_and_extract(Context& context, std::optional<int64_t> run_id, RunReport& report,
                            const std::set<int64_t>& redo,
                            const std::vector<fetcher::FetchResult>& fetched) {
    extractor::TemplateSet set = templates(context, report);
    const core::AppConfig& config = context.config();
    Extracted result;
    auto [session, problem] = ai_session(config, context.factories().ai_client);
    if (problem)
        report.problem(*problem);
    result.ai = std::move(session);

    result.worked = work::read_and_extract(
        context.sessions(), context.home(), config, run_id, set,
        [&context, &config] { return context.factories().worker(config); },
        result.ai ? &*result.ai : nullptr, redo);
    core::interrupt::check();

    long long stops = result.worked.summary.stops;
    bool checks = result.worked.summary.checks > 0;
    for (const fetcher::FetchResult& inbox : fetched) {
        stops += inbox.stops;
        checks = checks || inbox.checks > 0;
    }
    report.extracted(result, stops, checks);
    return result;
}

Extracted read_and_extract(Context& context, store::RunKind kind, RunReport& report,
                           const std::set<int64_t>& redo) {
    int64_t run_id = runs::start(context.sessions(), kind);
    Extracted done = recorded(context.sessions(), run_id,
                              [&] { return parse_and_extract(context, run_id, report, redo, {}); });
    runs::Finish finish;
    finish.pdfs_processed = done.worked.parsed.documents;
    finish.fields_extracted = done.worked.summary.fields;
    finish.errors = done.worked.errors;
    finish.details = done.details();
    runs::finish(context.sessions(), run_id, finish);
    return done;
}

fetcher::FetchResult fetch_with_saved_sign_in(Context& context, const core::InboxConfig& inbox,
                                              RunReport& report) {
    std::optional<std::string> why;
    std::optional<std::string> secret;
    try {
        secret = connectors::login::secret(inbox);
    } catch (const connectors::SignInNeeded& e) {
        why = report.sign_in_line(inbox, std::string(e.what()));
    } catch (const connectors::ImapError& e) {
        why = inbox.name + ": " + e.what();
    }
    if (!why && !secret)
        why = report.sign_in_line(inbox, std::nullopt);
    if (why)
        return fetcher::not_read(inbox, *why);
    std::unique_ptr<fetcher::EmailChecks> checks = register_email_checks();
    return fetcher::fetch_inbox(context.sessions(), context.home(), inbox, context.config().limits,
                                *secret, *checks);
}

namespace {

// fetch_all into `results`, which keeps the inboxes read when Ctrl+C ends
// the rest.
void fetch_each(Context& context, const std::vector<core::InboxConfig>& inboxes, RunReport& report,
                const InboxReader& read, std::vector<fetcher::FetchResult>& results) {
    for (const core::InboxConfig& inbox : inboxes) {
        core::interrupt::check();
        report.reading_inbox(inbox);
        results.push_back(read ? read(inbox) : fetch_with_saved_sign_in(context, inbox, report));
        report.line(describe_fetch(results.back()));
    }
}

}  // namespace

std::vector<fetcher::FetchResult> fetch_all(Context& context,
                                            const std::vector<core::InboxConfig>& inboxes,
                                            RunReport& report, const InboxReader& read) {
    std::vector<fetcher::FetchResult> results;
    fetch_each(context, inboxes, report, read, results);
    return results;
}

Fetched fetch_recorded(Context& context, const std::vector<core::InboxConfig>& inboxes,
                       RunReport& report) {
    Fetched done;
    int64_t run_id = runs::start(context.sessions(), store::RunKind::fetch);
    recorded(
        context.sessions(), run_id, [&] { fetch_each(context, inboxes, report, {}, done.results); },
        done.results);
    done.totals = sum_fetches(done.results);
    runs::Finish finish;
    finish.emails_checked = done.totals.emails_checked;
    finish.pdfs_processed = done.totals.pdfs_saved;
    finish.errors = done.totals.errors;
    finish.failed = done.totals.failed;
    finish.details = core::json::Json::object({{"inboxes", done.totals.inboxes}});
    runs::finish(context.sessions(), run_id, finish);
    return done;
}

parser::ParseSummary parse_recorded(Context& context, bool retry, std::optional<int> limit,
                                    RunReport& report) {
    const store::SessionFactory& sessions = context.sessions();
    int64_t run_id = runs::start(sessions, store::RunKind::parse);
    parser::ParseSummary summary;
    {
        parser::ParserWorker worker = context.factories().worker(context.config());
        InterruptibleParser reader(worker);
        summary = recorded(sessions, run_id, [&] {
            return parser::parse_pending(sessions, context.home(), context.config(), reader, retry,
                                         limit);
        });
    }
    for (const std::string& line : summary.lines)
        report.line(line);
    runs::Finish finish;
    finish.pdfs_processed = summary.documents;
    finish.errors = summary.errors;
    finish.details = parse_details(summary);
    runs::finish(sessions, run_id, finish);
    return summary;
}

fetcher::ImportResult scan_all(Context& context,
                               const std::function<bool(const core::WatchFolder&)>& take) {
    fetcher::ImportResult all;
    const core::AppConfig& config = context.config();
    for (const core::WatchFolder& folder : config.watch_folders) {
        core::interrupt::check();
        if (take && !take(folder))
            continue;
        fetcher::ImportResult one =
            fetcher::scan_folder(context.sessions(), context.home(), config.limits, folder);
        all.checked += one.checked;
        all.imported += one.imported;
        all.duplicates += one.duplicates;
        all.unchanged += one.unchanged;
        all.waiting += one.waiting;
        all.rejected += one.rejected;
        all.errors.insert(all.errors.end(), one.errors.begin(), one.errors.end());
        // The line of a folder that cannot be found names the folder itself.
        const std::string lead = folder.name + ": ";
        for (const std::string& line : one.lines)
            all.lines.push_back(line.starts_with(lead) ? line : lead + line);
    }
    return all;
}

store::sheets::AppendResult append_transactions(Context& context, RunReport& report) {
    store::sheets::SheetsClient client = context.factories().sheets_client(context.config());
    if (context.config().google.transactions_sheet.empty()) {
        store::sheets::Spreadsheet made = store::sheets::create_transactions_sheet(client);
        context.change_settings(
            [&made](core::AppConfig& config) { config.google.transactions_sheet = made.id; });
        report.sheet_made(made);
    }
    store::sheets::AppendResult result = store::sheets::append_new_transactions(
        context.sessions(), client, context.config().google.transactions_sheet);
    report.appended(result);
    return result;
}

RunOutcome full_run(Context& context, const std::vector<core::InboxConfig>& inboxes,
                    RunReport& report, const InboxReader& read) {
    const core::AppConfig& config = context.config();
    RunOutcome outcome;
    outcome.nothing_set_up = config.inboxes.empty() && config.watch_folders.empty();
    const auto started = std::chrono::steady_clock::now();
    outcome.run_id = runs::start(context.sessions(), store::RunKind::run);
    recorded(
        context.sessions(), outcome.run_id,
        [&] {
            fetch_each(context, inboxes, report, read, outcome.fetched);
            if (!config.watch_folders.empty()) {
                outcome.scanned = scan_all(context);
                for (const std::string& line : outcome.scanned.lines)
                    report.line(line);
                report.folders_scanned(outcome.scanned);
            }
            outcome.done = parse_and_extract(context, outcome.run_id, report, {}, outcome.fetched);
        },
        outcome.fetched);

    outcome.fetch_totals = sum_fetches(outcome.fetched);
    outcome.stops = outcome.done.worked.summary.stops + outcome.fetch_totals.stops;
    outcome.checks = outcome.done.worked.summary.checks > 0 || outcome.fetch_totals.checks;
    outcome.errors = outcome.fetch_totals.errors;
    outcome.failed = outcome.fetch_totals.failed;
    outcome.errors.insert(outcome.errors.end(), outcome.scanned.errors.begin(),
                          outcome.scanned.errors.end());
    outcome.errors.insert(outcome.errors.end(), outcome.done.worked.errors.begin(),
                          outcome.done.worked.errors.end());
    if (context.config().google.append_after_run) {
        try {
            outcome.sheets_added = static_cast<int>(append_transactions(context, report).added());
        } catch (const store::sheets::SheetsError& e) {
            outcome.errors.push_back(std::string("Google Sheets: ") + e.what());
            outcome.failed = true;
        }
    }
    core::json::Json details = core::json::Json::object();
    details["inboxes"] = outcome.fetch_totals.inboxes;
    details["imported"] = outcome.scanned.imported;
    const core::json::Json read_details = outcome.done.details();
    for (const auto& [key, value] : read_details.items())
        details[key] = value;
    details["sheets_added"] = outcome.sheets_added.value_or(0);
    runs::Finish finish;
    finish.emails_checked = outcome.fetch_totals.emails_checked;
    finish.pdfs_processed = outcome.done.worked.parsed.documents;
    finish.fields_extracted = outcome.done.worked.summary.fields;
    finish.errors = outcome.errors;
    finish.failed = outcome.failed;
    finish.details = details;
    runs::finish(context.sessions(), outcome.run_id, finish);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

ScheduledRun scheduled_run(Context& context, RunReport& report) {
    context.reload();
    core::keychain::ScopeGuard scope(context.client().scope());
    ScheduledRun run;
    std::optional<core::HeldLock> lock;
    try {
        lock.emplace(core::hold(context.home(), "scheduled run", core::LOCK_FILE_NAME,
                                std::chrono::seconds(core::RUN_WAIT_SECONDS)));
    } catch (const core::Busy& busy) {
        log().info("Scheduled run skipped: {}", busy.what());
        run.busy = busy.what();
        return run;
    }
    run.done = full_run(context, context.config().inboxes, report);
    return run;
}

}  // namespace corvane::work
