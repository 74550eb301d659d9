// The record views: past runs and the end of the log.
#include <deque>
#include <fstream>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/run_lines.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/logging.hpp"
#include "store/runs.hpp"

namespace corvane::cli {

namespace {

namespace runs = store::runs;

std::string count_of(const core::json::Json& details, const char* key) {
    auto it = details.find(key);
    if (it == details.end() || it->is_null())
        return "0";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// A detail worth a line: present, and neither 0 nor empty.
std::optional<std::string> shown_value(const core::json::Json& details, std::string_view key) {
    auto it = details.find(std::string(key));
    if (it == details.end() || it->is_null())
        return std::nullopt;
    if (it->is_number() && it->get<double>() == 0)
        return std::nullopt;
    if (it->is_boolean() && !it->get<bool>())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>().empty() ? std::nullopt
                                              : std::optional(it->get<std::string>());
    if ((it->is_array() || it->is_object()) && it->empty())
        return std::nullopt;
    return it->dump();
}

double seconds_between(const core::TimePoint& from, const core::TimePoint& to) {
    return std::chrono::duration<double>(to - from).count();
}

int list_runs(int limit) {
    State& s = state();
    std::vector<store::Run> found = runs::recent(s.sessions(), limit);
    if (found.empty()) {
        out("No runs yet.");
        return 0;
    }
    for (const store::Run& run : found) {
        std::string length =
            run.finished_at ? duration(seconds_between(run.started_at, *run.finished_at)) : "-";
        out(fmt::format("#{} {} {}  {}  {}: {} email(s), {} PDF(s), {} value(s), {}",
                        left(std::to_string(run.id), 4), left(core::word(run.kind), 8),
                        local_time(run.started_at, "%d %b %Y %H:%M"), right(length, 11),
                        label(run_status_labels(), core::word(run.status)), run.emails_checked,
                        run.pdfs_processed, run.fields_extracted,
                        run.errors > 0 ? fmt::format("{} error(s)", run.errors) : "no errors"));
    }
    out();
    out("See one in full with 'corvane runs show NUMBER'.");
    return 0;
}

int show_run(int64_t number) {
    State& s = state();
    std::optional<store::Run> run = runs::get(s.sessions(), number);
    if (!run)
        throw core::ConfigError(fmt::format("There is no run number {}.", number));
    core::json::Json details = runs::details(*run);
    const char* stamp = "%Y-%m-%d %H:%M:%S";
    out(fmt::format("Run #{}: {}", run->id, core::word(run->kind)));
    out(left("Started:", 19) + local_time(run->started_at, stamp));
    if (run->finished_at)
        out(left("Finished:", 19) + local_time(*run->finished_at, stamp) + " (" +
            duration(seconds_between(run->started_at, *run->finished_at)) + ")");
    out(left("Status:", 19) + label(run_status_labels(), core::word(run->status)));
    out(left("Emails checked:", 19) + std::to_string(run->emails_checked));
    out(left("PDFs processed:", 19) + std::to_string(run->pdfs_processed));
    out(left("Values extracted:", 19) + std::to_string(run->fields_extracted));
    if (auto inboxes = details.find("inboxes"); inboxes != details.end() && inboxes->is_array()) {
        for (const auto& inbox : *inboxes) {
            if (!inbox.is_object())
                continue;
            std::string name = count_of(inbox, "inbox");
            if (inbox.value("failed", false))
                out("Inbox " + name + ": could not be read");
            else
                out(fmt::format("Inbox {}: {} message(s) checked, {} PDF(s) saved", name,
                                count_of(inbox, "emails_checked"), count_of(inbox, "pdfs_saved")));
        }
    }
    for (const auto& [key, text] : run_detail_labels())
        if (auto value = shown_value(details, key))
            out(std::string(text) + *value);
    std::vector<std::string> errors;
    if (auto list = details.find("errors"); list != details.end() && list->is_array())
        for (const auto& line : *list)
            errors.push_back(line.is_string() ? line.get<std::string>() : line.dump());
    out(left("Errors:", 19) + std::to_string(errors.size()));
    for (const std::string& line : errors)
        out("  - " + line);
    return 0;
}

int show_log(int lines) {
    State& s = state();
    std::filesystem::path path = s.home().logs_dir() / core::logging::LOG_FILE_NAME;
    out("Log file: " + path.string());
    std::ifstream file(path, std::ios::binary);
    std::deque<std::string> last;
    std::string line;
    bool any = false;
    while (std::getline(file, line)) {
        any = true;
        last.push_back(std::move(line));
        if (last.size() > static_cast<std::size_t>(lines))
            last.pop_front();
    }
    if (!any) {
        out("Nothing has been logged yet.");
        return 0;
    }
    out();
    // Bytes that are not UTF-8 are shown as "?" by the console writer.
    for (const std::string& kept : last)
        out(kept);
    return 0;
}

}  // namespace

void add_runs_group(Tree& tree) {
    auto limit = std::make_shared<int>(20);
    auto number = std::make_shared<int64_t>(0);
    CLI::App* group = add_group(
        tree, "runs",
        "Past runs: what each did and what went wrong. With no command, lists the latest.",
        Alone::listing, [] { return list_runs(20); });
    CLI::App* list = add_command(tree, *group, "list", "List the latest runs, newest first.",
                                 [limit] { return list_runs(*limit); });
    list->add_option("--limit", *limit, "How many to show, newest first.")
        ->check(CLI::Range(1, 1000))
        ->capture_default_str();
    CLI::App* show = add_command(tree, *group, "show",
                                 "Show one run in full: what it did, and every problem it met.",
                                 [number] { return show_run(*number); });
    show->add_option("NUMBER", *number, "The run's number from the list.")->required();
}

void add_logs_command(Tree& tree) {
    auto lines = std::make_shared<int>(40);
    CLI::App* logs =
        add_command(tree, *tree.app, "logs",
                    "Show the end of the log, where every run and every problem is written down.",
                    [lines] { return show_log(*lines); });
    logs->add_option("-n,--lines", *lines, "How many lines from the end.")
        ->check(CLI::Range(1, 5000))
        ->capture_default_str();
}

}  // namespace corvane::cli
