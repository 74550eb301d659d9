/*
 * Reads template files into checked Template values, gathers them into a set, picks the one that
 * suits a message and writes a person's own copy. parse_template is the single gate: it throws
 * TemplateError with a sentence at the first thing it refuses, and load_templates turns that into
 * a listed problem so that one bad file does not stop the others. TemplateSet keeps its templates
 * sorted by name with no repeats, which its lookup needs. make_own starts from a template in such
 * a set and edits its text line by line, so the source's comments and layout carry over apart from
 * the lines it replaces.
 */
#include "extractor/templates.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include <toml++/toml.h>

#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/mail_filters.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/tomlread.hpp"
#include "core/tomlwrite.hpp"
#include "extractor/values.hpp"

namespace corvane::extractor {

namespace fs = std::filesystem;
namespace text = core::text;
using core::json::Json;

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Counted in bytes, which equals characters here because a valid name is plain ASCII.
constexpr std::size_t MAX_FIELD_NAME = 50;

// A key that is not in these lists is refused rather than ignored, so a misspelt setting does not
// pass unnoticed. A new setting has to be added here as well as where it is read.
const std::vector<std::string_view> TOP_KEYS = {"name",  "description", "priority", "kind",
                                                "match", "fields",      "statement"};
// read_match pairs these by position with the lists it fills, so the order must be the same in
// both places.
const std::vector<std::string_view> MATCH_KEYS = {"senders", "subject_contains", "text_contains"};
const std::vector<std::string_view> FIELD_KEYS = {"name", "type", "required", "date_order",
                                                  "rules"};
// One of these keys in a field's own table makes the field its own single rule. They must stay
// distinct from FIELD_KEYS, and a new one is also needed in kind_keys for each kind that reads it.
const std::vector<std::string_view> RULE_KEYS = {
    "kind",  "keywords",   "direction", "exclude", "pattern",   "ignore_case",
    "group", "occurrence", "page",      "box",     "first_line"};

// The keys each kind of rule reads.
const std::vector<std::string_view>& kind_keys(std::string_view kind) {
    static const std::vector<std::string_view> keyword = {
        "kind", "keywords", "direction", "exclude", "pattern", "ignore_case", "occurrence", "page"};
    static const std::vector<std::string_view> regex = {"kind",  "pattern",    "ignore_case",
                                                        "group", "occurrence", "page"};
    static const std::vector<std::string_view> position = {"kind", "pattern", "ignore_case",
                                                           "page", "box",     "first_line"};
    // Whatever is neither keyword nor regex gets the position list, so the kind has to be checked
    // against RULE_KINDS beforehand, as RuleReader::read does.
    return kind == "keyword" ? keyword : kind == "regex" ? regex : position;
}

template <typename List>
bool contains(const List& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Being noreturn, it lets the code after a failed check use the checked pointer or value without
// an else branch.
[[noreturn]] void refuse(const std::string& sentence) {
    throw TemplateError(sentence);
}

// Both lists are accepted; read_field passes the rule keys as the second one because a field may
// hold its only rule directly.
std::vector<std::string> unknown_keys(const toml::table& table,
                                      const std::vector<std::string_view>& known,
                                      const std::vector<std::string_view>& also = {}) {
    std::vector<std::string> out;
    for (auto&& [key, value] : table) {
        if (!contains(known, key.str()) && !contains(also, key.str()))
            out.emplace_back(key.str());
    }
    return out;
}

std::string such_a_list(std::string_view where, std::string_view key) {
    return std::string(where) + ": '" + std::string(key) +
           "' must be a list of text, such as [\"one\", \"two\"].";
}

using core::tomlread::text_list;

// Tabs and line breaks count as control characters, which is what keeps them out of template
// names.
bool has_control(std::string_view s) {
    for (char32_t c : text::to_u32(s)) {
        if (c <= 0x1F || c == 0x7F)
            return true;
    }
    return false;
}

// "\r\n" and a lone "\r" become "\n".
std::string normalise_line_ends(std::string_view raw) {
    // "a\r\nb\rc" becomes "a\nb\nc". A pair must give one line end, or the line numbers in
    // messages would be doubled.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            out += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// The text of a fields template is hashed behind READING_VERSION, so raising that number changes
// the fingerprint of each of them; a statement template depends on its text alone. The zero byte
// keeps the number and the text from running together. Because line ends are already normalised,
// the same file saved with other line ends has the same fingerprint.
std::string fingerprint_of(std::string_view normalised, bool statement) {
    if (statement)
        return core::crypto::sha256_hex(normalised);
    std::string input = std::to_string(READING_VERSION);
    input += '\0';
    input += normalised;
    return core::crypto::sha256_hex(input);
}

// Reads one rule, either from a [[fields.rules]] table or from a field's own table. It keeps a
// reference to the table, which must therefore outlive the reader.
class RuleReader {
public:
    RuleReader(const toml::table& table, std::string where, bool whole_table)
        : m_table(table), m_where(std::move(where)), m_whole_table(whole_table) {}

    // The kind comes first because it decides which keys are allowed. The settings that kinds
    // share follow, then those of the one kind. The first thing that does not hold ends the
    // reading with an exception.
    Rule read() {
        Rule rule;
        // A missing kind and one that is not text both give null here, so they share one message.
        const auto* kind = node("kind") ? node("kind")->as_string() : nullptr;
        if (!kind || !contains(RULE_KINDS, kind->get()))
            fail("kind must be \"keyword\", \"regex\" or \"position\".");
        rule.kind = kind->get();

        std::vector<std::string> unused;
        for (auto&& [key, value] : m_table) {
            // In a field's own table, keys such as name and type belong to the field and are
            // passed over. In a rules table they count, so a "name" there is refused as unused by
            // the rule.
            const bool counts = m_whole_table || contains(RULE_KEYS, key.str());
            if (counts && !contains(kind_keys(rule.kind), key.str()))
                unused.emplace_back(key.str());
        }
        if (!unused.empty())
            fail("a " + rule.kind + " rule does not use " + core::tomlread::quoted_keys(unused) +
                 ".");

        // Read before the pattern, because compiled() uses this flag when it builds the
        // expression.
        if (const toml::node* ignore = node("ignore_case")) {
            if (!ignore->is_boolean())
                fail("'ignore_case' must be true or false.");
            rule.ignore_case = ignore->as_boolean()->get();
        }
        std::shared_ptr<const core::Regex> compiled;
        if (const toml::node* pattern = node("pattern")) {
            const auto* value = pattern->as_string();
            if (!value || value->get().empty())
                fail("'pattern' must be a regular expression.");
            rule.pattern = value->get();
            try {
                // Compiling already at reading time reports a bad pattern with the template
                // instead of at first use. The result also gives read_regex the number of groups.
                compiled = rule.compiled();
            } catch (const core::RegexCompileError& e) {
                fail(std::string("the pattern is not a valid regular expression: ") + e.what());
            }
        }
        if (const toml::node* occurrence = node("occurrence")) {
            const auto* value = occurrence->as_string();
            if (!value || !contains(OCCURRENCES, value->get()))
                fail("occurrence must be first, last or only.");
            rule.occurrence = value->get();
        }
        if (const toml::node* page = node("page")) {
            const auto* value = page->as_integer();
            // Pages count from 1 at the front and from -1 at the back, so 0 names no page.
            if (!value || value->get() == 0)
                fail("page is a page number: 1 for the first page, -1 for the last.");
            rule.page = value->get();
        }
        if (rule.kind == "keyword")
            read_keyword(rule);
        else if (rule.kind == "regex")
            read_regex(rule, compiled);
        else
            read_position(rule);
        return rule;
    }

private:
    const toml::node* node(std::string_view key) const { return m_table.get(key); }

    [[noreturn]] void fail(const std::string& what) const { refuse(m_where + ": " + what); }

    void read_keyword(Rule& rule) const {
        const toml::node* keywords = node("keywords");
        std::vector<std::string> words;
        if (keywords) {
            auto list = text_list(*keywords);
            if (!list)
                refuse(such_a_list(m_where, "keywords"));
            words = std::move(*list);
        }
        // A single blank keyword refuses the whole rule, since it gives nothing to look for.
        const bool blank = std::any_of(words.begin(), words.end(),
                                       [](const std::string& w) { return text::trim(w).empty(); });
        if (words.empty() || blank)
            fail("a keyword rule needs keywords = [\"...\"] to look for.");
        // Keywords keep their letter case and lose only surplus whitespace, whereas the exclude
        // phrases below are stored folded. Code comparing against exclude needs text folded the
        // same way.
        for (const std::string& word : words)
            rule.keywords.push_back(text::collapse_whitespace(word));

        if (const toml::node* direction = node("direction")) {
            const auto* value = direction->as_string();
            if (!value || !contains(DIRECTIONS, value->get()))
                fail("direction must be auto, right or below.");
            rule.direction = value->get();
        }
        if (const toml::node* exclude = node("exclude")) {
            auto list = text_list(*exclude);
            if (!list)
                refuse(such_a_list(m_where, "exclude"));
            for (const std::string& phrase : *list)
                rule.exclude.push_back(fold(phrase));
        }
    }

    void read_regex(Rule& rule, const std::shared_ptr<const core::Regex>& compiled) const {
        // A keyword or position rule may go without a pattern; for a regex rule it is the only
        // means of finding the value.
        if (!compiled)
            fail("a regex rule needs a pattern.");
        if (const toml::node* group = node("group")) {
            const auto* value = group->as_integer();
            // Group 0 is the whole match, so a pattern with two groups allows 0, 1 and 2.
            const auto groups = static_cast<int64_t>(compiled->group_count());
            if (!value || value->get() < 0 || value->get() > groups) {
                fail("group must be between 0 and " + std::to_string(groups) +
                     ", the number of groups in the pattern.");
            }
            rule.group = value->get();
        }
    }

    void read_position(Rule& rule) const {
        const toml::node* box = node("box");
        const toml::array* array = box ? box->as_array() : nullptr;
        std::array<double, 4> edges{};
        // The size is settled before the loop, which keeps the indexing below within the array.
        bool ok = array && array->size() == 4;
        for (std::size_t i = 0; ok && i < 4; ++i) {
            const toml::node& item = (*array)[i];
            // TOML keeps whole numbers and decimals as separate types, so both 40 and 40.5 have to
            // be accepted here.
            if (const auto* whole = item.as_integer())
                edges[i] = static_cast<double>(whole->get());
            else if (const auto* decimal = item.as_floating_point())
                edges[i] = decimal->get();
            else
                ok = false;
            // TOML can write inf and nan as numbers, hence the test for finite values.
            ok = ok && std::isfinite(edges[i]) && edges[i] >= 0;
        }
        // The box must have width and height: [40, 30, 300, 90] passes because 40 < 300 and 30 <
        // 90, while [300, 30, 40, 90] or two equal edges do not.
        ok = ok && edges[0] < edges[2] && edges[1] < edges[3];
        if (!ok) {
            fail(
                "box must be [left, top, right, bottom] in points from the top left of the "
                "page, such as [40, 30, 300, 90]. 'corvane inspect FILE --words' shows where "
                "words are.");
        }
        rule.box = edges;
        if (const toml::node* first = node("first_line")) {
            if (!first->is_boolean())
                fail("'first_line' must be true or false.");
            rule.first_line = first->as_boolean()->get();
        }
    }

    const toml::table& m_table;
    // The start of each message, such as "field 'total', rule 2".
    std::string m_where;
    bool m_whole_table;  // a [[fields.rules]] table: every key of it is a rule key
};

// Accepts two layouts: one or more [[fields.rules]] sections, or a single rule written into the
// field itself. A field that mixes them, or has neither, is refused.
FieldSpec read_field(const toml::table& table, std::size_t number) {
    const toml::node* name = table.get("name");
    // The label is made before the name is checked, so that messages can already point at the
    // field; without a text name it reads "field 'number 2'".
    const std::string label = name && name->is_string()
                                  ? "field '" + name->as_string()->get() + "'"
                                  : "field 'number " + std::to_string(number) + "'";
    auto fail = [&](const std::string& what) { refuse(label + ": " + what); };

    if (std::vector<std::string> unknown = unknown_keys(table, FIELD_KEYS, RULE_KEYS);
        !unknown.empty())
        fail("unknown setting " + core::tomlread::quoted_keys(unknown) + ".");

    FieldSpec field;
    if (!name)
        fail("'name' is missing.");
    if (!name->is_string())
        fail("'name' must be text.");
    field.name = name->as_string()->get();
    if (!valid_field_name(field.name))
        fail(
            "a field name uses lower-case letters, digits and underscores, and starts with a "
            "letter.");

    if (const toml::node* type = table.get("type")) {
        const auto* value = type->as_string();
        if (!value)
            fail("'type' must be text.");
        // An empty text counts as not given and leaves the field's default type in place;
        // date_order below treats empty text likewise.
        if (!value->get().empty()) {
            if (!contains(VALUE_TYPES, value->get()))
                fail(
                    "type must be one of text, date, money, number, integer, sort_code, "
                    "account_number, iban, bic, payee.");
            field.type = value->get();
        }
    }
    if (const toml::node* required = table.get("required")) {
        if (!required->is_boolean())
            fail("'required' must be true or false.");
        field.required = required->as_boolean()->get();
    }
    if (const toml::node* order = table.get("date_order")) {
        const auto* value = order->as_string();
        if (!value)
            fail("'date_order' must be text.");
        if (!value->get().empty()) {
            if (value->get() != "dmy" && value->get() != "mdy")
                fail("date_order must be dmy (31/12/2026) or mdy (12/31/2026).");
            field.date_order = value->get();
        }
    }

    // Any one rule key is enough to decide that the field holds its own rule.
    bool rule_keys = false;
    for (auto&& [key, value] : table)
        rule_keys = rule_keys || contains(RULE_KEYS, key.str());
    if (const toml::node* rules = table.get("rules")) {
        if (rule_keys)
            fail(
                "put rule settings either in [[fields.rules]] sections or in the field itself, "
                "not both.");
        const toml::array* array = rules->as_array();
        // Checking that every item is a table is what allows the loop below to use as_table()
        // without a null test.
        if (!array || array->empty() || !array->is_homogeneous(toml::node_type::table))
            fail("'rules' must be one or more [[fields.rules]] sections.");
        if (array->size() > MAX_RULES_PER_FIELD)
            fail("a field may try at most " + std::to_string(MAX_RULES_PER_FIELD) + " rules.");
        for (std::size_t i = 0; i < array->size(); ++i) {
            // Every item is a table: the array is homogeneous.
            RuleReader reader(*(*array)[i].as_table(), label + ", rule " + std::to_string(i + 1),
                              true);
            field.rules.push_back(reader.read());
        }
    } else {
        if (!rule_keys)
            fail("say how to find it, with kind = \"keyword\", \"regex\" or \"position\".");
        // False tells the reader that this table also holds the field's own keys, which it must
        // not report as unused.
        field.rules.push_back(RuleReader(table, label, false).read());
    }
    return field;
}

// Without a [match] section all three lists stay empty, and template_applies then accepts every
// message.
MatchRules read_match(const toml::table& data) {
    MatchRules rules;
    const toml::node* node = data.get("match");
    if (!node)
        return rules;
    const toml::table* match = node->as_table();
    if (!match)
        refuse("[match] must be a section.");
    if (std::vector<std::string> unknown = unknown_keys(*match, MATCH_KEYS); !unknown.empty())
        refuse("[match]: unknown setting " + core::tomlread::quoted_keys(unknown) + ".");
    // In the order of MATCH_KEYS, since the loop pairs the two by index.
    std::vector<std::string>* lists[] = {&rules.senders, &rules.subject_contains,
                                         &rules.text_contains};
    for (std::size_t i = 0; i < MATCH_KEYS.size(); ++i) {
        const toml::node* list = match->get(MATCH_KEYS[i]);
        if (!list)
            continue;
        auto texts = text_list(*list);
        if (!texts)
            refuse(such_a_list("[match]", MATCH_KEYS[i]));
        *lists[i] = std::move(*texts);
    }
    for (std::string& sender : rules.senders) {
        // Senders are stored trimmed and in lower case, so " Example.COM " is kept as
        // "example.com".
        const std::string value = text::to_lower(text::trim(sender));
        const auto at = value.rfind('@');
        // Without an "@" the whole entry is taken as a domain. The domain needs a dot either way,
        // so a bare word such as "localhost" is refused.
        const std::string_view domain = at == std::string::npos
                                            ? std::string_view(value)
                                            : std::string_view(value).substr(at + 1);
        const std::u32string points = text::to_u32(value);
        const bool spaced = std::any_of(points.begin(), points.end(), text::is_space);
        if (value.empty() || spaced || std::count(value.begin(), value.end(), '@') > 1 ||
            domain.find('.') == std::string_view::npos) {
            refuse("[match]: '" + sender +
                   "' is not an address such as accounts@example.com or a domain such as "
                   "example.com.");
        }
        sender = value;
    }
    return rules;
}

// Writes the full set of settings whatever the kind, with null for an optional one that is not
// set, so each rule has the same shape.
Json rule_json(const Rule& rule) {
    Json out = Json::object();
    out["box"] = rule.box ? Json(std::vector<double>(rule.box->begin(), rule.box->end())) : Json();
    out["direction"] = rule.direction;
    out["exclude"] = rule.exclude;
    out["first_line"] = rule.first_line;
    out["group"] = rule.group ? Json(*rule.group) : Json();
    out["ignore_case"] = rule.ignore_case;
    out["keywords"] = rule.keywords;
    out["kind"] = rule.kind;
    out["occurrence"] = rule.occurrence;
    out["page"] = rule.page ? Json(*rule.page) : Json();
    out["pattern"] = rule.pattern ? Json(*rule.pattern) : Json();
    return out;
}

// Keys are sorted, so the text depends on the values and not on the order in which the callers
// fill in the members.
std::string stored_json(const Json& value) {
    core::json::WriteOptions options;
    options.spaced = true;
    options.ascii = true;
    options.sort_keys = true;
    return core::json::write(value, options);
}

// Plain comparison of the name strings, case included. TemplateSet::get searches with the same
// order, so the two must change together.
bool less_by_name(const Template& a, const Template& b) {
    return a.name < b.name;
}

// Reads a file of the person's or a sample as UTF-8 text; the reason it
// cannot be used otherwise.
struct FileText {
    // When this is empty, reason says why.
    std::optional<std::string> text;
    std::string reason;
};

FileText read_text(const fs::path& path) {
    std::error_code ec;
    // A folder whose name ends in ".toml" gets a clear reason here instead of being handed to
    // read_file.
    if (fs::is_directory(path, ec))
        return {std::nullopt, std::make_error_code(std::errc::is_a_directory).message()};
    try {
        std::string bytes = core::read_file(path);
        if (!text::is_valid_utf8(bytes))
            return {std::nullopt, "it is not UTF-8 text."};
        return {std::move(bytes), {}};
    } catch (const std::system_error& e) {
        return {std::nullopt, e.code().message()};
    }
}

// Every ".toml" file of the sample folder and its `banks` subfolder but the
// sample category rules, read, sorted by file name and then by text.
std::vector<std::pair<std::string, FileText>> shipped_files(const fs::path& samples) {
    std::vector<std::pair<std::string, FileText>> out;
    for (const fs::path& place : {samples, samples / "banks"}) {
        std::error_code ec;
        fs::directory_iterator it(place, ec);
        // A place that does not exist, or that fails during the listing, simply ends its walk; the
        // files found up to then are kept.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (text::ends_with(file, ".toml") && file != "categories.sample.toml")
                out.emplace_back(file, read_text(it->path()));
        }
    }
    // Directory order is not defined, so sorting makes the result repeatable. The two places can
    // hold files of the same name, which is why the text breaks ties; an unreadable file sorts as
    // empty text.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return a.second.text.value_or("") < b.second.text.value_or("");
    });
    return out;
}

