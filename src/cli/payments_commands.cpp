// The `payments` group: a payment run checked against the register before
// it goes to the bank, and the runs checked before.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/money.hpp"
#include "quilden/approval.hpp"
#include "quilden/payments.hpp"
#include "quilden/sealing.hpp"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;
namespace q = quilden;
namespace pay = quilden::payments;

// The word core::word gives for the verdict is the key, and the table holds what the console shows
// for it. The keys have to stay equal to those words; only the second of each pair is free to be
// reworded.
std::string verdict_word(store::Verdict verdict) {
    static const Labels labels{{"stop", "STOP"}, {"check", "check"}, {"clear", "nothing unusual"}};
    return label(labels, core::word(verdict));
}

std::string line_of(const pay::RowCheck& row) {
    std::vector<std::string> parts{row.payee.empty() ? "No payee named" : row.payee};
    if (row.amount)
        parts.push_back(core::pounds(*row.amount));
    if (!row.shown.empty())
        parts.push_back(row.shown);
    // Several alerts on one row can share a title. Each title is kept once, in the order first
    // met, so the line stays short.
    std::vector<std::string> titles;
    for (const q::Alert& alert : row.alerts)
        if (std::find(titles.begin(), titles.end(), alert.title) == titles.end())
            titles.push_back(alert.title);
    std::string line = "Line " + std::to_string(row.row) + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i)
        line += (i ? ", " : "") + parts[i];
    line += ": " + verdict_word(row.verdict);
    if (!titles.empty()) {
        line += ": ";
        for (std::size_t i = 0; i < titles.size(); ++i)
            line += (i ? "; " : "") + titles[i];
    }
    return line;
}

// Returns 1 only when at least one row is a stop. Rows that merely need a check still give 0, so a
// script goes on with them.
int check_run(const std::string& file) {
    std::string text = pay::read_file(file);
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    // Only the last part of the path is handed over as the run's name, without the folders it was
    // in.
    auto [id, run] =
        pay::check(sessions, seal, fs::path(file).filename().string(), text, q::signed_in_user());
    std::string read;
    // Tells the person which heading was taken for which field, so a wrongly matched column can be
    // spotted. A field "sort_code" read from the heading "Sort" shows as: sort code from "Sort".
    for (const auto& [field, heading] : run.columns) {
        std::string words = field;
        std::replace(words.begin(), words.end(), '_', ' ');
        read += (read.empty() ? "" : ", ") + words + " from \"" + heading + "\"";
    }
    out("Read " + read + ".");
    for (const pay::RowCheck& row : run.rows) {
        out(line_of(row));
        // Explanations are printed for stop rows only, one for every alert. Titles are not
        // compared here, so two alerts sharing a title still give two explanations.
        if (row.verdict == store::Verdict::stop)
            for (const q::Alert& alert : row.alerts)
                out("    " + alert.explanation);
    }
    // The last figure is what remains: 12 rows with 2 stops and 3 checks leave 7. That holds as
    // long as no row is counted under both stops and checks.
    const int count = static_cast<int>(run.rows.size());
    const int stops = run.stops();
    const int checks = run.checks();
    out();
    out("Run " + std::to_string(id) + ": " + std::to_string(count) +
        " payment(s) checked: " + std::to_string(stops) + " to stop, " + std::to_string(checks) +
        " to check, " + std::to_string(count - stops - checks) + " with nothing unusual found.");
    if (stops > 0) {
        out("Do not send this run yet. Call each supplier to stop on a phone number you already "
            "have, and confirm their bank details first.");
        return 1;
    }
    // Reached with no stops, so this reminder appears only when nothing was flagged, where the
    // result could be taken for approval.
    if (checks == 0)
        out("Automated checks can be wrong, so follow your normal payment checks.");
    return 0;
}

int list_runs() {
    std::vector<pay::StoredRun> runs = pay::runs(state().sessions());
    if (runs.empty()) {
        out("No payment run has been checked yet.");
        return 0;
    }
    for (const pay::StoredRun& run : runs)
        out("#" + std::to_string(run.id) + " " + run.file_name + ", " +
            utc_time(run.checked_at, "%d %b %Y %H:%M") + " UTC: " + std::to_string(run.stops) +
            " to stop, " + std::to_string(run.checks) + " to check");
    return 0;
}

// An unknown number is an error with exit code 1. A stored run that has stops still returns 0,
// since this only shows the earlier result again.
int show_run(int64_t number) {
    auto found = pay::run_rows(state().sessions(), number);
    if (!found) {
        err("There is no payment run " + std::to_string(number) + ".");
        return 1;
    }
    // The names refer into what `found` holds, so it has to outlive the loop below.
    const auto& [run, rows] = *found;
    out("#" + std::to_string(run.id) + " " + run.file_name + ", checked by " + run.checked_by);
    for (const pay::RowCheck& row : rows)
        out(line_of(row));
    return 0;
}

}  // namespace

void add_payments_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "payments",
                  "Check a payment run against the supplier register before sending it to the bank",
                  Alone::refused);
    // The parser fills this string after this function has returned, and the command reads it
    // later still. The shared pointer, copied into the lambda, keeps it alive until then.
    auto file = std::make_shared<std::string>();
    CLI::App* c = add_command(tree, *group, "check",
                              "Check every payment in a run. Exits with 1 when any payment is "
                              "Stop, so a script can hold the run.",
                              [file] { return check_run(*file); });
    // A missing path or a folder is refused while the arguments are parsed, before check_run
    // starts.
    c->add_option("FILE", *file, "The payment run, as a CSV file with a heading line.")
        ->required()
        ->check(CLI::ExistingFile);
    add_command(tree, *group, "list", "Every payment run checked, newest first.", list_runs);
    auto number = std::make_shared<int64_t>(0);
    c = add_command(tree, *group, "show", "One payment run checked before, line by line.",
                    [number] { return show_run(*number); });
    c->add_option("NUMBER", *number, "The run's number from the list.")->required();
}

}  // namespace corvane::cli
