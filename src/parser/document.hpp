#pragma once
// The reading of one PDF: pages of positioned words and their laid-out
// text, and the gzip files in the data folder's `parsed` folder that keep
// a reading so that no later stage opens the PDF again.
//
// Positions are in points from the page's top-left corner, x to the right
// and y downwards, whether the PDF held the words or OCR read them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::parser {

// The format version written into every saved reading; a reading of any
// other version is not used.
inline constexpr int PARSER_VERSION = 3;
inline constexpr std::size_t MAX_COVERED = 8;
inline constexpr std::size_t MAX_SHOWN_WORDS = 120;

// How a page was read, held and saved as one of these words. A loaded
// page keeps whatever word its file held.
using PageMethod = std::string;
inline constexpr std::string_view METHOD_TEXT = "text";      // the PDF's own words
inline constexpr std::string_view METHOD_OCR = "ocr";        // OCR of the page's picture
inline constexpr std::string_view METHOD_BLANK = "blank";    // nothing on it
inline constexpr std::string_view METHOD_UNREAD = "unread";  // a picture nobody could read
inline constexpr std::string_view METHOD_ERROR = "error";    // its words could not be taken out

struct Word {
    std::string text;  // never empty
    double x0 = 0;
    double x1 = 0;
    double top = 0;
    double bottom = 0;

    bool operator==(const Word&) const = default;
};

struct Box {
    double x0 = 0;
    double top = 0;
    double x1 = 0;
    double bottom = 0;

    bool operator==(const Box&) const = default;
};

// A value that cannot be read as a page or a document (a missing key, an
// element of the wrong kind, a word array without five elements...).
class MalformedDocument : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedPage {
    ParsedPage() = default;
    // A page read in memory, every other field at its default.
    ParsedPage(int number, double width, double height, PageMethod method, std::string text = {},
               std::vector<Word> words = {})
        : number(number),
          width(width),
          height(height),
          method(std::move(method)),
          text(std::move(text)),
          words(std::move(words)) {}

    int number = 0;  // from 1
    double width = 0;
    double height = 0;
    PageMethod method;
    std::string text;                      // laid out by layout_text
    std::vector<Word> words;               // in the order the page reader gave them
    std::optional<double> ocr_confidence;  // 0 to 100, on "ocr" pages only
    bool needs_ocr = false;                // a picture no one has read
    std::optional<std::string> error;      // one sentence
    std::vector<Box> covered;              // at most MAX_COVERED
    std::vector<Word> shown_words;         // at most MAX_SHOWN_WORDS

    bool operator==(const ParsedPage&) const = default;

    // The page's JSON object form. Word and box edges are rounded to two
    // decimals; text is made valid UTF-8 (U+FFFD) on the way out.
    core::json::Json to_dict() const;
    // Throws MalformedDocument.
    static ParsedPage from_dict(const core::json::Json& value);
};

struct ParsedDocument {
    ParsedDocument() = default;
    // Not opened with a password, the current version, no producer.
    ParsedDocument(std::string sha256, int page_count, std::vector<ParsedPage> pages = {})
        : sha256(std::move(sha256)), page_count(page_count), pages(std::move(pages)) {}

    std::string sha256;  // 64 lower-case hex digits for a saved reading
    int page_count = 0;
    std::vector<ParsedPage> pages;
    bool encrypted = false;  // one of the given passwords opened it
    int version = PARSER_VERSION;
    std::string producer;  // at most 120 characters

    bool operator==(const ParsedDocument&) const = default;

    // The pages' texts joined by "\n\f\n"; empty without pages.
    std::string text() const;
    int ocr_pages() const;
    bool needs_ocr() const;

    core::json::Json to_dict() const;
    // Throws MalformedDocument. A missing `version` reads as 0.
    static ParsedDocument from_dict(const core::json::Json& value);
};

// The nearest two-decimal number to `value`'s exact binary value, exact
// ties to even; NaN, infinities and the sign of zero kept. The same number
// as formatting with two decimals and reading it back, without the text:
// what is saved or sent is exactly what a reader gets back.
double round2(double value);

// round2's result as a whole number of hundredths, where round2 finds it
// without the text: sets `n` with round2(value) == copysign(n / 100.0,
// value) and gives true for finite values of magnitude in [1e-200, 1e13);
// false elsewhere. (A flag and an out value: an optional here cost a
// stalled load per number on the reply's hot path.)
bool round2_hundredths(double value, int64_t& n);

// True for 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// `{sha256}.json.gz` inside `parsed_dir`; touches nothing. Throws
// std::invalid_argument when `sha256` is not 64 lower-case hex digits, so
// no other text ever becomes part of a path.
std::filesystem::path cache_path(const std::filesystem::path& parsed_dir, std::string_view sha256);

// The bytes of the document's saved file: its compact JSON form in one
// gzip member with no name and a modification time of 0, so equal readings
// give equal bytes. Throws std::invalid_argument for a coordinate that is
// not finite. `json_bytes`, when given, is set to the JSON's length.
std::string saved_form(const ParsedDocument& document, std::size_t* json_bytes = nullptr);

// Readings made in one pass, handed on in memory to the step after it so
// that it need not read back and parse again what was just saved. Holds at
// most MAX_BYTES of their saved JSON; a reading beyond that is only on the
// disk. One thread at a time.
class ReadingsInHand {
public:
    static constexpr std::size_t MAX_BYTES = 64u << 20;

    // Keeps a copy of `document`, whose JSON form is `json_bytes` long,
    // when it fits.
    void keep(const ParsedDocument& document, std::size_t json_bytes);
    // The reading of `sha256` made in this pass, taken out of the hand
    // (each is handed on once); else the one saved in `parsed_dir`, as
    // load gives it.
    std::optional<ParsedDocument> take(const std::filesystem::path& parsed_dir,
                                       std::string_view sha256);
    std::size_t size() const { return m_held.size(); }

private:
    std::map<std::string, std::pair<ParsedDocument, std::size_t>, std::less<>> m_held;
    std::size_t m_bytes = 0;
};

// Writes the document's file whole and moves it over any earlier one in
// one step (a reader sees the old file or the new one); gives its path.
// Saving an equal document gives a byte-equal file. Any failure is thrown
// (std::system_error, std::invalid_argument for a bad SHA-256 or a
// coordinate that is not finite) after the temporary file is removed.
std::filesystem::path save(const std::filesystem::path& parsed_dir, const ParsedDocument& document);

// The reading saved for `sha256`, or none when it is missing, unreadable,
// damaged, of another version or of another file. Never throws, never logs.
std::optional<ParsedDocument> load(const std::filesystem::path& parsed_dir,
                                   std::string_view sha256);

}  // namespace corvane::parser