// A line that begins, at its very start, with `key`, optional whitespace and "=".
bool is_key_line(std::string_view line, std::string_view key) {
    // The "=" test after the key keeps longer keys apart: "names = 1" begins with "name", but an
    // "s" follows. An indented or quoted key does not count.
    if (!text::starts_with(line, key))
        return false;
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == '=';
}

// Looks only at lines before `end`, which lets a caller stay above the first table header; a
// larger `end` is cut to the number of lines.
std::optional<std::size_t> first_key_line(const std::vector<std::string>& lines,
                                          std::string_view key, std::size_t end) {
    for (std::size_t i = 0; i < std::min(end, lines.size()); ++i) {
        if (is_key_line(lines[i], key))
            return i;
    }
    return std::nullopt;
}

// The last line (0-based) of the value that the [match] key written on
// line `first` holds, so a list written over several lines is replaced
// whole; `first` itself when the text does not show one there.
std::size_t value_end_line(const std::string& text, std::string_view key, std::size_t first) {
    try {
        const toml::table data = toml::parse(text);
        const toml::table* match = data.get_as<toml::table>("match");
        if (!match)
            return first;
        for (auto&& [k, v] : *match) {
            if (k.str() == key && k.source().begin.line == first + 1 && v.source().end.line > 0)
                return std::max<std::size_t>(first, v.source().end.line - 1);
        }
    } catch (const toml::parse_error&) {
    }
    return first;
}

