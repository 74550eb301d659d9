/*
 * Checks spending categories from the rules text to the stored transactions. TOML text goes
 * through parse_rules, directly or by way of load_rules, and comes out as an ordered rule list or
 * as a CategoryError whose sentence is compared in full where the wording is the program's own.
 * That list then goes to category_for for a single description, or to apply, which rewrites the
 * category column that totals later sums up. The first half needs no database. The CategoriesStore
 * tests share a fixture that commits rows before apply or totals opens its own session.
 */
#include "extractor/categories.hpp"

#include <chrono>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "extractor/templates.hpp"
#include "store/store_fixture.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::extractor::categories {
namespace {

// Goes from text straight to rules without touching the disk, so the sentences begin with the
// default "categories.toml" and carry no path. The load_rules tests further down cover reading the
// file.
std::vector<CategoryRule> rules_of(std::string_view toml_text) {
    return parse_rules(toml::parse(toml_text));
}

// Builds the smallest usable rules under different names, C0, C1 and so on, so that their number
// is the one thing left to refuse. The limit is tried from both sides: 500 are accepted and 501
// are not.
std::string many_rules(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += "[[rules]]\ncategory = \"C" + std::to_string(i) + "\"\ncontains = [\"w\"]\n";
    return out;
}

TEST(CategoryRules, RefusalsNameTheFileTheRuleAndWhy) {
    const std::string category_101(101, 'x');
    // Three spaces and 98 letters make 101 characters as written but 98 once trimmed. Its refusal
    // shows that the length is measured before trimming.
    const std::string spaced_98 = "   " + std::string(98, 'x');
    struct Case {
        std::string toml;
        std::string sentence;
    };
    // Unknown settings are listed in alphabetical order, not in the order written: zeta comes
    // before alpha in the first text but after it in the sentence. Rules are counted from 1. In
    // the case for rule 2 there is neither 'contains' nor 'pattern', yet the unknown settings are
    // what gets reported, so that check has to come first.
    const Case cases[] = {
        {"zeta = 1\nalpha = 2\n",
         "categories.toml: unknown setting 'alpha', 'zeta'. Rules go in [[rules]] sections."},
        {"[rules]\ncategory = \"x\"\n", "categories.toml: rules must be [[rules]] sections."},
        {"rules = [1, 2]\n", "categories.toml: rules must be [[rules]] sections."},
        {many_rules(501), "categories.toml: at most 500 rules can be used."},
        {"[[rules]]\ncategory = \"A\"\ncontains = [\"a\"]\n[[rules]]\ncategory = \"B\"\nwords = "
         "1\nkind = 2\n",
         "categories.toml, rule 2: unknown setting 'kind', 'words'."},
        {"[[rules]]\ncontains = [\"a\"]\n",
         "categories.toml, rule 1: 'category' must be a name of up to 100 characters."},
        {"[[rules]]\ncategory = 5\ncontains = [\"a\"]\n",
         "categories.toml, rule 1: 'category' must be a name of up to 100 characters."},
        {"[[rules]]\ncategory = \"  \"\ncontains = [\"a\"]\n",
         "categories.toml, rule 1: 'category' must be a name of up to 100 characters."},
        {"[[rules]]\ncategory = \"" + category_101 + "\"\ncontains = [\"a\"]\n",
         "categories.toml, rule 1: 'category' must be a name of up to 100 characters."},
        {"[[rules]]\ncategory = \"" + spaced_98 + "\"\ncontains = [\"a\"]\n",
         "categories.toml, rule 1: 'category' must be a name of up to 100 characters."},
        {"[[rules]]\ncategory = \"Fo\\u0007od\"\ncontains = [\"a\"]\n",
         "categories.toml, rule 1: 'category' must be a name of up to 100 characters."},
        {"[[rules]]\ncategory = \"Food\"\ncontains = \"tesco\"\n",
         "categories.toml, rule 1: 'contains' must be a list of words, such as [\"tesco\", "
         "\"asda\"]."},
        {"[[rules]]\ncategory = \"Food\"\ncontains = [\"tesco\", \" \"]\n",
         "categories.toml, rule 1: 'contains' must be a list of words, such as [\"tesco\", "
         "\"asda\"]."},
        {"[[rules]]\ncategory = \"Food\"\ncontains = [\"tesco\", 3]\n",
         "categories.toml, rule 1: 'contains' must be a list of words, such as [\"tesco\", "
         "\"asda\"]."},
        {"[[rules]]\ncategory = \"Food\"\npattern = \"\"\n",
         "categories.toml, rule 1: 'pattern' must be a regular expression."},
        {"[[rules]]\ncategory = \"Food\"\npattern = [\"a\"]\n",
         "categories.toml, rule 1: 'pattern' must be a regular expression."},
        {"[[rules]]\ncategory = \"Food\"\n",
         "categories.toml, rule 1: say what the category looks for, with contains = [...] or a "
         "pattern."},
        {"[[rules]]\ncategory = \"Food\"\ncontains = []\n",
         "categories.toml, rule 1: say what the category looks for, with contains = [...] or a "
         "pattern."},
        {"[[rules]]\ncategory = \"Food\"\ncontains = [\"a\"]\ndirection = \"both\"\n",
         "categories.toml, rule 1: direction must be \"in\", \"out\" or left out."},
        {"[[rules]]\ncategory = \"Food\"\ncontains = [\"a\"]\ndirection = 1\n",
         "categories.toml, rule 1: direction must be \"in\", \"out\" or left out."},
    };
    for (const Case& c : cases) {
        // The text with 501 rules runs to many thousands of characters, so the trace is cut to
        // keep a failure readable.
        SCOPED_TRACE(c.toml.substr(0, 120));
        EXPECT_SENTENCE(CategoryError, rules_of(c.toml), c.sentence);
    }
}

TEST(CategoryRules, APatternThatDoesNotCompileIsRefusedWithTheEnginesMessage) {
    try {
        rules_of("[[rules]]\ncategory = \"Food\"\npattern = \"(unclosed\"\n");
        // Reached when nothing was thrown. Without it, a pattern accepted by mistake would let the
        // test pass with no check made.
        FAIL() << "accepted";
    } catch (const CategoryError& e) {
        const std::string lead =
            "categories.toml, rule 1: the pattern is not a valid regular expression: ";
        ASSERT_EQ(std::string(e.what()).substr(0, lead.size()), lead);
        // What follows the lead is the regex engine's own wording, so the test asks just that
        // there is some.
        EXPECT_GT(std::string(e.what()).size(), lead.size());
    }
}

TEST(CategoryRules, WhatIsAcceptedAndHowItIsKept) {
    EXPECT_TRUE(rules_of("").empty());
    EXPECT_TRUE(rules_of("rules = []\n").empty());
    EXPECT_EQ(rules_of(many_rules(500)).size(), 500u);
    // 100 characters counted as written, spaces included; stored trimmed.
    const auto hundred =
        rules_of("[[rules]]\ncategory = \"  " + std::string(98, 'y') + "\"\ncontains = [\"a\"]\n");
    EXPECT_EQ(hundred.at(0).category(), std::string(98, 'y'));
    const auto rules = rules_of(
        "[[rules]]\ncategory = \"  Food \"\ncontains = [\"Direct  Debit\"]\ndirection = \"out\"\n"
        "[[rules]]\ncategory = \"Sales\"\npattern = \"^sumup\"\n");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].category(), "Food");
    // Words are kept folded: lower case, with the doubled space reduced to one. Descriptions have
    // to be folded the same way before they are compared, or "DIRECT DEBIT" would not meet this
    // phrase.
    EXPECT_EQ(rules[0].words(), std::vector<std::string>{"direct debit"});
    EXPECT_EQ(rules[0].direction(), "out");
    // A rule that leaves direction out reports "any", not an empty string.
    EXPECT_EQ(rules[1].direction(), "any");
    EXPECT_NE(rules[1].pattern(), nullptr);
    // A where of the caller's begins every sentence.
    EXPECT_SENTENCE(CategoryError, parse_rules(toml::parse("x = 1"), "my rules"),
                    "my rules: unknown setting 'x'. Rules go in [[rules]] sections.");
}

