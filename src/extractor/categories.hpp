#pragma once
// Category rules: one TOML file in the data folder, `categories.toml`,
// whose [[rules]] each name a category and what marks a transaction as
// belonging to it. The first rule (in file order) that fits a transaction
// gives its category; applying the rules works every stored transaction's
// category out afresh. Rules are used all or not at all: a file with one
// bad rule is refused whole, before any transaction is touched.
//
// Rules are immutable values, read afresh from the file at each use; any
// thread. Patterns run under the regex wrapper's limits, so one that
// backtracks without end is no match (logged once).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/error.hpp"
#include "core/home.hpp"
#include "core/regex.hpp"
#include "store/database.hpp"

namespace corvane::extractor::categories {

inline constexpr std::string_view RULES_FILE_NAME = "categories.toml";
// Shipped beside the sample templates.
inline constexpr std::string_view SAMPLE_RESOURCE = "categories.sample.toml";
inline constexpr std::size_t MAX_RULES = 500;
inline constexpr std::size_t MAX_CATEGORY_LENGTH = 100;  // code points, as written
inline constexpr std::array<std::string_view, 3> DIRECTIONS = {"any", "in", "out"};

// The rules file cannot be used: one sentence naming the file (and the
// rule) and saying why.
class CategoryError : public core::UserError {
public:
    explicit CategoryError(const std::string& sentence) : core::UserError(sentence) {}
};

class CategoryRule {
public:
    // `words` already folded; `pattern` compiled ignoring case, or none.
    CategoryRule(std::string category, std::vector<std::string> words,
                 std::shared_ptr<const core::Regex> pattern, std::string direction);

    const std::string& category() const { return m_category; }  // trimmed
    const std::vector<std::string>& words() const { return m_words; }
    const std::shared_ptr<const core::Regex>& pattern() const { return m_pattern; }
    const std::string& direction() const { return m_direction; }

    // Whether it fits a transaction: direction first, then any word in the
    // folded description (not directly after or before an ASCII lower-case
    // letter or digit), then the pattern anywhere in the description as
    // stored.
    bool fits(std::string_view description, int64_t money_in, int64_t money_out) const;
    // The same with the description already folded (extractor::fold).
    bool fits_folded(std::string_view description, std::string_view folded, int64_t money_in,
                     int64_t money_out) const;

private:
    std::string m_category;
    std::vector<std::string> m_words;
    std::shared_ptr<const core::Regex> m_pattern;
    std::string m_direction;
};

// The rules file of a data folder.
std::filesystem::path rules_path(const core::Home& home);

// The shipped sample's text (SAMPLE_RESOURCE in `samples`, the sample
// template folder by default). std::system_error when it cannot be read.
std::string sample_text(const std::filesystem::path& samples = {});

// Reads and checks a rules file: its rules in file order, or CategoryError
// ("{path} could not be read: {reason}" for a file that cannot be read or
// is not UTF-8, "{file name} is not valid TOML: {reason}", or a refusal of
// parse_rules with the file's name as `where`).
std::vector<CategoryRule> load_rules(const std::filesystem::path& path);

// Checks already-parsed rules; `where` begins every sentence.
std::vector<CategoryRule> parse_rules(const toml::table& data,
                                      std::string_view where = RULES_FILE_NAME);

// The category of the first rule that fits, or none.
std::optional<std::string> category_for(const std::vector<CategoryRule>& rules,
                                        std::string_view description, int64_t money_in,
                                        int64_t money_out);

// Gives every stored transaction the category its rules give it, in one
// unit of work committed once at the end; gives how many changed.
int64_t apply(const store::SessionFactory& sessions, const std::vector<CategoryRule>& rules);

// Whole pence summed past 64 bits: a folder's totals are exact whatever
// its transactions hold.
__extension__ typedef __int128 WidePence;

struct CategoryTotal {
    std::optional<std::string> category;  // none: uncategorised
    int64_t count = 0;
    WidePence money_in = 0;
    WidePence money_out = 0;

    bool operator==(const CategoryTotal&) const = default;
};

// One row per category, ordered by category as the database orders text.
std::vector<CategoryTotal> totals(const store::SessionFactory& sessions);

// A wide sum as plain decimal digits (with "-" when negative), for people
// and for JSON, where no 64-bit type can hold it.
std::string wide_text(WidePence value);

}  // namespace corvane::extractor::categories
