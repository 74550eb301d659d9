#include "extractor/templates.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::extractor {
namespace {

namespace fs = std::filesystem;
using corvane::test::TempDir;

// A fields template with one field whose rule is in the field itself;
// `top` goes above the field, `field` inside it, `after` below it.
std::string fields_template(const std::string& top = "", const std::string& field = "",
                            const std::string& after = "") {
    return "name = \"T\"\n" + top + "\n[[fields]]\nname = \"total\"\n" + field +
           (field.find("kind") == std::string::npos && field.find("rules") == std::string::npos
                ? "kind = \"keyword\"\nkeywords = [\"Total\"]\n"
                : "") +
           after;
}

// A field whose one rule is a [[fields.rules]] table holding `rule`.
std::string rule_table(const std::string& rule) {
    return "name = \"T\"\n[[fields]]\nname = \"total\"\n[[fields.rules]]\n" + rule;
}

std::string refusal(const std::string& text) {
    try {
        parse_template(text, "user", "/t.toml");
    } catch (const TemplateError& e) {
        return e.what();
    }
    return "(accepted)";
}

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string many_fields(int count) {
    std::string text = "name = \"T\"\n";
    for (int i = 0; i < count; ++i)
        text += "[[fields]]\nname = \"f" + std::to_string(i) +
                "\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n";
    return text;
}

std::string many_rules(int count) {
    std::string text = "name = \"T\"\n[[fields]]\nname = \"total\"\n";
    for (int i = 0; i < count; ++i)
        text += "[[fields.rules]]\nkind = \"keyword\"\nkeywords = [\"x\"]\n";
    return text;
}

struct Refusal {
    std::string text;
    std::string sentence;
};

// Every refusal of one template file, word for word.
TEST(ParseTemplate, RefusalsWordForWord) {
    const std::string list_hint = " must be a list of text, such as [\"one\", \"two\"].";
    const std::string box_hint =
        "box must be [left, top, right, bottom] in points from the top left of the page, such "
        "as [40, 30, 300, 90]. 'corvane inspect FILE --words' shows where words are.";
    const std::string sender_hint =
        "' is not an address such as accounts@example.com or a domain such as example.com.";
    const std::vector<Refusal> cases = {
        // the top level
        {fields_template("zeta = 1\nalpha = 2\n"),
         "the template: unknown setting 'alpha', 'zeta'."},
        {"[[fields]]\nname = \"total\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n",
         "the template: 'name' is missing."},
        {"name = 3\n", "the template: 'name' must be text."},
        {"name = \"   \"\n", "the template needs a name of up to 100 characters."},
        {"name = \"" + std::string(101, 'x') + "\"\n",
         "the template needs a name of up to 100 characters."},
        {"name = \"a\\u0007b\"\n", "the template needs a name of up to 100 characters."},
        {"name = \"a\\u007fb\"\n", "the template needs a name of up to 100 characters."},
        {fields_template("description = 1\n"), "the template: 'description' must be text."},
        {fields_template("priority = true\n"), "'priority' must be a whole number."},
        {fields_template("priority = 1.5\n"), "'priority' must be a whole number."},
        {fields_template("kind = 1\n"), "the template: 'kind' must be text."},
        {fields_template("kind = \"table\"\n"), "kind must be \"fields\" or \"statement\"."},
        {"name = \"S\"\nkind = \"statement\"\nfields = []\n[statement]\nbank = \"B\"\n",
         "a statement template reads a transaction table, so it has no [[fields]]."},
        {"name = \"S\"\nkind = \"statement\"\n", "[statement] must be a section."},
        {"name = \"S\"\nkind = \"statement\"\n[statement]\nbank = \"\"\n",
         "[statement]: 'bank' must be the bank's name, up to 60 characters."},
        {fields_template("", "", "[statement]\nbank = \"B\"\n"),
         "[statement] belongs to templates with kind = \"statement\"."},
        {"name = \"T\"\n", "the template needs at least one [[fields]] section."},
        {"name = \"T\"\nfields = []\n", "the template needs at least one [[fields]] section."},
        {"name = \"T\"\nfields = [1]\n", "the template needs at least one [[fields]] section."},
        {many_fields(51), "a template may read at most 50 fields."},
        {"name = \"T\"\n[[fields]]\nname = \"b\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n"
         "[[fields]]\nname = \"b\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n"
         "[[fields]]\nname = \"a\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n"
         "[[fields]]\nname = \"a\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n",
         "two fields are called 'a'."},
        // [match]
        {fields_template("match = 1\n"), "[match] must be a section."},
        {fields_template("", "", "[match]\nfrom = [\"x\"]\nbody = 1\n"),
         "[match]: unknown setting 'body', 'from'."},
        {fields_template("", "", "[match]\nsenders = \"a@b.com\"\n"),
         "[match]: 'senders'" + list_hint},
        {fields_template("", "", "[match]\nsubject_contains = [1]\n"),
         "[match]: 'subject_contains'" + list_hint},
        {fields_template("", "", "[match]\ntext_contains = \"x\"\n"),
         "[match]: 'text_contains'" + list_hint},
        // a list of the wrong type is reported before a bad sender
        {fields_template("", "", "[match]\nsenders = [\"nodot\"]\ntext_contains = 1\n"),
         "[match]: 'text_contains'" + list_hint},
        {fields_template("", "", "[match]\nsenders = [\"nodot\"]\n"),
         "[match]: 'nodot" + sender_hint},
        {fields_template("", "", "[match]\nsenders = [\"a@b@c.com\"]\n"),
         "[match]: 'a@b@c.com" + sender_hint},
        {fields_template("", "", "[match]\nsenders = [\"bills @acme.com\"]\n"),
         "[match]: 'bills @acme.com" + sender_hint},
        {fields_template("", "", "[match]\nsenders = [\"  \"]\n"), "[match]: '  " + sender_hint},
        {fields_template("", "", "[match]\nsenders = [\"bills@acme\"]\n"),
         "[match]: 'bills@acme" + sender_hint},
        // fields
        {fields_template("", "colour = 1\nshade = 2\n"),
         "field 'total': unknown setting 'colour', 'shade'."},
        {"name = \"T\"\n[[fields]]\nkind = \"keyword\"\nkeywords = [\"x\"]\n",
         "field 'number 1': 'name' is missing."},
        {"name = \"T\"\n[[fields]]\nname = 7\nkind = \"keyword\"\nkeywords = [\"x\"]\n",
         "field 'number 1': 'name' must be text."},
        {"name = \"T\"\n[[fields]]\nname = \"Total\"\nkind = \"keyword\"\nkeywords = [\"x\"]\n",
         "field 'Total': a field name uses lower-case letters, digits and underscores, and "
         "starts with a letter."},
        {"name = \"T\"\n[[fields]]\nname = \"total amount\"\n",
         "field 'total amount': a field name uses lower-case letters, digits and underscores, "
         "and starts with a letter."},
        {"name = \"T\"\n[[fields]]\nname = \"" + std::string(51, 'a') + "\"\n",
         "field '" + std::string(51, 'a') +
             "': a field name uses lower-case letters, digits and underscores, and starts with a "
             "letter."},
        {fields_template("", "type = 1\n"), "field 'total': 'type' must be text."},
        {fields_template("", "type = \"colour\"\n"),
         "field 'total': type must be one of text, date, money, number, integer, sort_code, "
         "account_number, iban, bic, payee."},
        {fields_template("", "required = \"yes\"\n"),
         "field 'total': 'required' must be true or false."},
        {fields_template("", "date_order = 1\n"), "field 'total': 'date_order' must be text."},
        {fields_template("", "date_order = \"ymd\"\n"),
         "field 'total': date_order must be dmy (31/12/2026) or mdy (12/31/2026)."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\n",
                         "[[fields.rules]]\nkind = \"keyword\"\nkeywords = [\"y\"]\n"),
         "field 'total': put rule settings either in [[fields.rules]] sections or in the field "
         "itself, not both."},
        {fields_template("", "rules = 1\n"),
         "field 'total': 'rules' must be one or more [[fields.rules]] sections."},
        {fields_template("", "rules = []\n"),
         "field 'total': 'rules' must be one or more [[fields.rules]] sections."},
        {many_rules(11), "field 'total': a field may try at most 10 rules."},
        {"name = \"T\"\n[[fields]]\nname = \"total\"\ntype = \"money\"\n",
         "field 'total': say how to find it, with kind = \"keyword\", \"regex\" or \"position\"."},
        // rules
        {fields_template("", "kind = \"fuzzy\"\n"),
         "field 'total': kind must be \"keyword\", \"regex\" or \"position\"."},
        {"name = \"T\"\n[[fields]]\nname = \"total\"\npattern = \"x\"\n",
         "field 'total': kind must be \"keyword\", \"regex\" or \"position\"."},
        {rule_table("kind = 1\n"),
         "field 'total', rule 1: kind must be \"keyword\", \"regex\" or \"position\"."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\nbox = [1, 2, 3, 4]\n"),
         "field 'total': a keyword rule does not use 'box'."},
        {rule_table("kind = \"keyword\"\nkeywords = [\"x\"]\nname = \"y\"\n"),
         "field 'total', rule 1: a keyword rule does not use 'name'."},
        {rule_table("kind = \"position\"\nbox = [1, 2, 3, 4]\nkeywords = [\"x\"]\ngroup = 1\n"),
         "field 'total', rule 1: a position rule does not use 'group', 'keywords'."},
        {rule_table("kind = \"regex\"\npattern = \"x\"\nfirst_line = true\n"),
         "field 'total', rule 1: a regex rule does not use 'first_line'."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\nignore_case = 1\n"),
         "field 'total': 'ignore_case' must be true or false."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\npattern = \"\"\n"),
         "field 'total': 'pattern' must be a regular expression."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\npattern = 5\n"),
         "field 'total': 'pattern' must be a regular expression."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\noccurrence = \"second\"\n"),
         "field 'total': occurrence must be first, last or only."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\npage = 0\n"),
         "field 'total': page is a page number: 1 for the first page, -1 for the last."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\npage = true\n"),
         "field 'total': page is a page number: 1 for the first page, -1 for the last."},
        {fields_template("", "kind = \"keyword\"\nkeywords = \"Total\"\n"),
         "field 'total': 'keywords'" + list_hint},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\", 2]\n"),
         "field 'total': 'keywords'" + list_hint},
        {fields_template("", "kind = \"keyword\"\n"),
         "field 'total': a keyword rule needs keywords = [\"...\"] to look for."},
        {fields_template("", "kind = \"keyword\"\nkeywords = []\n"),
         "field 'total': a keyword rule needs keywords = [\"...\"] to look for."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"Total\", \"  \"]\n"),
         "field 'total': a keyword rule needs keywords = [\"...\"] to look for."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\ndirection = \"left\"\n"),
         "field 'total': direction must be auto, right or below."},
        {fields_template("", "kind = \"keyword\"\nkeywords = [\"x\"]\nexclude = [1]\n"),
         "field 'total': 'exclude'" + list_hint},
        {rule_table("kind = \"regex\"\n"), "field 'total', rule 1: a regex rule needs a pattern."},
        {rule_table("kind = \"regex\"\npattern = 'Total (\\d+)'\ngroup = 2\n"),
         "field 'total', rule 1: group must be between 0 and 1, the number of groups in the "
         "pattern."},
        {rule_table("kind = \"regex\"\npattern = 'Total'\ngroup = -1\n"),
         "field 'total', rule 1: group must be between 0 and 0, the number of groups in the "
         "pattern."},
        {rule_table("kind = \"position\"\n"), "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [300, 30, 40, 90]\n"),
         "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [40, 90, 300, 30]\n"),
         "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [40, 30, 300]\n"),
         "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [true, 30, 300, 90]\n"),
         "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [-1, 30, 300, 90]\n"),
         "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [40, 30, inf, 90]\n"),
         "field 'total', rule 1: " + box_hint},
        {rule_table("kind = \"position\"\nbox = [40, 30, 300, 90]\nfirst_line = 1\n"),
         "field 'total', rule 1: 'first_line' must be true or false."},
        // the second rule of a field is named by its number
        {rule_table("kind = \"keyword\"\nkeywords = [\"x\"]\n[[fields.rules]]\nkind = \"regex\"\n"),
         "field 'total', rule 2: a regex rule needs a pattern."},
    };
    for (const Refusal& c : cases)
        EXPECT_EQ(refusal(c.text), c.sentence) << c.text;
}

