// The run machinery shared by the reading commands: the templates and AI
// session of a pass, reading and extracting under one run record, and the
// scan of the watched folders; and the commands `extract`, `import` and
// `watch`.
#include "cli/reading.hpp"

#include <memory>
#include <set>

#include <fmt/format.h>

#include <chrono>

#include "cli/console.hpp"
#include "cli/fetching.hpp"
#include "cli/main.hpp"
#include "cli/run_lines.hpp"
#include "cli/scheduler.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/interrupt.hpp"
#include "core/logging.hpp"
#include "core/notify.hpp"
#include "core/runlock.hpp"
#include "extractor/review.hpp"
#include "fetcher/watch.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"
#include "work/steps.hpp"

namespace corvane::cli {

namespace {

namespace runs = store::runs;

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("cli.run");
    return logger;
}

}  // namespace

connectors::claude::ClaudeClient make_ai_client(const core::AppConfig& config,
                                                std::optional<std::string> key) {
    if (key)
        return connectors::claude::client_for_key(*key, config.ai.model);
    return connectors::claude::open_client(config);
}

store::sheets::SheetsClient make_sheets_client(const core::AppConfig& config) {
    return store::sheets::open_client(config);
}

core::json::Json Extracted::details() const {
    return work::run_details(summary, ai ? &*ai : nullptr);
}

extractor::TemplateSet templates(State& s) {
    auto [set, notes] = work::templates_for(s.home());
    for (const std::string& note : notes)
        err(note);
    return std::move(set);
}

Extracted parse_and_extract(State& s, std::optional<int64_t> run_id, const std::set<int64_t>& redo,
                            const std::vector<fetcher::FetchResult>& fetched) {
    extractor::TemplateSet set = templates(s);
    const core::AppConfig& config = s.config();
    Extracted result;
    auto [session, problem] =
        work::ai_session(config, [](const core::AppConfig& c) { return make_ai_client(c); });
    if (problem)
        err(*problem);
    result.ai = std::move(session);

    work::Worked worked = work::read_and_extract(
        s.sessions(), s.home(), config, run_id, set, [&config] { return make_parser(config); },
        result.ai ? &*result.ai : nullptr, redo);
    core::interrupt::check();
    result.parsed = worked.parsed;
    result.summary = worked.summary;
    result.errors = worked.errors;

    for (const std::string& line : worked.parsed.lines)
        out(line);
    for (const std::string& line : worked.summary.lines)
        out(line);
    if (worked.parsed.documents > 0)
        out(parse_totals(worked.parsed));
    out(extract_totals(worked.summary));

    long long stops = worked.summary.stops;
    bool checks = worked.summary.checks > 0;
    for (const fetcher::FetchResult& inbox : fetched) {
        stops += inbox.stops;
        checks = checks || inbox.checks > 0;
    }
    if (stops > 0 || checks)
        out("Run 'corvane checks' to see what to look at before paying.");
    core::stops_found(stops);

    if (worked.category_problem)
        err(std::string(work::CATEGORIES_NOT_APPLIED) + *worked.category_problem);
    else if (worked.categorised > 0)
        out(fmt::format("Categorised {} transaction(s) with your rules.", worked.categorised));
    if (result.ai) {
        const extractor::AiSession& ai = *result.ai;
        if (ai.sent > 0 || ai.reused > 0)
            out(ai_totals(ai.sent, ai.reused, ai.input_tokens, ai.output_tokens,
                          worked.summary.ai_values));
        if (ai.stopped)
            err(std::string(work::AI_STOPPED) + *ai.stopped);
    }
    return result;
}

Extracted read_and_extract(State& s, std::string_view kind, const std::set<int64_t>& redo) {
    int64_t run_id = runs::start(s.sessions(), kind);
    Extracted done = parse_and_extract(s, run_id, redo, {});
    runs::Finish finish;
    finish.pdfs_processed = done.parsed.documents;
    finish.fields_extracted = done.summary.fields;
    finish.errors = done.errors;
    finish.details = done.details();
    runs::finish(s.sessions(), run_id, finish);
    if (done.summary.needs_review > 0)
        out("Run 'corvane review' to check what the tool was not sure of.");
    return done;
}