// Tells a value complete on its line from the first line of a longer one: an opening triple quote
// without its end does not parse alone.
bool parses_alone(const std::string& line) {
    try {
        (void)toml::parse(line);
        return true;
    } catch (const toml::parse_error&) {
        return false;
    }
}

}  // namespace

bool valid_field_name(std::string_view name) {
    // The size test comes after the empty test, and both before name[0] is read.
    if (name.empty() || name.size() > MAX_FIELD_NAME || !(name[0] >= 'a' && name[0] <= 'z'))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Null when the rule has no pattern. A pattern that does not compile raises RegexCompileError,
// which RuleReader::read turns into a refusal.
std::shared_ptr<const core::Regex> Rule::compiled() const {
    if (!pattern)
        return nullptr;
    core::RegexOptions options;
    // Lets ^ and $ match at each line of the text and not just at its two ends.
    options.multiline = true;
    options.caseless = ignore_case;
    return core::cached_regex(*pattern, options);
}

// The weights make a sender list outrank the other two together: 4 against 2 + 1 = 3. Only whether
// a list has entries matters, not how many.
int MatchRules::specificity() const {
    return (senders.empty() ? 0 : 4) + (subject_contains.empty() ? 0 : 2) +
           (text_contains.empty() ? 0 : 1);
}

std::string Template::match_json() const {
    Json out = Json::object();
    out["senders"] = match.senders;
    out["subject_contains"] = match.subject_contains;
    out["text_contains"] = match.text_contains;
    return stored_json(out);
}

std::string Template::fields_json() const {
    // A statement template has no fields, so its profile is stored in their place.
    if (statement)
        return stored_json(statement->as_dict());
    Json out = Json::array();
    for (const FieldSpec& field : fields) {
        Json item = Json::object();
        item["date_order"] = field.date_order ? Json(*field.date_order) : Json();
        item["name"] = field.name;
        item["required"] = field.required;
        Json rules = Json::array();
        for (const Rule& rule : field.rules)
            rules.push_back(rule_json(rule));
        item["rules"] = std::move(rules);
        item["type"] = field.type;
        out.push_back(std::move(item));
    }
    return stored_json(out);
}

TemplateSet::TemplateSet(std::vector<Template> templates, std::vector<std::string> problems)
    : m_templates(std::move(templates)), m_problems(std::move(problems)) {
    // The sort is stable and unique keeps the first of equal names, so of two templates with one
    // name the one given earlier stays. Names must be sorted before unique, which compares
    // neighbours only.
    std::stable_sort(m_templates.begin(), m_templates.end(), less_by_name);
    m_templates.erase(
        std::unique(m_templates.begin(), m_templates.end(),
                    [](const Template& a, const Template& b) { return a.name == b.name; }),
        m_templates.end());
}

// Changes when a template is added, removed, renamed or has a new fingerprint, but not with the
// order they were given in. parse_template refuses control characters in names, so the zero byte
// and the line break work as clear separators.
std::string TemplateSet::fingerprint() const {
    std::vector<std::string> lines;
    for (const Template& t : m_templates) {
        std::string line = t.name;
        line += '\0';
        line += t.fingerprint;
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i ? "\n" : "") + lines[i];
    return core::crypto::sha256_hex(joined);
}

const Template* TemplateSet::get(std::string_view name) const {
    // A binary search, which relies on the order set up in the constructor. The pointer returned
    // leads into the set and is good only as long as the set lives.
    auto it = std::lower_bound(m_templates.begin(), m_templates.end(), name,
                               [](const Template& t, std::string_view n) { return t.name < n; });
    return it != m_templates.end() && it->name == name ? &*it : nullptr;
}

// Checks run from the outside in: TOML syntax, unknown keys, the general settings, then the part
// that belongs to the kind. The caller gets a complete template or a TemplateError.
Template parse_template(std::string_view raw, std::string_view source, std::string_view path) {
    // toml++ would pass a byte-order mark over silently.
    if (text::starts_with(raw, BOM))
        refuse(
            "it is not valid TOML: a template file may not begin with a byte-order mark (at "
            "line 1, column 1)");
    // Done before parsing, so that the parser and the fingerprint work from the same text.
    const std::string normalised = normalise_line_ends(raw);
    toml::table data;
    try {
        data = toml::parse(normalised);
    } catch (const toml::parse_error& e) {
        refuse("it is not valid TOML: " + core::tomlread::error_text(e));
    }

    // Comes before the checks for missing keys, so a misspelt "nmae" is named as unknown instead
    // of reported as a missing name.
    if (std::vector<std::string> unknown = unknown_keys(data, TOP_KEYS); !unknown.empty())
        refuse("the template: unknown setting " + core::tomlread::quoted_keys(unknown) + ".");

    Template tmpl;
    tmpl.source = source;
    tmpl.path = path;
    const toml::node* name = data.get("name");
    if (!name)
        refuse("the template: 'name' is missing.");
    if (!name->is_string())
        refuse("the template: 'name' must be text.");
    // Trimmed before the checks, so a name of spaces counts as empty and the limit applies to what
    // is stored.
    tmpl.name = text::trim(name->as_string()->get());
    if (tmpl.name.empty() || text::length(tmpl.name) > MAX_NAME_LENGTH || has_control(tmpl.name))
        refuse("the template needs a name of up to " + std::to_string(MAX_NAME_LENGTH) +
               " characters.");

    if (const toml::node* description = data.get("description")) {
        if (!description->is_string())
            refuse("the template: 'description' must be text.");
        tmpl.description = description->as_string()->get();
    }
    if (const toml::node* priority = data.get("priority")) {
        if (!priority->is_integer())
            refuse("'priority' must be a whole number.");
        tmpl.priority = priority->as_integer()->get();
    }
    if (const toml::node* kind = data.get("kind")) {
        if (!kind->is_string())
            refuse("the template: 'kind' must be text.");
        const std::string& value = kind->as_string()->get();
        // An empty kind is allowed and leaves the default in place.
        if (!value.empty() && !contains(TEMPLATE_KINDS, value))
            refuse("kind must be \"fields\" or \"statement\".");
        if (!value.empty())
            tmpl.kind = value;
    }

    // Statement templates finish inside this block; everything after it concerns fields templates.
    if (tmpl.is_statement()) {
        if (data.contains("fields"))
            refuse("a statement template reads a transaction table, so it has no [[fields]].");
        try {
            // An absent [statement] section arrives as null. A ProfileError is passed on as a
            // TemplateError, so that callers have one type to catch.
            tmpl.statement = statements::parse_profile(data.get("statement"), "[statement]");
        } catch (const statements::ProfileError& e) {
            refuse(e.what());
        }
        tmpl.match = read_match(data);
        tmpl.fingerprint = fingerprint_of(normalised, true);
        return tmpl;
    }

    if (data.contains("statement"))
        refuse("[statement] belongs to templates with kind = \"statement\".");
    const toml::node* fields = data.get("fields");
    const toml::array* array = fields ? fields->as_array() : nullptr;
    if (!array || array->empty())
        refuse("the template needs at least one [[fields]] section.");
    if (array->size() > MAX_FIELDS)
        refuse("a template may read at most " + std::to_string(MAX_FIELDS) + " fields.");
    if (!array->is_homogeneous(toml::node_type::table))
        refuse("the template needs at least one [[fields]] section.");
    // Numbers start at 1 because they appear in messages about fields without a usable name.
    for (std::size_t i = 0; i < array->size(); ++i)
        tmpl.fields.push_back(read_field(*array->get(i)->as_table(), i + 1));

    std::set<std::string> seen;
    // Collected in a set, so the name reported is the first in sorted order: fields b, a, b, a
    // give "a".
    std::set<std::string> repeated;
    for (const FieldSpec& field : tmpl.fields) {
        if (!seen.insert(field.name).second)
            repeated.insert(field.name);
    }
    if (!repeated.empty())
        refuse("two fields are called '" + *repeated.begin() + "'.");

    tmpl.match = read_match(data);
    tmpl.fingerprint = fingerprint_of(normalised, false);
    return tmpl;
}

// Found beside the running program, so it does not depend on the current directory.
fs::path sample_folder() {
    return core::self_executable().parent_path() / "templates";
}

std::vector<std::pair<std::string, std::string>> sample_files(const fs::path& samples) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [file, read] : shipped_files(samples)) {
        // Unreadable samples are left out without a word here; load_templates is where they are
        // reported.
        if (read.text)
            out.emplace_back(file, std::move(*read.text));
    }
    return out;
}