// The TOML reader's and the pattern engine's own messages follow a fixed lead-in.
TEST(ParseTemplate, ReaderAndEngineMessagesAreQuoted) {
    const std::string toml = refusal("name = \n");
    EXPECT_EQ(toml.rfind("it is not valid TOML: ", 0), 0u) << toml;
    EXPECT_NE(toml.find("line 1"), std::string::npos) << toml;

    // toml++ would read past a byte-order mark without a word.
    const std::string bom = refusal("\xEF\xBB\xBF" + fields_template());
    EXPECT_EQ(bom.rfind("it is not valid TOML: ", 0), 0u) << bom;

    const std::string pattern = refusal(rule_table("kind = \"regex\"\npattern = 'Total ('\n"));
    const std::string lead =
        "field 'total', rule 1: the pattern is not a valid regular expression: ";
    EXPECT_EQ(pattern.rfind(lead, 0), 0u) << pattern;
    EXPECT_GT(pattern.size(), lead.size());

    const std::string skip = refusal(
        "name = \"S\"\nkind = \"statement\"\n[statement]\nbank = \"B\"\nskip = ['  [a-  ']\n");
    const std::string skip_lead =
        "[statement]: skip pattern '[a-' is not a valid regular expression: ";
    EXPECT_EQ(skip.rfind(skip_lead, 0), 0u) << skip;
}