fetcher::ImportResult scan_all(State& s) {
    fetcher::ImportResult all;
    const core::AppConfig& config = s.config();
    for (const core::WatchFolder& folder : config.watch_folders) {
        core::interrupt::check();
        fetcher::ImportResult one =
            fetcher::scan_folder(s.sessions(), s.home(), config.limits, folder);
        all.checked += one.checked;
        all.imported += one.imported;
        all.duplicates += one.duplicates;
        all.unchanged += one.unchanged;
        all.waiting += one.waiting;
        all.rejected += one.rejected;
        all.errors.insert(all.errors.end(), one.errors.begin(), one.errors.end());
        for (const std::string& line : one.lines)
            all.lines.push_back(folder.name + ": " + line);
    }
    return all;
}

store::sheets::AppendResult append_transactions(State& s) {
    store::sheets::SheetsClient client = make_sheets_client(s.config());
    if (s.config().google.transactions_sheet.empty()) {
        store::sheets::Spreadsheet made = store::sheets::create_transactions_sheet(client);
        s.config().google.transactions_sheet = made.id;
        s.save_config();
        out("Made a spreadsheet for your transactions: " + made.url);
    }
    store::sheets::AppendResult result = store::sheets::append_new_transactions(
        s.sessions(), client, s.config().google.transactions_sheet);
    for (const store::sheets::AccountAppend& account : result.accounts)
        out(fmt::format("{}: {} new transaction(s) added, {} already there", account.tab,
                        account.added, account.already_there));
    if (result.accounts.empty())
        out("No transactions to add.");
    if (result.without_account > 0)
        out(
            fmt::format("{} transaction(s) are from statements whose account number was not found, "
                        "so they have no tab. Export them with 'corvane export transactions'.",
                        result.without_account));
    for (const std::string& line : left_out(static_cast<int>(result.left_out), "statement(s)"))
        out(line);
    out(result.url);
    return result;
}

bool full_run(State& s, const std::vector<std::string>& inbox_names) {
    const core::AppConfig& config = s.config();
    std::vector<core::InboxConfig> inboxes;
    if (!inbox_names.empty() || !config.inboxes.empty())
        inboxes = select_inboxes(config, inbox_names);
    const auto started = std::chrono::steady_clock::now();
    int64_t run_id = runs::start(s.sessions(), "run");
    std::vector<fetcher::FetchResult> fetched = fetch_all(s, inboxes);
    fetcher::ImportResult scanned;
    if (!config.watch_folders.empty()) {
        scanned = scan_all(s);
        for (const std::string& line : scanned.lines)
            out(line);
        out(import_totals(scanned));
    }
    Extracted done = parse_and_extract(s, run_id, {}, fetched);

    std::vector<std::string> errors;
    bool failed = false;
    RunFigures figures;
    core::json::Json inbox_list = core::json::Json::array();
    for (const fetcher::FetchResult& r : fetched) {
        errors.insert(errors.end(), r.errors.begin(), r.errors.end());
        failed = failed || r.failed;
        figures.emails_checked += r.emails_checked;
        figures.from_email += r.pdfs_saved;
        inbox_list.push_back(result_details(r));
    }
    errors.insert(errors.end(), scanned.errors.begin(), scanned.errors.end());
    errors.insert(errors.end(), done.errors.begin(), done.errors.end());
    int sheets_added = 0;
    if (s.config().google.append_after_run) {
        try {
            store::sheets::AppendResult appended = append_transactions(s);
            sheets_added = static_cast<int>(appended.added());
            figures.sheets_added = sheets_added;
        } catch (const store::sheets::SheetsError& e) {
            errors.push_back(std::string("Google Sheets: ") + e.what());
            failed = true;
        }
    }
    core::json::Json details = core::json::Json::object();
    details["inboxes"] = inbox_list;
    details["imported"] = scanned.imported;
    const core::json::Json read_details = done.details();
    for (const auto& [key, value] : read_details.items())
        details[key] = value;
    details["sheets_added"] = sheets_added;
    runs::Finish finish;
    finish.emails_checked = figures.emails_checked;
    finish.pdfs_processed = done.parsed.documents;
    finish.fields_extracted = done.summary.fields;
    finish.errors = errors;
    finish.failed = failed;
    finish.details = details;
    runs::finish(s.sessions(), run_id, finish);

    out();
    figures.run_id = run_id;
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    figures.from_folders = scanned.imported;
    figures.pdfs_read = done.parsed.documents;
    figures.values = done.summary.fields;
    figures.ai_values = done.summary.ai_values;
    figures.statements = done.summary.statements;
    figures.transactions = done.summary.transactions;
    figures.errors = static_cast<int>(errors.size());
    figures.waiting_for_review = extractor::review::count_needing_review(s.sessions());
    for (const std::string& line : run_summary(figures))
        out(line);
    for (const std::string& line : errors)
        err("  " + core::logging::redact(line));
    if (inboxes.empty() && config.watch_folders.empty())
        out("No inboxes or watched folders are set up, so nothing new was collected. Add an inbox "
            "with 'corvane setup' or a folder with 'corvane folder add'.");
    return !failed;
}

