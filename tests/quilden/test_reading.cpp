/*
 * Builds small PDFs, parses them with the real parser and tests which bank details are read from
 * them. find() works from labels and positions in the page text, read() prefers a template's
 * results and falls back to find(), and look_under() compares the sets found with what is printed
 * over them. The last fixture stores readings on each database and reads them back, with and
 * without the seal that opens the full numbers. V and W are the two account pairs used throughout:
 * V is usually the one in the text and W the rival.
 */
#include "quilden/reading.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/process.hpp"
#include "parser/pdf.hpp"
#include "quilden/checks.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/verdicts.hpp"
#include "store/store_fixture.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::quilden {
namespace {

using test::PdfBuilder;

// V's digits also stand inside the IBAN GB70NWBK08999966374958 used below: sort code 089999, then
// account 66374958. Changing V means changing that IBAN and the page texts too.
const BankDetails V = test::uk("089999", "66374958");
const BankDetails W = test::uk("107999", "88837491");

// Lines of a page, 20 points apart from the top; empty ones left out.
PdfBuilder page_of(const std::vector<std::string>& lines) {
    // An empty string draws nothing but still moves the baseline down 20 points, so it leaves a
    // gap. Distances between labels depend on this spacing.
    PdfBuilder b;
    b.page();
    double baseline = 80;
    for (const auto& line : lines) {
        if (!line.empty())
            b.text(72, baseline, line);
        baseline += 20;
    }
    return b;
}

class Reading : public ::testing::Test {
protected:
    // Each call writes a new file, numbered by m_files, so one test can parse several documents.
    // The sha256 is a fixed filler of 64 letters, not the file's hash. Text recognition is set up
    // only on request and if the program is found.
    parser::ParsedDocument parse(const PdfBuilder& builder, bool ocr = false) {
        const auto path = m_dir.path() / fmt::format("r{}.pdf", ++m_files);
        builder.save(path);
        parser::ParseRequest request;
        request.path = path.string();
        request.sha256 = std::string(64, 'a');
        if (ocr) {
            const auto program = core::find_on_path("tesseract");
            if (program)
                request.tesseract_path = program->string();
        }
        auto outcome = parser::parse_pdf(request);
        // This failure does not stop the test, so an empty document is returned in place of a
        // missing one, and the caller can go on without reading an empty optional.
        EXPECT_TRUE(outcome.document) << outcome.error.value_or("");
        return outcome.document.value_or(parser::ParsedDocument{});
    }
    std::vector<FoundDetails> found(const std::vector<std::string>& lines) {
        return find(parse(page_of(lines)));
    }

    test::TempDir m_dir;
    int m_files = 0;
};

TEST_F(Reading, SortCodeAndAccountPairWithinFourLines) {
    const std::vector<std::string> filler = {"Thank you", "for your", "custom", "this year"};
    // Puts the account number the given number of lines below the sort code, with one filler fewer
    // between them. For 4 the baselines are 80 and 160. The four fillers allow a distance of 5 at
    // most; a larger one would read past the end of the vector.
    auto lines = [&](int apart) {
        std::vector<std::string> out = {"Sort code: 08-99-99"};
        for (int i = 1; i < apart; ++i)
            out.push_back(filler[static_cast<std::size_t>(i - 1)]);
        out.push_back("Account number: 66374958");
        return out;
    };
    const auto four = found(lines(4));
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].details, V);
    EXPECT_EQ(four[0].source, FINDER);
    EXPECT_EQ(four[0].page, 1);
    EXPECT_TRUE(
        four[0].how.starts_with("sort code right of 'Sort code' on page 1, account number "))
        << four[0].how;
    // One line further, 100 points apart, and the two no longer pair. A lone sort code or account
    // number is not reported as a set.
    EXPECT_TRUE(found(lines(5)).empty());

    // Two at the same distance: the one above.
    const auto above =
        found({"Account no: 88837491", "Sort code: 08-99-99", "Account no: 66374958"});
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0].details.account_number, "88837491");

    // A customer account number is the reader's number with the supplier, not a bank account,
    // although its label ends in the same words.
    EXPECT_TRUE(found({"Sort code: 08-99-99", "Customer account number: 66374958"}).empty());
}

TEST_F(Reading, TwinsMergeAndExtrasOnlyForOneSet) {
    // The IBAN holds the same sort code and account as the pair, so the two are one set, and its
    // "how" names both sources. With one set on the page, the BIC and the account name can only
    // belong to it.
    const auto twin =
        found({"Sort code: 08-99-99", "Account number: 66374958",
               "IBAN: GB70 NWBK 0899 9966 3749 58", "BIC: NWBKGB2L", "Account name: Acme Ltd"});
    ASSERT_EQ(twin.size(), 1u);
    EXPECT_EQ(twin[0].details.iban, "GB70NWBK08999966374958");
    EXPECT_EQ(twin[0].details.sort_code, "089999");
    EXPECT_EQ(twin[0].details.bic, "NWBKGB2L");
    EXPECT_EQ(twin[0].details.payee_name, "Acme Ltd");
    EXPECT_EQ(twin[0].confidence, 0.9);
    EXPECT_NE(twin[0].how.find("; an IBAN on page 1"), std::string::npos) << twin[0].how;

    // The German IBAN is another account, so two sets remain. Nothing tells which of them the BIC
    // and the name belong to, and both are left without.
    const auto two =
        found({"Sort code: 08-99-99", "Account number: 66374958",
               "IBAN: DE89 3704 0044 0532 0130 00", "BIC: COBADEFFXXX", "Account name: Acme Ltd"});
    ASSERT_EQ(two.size(), 2u);
    for (const auto& f : two) {
        EXPECT_TRUE(f.details.bic.empty());
        EXPECT_TRUE(f.details.payee_name.empty());
    }
}