TEST(ParseTemplate, ReadsEveryKeyWithItsDefaults) {
    const Template t = parse_template(
        "name = \"  Acme invoices \"\ndescription = \"From Acme\"\npriority = -2\nkind = \"\"\n"
        "[match]\nsenders = [\" Bills@Acme.COM \", \"@acme.co.uk\"]\nsubject_contains = [\"Inv\"]\n"
        "text_contains = [\"Acme Ltd\"]\n"
        "[[fields]]\nname = \"total_2\"\ntype = \"money\"\nrequired = true\ndate_order = \"\"\n"
        "kind = \"keyword\"\nkeywords = [\"Amount   due\"]\nexclude = [\"Straße  Total\"]\n"
        "direction = \"below\"\noccurrence = \"last\"\npage = -1\nignore_case = false\n"
        "pattern = '\\d+'\n"
        "[[fields]]\nname = \"when\"\ntype = \"\"\ndate_order = \"mdy\"\n"
        "[[fields.rules]]\nkind = \"position\"\nbox = [40, 30.5, 300, 90]\nfirst_line = true\n"
        "[[fields.rules]]\nkind = \"regex\"\npattern = 'Date: (\\S+)'\ngroup = 0\n"
        "[[fields.rules]]\nkind = \"regex\"\npattern = 'Dated'\ngroup = 0\n",
        "user", "/home/me/templates/acme.toml");
    EXPECT_EQ(t.name, "Acme invoices");
    EXPECT_EQ(t.source, "user");
    EXPECT_EQ(t.path, "/home/me/templates/acme.toml");
    EXPECT_EQ(t.description, "From Acme");
    EXPECT_EQ(t.priority, -2);
    EXPECT_EQ(t.kind, "fields");
    EXPECT_FALSE(t.statement);
    EXPECT_EQ(t.match.senders, (std::vector<std::string>{"bills@acme.com", "@acme.co.uk"}));
    EXPECT_EQ(t.match.specificity(), 7);
    ASSERT_EQ(t.fields.size(), 2u);

    const FieldSpec& total = t.fields[0];
    EXPECT_EQ(total.name, "total_2");
    EXPECT_EQ(total.type, "money");
    EXPECT_TRUE(total.required);
    EXPECT_EQ(total.date_order, std::nullopt);
    ASSERT_EQ(total.rules.size(), 1u);
    const Rule& keyword = total.rules[0];
    EXPECT_EQ(keyword.keywords, (std::vector<std::string>{"Amount due"}));
    EXPECT_EQ(keyword.exclude, (std::vector<std::string>{"strasse total"}));
    EXPECT_EQ(keyword.direction, "below");
    EXPECT_EQ(keyword.occurrence, "last");
    EXPECT_EQ(keyword.page, -1);
    EXPECT_FALSE(keyword.ignore_case);
    ASSERT_TRUE(keyword.compiled());
    EXPECT_FALSE(keyword.compiled()->contains("no digits"));

    const FieldSpec& when = t.fields[1];
    EXPECT_EQ(when.type, "text");
    EXPECT_EQ(when.date_order, "mdy");
    ASSERT_EQ(when.rules.size(), 3u);
    EXPECT_EQ(when.rules[2].group, 0);
    EXPECT_EQ(when.rules[0].box, (std::array<double, 4>{40.0, 30.5, 300.0, 90.0}));
    EXPECT_TRUE(when.rules[0].first_line);
    EXPECT_EQ(when.rules[0].compiled(), nullptr);
    EXPECT_EQ(when.rules[1].group, 0);
    // Patterns ignore case by default and run in multi-line mode.
    EXPECT_TRUE(when.rules[1].compiled()->contains("Total\ndate: 12/03"));

    const Template s =
        parse_template("name = \"Bank\"\nkind = \"statement\"\n[statement]\nbank = \" My Bank \"\n",
                       "sample", "built in: bank.toml");
    EXPECT_TRUE(s.is_statement());
    ASSERT_TRUE(s.statement);
    EXPECT_EQ(s.statement->bank, "My Bank");
    EXPECT_TRUE(s.fields.empty());
    EXPECT_EQ(s.match.specificity(), 0);
}

