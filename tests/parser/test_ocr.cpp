#include "parser/ocr.hpp"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "parser/pdf.hpp"
#include "support/pdf_builder.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::parser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// The real program, which CI installs; its absence is a failure there.
std::optional<fs::path> real_tesseract() {
    auto found = core::find_on_path("tesseract");
    if (!found && std::getenv("CI") && std::string(std::getenv("CI")) == "true")
        ADD_FAILURE() << "tesseract is not installed";
    return found;
}

fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
    fs::path path = folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

const char* TSV_HEADER =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_"
    "num\tleft\ttop\twidth\theight\tconf\ttext\n";

TEST(WordsFromTesseract, KeepsWordRowsInPoints) {
    std::string tsv = std::string(TSV_HEADER) +
                      "1\t1\t0\t0\t0\t0\t0\t0\t1000\t800\t-1\t\n"
                      "2\t1\t1\t0\t0\t0\t90\t190\t300\t40\t-1\t\n"
                      "5\t1\t1\t1\t1\t1\t100\t200\t50\t20\t90\tSort\n"
                      "5\t1\t1\t1\t1\t2\t160\t200\t50\t20\t60.0\tcode\n"
                      "5\t1\t1\t1\t1\t3\t220\t200\t50\t20\t95\t   \n"
                      "5\t1\t1\t1\t1\t4\t280\t200\t50\t20\t0\t12-34-56\n";
    OcrResult result = words_from_tesseract(tsv, 0.24);
    ASSERT_EQ(result.words.size(), 3u);
    EXPECT_EQ(result.words[0], (Word{"Sort", 24, 36, 48, 52.8}));
    EXPECT_EQ(result.words[1].text, "code");
    EXPECT_EQ(result.words[2].text, "12-34-56");  // confidence 0 is still a word
    EXPECT_EQ(result.confidence, 50.0);           // (90 + 60 + 0) / 3

    EXPECT_EQ(
        words_from_tesseract(std::string(TSV_HEADER) + "1\t1\t0\t0\t0\t0\t0\t0\t9\t9\t-1\t\n", 1.0)
            .confidence,
        std::nullopt);
    EXPECT_TRUE(words_from_tesseract("", 1.0).words.empty());
    // Rows that are not well formed are passed over.
    OcrResult odd = words_from_tesseract(
        std::string(TSV_HEADER) + "5\t1\tx\n5\t1\t1\t1\t1\t1\tab\t2\t3\t4\t90\tword\n", 1.0);
    EXPECT_TRUE(odd.words.empty());
}

TEST(WordsFromTesseract, MeanOfTwoConfidences) {
    std::string tsv = std::string(TSV_HEADER) + "5\t1\t1\t1\t1\t1\t0\t0\t5\t5\t90\tA\n" +
                      "5\t1\t1\t1\t1\t2\t9\t0\t5\t5\t60\tB\n";
    EXPECT_EQ(words_from_tesseract(tsv, 1.0).confidence, 75.0);
}

TEST(FindTesseract, ConfiguredPathIsTheOnlyOneTried) {
    test::TempDir dir;
    fs::path configured = script(dir.path(), "my-tesseract", "exit 0");
    EXPECT_EQ(find_tesseract(configured.string()), configured);
    // A wrong setting leaves OCR unavailable even with one on PATH.
    EXPECT_EQ(find_tesseract((dir.path() / "missing").string()), std::nullopt);
    EXPECT_EQ(find_tesseract(dir.path().string()), std::nullopt);  // a folder is no program
    if (auto on_path = core::find_on_path("tesseract")) {
        EXPECT_EQ(find_tesseract(""), on_path);
    }
}

TEST(FindTesseract, ShippedCopyOnlyBesideAGivenOrPackagedProgram) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "tesseract");
    fs::path program = script(dir.path(), "corvane", "exit 0");
    fs::path shipped = script(dir.path() / "tesseract", "tesseract", "exit 0");
    EXPECT_EQ(shipped_tesseract(program), fs::weakly_canonical(shipped));
    // Not a packaged build: the running program's folder is never looked in.
    EXPECT_EQ(shipped_tesseract(), std::nullopt);
    EXPECT_EQ(shipped_tesseract(dir.path() / "tesseract" / "tesseract"), std::nullopt);
}

