// What the console prints of a run (work/run.hpp does the run), and the
// commands `extract`, `import`, `run`, `schedule` and `watch`.
#include "cli/reading.hpp"

#include <chrono>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/fetching.hpp"
#include "cli/main.hpp"
#include "cli/run_lines.hpp"
#include "cli/shown_by_log.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/interrupt.hpp"
#include "core/logging.hpp"
#include "core/notify.hpp"
#include "core/runlock.hpp"
#include "core/scheduler.hpp"
#include "extractor/review.hpp"
#include "fetcher/watch.hpp"
#include "store/sheets.hpp"
#include "work/run.hpp"
#include "work/steps.hpp"

namespace corvane::cli {

namespace {

// Created at the first call and kept for the life of the process. The language makes that first
// call safe to meet from two threads, which matters as scheduled runs log from the scheduler's
// thread.
const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("cli.run");
    return logger;
}

}  // namespace

connectors::claude::ClaudeClient make_ai_client(const core::AppConfig& config,
                                                std::optional<std::string> key) {
    // The test is for a key being given, not for its content: an empty string still counts as
    // given and does not fall back to the saved one.
    if (key)
        return connectors::claude::client_for_key(*key, config.ai.model);
    return connectors::claude::open_client(config);
}

store::sheets::SheetsClient make_sheets_client(const core::AppConfig& config) {
    return store::sheets::open_client(config);
}

void ConsoleReport::line(const std::string& text) {
    out(text);
}

void ConsoleReport::problem(const std::string& text) {
    err(text);
}

// A refusal comes first, whatever way the inbox signs in. It is placed before the hint as it
// stands, so it must be a whole sentence: "Office" refused with "Access has expired." gives
// "Office: Access has expired. Run 'corvane inbox sign-in Office'."
std::string ConsoleReport::sign_in_line(const core::InboxConfig& inbox,
                                        const std::optional<std::string>& refused) {
    if (refused)
        return inbox.name + ": " + *refused + " Run 'corvane inbox sign-in " + inbox.name + "'.";
    return inbox.auth == core::Auth::microsoft
               ? inbox.name + ": not signed in to Microsoft. Run 'corvane inbox sign-in " +
                     inbox.name + "'."
               : inbox.name + ": no app password is stored. Run 'corvane setup' to add it again.";
}

void ConsoleReport::folders_scanned(const fetcher::ImportResult& scanned) {
    out(import_totals(scanned));
}

// Prints the details first, then the totals, then the hints and problems, so that what needs
// action ends up nearest the prompt.
void ConsoleReport::extracted(const work::Extracted& done, long long stops, bool checks) {
    const work::Worked& worked = done.worked;
    for (const std::string& line : worked.parsed.lines)
        out(line);
    for (const std::string& line : worked.summary.lines)
        out(line);
    // Extraction can have work when no new PDF was read, as with a redo. The reading totals are
    // then left out, while the extraction totals are always printed.
    if (worked.parsed.documents > 0)
        out(parse_totals(worked.parsed));
    out(extract_totals(worked.summary));
    if (stops > 0 || checks)
        out("Run 'corvane checks' to see what to look at before paying.");
    // Called with the count even when it is zero, outside the condition above.
    core::stops_found(stops);

    // A problem with the categories takes the place of the count, so the two messages are never
    // shown together.
    if (worked.category_problem)
        err(std::string(work::CATEGORIES_NOT_APPLIED) + *worked.category_problem);
    else if (worked.categorised > 0)
        out(fmt::format("Categorised {} transaction(s) with your rules.", worked.categorised));
    if (done.ai) {
        const extractor::AiSession& ai = *done.ai;
        // Answers reused without sending anything still count as AI work and get their totals
        // line.
        if (ai.sent > 0 || ai.reused > 0)
            out(ai_totals(ai.sent, ai.reused, ai.input_tokens, ai.output_tokens,
                          worked.summary.ai_values));
        // Kept apart from the totals, so a session that stopped before sending anything still
        // gives its reason.
        if (ai.stopped)
            err(std::string(work::AI_STOPPED) + *ai.stopped);
    }
}

void ConsoleReport::sheet_made(const store::sheets::Spreadsheet& made) {
    out("Made a spreadsheet for your transactions: " + made.url);
}

void ConsoleReport::appended(const store::sheets::AppendResult& result) {
    for (const store::sheets::AccountAppend& account : result.accounts)
        out(fmt::format("{}: {} new transaction(s) added, {} already there", account.tab,
                        account.added, account.already_there));
    // Tests for accounts, not for added rows. An account with 0 added and 40 already there has its
    // own line above and does not lead to this message.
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
}

// The hint comes after everything the report has printed. It looks at this pass's own summary,
// unlike print_run, which asks the database how many are waiting.
work::Extracted read_and_extract(State& s, store::RunKind kind, const std::set<int64_t>& redo) {
    ConsoleReport report;
    work::Extracted done = work::read_and_extract(s, kind, report, redo);
    if (done.worked.summary.needs_review > 0)
        out("Run 'corvane review' to check what the tool was not sure of.");
    return done;
}

