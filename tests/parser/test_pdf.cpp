/*
 * Makes small PDFs on disk, runs parse_pdf on them and checks the outcome: status, page count, the
 * password that opened the file, error text and the parsed pages. The fixture writes the bytes
 * under a new file name and wraps the path in a ParseRequest, which a test may change before
 * parsing. Some tests also pass a page callback and a fake OCR engine whose words, failures and
 * call count are known, so the choice between the PDF's own text and OCR can be checked exactly.
 * The plain tests at the end call the scaling, blankness and dict functions directly, with no file
 * involved.
 */
#include "parser/pdf.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/fake_ocr.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::parser {
namespace {

using test::FakeOcr;
using test::PdfBuilder;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

// The first test expects this same string back in the document, so the digest is carried over from
// the request and not worked out from the file's bytes.
const std::string SHA = std::string(64, 'a');

// GoogleTest builds a new fixture object for each test, so the directory and the file counter
// start afresh and tests cannot see one another's files.
class PdfTest : public ::testing::Test {
protected:
    // Without an encryption the file is written open. A test may call this several times, as the
    // password test does for a locked and an open copy of one builder.
    std::filesystem::path write(const PdfBuilder& builder,
                                const std::optional<test::Encryption>& encryption = {}) {
        auto path = m_dir.path() / fmt::format("file{}.pdf", ++m_files);
        builder.save(path, encryption);
        return path;
    }
    // For bytes the builder would not produce: garbage, hand-written object lists and files cut
    // short.
    std::filesystem::path write_raw(std::string_view bytes) {
        auto path = m_dir.path() / fmt::format("raw{}.pdf", ++m_files);
        test::write_bytes(path, bytes);
        return path;
    }
    // Leaves the other fields at their defaults, so there are no passwords and at most 300 pages;
    // tests change the returned copy where they need more.
    ParseRequest request(const std::filesystem::path& path) {
        ParseRequest r;
        r.path = path.string();
        r.sha256 = SHA;
        return r;
    }
    // A text of exactly `chars` characters in words of at most five.
    static std::string text_of(std::size_t chars) {
        std::string text;
        std::size_t in_word = 0;
        for (std::size_t i = 0; i < chars; ++i) {
            // Spaces come on top of the count: 25 gives five words of five letters, 29 characters
            // in all. The space is added just before a sixth letter, so the text never ends in
            // one.
            if (in_word == 5) {
                text += ' ';
                in_word = 0;
            }
            text += static_cast<char>('a' + i % 26);
            ++in_word;
        }
        return text;
    }