// Own templates are added after the samples, so one with the same name takes the sample's place.
// Bad files become sentences in the problems list while the rest still load.
TemplateSet load_templates(const fs::path& folder, const fs::path& samples) {
    std::map<std::string, Template> by_name;
    std::vector<std::string> problems;

    // Samples: every readable one, in file-name order; a later sample of
    // the same name replaces an earlier one. Unreadable ones are problems.
    for (auto& [file, read] : shipped_files(samples)) {
        if (!read.text) {
            problems.push_back(file + ": " + read.reason);
            continue;
        }
        try {
            // The path of a sample is a label to show, not a place to open, so the text is kept on
            // the template for template_text to return.
            Template tmpl = parse_template(*read.text, "sample", "built in: " + file);
            tmpl.sample_text = std::move(*read.text);
            by_name.insert_or_assign(tmpl.name, std::move(tmpl));
        } catch (const TemplateError& e) {
            problems.push_back(file + ": " + e.what());
        }
    }

    // The person's own, directly in the folder, in path order.
    std::vector<fs::path> own;
    std::error_code ec;
    // A folder that does not exist yet is normal and gives no problem; a listing that fails is
    // reported below.
    if (fs::is_directory(folder, ec)) {
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (text::ends_with(it->path().filename().string(), ".toml"))
                own.push_back(it->path());
        }
        if (ec)
            problems.push_back(folder.string() + ": " + ec.message());
    }
    // The order matters beyond display: of two own files with the same template name, the first
    // path wins and the later one is skipped.
    std::sort(own.begin(), own.end());
    // Holds only the names of the person's own templates, so replacing a sample is not mistaken
    // for a clash. A file that fails to parse does not take up its name.
    std::set<std::string> taken;
    for (const fs::path& path : own) {
        const std::string file = path.filename().string();
        FileText read = read_text(path);
        if (!read.text) {
            problems.push_back(file + ": " + read.reason);
            continue;
        }
        try {
            Template tmpl = parse_template(*read.text, "user", path.string());
            if (!taken.insert(tmpl.name).second) {
                problems.push_back(file + ": another template is already called '" + tmpl.name +
                                   "', so this one was skipped.");
                continue;
            }
            by_name.insert_or_assign(tmpl.name, std::move(tmpl));
        } catch (const TemplateError& e) {
            problems.push_back(file + ": " + e.what());
        }
    }

    std::vector<Template> templates;
    for (auto& [name, tmpl] : by_name)
        templates.push_back(std::move(tmpl));
    return TemplateSet(std::move(templates), std::move(problems));
}