store::sheets::AppendResult append_transactions(State& s) {
    ConsoleReport report;
    return work::append_transactions(s, report);
}

// Gathers figures from the mail, folder, reading and sheet parts of the outcome into one summary.
// `logged` must have been created before the run began, so that it covers what was logged
// meanwhile.
void print_run(State& s, const work::RunOutcome& run, const ShownByLog& logged) {
    out();
    RunFigures figures;
    figures.run_id = run.run_id;
    figures.seconds = run.seconds;
    figures.emails_checked = run.fetch_totals.emails_checked;
    figures.from_email = run.fetch_totals.pdfs_saved;
    figures.from_folders = run.scanned.imported;
    figures.pdfs_read = run.done.worked.parsed.documents;
    figures.values = run.done.worked.summary.fields;
    figures.ai_values = run.done.worked.summary.ai_values;
    figures.statements = run.done.worked.summary.statements;
    figures.transactions = run.done.worked.summary.transactions;
    figures.sheets_added = run.sheets_added;
    figures.errors = static_cast<int>(run.errors.size());
    // Counted from the database without naming a run, so items left waiting by earlier runs are
    // included.
    figures.waiting_for_review = extractor::review::count_needing_review(s.sessions());
    for (const std::string& line : run_summary(figures))
        out(line);
    // Errors the log has already put on the console are not repeated. The rest go through redact
    // first, because error text can carry private values.
    for (const std::string& line : run.errors)
        if (!logged.shown(line))
            err("  " + core::logging::redact(line));
    if (run.nothing_set_up)
        out("No inboxes or watched folders are set up, so nothing new was collected. Add an inbox "
            "with 'corvane setup' or a folder with 'corvane folder add'.");
}

bool full_run(State& s, const std::vector<std::string>& inbox_names) {
    const core::AppConfig& config = s.config();
    std::vector<core::InboxConfig> inboxes;
    // With no names given and no inboxes configured, the selection is skipped and the list stays
    // empty, so a set-up with only watched folders still runs. Names given without any configured
    // inbox do go to select_inboxes.
    if (!inbox_names.empty() || !config.inboxes.empty())
        inboxes = select_inboxes(config, inbox_names);
    ConsoleReport report;
    ShownByLog logged;
    work::RunOutcome run = work::full_run(s, inboxes, report);
    print_run(s, run, logged);
    return !run.failed;
}

void scheduled_run(State& s) {
    // An exception caught here ends this pass only. It becomes a log entry and a line on standard
    // error instead of reaching the scheduler, so later passes can still take place.
    try {
        out();
        // The clock's own precision differs between platforms, so the time is brought to
        // microseconds before it is formatted.
        out(local_time(std::chrono::time_point_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now()),
                       "%Y-%m-%d %H:%M"));
        ConsoleReport report;
        ShownByLog logged;
        work::ScheduledRun run = work::scheduled_run(s, report);
        // A busy result carries the reason and no outcome to print, so this must return before
        // `run.done` is dereferenced below.
        if (run.busy) {
            out("Skipped this run. " + *run.busy);
            return;
        }
        print_run(s, *run.done, logged);
    } catch (const std::exception& e) {
        // Known errors have a sentence fit for the person and are logged as warnings. For others
        // the console gets a general message and the details go to the log.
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
    // The lock needs a name: an unnamed one would be released at the end of this statement, not
    // after the run and its printing.
    core::HeldLock lock = core::hold(s.home(), "run");
    return full_run(s, names) ? 0 : 1;
}

// Takes no run lock for itself, so other commands can work between passes. A pass that finds the
// lock taken is reported as skipped by scheduled_run.
int schedule_command(std::optional<int> every) {
    State& s = state();
    // Read once at the start, so changing the setting later does not alter the interval of a
    // schedule already going.
    const int minutes = every ? *every : s.config().schedule.every_minutes;
    out(
        fmt::format("Running now, then every {} minute(s). Leave this window open, and press "
                    "Ctrl+C to stop.",
                    minutes));
    // Declared before the handler that refers to it, so it is destroyed after the handler. It is
    // atomic because the handler may set it from another thread.
    std::atomic<bool> stop{false};
    core::interrupt::OnInterrupt on_ctrl_c([&stop] { stop = true; });
    // The interval is passed in seconds: 15 minutes become 900.0.
    core::Scheduler scheduler([&s] { scheduled_run(s); }, minutes * 60.0);
    scheduler.start();
    // Looks once a second, so Ctrl+C may take about that long to be noticed. The loop also ends if
    // the scheduler stops by itself.
    while (!stop && scheduler.running())
        std::this_thread::sleep_for(std::chrono::seconds(1));
    // Said before shutdown, which can take as long as the run in hand, so the wait does not look
    // like a hang.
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
    // The set drops repeats: "--redo 7 --redo 7" asks for 7 once. With no --redo it is empty.
    read_and_extract(s, store::RunKind::extract,
                     std::set<int64_t>(options.redo.begin(), options.redo.end()));
    return 0;
}