TEST(FindTesseract, UsualPlacesForEachSystem) {
    auto none = [](const std::string&) { return std::optional<std::string>(); };
    EXPECT_EQ(usual_tesseract_locations(false, none),
              (std::vector<fs::path>{"/opt/homebrew/bin/tesseract", "/usr/local/bin/tesseract",
                                     "/usr/bin/tesseract"}));
    auto windows = [](const std::string& name) -> std::optional<std::string> {
        if (name == "ProgramFiles")
            return "C:/Program Files";
        if (name == "ProgramFiles(x86)")
            return "";
        if (name == "LOCALAPPDATA")
            return "C:/Users/ann/AppData/Local";
        return std::nullopt;
    };
    EXPECT_EQ(
        usual_tesseract_locations(true, windows),
        (std::vector<fs::path>{fs::path("C:/Program Files") / "Tesseract-OCR" / "tesseract.exe",
                               fs::path("C:/Users/ann/AppData/Local") / "Programs" /
                                   "Tesseract-OCR" / "tesseract.exe"}));
    EXPECT_TRUE(usual_tesseract_locations(true, none).empty());
}

TEST(TesseractVersion, FirstLineOfStdoutElseStderr) {
    test::TempDir dir;
    EXPECT_EQ(tesseract_version(script(dir.path(), "out", "echo 'tesseract 9.1'; echo more")),
              "tesseract 9.1");
    EXPECT_EQ(tesseract_version(script(dir.path(), "err", "echo '  tesseract 4.0 ' >&2")),
              "tesseract 4.0");
    EXPECT_EQ(tesseract_version(script(dir.path(), "silent", "exit 3")), std::nullopt);
    // Standard error is read only when standard output is empty.
    EXPECT_EQ(tesseract_version(script(dir.path(), "blank", "echo; echo 'tesseract 5.0' >&2")),
              std::nullopt);
    EXPECT_EQ(tesseract_version(dir.path() / "missing"), std::nullopt);
    if (auto real = real_tesseract()) {
        EXPECT_THAT(tesseract_version(*real).value_or(""), StartsWith("tesseract "));
    }
}

// The version is remembered by the program's path, modification time and
// size: a program is started once, a changed one again, and a version
// that could not be read is asked for every time.
TEST(TesseractVersion, KnownFromTheCacheUntilTheProgramChanges) {
    test::TempDir dir;
    const fs::path cache = dir.path() / "cache" / "tesseract-version";
    const fs::path runs = dir.path() / "runs";
    auto version_script = [&](const std::string& name, const std::string& version) {
        return script(dir.path(), name,
                      "echo " + name + " >> '" + runs.string() + "'; echo '" + version + "'");
    };
    auto started = [&] {
        std::string text = test::file_text(runs);
        fs::remove(runs);
        return text;
    };
    const fs::path first = version_script("first", "tesseract 5.3.0");
    const fs::path second = version_script("second", "tesseract 4.1.1");
    EXPECT_EQ(known_tesseract_version(first, cache), "tesseract 5.3.0");
    EXPECT_EQ(known_tesseract_version(second, cache), "tesseract 4.1.1");
    EXPECT_EQ(started(), "first\nsecond\n");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(known_tesseract_version(first, cache), "tesseract 5.3.0");
        EXPECT_EQ(known_tesseract_version(second, cache), "tesseract 4.1.1");
    }
    EXPECT_EQ(started(), "");

    // Replaced by a newer build: a later modification time.
    const auto built = fs::last_write_time(first);
    version_script("first", "tesseract 5.4.1");
    fs::last_write_time(first, built + std::chrono::seconds(5));
    EXPECT_EQ(known_tesseract_version(first, cache), "tesseract 5.4.1");
    EXPECT_EQ(known_tesseract_version(first, cache), "tesseract 5.4.1");
    EXPECT_EQ(known_tesseract_version(second, cache), "tesseract 4.1.1");
    EXPECT_EQ(started(), "first\n");

    const fs::path silent = script(dir.path(), "silent", "echo silent >> '" + runs.string() + "'");
    EXPECT_EQ(known_tesseract_version(silent, cache), std::nullopt);
    EXPECT_EQ(known_tesseract_version(silent, cache), std::nullopt);
    EXPECT_EQ(started(), "silent\nsilent\n");

    // A cache that cannot be written is passed over.
    const fs::path blocked = dir.path() / "blocked";
    fs::create_directories(blocked / "tesseract-version");
    EXPECT_EQ(known_tesseract_version(second, blocked / "tesseract-version"), "tesseract 4.1.1");
    EXPECT_EQ(started(), "second\n");
}

