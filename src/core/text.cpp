/*
 * Decodes, measures, cleans, folds, escapes and encodes UTF-8 strings. The code point functions
 * walk the bytes through next(), which moves an index past one character or one ill-formed
 * sequence, and those that rebuild text write U+FFFD for the latter. Case mapping and
 * normalization instead go through an ICU UTF-16 string and back. The cleaning functions are built
 * from these pieces, and the order of their steps decides the result. Hex, percent and markup
 * coding work on single bytes and do not check that the text is valid UTF-8. No state is kept
 * between calls.
 */
#include "core/text.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <stdexcept>

namespace corvane::core::text {

namespace {

// One step of UTF-8 decoding from `i`: the code point, or a negative value
// for an ill-formed sequence (ICU consumes its maximal subpart, so each
// bad sequence becomes exactly one U+FFFD, as the Unicode standard
// recommends). Surrogates are ill-formed.
UChar32 next(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto n = static_cast<int32_t>(s.size());
    auto k = static_cast<int32_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, k, n, c);
    i = static_cast<std::size_t>(k);
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    // U8_APPEND_UNSAFE does no range check, so surrogates and values past U+10FFFF have to be
    // replaced first. What remains fits the four-byte buffer.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        c = 0xFFFD;
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// The code point next() read from s[start, end): its bytes as they are,
// or U+FFFD when they were ill-formed (`c` negative).
void append_read(std::string& out, std::string_view s, std::size_t start, std::size_t end,
                 UChar32 c) {
    if (c < 0)
        append_utf8(out, 0xFFFD);
    else
        out.append(s.substr(start, end - start));
}

// The Unicode "other" categories: control, format, surrogate, private use
// and unassigned (C*).
bool is_other(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return true;
        default:
            return false;
    }
}

icu::UnicodeString to_icu(std::string_view s) {
    // fromUTF8 turns ill-formed sequences into U+FFFD.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// `instance` picks the normalization form. The Normalizer2 it returns is a shared ICU singleton,
// so it must not be deleted here. A failure to load or to normalize is thrown as runtime_error
// carrying ICU's error name.
std::string normalize(std::string_view s, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = instance(status);
    if (U_FAILURE(status))
        throw std::runtime_error(u_errorName(status));
    icu::UnicodeString result = norm->normalize(to_icu(s), status);
    if (U_FAILURE(status))
        throw std::runtime_error(u_errorName(status));
    return from_icu(result);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // ASCII bytes are complete characters, so they skip the decoder.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (next(s, i) < 0)
            return false;
    }
    return true;
}

std::string make_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s))
        return std::string(s);
    std::string out;
    // U+FFFD takes three bytes, so the repaired text can outgrow its input: a lone 0xFF between
    // "a" and "b" turns 3 bytes into 5. The extra 8 leave room for a few such repairs; beyond that
    // the string just reallocates.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const UChar32 c = next(s, i);
        append_read(out, s, start, i, c);
    }
    return out;
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // The byte count is an upper bound on the number of code points, so the loop does not
    // reallocate.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const UChar32 c = next(s, i);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s)
        append_utf8(out, c);
    return out;
}

std::string from_code_point(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::size_t length(std::string_view s) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        next(s, i);
        ++count;
    }
    return count;
}

std::size_t byte_offset(std::string_view s, std::size_t cp) {
    std::size_t i = 0;
    // Stops at the end of the text, so a large `cp` yields s.size(). In "aéb", where é takes two
    // bytes, index 2 gives offset 3.
    for (std::size_t k = 0; k < cp && i < s.size(); ++k)
        next(s, i);
    return i;
}

std::size_t code_point_index(std::string_view s, std::size_t byte) {
    std::size_t count = 0;
    std::size_t i = 0;
    // An offset inside a character counts that character as passed: in "aéb", byte 2 is the middle
    // of é, i goes 0, 1, 3 and the result is 2, the index of "b".
    while (i < s.size() && i < byte) {
        next(s, i);
        ++count;
    }
    return count;
}

std::string clean_remote_text(std::string_view text, std::size_t limit) {
    std::u32string cps = to_u32(make_valid_utf8(text));
    // Controls become spaces before the cut and the trim, so those at either end are trimmed away
    // too. Trimming comes last, so the result may be shorter than `limit` even when the input was
    // longer. Runs of spaces inside the text stay.
    for (auto& c : cps)
        if (is_control(c) || c == 0x2028 || c == 0x2029)
            c = U' ';
    if (cps.size() > limit)
        cps.resize(limit);
    return trim(from_u32(cps));
}

