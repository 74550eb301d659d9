#pragma once
// The one CSV reader of the program: supplier lists, payment runs and
// every other CSV file a person gives. libcsv does the quoting; which
// character separates the cells is guessed here, and bytes are turned into
// text here (UTF-8, else Windows-1252).
//
// Pure functions; any thread may call them.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace corvane::core::csv {

// The longest cell read, in characters; a longer one fails the reading.
inline constexpr std::size_t FIELD_LIMIT = 131072;
// How many characters from the start the delimiter is guessed from.
inline constexpr std::size_t GUESS_LIMIT = 4096;
// The delimiters guessed among; the first is taken when none is found.
inline constexpr std::array<char, 4> DELIMITERS = {',', ';', '\t', '|'};

// The text of a file's bytes: UTF-8 with a leading byte-order mark
// removed, else Windows-1252 (of which 0x81, 0x8D, 0x8F, 0x90 and 0x9D are
// not characters); none when it is neither.
std::optional<std::string> decode(std::string_view bytes);

// The delimiter of the text from its first GUESS_LIMIT characters: of the
// DELIMITERS found outside quotes, the one the most lines hold the same
// number of times; ',' when none is found.
char guess_delimiter(std::string_view text);

// One record. `number` counts records from 1, blank ones included (a blank
// line is a record without cells); a quoted line break stays inside its
// cell. CR, LF and CRLF each end a record once.
struct Record {
    std::size_t number = 0;
    std::vector<std::string> cells;

    friend bool operator==(const Record&, const Record&) = default;
};

// The reader failed; what() is a short lower-case reason ("a quoted cell
// is not closed") for the caller's sentence.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view UNCLOSED_QUOTE = "a quoted cell is not closed";
inline const std::string FIELD_TOO_LONG =
    "a cell is longer than " + text::with_commas(FIELD_LIMIT) + " characters";

// Every record of UTF-8 text with the usual double-quote rules: cells kept
// exactly as written (no spaces trimmed). Throws ReadError.
std::vector<Record> read(std::string_view text, char delimiter);
// The same with the delimiter guessed.
std::vector<Record> read(std::string_view text);

}  // namespace corvane::core::csv
