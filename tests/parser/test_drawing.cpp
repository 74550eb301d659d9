#include "parser/drawing.hpp"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parser/worker.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_hooks.hpp"

namespace corvane::parser {
namespace {

using test::PdfBuilder;
using ::testing::StartsWith;

// A decoded RGB picture.
struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;
    // 0 black .. 255 white, the mean of the three channels.
    int grey(int x, int y) const {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
        return (pixels[at] + pixels[at + 1] + pixels[at + 2]) / 3;
    }
};

Rgb decode(const std::string& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    Rgb out;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return out;
    image.format = PNG_FORMAT_RGB;
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
        return out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

class DrawingTest : public ::testing::Test {
protected:
    std::string write(const PdfBuilder& builder,
                      const std::optional<test::Encryption>& encryption = {}) {
        auto path = m_dir.path() / fmt::format("file{}.pdf", ++m_files);
        builder.save(path, encryption);
        return path.string();
    }
    std::string write_raw(std::string_view bytes) {
        auto path = m_dir.path() / fmt::format("raw{}.pdf", ++m_files);
        test::write_bytes(path, bytes);
        return path.string();
    }

    test::TempDir m_dir;
    int m_files = 0;
};

TEST(PictureScale, HoldsPagesTo150DpiAnd8MillionPixels) {
    const double a4 = picture_scale(595.28, 841.89);
    EXPECT_DOUBLE_EQ(a4, 150.0 / 72.0);
    EXPECT_EQ(std::lround(595.28 * a4), 1240);
    EXPECT_EQ(std::lround(841.89 * a4), 1754);
    const double large = picture_scale(1500, 2000);
    EXPECT_NEAR(large, 1.633, 0.001);
    EXPECT_NEAR(1500 * large * 2000 * large, 8'000'000, 1);
}

TEST_F(DrawingTest, APageIsDrawnInColourOnWhiteWithoutFormFields) {
    PdfBuilder builder;
    builder.page()
        .box(100, 100, 200, 200)  // black
        .annotation("Square", 300, 100, 400, 200)
        .annotation("Widget", 100, 400, 200, 500);
    builder.page(300, 200);
    const std::string path = write(builder);

    DrawOutcome outcome = draw_page(DrawRequest(path, 1));
    ASSERT_EQ(outcome.status, DRAW_DRAWN) << outcome.error.value_or("");
    EXPECT_EQ(outcome.page_count, 2);
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.png);
    Rgb picture = decode(*outcome.png);
    // Whole pixels, rounded outwards.
    ASSERT_NEAR(picture.width, 1240, 1);
    ASSERT_NEAR(picture.height, 1754, 1);
    const double s = 150.0 / 72.0;
    auto at = [&](double x, double y) {
        return picture.grey(static_cast<int>(x * s), static_cast<int>(y * s));
    };
    EXPECT_LT(at(150, 150), 50);   // the box
    EXPECT_LT(at(350, 150), 50);   // an annotation with its appearance
    EXPECT_GT(at(150, 450), 240);  // the form field is left out
    EXPECT_GT(at(500, 700), 240);  // white ground

    DrawOutcome second = draw_page(DrawRequest(path, 2));
    ASSERT_EQ(second.status, DRAW_DRAWN);
    Rgb small = decode(*second.png);
    EXPECT_NEAR(small.width, 300 * s, 1);
    EXPECT_NEAR(small.height, 200 * s, 1);
}

TEST_F(DrawingTest, PagesOutsideTheFileAreNoSuchPage) {
    PdfBuilder one;
    one.page();
    PdfBuilder two;
    two.page().page();
    const std::string single = write(one);
    const std::string pair = write(two);
    struct Case {
        const std::string& path;
        int page;
        int count;
        const char* sentence;
    };
    const Case cases[] = {
        {single, 0, 1, "The file has 1 page, so there is no page 0."},
        {single, 2, 1, "The file has 1 page, so there is no page 2."},
        {pair, 3, 2, "The file has 2 pages, so there is no page 3."},
        {pair, -1, 2, "The file has 2 pages, so there is no page -1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        DrawOutcome outcome = draw_page(DrawRequest(c.path, c.page));
        EXPECT_EQ(outcome.status, DRAW_NO_SUCH_PAGE);
        EXPECT_EQ(outcome.page_count, c.count);
        EXPECT_EQ(outcome.error, c.sentence);
        EXPECT_FALSE(outcome.png);
    }
}

TEST_F(DrawingTest, ProtectedFilesOpenWithTheirPasswordOnly) {
    PdfBuilder builder;
    builder.page().box(10, 10, 50, 50);
    const std::string locked = write(builder, test::Encryption{"user-secret", "owner-secret"});

    DrawOutcome none = draw_page(DrawRequest(locked, 1));
    EXPECT_EQ(none.status, DRAW_ENCRYPTED);
    EXPECT_EQ(none.error, "The file is password protected and no password is saved for it.");
    EXPECT_FALSE(none.page_count);

    DrawOutcome wrong = draw_page(DrawRequest(locked, 1, {"wrong", "also wrong"}));
    EXPECT_EQ(wrong.status, DRAW_ENCRYPTED);
    EXPECT_EQ(wrong.error,
              "The file is password protected and none of the saved passwords opened it.");

    DrawOutcome opened = draw_page(DrawRequest(locked, 1, {"wrong", "user-secret"}));
    EXPECT_EQ(opened.status, DRAW_DRAWN);
    EXPECT_EQ(opened.page_count, 1);
}

TEST_F(DrawingTest, FilesThatDoNotOpenAreCorruptOrEncrypted) {
    DrawOutcome garbage = draw_page(DrawRequest(write_raw("this is not a PDF at all\n"), 1));
    EXPECT_EQ(garbage.status, DRAW_CORRUPT);
    EXPECT_THAT(garbage.error.value_or(""), StartsWith("The file could not be opened as a PDF: "));

    auto objects = test::raw_one_page();
    objects.push_back("<< /Filter /QuantumLock /V 9 /R 9 /Length 128 >>");
    DrawOutcome unknown = draw_page(DrawRequest(
        write_raw(test::raw_pdf(
            objects, "/Root 1 0 R /Encrypt 6 0 R /ID [<0123456789abcdef> <0123456789abcdef>]")),
        1));
    EXPECT_EQ(unknown.status, DRAW_ENCRYPTED);
    EXPECT_EQ(unknown.error, "The file uses a kind of protection this tool cannot open.");
}

TEST_F(DrawingTest, TheWorkerDrawsAndReadsWithTheRealRoutines) {
    PdfBuilder builder;
    builder.page().text(72, 100, "Invoice 1042 for services rendered in March");
    builder.page().text(72, 100, "Page two carries the bank details of the supplier");
    const std::string path = write(builder);

    ParserWorker worker(WorkerLimits(60.0, test::worker_test_memory_mb()));
    DrawOutcome drawn = worker.draw(DrawRequest(path, 2));
    ASSERT_EQ(drawn.status, DRAW_DRAWN) << drawn.error.value_or("");
    EXPECT_NEAR(decode(*drawn.png).width, 1240, 1);

    ParseRequest request;
    request.path = path;
    request.sha256 = std::string(64, 'b');
    ParseOutcome read = worker.parse(request);
    ASSERT_EQ(read.status, STATUS_PARSED) << read.error.value_or("");
    ASSERT_TRUE(read.document);
    EXPECT_EQ(read.document->sha256, request.sha256);
    EXPECT_EQ(read.page_count, 2);
    ASSERT_EQ(read.document->pages.size(), 2u);
    EXPECT_THAT(read.document->pages[1].text, ::testing::HasSubstr("bank details"));

    request.max_pages = 1;
    ParseOutcome limited = worker.parse(request);
    EXPECT_EQ(limited.status, STATUS_TOO_MANY_PAGES);
    EXPECT_EQ(limited.error, "The file has 2 pages, more than the limit of 1.");
}

}  // namespace
}  // namespace corvane::parser
