#include "parser/covered.hpp"

#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "parser/pdf.hpp"
#include "support/fake_ocr.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::parser {
namespace {

using test::AnnotationStyle;
using test::BoxStyle;
using test::FakeOcr;
using test::PdfBuilder;
using test::TextStyle;
using ::testing::HasSubstr;

// The value "12-34-56" on the sort code line lies about x 200-248 and
// y 120.4-132.4; this box lies over it.
constexpr double COVER_X0 = 196, COVER_TOP = 117, COVER_X1 = 256, COVER_BOTTOM = 135;

void invoice_text(PdfBuilder& builder) {
    builder.text(72, 100, "Payment details for invoice 1001");
    builder.text(72, 130, "Sort code:");
    builder.text(200, 130, "12-34-56");
    builder.text(72, 160, "Account number:");
    builder.text(200, 160, "12345678");
    builder.text(72, 400, "Thank you for your business");
}

class CoveredTest : public ::testing::Test {
protected:
    ParseOutcome parse(const PdfBuilder& builder, OcrEngine* ocr = nullptr) {
        auto path = m_dir.path() / fmt::format("f{}.pdf", ++m_files);
        builder.save(path);
        ParseRequest request;
        request.path = path.string();
        request.sha256 = std::string(64, 'c');
        ParseOutcome outcome = parse_pdf(request, {}, ocr);
        EXPECT_TRUE(outcome.document) << outcome.error.value_or("");
        return outcome;
    }
    ParsedPage page_of(const PdfBuilder& builder, OcrEngine* ocr = nullptr) {
        auto outcome = parse(builder, ocr);
        return outcome.document ? outcome.document->pages.at(0) : ParsedPage{};
    }

    test::TempDir m_dir;
    int m_files = 0;
};

// What counts as a cover over the sort code's value.
TEST_F(CoveredTest, WhatCovers) {
    struct Case {
        const char* name;
        std::function<void(PdfBuilder&)> before;  // drawn before the text
        std::function<void(PdfBuilder&)> after;   // drawn after it
        std::size_t covers;
    };
    auto cover = [](BoxStyle style = {}) {
        return
            [style](PdfBuilder& b) { b.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM, style); };
    };
    auto nothing = [](PdfBuilder&) {};
    auto annotation = [](std::string subtype, AnnotationStyle style) {
        return [subtype, style](PdfBuilder& b) {
            b.annotation(subtype, COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM, style);
        };
    };
    auto nested = [](int depth) {
        return [depth](PdfBuilder& b) {
            for (int i = 0; i < depth; ++i)
                b.begin_form();
            b.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM);
            for (int i = 0; i < depth; ++i)
                b.end_form();
        };
    };
    const Case cases[] = {
        {"a filled box drawn after the text", nothing, cover(), 1},
        {"a filled box drawn before the text lies under it", cover(), nothing, 0},
        {"fill alpha 200 of 255", nothing, cover({0, 200 / 255.0}), 1},
        {"fill alpha 199 of 255", nothing, cover({0, 199 / 255.0}), 0},
        {"a box only stroked", nothing, cover({0, 1, false, true}), 0},
        {"a box 3.9 points high", nothing,
         [](PdfBuilder& b) { b.box(COVER_X0, 124, COVER_X1, 127.9); }, 0},
        {"a box over more than half the page", nothing,
         [](PdfBuilder& b) { b.box(0, 0, 595, 500); }, 0},
        {"a picture drawn over the value", nothing,
         [](PdfBuilder& b) {
             b.image(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM,
                     GreyImage{2, 2, std::vector<uint8_t>(4, 128)});
         },
         1},
        {"a box inside a form", nothing,
         [](PdfBuilder& b) {
             b.begin_form().begin_form();
             b.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM);
             b.end_form().end_form();
         },
         1},
        {"a box eight forms deep", nothing, nested(8), 1},
        {"a box nine forms deep is not walked", nothing, nested(9), 0},
        {"the same box twice counts once", nothing,
         [](PdfBuilder& b) {
             b.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM);
             b.box(COVER_X0 + 0.3, COVER_TOP, COVER_X1, COVER_BOTTOM);
         },
         1},
        {"a stamp with an appearance", nothing, annotation("Stamp", {}), 1},
        {"a redaction with an appearance", nothing, annotation("Redact", {}), 1},
        {"a stamp without an appearance", nothing, annotation("Stamp", {false}), 0},
        {"a hidden stamp", nothing, annotation("Stamp", {true, false, 2}), 0},
        {"a stamp not for viewing", nothing, annotation("Stamp", {true, false, 32}), 0},
        {"a square without an interior colour", nothing, annotation("Square", {}), 0},
        {"a square with an interior colour", nothing, annotation("Square", {true, true}), 1},
        {"a text note", nothing, annotation("Text", {}), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder builder;
        builder.page();
        c.before(builder);
        invoice_text(builder);
        c.after(builder);
        ParsedPage page = page_of(builder);
        EXPECT_EQ(page.method, "text");
        ASSERT_EQ(page.covered.size(), c.covers);
        if (c.covers) {
            EXPECT_NEAR(page.covered[0].x0, COVER_X0, 0.5);
            EXPECT_NEAR(page.covered[0].top, COVER_TOP, 0.5);
            EXPECT_NEAR(page.covered[0].bottom, COVER_BOTTOM, 0.5);
        }
        // No OCR program: covers are kept, nothing is read.
        EXPECT_TRUE(page.shown_words.empty());
    }
}