TEST_F(Reading, TemplateSetOrTheFinderNeverBoth) {
    const auto document =
        parse(page_of({"Sort code: 08-99-99", "Account number: 66374958", "Our ref 1"}));
    // Builds one template field result. The rule text is fixed, because read() puts the field's
    // name in front of it to make the "how" sentence.
    const auto result = [](std::string name, std::string type, std::string value, double c,
                           std::optional<int> page) {
        extractor::FieldResult r;
        r.name = std::move(name);
        r.value_type = std::move(type);
        r.value = std::move(value);
        r.confidence = c;
        r.rule = "right of 'x' on page 2";
        r.page = page;
        return r;
    };
    // The page holds V in plain sight, but the template gave a usable IBAN, so the finder's set is
    // not added. The confidence of 0.857 comes back rounded to two places, as 0.86.
    const auto only_iban =
        read(document, std::vector{result("iban", "iban", "DE89370400440532013000", 0.857, 2)});
    ASSERT_EQ(only_iban.size(), 1u);
    EXPECT_EQ(only_iban[0].source, TEMPLATE);
    EXPECT_EQ(only_iban[0].details.iban, "DE89370400440532013000");
    EXPECT_EQ(only_iban[0].page, 2);
    EXPECT_EQ(only_iban[0].confidence, 0.86);
    EXPECT_EQ(only_iban[0].how, "iban right of 'x' on page 2");

    // A UK IBAN holding another pair: refused, so the finder reads.
    const auto refused =
        read(document, std::vector{result("sc", "sort_code", "107999", 0.9, 0),
                                   result("acc", "account_number", "88837491", 0.8, std::nullopt),
                                   result("iban", "iban", "GB70NWBK08999966374958", 0.9, 1)});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].source, FINDER);
    EXPECT_EQ(refused[0].details, V);
    EXPECT_EQ(read(document, std::nullopt), find(document));
}

TEST_F(Reading, ValuesToHide) {
    // Hiding casts a wider net than finding: the sort code 200000 is hidden without an account
    // beside it, and the IBAN adds its own sort code and account number. The plain reference and
    // the customer account number stay visible.
    const auto document =
        parse(page_of({"Sort code: 20-00-00", "Reference 12345678", "IBAN GB70NWBK08999966374958",
                       "Customer account number: 77777777"}));
    // The template's account number is hidden although it is not in the page text; the payee is
    // not a bank number and adds nothing.
    std::vector<extractor::FieldResult> results(2);
    results[0].value_type = "account_number";
    results[0].value = "55555555";
    results[1].value_type = "payee";
    results[1].value = "Acme";
    const core::bank_text::Hidden hidden = values_to_hide(document, results);
    EXPECT_EQ(hidden.sort_codes, (std::set<std::string>{"089999", "200000"}));
    EXPECT_EQ(hidden.account_numbers, (std::set<std::string>{"55555555", "66374958"}));
    EXPECT_EQ(hidden.ibans, (std::set<std::string>{"GB70NWBK08999966374958"}));
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(values_to_hide(parse(page_of({"Nothing to see 12345678"}))));
}

// Covers drawn over the account number, read by the real Tesseract on
// the strips round them.
class Covered : public Reading {
protected:
    // Without the program these tests are skipped on a developer's machine but fail where CI is
    // "true", so they cannot drop out there unnoticed. FAIL() returns at once, so the skip below
    // it is not reached.
    void SetUp() override {
        if (!core::find_on_path("tesseract")) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
                FAIL() << "tesseract is not installed";
            GTEST_SKIP() << "tesseract is not installed";
        }
    }
    // Draws V as page text and lays a picture with the given numbers over it. The picture's corner
    // is at 196, 117, so its text at 2, 14 lands at 198, 131, almost on the sort code at 200, 130;
    // the account number falls likewise. The labels at 72 stay uncovered, so the finder can still
    // use them.
    parser::ParsedDocument covered(const std::string& shown_sort,
                                   const std::string& shown_account) {
        PdfBuilder b;
        b.page();
        b.text(72, 100, "Payment details for invoice 1001");
        b.text(72, 130, "Sort code:");
        b.text(200, 130, "08-99-99");
        b.text(72, 160, "Account number:");
        b.text(200, 160, "66374958");
        b.text(72, 400, "Thank you for your business");
        const auto picture =
            test::text_picture({{2, 14, shown_sort, 14}, {2, 44, shown_account, 14}}, 70, 50, 300);
        b.image(196, 117, 266, 167, picture);
        return parse(b, true);
    }
};