// Fingerprints follow every character of the file but not its line ends.
TEST(ParseTemplate, FingerprintsAndLineEnds) {
    const std::string text = fields_template("# a comment\n");
    const Template t = parse_template(text, "user", "/t.toml");
    std::string prefixed = "4";
    prefixed += '\0';
    EXPECT_EQ(t.fingerprint, core::crypto::sha256_hex(prefixed + text));

    std::string crlf;
    std::string cr;
    for (char c : text) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    EXPECT_EQ(parse_template(crlf, "user", "/t.toml").fingerprint, t.fingerprint);
    EXPECT_EQ(parse_template(cr, "user", "/t.toml").fingerprint, t.fingerprint);
    EXPECT_NE(parse_template(fields_template("# a comment!\n"), "user", "/t.toml").fingerprint,
              t.fingerprint);

    const std::string statement = "name = \"S\"\nkind = \"statement\"\n[statement]\nbank = \"B\"\n";
    EXPECT_EQ(parse_template(statement, "user", "/s.toml").fingerprint,
              core::crypto::sha256_hex(statement));
}

TEST(ParseTemplate, StoredJson) {
    const Template t = parse_template(
        "name = \"T\"\n[match]\ntext_contains = [\"Café\"]\n"
        "[[fields]]\nname = \"total\"\ntype = \"money\"\nkind = \"keyword\"\nkeywords = "
        "[\"Total\"]\n"
        "[[fields]]\nname = \"box\"\nkind = \"position\"\nbox = [1, 2.5, 3, 4]\n",
        "user", "/t.toml");
    EXPECT_EQ(t.match_json(),
              R"({"senders": [], "subject_contains": [], "text_contains": ["Caf\u00e9"]})");
    EXPECT_EQ(
        t.fields_json(),
        R"([{"date_order": null, "name": "total", "required": false, "rules": [{"box": null, )"
        R"("direction": "auto", "exclude": [], "first_line": false, "group": null, )"
        R"("ignore_case": true, "keywords": ["Total"], "kind": "keyword", "occurrence": )"
        R"("first", "page": null, "pattern": null}], "type": "money"}, {"date_order": null, )"
        R"("name": "box", "required": false, "rules": [{"box": [1.0, 2.5, 3.0, 4.0], )"
        R"("direction": "auto", "exclude": [], "first_line": false, "group": null, )"
        R"("ignore_case": true, "keywords": [], "kind": "position", "occurrence": "first", )"
        R"("page": null, "pattern": null}], "type": "text"}])");

    const Template s = parse_template(
        "name = \"S\"\nkind = \"statement\"\n[statement]\nbank = \"B\"\nskip = ['^x']\n"
        "[statement.columns]\nmoney_out = [\"Out (£)\"]\ndate = [\"When\"]\n",
        "user", "/s.toml");
    EXPECT_EQ(
        s.fields_json(),
        R"j({"bank": "B", "closing_labels": [], "columns": {"date": ["When"], "money_out": )j"
        R"j(["Out (\u00a3)"]}, "date_order": "dmy", "generic": false, "opening_labels": [], )j"
        R"j("skip": ["^x"], "wrap": "auto"})j");
}