TEST_F(CoveredTest, WalkStopsAfter20000Objects) {
    // Six text objects, then `objects` paths, then the cover.
    struct Case {
        const char* name;
        int objects;
        const char* paint;  // how each path is painted
        bool in_form;       // the cover drawn inside a form
        bool found;
    };
    const Case cases[] = {
        {"the cover is object 20,000", 20000 - 7, "S", false, true},
        {"the cover is object 20,001", 20000 - 6, "S", false, false},
        // A path both filled and stroked is one object.
        {"after paths filled and stroked", 20000 - 7, "B", false, true},
        // The form holding the cover is an object of its own.
        {"the cover's form is object 19,999", 20000 - 8, "S", true, true},
        {"the cover's form is object 20,000", 20000 - 7, "S", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder builder;
        invoice_text(builder);
        std::string many;
        for (int i = 0; i < c.objects; ++i)
            many += fmt::format("10 10 1 1 re {}\n", c.paint);
        builder.raw(many);
        if (c.in_form)
            builder.begin_form();
        builder.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM);
        if (c.in_form)
            builder.end_form();
        EXPECT_EQ(page_of(builder).covered.size(), c.found ? 1u : 0u);
    }
}

// A cover may take at most half of the media box, however much of it the
// crop box shows.
TEST_F(CoveredTest, WholePageShareIsOfTheMediaBox) {
    PdfBuilder builder;
    builder.page(595, 842).crop(0, 442, 300, 842);  // 300 by 400 of the top-left
    invoice_text(builder);
    builder.box(60, 90, 300, 350);  // 62,400: over half the crop box, under half the media box
    ParsedPage page = page_of(builder);
    ASSERT_EQ(page.covered.size(), 1u);
    EXPECT_NEAR(page.covered[0].top, 90, 0.5);
}

TEST_F(CoveredTest, ShareOfATextBoxDecides) {
    PdfBuilder plain;
    invoice_text(plain);
    ParsedPage page = page_of(plain);
    auto value = std::find_if(page.words.begin(), page.words.end(),
                              [](const Word& w) { return w.text == "12-34-56"; });
    ASSERT_NE(value, page.words.end());
    for (double fraction : {0.4, 0.6}) {
        PdfBuilder builder;
        invoice_text(builder);
        double x1 = value->x0 + (value->x1 - value->x0) * fraction;
        builder.box(value->x0 - 20, value->top - 2, x1, value->bottom + 2);
        EXPECT_EQ(page_of(builder).covered.size(), fraction > 0.5 ? 1u : 0u) << fraction;
    }
}

TEST_F(CoveredTest, PagesWithoutBankWordingOrRotatedAreNotLookedUnder) {
    PdfBuilder plain;
    plain.text(72, 130, "Nothing about payment here at all");
    plain.text(200, 160, "12345678");
    plain.box(196, 147, 256, 165);
    EXPECT_TRUE(page_of(plain).covered.empty());

    // Shown turned, the words stand one to a line: "IBAN" alone still hints.
    PdfBuilder rotated;
    rotated.page(595.28, 841.89, 90);
    rotated.text(72, 100, "Payment details for invoice 1001");
    rotated.text(72, 130, "IBAN");
    rotated.text(200, 130, "GB29NWBK60161331926819");
    rotated.box(196, 117, 400, 135);
    ParsedPage page = page_of(rotated);
    EXPECT_TRUE(bank_hint().contains(page.text));
    EXPECT_TRUE(page.covered.empty());
}

TEST_F(CoveredTest, NineCoversKeepEightBankLinesFirst) {
    PdfBuilder builder;
    builder.text(72, 100, "Payment details for invoice 1001");
    // Five covered words on plain lines, then four on sort code lines.
    for (int i = 0; i < 5; ++i)
        builder.text(72, 200 + 30 * i, fmt::format("Plain line {}", i));
    for (int i = 0; i < 4; ++i)
        builder.text(72, 400 + 30 * i, fmt::format("Sort code {}", i));
    for (int i = 0; i < 5; ++i)
        builder.box(60, 186 + 30 * i, 200, 206 + 30 * i);
    for (int i = 0; i < 4; ++i)
        builder.box(60, 386 + 30 * i, 200, 406 + 30 * i);
    ParsedPage page = page_of(builder);
    ASSERT_EQ(page.covered.size(), MAX_COVERED);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(page.covered[i].top, 386 + 30 * i, 0.5) << i;
    EXPECT_NEAR(page.covered[4].top, 186, 0.5);
    EXPECT_NEAR(page.covered[7].top, 276, 0.5);
}

