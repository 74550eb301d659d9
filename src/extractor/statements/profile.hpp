#pragma once
// What a statement template says about its bank's statements: the bank's
// name and the words its statements use (column headings, balance-line
// labels, lines to pass over), added to defaults that already cover the
// common UK headings. One table reader reads every bank's statements with
// these words (statements/table.hpp).

#include <array>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/json.hpp"
#include "core/regex.hpp"

namespace corvane::extractor::statements {

// The column roles, in the order they are tried and listed.
inline constexpr std::array<std::string_view, 7> ROLES = {
    "date", "description", "type", "money_in", "money_out", "amount", "balance"};
inline constexpr std::array<std::string_view, 4> AMOUNT_ROLES = {"money_in", "money_out", "amount",
                                                                 "balance"};
inline constexpr std::array<std::string_view, 3> TEXT_ROLES = {"date", "description", "type"};
inline constexpr std::array<std::string_view, 3> WRAPS = {"auto", "before", "after"};
inline constexpr std::size_t MAX_BANK_LENGTH = 60;  // code points of a profile's bank name

bool is_role(std::string_view word);
bool is_amount_role(std::string_view role);

// The default headings of each role, in ROLES order, already in normal form.
const std::vector<std::vector<std::string_view>>& default_headings();
inline const std::vector<std::string_view> DEFAULT_OPENING_LABELS = {
    "start balance",          "opening balance",  "balance brought forward",
    "brought forward",        "previous balance", "balance from previous statement",
    "balance from statement", "balance b/f"};
inline const std::vector<std::string_view> DEFAULT_CLOSING_LABELS = {
    "end balance",     "closing balance", "balance carried forward",
    "carried forward", "new balance",     "balance c/f"};
// Page footers, continuation notes and totals lines, matched without
// regard to case against a line's text in normal label form.
inline const std::vector<std::string_view> DEFAULT_SKIP = {
    R"(^page\s+\d+\s+of\s+\d+$)",
    R"(^\(?continued\b)",
    R"(^continued (on|over))",
    R"(^totals?$)",
    R"(^(sub ?totals?|totals? (for|this) (period|statement|page)|total (money|payments|paid) (in|out))$)",
};

// The [statement] section cannot be used. Carries one sentence; the
// template loader turns it into its own refusal with the same sentence.
class ProfileError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Made by parse_profile; never changed afterwards.
struct StatementProfile {
    std::string bank;  // 1 to MAX_BANK_LENGTH characters, trimmed
    bool generic = false;
    std::string wrap = "auto";
    std::string date_order = "dmy";
    // (role, its extra headings as written and trimmed), in the file's order.
    std::vector<std::pair<std::string, std::vector<std::string>>> extra_headings;
    std::vector<std::string> extra_opening_labels;
    std::vector<std::string> extra_closing_labels;
    std::vector<std::string> extra_skip;

    bool operator==(const StatementProfile&) const = default;

    // Per role in ROLES order: its default headings and its extra ones in
    // normal heading form.
    std::vector<std::set<std::string>> headings() const;
    // Defaults and extras in normal label form, each once, longest first
    // and then in character order.
    std::vector<std::string> opening_labels() const;
    std::vector<std::string> closing_labels() const;
    // The defaults, then the extras, each matching without regard to case.
    std::vector<std::shared_ptr<const core::Regex>> skip_patterns() const;
    // {"bank", "generic", "wrap", "date_order", "columns" (role to its extra
    // headings as written), "opening_labels", "closing_labels", "skip"
    // (the extras as written)}.
    core::json::Json as_dict() const;
};

// Reads the section's value as the TOML reader gave it (nullptr when the
// file has none). Throws ProfileError with a sentence naming `where`; the
// checks run in a fixed order and the first that fails is reported.
StatementProfile parse_profile(const toml::node* data, std::string_view where);

// Lower case; "£", "(", ")", ":", "." and the word "gbp" become spaces;
// whitespace runs collapsed and trimmed. "Money Out (£)" gives "money out".
std::string normal_heading(std::string_view text);
// Lower case, whitespace runs collapsed, trimmed.
std::string normal_label(std::string_view text);

}  // namespace corvane::extractor::statements
