#pragma once
// Unicode text helpers over ICU. All text is UTF-8 in std::string; every
// length, limit and column counts code points, never bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core::text {

// The characters of Unicode White_Space as PCRE2 character-class text (to
// go inside [...]), so patterns do not depend on what \s means in a
// given PCRE2 release.
inline constexpr std::string_view WHITESPACE_CHARS =
    "\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// `s` with every invalid sequence (and every encoded lone surrogate)
// replaced by U+FFFD.
std::string make_valid_utf8(std::string_view s);

// Code points of valid UTF-8 (invalid bytes count as one U+FFFD each).
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);
std::string from_code_point(char32_t c);

// Number of code points.
std::size_t length(std::string_view s);

// The first `n` code points of `s`.
std::string cut(std::string_view s, std::size_t n);

// Code points [from, from+count) of `s`.
std::string substr(std::string_view s, std::size_t from, std::size_t count = std::string::npos);

// Byte offset of code point index `cp` (s.size() when past the end), and
// the code point index of a byte offset.
std::size_t byte_offset(std::string_view s, std::size_t cp);
std::size_t code_point_index(std::string_view s, std::size_t byte);

// Unicode White_Space.
bool is_space(char32_t c);

// Runs of Unicode whitespace become one ASCII space; leading and trailing
// whitespace removed.
std::string collapse_whitespace(std::string_view s);

// Leading and trailing Unicode whitespace removed.
std::string trim(std::string_view s);

// The dashes that printed documents use where a hyphen is meant (hyphen
// U+2010, non-breaking hyphen U+2011, figure dash U+2012, minus sign
// U+2212) as the hyphen-minus; both read as a minus where a sign is read.
std::string hyphens_as_ascii(std::string_view s);
// Every dash (general category Pd) and the minus sign as the hyphen-minus.
std::string dashes_as_hyphens(std::string_view s);

// Full Unicode case folding (ß -> ss), as ICU's u_strFoldCase default.
std::string case_fold(std::string_view s);

// collapse_whitespace then case_fold: how names, subjects and document
// text are compared.
std::string fold(std::string_view s);

// Lower and upper case (full mappings, root locale).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// ASCII-only lower case (e-mail addresses, domains, hex).
std::string ascii_lower(std::string_view s);

std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);

// Text a remote server sent, made safe to store, log or show: valid UTF-8,
// control characters and line or paragraph separators as spaces, at most
// `limit` code points, trimmed. Secrets are not this function's: callers
// that may hold one redact as well.
inline constexpr std::size_t REMOTE_TEXT_LIMIT = 300;
std::string clean_remote_text(std::string_view text, std::size_t limit = REMOTE_TEXT_LIMIT);

// General category as ICU's UCharCategory value (u_charType).
int general_category(char32_t c);
bool is_control(char32_t c);        // Cc
bool is_printable(char32_t c);      // not C* (Cc, Cf, Cs, Co, Cn) and not Zl/Zp
bool is_letter(char32_t c);         // L*
bool is_decimal_digit(char32_t c);  // Nd
// Value of a Nd digit (0-9), or -1.
int digit_value(char32_t c);
bool is_ascii_digit(char32_t c);

// Control characters (Cc) become spaces, then whitespace is collapsed:
// how text a person gives is cleaned before its limits apply.
std::string clean_person_text(std::string_view s);

// A name as it is kept (clients, suppliers, approvers): every character of
// the Unicode "other" categories (control, format, surrogate, private use,
// unassigned) dropped, tabs and line breaks too, then runs of whitespace
// closed up to one space and both ends trimmed. Invalid UTF-8 is first made
// valid (U+FFFD).
std::string clean_name(std::string_view name);

// Split on a single-byte separator, keeping empty fields.
std::vector<std::string> split(std::string_view s, char sep);

// Percent-encoding of bytes: ASCII letters, digits and "-._~" as they are,
// every other byte as "%XX" (upper-case hex); with `space_as_plus` (form
// encoding) a space is "+" instead of "%20".
std::string percent_encode(std::string_view s, bool space_as_plus = false);

// Percent-decoding: each "%XX" (hex digits of either case) becomes the byte
// it names and, with `form` (the fields of a form or a query), each "+" a
// space. None when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s, bool form = false);

// The same, but a "%" not followed by two hex digits is kept as it is.
std::string percent_decode_lenient(std::string_view s, bool form = false);

// Markup escaping: "&", "<" and ">" as "&amp;", "&lt;" and "&gt;"; the
// HTML form also writes '"' as "&quot;" and "'" as "&#x27;", so its text
// may stand inside an attribute value too.
std::string xml_text_escape(std::string_view s);
std::string html_escape(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Lower-case hex of bytes, and back (none of the latter on bad input is
// signalled by returning false).
std::string to_hex(std::string_view bytes);
bool from_hex(std::string_view hex, std::string& out);

// The value of one hex digit of either case, or -1 for any other byte.
int hex_digit_value(char c);

// A whole number with commas between groups of three digits: 12,345.
std::string with_commas(long long number);

}  // namespace corvane::core::text