TEST_F(CoveredTest, ThreeStripsPerDocumentOnBankLines) {
    PdfBuilder builder;
    builder.page();
    builder.text(72, 100, "Payment details for invoice 1001");
    for (int i = 0; i < 4; ++i) {
        builder.text(72, 200 + 40 * i, "Sort code:");
        builder.text(200, 200 + 40 * i, "12-34-56");
    }
    for (int i = 0; i < 4; ++i) {
        builder.box(196, 187 + 40 * i, 256, 205 + 40 * i);
        // Right after the first, a cover with 85% of its area inside it:
        // not read again, and no strip spent on it.
        if (i == 0)
            builder.box(196, 187, 247, 205);
    }
    builder.page();
    invoice_text(builder);
    builder.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM);

    FakeOcr ocr;
    ocr.reads("Sort code 99-88-77");
    ParseOutcome outcome = parse(builder, &ocr);
    ASSERT_TRUE(outcome.document);
    const ParsedPage& first = outcome.document->pages[0];
    EXPECT_EQ(first.covered.size(), 5u);
    EXPECT_EQ(ocr.calls(), 3);
    ASSERT_EQ(first.shown_words.size(), 9u);
    // Strips are drawn at 300 DPI round the box widened by 8 points, and
    // the words read land on the page.
    const GreyImage& strip = ocr.images()[0];
    EXPECT_NEAR(strip.width, (256 - 196 + 16) * 300 / 72.0, 2);
    EXPECT_NEAR(strip.height, (205 - 187 + 16) * 300 / 72.0, 2);
    EXPECT_NEAR(first.shown_words[0].x0, 196 - 8 + 100 * 72 / 300.0, 0.3);
    EXPECT_NEAR(first.shown_words[0].top, 187 - 8 + 200 * 72 / 300.0, 0.3);
    EXPECT_EQ(first.shown_words[2].text, "99-88-77");
    EXPECT_NEAR(first.shown_words[3].top, 227 - 8 + 200 * 72 / 300.0, 0.3);
    EXPECT_NEAR(first.shown_words[6].top, 267 - 8 + 200 * 72 / 300.0, 0.3);
    // The document's strips are spent: the second page keeps its cover only.
    const ParsedPage& second = outcome.document->pages[1];
    EXPECT_EQ(second.covered.size(), 1u);
    EXPECT_TRUE(second.shown_words.empty());
}

TEST_F(CoveredTest, FailedStripIsSpentAndThePageKeepsItsCovers) {
    PdfBuilder builder;
    invoice_text(builder);
    builder.box(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM);
    FakeOcr ocr;
    ocr.fails("no language data");
    ParsedPage page = page_of(builder, &ocr);
    EXPECT_EQ(page.covered.size(), 1u);
    EXPECT_TRUE(page.shown_words.empty());
    EXPECT_EQ(ocr.calls(), 1);
    EXPECT_EQ(page.error, std::nullopt);
}

TEST_F(CoveredTest, InvisibleTextOnABankLineUnlessThePageIsAScan) {
    PdfBuilder builder;
    invoice_text(builder);
    builder.text(300, 130, "00-11-22", TextStyle{12, "Helvetica", 3});
    ParsedPage page = page_of(builder);
    ASSERT_EQ(page.covered.size(), 1u);
    EXPECT_NEAR(page.covered[0].x0, 300, 0.5);

    // A searchable scan: a picture with its text invisibly beneath.
    PdfBuilder scan;
    scan.image(0, 0, 595, 842, GreyImage{2, 2, std::vector<uint8_t>(4, 250)});
    TextStyle invisible{12, "Helvetica", 3};
    scan.text(72, 100, "Payment details for invoice 1001", invisible);
    scan.text(72, 130, "Sort code:", invisible);
    scan.text(200, 130, "12-34-56", invisible);
    ParsedPage scanned = page_of(scan);
    // Its invisible text is the page's text, as a searchable scan intends.
    EXPECT_EQ(scanned.method, "text");
    EXPECT_THAT(scanned.text, HasSubstr("Sort code:            12-34-56"));
    EXPECT_TRUE(scanned.covered.empty());
}

