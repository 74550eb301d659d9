#pragma once
// The worker's reading reply written straight from the structs. A reading
// is the largest message on the pipe by far, and building a JSON tree of
// it only to write the tree out again cost more than the reading itself.
// The bytes are exactly those of the tree form (frames::encode of
// ["result", outcome.to_dict()]); tests hold the two together.

#include <optional>
#include <string>
#include <string_view>

#include "parser/document.hpp"
#include "parser/pdf.hpp"

namespace corvane::parser::reply_codec {

// The nearest two-decimal number to `value`'s exact binary value, exact
// ties to even; NaN, infinities and the sign of zero kept. The same number
// as formatting with two decimals and reading it back, without the text.
double round2(double value);

// The whole frame (header and body) of ["result", outcome.to_dict()].
// Throws frames::FrameTooLarge like frames::encode.
std::string encode_parse_result(const ParseOutcome& outcome);

// What checked_parse gives for the frame body `body`, read straight into
// the structs, when the body is a "result" message of the plain shape
// encode_parse_result writes: each key once, of its own kind, no key the
// checks or the reading do not know, within the limits and of the
// request's SHA-256. None for anything else, which the caller reads the
// tree way, so every refusal stays the tree's own.
std::optional<ParseOutcome> decode_parse_result(const ParseRequest& request, std::string_view body);

}  // namespace corvane::parser::reply_codec