void scheduled_run(State& s) {
    try {
        s.reload();
        out();
        out(local_time(std::chrono::time_point_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now()),
                       "%Y-%m-%d %H:%M"));
        core::keychain::ScopeGuard scope(s.client().scope());
        std::optional<core::HeldLock> lock;
        try {
            lock.emplace(core::hold(s.home(), "scheduled run", core::LOCK_FILE_NAME,
                                    std::chrono::seconds(core::RUN_WAIT_SECONDS)));
        } catch (const core::Busy& busy) {
            log().info("Scheduled run skipped: {}", busy.what());
            out(std::string("Skipped this run. ") + busy.what());
            return;
        }
        full_run(s, {});
    } catch (const std::exception& e) {
        if (is_known_error(e)) {
            log().warning("Scheduled run stopped: {}", e.what());
            err("Error: " + core::logging::shown_sentence(e));
        } else {
            log().exception("Scheduled run failed", e);
            err("The run failed unexpectedly. 'corvane logs' shows the details, and the next run "
                "will try again.");
        }
    }
}

namespace {

int run_command(const std::vector<std::string>& names) {
    State& s = state();
    core::HeldLock lock = core::hold(s.home(), "run");
    return full_run(s, names) ? 0 : 1;
}

int schedule_command(std::optional<int> every) {
    State& s = state();
    const int minutes = every ? *every : s.config().schedule.every_minutes;
    out(
        fmt::format("Running now, then every {} minute(s). Leave this window open, and press "
                    "Ctrl+C to stop.",
                    minutes));
    std::atomic<bool> stop{false};
    core::interrupt::OnInterrupt on_ctrl_c([&stop] { stop = true; });
    Scheduler scheduler([&s] { scheduled_run(s); }, minutes * 60.0);
    scheduler.start();
    while (!stop && scheduler.running())
        std::this_thread::sleep_for(std::chrono::seconds(1));
    out("Stopping. A run already going is allowed to finish.");
    scheduler.shutdown();
    out("Stopped.");
    return 0;
}

struct ExtractOptions {
    std::vector<int64_t> redo;
};

int extract_command(const ExtractOptions& options) {
    State& s = state();
    core::HeldLock lock = core::hold(s.home(), "extract");
    read_and_extract(s, "extract", std::set<int64_t>(options.redo.begin(), options.redo.end()));
    return 0;
}

struct ImportOptions {
    std::vector<std::string> paths;
    bool no_extract = false;
};

int import_command(const ImportOptions& options) {
    State& s = state();
    if (options.paths.empty() && s.config().watch_folders.empty())
        throw core::ConfigError(
            "No folders are watched yet. Name the files to import, or add a "
            "folder with 'corvane folder add'.");
    core::HeldLock lock = core::hold(s.home(), "import");
    fetcher::ImportResult result;
    if (!options.paths.empty()) {
        std::vector<std::filesystem::path> paths(options.paths.begin(), options.paths.end());
        result = fetcher::import_files(s.sessions(), s.home(), s.config().limits, paths);
    } else {
        result = scan_all(s);
    }
    for (const std::string& line : result.lines)
        out(line);
    out(import_totals(result));
    if (result.imported > 0 && !options.no_extract)
        read_and_extract(s, "import", {});
    return 0;
}

int watch_command() {
    State& s = state();
    const std::vector<core::WatchFolder> folders = s.config().watch_folders;
    if (folders.empty())
        throw core::ConfigError("No folders are watched yet. Add one with 'corvane folder add'.");
    out(fmt::format("Watching {} folder(s). Press Ctrl+C to stop.", folders.size()));
    fetcher::WatchFlag stop;
    core::interrupt::OnInterrupt on_ctrl_c([&stop] { stop.raise(); });
    auto pass = [&s] {
        s.reload();
        std::optional<core::HeldLock> lock;
        try {
            lock.emplace(core::hold(s.home(), "watch"));
        } catch (const core::Busy& busy) {
            log().info("Watch pass skipped: {}", busy.what());
            return;
        }
        fetcher::ImportResult result = scan_all(s);
        for (const std::string& line : result.lines)
            out(line);
        if (result.imported > 0)
            read_and_extract(s, "watch", {});
    };
    fetcher::run_watch(folders, pass, stop);
    out("Stopped watching.");
    return 0;
}

}  // namespace