std::string cut(std::string_view s, std::size_t n) {
    // The offset falls on a code point boundary, so no character's bytes are split. A combining
    // mark is a code point of its own, though: cutting "e" plus U+0301 to 1 leaves a bare "e".
    return std::string(s.substr(0, byte_offset(s, n)));
}

std::string substr(std::string_view s, std::size_t from, std::size_t count) {
    const std::size_t begin = byte_offset(s, from);
    const std::string_view rest = s.substr(begin);
    if (count == std::string::npos)
        return std::string(rest);
    // The second offset is measured from `begin`, so `count` is relative to the start of the
    // piece. A `from` past the end leaves `rest` empty and gives an empty string.
    return std::string(rest.substr(0, byte_offset(rest, count)));
}

bool is_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

namespace {

// Replaces the characters that `dash` accepts. When nothing matches, the input comes back byte for
// byte, ill-formed sequences included; after a replacement the text is re-encoded and those
// sequences become U+FFFD.
template <typename Dash>
std::string with_hyphens(std::string_view s, Dash dash) {
    std::u32string cps = to_u32(s);
    bool changed = false;
    for (char32_t& c : cps) {
        // The hyphen-minus is itself dash punctuation, so without the first test dashes_as_hyphens
        // would mark text as changed when it already has the right character.
        if (c != U'-' && dash(c)) {
            c = U'-';
            changed = true;
        }
    }
    return changed ? from_u32(cps) : std::string(s);
}

}  // namespace

std::string hyphens_as_ascii(std::string_view s) {
    return with_hyphens(
        s, [](char32_t c) { return (c >= U'\u2010' && c <= U'\u2012') || c == U'\u2212'; });
}

std::string dashes_as_hyphens(std::string_view s) {
    // The minus sign is a math symbol, not dash punctuation, so it needs its own test. An em dash
    // (U+2014) is replaced here but left alone by hyphens_as_ascii.
    return with_hyphens(
        s, [](char32_t c) { return c == U'\u2212' || general_category(c) == U_DASH_PUNCTUATION; });
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const UChar32 c = next(s, i);
        if (c >= 0 && is_space(static_cast<char32_t>(c))) {
            // A space is only remembered here and written before the next visible character.
            // Leading whitespace is dropped because `out` is still empty, and trailing whitespace
            // because no character follows it.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out.push_back(' ');
        pending_space = false;
        append_read(out, s, start, i, c);
    }
    return out;
}

std::string trim(std::string_view s) {
    // s.size() marks that no visible character has been found yet. `end` moves only past non-space
    // characters, so inner spaces survive: " a b " gives begin 1, end 4 and "a b". Ill-formed
    // sequences count as visible and are copied unchanged.
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const UChar32 c = next(s, i);
        if (c >= 0 && is_space(static_cast<char32_t>(c)))
            continue;
        if (begin == s.size())
            begin = start;
        end = i;
    }
    if (begin >= end)
        return {};
    return std::string(s.substr(begin, end - begin));
}

std::string case_fold(std::string_view s) {
    return from_icu(to_icu(s).foldCase(U_FOLD_CASE_DEFAULT));
}

std::string fold(std::string_view s) {
    // Whitespace is closed up first, then case is folded: "  Straße  A" becomes "strasse a".
    return case_fold(collapse_whitespace(s));
}

std::string to_lower(std::string_view s) {
    // The root locale keeps the result independent of the machine's language; under Turkish rules
    // "I" would not become "i".
    return from_icu(to_icu(s).toLower(icu::Locale::getRoot()));
}