TEST_F(Covered, AnotherNumberPrintedOverTheTextsOne) {
    const auto document = covered("10-79-99", "88837491");
    ASSERT_EQ(document.pages.size(), 1u);
    // Shows that the parser noticed the cover at all; otherwise a failure further down could be
    // mistaken for one in look_under().
    ASSERT_FALSE(document.pages[0].covered.empty());
    const auto sets = find(document);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].details, V);  // the text beneath
    const Covers covers = look_under(document, sets);
    EXPECT_EQ(covers.pages, std::vector<int>{1});
    EXPECT_EQ(covers.shown, std::vector<BankDetails>{W});
    // Covers are judged against the sets found, so with none given the covered page is not
    // reported.
    EXPECT_EQ(look_under(document, {}), Covers{});
}

// A cover that shows the same numbers as the text, as a scan over its own text layer would,
// changes nothing for the reader and must not raise a report.
TEST_F(Covered, TheSameNumberShowingThroughCountsForNothing) {
    const auto document = covered("08-99-99", "66374958");
    const Covers covers = look_under(document, find(document));
    EXPECT_TRUE(covers.pages.empty());
    EXPECT_TRUE(covers.shown.empty());
}

class StoredReading : public test::StoreOnEachDatabase {
protected:
    const Seal seal{std::string(32, 'k')};
    test::TempDir m_dir;
};

TEST_P(StoredReading, ReplacedWholeAndReadBack) {
    test::ChecksBuilder builder(sessions(), seal);
    test::DocumentSpec spec;
    spec.reading = false;
    const int64_t a = builder.document(spec);
    // No reading has been stored yet, so the optional is empty. After a reading that found nothing
    // it holds an empty list instead, as the end of this test shows.
    EXPECT_FALSE(found_in(sessions(), a));

    parser::ParsedDocument document("", 1,
                                    {parser::ParsedPage(1, 595, 842, "text",
                                                        "Our bank details have changed. Please "
                                                        "pay today.")});
    document.producer = "Acme Writer";
    FoundDetails one{V, 1, std::string(1200, 'h'), 0.85, std::string(FINDER)};
    FoundDetails two{W, 1, "second", 0.9, std::string(FINDER)};
    // The second call must remove the first one's reading and both its sets; the counts of 1 below
    // fail if rows are added instead of replaced.
    store(sessions(), seal, a, {one, two}, document);
    store(sessions(), seal, a, {two}, document);

    const auto views = found_in(sessions(), a, &seal);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 1u);
    EXPECT_EQ((*views)[0].details, W);
    EXPECT_EQ((*views)[0].shown, W.masked());
    // Without the seal the numbers stay closed and the view's details are empty; callers then have
    // the masked form to show.
    EXPECT_FALSE((*found_in(sessions(), a))[0].details);  // no seal given
    {
        store::Session session = sessions().reading();
        EXPECT_EQ(store::count_rows(session, "bank_readings"), 1);
        EXPECT_EQ(store::count_rows(session, "found_bank_details"), 1);
        const auto reading = session.first<store::BankReading>("");
        EXPECT_EQ(reading->read_version, READ_VERSION);
        EXPECT_EQ(reading->producer, "Acme Writer");
        EXPECT_TRUE(reading->change_said);
        EXPECT_TRUE(reading->pressure_said);
        EXPECT_FALSE(reading->unread_said);
        EXPECT_FALSE(reading->covered_pages);
        EXPECT_FALSE(reading->shown_sealed);
    }
    // This set's "how" is 1200 characters long and must be cut to the limit when stored, not
    // refused.
    store(sessions(), seal, a, {one}, document);
    {
        store::Session session = sessions().reading();
        EXPECT_EQ(session.first<store::FoundBankDetails>("")->how.size(), FOUND_HOW_LIMIT);
    }
    const auto listed_docs = documents_with_details(sessions());
    ASSERT_EQ(listed_docs.size(), 1u);
    EXPECT_EQ(listed_docs[0].attachment_id, a);
    EXPECT_FALSE(listed_docs[0].sets.at(0).details);

    // Nothing found: an unread sentence, and no empty arrays.
    parser::ParsedDocument unread_doc(
        "", 1, {parser::ParsedPage(1, 595, 842, "text", "Sort code 12 34 5 and so on")});
    store(sessions(), seal, a, {}, unread_doc);
    EXPECT_TRUE(found_in(sessions(), a)->empty());
    // The document has a reading, but with no sets it is left out of the list of documents with
    // details.
    EXPECT_TRUE(documents_with_details(sessions()).empty());
}

// Runs the storage test once on each backend, since replacing and reading back depend on the
// database.
INSTANTIATE_TEST_SUITE_P(Databases, StoredReading, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden
