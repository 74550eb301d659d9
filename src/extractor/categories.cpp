/*
 * Sorts stored transactions into categories by an ordered list of rules read from a TOML file, and
 * adds up the money in each category. The file's bytes are checked and parsed into a table, each
 * section of the table becomes a CategoryRule, and the first rule that fits a transaction names
 * its category, so the order in the file matters. Applying the rules writes the categories to the
 * database, and the totals are taken from what is stored there, so they show new rules only once
 * those have been applied. A setting that fails its check throws CategoryError, and no partial
 * list of rules is returned.
 */
#include "extractor/categories.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/tomlread.hpp"
#include "extractor/templates.hpp"
#include "store/tables.hpp"

namespace corvane::extractor::categories {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

// The transparent comparison lets toml++ key views be looked up without making a string of each.
const std::set<std::string, std::less<>> RULE_KEYS = {"category", "contains", "direction",
                                                      "pattern"};

// Capitals are left out because the text tested here has been folded. Bytes of non-ASCII letters
// are not word characters, so they count as a word's edge.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `word` in `folded` with no ASCII lower-case letter or digit directly
// before or after it.
bool has_word(std::string_view folded, std::string_view word) {
    if (word.empty())
        return false;
    // The search moves on by one byte after a hit that fails, so a later or overlapping one is
    // still found. With "asda" in "nasdaq asda 12", the hit at 1 fails on the "n" before it and
    // the one at 7 succeeds.
    for (std::size_t at = folded.find(word); at != std::string_view::npos;
         at = folded.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        if ((at == 0 || !word_char(folded[at - 1])) &&
            (end == folded.size() || !word_char(folded[end])))
            return true;
    }
    return false;
}

bool has_control(std::string_view s) {
    for (char32_t c : text::to_u32(s)) {
        // Tabs and line breaks are refused too, which keeps a category name on one line.
        if (c <= 0x1F || c == 0x7F)
            return true;
    }
    return false;
}

bool blank(std::string_view s) {
    return text::trim(s).empty();
}

// Turns one [[rules]] section into a rule, or throws CategoryError with `where` in front to tell
// the user which section is wrong. Unknown keys are gathered first, so one message names them all.
CategoryRule parse_rule(const toml::table& rule, const std::string& where) {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : rule) {
        if (!RULE_KEYS.contains(key.str()))
            unknown.emplace_back(key.str());
    }
    if (!unknown.empty())
        throw CategoryError(where + ": unknown setting " + core::tomlread::quoted_keys(unknown) +
                            ".");

    const toml::node* category = rule.get("category");
    // Points into the table rather than copying, and is null when the setting is missing or not a
    // string. The length is measured before trimming, so spaces at the ends count towards the
    // limit.
    const std::string* name =
        category ? category->as_string() ? &category->as_string()->get() : nullptr : nullptr;
    if (!name || blank(*name) || text::length(*name) > MAX_CATEGORY_LENGTH || has_control(*name))
        throw CategoryError(where + ": 'category' must be a name of up to " +
                            std::to_string(MAX_CATEGORY_LENGTH) + " characters.");

    std::vector<std::string> words;
    if (const toml::node* contains = rule.get("contains")) {
        const std::optional<std::vector<std::string>> list = core::tomlread::text_list(*contains);
        // none_of is true for an empty list, so that case is left to the later test that a rule
        // looks for something.
        const bool usable = list && std::none_of(list->begin(), list->end(), blank);
        if (!usable)
            throw CategoryError(where +
                                ": 'contains' must be a list of words, such as [\"tesco\", "
                                "\"asda\"].");
        // Folded in the same way as the descriptions, so has_word can compare bytes directly.
        for (const std::string& word : *list)
            words.push_back(fold(word));
    }

    std::shared_ptr<const core::Regex> pattern;
    if (const toml::node* node = rule.get("pattern")) {
        const toml::value<std::string>* source = node->as_string();
        if (!source || source->get().empty())
            throw CategoryError(where + ": 'pattern' must be a regular expression.");
        try {
            // Compiled while loading, so a bad pattern is reported before any transaction is
            // looked at. It ignores case because it is run on the description as it stands, not on
            // the folded one. Copies of a rule share the one compiled pattern.
            pattern = std::make_shared<const core::Regex>(source->get(),
                                                          core::RegexOptions{.caseless = true});
        } catch (const core::RegexCompileError& e) {
            throw CategoryError(where +
                                ": the pattern is not a valid regular expression: " + e.what());
        }
    }