TEST(TesseractOcr, RunsWithItsArgumentsAndThreadLimit) {
    test::TempDir dir;
    fs::path args = dir.path() / "args";
    // Records its arguments and environment, and answers with one word.
    fs::path fake = script(
        dir.path(), "tesseract",
        "echo \"$@\" > " + args.string() + "; echo \"OMP=$OMP_THREAD_LIMIT\" >> " + args.string() +
            "; head -c 2 \"$1\" >> " + args.string() +
            "; printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop"
            "\\twidth\\theight\\tconf\\ttext\\n5\\t1\\t1\\t1\\t1\\t1\\t10\\t20\\t30\\t40\\t88."
            "5\\tHello\\n'");
    TesseractOcr ocr(fake, "eng+deu", 5);
    GreyImage image{4, 2, std::vector<uint8_t>(8, 255)};
    OcrResult result = ocr.read(image, 72.0 / 150);
    ASSERT_EQ(result.words.size(), 1u);
    EXPECT_EQ(result.words[0].text, "Hello");
    EXPECT_NEAR(result.words[0].x0, 10 * 72.0 / 150, 1e-9);
    EXPECT_EQ(result.confidence, 88.5);
    std::string recorded = core::read_file(args);
    EXPECT_THAT(recorded, HasSubstr(" stdout -l eng+deu --psm 3 --dpi 150 tsv\n"));
    EXPECT_THAT(recorded, HasSubstr("OMP=1\n"));
    EXPECT_THAT(recorded, HasSubstr("P5"));  // a PGM picture
    // The picture's folder is gone afterwards.
    std::string picture = core::text::split(recorded, ' ').front();
    EXPECT_FALSE(fs::exists(fs::path(picture).parent_path()));
}

TEST(TesseractOcr, FailuresAreOcrErrors) {
    test::TempDir dir;
    GreyImage image{2, 2, std::vector<uint8_t>(4, 0)};
    struct Case {
        std::string body;
        double timeout;
        std::string message;
    };
    const Case cases[] = {
        {"echo 'Error opening data file' >&2; exit 1", 5,
         "Tesseract ended with exit code 1: Error opening data file"},
        {"exit 2", 5, "Tesseract ended with exit code 2."},
        {"sleep 10", 0.3, "Tesseract did not finish within 0.3 seconds."},
    };
    for (const Case& c : cases) {
        TesseractOcr ocr(script(dir.path(), "t", c.body), "eng", c.timeout);
        EXPECT_SENTENCE(OcrError, ocr.read(image, 0.24), c.message) << c.body;
    }
    TesseractOcr missing(dir.path() / "none", "eng", 5);
    EXPECT_THROW(missing.read(image, 0.24), OcrError);
}

// A page that is only a picture of text, read by the real Tesseract.
TEST(TesseractOcr, ReadsAPictureOnlyPage) {
    auto program = real_tesseract();
    if (!program)
        GTEST_SKIP() << "tesseract is not installed";
    test::TempDir dir;
    GreyImage picture = test::text_picture({{40, 60, "Invoice 4417", 20},
                                            {40, 110, "Sort code 20-45-77", 20},
                                            {40, 160, "Total due 1,250.00", 20}},
                                           400, 200, 200);
    test::PdfBuilder builder;
    builder.page(400, 200).image(0, 0, 400, 200, picture);
    fs::path path = dir.path() / "scan.pdf";
    builder.save(path);

    ParseRequest request;
    request.path = path.string();
    request.sha256 = std::string(64, 'b');
    request.tesseract_path = program->string();
    ParseOutcome outcome = parse_pdf(request);
    ASSERT_EQ(outcome.status, "parsed") << outcome.error.value_or("");
    const ParsedPage& page = outcome.document->pages.at(0);
    EXPECT_EQ(page.method, "ocr") << page.error.value_or("");
    EXPECT_THAT(page.text, HasSubstr("Invoice 4417"));
    EXPECT_THAT(page.text, HasSubstr("20-45-77"));
    ASSERT_TRUE(page.ocr_confidence);
    EXPECT_GT(*page.ocr_confidence, 60);
    // Words are in points: "Invoice" starts near x 40 and baseline 60.
    auto invoice = std::find_if(page.words.begin(), page.words.end(),
                                [](const Word& w) { return w.text == "Invoice"; });
    ASSERT_NE(invoice, page.words.end());
    EXPECT_NEAR(invoice->x0, 40, 3);
    EXPECT_NEAR(invoice->bottom, 60, 6);
}

}  // namespace
}  // namespace corvane::parser
