// The `categories` group: the category rules file of the data folder,
// started from the sample, applied, and the totals it gives.
#include <memory>
#include <string>
#include <system_error>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "extractor/categories.hpp"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;
namespace categories = extractor::categories;

// Whole pence past 64 bits as people read money: "£1,234.56", "-£0.05".
std::string wide_pounds(categories::WidePence pence) {
    const bool negative = pence < 0;
    std::string digits = categories::wide_text(negative ? -pence : pence);
    while (digits.size() < 3)
        digits.insert(digits.begin(), '0');
    std::string whole = digits.substr(0, digits.size() - 2);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0)
            grouped += ',';
        grouped += whole[i];
    }
    return std::string(negative ? "-" : "") + "£" + grouped + "." +
           digits.substr(digits.size() - 2);
}

void show_totals(State& s) {
    std::vector<categories::CategoryTotal> totals = categories::totals(s.sessions());
    if (totals.empty()) {
        out("No transactions yet.");
        return;
    }
    for (const categories::CategoryTotal& t : totals)
        out("  " + left(t.category.value_or("Uncategorised"), 28) + " " +
            right(std::to_string(t.count), 5) + " transaction(s)   in " +
            right(wide_pounds(t.money_in), 12) + "   out " + right(wide_pounds(t.money_out), 12));
}

std::string already_there(const fs::path& path) {
    return path.string() + " already exists. Edit it, then run 'corvane categories apply'.";
}

int init_rules() {
    State& s = state();
    const fs::path path = categories::rules_path(s.home());
    std::error_code ignored;
    if (fs::exists(fs::symlink_status(path, ignored)))
        throw core::ConfigError(already_there(path));
    const std::string sample = categories::sample_text();
    try {
        // Made exclusively, so an edited file is never replaced, and never
        // left half written: a Ctrl+C waits for the write, a failure
        // removes what was made.
        core::interrupt::DeferInterrupts whole;
        core::write_file_new(path, sample, 0600);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::file_exists)
            throw core::ConfigError(already_there(path));
        throw;
    }
    out("Wrote the sample rules to " + path.string());
    out("Edit them to suit you, then run 'corvane categories apply'.");
    return 0;
}

int apply_rules() {
    State& s = state();
    const fs::path path = categories::rules_path(s.home());
    std::error_code ignored;
    if (!fs::exists(path, ignored))
        throw core::ConfigError(
            "There are no rules yet. Start from the sample with 'corvane categories init'.");
    std::vector<categories::CategoryRule> rules = categories::load_rules(path);
    int64_t changed = categories::apply(s.sessions(), rules);
    out(std::to_string(changed) + " transaction(s) changed category.");
    show_totals(s);
    return 0;
}

int show_rules_totals() {
    show_totals(state());
    return 0;
}

}  // namespace

void add_categories_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "categories", "Categories for bank transactions, from rules you can edit.",
                  Alone::help);
    add_command(tree, *group, "init", "Start a rules file from the sample, ready to edit.",
                init_rules);
    add_command(tree, *group, "apply",
                "Categorise every transaction with your rules, then show the totals.", apply_rules);
    add_command(tree, *group, "show",
                "How many transactions each category has, with the money in and out.",
                show_rules_totals);
}

}  // namespace corvane::cli
