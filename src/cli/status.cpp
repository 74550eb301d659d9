// `status`: where things are kept and what has been collected so far.
#include <future>
#include <map>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/status.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "connectors/claude.hpp"
#include "core/branding.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "extractor/templates.hpp"
#include "parser/ocr.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"

namespace corvane::cli {

namespace {

// Prints the status and about screens, and registers both commands on the command tree.
// show_status first prints what settings alone can tell, then starts loading the templates on
// another thread while it takes its counts through one database session. That session closes
// before the latest run is looked up, and the templates are collected in between. describe_ocr and
// describe_ai return their text instead of printing it, so they can be used outside the command.
std::map<std::string, int64_t> counts_by_status(store::Session& session, std::string_view table) {
    std::map<std::string, int64_t> counts;
    for (const store::Row& row :
         session.query(fmt::format("SELECT status, COUNT(*) FROM {} GROUP BY status", table)))
        counts[row.get<std::string>(0)] = row.get<int64_t>(1);
    return counts;
}

int show_status() {
    State& s = state();
    const core::AppConfig& config = s.config();
    // The longest label used below, "Home folder:", has 12 characters, so it stays under the width
    // of 14 given to left.
    auto line = [](const char* label, const std::string& value) { out(left(label, 14) + value); };
    out(std::string(core::PRODUCT_NAME) + " " + core::VERSION);
    if (s.office()) {
        line("Client:", s.client().name());
        line("Office:", s.office()->root().string());
    }
    line("Home folder:", s.home().root().string());
    line("Settings:", s.home().config_path().string());
    // An empty database URL in the settings means the SQLite file in the home folder. Either URL
    // goes through store::describe and is not printed as it stands.
    line("Database:",
         store::describe(config.database.url.empty() ? store::sqlite_url(s.home().database_path())
                                                     : config.database.url));
    line("Saved PDFs:", s.home().attachments_dir().string());
    line("Logs:", s.home().logs_dir().string());
    line("OCR:", describe_ocr(config.ocr));
    line("AI:", describe_ai(config.ai));
    out();
    line("Inboxes:", std::to_string(config.inboxes.size()));

    // Read beside the counts, which wait on the database: the two share
    // nothing, and each costs a few milliseconds of a command people run
    // to glance at things.
    std::future<extractor::TemplateSet> templates = std::async(
        std::launch::async,
        [folder = s.home().templates_dir()] { return extractor::load_templates(folder); });
    {
        // Given back before the last run is read, which then reuses its
        // connection rather than opening a second.
        store::Session session = s.sessions().reading();
        line("Emails:", std::to_string(store::count_rows(session, "emails")));
        // The table's rows, then each status that has any, in the labels' order.
        auto counted = [&](const char* label, std::string_view table, const Labels& labels) {
            const std::map<std::string, int64_t> counts = counts_by_status(session, table);
            // The total is summed from the groups, so a status that has no label still counts in
            // it though it gets no line of its own. Groups of 5 and 2 give 7, even if just the
            // first is listed below.
            int64_t all = 0;
            for (const auto& [status, n] : counts)
                all += n;
            line(label, std::to_string(all));
            for (const auto& [word, shown] : labels)
                if (auto it = counts.find(std::string(word)); it != counts.end() && it->second > 0)
                    out(fmt::format("  {}: {}", shown, it->second));
        };
        // counts_by_status writes the table name into the SQL text, because a name cannot be a
        // bound parameter. Keep these arguments literals.
        counted("PDFs:", "attachments", status_labels());
        counted("Extracted:", "extractions", extraction_labels());

        int64_t statements = store::count_rows(session, "statements");
        if (statements > 0) {
            auto agreeing =
                session.query_one("SELECT COUNT(*) FROM statements WHERE balance_check_passed = ?",
                                  {store::to_value(true)});
            line("Statements:", fmt::format("{} ({} with every balance agreeing), {} account(s)",
                                            statements, agreeing ? agreeing->get<int64_t>(0) : 0,
                                            store::count_rows(session, "accounts")));
        }
    }
    // The separator goes in only once a name is there, so two folders A and B give "A, B". With no
    // watch folders the line is left out.
    if (!config.watch_folders.empty()) {
        std::string names;
        for (const core::WatchFolder& folder : config.watch_folders)
            names += (names.empty() ? "" : ", ") + folder.name;
        line("Watching:", names);
    }
    // Waits for the loading thread if it is still busy, and rethrows here what load_templates
    // threw. If a database error leaves the function earlier, the future's destructor still waits
    // for that thread.
    const extractor::TemplateSet set = templates.get();
    int own = 0;
    // The comparison adds 1 when it is true and 0 otherwise.
    for (const extractor::Template& t : set.templates())
        own += t.source == "user";
    line("Templates:", fmt::format("{} ({} of your own)", set.templates().size(), own));
    if (!set.problems().empty())
        out(fmt::format("  {} template file(s) could not be used; see 'corvane templates check'",
                        set.problems().size()));
    // Before any run there is no line at all. A run without a finishing time is shown as still
    // running, and "UTC" is added only to a real time.
    if (auto run = store::runs::latest(s.sessions())) {
        line("Last run:",
             fmt::format("{}, {}, {}, {} error(s)", core::word(run->kind),
                         run->finished_at ? utc_time(*run->finished_at, "%Y-%m-%d %H:%M") + " UTC"
                                          : "still running",
                         core::word(run->status), run->errors));
    }
    return 0;
}

int show_about() {
    State& s = state();
    out(fmt::format("{} {}, released {}", core::PRODUCT_NAME, core::VERSION,
                    core::release_date_long()));
    out();
    out("Everything runs on this computer. Mail is read from your own mail server.");
    out(store::sheets::available(s.config())
            ? "Nothing else is sent anywhere unless you turn on Google Sheets exports or AI "
              "extraction."
            : "Nothing else is sent anywhere unless you turn on AI extraction.");
    out();
    out(std::string(MADE_BY) + ": " + CORVANE_MAKER_URL);
    return 0;
}

}  // namespace

// Each check returns before the next, dearer one starts: the setting, then the search for the
// program, then its version. With OCR turned off nothing is searched for or started.
std::string describe_ocr(const core::OcrConfig& ocr) {
    if (!ocr.enabled)
        return "turned off in settings";
    std::optional<std::filesystem::path> program = parser::find_tesseract(ocr.tesseract_path);
    if (!program) {
        std::string text = "Tesseract not found";
        if (!ocr.tesseract_path.empty())
            text += " at " + ocr.tesseract_path;
        return text + "; pages that are pictures of text cannot be read until it is installed";
    }
    // Known from the cache unless the program changed: starting it costs
    // more than the rest of the command.
    std::optional<std::string> version =
        parser::known_tesseract_version(*program, core::cache_folder() / TESSERACT_CACHE_NAME);
    if (!version)
        return "Tesseract at " + program->string() + " would not run";
    return *version + " (" + program->string() + ")";
}

// The key is asked for only while AI is on, so with it off this function leaves the keychain
// alone.
std::string describe_ai(const core::AiConfig& ai) {
    if (!ai.enabled)
        return "off";
    try {
        // A KeychainError is not the same as a missing key: it becomes part of the line, so a
        // keychain that cannot be read does not end the status command. Other exceptions pass
        // through.
        if (connectors::claude::has_key())
            return "on, " + ai.model;
    } catch (const core::keychain::KeychainError&) {
        return "on, " + ai.model + ", but the keychain could not be read";
    }
    return "on, but no API key is saved (see 'corvane ai enable')";
}

void add_about_command(Tree& tree) {
    add_command(tree, *tree.app, "about", "Show the version, and who makes the tool.", show_about);
}

void add_status_command(Tree& tree) {
    add_command(tree, *tree.app, "status",
                "Show where things are kept and what has been collected so far.", show_status);
}

}  // namespace corvane::cli