Template named(const std::string& name, const std::string& source, int64_t priority,
               const std::string& match = "") {
    return parse_template("name = \"" + name + "\"\npriority = " + std::to_string(priority) +
                              "\n[match]\n" + match + fields_template().substr(10),
                          source, source == "sample" ? "built in: x.toml" : "/x.toml");
}

TEST(TemplateMatching, SendersSubjectsAndText) {
    struct Case {
        std::string match;
        std::optional<std::string> sender;
        std::optional<std::string> subject;
        std::string text;
        bool applies;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, std::nullopt, "", true},
        // a leading "@" is a domain, which also covers its subdomains
        {"senders = [\"@acme.com\"]\n", "bills@mail.acme.com", std::nullopt, "", true},
        {"senders = [\"@acme.com\"]\n", "bills@notacme.com", std::nullopt, "", false},
        {"senders = [\"acme.com\"]\n", "Bills@ACME.com", std::nullopt, "", true},
        // "@" anywhere else: that one address
        {"senders = [\"bills@acme.com\"]\n", "bills@acme.com", std::nullopt, "", true},
        {"senders = [\"bills@acme.com\"]\n", "sales@acme.com", std::nullopt, "", false},
        {"senders = [\"bills@acme.com\"]\n", "bills@eu.acme.com", std::nullopt, "", false},
        {"senders = [\"acme.com\"]\n", std::nullopt, std::nullopt, "", false},
        {"senders = [\"acme.com\"]\n", "acme.com", std::nullopt, "", false},
        {"subject_contains = [\"your  INVOICE\"]\n", std::nullopt, "Re: Your invoice 12", "", true},
        {"subject_contains = [\"invoice\"]\n", std::nullopt, std::nullopt, "", false},
        {"subject_contains = [\"\"]\n", std::nullopt, std::nullopt, "", true},
        {"text_contains = [\"ACME   Straße\"]\n", std::nullopt, std::nullopt, "Acme\nStrasse 4",
         true},
        {"text_contains = [\"nothing\", \"\"]\n", std::nullopt, std::nullopt, "anything", true},
        {"text_contains = [\"acme\"]\nsenders = [\"acme.com\"]\n", "a@acme.com", std::nullopt,
         "Other Ltd", false},
    };
    for (const Case& c : cases) {
        const Template t = named("T", "user", 0, c.match);
        EXPECT_EQ(template_applies(t, c.sender, c.subject, fold(c.text)), c.applies)
            << c.match << " / " << c.sender.value_or("(none)") << " / "
            << c.subject.value_or("(none)") << " / " << c.text;
    }
}