    test::TempDir m_dir;
    // Shared by write and write_raw, so a number is used once per test whichever of them asks for
    // it.
    int m_files = 0;
};

TEST_F(PdfTest, TextPageGivesWordsInReadingOrderWithFontSizedBoxes) {
    PdfBuilder builder;
    builder.page(595.28, 841.89);
    // Drawn out of order: the reader gives them by position.
    builder.text(300, 100, "Total: £120.00", {12});
    // No size is given here; the box checks below rest on the builder's default of 12 pt.
    builder.text(72, 100, "Invoice INV-001");
    builder.text(72, 80, "Acme Supplies Limited", {20});
    builder.info("Producer", "Acme Writer 2.0");
    auto outcome = parse_pdf(request(write(builder)));

    // Has to stop the test on failure, because the lines below read through the optional document.
    ASSERT_EQ(outcome.status, "parsed") << outcome.error.value_or("");
    EXPECT_EQ(outcome.page_count, 1);
    EXPECT_EQ(outcome.password_index, std::nullopt);
    ASSERT_TRUE(outcome.document);
    const ParsedDocument& doc = *outcome.document;
    EXPECT_EQ(doc.sha256, SHA);
    EXPECT_FALSE(doc.encrypted);
    EXPECT_EQ(doc.producer, "Acme Writer 2.0");
    ASSERT_EQ(doc.pages.size(), 1u);
    const ParsedPage& page = doc.pages[0];
    EXPECT_EQ(page.method, "text");
    EXPECT_NEAR(page.width, 595.28, 0.01);
    EXPECT_NEAR(page.height, 841.89, 0.01);
    std::vector<std::string> texts;
    for (const Word& word : page.words)
        texts.push_back(word.text);
    // The line at y 80 comes first although it was drawn last, and on the line at y 100 the
    // invoice at x 72 comes before the total at x 300.
    EXPECT_THAT(texts, ElementsAre("Acme", "Supplies", "Limited", "Invoice", "INV-001",
                                   "Total:", "£120.00"));
    // Boxes are the font size high, the baseline 80% down.
    EXPECT_NEAR(page.words[0].top, 80 - 16, 0.01);
    // At 20 pt the box reaches 16 pt above the baseline at 80 and 4 pt below it, from 64 to 84.
    EXPECT_NEAR(page.words[0].bottom, 80 + 4, 0.01);
    EXPECT_NEAR(page.words[3].x0, 72, 0.5);
    // At 12 pt the same shares are 9.6 and 2.4, so the box runs from 90.4 to 102.4.
    EXPECT_NEAR(page.words[3].top, 100 - 9.6, 0.01);
    EXPECT_NEAR(page.words[3].bottom, 100 + 2.4, 0.01);
    EXPECT_GT(page.words[5].x0, page.words[4].x1);
    EXPECT_THAT(page.text, HasSubstr("Invoice INV-001"));
    EXPECT_THAT(page.text, HasSubstr("£120.00"));
    EXPECT_EQ(page.ocr_confidence, std::nullopt);
    EXPECT_FALSE(page.needs_ocr);
    EXPECT_EQ(page.error, std::nullopt);
}

// How a page is read, with a fake OCR engine standing in for Tesseract.
TEST_F(PdfTest, MethodsOfPageReading) {
    struct Case {
        const char* name;
        // Letters without the spaces text_of adds. The 24 case has 28 characters with spaces and
        // is still expected to go to OCR, so spaces must not count towards the limit of 25.
        std::size_t own_chars;                 // characters of text the PDF holds
        bool ink;                              // a dark box on the page
        // Also decides whether an engine is passed at all, so a case that wants OCR to fail still
        // needs a value here.
        std::optional<std::string> ocr_reads;  // none: no engine
        bool ocr_fails;
        const char* method;
        // Checked twice: on the page, and as the status of the whole outcome.
        bool needs_ocr;
        bool drawn;  // whether OCR was asked
        bool error;
    };
    // The OCR texts are chosen by their length without spaces. The first case offers 31 letters
    // against 25, so OCR would win if it were asked. The 24 case also offers 31 and does win.
    // "abcdefghij" ties at 10, and a tie keeps the PDF's own words, while "Sort code 12-34-56" has
    // 16 against 10 and replaces them.
    const Case cases[] = {
        {"exactly 25 characters is text, never drawn", 25, true,
         "many many many words here too and more", false, "text", false, false, false},
        {"24 characters is drawn", 24, false, "this text is long enough to win over it", false,
         "ocr", false, true, false},
        {"no words and a blank picture is blank", 0, false, "unused", false, "blank", false, false,
         false},
        {"no words, ink and no OCR is unread", 0, true, std::nullopt, false, "unread", true, false,
         false},
        {"few words, ink and no OCR keeps its text", 5, true, std::nullopt, false, "text", true,
         false, false},
        {"OCR reading no more characters keeps the PDF's", 10, true, "abcdefghij", false, "text",
         false, true, false},
        {"OCR reading more characters replaces them", 10, true, "Sort code 12-34-56", false, "ocr",
         false, true, false},
        {"OCR failing on a page with text", 5, true, "x", true, "text", true, true, true},
        {"OCR failing on a page without text", 0, true, "x", true, "unread", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder builder;
        builder.page();
        if (c.own_chars)
            builder.text(72, 100, text_of(c.own_chars));
        // With no words on the page, ink is what separates "blank" from "unread": an empty picture
        // has nothing to miss, a dark one may hold text that nobody has read.
        if (c.ink)
            builder.box(100, 300, 400, 500, {0.0});
        FakeOcr ocr;
        if (c.ocr_reads)
            ocr.reads(*c.ocr_reads);
        if (c.ocr_fails)
            ocr.fails("tesseract crashed");
        // A null engine means no OCR is available, which is a different case from an engine that
        // was asked and failed.
        auto outcome = parse_pdf(request(write(builder)), {}, c.ocr_reads ? &ocr : nullptr);
        ASSERT_TRUE(outcome.document) << outcome.error.value_or("");
        const ParsedPage& page = outcome.document->pages.at(0);
        EXPECT_EQ(page.method, c.method);
        EXPECT_EQ(page.needs_ocr, c.needs_ocr);
        // One page still in need of OCR sets the status of the whole file, yet the document is
        // there with what could be read.
        EXPECT_EQ(outcome.status, c.needs_ocr ? "needs_ocr" : "parsed");
        // A blank page never reaches the engine even when there is one: the picture is judged
        // first.
        EXPECT_EQ(ocr.calls() > 0, c.drawn);
        if (c.error) {
            ASSERT_TRUE(page.error);
            // The engine's own message is kept behind a fixed prefix, and the failure stays on the
            // page instead of ending the parse.
            EXPECT_EQ(*page.error, "OCR failed: Error: tesseract crashed");
        } else {
            EXPECT_EQ(page.error, std::nullopt);
        }
        if (page.method == "ocr") {
            EXPECT_EQ(page.ocr_confidence, 80.0);
            EXPECT_EQ(page.words.front().text, core::text::split(*c.ocr_reads, ' ').front());
            EXPECT_EQ(page.text, *c.ocr_reads);
        } else {
            EXPECT_EQ(page.ocr_confidence, std::nullopt);
            std::size_t chars = 0;
            for (const Word& word : page.words)
                chars += word.text.size();
            // Words hold no spaces and text_of gives plain ASCII, so bytes equal letters. The sum
            // also shows that no rejected OCR text was mixed in with the PDF's own.
            EXPECT_EQ(chars, c.own_chars);
        }
    }
}

TEST_F(PdfTest, OcrIsGivenTheWholePageAt300DpiAndItsWordsLandInPoints) {
    PdfBuilder builder;
    builder.page(200, 100);
    builder.box(10, 10, 50, 50);
    FakeOcr ocr;
    ocr.reads("Picture text that OCR read");
    auto outcome = parse_pdf(request(write(builder)), {}, &ocr);
    ASSERT_TRUE(outcome.document);
    ASSERT_EQ(ocr.calls(), 1);
    // 200 by 100 pt at 300 dpi is 833.3 by 416.7 pixels; the tolerance of 1 allows for rounding to
    // whole pixels either way.
    EXPECT_NEAR(ocr.last_image().width, 200 * 300 / 72.0, 1);
    EXPECT_NEAR(ocr.last_image().height, 100 * 300 / 72.0, 1);
    // The factor that turns pixels back into points, 0.24 here.
    EXPECT_NEAR(ocr.last_points_per_pixel(), 72.0 / 300, 1e-9);
    // The picture is drawn on white, with the box in black.
    const GreyImage& image = ocr.last_image();
    EXPECT_EQ(image.pixels[0], 255);
    // The point (30, 30) is the middle of the box, which spans 10 to 50 pt both ways; it falls on
    // pixel (125, 125).
    int x = static_cast<int>(30 * 300 / 72.0), y = static_cast<int>(30 * 300 / 72.0);
    // Pixels lie row after row with no padding, one byte each. The cast comes before the
    // multiplication so that the index is worked out as size_t.
    EXPECT_EQ(image.pixels[static_cast<std::size_t>(y) * image.width + x], 0);
    // FakeOcr puts its first word at pixel (100, 200), 50 by 20 pixels.
    const Word& first = outcome.document->pages[0].words[0];
    // Pixel 100 becomes 24 pt. Below, the bottom edge is 200 + 20 = 220 pixels, or 52.8 pt.
    EXPECT_NEAR(first.x0, 100 * 0.24, 1e-9);
    EXPECT_NEAR(first.bottom, 220 * 0.24, 1e-9);
}

// Page pictures are read while the next page is drawn: OCR still runs one
// at a time in the order asked for, strips included, and each page is told
// only once it is finished.
TEST_F(PdfTest, PicturesAreReadOneAtATimeAndPagesToldInOrder) {
    // Records whether two reads ever ran at once and how many have ended, and leaves the words
    // themselves to FakeOcr.
    class SlowOcr : public FakeOcr {
    public:
        parser::OcrResult read(const GreyImage& image, double points_per_pixel) override {
            // fetch_add returns the value from before, so anything but 0 means another read was
            // still running.
            if (m_running.fetch_add(1) != 0)
                m_overlapped = true;
            // Stretches each read so that the page loop has time to run ahead; with instant reads
            // an overlap or a page told too early could go unnoticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            parser::OcrResult result = FakeOcr::read(image, points_per_pixel);
            m_running.fetch_sub(1);
            // Counted once the result exists, so the page callback sees reads that have ended and
            // not ones merely begun.
            m_finished.fetch_add(1);
            return result;
        }
        // Atomic because reads may run on another thread than the callback and the checks that
        // look at these values.
        std::atomic<int> m_running{0}, m_finished{0};
        std::atomic<bool> m_overlapped{false};
    };
    PdfBuilder builder;
    builder.page().box(100, 300, 400, 500, {0.0});  // 1: a picture
    builder.page();                                 // 2: bank details under a cover
    builder.text(72, 100, "Payment details for invoice 1001");
    builder.text(72, 130, "Sort code:");
    builder.text(200, 130, "12-34-56");
    // Drawn after the sort code, so it lies on top. The text's box runs from 120.4 to 132.4 around
    // the baseline at 130, inside the cover's 117 to 135.
    builder.box(196, 117, 256, 135);
    builder.page().box(100, 300, 400, 500, {0.0});  // 3: a picture
    builder.page().text(72, 100, text_of(40));      // 4: text
    builder.page().box(100, 300, 400, 500, {0.0});  // 5: a picture
    SlowOcr ocr;
    ocr.reads("Sort code 99-88-77 read from the picture");
    // The callback notes the count at the moment a page is told, which is what ties the order of
    // pages to the order of reads.
    std::vector<std::pair<int, int>> told;  // page, OCR runs finished by then
    auto outcome = parse_pdf(
        request(write(builder)), [&](int page) { told.emplace_back(page, ocr.m_finished.load()); },
        &ocr);
    ASSERT_TRUE(outcome.document) << outcome.error.value_or("");
    EXPECT_FALSE(ocr.m_overlapped);
    // Whole pages, a strip, whole pages: in page order.
    ASSERT_EQ(ocr.images().size(), 4u);
    std::vector<bool> whole;
    // 2000 pixels are 480 pt at 300 dpi, so a full page passes and a strip around one line of text
    // does not.
    for (const GreyImage& image : ocr.images())
        whole.push_back(image.height > 2000);
    EXPECT_THAT(whole, ElementsAre(true, false, true, true));
    // Lower bounds, since a later read may already have ended when a page is told. Page 4 has no
    // picture but must still wait for page 3, hence 3; by page 5 all four reads are over, so that
    // count is exact.
    EXPECT_THAT(told, ElementsAre(Pair(1, Ge(1)), Pair(2, Ge(2)), Pair(3, Ge(3)), Pair(4, Ge(3)),
                                  Pair(5, 4)));
    const auto& pages = outcome.document->pages;
    std::vector<std::string> methods;
    for (const ParsedPage& page : pages)
        methods.push_back(page.method);
    // Page 2 stays "text": reading a strip under a cover does not change how the page as a whole
    // was read.
    EXPECT_THAT(methods, ElementsAre("ocr", "text", "ocr", "text", "ocr"));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pages[i].number, i + 1);
    // The fake engine gives the same seven words for the strip as for a whole page, and they end
    // up in shown_words, apart from the page's own words.
    EXPECT_EQ(pages[1].shown_words.size(), 7u);
    EXPECT_EQ(pages[4].words.front().text, "Sort");
}

// Running out of memory while a picture is read ends the whole parse, as
// it would had the picture been read on the page loop's own thread.
TEST_F(PdfTest, MemoryRunningOutInOcrEndsTheParse) {
    class HungryOcr : public OcrEngine {
    public:
        // Unlike an ordinary engine failure, which becomes an error on the page, this exception
        // must come out of parse_pdf unchanged.
        OcrResult read(const GreyImage&, double) override { throw std::bad_alloc(); }
    };
    PdfBuilder builder;
    builder.page().box(100, 300, 400, 500, {0.0});
    builder.page().text(72, 100, text_of(40));
    HungryOcr ocr;
    std::vector<int> told;
    EXPECT_THROW(parse_pdf(
                     request(write(builder)), [&](int page) { told.push_back(page); }, &ocr),
                 std::bad_alloc);
    // Page 2 needs no OCR, but it comes after page 1, which never finished, so neither is told.
    EXPECT_THAT(told, ::testing::IsEmpty());
}

TEST_F(PdfTest, PasswordsAreTriedInOrderAfterNone) {
    PdfBuilder builder;
    // 35 letters, above the limit of 25, so the page counts as text and the status can be "parsed"
    // without an OCR engine.
    builder.text(72, 100, "A protected invoice with enough text in it");
    auto locked = write(builder, test::Encryption{"user-secret", "owner-secret"});
    auto open = write(builder);

    auto r = request(locked);
    // password_index counts from 0 in this list, so "user-secret" gives 1. The owner password
    // would open the file too but comes later.
    r.passwords = {"wrong", "user-secret", "owner-secret"};
    auto outcome = parse_pdf(r);
    ASSERT_EQ(outcome.status, "parsed") << outcome.error.value_or("");
    EXPECT_EQ(outcome.password_index, 1);
    // Tells that the file was protected, even though a password has opened it.
    EXPECT_TRUE(outcome.document->encrypted);
    EXPECT_THAT(outcome.document->pages[0].text, HasSubstr("protected invoice"));

    r = request(open);
    // A saved password goes unused when the file opens without one, so no index is reported.
    r.passwords = {"user-secret"};
    outcome = parse_pdf(r);
    EXPECT_EQ(outcome.status, "parsed");
    EXPECT_EQ(outcome.password_index, std::nullopt);
    EXPECT_FALSE(outcome.document->encrypted);

    r = request(locked);
    r.passwords = {"wrong", "also wrong"};
    outcome = parse_pdf(r);
    EXPECT_EQ(outcome.status, "encrypted");
    EXPECT_EQ(outcome.error,
              "The file is password protected and none of the saved passwords opened it.");
    // Pages cannot be counted before the file is opened, so the count is absent and not 0.
    EXPECT_EQ(outcome.page_count, std::nullopt);
    EXPECT_FALSE(outcome.document);

    // With an empty password list the status is the same but the message differs, so a user can
    // tell a missing password from a wrong one.
    outcome = parse_pdf(request(locked));
    EXPECT_EQ(outcome.status, "encrypted");
    EXPECT_EQ(outcome.error, "The file is password protected and no password is saved for it.");
}

TEST_F(PdfTest, ProtectionOfAnUnknownKindIsEncryptedWithMuPdfsReason) {
    auto objects = test::raw_one_page();
    // Objects are numbered by their place in the list, from 1. raw_one_page gives five, so this
    // one is number 6, the one /Encrypt refers to in the trailer.
    objects.push_back("<< /Filter /QuantumLock /V 9 /R 9 /Length 128 >>");
    auto path = write_raw(test::raw_pdf(
        objects, "/Root 1 0 R /Encrypt 6 0 R /ID [<0123456789abcdef> <0123456789abcdef>]"));
    auto outcome = parse_pdf(request(path));
    EXPECT_EQ(outcome.status, "encrypted");
    ASSERT_TRUE(outcome.error);
    EXPECT_THAT(*outcome.error,
                StartsWith("The file uses a kind of protection this tool cannot open: "));
    EXPECT_THAT(*outcome.error, HasSubstr("QuantumLock"));
}

TEST_F(PdfTest, BrokenFilesAreCorrupt) {
    auto garbage = write_raw("this is not a PDF at all\n");
    auto outcome = parse_pdf(request(garbage));
    EXPECT_EQ(outcome.status, "corrupt");
    EXPECT_THAT(outcome.error.value_or(""), StartsWith("The file could not be opened as a PDF: "));
    EXPECT_EQ(outcome.page_count, std::nullopt);

    // A well-formed file that opens, so the count is known to be 0, unlike the garbage above,
    // whose count is absent.
    auto empty = write_raw(test::raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}));
    outcome = parse_pdf(request(empty));
    EXPECT_EQ(outcome.status, "corrupt");
    EXPECT_EQ(outcome.page_count, 0);
    EXPECT_EQ(outcome.error, "The file has no pages.");

    // The page tree counts a page that is not there.
    auto lost = write_raw(test::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Pages /Kids [] /Count 0 >>"}));
    outcome = parse_pdf(request(lost));
    EXPECT_EQ(outcome.status, "corrupt");
    // The count comes from the page tree's own /Count, so it is reported even though loading that
    // page fails and no document is returned.
    EXPECT_EQ(outcome.page_count, 1);
    EXPECT_EQ(outcome.error, "PdfError: cannot find page 1 in page tree");
    EXPECT_FALSE(outcome.document);

    // Cut short in the middle of the page's content: MuPDF repairs what it can.
    PdfBuilder builder;
    builder.text(72, 100, "An invoice that was cut short in the mail");
    std::string bytes = builder.bytes();
    auto cut = write_raw(bytes.substr(0, bytes.size() * 2 / 3));
    outcome = parse_pdf(request(cut));
    // How much survives the cut depends on the repair, so either result will do; what must not
    // happen is a crash or some other status.
    EXPECT_TRUE(outcome.status == "corrupt" || outcome.status == "parsed") << outcome.status;
}

