/*
 * Carries out the four kinds of background work and turns each outcome into a JSON object of
 * results. Each body goes in the same order: take a shared hold on the operations, build a work
 * context from them, wrap the caller's Report in a JobReport, load the settings, then take the run
 * lock before importing, marking or reading. The three smaller bodies meet in `read`, which makes
 * one pass and returns its keys; `run_now` hands the steps to `full_run` and assembles its own
 * totals. Progress lines go out during the work, while the results come only with the return.
 */
#include "app/job_bodies.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "fetcher/folder_import.hpp"
#include "store/sheets.hpp"
#include "store/tables.hpp"
#include "work/context.hpp"
#include "work/run.hpp"

namespace corvane::app {

namespace {

using core::json::Json;

// What the window says while a body works: the library's lines as they are,
// its own words for signing in again, made spreadsheets and appends, and
// the Stop notification through the context's `notify`.
class JobReport final : public work::RunReport {
public:
    JobReport(const Report& report, std::shared_ptr<const Operations> operations)
        : m_report(report), m_operations(std::move(operations)) {}

    void line(const std::string& text) override { m_report(text); }
    // Goes out just as a plain line does, with nothing in the call to mark it as a problem.
    void problem(const std::string& text) override { m_report(text); }
    std::string sign_in_line(const core::InboxConfig& inbox,
                             const std::optional<std::string>& refused) override {
        // A refusal comes first, whatever kind of sign-in the inbox uses. SIGN_IN_AGAIN starts
        // with a space and the two texts below with a colon, so the parts join without more
        // punctuation: an inbox "Post" without Microsoft sign-in gives "Post: no app password is
        // saved for it. ..."
        if (refused)
            return inbox.name + ": " + *refused + SIGN_IN_AGAIN;
        return inbox.name +
               (inbox.auth == core::Auth::microsoft ? NOT_SIGNED_IN_MICROSOFT : NO_APP_PASSWORD);
    }
    void reading_inbox(const core::InboxConfig& inbox) override {
        m_report("Checking " + inbox.name + " for new mail");
    }
    void extracted(const work::Extracted& done, long long stops, bool /*checks*/) override {
        for (const std::string& text : done.worked.parsed.lines)
            m_report(text);
        for (const std::string& text : done.worked.summary.lines)
            m_report(text);
        // Comes after the lines of both steps, so the window has the details before the
        // notification is asked for.
        m_operations->notify(stops);
    }
    void sheet_made(const store::sheets::Spreadsheet& /*made*/) override {
        m_report(MADE_SPREADSHEET);
    }
    void appended(const store::sheets::AppendResult& result) override {
        for (const store::sheets::AccountAppend& account : result.accounts)
            m_report(
                fmt::format("{}: {} new transaction(s) added to Google Sheets, {} already there",
                            account.tab, account.added, account.already_there));
    }

private:
    // Held by reference, so the caller's Report has to outlive this object; the bodies keep both
    // within one call.
    const Report& m_report;
    std::shared_ptr<const Operations> m_operations;
};

// The command context of one body: the window's client and database, its
// settings read now and kept for the body, and the window's own makers of
// PDF workers and Google Sheets clients.
work::Context job_context(const AppContext& context, const Operations& operations) {
    work::Factories factories;
    factories.worker = operations.make_reader;
    factories.sheets_client = operations.sheets_client;
    return work::Context(context.work(), std::move(factories));
}

Json reading_keys(const work::Extracted& done) {
    Json keys = Json::object();
    keys["read"] = done.worked.parsed.documents;
    keys["needs_review"] = done.worked.summary.needs_review;
    // `ai` is empty when the pass had no AI, and must be tested before `left` is read.
    keys["ai_left"] = done.ai ? done.ai->left : 0;
    keys["stops"] = done.worked.summary.stops;
    keys["checks"] = done.worked.summary.checks;
    keys["errors"] = done.worked.errors;
    return keys;
}

// Reading and extracting under a run record of `kind`, the common end of
// importing and reading again.
Json read(work::Context& job, store::RunKind kind, const std::set<int64_t>& redo,
          JobReport& report) {
    return reading_keys(work::read_and_extract(job, kind, report, redo));
}

}  // namespace

Json import_paths(AppContext& context, const std::vector<std::filesystem::path>& paths,
                  const Report& report) {
    const std::shared_ptr<const Operations> operations = context.operations();
    work::Context job = job_context(context, *operations);
    JobReport said(report, operations);
    const core::AppConfig& config = job.config();
    const store::SessionFactory& sessions = job.sessions();
    // Held to the end of the body, so the import and the reading after it run under one lock.
    const core::HeldLock lock = core::hold(job.home(), "import");
    const fetcher::ImportResult imported =
        fetcher::import_files(sessions, job.home(), config.limits, paths);
    for (const std::string& line : imported.lines)
        report(line);
    Json result = Json::object();
    result["imported"] = imported.imported;
    result["duplicates"] = imported.duplicates;
    result["rejected"] = imported.rejected;
    // With nothing imported, say 0 new and 3 duplicates, no pass is made and the result has just
    // the three keys above; whoever reads it must allow for the reading keys being absent.
    if (imported.imported > 0) {
        const Json keys = read(job, store::RunKind::import, {}, said);
        for (const auto& [key, value] : keys.items())
            result[key] = value;
    }
    return result;
}

Json read_file_again(AppContext& context, int64_t attachment_id, const Report& report) {
    const std::shared_ptr<const Operations> operations = context.operations();
    work::Context job = job_context(context, *operations);
    JobReport said(report, operations);
    // Called for its effect alone: settings that cannot be read end the body here, before the lock
    // is taken or the file's row is changed.
    job.config();
    const core::HeldLock lock = core::hold(job.home(), "import");
    {
        // The block commits and closes this session before the pass begins. An id that matches no
        // row changes nothing, and the pass still runs.
        store::Session s = job.sessions()();
        s.execute("UPDATE {attachments} SET {status} = ?, {error} = ? WHERE {id} = ?",
                  {store::to_value(store::AttachmentStatus::fetched), store::Value{},
                   store::Value{attachment_id}});
        s.commit();
    }
    // The id is not handed on: the file reaches the pass through its `fetched` status, and the
    // redo set stays empty.
    return read(job, store::RunKind::parse, {}, said);
}

Json read_again(AppContext& context, int64_t extraction_id, const Report& report) {
    const std::shared_ptr<const Operations> operations = context.operations();
    work::Context job = job_context(context, *operations);
    JobReport said(report, operations);
    job.config();
    const core::HeldLock lock = core::hold(job.home(), "extract");
    // Here the redo set names the one extraction, so no row has to be changed beforehand.
    return read(job, store::RunKind::extract, {extraction_id}, said);
}

Json run_now(AppContext& context, const Report& report, std::chrono::milliseconds lock_wait) {
    const std::shared_ptr<const Operations> operations = context.operations();
    work::Context job = job_context(context, *operations);
    JobReport said(report, operations);
    const core::AppConfig& config = job.config();
    job.sessions();
    const core::HeldLock lock = core::hold(job.home(), "run", core::LOCK_FILE_NAME, lock_wait);
    // The callback borrows `operations`, `job` and `said` from this frame, so it is good only
    // while this call lasts.
    const work::RunOutcome run = work::full_run(
        job, config.inboxes, said,
        [&](const core::InboxConfig& inbox) { return operations->fetch(job, inbox, said); });
    // Adds the checks of the pass to those of each fetched inbox: 2 from the pass and 1 and 3 from
    // two inboxes give 6.
    long long checks = run.done.worked.summary.checks;
    for (const fetcher::FetchResult& inbox : run.fetched)
        checks += inbox.checks;
    Json result = Json::object();
    result["emails"] = run.fetch_totals.emails_checked;
    // PDFs saved from mail and files taken from watched folders count together: 4 and 3 give 7.
    result["saved"] = run.fetch_totals.pdfs_saved + run.scanned.imported;
    result["read"] = run.done.worked.parsed.documents;
    result["needs_review"] = run.done.worked.summary.needs_review;
    result["ai_left"] = run.done.ai ? run.done.ai->left : 0;
    result["stops"] = run.stops;
    result["checks"] = checks;
    // No append and an append that added nothing both come out as 0.
    result["added"] = run.sheets_added.value_or(0);
    result["errors"] = run.errors;
    result["nothing_set_up"] = run.nothing_set_up;
    return result;
}

Json start_import(AppContext& context, const std::vector<std::filesystem::path>& paths) {
    // `paths` is copied into the job, which may still be running after this function has returned;
    // `context` is borrowed and has to outlive the job.
    return context.jobs()
        .start("import", [&context, paths](
                             const Report& report) { return import_paths(context, paths, report); })
        ->describe();
}

}  // namespace corvane::app