TEST(TemplateMatching, RankingOrder) {
    const std::vector<Template> templates = {
        named("Zed sample", "sample", 1),
        named("Mine plain", "user", 0),
        named("By sender", "user", 0, "senders = [\"acme.com\"]\n"),
        named("By words", "user", 0, "subject_contains = [\"inv\"]\ntext_contains = [\"acme\"]\n"),
        named("B sample", "sample", 0),
        named("A sample", "sample", 0),
        named("Elsewhere", "user", 5, "text_contains = [\"other ltd\"]\n"),
    };
    std::vector<std::string> names;
    for (const Template& t : rank_templates(templates, "x@acme.com", "Invoice", "ACME LTD"))
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zed sample", "By sender", "By words", "Mine plain",
                                               "A sample", "B sample"}));
    EXPECT_EQ(choose_template(templates, std::nullopt, std::nullopt, "other ltd")->name,
              "Elsewhere");
    EXPECT_FALSE(choose_template({}, std::nullopt, std::nullopt, "x"));
}

TEST(FileSlug, Names) {
    EXPECT_EQ(file_slug("Acme Ltd (invoices)"), "acme-ltd-invoices");
    EXPECT_EQ(file_slug("!!!"), "template");
    EXPECT_EQ(file_slug(""), "template");
    EXPECT_EQ(file_slug("Café Crème 2"), "caf-cr-me-2");
    EXPECT_EQ(file_slug("--A--B--"), "a-b");
    // Cut to 60 characters, and no hyphen is left at the cut.
    EXPECT_EQ(file_slug(std::string(59, 'a') + " b"), std::string(59, 'a'));
    EXPECT_EQ(file_slug(std::string(70, 'x')), std::string(60, 'x'));
}

class Loading : public ::testing::Test {
protected:
    fs::path samples() const { return m_dir.path() / "samples"; }
    fs::path own() const { return m_dir.path() / "own"; }
    TemplateSet load() const { return load_templates(own(), samples()); }

private:
    TempDir m_dir;
};

TEST_F(Loading, SamplesAndTheirReplacement) {
    write(samples() / "b.toml", fields_template());
    write(samples() / "banks" / "a.toml",
          "name = \"Bank\"\nkind = \"statement\"\n[statement]\nbank = \"B\"\n");
    write(samples() / "c.toml", "name = \"T\"\npriority = 2\n" + fields_template().substr(10));
    write(samples() / "d.toml", "name = \"Broken\"\n");
    write(samples() / "notes.txt", "not a template");
    TemplateSet set = load();
    // Two samples of one name: the later file by name wins, silently.
    ASSERT_EQ(set.templates().size(), 2u);
    EXPECT_EQ(set.templates()[0].name, "Bank");
    EXPECT_EQ(set.templates()[0].path, "built in: a.toml");
    EXPECT_EQ(set.templates()[1].name, "T");
    EXPECT_EQ(set.templates()[1].priority, 2);
    EXPECT_EQ(set.templates()[1].source, "sample");
    EXPECT_EQ(
        set.problems(),
        (std::vector<std::string>{"d.toml: the template needs at least one [[fields]] section."}));
    EXPECT_EQ(template_text(*set.get("T")),
              "name = \"T\"\npriority = 2\n" + fields_template().substr(10));
    EXPECT_EQ(set.get("t"), nullptr);

    const auto files = sample_files(samples());
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].first, "a.toml");
    EXPECT_EQ(files[3].first, "d.toml");

    // The person's file of a sample's name replaces the sample.
    write(own() / "invoice.toml", fields_template("description = \"mine\"\n"));
    set = load();
    ASSERT_NE(set.get("T"), nullptr);
    EXPECT_EQ(set.get("T")->source, "user");
    EXPECT_EQ(set.get("T")->path, (own() / "invoice.toml").string());
    EXPECT_EQ(template_text(*set.get("T")), fields_template("description = \"mine\"\n"));
}