TEST_F(PdfTest, AFormThatDrawsItselfIsEnteredOnce) {
    std::string content =
        "BT /F1 12 Tf 72 720 Td (Sort code 12-34-56 and enough text) Tj ET "
        "/Fm1 Do";
    // The form draws a small box and then calls itself by name, so a reader that follows each call
    // would never come to an end.
    std::string form = "q 0 0 10 10 re f /Fm1 Do Q";
    auto objects = test::raw_one_page(content);
    // Index 2 is object 3, the page. It is replaced so that it takes its resources from object 6,
    // added next.
    objects[2] =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources 6 0 R >>";
    // Object 6 names both the font and the form. The form, object 7, uses these same resources,
    // which is how it finds itself under /Fm1.
    objects.push_back("<< /Font << /F1 5 0 R >> /XObject << /Fm1 7 0 R >> >>");
    objects.push_back(
        fmt::format("<< /Type /XObject /Subtype /Form /BBox [0 0 595 842] "
                    "/Resources 6 0 R /Length {} >>\nstream\n{}\nendstream",
                    form.size(), form));
    FakeOcr ocr;
    auto outcome = parse_pdf(request(write_raw(test::raw_pdf(objects))), {}, &ocr);
    ASSERT_EQ(outcome.status, "parsed") << outcome.error.value_or("");
    EXPECT_EQ(outcome.document->pages[0].method, "text");
    EXPECT_THAT(outcome.document->pages[0].text, HasSubstr("Sort code 12-34-56"));
}