// An own template is read from disk again, so the text may be newer than the parsed template, and
// a file that has gone makes this throw.
std::string template_text(const Template& tmpl) {
    if (tmpl.source == "sample")
        return tmpl.sample_text;
    return core::read_file(tmpl.path);
}

std::string fold(std::string_view value) {
    return text::fold(value);
}

// Each list that has entries must accept the message, while entries within text_contains are
// alternatives. The text must already be folded; rank_templates does that once for all templates.
bool template_applies(const Template& tmpl, std::optional<std::string_view> sender,
                      std::optional<std::string_view> subject, std::string_view folded_text) {
    const MatchRules& match = tmpl.match;
    if (!match.senders.empty()) {
        // A message without a known sender cannot satisfy a sender list.
        if (!sender || !core::sender_matches(match.senders, {std::string(*sender)}))
            return false;
    }
    // A missing subject is treated as an empty one.
    if (!match.subject_contains.empty() &&
        !core::subject_matches(match.subject_contains, subject.value_or("")))
        return false;
    if (!match.text_contains.empty()) {
        const bool found = std::any_of(
            match.text_contains.begin(), match.text_contains.end(), [&](const std::string& entry) {
                return folded_text.find(fold(entry)) != std::string_view::npos;
            });
        if (!found)
            return false;
    }
    return true;
}