TEST(DrawStrip, OffThePageIsEmpty) {
    test::TempDir dir;
    PdfBuilder builder;
    builder.page(300, 300).crop(50, 50, 250, 250);
    builder.text(60, 100, "Inside the crop box");
    auto path = dir.path() / "crop.pdf";
    builder.save(path);
    mupdf::Context ctx;
    auto doc = mupdf::open_pdf(ctx, path.string());
    fz_context* c = ctx.get();
    pdf_document* d = doc.get();
    auto page =
        mupdf::hold<mupdf::Page>(ctx, ctx.call([&] { return fz_load_page(c, &d->super, 0); }));
    // Page units start at the crop box's top-left corner: 200 by 200.
    EXPECT_THROW(draw_strip(ctx, page.get(), Box{210, 10, 260, 40}), EmptyStrip);
    EXPECT_THROW(draw_strip(ctx, page.get(), Box{10, -40, 60, -0.5}), EmptyStrip);
    DrawnPicture strip = draw_strip(ctx, page.get(), Box{-20, 10, 50, 40});
    EXPECT_EQ(strip.left, 0);
    EXPECT_NEAR(strip.top, 10, 0.3);  // the picture's whole pixels
    EXPECT_NEAR(strip.image.width, 50 * 300 / 72.0, 1);
}

TEST(CoverGeometry, ShareSameBandsAndLines) {
    Box text{0, 0, 10, 10};
    EXPECT_DOUBLE_EQ(share(text, Box{0, 0, 4, 10}), 0.4);
    EXPECT_DOUBLE_EQ(share(text, Box{0, 0, 5, 10}), 0.5);
    EXPECT_EQ(share(Box{0, 0, 0, 10}, text), 0);
    EXPECT_EQ(share(text, Box{10, 0, 20, 10}), 0);  // touching is no overlap
    EXPECT_TRUE(same_box(Box{0, 0, 100, 10}, Box{0, 0, 98.5, 10}));
    EXPECT_FALSE(same_box(Box{0, 0, 100, 10}, Box{0, 0, 97.9, 10}));
    EXPECT_EQ(widened(Box{10, 20, 30, 40}), (Box{2, 12, 38, 48}));
    EXPECT_EQ(bands(Box{0, 15, 10, 45}, 800), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(bands(Box{0, -30, 10, 900}, 100), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    std::vector<Word> words = {{"12-34-56", 100, 140, 19.4, 30},
                               {"Sort", 10, 30, 19, 30},
                               {"code:", 35, 60, 19, 30},
                               {"Next", 10, 30, 40, 50}};
    EXPECT_EQ(line_at(words, Box{95, 18, 150, 32}), "Sort code: 12-34-56");
    EXPECT_EQ(line_at(words, Box{95, 18, 150, 60}), "Sort code: 12-34-56\nNext");
}

TEST(BankHint, MatchesBankWording) {
    struct Case {
        const char* text;
        bool matches;
    };
    const Case cases[] = {
        {"Sort code", true},
        {"SORT-CODE", true},
        {"sortcode", true},
        {"S/Code 12", true},
        {"s/c 12-34-56", true},
        {"A/C 1234", true},
        {"Account No 1", true},
        {"acct number", true},
        {"Acc. #", true},
        {"Bank account", true},
        {"IBAN", true},
        {"GB29 NWBK 6016 1331 9268 19", true},
        {"GB29NWBK60161331926819", true},
        {"xGB29NWBK60161331926819", false},
        {"gb29nwbk60161331926819", false},
        {"accounts", false},
        {"Sort of code", false},
        {"ibanez", false},
        {"a/cable", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bank_hint().contains(c.text), c.matches) << c.text;
}

// A strip read by the real Tesseract: the picture drawn over the text
// shows other details than the text holds.
TEST_F(CoveredTest, RealTesseractReadsWhatThePictureShows) {
    auto program = core::find_on_path("tesseract");
    if (!program) {
        if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    PdfBuilder builder;
    invoice_text(builder);
    GreyImage shown = test::text_picture({{2, 14, "99-88-77", 14}}, 60, 18, 300);
    builder.image(COVER_X0, COVER_TOP, COVER_X1, COVER_BOTTOM, shown);
    auto path = m_dir.path() / "shown.pdf";
    builder.save(path);
    ParseRequest request;
    request.path = path.string();
    request.sha256 = std::string(64, 'd');
    request.tesseract_path = program->string();
    ParseOutcome outcome = parse_pdf(request);
    ASSERT_TRUE(outcome.document);
    const ParsedPage& page = outcome.document->pages[0];
    ASSERT_EQ(page.covered.size(), 1u);
    std::string shown_text;
    for (const Word& word : page.shown_words)
        shown_text += word.text + " ";
    EXPECT_THAT(shown_text, HasSubstr("99-88-77"));
    // The text still holds what lies beneath.
    EXPECT_THAT(page.text, HasSubstr("12-34-56"));
}

}  // namespace
}  // namespace corvane::parser
