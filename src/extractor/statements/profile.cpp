/*
 * Turns the [statement] section of a template into a StatementProfile and, from that profile,
 * builds the words a table reader looks for. parse_profile checks the TOML value setting by
 * setting and throws ProfileError at the first failure, so a profile that is returned has passed
 * them all. The profile holds just the extras from the file. Its methods join them to the built-in
 * defaults on each call, putting extra headings and labels into normal form at that point, while
 * as_dict hands the extras back unjoined.
 */
#include "extractor/statements/profile.hpp"

#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "core/tomlread.hpp"

namespace corvane::extractor::statements {

namespace {

namespace text = core::text;

// A key that parse_profile reads further down must also stand here, or the check for unknown
// settings refuses it before its value is looked at.
const std::vector<std::string_view> SECTION_KEYS = {
    "bank", "generic", "wrap", "date_order", "columns", "opening_labels", "closing_labels", "skip"};

// Being [[noreturn]] matters to the callers: they use a pointer or optional straight after the
// test that refuses an empty one, with no else branch.
[[noreturn]] void refuse(const std::string& sentence) {
    throw ProfileError(sentence);
}

// A list whose items are all texts with something besides whitespace,
// kept trimmed; none for anything else.
std::optional<std::vector<std::string>> text_list(const toml::node& node) {
    std::optional<std::vector<std::string>> texts = core::tomlread::text_list(node);
    if (!texts)
        return std::nullopt;
    // One blank item spoils the whole list instead of being dropped, so a stray "" in a template
    // is reported to its writer.
    for (std::string& item : *texts) {
        item = text::trim(item);
        if (item.empty())
            return std::nullopt;
    }
    return texts;
}

std::string such_as(std::string_view where, std::string_view key) {
    return std::string(where) + " " + std::string(key) +
           " must be a list of text, such as [\"one\", \"two\"].";
}

// Normal form comes before sorting, so an extra "Opening  Balance" becomes equal to the default
// "opening balance" and is dropped as a duplicate. With the longest first, a caller trying labels
// in order meets "balance brought forward" (23 characters) before "brought forward" (15).
std::vector<std::string> labels(const std::vector<std::string_view>& defaults,
                                const std::vector<std::string>& extras) {
    std::vector<std::string> out;
    for (std::string_view label : defaults)
        out.push_back(normal_label(label));
    for (const std::string& label : extras)
        out.push_back(normal_label(label));
    // The tie-break on the text itself is needed as well as the length: it puts equal labels side
    // by side, and std::unique removes only neighbours.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        const std::size_t la = text::length(a);
        const std::size_t lb = text::length(b);
        return la != lb ? la > lb : a < b;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool word_character(char32_t c) {
    return c == U'_' || text::is_letter(c) || text::is_decimal_digit(c);
}

}  // namespace

bool is_role(std::string_view word) {
    return std::find(ROLES.begin(), ROLES.end(), word) != ROLES.end();
}

bool is_amount_role(std::string_view role) {
    return std::find(AMOUNT_ROLES.begin(), AMOUNT_ROLES.end(), role) != AMOUNT_ROLES.end();
}

const std::vector<std::vector<std::string_view>>& default_headings() {
    // Row r belongs to ROLES[r], and headings() pairs them by index alone, so a change to the
    // order or number of either list must be made in both. Built on the first call and kept, so
    // the returned reference stays valid.
    static const std::vector<std::vector<std::string_view>> headings = {
        {"date", "transaction date", "posting date", "date posted", "value date"},
        {"description", "details", "transaction details", "payment type and details", "transaction",
         "transactions", "narrative", "particulars", "payee"},
        {"type", "payment type", "transaction type"},
        {"money in", "paid in", "in", "credit", "credits", "deposits", "payments in", "receipts"},
        {"money out", "paid out", "out", "debit", "debits", "withdrawn", "withdrawals",
         "payments out"},
        {"amount", "value"},
        {"balance", "account balance", "running balance"},
    };
    return headings;
}

// Works on code points because "£" is two bytes in UTF-8 but one char32_t. "Paid In (GBP)" is
// lowered to "paid in (gbp)", loses its brackets, then its "gbp", and ends as "paid in".
std::string normal_heading(std::string_view raw) {
    std::u32string s = text::to_u32(text::to_lower(raw));
    for (char32_t& c : s) {
        // A space takes the symbol's place so that the words around it stay apart: "Paid.In" gives
        // "paid in", not "paidin".
        if (c == U'£' || c == U'(' || c == U')' || c == U':' || c == U'.')
            c = U' ';
    }
    // Only a "gbp" standing alone is blanked; one touching a letter, digit or underscore, as in
    // "gbp2", stays. Three spaces replace three characters, so the positions after it do not shift
    // during the search.
    for (std::size_t at = s.find(U"gbp"); at != std::u32string::npos; at = s.find(U"gbp", at + 1)) {
        const bool before = at > 0 && word_character(s[at - 1]);
        const bool after = at + 3 < s.size() && word_character(s[at + 3]);
        if (!before && !after)
            s.replace(at, 3, U"   ");
    }
    return text::collapse_whitespace(text::from_u32(s));
}

// Punctuation is kept here, unlike in normal_heading, so "Balance B/F" still matches the default
// "balance b/f".
std::string normal_label(std::string_view raw) {
    return text::collapse_whitespace(text::to_lower(raw));
}

std::vector<std::set<std::string>> StatementProfile::headings() const {
    std::vector<std::set<std::string>> out;
    for (std::size_t r = 0; r < ROLES.size(); ++r) {
        // A set, so an extra that repeats a default once in normal form, such as "Paid In" for
        // money_in, adds nothing.
        std::set<std::string> role(default_headings()[r].begin(), default_headings()[r].end());
        for (const auto& [name, extras] : extra_headings) {
            if (name != ROLES[r])
                continue;
            for (const std::string& heading : extras)
                role.insert(normal_heading(heading));
        }
        out.push_back(std::move(role));
    }
    return out;
}

std::vector<std::string> StatementProfile::opening_labels() const {
    return labels(DEFAULT_OPENING_LABELS, extra_opening_labels);
}

std::vector<std::string> StatementProfile::closing_labels() const {
    return labels(DEFAULT_CLOSING_LABELS, extra_closing_labels);
}

// The patterns are handed out as shared pointers, so a caller's copy stays usable even after the
// cache lets its own go.
std::vector<std::shared_ptr<const core::Regex>> StatementProfile::skip_patterns() const {
    core::RegexOptions options;
    options.caseless = true;
    std::vector<std::shared_ptr<const core::Regex>> out;
    for (std::string_view pattern : DEFAULT_SKIP)
        out.push_back(core::cached_regex(pattern, options));
    // Each was compiled when the profile was read, so none throws here.
    for (const std::string& pattern : extra_skip)
        out.push_back(core::cached_regex(pattern, options));
    return out;
}

core::json::Json StatementProfile::as_dict() const {
    using core::json::Json;
    // Made an object from the start, so a profile without extra headings still gives "columns" as
    // an empty object.
    Json columns = Json::object();
    for (const auto& [role, headings] : extra_headings)
        columns[role] = headings;
    Json out = Json::object();
    out["bank"] = bank;
    out["generic"] = generic;
    out["wrap"] = wrap;
    out["date_order"] = date_order;
    out["columns"] = std::move(columns);
    out["opening_labels"] = extra_opening_labels;
    out["closing_labels"] = extra_closing_labels;
    out["skip"] = extra_skip;
    return out;
}

// Only 'bank' is required; a setting that is absent keeps the default from StatementProfile. The
// profile is a local until the end, so a refusal leaves the caller with nothing half filled.
StatementProfile parse_profile(const toml::node* data, std::string_view where) {
    const std::string at(where);
    const toml::table* table = data ? data->as_table() : nullptr;
    if (!table)
        refuse(at + " must be a section.");

    // Gathers the unknown keys first so that one refusal names them together. A misspelt setting
    // would otherwise be passed over and its default used in silence.
    std::vector<std::string> unknown;
    for (auto&& [key, value] : *table) {
        if (std::find(SECTION_KEYS.begin(), SECTION_KEYS.end(), key.str()) == SECTION_KEYS.end())
            unknown.emplace_back(key.str());
    }
    if (!unknown.empty())
        refuse(at + ": unknown setting " + core::tomlread::quoted_keys(unknown) + ".");

    StatementProfile profile;
    const auto* bank = table->get("bank") ? table->get("bank")->as_string() : nullptr;
    // The length is taken before trimming, so surrounding spaces count towards the limit, though
    // the stored name is without them.
    if (!bank || text::length(bank->get()) > MAX_BANK_LENGTH || text::trim(bank->get()).empty())
        refuse(at + ": 'bank' must be the bank's name, up to " + std::to_string(MAX_BANK_LENGTH) +
               " characters.");
    profile.bank = text::trim(bank->get());

    if (const toml::node* generic = table->get("generic")) {
        if (!generic->is_boolean())
            refuse(at + ": 'generic' must be true or false.");
        profile.generic = generic->as_boolean()->get();
    }
    if (const toml::node* wrap = table->get("wrap")) {
        const auto* value = wrap->as_string();
        // The comparison is exact, so "Auto" is refused.
        if (!value || std::find(WRAPS.begin(), WRAPS.end(), value->get()) == WRAPS.end())
            refuse(at + ": wrap must be auto, before or after.");
        profile.wrap = value->get();
    }
    if (const toml::node* order = table->get("date_order")) {
        const auto* value = order->as_string();
        if (!value || (value->get() != "dmy" && value->get() != "mdy"))
            refuse(at + ": date_order must be dmy or mdy.");
        profile.date_order = value->get();
    }
    if (const toml::node* columns = table->get("columns")) {
        const toml::table* roles = columns->as_table();
        if (!roles)
            refuse(at + ": [statement.columns] must be a section.");
        // A toml++ table iterates in key order, not in the order written, so the file's order has
        // to be restored here. It decides the order of extra_headings, and with it whether two
        // profiles compare equal.
        for (const auto& [role, value] : core::tomlread::in_file_order(*roles)) {
            if (!is_role(role)) {
                refuse(at + ": '" + role +
                       "' is not a column; use one of date, description, type, money_in, "
                       "money_out, amount, balance.");
            }
            std::optional<std::vector<std::string>> headings = text_list(*value);
            if (!headings)
                refuse(such_as(where, "columns." + role));
            profile.extra_headings.emplace_back(role, std::move(*headings));
        }
    }
    if (const toml::node* skip = table->get("skip")) {
        std::optional<std::vector<std::string>> patterns = text_list(*skip);
        if (!patterns)
            refuse(such_as(where, "skip"));
        core::RegexOptions options;
        options.caseless = true;
        // Compiled here for the exception alone, with the same options skip_patterns uses. A bad
        // pattern is thus refused while the template is read, with the pattern named, and not in
        // the middle of a statement.
        for (const std::string& pattern : *patterns) {
            try {
                core::cached_regex(pattern, options);
            } catch (const core::RegexCompileError& e) {
                refuse(at + ": skip pattern '" + pattern +
                       "' is not a valid regular expression: " + e.what());
            }
        }
        profile.extra_skip = std::move(*patterns);
    }
    // One body serves both lists, each key paired with the member it fills. A key that is absent
    // leaves its list empty.
    for (auto [key, list] : {std::pair{"opening_labels", &profile.extra_opening_labels},
                             std::pair{"closing_labels", &profile.extra_closing_labels}}) {
        if (const toml::node* node = table->get(key)) {
            std::optional<std::vector<std::string>> labels = text_list(*node);
            if (!labels)
                refuse(such_as(where, key));
            *list = std::move(*labels);
        }
    }
    return profile;
}

}  // namespace corvane::extractor::statements
