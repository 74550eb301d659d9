#include "extractor/rules.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support/doc_builder.hpp"

namespace corvane::extractor {
namespace {

using test::DocBuilder;
using test::document_of;

Rule keyword_rule(std::vector<std::string> keywords, std::string occurrence = "first") {
    Rule rule;
    rule.kind = "keyword";
    rule.keywords = std::move(keywords);
    rule.occurrence = std::move(occurrence);
    return rule;
}

Rule regex_rule(std::string pattern, std::optional<int64_t> page = std::nullopt) {
    Rule rule;
    rule.kind = "regex";
    rule.pattern = std::move(pattern);
    rule.page = page;
    return rule;
}

Rule box_rule(std::array<double, 4> box, bool first_line = false) {
    Rule rule;
    rule.kind = "position";
    rule.box = box;
    rule.first_line = first_line;
    return rule;
}

FieldSpec field(std::string type) {
    FieldSpec spec;
    spec.name = "f";
    spec.type = std::move(type);
    return spec;
}

std::optional<Found> run(const Rule& rule, std::string_view type,
                         const parser::ParsedDocument& document) {
    const DocumentView view(document);
    return evaluate(rule, field(std::string(type)), view);
}

TEST(KeywordRule, RightOfTheLabelWithinItsPhraseOrTheNext) {
    const auto doc =
        document_of({"Acme Ltd\n"
                     "Invoice date: 12/03/2026     Due date: 26/03/2026"});
    const auto invoice = run(keyword_rule({"Invoice date"}), "date", doc);
    ASSERT_TRUE(invoice);
    EXPECT_EQ(invoice->value, "2026-03-12");
    EXPECT_EQ(invoice->found_text, ": 12/03/2026");
    EXPECT_DOUBLE_EQ(invoice->confidence, 0.9);
    EXPECT_EQ(invoice->how, "right of 'Invoice date' on page 1");
    EXPECT_EQ(invoice->line, 1);
    EXPECT_EQ(invoice->page, 1);
    EXPECT_FALSE(invoice->unsigned_amount);

    const auto due = run(keyword_rule({"Due date"}), "date", doc);
    ASSERT_TRUE(due);
    EXPECT_EQ(due->value, "2026-03-26");
    EXPECT_EQ(due->found_text, ": 26/03/2026");
}

TEST(KeywordRule, CandidatesFurtherRightCountForLess) {
    struct Case {
        const char* line;
        double confidence;
    };
    const Case cases[] = {
        // the label's phrase ends with it: the third phrase is the third candidate
        {"Date   ref A1   pending   01/02/2026", 0.85},
        // the rest of its own phrase comes first, so the third phrase is the fourth
        {"Date of issue   ref A1   pending   01/02/2026", 0.8},
        // a fourth phrase is out of reach
        {"Date   ref   A1   pending   01/02/2026", -1},
    };
    for (const Case& c : cases) {
        const auto found = run(keyword_rule({"Date"}), "date", document_of({c.line}));
        if (c.confidence < 0) {
            EXPECT_FALSE(found) << c.line;
            continue;
        }
        ASSERT_TRUE(found) << c.line;
        EXPECT_EQ(found->value, "2026-02-01");
        EXPECT_NEAR(found->confidence, c.confidence, 1e-12) << c.line;
    }
}

TEST(KeywordRule, BelowTheLabelWithinItsWidthAndReach) {
    // Nothing usable to the right; the value stands under the label.
    auto found = run(keyword_rule({"Total"}), "money",
                     document_of({"Total    see below\n"
                                  "£12.50"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "12.50");
    EXPECT_DOUBLE_EQ(found->confidence, 0.85);
    EXPECT_EQ(found->how, "below 'Total' on page 1");
    EXPECT_EQ(found->line, 0);

    // The second phrase looked at gives it.
    found = run(keyword_rule({"Paid"}), "money",
                document_of({"Paid\n"
                             "none\n"
                             "£3.00"}));
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->confidence, 0.8, 1e-12);

    // A phrase far to the right of the label is not below it.
    EXPECT_FALSE(run(keyword_rule({"Paid"}), "money",
                     document_of({"Paid\n"
                                  "                              £3.00"})));

    // A line more than three label heights below is never reached: rows
    // are 12 points apart and 9 high, so row 4's top is 39 below row 0's bottom.
    DocBuilder far;
    far.page().line("Paid").skip(3).line("£3.00");
    EXPECT_FALSE(run(keyword_rule({"Paid"}), "money", far.build()));
    DocBuilder near;
    near.page().line("Paid").skip(2).line("£3.00");
    EXPECT_TRUE(run(keyword_rule({"Paid"}), "money", near.build()));

    // With direction "right" the line below is not looked at.
    Rule right = keyword_rule({"Paid"});
    right.direction = "right";
    EXPECT_FALSE(run(right, "money", document_of({"Paid\n£3.00"})));
    // With "below" a value to the right is not taken.
    Rule below = keyword_rule({"Paid"});
    below.direction = "below";
    found = run(below, "money", document_of({"Paid £1.00\n£3.00"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "3.00");

    // A value on the label's line in dashes the reader does not take as
    // hyphens is that label's: the next label's value below is not taken.
    for (const char* dash : {"\u2014", "\uFE63", "\u2015", "\uFF0D"}) {
        const std::string printed = fmt::format("20{0}00{0}00", dash);
        EXPECT_FALSE(run(keyword_rule({"Sort code"}), "sort_code",
                         document_of({"Sort code: " + printed + "\nVAT number: 65-43-21"})))
            << printed;
    }
    found = run(keyword_rule({"Sort code"}), "sort_code",
                document_of({"Sort code: see below\n65-43-21"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "654321");
}

TEST(KeywordRule, OccurrenceAndDisagreement) {
    const auto differ = document_of({"Total £100.00\n\nTotal £120.00"});
    const auto same = document_of({"Total £100.00\n\nTotal £100.00"});
    struct Case {
        const parser::ParsedDocument* doc;
        const char* occurrence;
        std::optional<std::string> value;
        double confidence;
    };
    const Case cases[] = {
        {&differ, "first", "100.00", 0.8},  {&differ, "last", "120.00", 0.8},
        {&differ, "only", std::nullopt, 0}, {&same, "only", "100.00", 0.9},
        {&same, "last", "100.00", 0.9},
    };
    for (const Case& c : cases) {
        const auto found = run(keyword_rule({"Total"}, c.occurrence), "money", *c.doc);
        ASSERT_EQ(found.has_value(), c.value.has_value()) << c.occurrence;
        if (found) {
            EXPECT_EQ(found->value, *c.value) << c.occurrence;
            EXPECT_NEAR(found->confidence, c.confidence, 1e-12) << c.occurrence;
        }
    }
    // "only" refusing the first keyword lets the next one try.
    const auto next = run(keyword_rule({"Total", "Amount"}, "only"), "money",
                          document_of({"Total £100.00\n\nTotal £120.00\n\nAmount £7.00"}));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->value, "7.00");
}

TEST(KeywordRule, LabelsMatchWholeWordsWithLooseGaps) {
    struct Case {
        const char* keyword;
        const char* line;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"Total", "Subtotal £5.00", std::nullopt},
        {"Total", "Totals £5.00", std::nullopt},
        {"Total:", "Subtotal: £5.00", std::nullopt},
        {"Total:", "Total:123.00", "123.00"},
        // only ASCII letters and digits count as neighbours, in any case:
        // the Kelvin sign and the long s are neither
        {"Total", "\u212ATotal £5.00", "5.00"},
        {"Total", "\u017FTotal £5.00", "5.00"},
        {"total", "XTotal £5.00", std::nullopt},
        {"TOTAL", "total £5.00", "5.00"},
        {"Sort code", "Sort-code 12-34-56", "123456"},
        {"Sort code", "Sort. code 12-34-56", "123456"},
        {"Sort code", "Sortcode 12-34-56", "123456"},
        {"Sort code", "Resort code 12-34-56", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string type = std::string(c.keyword) == "Sort code" ? "sort_code" : "money";
        const auto found = run(keyword_rule({c.keyword}), type, document_of({c.line}));
        ASSERT_EQ(found.has_value(), c.value.has_value()) << c.keyword << " in " << c.line;
        if (found) {
            EXPECT_EQ(found->value, *c.value) << c.line;
        }
    }
    // The remainder of the word after "Total:" is the first candidate.
    const auto found = run(keyword_rule({"Total:"}), "money", document_of({"Total:123.00"}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->found_text, "123.00");
}

TEST(KeywordRule, ExcludedPhrasesAndPatterns) {
    Rule rule = keyword_rule({"Account number"});
    rule.exclude = {"Customer"};  // made in code: not yet folded
    const auto doc =
        document_of({"Customer account number 11112222\n"
                     "Account number 12345678"});
    const auto found = run(rule, "account_number", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "12345678");
    EXPECT_EQ(found->line, 1);

    // A pattern picks the part read; its first group when it has one.
    Rule invoice = keyword_rule({"Invoice"});
    invoice.pattern = "INV-([0-9]+)";
    const auto number = run(invoice, "text", document_of({"Invoice ref INV-4471 (copy)"}));
    ASSERT_TRUE(number);
    EXPECT_EQ(number->value, "4471");
    EXPECT_EQ(number->found_text, "ref INV-4471 (copy)");
    invoice.pattern = "INV-([0-9]+)?X";
    EXPECT_FALSE(run(invoice, "text", document_of({"Invoice INV-X"})));
}

TEST(RegexRule, PagesAndConfidence) {
    const auto doc = document_of({"Page one\nnothing here", "Ref: AB-77", "Ref: CD-88"});
    auto found = run(regex_rule(R"(Ref: ([A-Z]{2}-\d+))"), "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "AB-77");
    EXPECT_EQ(found->page, 2);
    EXPECT_DOUBLE_EQ(found->confidence, 0.65);
    EXPECT_EQ(found->how, "matched the pattern on page 2");
    EXPECT_EQ(found->line, -1);

    found = run(regex_rule(R"(Ref: ([A-Z]{2}-\d+))", -1), "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "CD-88");
    EXPECT_EQ(found->page, 3);
    EXPECT_DOUBLE_EQ(found->confidence, 0.9);
    EXPECT_FALSE(run(regex_rule(R"(Ref: ([A-Z]{2}-\d+))", 5), "text", doc));

    // Repeated and the same; "only" against varied; an explicit group 0.
    const auto same = document_of({"Ref: AB-77", "Ref: AB-77"});
    found = run(regex_rule(R"(Ref: ([A-Z]{2}-\d+))"), "text", same);
    ASSERT_TRUE(found);
    EXPECT_DOUBLE_EQ(found->confidence, 0.8);
    Rule only = regex_rule(R"(Ref: ([A-Z]{2}-\d+))");
    only.occurrence = "only";
    EXPECT_FALSE(run(only, "text", doc));
    only.occurrence = "last";
    found = run(only, "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "CD-88");
    Rule whole = regex_rule(R"(Ref: ([A-Z]{2}-\d+))");
    whole.group = 0;
    found = run(whole, "text", same);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->found_text, "Ref: AB-77");
}

TEST(RegexRule, PageAttributionCountsCharactersNotBytes) {
    // Page 1's text is full of two-byte characters; a byte count would put
    // page 2's match on page 3.
    const auto doc = document_of({"££££££££££££££££££££££££ ££££", "Ref X1", "short"});
    const DocumentView view(doc);
    const std::size_t first = core::text::length(doc.pages[0].text);
    const std::size_t second = core::text::length(doc.pages[1].text);
    ASSERT_GT(doc.pages[0].text.size(), first + 20) << "the fixture must hold multi-byte text";
    EXPECT_EQ(view.page_starts(), (std::vector<std::size_t>{0, first + 3, first + second + 6}));
    EXPECT_EQ(view.page_number_at(0), 1);
    EXPECT_EQ(view.page_number_at(first + 1), 1);  // inside the break after page 1
    EXPECT_EQ(view.page_number_at(first + 2), 1);
    EXPECT_EQ(view.page_number_at(first + 3), 2);
    EXPECT_EQ(view.page_number_at(first + second + 6), 3);
    EXPECT_EQ(view.text(), doc.text());
    const auto found = run(regex_rule(R"(Ref (\w+))"), "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->page, 2);
}

TEST(RegexRule, MoneyKnowsWhetherACurrencyStoodBesideIt) {
    struct Case {
        const char* text;
        bool unsigned_amount;
    };
    const Case cases[] = {
        {"Total £56.78", false},
        {"Total 56.78", true},
        {"Total GBP 56.78", false},
    };
    for (const Case& c : cases) {
        const auto found =
            run(regex_rule(R"(Total\D*(\d+\.\d\d))"), "money", document_of({c.text}));
        ASSERT_TRUE(found) << c.text;
        EXPECT_EQ(found->value, "56.78");
        EXPECT_EQ(found->unsigned_amount, c.unsigned_amount) << c.text;
    }
    // The same for a keyword rule whose pattern captures only the digits.
    Rule rule = keyword_rule({"Total"});
    rule.pattern = R"((\d+\.\d\d))";
    const auto found = run(rule, "money", document_of({"Total £56.78"}));
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->unsigned_amount);
}

TEST(PositionRule, WordsWhoseMiddleIsInsideTheBox) {
    // Grid: columns 6 points wide from x 36, rows 12 apart from y 40, words 9 high.
    const auto doc = document_of({"Acme Supplies Ltd\n1 High Street\n\n\nInvoice"});
    // Rows 0 and 1 have middles at 44.5 and 56.5.
    auto found = run(box_rule({30, 40, 200, 60}), "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "Acme Supplies Ltd 1 High Street");
    EXPECT_DOUBLE_EQ(found->confidence, 0.75);
    EXPECT_EQ(found->how, "inside the box on page 1");
    found = run(box_rule({30, 40, 200, 60}, true), "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "Acme Supplies Ltd");
    EXPECT_DOUBLE_EQ(found->confidence, 0.85);
    // "Acme" spans x 36 to 60: its middle 48 on the box's right edge is inside.
    found = run(box_rule({0, 0, 48, 44.5}), "text", doc);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, "Acme");
    EXPECT_FALSE(run(box_rule({0, 0, 47.99, 44.5}), "text", doc));
    // No such page, no box, nothing inside.
    Rule page_two = box_rule({30, 40, 200, 60});
    page_two.page = 2;
    EXPECT_FALSE(run(page_two, "text", doc));
    Rule no_box = box_rule({0, 0, 0, 0});
    no_box.box.reset();
    EXPECT_FALSE(run(no_box, "text", doc));
    EXPECT_FALSE(run(box_rule({400, 400, 500, 500}), "text", doc));
}

TEST(KeywordCandidates, EveryKeywordInTurnEveryPlace) {
    const auto doc = document_of({"Sort code 12-34-56\nSort 65-43-21", "Sort code 11-22-33"});
    Rule rule = keyword_rule({"Sort code", "Sort"}, "only");
    const DocumentView view(doc);
    const std::vector<Found> found = keyword_candidates(rule, field("sort_code"), view);
    std::vector<std::string> seen;
    for (const Found& f : found)
        seen.push_back(f.value + " p" + std::to_string(f.page) + " l" + std::to_string(f.line) +
                       " " + f.how);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "123456 p1 l0 right of 'Sort code' on page 1",
                        "112233 p2 l0 right of 'Sort code' on page 2",
                        "123456 p1 l0 right of 'Sort' on page 1",
                        "654321 p1 l1 right of 'Sort' on page 1",
                        "112233 p2 l0 right of 'Sort' on page 2",
                    }));
    for (const Found& f : found)
        EXPECT_DOUBLE_EQ(f.confidence, 0.9) << "no penalty for disagreement";
}

TEST(DocumentView, PagesByNumberFromEitherEnd) {
    const auto doc = document_of({"one", "two", "three"});
    const DocumentView view(doc);
    const std::pair<int64_t, const char*> cases[] = {{1, "one"},   {3, "three"}, {-1, "three"},
                                                     {-3, "one"},  {0, nullptr}, {4, nullptr},
                                                     {-4, nullptr}};
    for (const auto& [number, text] : cases) {
        const PageView* page = view.page(number);
        if (!text) {
            EXPECT_EQ(page, nullptr) << number;
            EXPECT_TRUE(view.pages_for(number).empty());
        } else {
            ASSERT_NE(page, nullptr) << number;
            EXPECT_EQ(page->page().text, text);
            EXPECT_EQ(view.pages_for(number).size(), 1u);
        }
    }
    EXPECT_EQ(view.pages_for(std::nullopt).size(), 3u);
}

}  // namespace
}  // namespace corvane::extractor