void add_extract_command(Tree& tree) {
    auto options = std::make_shared<ExtractOptions>();
    CLI::App* extract = add_command(
        tree, *tree.app, "extract",
        "Read any PDFs waiting, then pull values out of them with the templates that fit.",
        [options] { return extract_command(*options); });
    extract
        ->add_option("--redo", options->redo,
                     "Extract this one again even if it was reviewed. Repeat for more than one.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_import_command(Tree& tree) {
    auto options = std::make_shared<ImportOptions>();
    CLI::App* import = add_command(
        tree, *tree.app, "import",
        "Import PDFs from this computer, such as statements downloaded from your bank, and read "
        "them.",
        [options] { return import_command(*options); });
    import
        ->add_option("PATHS", options->paths,
                     "PDF files, or folders of them. Leave out to check the watched folders.")
        ->check(CLI::ExistingPath);
    import->add_flag("--no-extract", options->no_extract, "Only import; read and extract later.");
}

void add_run_command(Tree& tree) {
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* run = add_command(
        tree, *tree.app, "run",
        google_in_build()
            ? "Do everything in one go: fetch new mail, check watched folders, read and extract, "
              "and add new transactions to Google Sheets if that is turned on."
            : "Do everything in one go: fetch new mail, check watched folders, and read and "
              "extract what is new.",
        [names] { return run_command(*names); });
    run->add_option("-i,--inbox", *names, "Only this inbox. Repeat for more than one.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_schedule_command(Tree& tree) {
    auto every = std::make_shared<std::optional<int>>();
    CLI::App* schedule = add_command(
        tree, *tree.app, "schedule",
        "Run everything now, then again every so many minutes, until stopped with Ctrl+C.",
        [every] { return schedule_command(*every); });
    schedule
        ->add_option("--every", *every,
                     "Minutes between runs. Without it, every_minutes in the [schedule] settings, "
                     "which is " +
                         std::to_string(core::ScheduleConfig{}.every_minutes) + " unless changed.")
        ->check(CLI::Range(core::SCHEDULE_MINUTES_RANGE.least, core::SCHEDULE_MINUTES_RANGE.most));
}

void add_watch_command(Tree& tree) {
    add_command(tree, *tree.app, "watch",
                "Keep watching the folders, and read each new PDF as it arrives. Stop with Ctrl+C.",
                watch_command);
}

}  // namespace corvane::cli