std::string to_upper(std::string_view s) {
    return from_icu(to_icu(s).toUpper(icu::Locale::getRoot()));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte characters are 0x80 or above and fall outside the range, so non-ASCII
    // text passes through unchanged.
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::string nfc(std::string_view s) {
    return normalize(s, &icu::Normalizer2::getNFCInstance);
}
std::string nfkc(std::string_view s) {
    return normalize(s, &icu::Normalizer2::getNFKCInstance);
}
std::string nfkd(std::string_view s) {
    return normalize(s, &icu::Normalizer2::getNFKDInstance);
}

int general_category(char32_t c) {
    return u_charType(static_cast<UChar32>(c));
}

bool is_control(char32_t c) {
    return general_category(c) == U_CONTROL_CHAR;
}

bool is_printable(char32_t c) {
    const int category = general_category(c);
    // Ordinary and no-break spaces count as printable, since space separators are not excluded; a
    // tab is a control character and does not.
    return !is_other(c) && category != U_LINE_SEPARATOR && category != U_PARAGRAPH_SEPARATOR;
}

bool is_letter(char32_t c) {
    return u_isalpha(static_cast<UChar32>(c));
}

bool is_decimal_digit(char32_t c) {
    return general_category(c) == U_DECIMAL_DIGIT_NUMBER;
}

int digit_value(char32_t c) {
    // Accepts decimal digits of other scripts, so Arabic-Indic five (U+0665) gives 5, while
    // superscript two, which is not category Nd, gives -1.
    if (!is_decimal_digit(c))
        return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

std::string clean_person_text(std::string_view s) {
    std::string spaced;
    spaced.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const UChar32 c = next(s, i);
        // Controls turn into spaces rather than vanish, so words they separated stay apart: "Ann",
        // a tab and "Lee" become "Ann Lee". clean_name drops the tab and gives "AnnLee".
        if (c >= 0 && is_control(static_cast<char32_t>(c)))
            spaced.push_back(' ');
        else
            append_read(spaced, s, start, i, c);
    }
    return collapse_whitespace(spaced);
}

std::string clean_name(std::string_view name) {
    std::u32string kept;
    for (char32_t c : to_u32(make_valid_utf8(name))) {
        // Dropping happens before the whitespace is collapsed, so spaces on both sides of a
        // removed character close up to one. U+FFFD from the repair is a symbol, not an "other"
        // character, and is kept.
        if (!is_other(c))
            kept.push_back(c);
    }
    return collapse_whitespace(from_u32(kept));
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            // The text after the last separator is always added, even when empty: "a,,b" gives
            // "a", "" and "b", "a," gives "a" and "", and an empty input gives one empty field.
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix);
}
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.ends_with(suffix);
}

std::string to_hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would shift to a negative index into DIGITS.
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0F]);
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool from_hex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0)
        return false;
    // Decoded into a local string, so `out` keeps its old value when a bad digit turns up midway.
    // For "4a" the byte is (4 << 4) | 10 = 74, "J".
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit_value(hex[i]);
        const int lo = hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    out = std::move(bytes);
    return true;
}

namespace {

std::string markup_escape(std::string_view s, bool quotes) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again. Text
    // that was already escaped is: "&amp;" becomes "&amp;amp;".
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += quotes ? "&#x27;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string xml_text_escape(std::string_view s) {
    return markup_escape(s, false);
}

std::string html_escape(std::string_view s) {
    return markup_escape(s, true);
}

namespace {

// False at a "%" not followed by two hex digits, unless `keep_bad` keeps it.
bool percent_decode_into(std::string_view s, bool form, bool keep_bad, std::string& out) {
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the string, so a "%" among the last two bytes counts as
            // malformed.
            const int high = i + 2 < s.size() ? hex_digit_value(s[i + 1]) : -1;
            const int low = i + 2 < s.size() ? hex_digit_value(s[i + 2]) : -1;
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                // Skips the two digits, with the loop stepping past the "%". Decoded bytes are not
                // looked at again: "%2541" gives "%41", and in form mode "%2B" stays a plus
                // instead of becoming a space.
                i += 2;
                continue;
            }
            if (!keep_bad)
                return false;
        }
        // A kept "%" lands here alone, and the bytes after it are then read afresh, so a lenient
        // "%%41" gives "%A".
        out += form && c == '+' ? ' ' : c;
    }
    return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, bool form) {
    std::string out;
    // On failure `out` may hold the part decoded so far, which is discarded here.
    if (!percent_decode_into(s, form, false, out))
        return std::nullopt;
    return out;
}

std::string percent_decode_lenient(std::string_view s, bool form) {
    std::string out;
    percent_decode_into(s, form, true, out);
    return out;
}

std::string percent_encode(std::string_view s, bool space_as_plus) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // A literal "+" is outside this set and becomes "%2B" in both modes, so form decoding can
        // tell it from a space. Multi-byte characters are encoded byte by byte: é becomes
        // "%C3%A9".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ' && space_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string with_commas(long long number) {
    // Unsigned, so the most negative number has a magnitude too.
    const unsigned long long magnitude =
        number < 0 ? 0ULL - static_cast<unsigned long long>(number) : number;
    const std::string digits = std::to_string(magnitude);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits left are a multiple of three: for "12345" that is at
        // i = 2, giving "12,345". The i > 0 test keeps "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return number < 0 ? "-" + grouped : grouped;
}

}  // namespace corvane::core::text