TEST_F(PdfTest, TooManyPagesReadsNoPage) {
    PdfBuilder builder;
    // One page over the default limit of 300. The pages are small and empty to keep the file
    // cheap.
    for (int i = 0; i < 301; ++i)
        builder.page(100, 100);
    auto path = write(builder);
    std::vector<int> reported;
    auto outcome = parse_pdf(request(path), [&](int page) { reported.push_back(page); });
    EXPECT_EQ(outcome.status, "too_many_pages");
    EXPECT_EQ(outcome.page_count, 301);
    EXPECT_EQ(outcome.error, "The file has 301 pages, more than the limit of 300.");
    // The limit is checked before any page is read, so the callback never runs.
    EXPECT_TRUE(reported.empty());

    auto r = request(path);
    // The limit itself is allowed: 301 pages pass when max_pages is 301.
    r.max_pages = 301;
    outcome = parse_pdf(r, [&](int page) { reported.push_back(page); });
    EXPECT_EQ(outcome.status, "parsed");
    EXPECT_EQ(reported.size(), 301u);
    EXPECT_EQ(reported.front(), 1);
    EXPECT_EQ(reported.back(), 301);
    // Empty pages do not ask for OCR, which is why the status is "parsed" although no engine was
    // given.
    EXPECT_EQ(outcome.document->pages.back().method, "blank");
}