TEST_F(Loading, ProblemsOfThePersonsFiles) {
    write(own() / "a.toml", fields_template());
    write(own() / "b.toml", fields_template("description = \"again\"\n"));
    write(own() / "c.toml", "name = \"Latin\"\ndescription = \"caf\xE9\"\n");
    write(own() / "d.toml", "\xEF\xBB\xBF" + fields_template());
    write(own() / "e.toml", "name = \"E\"\n");
    fs::create_directories(own() / "folder.toml");
    write(own() / "sub" / "deep.toml", "name = \"Deep\"\n");
    write(own() / "readme.md", "ignored");
    const TemplateSet set = load();
    ASSERT_EQ(set.templates().size(), 1u);
    EXPECT_EQ(set.templates()[0].path, (own() / "a.toml").string());
    const auto& problems = set.problems();
    ASSERT_EQ(problems.size(), 5u);
    EXPECT_EQ(problems[0],
              "b.toml: another template is already called 'T', so this one was skipped.");
    EXPECT_EQ(problems[1], "c.toml: it is not UTF-8 text.");
    EXPECT_EQ(problems[2].rfind("d.toml: it is not valid TOML: ", 0), 0u) << problems[2];
    EXPECT_EQ(problems[3], "e.toml: the template needs at least one [[fields]] section.");
    EXPECT_EQ(problems[4], "folder.toml: Is a directory");
}

TEST_F(Loading, MissingFoldersHoldNothing) {
    const TemplateSet set = load();
    EXPECT_TRUE(set.templates().empty());
    EXPECT_TRUE(set.problems().empty());
    EXPECT_TRUE(sample_files(samples()).empty());
}

TEST_F(Loading, SetFingerprintFollowsEveryEdit) {
    write(own() / "a.toml", fields_template());
    const std::string first = load().fingerprint();
    EXPECT_EQ(load().fingerprint(), first);
    std::string crlf = fields_template();
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.replace(at, 1, "\r\n");
    write(own() / "a.toml", crlf);
    EXPECT_EQ(load().fingerprint(), first);
    write(own() / "a.toml", fields_template("# edited\n"));
    const std::string edited = load().fingerprint();
    EXPECT_NE(edited, first);
    write(own() / "b.toml", "name = \"U\"\n" + fields_template().substr(10));
    EXPECT_NE(load().fingerprint(), edited);
    EXPECT_EQ(TemplateSet().fingerprint(), core::crypto::sha256_hex(""));
}

// The samples that ship with the program load without a problem.
TEST(ShippedSamples, LoadCleanly) {
    TempDir dir;
    const TemplateSet set = load_templates(dir.path() / "templates");
    EXPECT_TRUE(set.problems().empty()) << set.problems().front();
    const Template* invoice = set.get(std::string(DEFAULT_START));
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->source, "sample");
    EXPECT_EQ(invoice->kind, "fields");
    bool generic = false;
    bool bank = false;
    for (const Template& t : set.templates()) {
        if (t.statement && t.statement->generic)
            generic = true;
        if (t.statement && !t.statement->generic)
            bank = true;
    }
    EXPECT_TRUE(generic);
    EXPECT_TRUE(bank);
    bool in_banks = false;
    for (const auto& [file, text] : sample_files()) {
        (void)text;
        in_banks = in_banks || fs::exists(sample_folder() / "banks" / file);
    }
    EXPECT_TRUE(in_banks);
}

class MakeOwn : public ::testing::Test {
protected:
    fs::path dir() const { return m_dir.path() / "templates"; }
    fs::path samples() const { return m_dir.path() / "samples"; }
    TemplateSet load() const { return load_templates(dir(), samples()); }
    std::string made(const std::string& source_text, const std::string& name,
                     std::optional<std::string_view> sender = std::nullopt) {
        write(samples() / "src.toml", source_text);
        const TemplateSet set = load();
        const fs::path path = make_own(dir(), set, name, std::string_view("Src"), sender);
        const std::string text = core::read_file(path);
        fs::remove(path);
        return text;
    }

private:
    TempDir m_dir;
};

