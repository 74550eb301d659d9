// The shipped sample templates over real PDFs, read as a new user's first
// documents are: through the page reader, the choice of template and the
// engine or the statement reader.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "extractor/engine.hpp"
#include "extractor/statements/reader.hpp"
#include "extractor/templates.hpp"
#include "parser/pdf.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/uk_documents.hpp"
#include "support/uk_variations.hpp"

namespace corvane::extractor {
namespace {

using test::PdfBuilder;
using test::TextStyle;

// Takes a drawn PDF through the same steps in each test: parsed() saves it and reads it back,
// chosen() lets the document's text pick a template, and fields() or statement() hands both to the
// engine or the statement reader. The helpers report trouble with EXPECT rather than ASSERT, since
// gtest's fatal assertions work only in functions returning void. After a failure they carry on
// with an empty document, template or result, so the first message printed is the one that names
// the cause.
class SampleTemplates : public ::testing::Test {
protected:
    parser::ParsedDocument parsed(const PdfBuilder& pdf) {
        // The counter goes up before it is used, so a test's files are doc1.pdf, doc2.pdf and so
        // on. The looping tests come through here many times on one fixture, and each document
        // needs a path of its own.
        const auto path = m_dir.path() / fmt::format("doc{}.pdf", ++m_files);
        pdf.save(path);
        parser::ParseRequest request;
        request.path = path.string();
        request.sha256 = std::string(64, '0');
        parser::ParseOutcome outcome = parser::parse_pdf(request);
        EXPECT_EQ(outcome.status, "parsed") << outcome.error.value_or("");
        return outcome.document.value_or(parser::ParsedDocument{});
    }
    // With both nullopt arguments the text is all this passes on about the document, so the
    // printed words alone must lead to the template. A test fails here when they lead to none.
    Template chosen(const parser::ParsedDocument& doc) const {
        const std::optional<Template> tmpl =
            choose_template(m_set.templates(), std::nullopt, std::nullopt, doc.text());
        EXPECT_TRUE(tmpl.has_value());
        return tmpl.value_or(Template{});
    }
    // Gives the results keyed by field name. The template's name is checked first, so that a wrong
    // choice is reported as such and not just as a row of odd values. Callers look fields up with
    // at(), which throws on a name the template does not report: a renamed field fails its test
    // instead of passing for an empty one.
    std::map<std::string, FieldResult> fields(const PdfBuilder& pdf) {
        const parser::ParsedDocument doc = parsed(pdf);
        const Template tmpl = chosen(doc);
        EXPECT_EQ(tmpl.name, test::INVOICE_SAMPLE);
        std::map<std::string, FieldResult> out;
        // The key is copied from r.name before the result is moved into the map, because a pair
        // builds its first member before its second. emplace leaves an existing entry alone, so
        // for a name reported twice the first result would be the one tested.
        for (FieldResult& r : apply_template(tmpl, doc, 0.7))
            out.emplace(r.name, std::move(r));
        return out;
    }
    // The caller says which template the text should lead to. One without a statement part gives
    // an empty result, which keeps the dereference in the last line to templates that have one and
    // leaves the caller's own assertions to fail.
    statements::StatementResult statement(const PdfBuilder& pdf, const std::string& expected) {
        const parser::ParsedDocument doc = parsed(pdf);
        const Template tmpl = chosen(doc);
        EXPECT_EQ(tmpl.name, expected);
        if (!tmpl.statement)
            return {};
        return statements::read_statement(doc, *tmpl.statement);
    }