std::vector<Template> rank_templates(const std::vector<Template>& templates,
                                     std::optional<std::string_view> sender,
                                     std::optional<std::string_view> subject,
                                     std::string_view text) {
    const std::string folded = fold(text);
    std::vector<Template> out;
    for (const Template& tmpl : templates) {
        if (template_applies(tmpl, sender, subject, folded))
            out.push_back(tmpl);
    }
    // Priority decides first, then specificity, then own before sample, then the name. With equal
    // priority a sender rule (4) goes before subject and text together (3), but a template of
    // priority 1 without any rule goes before both at priority 0.
    std::stable_sort(out.begin(), out.end(), [](const Template& a, const Template& b) {
        if (a.priority != b.priority)
            return a.priority > b.priority;
        if (a.match.specificity() != b.match.specificity())
            return a.match.specificity() > b.match.specificity();
        const bool a_own = a.source == "user";
        const bool b_own = b.source == "user";
        if (a_own != b_own)
            return a_own;
        return a.name < b.name;
    });
    return out;
}

std::optional<Template> choose_template(const std::vector<Template>& templates,
                                        std::optional<std::string_view> sender,
                                        std::optional<std::string_view> subject,
                                        std::string_view text) {
    // Works on copies, so the winner can be moved out without touching the caller's templates.
    std::vector<Template> ranked = rank_templates(templates, sender, subject, text);
    if (ranked.empty())
        return std::nullopt;
    return std::move(ranked.front());
}

