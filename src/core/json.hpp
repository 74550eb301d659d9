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
// other control characters as \u00XX; "/" is not escaped. Floats are
// written in the shortest form that reads back the same ("1.0" for a
// whole double, like Python's repr); NaN and infinities are refused with
// std::invalid_argument.
std::string write(const Json& value, WriteOptions options = {});

// Parses untrusted text. Returns none for text that is not JSON, is not
// valid UTF-8, or nests arrays and objects deeper than `max_depth`.
std::optional<Json> parse(std::string_view text, std::size_t max_depth = 64);

}  // namespace corvane::core::json
