#pragma once
// JSON: nlohmann-json for reading and for building values, and our own
// canonical writer for every byte string that is stored, hashed or
// compared (nlohmann's dump() cannot write ", " / ": " separators).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::core::json {

using Json = nlohmann::ordered_json;

struct WriteOptions {
    // false: "," and ":"; true: ", " and ": " (the form hashed in several
    // places, like Python's default json.dumps).
    bool spaced = false;
    // true: every non-ASCII character as lower-case \uXXXX (surrogate pairs
    // beyond the BMP); false: UTF-8 as it is.
    bool ascii = false;
    // true: object keys sorted by their UTF-8 bytes; false: insertion order.
    bool sort_keys = false;
};

// Writes `value` on one line. Strings are escaped as \" \\ \b \f \n \r \t,
// other characters below U+0020 as \u00XX; "/" is not escaped, and U+007F
// only in the ASCII form (as \u007f).
// Floats are written in the shortest form that reads back the same, laid
// out like Python's repr ("1.0", "0.0001", "1e-05", "1e+16"). Throws
// std::invalid_argument for NaN and infinities, for strings (or keys) that
// are not valid UTF-8 and for binary values: bytes that are hashed must
// never be guessed at.
std::string write(const Json& value, WriteOptions options = {});

// Appends `s` to `out` as write() writes a string, UTF-8 as it is. Throws
// std::invalid_argument when `s` is not valid UTF-8, leaving `out` as it was.
void append_string(std::string& out, std::string_view s);
// The same in write()'s ASCII form (every character past U+007E escaped).
void append_ascii_string(std::string& out, std::string_view s);

// Parses untrusted text. Returns none for text that is not JSON, is not
// valid UTF-8 (or escapes a lone surrogate half), holds a number too large
// for a double, or nests arrays and objects deeper than `max_depth` ("[]"
// nests 1 deep). Duplicate keys: the last value wins, in the first one's
// place. A leading UTF-8 byte order mark is ignored.
std::optional<Json> parse(std::string_view text, std::size_t max_depth = 64);

}  // namespace corvane::core::json