    // Text in Helvetica 10 at (x, baseline).
    static void put(PdfBuilder& pdf, double x, double y, const std::string& text) {
        pdf.text(x, y, text, TextStyle{.size = 10});
    }

private:
    // Must stay declared before m_set: members are initialised in the order they are declared, and
    // m_set's initialiser asks this one for its path.
    test::TempDir m_dir;
    int m_files = 0;
    // No test in this fixture writes to the "own" folder, so the set holds what load_templates
    // brings by itself. gtest builds a new fixture for each test, so the set is loaded afresh each
    // time too.
    TemplateSet m_set = load_templates(m_dir.path() / "own");
};

// The headings "VAT" and "Amount" of a line-items table stand side by side;
// the sum under them is a line's, not the invoice's VAT.
TEST_F(SampleTemplates, VatIsReadFromTheTotalsNotUnderTheItemsHeadings) {
    // In the heading row VAT stands at x 440 and Amount at x 500, with 20% and 85.00 straight
    // below. Looking to the right of that VAT or beneath it meets only cells of the table. The
    // label that counts is the longer "VAT at 20%" at y 214, with its sum on the same baseline.
    PdfBuilder pdf;
    pdf.page();
    put(pdf, 48, 60, "Kestrel Catering Ltd");
    put(pdf, 400, 60, "Invoice number INV-2026-001");
    put(pdf, 400, 74, "Invoice date 12/03/2026");
    const std::vector<double> cols = {48, 300, 370, 440, 500};
    const std::vector<std::string> heads = {"Description", "Qty", "Unit price", "VAT", "Amount"};
    for (std::size_t i = 0; i < cols.size(); ++i)
        put(pdf, cols[i], 140, heads[i]);
    // The two lines come to 85.00 + 37.00 = 122.00, 20% of that is 24.40, and together they make
    // 146.40. No cell of the table holds 24.40, so a VAT value taken from there cannot pass by
    // chance.
    put(pdf, 48, 156, "Catering for 20 guests");
    put(pdf, 300, 156, "1");
    put(pdf, 370, 156, "85.00");
    put(pdf, 440, 156, "20%");
    put(pdf, 500, 156, "85.00");
    put(pdf, 48, 170, "Delivery");
    put(pdf, 300, 170, "1");
    put(pdf, 370, 170, "37.00");
    put(pdf, 440, 170, "20%");
    put(pdf, 500, 170, "37.00");
    put(pdf, 360, 200, "Subtotal");
    put(pdf, 500, 200, "£122.00");
    put(pdf, 360, 214, "VAT at 20%");
    put(pdf, 500, 214, "£24.40");
    put(pdf, 360, 228, "Total due");
    put(pdf, 500, 228, "£146.40");
    const auto got = fields(pdf);
    EXPECT_EQ(got.at("vat").value, "24.40");
    // The right value with a flag on it would still fail: this layout has to be read without
    // sending a person to look at it.
    EXPECT_FALSE(got.at("vat").needs_review);
    EXPECT_EQ(got.at("net").value, "122.00");
    EXPECT_EQ(got.at("total").value, "146.40");
}

// Labels in a row above their values: a neighbouring label ("Date") is a
// word of capitals and letters, never an invoice number; the account label
// stands beside "Account name" in one payment sentence.
TEST_F(SampleTemplates, LabelsAboveTheirValuesAndBankDetailsInOneSentence) {
    PdfBuilder pdf;
    pdf.page();
    put(pdf, 48, 60, "Harrow & Finch Ltd");
    const std::vector<std::pair<std::string, std::string>> cells = {{"Invoice No.", "INV-2026-001"},
                                                                    {"Date", "12 March 2026"},
                                                                    {"Account", "BRI001"},
                                                                    {"Page", "1 of 1"}};
    // Labels stand at y 140 and values at y 154, in columns at x 48, 173, 298 and 423. To the
    // right of "Invoice No." is therefore the label "Date", and the number itself is below.
    for (std::size_t i = 0; i < cells.size(); ++i) {
        put(pdf, 48 + 125.0 * static_cast<double>(i), 140, cells[i].first);
        put(pdf, 48 + 125.0 * static_cast<double>(i), 154, cells[i].second);
    }
    put(pdf, 360, 200, "Total");
    put(pdf, 500, 200, "£146.40");
    put(pdf, 48, 240,
        "Please pay to Account name: Harrow & Finch Ltd, Sort code: 20-45-77, "
        "Account number: 41234567.");
    const auto got = fields(pdf);
    EXPECT_EQ(got.at("invoice_number").value, "INV-2026-001");
    EXPECT_EQ(got.at("invoice_date").value, "2026-03-12");
    // BRI001 under the heading "Account" is a decoy with letters in it; the account number has to
    // come from the payment sentence at y 240. In that sentence each value ends where the next
    // label begins, so the payee must stop before "Sort code".
    EXPECT_EQ(got.at("account_number").value, "41234567");
    // Sort codes are reported as bare digits: the printed 20-45-77 comes out as 204577.
    EXPECT_EQ(got.at("sort_code").value, "204577");
    EXPECT_EQ(got.at("payee").value, "Harrow & Finch Ltd");
}

// HSBC prints a day's date on its first entry only and runs each entry's
// details down to the line with its amount.
TEST_F(SampleTemplates, HsbcEntriesWhoseDetailsComeBeforeTheAmountLine) {
    PdfBuilder pdf;
    pdf.page();
    put(pdf, 48, 40, "HSBC UK Bank plc");
    put(pdf, 48, 60, "Your Statement 1 March to 31 March 2026");
    put(pdf, 48, 74, "Sort Code 40-11-62   Account Number 41234567");
    // Draws one row of the table. An empty cell is left out altogether, so the reader meets a gap
    // in that column, as on a statement where the date or the amount is missing from a line.
    const auto row = [&](double y, const std::string& date, const std::string& details,
                         const std::string& out, const std::string& balance) {
        if (!date.empty())
            put(pdf, 48, y, date);
        put(pdf, 110, y, details);
        if (!out.empty())
            put(pdf, 380, y, out);
        if (!balance.empty())
            put(pdf, 500, y, balance);
    };
    put(pdf, 48, 110, "Date");
    put(pdf, 110, 110, "Payment type and details");
    put(pdf, 380, 110, "Paid out");
    put(pdf, 440, 110, "Paid in");
    put(pdf, 500, 110, "Balance");
    // The balances follow from the amounts: 1,134.63 - 3.45 = 1,131.18, and 1,131.18 - 12.00 =
    // 1,119.18, the figure carried forward. An amount put to the wrong entry or dropped would
    // break that chain and with it ready() at the end.
    row(126, "01 Mar 26", "BALANCE BROUGHT FORWARD", "", "1,134.63");
    row(140, "02 Mar 26", "))) COSTA COFFEE", "", "");
    row(154, "", "LEEDS", "3.45", "1,131.18");
    row(168, "", "))) TESCO STORES 2231", "", "");
    row(182, "", "LEEDS", "12.00", "1,119.18");
    row(196, "", "BALANCE CARRIED FORWARD", "", "1,119.18");
    const statements::StatementResult got = statement(pdf, test::HSBC_SAMPLE);
    // Five rows carry no date of their own or no amount, yet just two are payments: the brought
    // forward and carried forward rows must not be counted, and each LEEDS row must join the row
    // above it. ASSERT stops here on another count, as the lines below index into the list.
    ASSERT_EQ(got.transactions.size(), 2u);
    EXPECT_EQ(got.transactions[0].description, "))) COSTA COFFEE LEEDS");
    EXPECT_EQ(got.transactions[1].description, "))) TESCO STORES 2231 LEEDS");
    // Money is held in whole pence, so 12.00 is 1200.
    EXPECT_EQ(got.transactions[1].money_out, 1200);
    EXPECT_TRUE(got.ready());
}

// Invoices laid out as the samples were never tuned on, each showing one
// way a label, a title or a payment line can be taken for the wrong
// thing. An expected "" is a field that must be left empty or flagged:
// a wrong value there is one a person would never be shown.
struct Printed {
    // Position of the text on the page, with y growing downwards: titles stand near 60, the items
    // table at 250 and footers at 800.
    double x;
    double y;
    std::string text;
    double size = 10;
};

// One invoice and what must be read from it. Only the fields named in expected are checked, so a
// case can leave out whatever has nothing to do with its fault.
struct LayoutCase {
    // Opens the message of a failed check, which is how one case is told from another inside a
    // single test.
    const char* fault;
    std::vector<Printed> lines;
    std::map<std::string, std::string> expected;
    bool logo = false;  // the supplier's name drawn in a picture at the top left
};

// The items table shared by the cases. It repeats the trap of a VAT heading beside an Amount
// heading, with 20% and 122.00 beneath them, so that each case is read with a table standing above
// its totals.
const std::vector<Printed> ITEMS = {
    {48, 250, "Description"}, {300, 250, "Qty"},    {370, 250, "Unit price"},
    {440, 250, "VAT"},        {500, 250, "Amount"}, {48, 266, "Joinery work"},
    {300, 266, "1"},          {370, 266, "122.00"}, {440, 266, "20%"},
    {500, 266, "122.00"},
};

// Takes its lines by value and appends the table to that copy, leaving ITEMS as it was. The table
// is therefore drawn after the totals although it stands above them, at y 250 against 300: reading
// has to go by position and not by the order of drawing.
std::vector<Printed> with_items(std::vector<Printed> lines) {
    lines.insert(lines.end(), ITEMS.begin(), ITEMS.end());
    return lines;
}

// Built once, on the first call, and handed out by reference. A new case needs an entry here and
// no change to the test that loops over them.
const std::vector<LayoutCase>& layout_cases() {
    // Some cases carry a near miss that would look plausible. The first prints 02/03, 05/03 and
    // 09/03/2026, and the bare "Date" must win, day first, as 2026-03-09. The sort code 09-01-28
    // after "pay by" could pass for a due date, so due_date must stay empty or flagged. The
    // credit's "VAT at 20% on -£122.00" must give -24.40 and not the sum in its label. In the logo
    // case "Brightwater Cafe Ltd" stands under "Invoice to" and is no supplier.
    static const std::vector<LayoutCase> cases = {
        {"VAT inside the net and gross labels; Date inside order and delivery dates",
         with_items({{48, 60, "Kestrel Catering Ltd", 14},
                     {360, 60, "Invoice number INV-2026-001"},
                     {360, 80, "Order date: 02/03/2026"},
                     {360, 94, "Delivery date: 05/03/2026"},
                     {360, 108, "Date: 09/03/2026"},
                     {340, 300, "Subtotal (excl. VAT)"},
                     {500, 300, "£122.00"},
                     {340, 314, "VAT @ 20%"},
                     {500, 314, "£24.40"},
                     {340, 328, "Total (incl. VAT)"},
                     {500, 328, "£146.40"}}),
         {{"invoice_date", "2026-03-09"},
          {"net", "122.00"},
          {"vat", "24.40"},
          {"total", "146.40"},
          {"supplier", "Kestrel Catering Ltd"}}},
        {"a sort code in a sentence that begins with pay by",
         with_items({{48, 60, "Harrow & Finch Ltd", 14},
                     {360, 60, "Invoice number INV-2026-002"},
                     {360, 74, "Invoice date 12/03/2026"},
                     {360, 300, "Total due"},
                     {500, 300, "£146.40"},
                     {48, 360,
                      "Please pay by bank transfer to Harrow & Finch Ltd, sort code 09-01-28, "
                      "account number 41234567.",
                      9}}),
         {{"due_date", ""},
          {"invoice_date", "2026-03-12"},
          {"sort_code", "090128"},
          {"account_number", "41234567"}}},
        {"the title at the top left, the letterhead at the right",
         with_items({{48, 60, "TAX INVOICE", 18},
                     {400, 56, "Oakfield Joinery Ltd", 12},
                     {400, 70, "27 Albion Road"},
                     {400, 84, "Leeds LS1 4AP"},
                     {48, 120, "Invoice number INV-2026-003"},
                     {48, 134, "Invoice date 12/03/2026"},
                     {360, 300, "Total due"},
                     {500, 300, "£146.40"}}),
         {{"supplier", "Oakfield Joinery Ltd"}, {"total", "146.40"}}},
        {"the title at the top left, the supplier named in the footer",
         with_items({{48, 60, "INVOICE", 18},
                     {48, 120, "Invoice number INV-2026-004"},
                     {48, 134, "Invoice date 12/03/2026"},
                     {360, 300, "Total due"},
                     {500, 300, "£146.40"},
                     {48, 800,
                      "Pennine Heating Ltd is registered in England and Wales, company no. "
                      "04123456.",
                      8}}),
         {{"supplier", "Pennine Heating Ltd"}}},
        {"a sole trader named in a footer line with the address",
         with_items({{48, 60, "Invoice", 18},
                     {48, 120, "Invoice no: 1042"},
                     {48, 134, "Date: 12/03/2026"},
                     {360, 300, "Total"},
                     {500, 300, "£146.40"},
                     {48, 800, "Sarah Hughes Photography · 14 Market Street, Leeds LS1 4AP", 8}}),
         {{"supplier", "Sarah Hughes Photography"}, {"invoice_number", "1042"}}},
        {"the supplier's name only in a logo picture",
         with_items({{400, 60, "INVOICE", 18},
                     {400, 90, "Invoice number INV-2026-005"},
                     {400, 104, "Invoice date 12/03/2026"},
                     {48, 130, "Invoice to"},
                     {48, 144, "Brightwater Cafe Ltd"},
                     {360, 300, "Total due"},
                     {500, 300, "£146.40"}}),
         {{"supplier", ""}, {"total", "146.40"}},
         true},
        {"bank details on one line between bars",
         with_items({{48, 60, "Harrow & Finch Ltd", 14},
                     {360, 60, "Invoice number INV-2026-006"},
                     {360, 74, "Invoice date 12/03/2026"},
                     {360, 300, "Total due"},
                     {500, 300, "£146.40"},
                     {48, 360,
                      "Bank: NatWest | Account name: Harrow & Finch Ltd | Sort code: 20-45-77 | "
                      "Account no: 41234567",
                      9}}),
         {{"payee", "Harrow & Finch Ltd"},
          {"sort_code", "204577"},
          {"account_number", "41234567"}}},
        {"short labels: Inv No., Goods, Total payable",
         with_items({{48, 60, "Severn Valley Cleaning", 14},
                     {360, 60, "Inv No. SI-00412"},
                     {360, 74, "Date 12/03/2026"},
                     {360, 300, "Goods"},
                     {500, 300, "£122.00"},
                     {360, 314, "VAT"},
                     {500, 314, "£24.40"},
                     {360, 328, "Total payable"},
                     {500, 328, "£146.40"}}),
         {{"invoice_number", "SI-00412"},
          {"net", "122.00"},
          {"vat", "24.40"},
          {"total", "146.40"}}},
        {"short labels: Invoice #, Net, Balance due",
         with_items({{48, 60, "Tamar IT Solutions Ltd", 14},
                     {360, 60, "Invoice #1042"},
                     {360, 74, "Date 12/03/2026"},
                     {360, 300, "Net"},
                     {500, 300, "£122.00"},
                     {360, 314, "VAT 20%"},
                     {500, 314, "£24.40"},
                     {360, 328, "Balance due"},
                     {500, 328, "£146.40"}}),
         {{"invoice_number", "1042"}, {"net", "122.00"}, {"vat", "24.40"}, {"total", "146.40"}}},
        {"the number given only as our reference",
         with_items({{48, 60, "Whitby & Rowe LLP", 14},
                     {360, 60, "Our ref: WR/2026/118"},
                     {360, 74, "Your ref: PO 4471"},
                     {360, 88, "Date 12/03/2026"},
                     {360, 300, "Total"},
                     {500, 300, "£146.40"}}),
         {{"invoice_number", "WR/2026/118"}, {"total", "146.40"}}},
        {"the VAT line names the sum its rate is taken on",
         with_items({{48, 60, "Calder Valley Signs Ltd", 14},
                     {360, 60, "Invoice number INV-2026-010"},
                     {360, 74, "Invoice date 12/03/2026"},
                     {300, 300, "Net total"},
                     {500, 300, "-£122.00"},
                     {300, 314, "VAT at 20% on -£122.00"},
                     {500, 314, "-£24.40"},
                     {300, 328, "Total credit"},
                     {500, 328, "-£146.40"}}),
         {{"net", "-122.00"}, {"vat", "-24.40"}, {"total", "-146.40"}}},
        {"totals as a boxed row of headings with their values below",
         with_items({{48, 60, "Bramley Office Supplies", 14},
                     {360, 60, "Invoice number INV-2026-009"},
                     {360, 74, "Invoice date 12/03/2026"},
                     {300, 300, "Net"},
                     {380, 300, "VAT"},
                     {460, 300, "Total"},
                     {300, 314, "£122.00"},
                     {380, 314, "£24.40"},
                     {460, 314, "£146.40"}}),
         {{"net", "122.00"}, {"vat", "24.40"}, {"total", "146.40"}}},
    };
    return cases;
}

// Each case gets a PDF of its own and goes through the whole path. The checks are EXPECTs, so one
// field read wrongly does not hide the other fields or the cases after it.
TEST_F(SampleTemplates, LayoutsTheSamplesWereNotTunedOn) {
    for (const LayoutCase& c : layout_cases()) {
        PdfBuilder pdf;
        pdf.page();
        // The picture fills the box from (48, 40) to (248, 90). The name in it is pixels and not
        // text, so it is not among the words the page prints, and the supplier has to be left
        // empty or flagged.
        if (c.logo)
            pdf.image(48, 40, 248, 90,
                      test::text_picture({{10, 34, "Redbrook Joinery", 24}}, 200, 50, 150));
        for (const Printed& p : c.lines)
            pdf.text(p.x, p.y, p.text, TextStyle{.size = p.size});
        const auto got = fields(pdf);
        for (const auto& [name, expected] : c.expected) {
            // Throws if the template reports no field of this name, so a misspelt name in expected
            // cannot go unnoticed.
            const FieldResult& r = got.at(name);
            // Carries the rule that produced the value, which points to the part of the template
            // to look at.
            const std::string where = fmt::format("{}: {}: {}", c.fault, name, r.rule);
            if (expected.empty())
                EXPECT_TRUE(!r.value || r.needs_review) << where << " gave " << *r.value;
            else
                EXPECT_EQ(r.value.value_or("none"), expected) << where;
        }
    }
}

// A statement that names its account holder under that label.
TEST_F(SampleTemplates, StatementAccountHolderIsTheAccountName) {
    // The balance check has something to work on: 100.00 - 40.00 = 60.00, printed both beside the
    // payment and as the closing balance. The rows are dated "2 Mar" with no year, which stands
    // only in the statement period.
    PdfBuilder pdf;
    pdf.page();
    put(pdf, 48, 44, "Fellside Bank plc");
    put(pdf, 48, 66, "Current account statement");
    put(pdf, 48, 80, "Account holder: Mr J Smith");
    put(pdf, 48, 94, "Sort code 30-12-44   Account number 11223344");
    put(pdf, 48, 108, "Statement period 1 March 2026 to 31 March 2026");
    put(pdf, 48, 140, "Date");
    put(pdf, 118, 140, "Description");
    put(pdf, 380, 140, "Money out");
    put(pdf, 440, 140, "Money in");
    put(pdf, 500, 140, "Balance");
    put(pdf, 118, 156, "Opening balance");
    put(pdf, 500, 156, "100.00");
    put(pdf, 48, 170, "2 Mar");
    put(pdf, 118, 170, "DD BRITISH GAS");
    put(pdf, 380, 170, "40.00");
    put(pdf, 500, 170, "60.00");
    put(pdf, 118, 184, "Closing balance");
    put(pdf, 500, 184, "60.00");
    const statements::StatementResult got = statement(pdf, test::ANY_BANK_SAMPLE);
    EXPECT_EQ(got.account_name, "Mr J Smith");
    // Just the end of the account number is compared: 11223344 gives 3344. value_or keeps a
    // missing one a plain mismatch.
    EXPECT_EQ(got.last_four.value_or("none"), "3344");
    ASSERT_EQ(got.transactions.size(), 1u);
    EXPECT_EQ(got.passed, true);
}

// A few documents of every generated layout, each value as a person reads it.
TEST_F(SampleTemplates, GeneratedInvoicesReadAsAPersonReadsThem) {
    // Every layout is drawn with three seeds. Layout and seed go into the message, so a failure
    // can be traced to the one document that caused it.
    for (int layout = 0; layout < test::INVOICE_LAYOUTS; ++layout) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const test::UkDocument doc = test::uk_invoice(layout, seed);
            const auto got = fields(doc.pdf);
            for (const auto& [name, expected] : doc.fields) {
                const FieldResult& r = got.at(name);
                const std::string where = fmt::format("{} (layout {} '{}', seed {}): {}", name,
                                                      layout, doc.layout, seed, r.rule);
                // The streamed *r.value is evaluated only when the check fails, and then there is
                // a value: the condition is false just when one is present and not flagged.
                if (expected.empty())
                    EXPECT_TRUE(!r.value || r.needs_review) << where << " gave " << *r.value;
                else
                    EXPECT_EQ(r.value.value_or("none"), expected) << where;
            }
        }
    }
}

