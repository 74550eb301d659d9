#pragma once
// OCR of greyscale page pictures: the engine interface page reading uses,
// and the Tesseract program behind it, run as a child process for each
// picture. Words come back in points, in the same units as the PDF's own
// words, so layout treats a scanned page like a page with text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "parser/document.hpp"

namespace corvane::parser {

// Resolution at which pages and strips are drawn for OCR.
inline constexpr int OCR_DPI = 300;

// 8-bit greyscale, one byte per pixel, rows top to bottom, 0 black to 255
// white.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height bytes
};

struct OcrResult {
    std::vector<Word> words;           // in points
    std::optional<double> confidence;  // mean over the words, 0 to 100; none without words
};

// Whatever reads a page picture. read() may throw any std::exception; the
// caller records it as the page's or strip's failure.
class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    // Each pixel coordinate is multiplied by `points_per_pixel`.
    virtual OcrResult read(const GreyImage& image, double points_per_pixel) = 0;
};

// A Tesseract run that could not start, failed, or outlasted its limit.
class OcrError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TesseractOcr final : public OcrEngine {
public:
    TesseractOcr(std::filesystem::path program, std::string language = "eng",
                 double timeout_seconds = 50.0);

    // Hands the picture to Tesseract as a temporary PGM file (removed
    // afterwards) with "--psm 3", TSV output, the picture's real resolution
    // as --dpi and OMP_THREAD_LIMIT=1. Throws OcrError; never leaves the
    // program running.
    OcrResult read(const GreyImage& image, double points_per_pixel) override;

    const std::filesystem::path& program() const { return m_program; }
    const std::string& language() const { return m_language; }
    double timeout_seconds() const { return m_timeout; }

private:
    std::filesystem::path m_program;
    std::string m_language;
    double m_timeout;
};

// Tesseract's TSV output turned into words, in Tesseract's order: rows
// with empty text or a negative confidence are skipped; a row of
// confidence 0 is a word. Rows that are not well formed are skipped.
OcrResult words_from_tesseract(std::string_view tsv, double points_per_pixel);

// The Tesseract program to use. `configured` is the [ocr] tesseract_path
// setting (empty when unset): when set, that path if it is an existing
// file and nothing else. Otherwise the copy beside the packaged program,
// the first "tesseract" on PATH (empty and relative entries skipped), then
// the usual install places. Never throws.
std::optional<std::filesystem::path> find_tesseract(const std::string& configured);

// The copy of Tesseract in the folder `tesseract` beside `program`. Without
// `program`, the running program's, but only in a packaged build.
std::optional<std::filesystem::path> shipped_tesseract(
    const std::optional<std::filesystem::path>& program = std::nullopt);

// The places a Tesseract is usually installed, in the order tried, for
// this system; and for either kind of system with its environment looked
// up through `env`.
std::vector<std::filesystem::path> usual_tesseract_locations();
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::vector<std::filesystem::path> usual_tesseract_locations(bool windows, const EnvLookup& env);

// The first line of what the program prints for --version (stdout, else
// stderr), or none when it will not run within 20 seconds. Never throws.
std::optional<std::string> tesseract_version(const std::filesystem::path& program);

// tesseract_version() without starting the program when `cache` (a small
// file of one line per program) already holds its version for the
// program's path, modification time and size; otherwise runs it and
// writes the version read into `cache`, so a changed or replaced program
// is run again. A version that could not be read is never kept. A cache
// that cannot be read or written is passed over. Never throws.
std::optional<std::string> known_tesseract_version(const std::filesystem::path& program,
                                                   const std::filesystem::path& cache);

}  // namespace corvane::parser