TEST_F(PdfTest, ProducerIsCleanedAndFallsBackToCreator) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> info;
        std::string producer;
    };
    // Tabs, line breaks and runs of spaces become one space. A producer with nothing left after
    // cleaning gives way to the creator, long text is cut to 120, and with neither entry the
    // result is empty. The UTF-16 value is given its length, 8, because it holds zero bytes that
    // would otherwise end the string early.
    const Case cases[] = {
        {{{"Producer", "Acme\tPDF\nWriter  9"}}, "Acme PDF Writer 9"},
        {{{"Producer", "  \x01\x02 \t"}, {"Creator", "Word"}}, "Word"},
        {{{"Creator", "Only Creator"}}, "Only Creator"},
        // UTF-16 with its byte order mark; a no-break space becomes a space.
        {{{"Producer", std::string("\xfe\xff\x00S\x00\xa0\x00\xe9", 8)}}, "S \xc3\xa9"},
        {{{"Producer", std::string(200, 'x')}}, std::string(120, 'x')},
        {{}, ""},
    };
    for (const Case& c : cases) {
        PdfBuilder builder;
        builder.text(72, 100, "Some text on the page that is long enough");
        for (const auto& [key, value] : c.info)
            builder.info(key, value);
        auto outcome = parse_pdf(request(write(builder)));
        ASSERT_TRUE(outcome.document);
        EXPECT_EQ(outcome.document->producer, c.producer);
    }
}

