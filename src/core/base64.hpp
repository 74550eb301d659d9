#pragma once
// Base64, standard (RFC 4648 section 4) and URL-safe (section 5).

#include <optional>
#include <string>
#include <string_view>

namespace corvane::core::base64 {

std::string encode(std::string_view bytes, bool padded = true);
std::string encode_url(std::string_view bytes, bool padded = false);

// Strict decoding: none for characters outside the alphabet, bad padding
// or a bad length. Padding is optional (accepted when missing, refused
// when wrong). Whitespace is not accepted, nor non-zero bits after the last
// byte, so each byte string has exactly one accepted text per alphabet.
std::optional<std::string> decode(std::string_view text);
std::optional<std::string> decode_url(std::string_view text);

// Lenient decoding of the standard alphabet, as stored texts written by
// other base64 writers are read: characters outside the alphabet (line
// breaks, spaces, anything else) are skipped and bits after the last byte
// ignored; none when the padding is missing or wrong or anything but
// padding follows it.
std::optional<std::string> decode_lenient(std::string_view text);

// A mail body's base64, read as mail clients read it: characters outside
// the alphabet are skipped, "=" closes a group, and a last group of two or
// three characters gives its one or two bytes whether or not its padding
// was sent (a lone last character gives none). Never fails.
std::string decode_mail(std::string_view text);

}  // namespace corvane::core::base64
