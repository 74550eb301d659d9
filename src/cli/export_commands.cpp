// The `export` group: extracted values and bank transactions to a CSV
// file, a file for bookkeeping software, or a new Google spreadsheet.
#include <memory>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/reading.hpp"
#include "cli/run_lines.hpp"
#include "cli/tree.hpp"
#include "core/text.hpp"
#include "extractor/templates.hpp"
#include "store/accounting.hpp"
#include "store/runs.hpp"
#include "store/tables.hpp"
#include "work/exports.hpp"
#include "work/steps.hpp"

namespace corvane::cli {

namespace {

namespace exports = work::exports;

// Returns the cleaned word, and callers must use that and not the raw option: later code compares
// it exactly with "csv", so " CSV " has to arrive as "csv".
std::string destination(const std::string& to) {
    std::string chosen = core::text::to_lower(core::text::trim(to));
    if (chosen != "csv" && chosen != exports::TO_SHEETS)
        throw core::ConfigError("--to is csv or sheets.");
    return chosen;
}

// Never returns null: an unknown format throws, with the known keys listed. `to` must already have
// been through destination, since it is compared exactly. The layout is not the caller's to free.
const store::accounting::Layout* bookkeeping_layout(const std::string& format,
                                                    const std::string& to) {
    const store::accounting::Layout* layout =
        store::accounting::find_layout(core::text::to_lower(core::text::trim(format)));
    if (!layout) {
        std::string keys;
        // The separator goes before every key but the first, so keys a, b and c give "a, b, c".
        for (const store::accounting::Layout& l : store::accounting::LAYOUTS)
            keys += (keys.empty() ? "" : ", ") + l.key;
        throw core::ConfigError("--format is one of " + keys + ".");
    }
    if (to != "csv")
        throw core::ConfigError(
            "Files for bookkeeping software are CSV files, so --format cannot go to Google "
            "Sheets.");
    return layout;
}

// Nothing is signed in to here; the client is made when the export calls the factory. The lambda
// holds `s` by reference, so the state has to outlive it.
exports::SheetsClientFactory sheets_factory(State& s) {
    return [&s] { return make_sheets_client(s.config()); };
}

// Builds the end of the "Wrote ..." line. An address wins over a path when both are set, and with
// neither the text stops after " to ".
std::string where(const exports::Exported& done) {
    if (done.url)
        return " to a new Google spreadsheet: " + *done.url;
    return " to " + (done.path ? done.path->string() : std::string());
}

// A filter naming nothing that exists is refused, so a typing slip is not
// taken for an export that found nothing. A template counts when it is in
// use now or documents were read by it before.
void check_template_exists(State& s, const std::string& name) {
    // The template files are looked at first, so the database is only opened for a name that is
    // not among them.
    if (extractor::load_templates(s.home().templates_dir()).get(name))
        return;
    store::Session session = s.sessions().reading();
    if (session.first<store::TemplateRecord>("WHERE {name} = ?", {store::Value{name}}))
        return;
    throw core::ConfigError("There is no template called '" + name +
                            "'. 'corvane templates list' shows them.");
}

void check_run_exists(State& s, int64_t number) {
    if (!store::runs::get(s.sessions(), number))
        throw core::ConfigError("There is no run number " + std::to_string(number) +
                                ". 'corvane runs list' shows them.");
}

void check_statement_exists(State& s, int64_t number) {
    if (!s.sessions().reading().get<store::Statement>(number))
        throw core::ConfigError("There is no statement number " + std::to_string(number) +
                                ". 'corvane statements' lists them.");
}

// An empty optional means that filter was not asked for, which is different from an empty name or
// a run number of 0.
struct FieldsOptions {
    std::optional<std::string> template_name;
    std::optional<int64_t> run;
    bool include_unreviewed = false, with_confidence = false;
    std::optional<std::string> output;
    std::string to = "csv";
};

// Checks the destination and then each filter before exporting, so a mistyped option is refused
// with nothing written. The destination word and the client factory are both handed on, and the
// result says where the rows went.
int export_fields(const FieldsOptions& o) {
    State& s = state();
    const std::string to = destination(o.to);
    if (o.template_name)
        check_template_exists(s, *o.template_name);
    if (o.run)
        check_run_exists(s, *o.run);
    // The values are matched by position, and the last two are both bool, so swapping them would
    // still compile and quietly change what is exported.
    store::ValuesFilter filter{o.template_name, o.run, o.include_unreviewed, o.with_confidence};
    std::optional<std::filesystem::path> output;
    if (o.output)
        output = *o.output;
    exports::Exported done =
        exports::values(s.sessions(), s.home(), to, sheets_factory(s), output, filter);
    out("Wrote " + std::to_string(done.rows) + " document(s)" + where(done));
    // left_out turns the count into lines to show, so this loop prints whatever number of lines it
    // gives back.
    for (const std::string& line : left_out(static_cast<int>(done.left_out), "document(s)"))
        out(line);
    return 0;
}

// The parser fills this for both ways of running the command. `format` has no default: its absence
// is what selects the plain table over a bookkeeping layout.
struct TransactionsOptions {
    std::optional<int64_t> statement;
    std::optional<std::string> account;
    bool include_unreviewed = false, append = false;
    std::optional<std::string> output, format;
    std::string to = "csv";
};

// Has three endings: adding to the running spreadsheet, a file laid out for bookkeeping software,
// and a plain table. The first returns before a destination or filter is worked out; the other two
// share one export call and differ in the layout passed and in what is reported.
int export_transactions(const TransactionsOptions& o) {
    State& s = state();
    if (o.append) {
        if (o.statement || o.account || o.include_unreviewed || o.format)
            throw core::ConfigError(
                "--append adds every account's new transactions, so it takes no other options.");
        work::apply_categories(s.sessions(), s.home());
        append_transactions(s);
        return 0;
    }
    // This has to come before bookkeeping_layout, which wants the cleaned word: with "--to CSV
    // --format xero", `to` is "csv" by the time it is compared.
    const std::string to = destination(o.to);
    // Null stands for the plain table, and the choice of report further down tests the same
    // pointer.
    const store::accounting::Layout* layout =
        o.format ? bookkeeping_layout(*o.format, to) : nullptr;
    if (o.statement)
        check_statement_exists(s, *o.statement);
    store::TransactionsFilter filter{o.statement, o.account, o.include_unreviewed};
    std::optional<std::filesystem::path> output;
    if (o.output)
        output = *o.output;
    // Declared outside the try block because the reports below it still need the result.
    exports::Exported done;
    try {
        // SeveralAccounts is turned into a ConfigError so that the refusal can name the option
        // that solves it. With transactions from 3 accounts, the message gives the layout's name
        // and the number 3. Other exceptions pass through unchanged.
        done = exports::transactions(s.sessions(), s.home(), to, sheets_factory(s), filter, layout,
                                     output);
    } catch (const exports::SeveralAccounts& e) {
        throw core::ConfigError(e.layout() +
                                " imports one bank account at a time, and these "
                                "transactions are from " +
                                std::to_string(e.count()) +
                                ". Choose one with --account, such as its last four digits.");
    }
    // Undated rows are reported only here and repeated ones only for the plain table, so a new
    // count in Exported has to be added to the branch it belongs to.
    if (layout) {
        out("Wrote " + std::to_string(done.rows) + " transaction(s) for " + layout->name +
            where(done));
        if (done.undated > 0)
            out(std::to_string(done.undated) +
                " transaction(s) had no date on the statement and were left out.");
        out("Check the first import in " + layout->name +
            " before relying on it; docs/ACCOUNTING_EXPORTS.md says how.");
        return 0;
    }
    out("Wrote " + std::to_string(done.rows) + " transaction(s)" + where(done));
    if (done.repeated > 0)
        out(std::to_string(done.repeated) +
            " transaction(s) appeared on more than one statement and were written once.");
    for (const std::string& line : left_out(static_cast<int>(done.left_out), "statement(s)"))
        out(line);
    return 0;
}

}  // namespace

void add_export_group(Tree& tree) {
    CLI::App* group = add_group(
        tree, "export", "Write extracted values or bank transactions to a CSV file.", Alone::help);
    // Without Google in the build, the options that need it are put in an empty group. The parser
    // library leaves such options out of the help page but still accepts them.
    const bool google = google_in_build();
    const std::string to_help = "csv, or sheets for a new Google spreadsheet.";

    // Shared with the callback, because the parser writes through these addresses and the command
    // runs after this function has returned.
    auto f = std::make_shared<FieldsOptions>();
    CLI::App* c = add_command(
        tree, *group, "fields",
        "Values read by templates, such as invoice numbers and totals: one row per document.",
        [f] { return export_fields(*f); });
    c->add_option("--template", f->template_name, "Only documents read by this template.");
    c->add_option("--run", f->run, "Only documents extracted in this run.");
    c->add_flag("--include-unreviewed", f->include_unreviewed,
                "Include documents still waiting for review.");
    c->add_flag("--with-confidence", f->with_confidence,
                "Add a confidence column after each value.");
    c->add_option("-o,--output", f->output, "Where to write the CSV file.")->type_name("PATH");
    // "csv" here is only the text on the help page. The default itself is the initial value of
    // FieldsOptions::to.
    CLI::Option* to = c->add_option("--to", f->to, to_help)->default_str("csv");
    if (!google)
        to->group("");

    // A separate object from the one for `fields`, so the two commands' options of the same name
    // do not share values.
    auto t = std::make_shared<TransactionsOptions>();
    c = add_command(tree, *group, "transactions",
                    "Bank statement transactions: one row per transaction.",
                    [t] { return export_transactions(*t); });
    c->add_option("--statement", t->statement,
                  "Only this statement, by the number 'corvane statements' shows.");
    c->add_option("--account", t->account,
                  "Only this account: its last four digits, name or bank.");
    c->add_flag("--include-unreviewed", t->include_unreviewed,
                "Include statements still waiting for review.");
    c->add_option("-o,--output", t->output, "Where to write the CSV file.")->type_name("PATH");
    // `to` now points at this command's option, so the hiding below does not touch the one on
    // `fields`, which was dealt with above.
    to = c->add_option("--to", t->to, to_help)->default_str("csv");
    CLI::Option* append = c->add_flag("--append", t->append,
                                      "Add new transactions to your transactions spreadsheet, one "
                                      "tab per account, instead of making a new one.");
    if (!google) {
        to->group("");
        append->group("");
    }
    c->add_option("--format", t->format,
                  "Lay the CSV out for bookkeeping software to import: xero, quickbooks or "
                  "freeagent. One account at a time.")
        ->type_name("NAME");
}

}  // namespace corvane::cli