TEST_F(PdfTest, RotatedPageHasItsShownSize) {
    PdfBuilder builder;
    builder.page(595, 842, 90);
    builder.text(72, 100, "Rotated statement page with text");
    auto outcome = parse_pdf(request(write(builder)));
    ASSERT_TRUE(outcome.document);
    const ParsedPage& page = outcome.document->pages[0];
    // A quarter turn swaps the sides: 595 by 842 in the file is 842 by 595 as shown.
    EXPECT_NEAR(page.width, 842, 0.01);
    EXPECT_NEAR(page.height, 595, 0.01);
    // Turned a quarter: the words run down the page as it is shown.
    ASSERT_EQ(page.words.size(), 5u);
    EXPECT_GT(page.words[1].top, page.words[0].bottom);
    // For a turned word the width on the page is the height of its type, here 12 pt.
    EXPECT_NEAR(page.words[0].x1 - page.words[0].x0, 12, 0.5);
}

TEST(RenderScale, HoldsPicturesTo40MillionPixels) {
    EXPECT_NEAR(render_scale(595.28, 841.89), 300 / 72.0, 1e-9);
    // At 300 dpi this page would take 3,000,000 × 17.36, about 52 million pixels. The scale falls
    // to the square root of 40/3, which is 3.6515; the A4 page above needs under 9 million and
    // keeps the full 300 / 72.
    EXPECT_NEAR(render_scale(1500, 2000), 3.6515, 1e-4);
    double s = render_scale(1500, 2000);
    EXPECT_NEAR(1500 * s * 2000 * s, 40'000'000, 1);
}