    // Without this test such a rule would be accepted and then never fit anything.
    if (words.empty() && !pattern)
        throw CategoryError(where +
                            ": say what the category looks for, with contains = [...] or a "
                            "pattern.");

    // This value matches neither direction test in fits_folded, so the rule takes money both ways.
    std::string direction = "any";
    if (const toml::node* node = rule.get("direction")) {
        const toml::value<std::string>* word = node->as_string();
        if (!word ||
            std::find(DIRECTIONS.begin(), DIRECTIONS.end(), word->get()) == DIRECTIONS.end())
            throw CategoryError(where + ": direction must be \"in\", \"out\" or left out.");
        direction = word->get();
    }
    return CategoryRule(text::trim(*name), std::move(words), std::move(pattern),
                        std::move(direction));
}

}  // namespace

// Checks nothing itself: the words must already be folded, and the pattern may be null.
CategoryRule::CategoryRule(std::string category, std::vector<std::string> words,
                           std::shared_ptr<const core::Regex> pattern, std::string direction)
    : m_category(std::move(category)),
      m_words(std::move(words)),
      m_pattern(std::move(pattern)),
      m_direction(std::move(direction)) {}

// Folds the description on each call; for many rules and one description, fold once and use
// fits_folded.
bool CategoryRule::fits(std::string_view description, int64_t money_in, int64_t money_out) const {
    return fits_folded(description, fold(description), money_in, money_out);
}

// `folded` must be the fold of `description`. The direction is a condition that has to hold, after
// which one word or the pattern is enough. A rule for "out" given money_in 500 and money_out 0
// fails whatever its words say.
bool CategoryRule::fits_folded(std::string_view description, std::string_view folded,
                               int64_t money_in, int64_t money_out) const {
    if (m_direction == "in" && money_in == 0)
        return false;
    if (m_direction == "out" && money_out == 0)
        return false;
    for (const std::string& word : m_words) {
        if (has_word(folded, word))
            return true;
    }
    return m_pattern && m_pattern->contains(description);
}

fs::path rules_path(const core::Home& home) {
    return home.root() / RULES_FILE_NAME;
}

std::string sample_text(const fs::path& samples) {
    // An empty path means the default sample folder.
    const fs::path folder = samples.empty() ? sample_folder() : samples;
    return core::read_file(folder / SAMPLE_RESOURCE);
}

std::vector<CategoryRule> load_rules(const fs::path& path) {
    std::string bytes;
    try {
        std::error_code ec;
        // Reading a directory can fail differently from one platform to another, so it is raised
        // here as an error that the handler below words like other read failures. The error code
        // form does not throw, so a path that cannot be examined goes on to read_file.
        if (fs::is_directory(path, ec))
            throw std::system_error(std::make_error_code(std::errc::is_a_directory));
        bytes = core::read_file(path);
    } catch (const std::system_error& e) {
        throw CategoryError(path.string() + " could not be read: " + e.code().message());
    }
    if (!text::is_valid_utf8(bytes))
        throw CategoryError(path.string() + " could not be read: it is not UTF-8 text.");
    // Messages about the content give just the file name, while those about reading give the whole
    // path.
    const std::string name = path.filename().string();
    // toml++ passes over a byte-order mark without a word; a rules file is
    // plain UTF-8, and a mark there is not TOML.
    if (text::starts_with(bytes, "\xEF\xBB\xBF"))
        throw CategoryError(name +
                            " is not valid TOML: the file begins with a byte-order mark (at line "
                            "1, column 1)");
    toml::table data;
    try {
        data = toml::parse(bytes);
    } catch (const toml::parse_error& e) {
        throw CategoryError(name + " is not valid TOML: " + core::tomlread::error_text(e));
    }
    return parse_rules(data, name);
}