// Invoices whose every feature is chosen on its own, as the samples were
// not written for: a field may be missed, but a value given unflagged is
// the one a person reads.
TEST_F(SampleTemplates, VariedInvoicesAreNeverConfidentlyWrong) {
    // Looser than the test above, which demands the expected value. Here a field with no value, or
    // with a flagged one, is passed over without a check.
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        const test::UkDocument doc = test::varied_invoice(seed);
        const auto got = fields(doc.pdf);
        for (const auto& [name, expected] : doc.fields) {
            const FieldResult& r = got.at(name);
            // An expected "" is covered as well: any text given unflagged for a field that should
            // be empty differs from it and fails.
            if (r.value && !r.needs_review) {
                EXPECT_EQ(*r.value, expected)
                    << name << " (" << doc.layout << ", seed " << seed << "): " << r.rule;
            }
        }
    }
}

// Each generated statement is read with two seeds and compared with the figures it was drawn from:
// first the transactions, then the balances, the account and the verdict on the whole.
TEST_F(SampleTemplates, GeneratedStatementsReadEveryTransaction) {
    for (int layout = 0; layout < test::STATEMENT_LAYOUTS; ++layout) {
        for (uint32_t seed = 1; seed <= 2; ++seed) {
            const test::UkDocument doc = test::uk_statement(layout, seed);
            const std::string where =
                fmt::format("layout {} '{}', seed {}", layout, doc.layout, seed);
            const statements::StatementResult got = statement(doc.pdf, doc.template_name);
            // The read transactions are turned into the generator's own type so that whole entries
            // can be compared. Dates become text such as 2026-03-02, with zeros filled in, and a
            // transaction without a date gets an empty string.
            std::vector<test::GoldenTransaction> read;
            for (const statements::StatementTransaction& t : got.transactions)
                read.push_back(
                    {t.date ? fmt::format("{:04}-{:02}-{:02}", int(t.date->year()),
                                          unsigned(t.date->month()), unsigned(t.date->day()))
                            : "",
                     t.description, t.money_in, t.money_out});
            // A wrong count is reported but does not stop the test. The loop then runs to the
            // shorter of the two lists, so the entries both have are still compared and the first
            // one that differs shows where reading went astray.
            EXPECT_EQ(read.size(), doc.transactions.size()) << where;
            for (std::size_t i = 0; i < std::min(read.size(), doc.transactions.size()); ++i)
                EXPECT_EQ(read[i], doc.transactions[i]) << where << ", transaction " << i + 1;
            EXPECT_EQ(got.opening_balance, doc.opening_balance) << where;
            EXPECT_EQ(got.closing_balance, doc.closing_balance) << where;
            // The account, so overlapping statements of it are told apart.
            EXPECT_EQ(got.sort_code.value_or("none"), doc.sort_code) << where;
            EXPECT_EQ(got.last_four.value_or("none"), doc.last_four) << where;
            // front() is reached only when the check fails, that is when the list holds at least
            // one problem.
            EXPECT_TRUE(got.problems.empty()) << where << ": " << got.problems.front();
            // Only the bank's own template lets a reading go out unreviewed.
            EXPECT_EQ(got.ready(), doc.template_name == test::HSBC_SAMPLE) << where;
        }
    }
}

}  // namespace
}  // namespace corvane::extractor
