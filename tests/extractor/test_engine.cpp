/*
 * Checks how apply_template turns a template and a parsed document into one FieldResult per field,
 * in template order. Small builders make rules, fields and templates in code, and the document
 * comes from plain lines or from DocBuilder when a page must count as OCR. The expected
 * confidences follow one path: the rule's own score, less for later rules, less for OCR, capped
 * for a sum without a currency sign, then rounded and compared with the review threshold. The last
 * test runs a sample invoice template from end to end.
 */
#include "extractor/engine.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/doc_builder.hpp"

namespace corvane::extractor {
namespace {

using test::DocBuilder;
using test::document_of;

Rule keyword(std::vector<std::string> keywords) {
    Rule rule;
    rule.kind = "keyword";
    rule.keywords = std::move(keywords);
    return rule;
}

Rule regex(std::string pattern) {
    Rule rule;
    rule.kind = "regex";
    rule.pattern = std::move(pattern);
    return rule;
}

// The order of the rules matters: they are tried from first to last, and a value found by a later
// one scores lower.
FieldSpec field(std::string name, std::string type, std::vector<Rule> rules,
                bool required = false) {
    FieldSpec spec;
    spec.name = std::move(name);
    spec.type = std::move(type);
    spec.required = required;
    spec.rules = std::move(rules);
    return spec;
}

Template fields_template(std::vector<FieldSpec> fields) {
    Template tmpl;
    tmpl.name = "Test";
    tmpl.source = "user";
    tmpl.fields = std::move(fields);
    return tmpl;
}

FieldResult only_result(const Template& tmpl, const parser::ParsedDocument& doc,
                        double review_below = 0.7) {
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. The test therefore carries on after a wrong count, and the empty case below
    // keeps front() off an empty vector.
    const std::vector<FieldResult> results = apply_template(tmpl, doc, review_below);
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? FieldResult{} : results.front();
}

TEST(ApplyTemplate, LaterRulesCountForLessAndRoundOnTheExactValue) {
    const auto tmpl = fields_template(
        {field("total", "money", {keyword({"Amount due"}), keyword({"Total"})}, true)});
    // "Amount due" is not in the text, so the second rule answers and its 0.9 is multiplied by
    // 0.95.
    const FieldResult result = only_result(tmpl, document_of({"Invoice\nTotal £56.78"}));
    EXPECT_EQ(result.name, "total");
    EXPECT_EQ(result.value_type, "money");
    EXPECT_TRUE(result.required);
    EXPECT_EQ(result.value, "56.78");
    // 0.9 x 0.95 is held a little below 0.855.
    EXPECT_DOUBLE_EQ(result.confidence, 0.85);
    EXPECT_FALSE(result.needs_review);
    EXPECT_EQ(result.rule, "right of 'Total' on page 1, by rule 2");
    EXPECT_EQ(result.page, 1);
    EXPECT_EQ(result.found_text, "£56.78");
    EXPECT_EQ(core::word(result.method), "template");
}

TEST(ApplyTemplate, OcrPagesCountForLess) {
    const auto tmpl = fields_template({field("total", "money", {keyword({"Total"})})});
    DocBuilder doc;
    doc.page().ocr(80).line("Total £56.78");
    const FieldResult result = only_result(tmpl, doc.build());
    // The OCR factor is 0.9 x 80 / 95, about 0.758. Times the rule's 0.9 that is about 0.682,
    // rounded to 0.68, which falls below the threshold of 0.7 and asks for review.
    EXPECT_DOUBLE_EQ(result.confidence, 0.68);
    EXPECT_TRUE(result.needs_review);
    EXPECT_EQ(result.rule, "right of 'Total' on page 1, read by OCR");

    // A sum read by OCR with no currency sign beside it.
    DocBuilder bare;
    bare.page().ocr(99).line("Total 56.78");
    const FieldResult capped = only_result(tmpl, bare.build());
    EXPECT_EQ(capped.value, "56.78");
    // The OCR factor alone would leave 0.9 x 0.9 = 0.81, enough to pass without review. The cap
    // brings it down to 0.5.
    EXPECT_DOUBLE_EQ(capped.confidence, 0.5);
    EXPECT_EQ(capped.rule,
              "right of 'Total' on page 1, read by OCR, with no currency sign before it (a "
              "scanned £ can be read as a digit)");
    // The same text on a page of the PDF's own words is not capped.
    const FieldResult text_page = only_result(tmpl, document_of({"Total 56.78"}));
    EXPECT_DOUBLE_EQ(text_page.confidence, 0.9);
    EXPECT_EQ(text_page.rule, "right of 'Total' on page 1");
}

TEST(OcrFactor, ConfidenceShareWithFloorAndCeiling) {
    const auto page = [](std::string method, std::optional<double> confidence) {
        parser::ParsedPage p(1, 595, 842, std::move(method));
        p.ocr_confidence = confidence;
        return p;
    };
    struct Case {
        parser::ParsedPage page;
        double factor;
    };
    // The factor is 0.9 x confidence / 95, held between 0.45 and 0.9. A confidence of 30 would
    // give about 0.28 and is raised to 0.45, while 99 would give about 0.94 and is lowered to 0.9.
    // An OCR page with no confidence counts as 70. Pages not read by OCR keep 1.0, whatever
    // confidence they carry.
    const Case cases[] = {
        {page("ocr", std::nullopt), 0.9 * 70 / 95},
        {page("ocr", 30.0), 0.45},
        {page("ocr", 95.0), 0.9},
        {page("ocr", 99.0), 0.9},
        {page("ocr", 80.0), 0.9 * 80 / 95},
        {page("text", 30.0), 1.0},
        {page("blank", std::nullopt), 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ocr_factor(&c.page), c.factor, 1e-12) << c.page.method;
    EXPECT_DOUBLE_EQ(ocr_factor(nullptr), 1.0);

    const parser::ParsedPage ocr = page("ocr", 90.0);
    const parser::ParsedPage text = page("text", std::nullopt);
    // Four things must hold together: a money field, a page read by OCR, a sum in the text and no
    // currency sign. The cases below take them away in turn, and a null page counts as not OCR.
    EXPECT_TRUE(unsigned_ocr_amount("money", &ocr, "Total 56.78"));
    EXPECT_FALSE(unsigned_ocr_amount("money", &ocr, "Total £56.78"));
    EXPECT_FALSE(unsigned_ocr_amount("money", &ocr, "Total 57"));  // no sum of money at all
    EXPECT_FALSE(unsigned_ocr_amount("number", &ocr, "56.78"));
    EXPECT_FALSE(unsigned_ocr_amount("money", &text, "56.78"));
    EXPECT_FALSE(unsigned_ocr_amount("money", nullptr, "56.78"));
}

TEST(ApplyTemplate, DatesInTheDocumentsOwnOrder) {
    // 12/25/2025 can only be read month first.
    const auto doc = document_of({"Printed 12/25/2025\nInvoice date 03/04/2026"});
    FieldSpec own_order = field("dated", "date", {keyword({"Invoice date"})});
    own_order.date_order = "dmy";
    // Both fields look for the same label, so the difference between their values comes from
    // date_order alone.
    const auto tmpl =
        fields_template({field("invoice_date", "date", {keyword({"Invoice date"})}), own_order});
    const std::vector<FieldResult> results = apply_template(tmpl, doc, 0.7);
    ASSERT_EQ(results.size(), 2u);
    // 03/04/2026 is 4 March read month first and 3 April read day first. The rule's text mentions
    // the order just when it was worked out from the document, so a person can see why the date
    // was read that way.
    EXPECT_EQ(results[0].value, "2026-03-04");
    EXPECT_EQ(results[0].rule,
              "right of 'Invoice date' on page 1, read month first as the document writes its "
              "dates");
    EXPECT_EQ(results[1].value, "2026-04-03");
    EXPECT_EQ(results[1].rule, "right of 'Invoice date' on page 1");

    // The caller's order wins over the text's.
    const std::vector<FieldResult> told = apply_template(tmpl, doc, 0.7, "dmy");
    EXPECT_EQ(told[0].value, "2026-04-03");
    EXPECT_EQ(told[0].rule, "right of 'Invoice date' on page 1");
}

TEST(ApplyTemplate, NotFoundThresholdAndFoundTextLimit) {
    const auto tmpl = fields_template({
        field("total", "money", {keyword({"Total"})}, true),
        field("po", "text", {keyword({"Order number"})}),
        field("ref", "text", {regex("REF(X+)")}),
        field("net", "money", {keyword({"Net"})}),
    });
    // The pattern's group leaves out "REF" and captures 1000 letters, of which found_text keeps
    // the first 300.
    const std::string long_ref = "REF" + std::string(1000, 'X');
    const auto doc = document_of({long_ref + "\nNet £10.00"});
    // The threshold equals the 0.9 that both found fields score, which tests the boundary itself.
    const std::vector<FieldResult> results = apply_template(tmpl, doc, 0.9);
    ASSERT_EQ(results.size(), 4u);

    EXPECT_EQ(results[0].value, std::nullopt);
    EXPECT_DOUBLE_EQ(results[0].confidence, 0.0);
    EXPECT_TRUE(results[0].needs_review);
    EXPECT_EQ(results[0].rule, "not found, and it is required");
    EXPECT_EQ(results[0].page, std::nullopt);
    EXPECT_EQ(results[0].found_text, std::nullopt);

    // A missing optional field asks for no review although its confidence is no better than that
    // of the missing required one.
    EXPECT_FALSE(results[1].needs_review);
    EXPECT_EQ(results[1].rule, "not found");

    ASSERT_TRUE(results[2].found_text);
    EXPECT_EQ(*results[2].found_text, std::string(300, 'X'));
    EXPECT_DOUBLE_EQ(results[2].confidence, 0.9);
    EXPECT_FALSE(results[2].needs_review) << "a confidence equal to the threshold is not below it";

    EXPECT_DOUBLE_EQ(results[3].confidence, 0.9);
    EXPECT_FALSE(results[3].needs_review);
    EXPECT_TRUE(apply_template(tmpl, doc, 0.95)[3].needs_review);
}

TEST(ApplyTemplate, StatementTemplateHasNoFields) {
    Template tmpl;
    tmpl.kind = "statement";
    EXPECT_TRUE(apply_template(tmpl, document_of({"Total £1.00"}), 0.7).empty());
}

TEST(ApplyTemplate, SampleInvoiceTemplate) {
    // A folder that does not exist adds no templates of the user's, and the samples still load.
    const TemplateSet set = load_templates("/nonexistent-templates-folder");
    const Template* invoice = set.get(std::string(DEFAULT_START));
    ASSERT_NE(invoice, nullptr);
    // Several labels here can be confused: "Total" also ends "Subtotal", "VAT" also begins "VAT
    // number", and two dates share the right-hand side. A looser label match would show up as a
    // wrong value below.
    const auto doc =
        document_of({"Acme Supplies Ltd\n"
                     "1 High Street, Leeds\n"
                     "\n"
                     "\n"
                     "\n"
                     "\n"
                     "\n"
                     "Invoice number: INV-2041        Invoice date: 14/02/2026\n"
                     "VAT number GB123456789          Due date: 14/03/2026\n"
                     "\n"
                     "Widgets                                        £100.00\n"
                     "Subtotal                                       £100.00\n"
                     "VAT                                             £20.00\n"
                     "Total                                          £120.00\n"
                     "\n"
                     "Pay to: Account name  Acme Supplies Ltd\n"
                     "Sort code  20-00-00     Account number  55779911"});
    // Results are looked up by name, so the template may reorder its fields. A name it no longer
    // has gives an empty optional and fails the comparison.
    std::map<std::string, std::optional<std::string>> values;
    for (const FieldResult& result : apply_template(*invoice, doc, 0.7))
        values[result.name] = result.value;
    EXPECT_EQ(values["invoice_number"], "INV-2041");
    EXPECT_EQ(values["invoice_date"], "2026-02-14");
    EXPECT_EQ(values["due_date"], "2026-03-14");
    EXPECT_EQ(values["supplier"], "Acme Supplies Ltd");
    EXPECT_EQ(values["net"], "100.00");
    EXPECT_EQ(values["vat"], "20.00");
    EXPECT_EQ(values["total"], "120.00");
    // Sort codes are stored as bare digits, without the printed hyphens.
    EXPECT_EQ(values["sort_code"], "200000");
    EXPECT_EQ(values["account_number"], "55779911");
}

}  // namespace
}  // namespace corvane::extractor