// Runs of other characters become one hyphen: "My Bank: Main A/C" gives "my-bank-main-a-c".
// Different names can give the same slug, so make_own still has to check for an existing file.
std::string file_slug(std::string_view name) {
    const std::u32string lower = text::to_u32(text::to_lower(name));
    std::string slug;
    for (char32_t c : lower) {
        const bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
        // Only ASCII letters and digits get here, so the cast loses nothing.
        if (keep)
            slug += static_cast<char>(c);
        else if (slug.empty() || slug.back() != '-')
            slug += '-';
    }
    auto trim_hyphens = [](const std::string& s) {
        const auto first = s.find_first_not_of('-');
        if (first == std::string::npos)
            return std::string();
        return s.substr(first, s.find_last_not_of('-') - first + 1);
    };
    // Trimmed again after the cut, which can land right behind a hyphen. A name with no letter a
    // to z or digit, such as "£££", leaves nothing and becomes "template".
    slug = trim_hyphens(trim_hyphens(slug).substr(0, MAX_SLUG));
    return slug.empty() ? "template" : slug;
}

// Everything is checked and the text is finished before anything is written. What can't be done
// for the person's request is reported as a ConfigError.
fs::path make_own(const fs::path& templates_dir, const TemplateSet& set, std::string_view name,
                  std::optional<std::string_view> start_from,
                  std::optional<std::string_view> sender, std::string_view sender_where) {
    const std::string wanted(name);
    // Only an own template blocks the name. A sample may be copied under its own name, and the
    // copy then replaces it when templates are loaded.
    if (const Template* existing = set.get(wanted); existing && existing->source == "user")
        throw core::ConfigError("There is already a template of yours called '" + wanted + "'.");
    const std::string from(start_from.value_or(DEFAULT_START));
    const Template* source = set.get(from);
    if (!source)
        throw core::ConfigError("There is no template called '" + from + "' to start from.");

    // Without normalising first, lines from a file with "\r\n" would keep a "\r" at their end, and
    // the comparison with "[match]" below would fail.
    std::vector<std::string> lines = text::split(normalise_line_ends(template_text(*source)), '\n');

    // Fields have names too, but TOML's top-level keys stand before any table header, so a search
    // from the top meets the template's own name first when it is written at the start of its
    // line.
    if (auto at = first_key_line(lines, "name", lines.size()))
        lines[*at] = "name = " + core::tomlwrite::value(wanted);

    std::optional<std::string> chosen;
    if (sender) {
        core::check_sender(*sender, sender_where);
        // The same form that read_match stores.
        chosen = text::to_lower(text::trim(*sender));
    }

    // The description, only in the part above the first table header.
    std::size_t top = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string trimmed = text::trim(lines[i]);
        if (!trimmed.empty() && trimmed.front() == '[') {
            top = i;
            break;
        }
    }
    const std::string description =
        chosen ? "A copy of " + source->name + ", for mail from " + *chosen + "."
               : "A copy of " + source->name + ".";
    const std::string description_line = "description = " + core::tomlwrite::value(description);
    // Searching only above `top` keeps a description key inside a later section from being
    // overwritten.
    if (auto at = first_key_line(lines, "description", top)) {
        // One written over several lines is left as it is.
        if (parses_alone(lines[*at]))
            lines[*at] = description_line;
    } else if (auto name_at = first_key_line(lines, "name", top)) {
        // Placed right below the name, it is still above the first table header and so stays a
        // top-level key.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*name_at) + 1, description_line);
    }

    if (chosen) {
        const std::string senders_line =
            "senders = " + core::tomlwrite::value(core::tomlwrite::List{*chosen});
        // Built after the name and description edits, because an inserted line shifts the ones
        // below it; value_end_line needs text whose line numbers agree with `lines`.
        const std::string joined = [&] {
            std::string out;
            for (std::size_t i = 0; i < lines.size(); ++i)
                out += (i ? "\n" : "") + lines[i];
            return out;
        }();
        auto replace = [&](std::size_t first, std::string_view key) {
            const std::size_t last = value_end_line(joined, key, first);
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                        lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
            lines[first] = senders_line;
        };
        // A source that already names senders gets its line replaced: a
        // second `senders` key would make the copy unreadable.
        if (auto at = first_key_line(lines, "senders", lines.size())) {
            replace(*at, "senders");
        } else if (auto text_at = first_key_line(lines, "text_contains", lines.size())) {
            // Without senders to replace, the text condition gives way to the sender, so the copy
            // is chosen by who sent the mail and no longer by those words.
            replace(*text_at, "text_contains");
        } else {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                std::string line = lines[i];
                while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
                    line.pop_back();
                // Trailing blanks are ignored, but a header with a comment behind it or spaces
                // inside the brackets does not match.
                if (line == "[match]") {
                    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, senders_line);
                    break;
                }
            }
        }
    }

    // Splitting and joining on the same character restores the text exactly, including a final
    // line end.
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? "\n" : "") + lines[i];

    fs::path path = templates_dir / (file_slug(wanted) + ".toml");
    std::error_code ec;
    // Catches the usual case before the folder is created. A file that appears between this test
    // and the write is met by write_file_new below and reported with the same sentence.
    if (fs::exists(path, ec))
        throw core::ConfigError(path.string() + " already exists.");
    fs::create_directories(templates_dir);
    try {
        core::write_file_new(path, out);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::file_exists)
            throw core::ConfigError(path.string() + " already exists.");
        // Other failures, such as a full disk or missing permission, go on to the caller
        // unchanged.
        throw;
    }
    return path;
}

}  // namespace corvane::extractor
