#include "extractor/statements/profile.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/sentences.hpp"

#include "core/json.hpp"

namespace corvane::extractor::statements {
namespace {

// The [statement] section of a TOML text, read with the place "[statement]".
StatementProfile read(const std::string& section) {
    const toml::table data = toml::parse("[statement]\n" + section);
    return parse_profile(data.get("statement"), "[statement]");
}

std::string refusal(const std::string& section) {
    try {
        read(section);
    } catch (const ProfileError& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(ParseProfile, RefusalsInOrder) {
    const std::string hint = " must be a list of text, such as [\"one\", \"two\"].";
    struct Case {
        std::string section;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"wrap = 1\nzeta = 1\nalpha = 2\n", "[statement]: unknown setting 'alpha', 'zeta'."},
        {"", "[statement]: 'bank' must be the bank's name, up to 60 characters."},
        {"bank = 5\n", "[statement]: 'bank' must be the bank's name, up to 60 characters."},
        {"bank = \"   \"\n", "[statement]: 'bank' must be the bank's name, up to 60 characters."},
        // counted before trimming
        {"bank = \" " + std::string(60, 'b') + "\"\n",
         "[statement]: 'bank' must be the bank's name, up to 60 characters."},
        {"bank = \"B\"\ngeneric = \"yes\"\n", "[statement]: 'generic' must be true or false."},
        {"bank = \"B\"\ngeneric = 1\nwrap = \"sideways\"\n",
         "[statement]: 'generic' must be true or false."},
        {"bank = \"B\"\nwrap = \"sideways\"\n", "[statement]: wrap must be auto, before or after."},
        {"bank = \"B\"\nwrap = true\n", "[statement]: wrap must be auto, before or after."},
        {"bank = \"B\"\ndate_order = \"ymd\"\n", "[statement]: date_order must be dmy or mdy."},
        {"bank = \"B\"\ncolumns = [\"date\"]\n",
         "[statement]: [statement.columns] must be a section."},
        // Roles are checked in the file's order: a bad list before a later bad role.
        {"bank = \"B\"\n[statement.columns]\nmoney_out = \"Out\"\nzzz = [\"x\"]\n",
         "[statement] columns.money_out" + hint},
        {"bank = \"B\"\n[statement.columns]\nwhen = [\"x\"]\ndate = \"Out\"\n",
         "[statement]: 'when' is not a column; use one of date, description, type, money_in, "
         "money_out, amount, balance."},
        {"bank = \"B\"\n[statement.columns]\ndate = [\"Day\", \"  \"]\n",
         "[statement] columns.date" + hint},
        {"bank = \"B\"\n[statement.columns]\nbalance = [1]\n",
         "[statement] columns.balance" + hint},
        {"bank = \"B\"\nskip = \"^x\"\n", "[statement] skip" + hint},
        {"bank = \"B\"\nskip = [\"\"]\n", "[statement] skip" + hint},
        {"bank = \"B\"\nskip = [\"^x\"]\nopening_labels = [1]\n",
         "[statement] opening_labels" + hint},
        {"bank = \"B\"\nclosing_labels = [\" \"]\n", "[statement] closing_labels" + hint},
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal(c.section), c.sentence) << c.section;

    const toml::table not_a_table = toml::parse("statement = 3\n");
    EXPECT_THROW(parse_profile(not_a_table.get("statement"), "[statement]"), ProfileError);
    EXPECT_SENTENCE(ProfileError, parse_profile(nullptr, "here"), "here must be a section.");
    const std::string bad = refusal("bank = \"B\"\nskip = [\"^ok\", \" (open \"]\n");
    const std::string lead =
        "[statement]: skip pattern '(open' is not a valid regular expression: ";
    EXPECT_EQ(bad.rfind(lead, 0), 0u) << bad;
    EXPECT_GT(bad.size(), lead.size());
}

TEST(ParseProfile, DefaultsAndExtras) {
    const StatementProfile plain = read("bank = \" Any \"\n");
    EXPECT_EQ(plain.bank, "Any");
    EXPECT_FALSE(plain.generic);
    EXPECT_EQ(plain.wrap, "auto");
    EXPECT_EQ(plain.date_order, "dmy");
    EXPECT_TRUE(plain.extra_headings.empty());
    EXPECT_EQ(plain.skip_patterns().size(), DEFAULT_SKIP.size());

    const StatementProfile p = read(
        "bank = \"B\"\ngeneric = true\nwrap = \"before\"\ndate_order = \"mdy\"\n"
        "opening_labels = [\" Balance B/F \", \"start balance\"]\nclosing_labels = []\n"
        "skip = [\" ^ref \"]\n"
        "[statement.columns]\nmoney_in = [\" Paid In (GBP) \"]\ndate = [\"Day\"]\n");
    EXPECT_TRUE(p.generic);
    EXPECT_EQ(p.wrap, "before");
    EXPECT_EQ(p.date_order, "mdy");
    // In the file's order, stored as written but trimmed.
    ASSERT_EQ(p.extra_headings.size(), 2u);
    EXPECT_EQ(p.extra_headings[0].first, "money_in");
    EXPECT_EQ(p.extra_headings[0].second, (std::vector<std::string>{"Paid In (GBP)"}));
    EXPECT_EQ(p.extra_headings[1].first, "date");
    EXPECT_EQ(p.extra_opening_labels, (std::vector<std::string>{"Balance B/F", "start balance"}));
    EXPECT_EQ(p.extra_skip, (std::vector<std::string>{"^ref"}));

    const auto headings = p.headings();
    ASSERT_EQ(headings.size(), ROLES.size());
    EXPECT_TRUE(headings[3].count("paid in"));
    EXPECT_TRUE(headings[0].count("day"));
    EXPECT_TRUE(headings[0].count("value date"));

    // Longest first, then character order; each once.
    const std::vector<std::string> opening = p.opening_labels();
    EXPECT_EQ(opening.front(), "balance from previous statement");
    EXPECT_EQ(std::count(opening.begin(), opening.end(), "start balance"), 1);
    EXPECT_EQ(std::count(opening.begin(), opening.end(), "balance b/f"), 1);
    EXPECT_EQ(
        p.closing_labels(),
        (std::vector<std::string>{"balance carried forward", "carried forward", "closing balance",
                                  "balance c/f", "end balance", "new balance"}));

    const auto skips = p.skip_patterns();
    ASSERT_EQ(skips.size(), DEFAULT_SKIP.size() + 1);
    EXPECT_TRUE(skips.back()->contains("REF 12"));

    EXPECT_EQ(core::json::write(p.as_dict()),
              R"j({"bank":"B","generic":true,"wrap":"before","date_order":"mdy","columns":)j"
              R"j({"money_in":["Paid In (GBP)"],"date":["Day"]},"opening_labels":["Balance B/F",)j"
              R"j("start balance"],"closing_labels":[],"skip":["^ref"]})j");
}

TEST(NormalForms, HeadingsAndLabels) {
    struct Case {
        std::string text;
        std::string heading;
    };
    const std::vector<Case> cases = {
        {"Money Out (£)", "money out"},
        {"Balance (GBP)", "balance"},
        {"Date:", "date"},
        {"£", ""},
        {"(£)", ""},
        {"GBP", ""},
        {"gbpx", "gbpx"},
        {"MoneyGBP", "moneygbp"},
        {"  Paid\u00a0 In.  ", "paid in"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normal_heading(c.text), c.heading) << c.text;
    EXPECT_EQ(normal_label("  Balance   B/F "), "balance b/f");
    EXPECT_EQ(normal_label("(Continued)"), "(continued)");
}

// What the default patterns pass over, on text in normal label form.
TEST(DefaultSkip, FootersAndTotals) {
    const StatementProfile p = read("bank = \"B\"\n");
    const auto skips = p.skip_patterns();
    auto skipped = [&](const std::string& text) {
        const std::string form = normal_label(text);
        return std::any_of(skips.begin(), skips.end(),
                           [&](const auto& pattern) { return pattern->contains(form); });
    };
    for (const char* text : {"Total", "Totals", "Sub total", "Subtotals", "Page 2 of 3",
                             "(continued overleaf", "Continued on next page", "Totals for period",
                             "Total money out", "TOTAL PAID IN", "total this statement"})
        EXPECT_TRUE(skipped(text)) << text;
    for (const char* text : {"Total charges", "Card payment total", "Page 2", "Discontinued line"})
        EXPECT_FALSE(skipped(text)) << text;
}

}  // namespace
}  // namespace corvane::extractor::statements
