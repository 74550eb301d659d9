// The `checks` group: the stored bank detail checks, what needs a person
// before paying, one check in full, and a person's decision.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/tree.hpp"
#include "core/text.hpp"
#include "quilden/approval.hpp"
#include "quilden/checks.hpp"
#include "quilden/sealing.hpp"

namespace corvane::cli {

namespace {

namespace q = quilden;

std::string label_of(store::Verdict verdict) {
    static const Labels labels{
        {"stop", "STOP"}, {"check", "check"}, {"clear", "clear"}, {"none", "no bank details"}};
    return label(labels, core::word(verdict));
}

std::string decision_words(std::string_view decision) {
    for (const q::DecisionWords& d : q::DECISIONS)
        if (d.key == decision)
            return std::string(d.said);
    return std::string(decision);
}

// The decision as `decide` reads it: trimmed, lower case, hyphens and
// blanks to underscores.
std::string normalised(std::string_view decision) {
    std::string key = core::text::to_lower(core::text::trim(decision));
    std::replace(key.begin(), key.end(), '-', '_');
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

std::string named(const q::CheckView& check) {
    return check.kind() == "email" ? "Email: " + check.filename : check.filename;
}

// Stale verdicts worked out again; when that cannot happen now the stored
// ones are shown, with the reason on standard error.
void bring_up_to_date(State& s) {
    if (s.is_read_only()) {
        err("The data folder " + s.home().root().string() +
            " is read-only, so the checks are shown as they were last worked out.");
        return;
    }
    if (std::optional<std::string> why = q::guarded_refresh(s.sessions(), s.home(), std::nullopt))
        err(*why);
}

std::string line_of(const q::CheckView& check) {
    std::string line = "#" + check.key() + " " + named(check);
    if (check.supplier)
        line += " from " + *check.supplier;
    line += ": " + label_of(check.verdict);
    std::vector<std::string> titles;
    for (const q::Alert& alert : check.alerts)
        if (std::find(titles.begin(), titles.end(), alert.title) == titles.end())
            titles.push_back(alert.title);
    if (!titles.empty()) {
        line += ": ";
        for (std::size_t i = 0; i < titles.size(); ++i)
            line += (i ? "; " : "") + titles[i];
    }
    if (check.decision)
        line += " (decided: " + decision_words(*check.decision) + ")";
    return line;
}

int list_checks(bool all) {
    State& s = state();
    bring_up_to_date(s);
    std::vector<q::CheckView> checks = q::listed(s.sessions(), all);
    if (checks.empty()) {
        out(all ? "No invoice has been checked yet." : "Nothing needs looking at before paying.");
        return 0;
    }
    for (const q::CheckView& check : checks)
        out(line_of(check));
    if (!all) {
        out();
        out("'corvane checks show NUMBER' explains one, and what to do.");
    }
    return 0;
}

int show_check(const std::string& number) {
    State& s = state();
    // A number of the wrong shape is refused before any work is done.
    q::target(number);
    bring_up_to_date(s);
    std::optional<q::CheckView> check = q::check_for(s.sessions(), std::string_view(number));
    if (!check) {
        err(number + " has not been checked against the register.");
        return 1;
    }
    std::string head = "#" + check->key() + " " + named(*check);
    if (check->supplier)
        head += ", from " + *check->supplier;
    out(head);
    out(check->summary());
    for (const q::Alert& alert : check->alerts)
        out("  " + label_of(alert.level) + ": " + alert.title + ". " + alert.explanation);
    if (std::optional<std::string_view> action = check->action())
        out(*action);
    if (check->decision) {
        std::string decided = "Decided by " + check->decided_by.value_or("") + ": " +
                              decision_words(*check->decision) + ".";
        if (check->note)
            decided += " " + *check->note;
        out(decided);
    }
    return 0;
}

struct DecideOptions {
    std::string number, decision, note;
};

int decide_check(const DecideOptions& o) {
    const store::SessionFactory& sessions = state().sessions();
    q::Seal seal = q::open_seal(sessions);
    q::decide(sessions, seal, o.number, o.decision, q::signed_in_user(), o.note);
    const std::string key = normalised(o.decision);
    out("Recorded: " + o.number + " is " + decision_words(key) + ".");
    if (key == "confirmed")
        out("To trust new details for the supplier's next invoices, add them with 'corvane "
            "suppliers bank' and say how you confirmed them.");
    return 0;
}

}  // namespace

void add_checks_group(Tree& tree) {
    auto all = std::make_shared<bool>(false);
    CLI::App* group = add_group(tree, "checks",
                                "Bank detail checks on invoices: what to look at before paying. "
                                "With no command, lists what needs you.",
                                Alone::listing, [all] { return list_checks(*all); });
    group->add_flag("--all", *all, "Every invoice checked, not only those that need you.");

    const std::string number_help = "The number from the list, such as 12 or e7.";
    auto shown = std::make_shared<std::string>();
    CLI::App* c = add_command(tree, *group, "show",
                              "One check: the verdict, every alert behind it, and what to do.",
                              [shown] { return show_check(*shown); });
    c->add_option("NUMBER", *shown, number_help)->required();

    std::string keys;
    for (const q::DecisionWords& d : q::DECISIONS)
        keys += (keys.empty() ? "" : ", ") + std::string(d.key);
    auto decide = std::make_shared<DecideOptions>();
    c = add_command(tree, *group, "decide",
                    "Record what you decided about a document's alerts. It goes into the audit "
                    "log.",
                    [decide] { return decide_check(*decide); });
    c->add_option("NUMBER", decide->number, number_help)->required();
    c->add_option("DECISION", decide->decision, "What was decided: " + keys + ".")->required();
    c->add_option("--note", decide->note,
                  "Anything worth keeping, such as who at the supplier you spoke to.");
}

}  // namespace corvane::cli
