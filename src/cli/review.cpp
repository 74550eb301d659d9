// The `review` group: the values extraction was not sure of, listed and
// shown in full.
#include <memory>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/review.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/clock.hpp"
#include "core/money.hpp"
#include "extractor/review.hpp"
#include "quilden/checks.hpp"

namespace corvane::cli {

namespace {

namespace review = extractor::review;
using core::pounds;

using core::day;

std::string period(const std::optional<std::chrono::year_month_day>& start,
                   const std::optional<std::chrono::year_month_day>& end, const char* missing) {
    if (!start || !end)
        return missing;
    return day(*start) + " to " + day(*end);
}

std::string money_or(const std::optional<int64_t>& pence) {
    return pence ? pounds(*pence) : "not found";
}

// The document's check brought up to date with the change; the change
// stands either way.
void recheck(int64_t number) {
    State& s = state();
    if (auto why = quilden::recheck(s.sessions(), s.home(), number))
        err("The payment check is not updated yet: " + *why);
}

struct SetOptions {
    int64_t number = 0;
    std::string field;
    std::string value;
};

int set_value(const SetOptions& o) {
    review::ExtractionView v = review::set_value(state().sessions(), o.number, o.field, o.value);
    out(fmt::format("Saved. Extraction {} is now {}.", v.id,
                    label(extraction_labels(), core::word(v.status))));
    recheck(o.number);
    return 0;
}

int approve(int64_t number) {
    review::ExtractionView v = review::approve(state().sessions(), number);
    out(fmt::format("Approved extraction {}, {}.", v.id, v.filename));
    recheck(number);
    return 0;
}

int dismiss(int64_t number) {
    review::ExtractionView v = review::dismiss(state().sessions(), number);
    out(fmt::format("Dismissed extraction {}, {}. It will not be exported.", v.id, v.filename));
    recheck(number);
    return 0;
}

int show(int64_t number) {
    for (const std::string& line : show_lines(review::get(state().sessions(), number)))
        out(line);
    return 0;
}

}  // namespace

std::vector<std::string> review_list_lines(const std::vector<review::ExtractionView>& views) {
    if (views.empty())
        return {"Nothing needs review."};
    std::vector<std::string> lines{fmt::format("{} document(s) need review:", views.size())};
    for (const review::ExtractionView& v : views) {
        lines.emplace_back();
        std::string head = fmt::format("  #{}  {}", v.id, v.filename);
        if (v.sender)
            head += " from " + *v.sender;
        if (v.received_at)
            head += ", " + utc_time(*v.received_at, "%Y-%m-%d");
        lines.push_back(head + "  (" + v.read_by() + ")");
        if (v.statement) {
            std::vector<std::string> problems = v.statement->problems;
            if (problems.empty())
                problems.push_back("The bank has no template of its own, so check it once.");
            for (std::size_t i = 0; i < problems.size() && i < 3; ++i)
                lines.push_back("      " + problems[i]);
            if (problems.size() > 3)
                lines.push_back(fmt::format("      and {} more", problems.size() - 3));
        }
        for (const review::FieldView& f : v.flagged())
            lines.push_back(f.value ? fmt::format("      {}: {}, confidence {:.2f}", f.name,
                                                  *f.value, f.confidence)
                                    : "      " + f.name + ": not found");
    }
    lines.emplace_back();
    lines.push_back("See one in full with 'corvane review show NUMBER'.");
    return lines;
}

std::vector<std::string> show_lines(const review::ExtractionView& v) {
    std::vector<std::string> lines{fmt::format("#{}  {}", v.id, v.filename)};
    auto labelled = [&](const char* label, const std::string& value) {
        lines.push_back(left(label, 11) + value);
    };
    if (v.sender)
        labelled("From:", *v.sender);
    if (v.subject)
        labelled("Subject:", *v.subject);
    if (v.received_at)
        labelled("Received:", utc_time(*v.received_at, "%Y-%m-%d %H:%M") + " UTC");
    labelled("Template:", v.read_by());
    labelled("Status:", label(extraction_labels(), core::word(v.status)));
    if (v.ai_state)
        labelled("AI:", label(ai_state_labels(), core::word(*v.ai_state)));

    if (v.statement) {
        const review::StatementView& s = *v.statement;
        labelled("Account:", s.bank + ", " + s.account);
        labelled("Period:", period(s.period_start, s.period_end, "not found"));
        labelled("Opening:", money_or(s.opening_balance));
        labelled("In:", pounds(s.total_in));
        labelled("Out:", pounds(s.total_out));
        labelled("Closing:", money_or(s.closing_balance));
        labelled("Check:", !s.passed   ? "no balances to check"
                           : *s.passed ? "every balance agrees"
                                       : "some balances do not agree");
        for (const std::string& problem : s.problems)
            lines.push_back("  - " + problem);
        lines.emplace_back();
        int n = 0;
        for (const review::TransactionView& t : s.transactions) {
            std::string description = t.description;
            // Cut to 48 characters, never inside a character.
            std::size_t count = 0, cut = description.size();
            for (std::size_t i = 0; i < description.size(); ++i) {
                if ((static_cast<unsigned char>(description[i]) & 0xC0) != 0x80 && count++ == 48) {
                    cut = i;
                    break;
                }
            }
            description.resize(cut);
            std::string amount =
                t.money_in > 0 ? "+" + pounds(t.money_in) : "-" + pounds(t.money_out);
            std::string line = fmt::format("  {}  {}  {}  {}", right(std::to_string(++n), 3),
                                           t.date ? day(*t.date) : "no date", left(description, 48),
                                           right(amount, 12));
            if (t.balance)
                line += "  balance " + pounds(*t.balance);
            if (t.balance_ok && !*t.balance_ok)
                line += "  DOES NOT AGREE";
            lines.push_back(line);
        }
        if (v.status == store::ExtractionStatus::needs_review) {
            lines.emplace_back();
            lines.push_back(fmt::format("Accept it as it is:  corvane review approve {}", v.id));
            lines.push_back(fmt::format("Leave it out:        corvane review dismiss {}", v.id));
        }
        return lines;
    }

    std::size_t width = 0;
    for (const review::FieldView& f : v.fields)
        width = std::max(width, f.name.size());
    if (!v.fields.empty())
        lines.emplace_back();
    for (const review::FieldView& f : v.fields) {
        lines.push_back(fmt::format("  {}  {}  confidence {:.2f}{}", left(f.name, width),
                                    f.value.value_or("(not found)"), f.confidence,
                                    f.needs_review ? "  CHECK" : ""));
        std::string how = "  " + std::string(width, ' ') + "  " + f.rule;
        if (f.found_text && (!f.value || *f.found_text != *f.value))
            how += ", from \"" + *f.found_text + "\"";
        lines.push_back(how);
    }
    std::vector<review::FieldView> flagged = v.flagged();
    if (!flagged.empty()) {
        lines.emplace_back();
        lines.push_back(fmt::format("Correct a value:  corvane review set {} {} \"...\"", v.id,
                                    flagged.front().name));
        lines.push_back(fmt::format("Accept as it is:  corvane review approve {}", v.id));
        lines.push_back(fmt::format("Leave it out:     corvane review dismiss {}", v.id));
    }
    return lines;
}

int list_reviews() {
    for (const std::string& line : review_list_lines(review::needing_review(state().sessions())))
        out(line);
    return 0;
}

CLI::App* add_review_group(Tree& tree) {
    CLI::App* group = add_group(
        tree, "review",
        "Check values the tool was not sure of. With no command, lists what needs checking.",
        Alone::listing, list_reviews);
    add_command(tree, *group, "list", "List the documents with values to check.", list_reviews);
    auto number = std::make_shared<int64_t>(0);
    CLI::App* shown = add_command(tree, *group, "show",
                                  "Show every value found in one document, and how it was found.",
                                  [number] { return show(*number); });
    shown->add_option("EXTRACTION", *number, "The number from the list.")->required();

    auto set = std::make_shared<SetOptions>();
    CLI::App* setting = add_command(tree, *group, "set", "Correct one value by hand.",
                                    [set] { return set_value(*set); });
    setting->add_option("EXTRACTION", set->number, "The number from the list.")->required();
    setting->add_option("FIELD", set->field, "The field to change.")->required();
    setting->add_option("VALUE", set->value, "The correct value. Use \"\" to clear it.")
        ->required();

    auto approved = std::make_shared<int64_t>(0);
    add_command(tree, *group, "approve", "Accept a document's values as they stand.",
                [approved] { return approve(*approved); })
        ->add_option("EXTRACTION", *approved, "The number from the list.")
        ->required();
    auto dismissed = std::make_shared<int64_t>(0);
    add_command(tree, *group, "dismiss",
                "Leave a document out of exports, for example one that is not really an invoice.",
                [dismissed] { return dismiss(*dismissed); })
        ->add_option("EXTRACTION", *dismissed, "The number from the list.")
        ->required();
    return group;
}

}  // namespace corvane::cli
