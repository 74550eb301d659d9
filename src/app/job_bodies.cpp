#include "app/job_bodies.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "connectors/claude.hpp"
#include "connectors/imap.hpp"
#include "connectors/login.hpp"
#include "extractor/ai.hpp"
#include "fetcher/folder_import.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"
#include "store/tables.hpp"
#include "work/steps.hpp"

namespace corvane::app {

namespace {

namespace runs = store::runs;
using core::json::Json;

// What the extract step did, with the AI session of its pass.
struct Reading {
    work::Worked worked;
    std::optional<extractor::AiSession> ai;

    const extractor::AiSession* session() const { return ai ? &*ai : nullptr; }
};

// The extract step: the templates in use, the pass's AI session, every
// waiting PDF read with a worker the context makes, the extract pass, and
// the lines of both summaries reported.
Reading extract(AppContext& context, const core::AppConfig& config,
                const store::SessionFactory& sessions, int64_t run_id,
                const std::set<int64_t>& redo, const Report& report) {
    const core::Home home = context.home();
    auto [templates, notes] = work::templates_for(home);
    for (const std::string& note : notes)
        report(note);
    Reading reading;
    auto [session, problem] = work::ai_session(
        config, [](const core::AppConfig& c) { return connectors::claude::open_client(c); });
    if (problem)
        report(*problem);
    reading.ai = std::move(session);
    const std::shared_ptr<const Operations> operations = context.operations();
    reading.worked = work::read_and_extract(
        sessions, home, config, run_id, templates,
        [&operations, &config] { return operations->make_reader(config); },
        reading.ai ? &*reading.ai : nullptr, redo);
    for (const std::string& line : reading.worked.parsed.lines)
        report(line);
    for (const std::string& line : reading.worked.summary.lines)
        report(line);
    return reading;
}

Json reading_keys(const Reading& reading) {
    const work::Worked& w = reading.worked;
    Json keys = Json::object();
    keys["read"] = w.parsed.documents;
    keys["needs_review"] = w.summary.needs_review;
    keys["ai_left"] = reading.ai ? reading.ai->left : 0;
    keys["stops"] = w.summary.stops;
    keys["checks"] = w.summary.checks;
    keys["errors"] = w.errors;
    return keys;
}

// Reading and extracting under a run record of `kind`: the common end of
// importing and reading again.
Json read(AppContext& context, const core::AppConfig& config, const store::SessionFactory& sessions,
          std::string_view kind, const std::set<int64_t>& redo, const Report& report) {
    const int64_t run_id = runs::start(sessions, kind);
    const Reading reading = extract(context, config, sessions, run_id, redo, report);
    context.operations()->notify(reading.worked.summary.stops);
    runs::Finish finish;
    finish.pdfs_processed = reading.worked.parsed.documents;
    finish.fields_extracted = reading.worked.summary.fields;
    finish.errors = reading.worked.errors;
    finish.details = work::run_details(reading.worked.summary, reading.session());
    runs::finish(sessions, run_id, finish);
    return reading_keys(reading);
}

void add_keys(Json& into, const Json& keys) {
    for (const auto& [key, value] : keys.items())
        into[key] = value;
}

// New transactions appended to the transactions spreadsheet, made and named
// in the settings the first time; gives how many were added. SheetsError
// when Google Sheets cannot be used.
int64_t append(AppContext& context, const core::AppConfig& config,
               const store::SessionFactory& sessions, const Report& report) {
    store::sheets::SheetsClient client = context.operations()->sheets_client(config);
    std::string sheet = config.google.transactions_sheet;
    if (sheet.empty()) {
        sheet = store::sheets::create_transactions_sheet(client).id;
        // Read afresh, so a change made meanwhile by a page or a command stays.
        core::AppConfig fresh = context.config();
        fresh.google.transactions_sheet = sheet;
        core::config::save(fresh, context.home().config_path());
        report(MADE_SPREADSHEET);
    }
    const store::sheets::AppendResult appended =
        store::sheets::append_new_transactions(sessions, client, sheet);
    for (const store::sheets::AccountAppend& account : appended.accounts)
        report(fmt::format("{}: {} new transaction(s) added to Google Sheets, {} already there",
                           account.tab, account.added, account.already_there));
    return appended.added();
}

Json inbox_details(const fetcher::FetchResult& r) {
    Json inbox = Json::object();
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

Json import_paths(AppContext& context, const std::vector<std::filesystem::path>& paths,
                  const Report& report) {
    const core::AppConfig config = context.config();
    const store::SessionFactory sessions = context.sessions();
    const core::Home home = context.home();
    const core::HeldLock lock = core::hold(home, "import");
    const fetcher::ImportResult imported =
        fetcher::import_files(sessions, home, config.limits, paths);
    for (const std::string& line : imported.lines)
        report(line);
    Json result = Json::object();
    result["imported"] = imported.imported;
    result["duplicates"] = imported.duplicates;
    result["rejected"] = imported.rejected;
    if (imported.imported > 0)
        add_keys(result, read(context, config, sessions, "import", {}, report));
    return result;
}

Json read_file_again(AppContext& context, int64_t attachment_id, const Report& report) {
    const core::AppConfig config = context.config();
    const core::HeldLock lock = core::hold(context.home(), "import");
    const store::SessionFactory sessions = context.sessions();
    {
        store::Session s = sessions();
        s.execute("UPDATE {attachments} SET {status} = ?, {error} = ? WHERE {id} = ?",
                  {store::to_value(store::AttachmentStatus::fetched), store::Value{},
                   store::Value{attachment_id}});
        s.commit();
    }
    return read(context, config, sessions, "parse", {}, report);
}

Json read_again(AppContext& context, int64_t extraction_id, const Report& report) {
    const core::AppConfig config = context.config();
    const core::HeldLock lock = core::hold(context.home(), "extract");
    return read(context, config, context.sessions(), "extract", {extraction_id}, report);
}

Json run_now(AppContext& context, const Report& report, std::chrono::milliseconds lock_wait) {
    const core::AppConfig config = context.config();
    const store::SessionFactory sessions = context.sessions();
    const core::Home home = context.home();
    const core::HeldLock lock = core::hold(home, "run", core::LOCK_FILE_NAME, lock_wait);
    const int64_t run_id = runs::start(sessions, "run");
    const std::shared_ptr<const Operations> operations = context.operations();

    std::vector<fetcher::FetchResult> fetched;
    for (const core::InboxConfig& inbox : config.inboxes) {
        report("Checking " + inbox.name + " for new mail");
        fetched.push_back(operations->fetch(sessions, home, config, inbox));
        report(work::describe_fetch(fetched.back()));
    }
    int imported = 0;
    std::vector<std::string> folder_errors;
    for (const core::WatchFolder& folder : config.watch_folders) {
        const fetcher::ImportResult scanned =
            fetcher::scan_folder(sessions, home, config.limits, folder);
        imported += scanned.imported;
        folder_errors.insert(folder_errors.end(), scanned.errors.begin(), scanned.errors.end());
        for (const std::string& line : scanned.lines)
            report(folder.name + ": " + line);
    }
    const Reading reading = extract(context, config, sessions, run_id, {}, report);
    const work::Worked& worked = reading.worked;

    long long stops = worked.summary.stops;
    long long checks = worked.summary.checks;
    int emails = 0;
    int saved = imported;
    bool failed = false;
    std::vector<std::string> errors;
    Json inboxes = Json::array();
    for (const fetcher::FetchResult& r : fetched) {
        stops += r.stops;
        checks += r.checks;
        emails += r.emails_checked;
        saved += r.pdfs_saved;
        failed = failed || r.failed;
        errors.insert(errors.end(), r.errors.begin(), r.errors.end());
        inboxes.push_back(inbox_details(r));
    }
    operations->notify(stops);
    errors.insert(errors.end(), folder_errors.begin(), folder_errors.end());
    errors.insert(errors.end(), worked.errors.begin(), worked.errors.end());
    int64_t added = 0;
    if (config.google.append_after_run) {
        try {
            added = append(context, config, sessions, report);
        } catch (const store::sheets::SheetsError& e) {
            errors.push_back(std::string("Google Sheets: ") + e.what());
            failed = true;
        }
    }

    Json details = Json::object();
    details["inboxes"] = inboxes;
    details["imported"] = imported;
    add_keys(details, work::run_details(worked.summary, reading.session()));
    details["sheets_added"] = added;
    runs::Finish finish;
    finish.emails_checked = emails;
    finish.pdfs_processed = worked.parsed.documents;
    finish.fields_extracted = worked.summary.fields;
    finish.errors = errors;
    finish.failed = failed;
    finish.details = details;
    runs::finish(sessions, run_id, finish);

    Json result = Json::object();
    result["emails"] = emails;
    result["saved"] = saved;
    result["read"] = worked.parsed.documents;
    result["needs_review"] = worked.summary.needs_review;
    result["ai_left"] = reading.ai ? reading.ai->left : 0;
    result["stops"] = stops;
    result["checks"] = checks;
    result["added"] = added;
    result["errors"] = errors;
    result["nothing_set_up"] = config.inboxes.empty() && config.watch_folders.empty();
    return result;
}

fetcher::FetchResult fetch_with_saved_sign_in(const store::SessionFactory& sessions,
                                              const core::Home& home, const core::AppConfig& config,
                                              const core::InboxConfig& inbox) {
    std::optional<std::string> secret;
    try {
        secret = connectors::login::secret(inbox);
    } catch (const connectors::SignInNeeded& e) {
        return fetcher::not_read(inbox, inbox.name + ": " + e.what() + SIGN_IN_AGAIN);
    } catch (const connectors::ImapError& e) {
        return fetcher::not_read(inbox, inbox.name + ": " + e.what());
    }
    if (!secret)
        return fetcher::not_read(
            inbox, inbox.name + (inbox.auth == core::Auth::microsoft ? NOT_SIGNED_IN_MICROSOFT
                                                                     : NO_APP_PASSWORD));
    return fetcher::fetch_inbox(sessions, home, inbox, config.limits, *secret);
}

Json start_import(AppContext& context, const std::vector<std::filesystem::path>& paths) {
    return context.jobs()
        .start("import", [&context, paths](
                             const Report& report) { return import_paths(context, paths, report); })
        ->describe();
}

}  // namespace corvane::app
