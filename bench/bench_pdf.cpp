// Reading generated PDFs: text pages next to `mutool draw -F stext` and
// `pdftotext -bbox-layout` on the same file, and picture pages next to the
// bare `tesseract` command on the same pictures, each pair side by side in
// rounds that take turns (paired.hpp): the ratio's median and spread, and
// each side's median. "per_page_ms" is our median time for one page.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "paired.hpp"
#include "parser/mupdf.hpp"
#include "parser/pdf.hpp"
#include "run_tool.hpp"
#include "support/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// Builds a temporary set of PDFs once, on first use, then times parse_pdf against an outside
// program given the same pages. A benchmark first looks for its tool and skips when there is none;
// otherwise it hands two jobs to run_paired, the tool as the first side and the parser as the
// second. per_page relies on that order, as it reads the second side's times. Text and picture
// pages draw from one random generator in turn, so changing the text pages also changes the words
// in the pictures.
constexpr int TEXT_PAGES = 200;  // mutool's start-up spread over a long file
// Also the number of pages that must come back as read by OCR, or the picture benchmark is marked
// as failed.
constexpr int PICTURE_PAGES = 3;

// Owns the temporary folder: the constructor fills it and the destructor deletes it, so the paths
// held here are good only while the object lives. A copy would delete the same folder twice over,
// which is why corpus() hands out a reference.
struct Corpus {
    fs::path folder;
    fs::path text_pdf;
    fs::path picture_pdf;
    std::vector<fs::path> pictures;  // the pages as page reading draws them for OCR
    std::optional<fs::path> tesseract;

    Corpus() {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs the string's writable buffer, and
        // the folder's name is known only after the call.
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        tesseract = core::find_on_path("tesseract");

        // Invoice-like pages: 55 rows of labels, dates and amounts.
        std::mt19937 random(7);
        // One range serves invoice numbers, item numbers and amounts; % 50 and % 100 cut it down
        // for quantities and pence. The generator's fixed seed keeps the pages the same between
        // runs of one build.
        std::uniform_int_distribution<int> number(0, 99999);
        test::PdfBuilder text;
        for (int page = 0; page < TEXT_PAGES; ++page) {
            text.page();
            text.text(56, 60, fmt::format("Acme Supplies Ltd   Invoice INV-{:05}", number(random)),
                      {16});
            for (int row = 0; row < 55; ++row) {
                // The last row, 54, lands at 100 + 54 * 13 = 802, short of the 841.89 used as the
                // height of the picture pages.
                double y = 100 + row * 13;
                // The remainders keep every date real: days run from 1 to 28, which each month
                // has, and page 12 goes back to month 1.
                text.text(56, y, fmt::format("{:02}/{:02}/2026", row % 28 + 1, page % 12 + 1), {9});
                text.text(130, y,
                          fmt::format("Item {} description of goods supplied", number(random)),
                          {9});
                text.text(420, y, fmt::format("{}", number(random) % 50), {9});
                text.text(480, y, fmt::format("£{}.{:02}", number(random), number(random) % 100),
                          {9});
            }
        }
        text_pdf = folder / "text.pdf";
        text.save(text_pdf);

        test::PdfBuilder pictures_pdf;
        for (int page = 0; page < PICTURE_PAGES; ++page) {
            std::vector<test::PictureLine> lines;
            for (int row = 0; row < 30; ++row)
                lines.push_back({56, 80.0 + row * 24,
                                 fmt::format("Line {} of scanned invoice total {}.{:02}", row,
                                             number(random), number(random) % 100),
                                 12});
            pictures_pdf.page();
            // The picture covers the whole page and no text is added, so the words exist only as
            // pixels and must be recognised.
            pictures_pdf.image(0, 0, 595.28, 841.89,
                               test::text_picture(lines, 595.28, 841.89, 150));
        }
        picture_pdf = folder / "pictures.pdf";
        pictures_pdf.save(picture_pdf);

        // The same pictures page reading hands to Tesseract, as files.
        parser::mupdf::Context ctx;
        // Opened from disk, so the save above has to come first. Declared after ctx, it is
        // released before the context.
        auto doc = parser::mupdf::open_pdf(ctx, picture_pdf.string());
        fz_context* c = ctx.get();
        pdf_document* d = doc.get();
        for (int page = 0; page < PICTURE_PAGES; ++page) {
            // MuPDF counts pages from 0 and loads them through the general fz_document, which is
            // the super member of pdf_document.
            auto loaded = parser::mupdf::hold<parser::mupdf::Page>(
                ctx, ctx.call([&] { return fz_load_page(c, &d->super, page); }));
            parser::DrawnPicture drawn = parser::draw_page(ctx, loaded.get());
            // A binary PGM: a short text header with 255 as the brightest value, then one grey
            // byte per pixel, with no padding between rows.
            std::string bytes =
                fmt::format("P5\n{} {}\n255\n", drawn.image.width, drawn.image.height);
            bytes.append(drawn.image.pixels.begin(), drawn.image.pixels.end());
            fs::path path = folder / fmt::format("page{}.pgm", page);
            core::write_file_atomic(path, bytes);
            pictures.push_back(path);
        }
    }
    ~Corpus() {
        std::error_code ignored;
        // The error_code form does not throw on a filesystem error, which in a destructor would
        // end the program.
        fs::remove_all(folder, ignored);
    }
};