TEST(CategoryRules, TheFirstRuleThatFitsGivesTheCategory) {
    // The order of these rules is part of the test. "GROCER EXTRA 1234" fits both Food and
    // Shopping and gets Food, because Food stands first, although Shopping has the longer phrase.
    // Power has a word that none of the descriptions hold, so its match must come from the pattern
    // alone.
    const auto rules = rules_of(R"(
[[rules]]
category = "Food"
contains = ["grocer"]
[[rules]]
category = "Shopping"
contains = ["grocer extra"]
[[rules]]
category = "Debits"
contains = ["direct  debit"]
[[rules]]
category = "Refunds"
contains = ["refund"]
direction = "in"
[[rules]]
category = "Fees"
contains = ["fee"]
direction = "out"
[[rules]]
category = "Power"
contains = ["never"]
pattern = "^dd "
[[rules]]
category = "Mixed"
contains = ["mixed"]
pattern = "zz[0-9]+"
)");
    struct Case {
        std::string description;
        int64_t in;
        int64_t out;
        std::optional<std::string> category;
    };
    // A direction needs money on its own side: "in" wants a money-in sum above zero and "out" a
    // money-out sum. "ANNUAL FEE REFUND" with 0 and 0 holds the words of both Refunds and Fees,
    // yet fits neither.
    const Case cases[] = {
        // the first rule that fits wins
        {"GROCER EXTRA 1234", 0, 100, "Food"},
        // a word stands on its own: not after or before a letter or digit
        {"Grocer Stores", 0, 100, "Food"},
        {"CARD PAYMENT TO GROCER-EXPRESS", 0, 100, "Food"},
        {"GROCER.STORE 55", 0, 100, "Food"},
        {"GROCERS", 0, 100, std::nullopt},
        {"MYGROCER", 0, 100, std::nullopt},
        {"GROCER1", 0, 100, std::nullopt},
        // phrases compare folded
        {"DIRECT DEBIT", 0, 100, "Debits"},
        {"direct\tdebit  ACME", 0, 100, "Debits"},
        // directions
        {"REFUND FROM ACME", 500, 0, "Refunds"},
        {"REFUND FROM ACME", 0, 500, std::nullopt},
        {"ANNUAL FEE", 0, 500, "Fees"},
        {"ANNUAL FEE", 500, 0, std::nullopt},
        {"ANNUAL FEE REFUND", 0, 0, std::nullopt},
        // patterns ignore case and search the description as stored
        {"DD ELECTRICITY 0042", 0, 100, "Power"},
        {"PAID DD ELECTRICITY", 0, 100, std::nullopt},
        // either the words or the pattern fits
        {"MIXED BAG", 0, 1, "Mixed"},
        {"ref ZZ12", 0, 1, "Mixed"},
        {"nothing at all", 0, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        EXPECT_EQ(category_for(rules, c.description, c.in, c.out), c.category);
    }
    // With no direction set, a rule fits even when both sums are zero, and it takes a description
    // in lower case.
    EXPECT_TRUE(rules[0].fits("grocer", 0, 0));
}

TEST(CategoryRules, APatternThatBacktracksWithoutEndIsNoMatch) {
    // Nested repeats let a run of n letters be split in 2^(n-1) ways, and the "!" at the end makes
    // each split fail at the "$". An engine that backtracks without a limit would not finish on
    // 4000 letters.
    const auto rules = rules_of("[[rules]]\ncategory = \"Slow\"\npattern = \"^(a+)+$\"\n");
    const std::string description = std::string(4000, 'a') + "!";
    const auto started = std::chrono::steady_clock::now();
    // Giving up on a pattern has to come back as no category and not as an exception, or one slow
    // rule would stop the work on the other transactions.
    EXPECT_EQ(category_for(rules, description, 0, 1), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

class RulesFile : public test::TempHome {};

TEST_F(RulesFile, FilesThatCannotBeUsedAreRefusedWholeWithTheirSentence) {
    // The folder has to exist before the writes below. The file itself must not exist yet, since
    // the first refusal is for a missing one.
    std::filesystem::create_directories(root());
    const auto path = rules_path(home());
    EXPECT_EQ(path, root() / "categories.toml");

    // This is the system's text for ENOENT on Linux and other POSIX systems, so the expected
    // sentence depends on the platform's wording.
    const std::string missing = "No such file or directory";
    EXPECT_SENTENCE(CategoryError, load_rules(path),
                    path.string() + " could not be read: " + missing);

    // The byte E9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, and the
    // quote after it cannot continue one, so the file is refused before its TOML is looked at.
    core::write_file_atomic(path, "[[rules]]\ncategory = \"Caf\xE9\"\ncontains = [\"a\"]\n");
    EXPECT_SENTENCE(CategoryError, load_rules(path),
                    path.string() + " could not be read: it is not UTF-8 text.");

    // The rules after the three mark bytes are usable, so the mark alone causes the refusal.
    core::write_file_atomic(path, "\xEF\xBB\xBF[[rules]]\ncategory = \"A\"\ncontains = [\"a\"]\n");
    EXPECT_SENTENCE(CategoryError, load_rules(path),
                    "categories.toml is not valid TOML: the file begins with a byte-order mark "
                    "(at line 1, column 1)");

    // One closing bracket is missing. The parser words the rest of this message, so the check
    // below covers the beginning only: rfind with position 0 gives 0 just when the text starts
    // with the lead.
    core::write_file_atomic(path, "[[rules]\n");
    try {
        load_rules(path);
        FAIL() << "accepted";
    } catch (const CategoryError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("categories.toml is not valid TOML: ", 0), 0u)
            << e.what();
    }

    // Good TOML with an unusable rule: the sentence from parse_rules comes through load_rules
    // unchanged, without the path that the reading errors carry.
    core::write_file_atomic(path, "[[rules]]\ncategory = \"A\"\n");
    EXPECT_SENTENCE(CategoryError, load_rules(path),
                    "categories.toml, rule 1: say what the category looks for, with contains = "
                    "[...] or a pattern.");

    // The same path loads once its content is usable, so the refusals above came from the content
    // and left nothing behind.
    core::write_file_atomic(path, "[[rules]]\ncategory = \"Food\"\ncontains = [\"tesco\"]\n");
    ASSERT_EQ(load_rules(path).size(), 1u);
}

TEST(CategoryRules, TheShippedSampleIsARulesFileAPersonCanUse) {
    const std::string text = sample_text();
    const auto rules = parse_rules(toml::parse(text));
    ASSERT_FALSE(rules.empty());
    // These names are tied to the wording of the sample. Renaming a category there, or placing a
    // broader rule ahead of it, means changing this test too.
    EXPECT_EQ(category_for(rules, "TESCO STORES 2231", 0, 1250), "Groceries and supplies");
    EXPECT_EQ(category_for(rules, "DD BRITISH GAS", 0, 9000), "Utilities");
    EXPECT_EQ(category_for(rules, "SUMUP PAYMENTS", 12000, 0), "Card sales");
    // It ships among the sample templates without being taken for one.
    const auto set = load_templates(std::filesystem::path("no such folder"));
    for (const std::string& problem : set.problems())
        EXPECT_EQ(problem.find(SAMPLE_RESOURCE), std::string::npos) << problem;
}

// ---- the stored transactions -------------------------------------------------

class CategoriesStore : public test::StoreOnEachDatabase {
protected:
    // One statement holding the transactions, each (description, in, out, category).
    void add(
        const std::vector<std::tuple<std::string, int64_t, int64_t, std::optional<std::string>>>&
            rows) {
        store::Session s = sessions()();
        // The counter grows with each call, so two calls to add within one test make two
        // attachments from different text.
        store::Attachment a = attachment(std::to_string(++m_documents));
        // Parents go in before children, because each later row takes the id of an earlier one:
        // attachment, extraction, statement, then transactions.
        s.insert(a);
        store::Extraction e;
        e.attachment_id = a.id;
        e.template_fingerprint = "fp";
        e.method = store::Method::statement;
        e.status = store::ExtractionStatus::extracted;
        s.insert(e);
        store::Statement st;
        st.extraction_id = e.id;
        st.attachment_id = a.id;
        st.bank = "Bank";
        s.insert(st);
        int position = 0;
        for (const auto& [description, in, out, category] : rows) {
            store::Transaction t;
            t.statement_id = st.id;
            t.position = position++;
            t.description = description;
            t.money_in = in;
            t.money_out = out;
            t.category = category;
            // By now position has moved on, so the first transaction of statement 7 is stored at
            // position 0 with the hash "7:1". The statement's id keeps hashes apart between calls
            // to add.
            t.hash = std::to_string(st.id) + ":" + std::to_string(position);
            s.insert(t);
        }
        // The functions under test open sessions of their own and would not see these rows without
        // the commit.
        s.commit();
    }
    std::vector<std::optional<std::string>> stored() {
        store::Session s = sessions().reading();
        std::vector<std::optional<std::string>> out;
        // Ordering by id gives back the order of insertion, which the expected lists rely on.
        for (const auto& t : s.all<store::Transaction>("ORDER BY {id}"))
            out.push_back(t.category);
        return out;
    }
    int m_documents = 0;
};
// The TEST_P bodies below run once for each backend listed here, so their expectations must hold
// on all of them.
INSTANTIATE_TEST_SUITE_P(Databases, CategoriesStore, test::every_backend(), test::backend_name);

TEST_P(CategoriesStore, ApplyingWorksEveryCategoryOutAfreshAndCountsTheChanges) {
    add({{"TESCO 123", 0, 500, std::nullopt},
         {"SALARY JUNE", 0, 90000, "Old name"},
         {"INTEREST PAID", 12, 0, "Interest"}});
    add({{"RANDOM SHOP", 0, 100, "Hand made"}});
    const auto rules = rules_of(R"(
[[rules]]
category = "Food"
contains = ["tesco"]
[[rules]]
category = "Interest"
contains = ["interest"]
direction = "in"
)");
    // Three of four change: TESCO gains Food, while SALARY and RANDOM SHOP lose names that no rule
    // gives. INTEREST PAID already has the right category and is not counted. A category set by
    // hand gets no protection.
    EXPECT_EQ(apply(sessions(), rules), 3);
    EXPECT_EQ(stored(), (std::vector<std::optional<std::string>>{"Food", std::nullopt, "Interest",
                                                                 std::nullopt}));
    EXPECT_EQ(apply(sessions(), rules), 0);
    // No rules: everything uncategorised, counting those that had a category.
    EXPECT_EQ(apply(sessions(), {}), 2);
    EXPECT_EQ(stored(), std::vector<std::optional<std::string>>(4));
}

TEST_P(CategoriesStore, TotalsAreExactPastWhatADoubleOrA64BitSumHolds) {
    EXPECT_TRUE(totals(sessions()).empty());
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    // 2^53 + 1 is the first whole number a double cannot hold. Adding 2 should give
    // 9007199254740995, which a sum made in doubles would miss. The two MAX rows do the same for
    // 64 bits: together they make 2^64 - 2, about twice what int64_t holds.
    constexpr int64_t BEYOND_DOUBLE = (int64_t{1} << 53) + 1;
    add({{"a", BEYOND_DOUBLE, 0, "Small"},
         {"b", 2, 0, "Small"},
         {"c", MAX, 7, "Huge"},
         {"d", MAX, 0, "Huge"},
         {"e", 0, 3, std::nullopt}});
    const auto rows = totals(sessions());
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::optional<std::string>, CategoryTotal> by;
    // Keyed by the optional itself, so the uncategorised row is found under nullopt. Looking up a
    // missing key would quietly make an empty total, which the checks on its values would then
    // catch.
    for (const auto& row : rows)
        by[row.category] = row;
    EXPECT_EQ(wide_text(by["Small"].money_in), "9007199254740995");
    EXPECT_EQ(by["Small"].count, 2);
    EXPECT_EQ(wide_text(by["Huge"].money_in), "18446744073709551614");
    EXPECT_EQ(wide_text(by["Huge"].money_out), "7");
    EXPECT_EQ(by[std::nullopt].count, 1);
    EXPECT_EQ(by[std::nullopt].money_out, 3);
    // Named categories in the database's order of text.
    std::vector<std::string> named;
    // The row with no category is left out here, so its place is not pinned: databases differ on
    // where null sorts.
    for (const auto& row : rows)
        if (row.category)
            named.push_back(*row.category);
    EXPECT_EQ(named, (std::vector<std::string>{"Huge", "Small"}));
}

TEST(CategoryRules, WideSumsAreWrittenAsPlainDigits) {
    EXPECT_EQ(wide_text(0), "0");
    EXPECT_EQ(wide_text(-1250), "-1250");
    // The cast has to come before the multiplication, which would overflow in 64 bits. The result
    // is -2^65, whose positive counterpart does not fit in int64_t either.
    const WidePence min = static_cast<WidePence>(std::numeric_limits<int64_t>::min()) * 4;
    EXPECT_EQ(wide_text(min), "-36893488147419103232");
}

}  // namespace
}  // namespace corvane::extractor::categories