// Makes the rules in the order of their sections. No "rules" key, or an empty list, gives no rules
// and is not an error.
std::vector<CategoryRule> parse_rules(const toml::table& data, std::string_view where_view) {
    const std::string where(where_view);
    std::vector<std::string> unknown;
    for (const auto& [key, value] : data) {
        if (key.str() != "rules")
            unknown.emplace_back(key.str());
    }
    if (!unknown.empty())
        throw CategoryError(where + ": unknown setting " + core::tomlread::quoted_keys(unknown) +
                            ". Rules go in [[rules]] sections.");
    const toml::node* node = data.get("rules");
    if (!node)
        return {};
    const toml::array* list = node->as_array();
    // Having every entry proved a table here is what lets the loop below use as_table() without a
    // null test.
    if (!list || !std::all_of(list->begin(), list->end(),
                              [](const toml::node& entry) { return entry.is_table(); }))
        throw CategoryError(where + ": rules must be [[rules]] sections.");
    // Tested before the loop, so an overlong list is refused without compiling its patterns.
    if (list->size() > MAX_RULES)
        throw CategoryError(where + ": at most " + std::to_string(MAX_RULES) +
                            " rules can be used.");
    std::vector<CategoryRule> rules;
    rules.reserve(list->size());
    std::size_t n = 0;
    // Counts from 1, so the first section is called "rule 1" in messages.
    for (const toml::node& entry : *list)
        rules.push_back(parse_rule(*entry.as_table(), where + ", rule " + std::to_string(++n)));
    return rules;
}

// The first rule that fits wins, so narrow rules belong above broad ones: with "tesco" listed
// before "tesco petrol", the description "tesco petrol" gets the category of the first.
std::optional<std::string> category_for(const std::vector<CategoryRule>& rules,
                                        std::string_view description, int64_t money_in,
                                        int64_t money_out) {
    if (rules.empty())
        return std::nullopt;
    // Folded once here and shared by all the rules.
    const std::string folded = fold(description);
    for (const CategoryRule& rule : rules) {
        if (rule.fits_folded(description, folded, money_in, money_out))
            return rule.category();
    }
    return std::nullopt;
}

// Works out every transaction's category again and returns how many rows changed. A row that no
// rule fits loses the category it had, so an empty list of rules clears them all. The updates are
// committed together after the loop.
int64_t apply(const store::SessionFactory& sessions, const std::vector<CategoryRule>& rules) {
    store::Session session = sessions();
    const store::Rows rows = session.query(
        "SELECT {id}, {description}, {money_in}, {money_out}, {category} FROM {transactions} "
        "ORDER BY {id}");
    int64_t changed = 0;
    for (const store::Row& row : rows) {
        const auto stored = row.get<std::optional<std::string>>(4);
        const auto category =
            category_for(rules, row.get<std::string>(1), row.get<int64_t>(2), row.get<int64_t>(3));
        // Two missing categories compare equal, so a row that had none and still has none is not
        // written.
        if (category == stored)
            continue;
        session.execute("UPDATE {transactions} SET {category} = ? WHERE {id} = ?",
                        {store::to_value(category), store::Value{row.get<int64_t>(0)}});
        ++changed;
    }
    session.commit();
    return changed;
}

std::vector<CategoryTotal> totals(const store::SessionFactory& sessions) {
    // Summed here, in 128 bits: the databases' own SUM overflows (SQLite) or
    // comes back as an inexact figure past 64 bits (the servers).
    store::Session session = sessions.reading();
    const store::Rows rows = session.query(
        "SELECT {category}, {money_in}, {money_out} FROM {transactions} ORDER BY {category}");
    std::vector<CategoryTotal> out;
    // Maps each category to its place in `out`, which keeps the query's order. Grouping does not
    // rely on equal names being neighbours, since a database that sorts without regard to case may
    // mix "Food" and "food".
    std::map<std::optional<std::string>, std::size_t> index;
    for (const store::Row& row : rows) {
        auto category = row.get<std::optional<std::string>>(0);
        // out.size() is the place the new entry is about to take; for a category already seen,
        // nothing is inserted and its old place is used. The key is a copy, so `category` can be
        // moved afterwards.
        auto [it, added] = index.try_emplace(category, out.size());
        if (added)
            out.push_back(CategoryTotal{std::move(category), 0, 0, 0});
        CategoryTotal& total = out[it->second];
        ++total.count;
        total.money_in += row.get<int64_t>(1);
        total.money_out += row.get<int64_t>(2);
    }
    session.commit();
    return out;
}

// Writes the number in decimal by hand, as std::to_string has no standard form for 128 bits.
// Digits come out last first and are then reversed: -120 builds "021-" and ends as "-120".
std::string wide_text(WidePence value) {
    // The loop below would make no digits for zero.
    if (value == 0)
        return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        // The remainder of a negative number is zero or negative in C++, so the digit's sign is
        // turned rather than the value's; negating the lowest 128-bit value would overflow.
        const int digit = static_cast<int>(value % 10);
        digits += static_cast<char>('0' + (negative ? -digit : digit));
        value /= 10;
    }
    if (negative)
        digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

}  // namespace corvane::extractor::categories