struct ImportOptions {
    std::vector<std::string> paths;
    bool no_extract = false;
};

int import_command(const ImportOptions& options) {
    State& s = state();
    // Checked before the lock is taken, so a command with nothing to do fails at once, even while
    // another run holds the lock.
    if (options.paths.empty() && s.config().watch_folders.empty())
        throw core::ConfigError(
            "No folders are watched yet. Name the files to import, or add a "
            "folder with 'corvane folder add'.");
    core::HeldLock lock = core::hold(s.home(), "import");
    ShownByLog logged;
    fetcher::ImportResult result;
    // Named paths replace the watched folders for this call; the two are not combined.
    if (!options.paths.empty()) {
        std::vector<std::filesystem::path> paths(options.paths.begin(), options.paths.end());
        result = fetcher::import_files(s.sessions(), s.home(), s.config().limits, paths);
    } else {
        result = work::scan_all(s);
    }
    for (const std::string& line : result.lines)
        if (!logged.shown(line))
            out(line);
    out(import_totals(result));
    // Nothing is read when no new file came in, even if earlier PDFs are still waiting; `extract`
    // is the command for those. The lock taken above is still held here.
    if (result.imported > 0 && !options.no_extract)
        read_and_extract(s, store::RunKind::import, {});
    return 0;
}

// The error_code form makes a folder that cannot be looked at, such as one on a disconnected
// drive, count as missing instead of throwing.
bool folder_exists(const core::WatchFolder& folder) {
    std::error_code ec;
    return std::filesystem::is_directory(fetcher::expand_user(folder.path), ec);
}

int watch_command() {
    State& s = state();
    // A copy, because each pass reloads the settings. The folders handed to run_watch stay those
    // of the start, so one added later is not among them until the command is started again.
    const std::vector<core::WatchFolder> folders = s.config().watch_folders;
    if (folders.empty())
        throw core::ConfigError("No folders are watched yet. Add one with 'corvane folder add'.");
    out(fmt::format("Watching {} folder(s). Press Ctrl+C to stop.", folders.size()));
    fetcher::WatchFlag stop;
    core::interrupt::OnInterrupt on_ctrl_c([&stop] { stop.raise(); });
    // A folder that cannot be found is said once, by the watcher at the
    // start or by the first pass that misses it, not again every pass.
    std::set<std::string> said_missing;
    for (const core::WatchFolder& folder : folders)
        if (!folder_exists(folder))
            said_missing.insert(folder.name);
    // One pass: reload the settings, take the lock, scan, then extract if anything was imported.
    // It refers to locals of this function, so it must not be used after run_watch returns.
    auto pass = [&s, &said_missing] {
        s.reload();
        // Optional so that the lock can be taken inside the try and still be held until the pass
        // ends. Only Busy is caught; another failure to take the lock leaves the pass.
        std::optional<core::HeldLock> lock;
        try {
            lock.emplace(core::hold(s.home(), "watch"));
        } catch (const core::Busy& busy) {
            log().info("Watch pass skipped: {}", busy.what());
            return;
        }
        ShownByLog logged;
        // True lets the scan take the folder, false passes it over. A missing folder gets true
        // only when its name is newly inserted, so the scan can report it once. Missing in passes
        // 1 and 2, back in 3 and gone in 4 gives true, false, true, true.
        fetcher::ImportResult result = work::scan_all(s, [&](const core::WatchFolder& folder) {
            if (folder_exists(folder)) {
                said_missing.erase(folder.name);
                return true;
            }
            return said_missing.insert(folder.name).second;
        });
        for (const std::string& line : result.lines)
            if (!logged.shown(line))
                out(line);
        if (result.imported > 0)
            read_and_extract(s, store::RunKind::watch, {});
    };
    // Holds this thread until the flag is raised, so the closing message comes after the last
    // pass.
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
    // Each --redo takes exactly one value, so it does not swallow the words after it, and TakeAll
    // gathers the repeats into one list instead of refusing them.
    extract
        ->add_option("--redo", options->redo,
                     "Extract this one again even if it was reviewed. Repeat for more than one.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// Leaving out PATHS leaves the list empty, which import_command takes as a request for the watched
// folders. A path that does not exist is refused during parsing, before anything is imported.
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
    // The inner optional tells "not given" from a number, so schedule_command falls back to the
    // settings only when --every is absent.
    auto every = std::make_shared<std::optional<int>>();
    CLI::App* schedule = add_command(
        tree, *tree.app, "schedule",
        "Run everything now, then again every so many minutes, until stopped with Ctrl+C.",
        [every] { return schedule_command(*every); });
    // The default named in the help comes from a fresh ScheduleConfig, not from this person's
    // settings. The range is checked on the option alone, during parsing.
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