TEST(IsBlank, CountsInkBelowLevel200) {
    GreyImage image{100, 100, std::vector<uint8_t>(10000, 255)};
    EXPECT_TRUE(is_blank(image));
    image.pixels[5] = 199;  // one in 10,000 is not below 0.0001
    EXPECT_FALSE(is_blank(image));
    // The level itself does not count as ink: 199 does, 200 does not.
    image.pixels[5] = 200;
    EXPECT_TRUE(is_blank(image));
    // An image without pixels has no share of ink to work out and must still count as blank.
    EXPECT_TRUE(is_blank(GreyImage{}));
}

TEST(ParseRequestDict, RoundTripsAndRefusesStrangeKeys) {
    ParseRequest r;
    r.path = "/tmp/x.pdf";
    r.sha256 = SHA;
    r.passwords = {"a", "b"};
    r.tesseract_path = "/usr/bin/tesseract";
    auto back = ParseRequest::from_dict(r.to_dict());
    EXPECT_EQ(back.path, r.path);
    EXPECT_EQ(back.passwords, r.passwords);
    EXPECT_EQ(back.tesseract_path, r.tesseract_path);
    // r never set these two, so the defaults have to survive the round trip as well.
    EXPECT_EQ(back.max_pages, 300);
    EXPECT_EQ(back.ocr_timeout, 50.0);

    auto json = r.to_dict();
    // Unknown keys, missing keys and wrong types all raise the same exception, so a mismatch
    // between writer and reader shows at once.
    json["extra"] = 1;
    EXPECT_THROW(ParseRequest::from_dict(json), std::invalid_argument);
    json = r.to_dict();
    json.erase("sha256");
    EXPECT_THROW(ParseRequest::from_dict(json), std::invalid_argument);
    json = r.to_dict();
    // A boolean must not be taken for the number 1.
    json["max_pages"] = true;
    EXPECT_THROW(ParseRequest::from_dict(json), std::invalid_argument);

    ParseOutcome outcome;
    outcome.status = "corrupt";
    outcome.error = "The file has no pages.";
    outcome.page_count = 0;
    auto dict = outcome.to_dict();
    // Compared as text, so the order of the keys is fixed too. Absent values are written as null
    // and not left out, while a page count of 0 stays 0.
    EXPECT_EQ(dict.dump(), R"({"status":"corrupt","document":null,"page_count":0,)"
                           R"("error":"The file has no pages.","password_index":null})");
}

}  // namespace
}  // namespace corvane::parser