TEST_F(MakeOwn, CopiesTheSampleInvoice) {
    write(samples() / "invoice.toml",
          "# Sample\r\nname = \"Invoice (sample)\"\r\n"
          "description = \"Shipped.\"\r\n[match]\r\n"
          "text_contains = [\"invoice\"]\r\n" +
              fields_template().substr(10));
    const fs::path path = make_own(dir(), load(), "Acme Ltd (invoices)");
    EXPECT_EQ(path, dir() / "acme-ltd-invoices.toml");
    EXPECT_EQ(core::read_file(path),
              "# Sample\nname = \"Acme Ltd (invoices)\"\n"
              "description = \"A copy of Invoice (sample).\"\n[match]\n"
              "text_contains = [\"invoice\"]\n" +
                  fields_template().substr(10));
    const TemplateSet set = load();
    EXPECT_TRUE(set.problems().empty());
    ASSERT_NE(set.get("Acme Ltd (invoices)"), nullptr);
    EXPECT_EQ(set.get("Acme Ltd (invoices)")->source, "user");

    EXPECT_SENTENCE(core::ConfigError, make_own(dir(), set, "Acme Ltd (invoices)"),
                    "There is already a template of yours called 'Acme Ltd (invoices)'.");
    EXPECT_SENTENCE(core::ConfigError, make_own(dir(), set, "New", std::string_view("Nope")),
                    "There is no template called 'Nope' to start from.");
    // Another name that makes the same file name.
    EXPECT_SENTENCE(core::ConfigError, make_own(dir(), set, "ACME LTD invoices"),
                    path.string() + " already exists.");
    EXPECT_SENTENCE(
        core::ConfigError,
        make_own(dir(), set, "New", std::nullopt, std::string_view("not a sender"), "--sender"),
        "--sender: 'not a sender' is not a sender filter. Use an address such as "
        "accounts@example.com or a domain such as example.com.");
    EXPECT_FALSE(fs::exists(dir() / "new.toml"));
    EXPECT_EQ(make_own(dir(), set, "!!!"), dir() / "template.toml");
}

TEST_F(MakeOwn, EditsTheTextForASender) {
    const std::string body = fields_template().substr(10);
    struct Case {
        std::string source;
        std::string copy;
    };
    const std::vector<Case> cases = {
        // The text words make way for the sender.
        {"name = \"Src\"\n[match]\ntext_contains = [\"acme\"]\n" + body,
         "name = \"Mine\"\ndescription = \"A copy of Src, for mail from bills@acme.com.\"\n"
         "[match]\nsenders = [\"bills@acme.com\"]\n" +
             body},
        // A list written over several lines goes whole.
        {"name = \"Src\"\n[match]\ntext_contains = [\n  \"acme\",\n  \"ltd\",\n]\n" + body,
         "name = \"Mine\"\ndescription = \"A copy of Src, for mail from bills@acme.com.\"\n"
         "[match]\nsenders = [\"bills@acme.com\"]\n" +
             body},
        // Without text words the sender goes under [match].
        {"name = \"Src\"\ndescription = \"old\"\n[match]  \nsubject_contains = [\"x\"]\n" + body,
         "name = \"Mine\"\ndescription = \"A copy of Src, for mail from bills@acme.com.\"\n"
         "[match]  \nsenders = [\"bills@acme.com\"]\nsubject_contains = [\"x\"]\n" +
             body},
        // A source that already names senders has that line replaced,
        // never a second one added.
        {"name = \"Src\"\n[match]\nsenders = [\"old.com\"]\ntext_contains = [\"acme\"]\n" + body,
         "name = \"Mine\"\ndescription = \"A copy of Src, for mail from bills@acme.com.\"\n"
         "[match]\nsenders = [\"bills@acme.com\"]\ntext_contains = [\"acme\"]\n" +
             body},
        // Neither: no senders line.
        {"name = \"Src\"\n" + body,
         "name = \"Mine\"\ndescription = \"A copy of Src, for mail from bills@acme.com.\"\n" +
             body},
        // A description over several lines is left as it is.
        {"name = \"Src\"\ndescription = \"\"\"one\ntwo\"\"\"\n" + body,
         "name = \"Mine\"\ndescription = \"\"\"one\ntwo\"\"\"\n" + body},
    };
    for (const Case& c : cases) {
        const std::string copy = made(c.source, "Mine", std::string_view("  Bills@ACME.com "));
        EXPECT_EQ(copy, c.copy) << c.source;
        EXPECT_NO_THROW(parse_template(copy, "user", "/x.toml")) << copy;
    }
}

}  // namespace
}  // namespace corvane::extractor
