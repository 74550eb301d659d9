#pragma once
// Template files: one TOML file per template, saying which documents it
// applies to and how to read each of their fields, or, for a bank
// statement, the bank's own words for the shared statement reader. Sample
// templates ship beside the program (templates/ and templates/banks/); a
// person's own live in the data folder's `templates` folder, and one of
// theirs with a sample's name replaces that sample.
//
// Templates and sets are immutable values; every caller loads a set
// afresh, so an edited file takes effect at the next load. Everything
// here may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/regex.hpp"
#include "extractor/statements/profile.hpp"

namespace corvane::extractor {

inline constexpr std::array<std::string_view, 3> RULE_KINDS = {"keyword", "regex", "position"};
inline constexpr std::array<std::string_view, 3> DIRECTIONS = {"auto", "right", "below"};
inline constexpr std::array<std::string_view, 3> OCCURRENCES = {"first", "last", "only"};
inline constexpr std::array<std::string_view, 2> TEMPLATE_KINDS = {"fields", "statement"};

inline constexpr std::size_t MAX_FIELDS = 50;
inline constexpr std::size_t MAX_RULES_PER_FIELD = 10;
inline constexpr std::size_t MAX_NAME_LENGTH = 100;  // code points of a template's name
inline constexpr std::size_t MAX_SLUG = 60;          // characters of a template's file name stem
// Mixed into every fields template's fingerprint: raising it makes every
// such template count as edited, so documents are read again.
inline constexpr int READING_VERSION = 4;
// The template a copy starts from when none is named.
inline constexpr std::string_view DEFAULT_START = "Invoice (sample)";

// A lower-case ASCII letter followed by up to 49 lower-case ASCII letters,
// digits or underscores.
bool valid_field_name(std::string_view name);

// One way to find a field's value.
struct Rule {
    std::string kind;                   // one of RULE_KINDS
    std::vector<std::string> keywords;  // whitespace runs collapsed
    std::string direction = "auto";
    std::vector<std::string> exclude;  // folded
    std::optional<std::string> pattern;
    bool ignore_case = true;
    std::optional<int64_t> group;
    std::string occurrence = "first";
    std::optional<int64_t> page;               // 1 first, -1 last; none every page
    std::optional<std::array<double, 4>> box;  // left, top, right, bottom in points
    bool first_line = false;

    bool operator==(const Rule&) const = default;

    // The pattern compiled in multi-line mode, ignoring case unless
    // ignore_case is false, from a process-wide cache; none without a
    // pattern. Matches run under the regex wrapper's limits.
    std::shared_ptr<const core::Regex> compiled() const;
};

struct FieldSpec {
    std::string name;
    std::string type = "text";  // one of VALUE_TYPES
    bool required = false;
    std::optional<std::string> date_order;  // "dmy", "mdy", or none: the document's own
    std::vector<Rule> rules;                // 1 to MAX_RULES_PER_FIELD, tried in order

    bool operator==(const FieldSpec&) const = default;
};

struct MatchRules {
    std::vector<std::string> senders;  // trimmed, lower case
    std::vector<std::string> subject_contains;
    std::vector<std::string> text_contains;

    bool operator==(const MatchRules&) const = default;

    // 4 with senders, plus 2 with subject words, plus 1 with text words.
    int specificity() const;
};

struct Template {
    std::string name;
    std::string source;  // "sample" or "user"
    // "built in: {file name}" for a sample, the file's full path for the person's.
    std::string path;
    std::string fingerprint;  // 64 lower-case hex digits
    std::string description;
    int64_t priority = 0;
    std::string kind = "fields";
    MatchRules match;
    std::vector<FieldSpec> fields;  // in file order; empty for a statement template
    std::optional<statements::StatementProfile> statement;
    // A sample's text as shipped (line ends as in the file); empty for the person's.
    std::string sample_text;

    bool operator==(const Template&) const = default;

    bool is_statement() const { return kind == "statement"; }
    // The stored JSON forms (keys sorted, ", " and ": ", ASCII only).
    std::string match_json() const;
    std::string fields_json() const;
};

class TemplateSet {
public:
    TemplateSet() = default;
    // Keeps the first template of each name, sorted by name.
    TemplateSet(std::vector<Template> templates, std::vector<std::string> problems);

    // Sorted by name (character code), each name once.
    const std::vector<Template>& templates() const { return m_templates; }
    // One line per file that could not be used, in the order met.
    const std::vector<std::string>& problems() const { return m_problems; }
    // Changes whenever a template is added, removed or edited.
    std::string fingerprint() const;
    // The template of exactly that name (case counts), or nullptr. Valid
    // while the set lives.
    const Template* get(std::string_view name) const;

private:
    std::vector<Template> m_templates;
    std::vector<std::string> m_problems;
};

// The refusal of one template file: one sentence saying where and why.
class TemplateError : public core::UserError {
public:
    explicit TemplateError(const std::string& sentence) : core::UserError(sentence) {}
};

// A Template read from the text of one file, or TemplateError. Line ends
// are made "\n" first; a byte-order mark is refused.
Template parse_template(std::string_view text, std::string_view source, std::string_view path);

// The shipped sample folder: `templates` beside the running program.
std::filesystem::path sample_folder();

// Every shipped sample as (file name, text), from `samples` and its
// `banks` subfolder, sorted by file name and then by text. A missing
// folder holds none; a file that cannot be read is left out.
std::vector<std::pair<std::string, std::string>> sample_files(
    const std::filesystem::path& samples = sample_folder());

// The samples and the person's files directly in `folder` (which need not
// exist). Never throws for a bad or unreadable file: each is a problem line.
TemplateSet load_templates(const std::filesystem::path& folder,
                           const std::filesystem::path& samples = sample_folder());

// The TOML text a template was read from: a sample's as shipped, one of
// the person's read from its file again (std::system_error when it can
// no longer be read).
std::string template_text(const Template& tmpl);

// Runs of whitespace made one space, trimmed, full Unicode case folding.
std::string fold(std::string_view text);

// Whether a template's [match] holds for a document; an empty [match]
// applies to every document. `folded_text` is the document's text folded.
bool template_applies(const Template& tmpl, std::optional<std::string_view> sender,
                      std::optional<std::string_view> subject, std::string_view folded_text);

// Every template that applies, best first: priority, then specificity
// (both highest first), then the person's before samples, then name.
std::vector<Template> rank_templates(const std::vector<Template>& templates,
                                     std::optional<std::string_view> sender,
                                     std::optional<std::string_view> subject,
                                     std::string_view text);
std::optional<Template> choose_template(const std::vector<Template>& templates,
                                        std::optional<std::string_view> sender,
                                        std::optional<std::string_view> subject,
                                        std::string_view text);

// Copies the template `start_from` (DEFAULT_START when none) to a new file
// of the person's called `name` in `templates_dir`, limited to mail from
// `sender` when one is given, and gives the new file's path. Refuses with
// core::ConfigError (nothing is written then); `sender_where` names where
// the person gave the sender in the refusal.
std::filesystem::path make_own(const std::filesystem::path& templates_dir, const TemplateSet& set,
                               std::string_view name,
                               std::optional<std::string_view> start_from = std::nullopt,
                               std::optional<std::string_view> sender = std::nullopt,
                               std::string_view sender_where = "The sender");

// The file name stem of a template called `name`: "Acme Ltd (invoices)"
// gives "acme-ltd-invoices"; at most MAX_SLUG characters; "template" when
// nothing is left.
std::string file_slug(std::string_view name);

}  // namespace corvane::extractor