Corpus& corpus() {
    static Corpus instance;
    return instance;
}

// Turns the second side's median from seconds a job into milliseconds a page: 0.4 s over 200 pages
// gives 2.
void per_page(benchmark::State& state, const bench::PairedRounds& rounds, int pages) {
    state.counters["per_page_ms"] = bench::spread_of(rounds.second).median * 1000 / pages;
}

using bench::run_tool;

// Each comparison runs its two sides in turn, round by round
// (paired.hpp): the ratio is ours over the other program's, per page.
constexpr int TEXT_ROUNDS = 15;
constexpr int PICTURE_ROUNDS = 9;
constexpr std::chrono::milliseconds TEXT_SLICE{300};
constexpr std::chrono::milliseconds PICTURE_SLICE{0};  // one job a side a round

// Our side's job: one full parse of the text PDF. SkipWithError only marks the benchmark as
// failed; it leaves neither this function nor the rounds under way.
void parse_text(benchmark::State& state) {
    parser::ParseRequest request;
    request.path = corpus().text_pdf.string();
    request.sha256 = std::string(64, '0');
    auto outcome = parser::parse_pdf(request);
    benchmark::DoNotOptimize(outcome);
    if (outcome.status != "parsed")
        state.SkipWithError("the text pages did not parse");
}

void beside_tool(benchmark::State& state, const std::string& tool_name,
                 const std::function<void()>& tool) {
    bench::PairedRounds rounds;
    // Runs once, as the benchmarks are registered with Iterations(1); with more, only the last set
    // of rounds would be reported.
    for (auto _ : state)
        rounds = bench::run_paired(
            tool, [&] { parse_text(state); }, TEXT_ROUNDS, TEXT_SLICE);
    bench::report_paired(state, rounds, tool_name, "corvane");
    per_page(state, rounds, TEXT_PAGES);
}

void BM_TextPagesBesideMutoolStext(benchmark::State& state) {
    auto mutool = core::find_on_path("mutool");
    if (!mutool) {
        state.SkipWithError("mutool is not installed (mupdf-tools)");
        return;
    }
    beside_tool(state, "mutool", [&] {
        run_tool(state, {mutool->string(), "draw", "-q", "-F", "stext", "-o", "/dev/null",
                         corpus().text_pdf.string()});
    });
}
// The rounds do the repeating, so one iteration is fixed here. With UseManualTime the library
// takes the time it is given instead of its own clock.
BENCHMARK(BM_TextPagesBesideMutoolStext)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TextPagesBesidePdftotextBbox(benchmark::State& state) {
    auto pdftotext = core::find_on_path("pdftotext");
    if (!pdftotext) {
        state.SkipWithError("pdftotext is not installed (poppler-utils)");
        return;
    }
    beside_tool(state, "pdftotext", [&] {
        // Without the last argument pdftotext would write its result into a file beside the PDF.
        run_tool(state, {pdftotext->string(), "-q", "-bbox-layout", corpus().text_pdf.string(),
                         "/dev/null"});
    });
}
BENCHMARK(BM_TextPagesBesidePdftotextBbox)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PicturePagesBesideTesseract(benchmark::State& state) {
    // The path is kept in the corpus, so all the PDFs are generated even when this benchmark is
    // then skipped.
    if (!corpus().tesseract) {
        state.SkipWithError("tesseract is not installed");
        return;
    }
    parser::ParseRequest request;
    request.path = corpus().picture_pdf.string();
    request.sha256 = std::string(64, '0');
    // Both sides use the same tesseract program, so its version cannot tilt the ratio.
    request.tesseract_path = corpus().tesseract->string();
    bench::PairedRounds rounds;
    for (auto _ : state) {
        rounds = bench::run_paired(
            [&] {
                // One process a picture, so a job on this side pays for three start-ups. The
                // resolution is passed because a PGM file has no field for it.
                for (const fs::path& picture : corpus().pictures)
                    run_tool(state, {corpus().tesseract->string(), picture.string(), "stdout", "-l",
                                     "eng", "--psm", "3", "--dpi", "300", "tsv"});
            },
            [&] {
                auto outcome = parser::parse_pdf(request);
                benchmark::DoNotOptimize(outcome);
                // A page read without OCR would make our side look faster than it is, so the count
                // has to match exactly.
                if (!outcome.document || outcome.document->ocr_pages() != PICTURE_PAGES)
                    state.SkipWithError("the picture pages were not read by OCR");
            },
            PICTURE_ROUNDS, PICTURE_SLICE);
    }
    bench::report_paired(state, rounds, "tesseract", "corvane");
    per_page(state, rounds, PICTURE_PAGES);
}
BENCHMARK(BM_PicturePagesBesideTesseract)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
