/*
 * Turns JSON values into text and reads text back under strict checks. Writing recurses over the
 * value and appends everything to one string, with strings and object keys sharing one escaping
 * routine and floats laid out by another. Reading scans the raw text first, then hands it to
 * nlohmann, then walks the result for numbers that could not be written again. The writer reports
 * bad input by throwing, while the reader answers with none. No state is kept between calls.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "core/text.hpp"

namespace corvane::core::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    out += "\\u";
    out.push_back(HEX[(unit >> 12) & 0xF]);
    out.push_back(HEX[(unit >> 8) & 0xF]);
    out.push_back(HEX[(unit >> 4) & 0xF]);
    out.push_back(HEX[unit & 0xF]);
}

void write_string(std::string& out, std::string_view s, bool ascii) {
    // Checked before the first append, so a throw here leaves `out` untouched and the decoding
    // below can read continuation bytes without bounds checks.
    if (!text::is_valid_utf8(s))
        throw std::invalid_argument("JSON text is not valid UTF-8");
    out.push_back('"');
    std::size_t run = 0;  // the start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
        const auto byte = static_cast<unsigned char>(s[i]);
        // In the UTF-8 form multi-byte sequences stay on this fast path, so the decoding after the
        // switch runs only with `ascii` set.
        if (byte >= 0x20 && byte != '"' && byte != '\\' && (byte < 0x7F || !ascii)) {
            // Copied as they are, in runs: nearly all text is.
            ++i;
            continue;
        }
        // Flushes the pending plain bytes ahead of the escape to keep the order; `run` must then
        // move past the escaped input, or it would be copied again.
        out.append(s.data() + run, i - run);
        if (byte < 0x80) {
            switch (byte) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    // Below U+0020, and DEL in the ASCII form (as Python's
                    // ensure_ascii does, so hashes made there still match).
                    append_u_escape(out, byte);
            }
            run = ++i;
            continue;
        }
        // A multi-byte sequence in the ASCII form; its length follows from
        // the lead byte since the whole text is known to be valid.
        const std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        // Keeps the payload bits of the lead byte, then takes six bits from each following byte:
        // C3 A9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        uint32_t cp = byte & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            // One escape holds 16 bits, so this needs a surrogate pair: U+1F600 leaves 0xF600,
            // whose upper bits give 0xD83D and low ten bits 0xDE00.
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// The shortest text that reads back as the same double, laid out like
// Python's repr(): positional for exponents -4..15 with at least one digit
// after the point, otherwise d.ddde+XX.
void write_float(std::string& out, double v) {
    if (!std::isfinite(v))
        throw std::invalid_argument("JSON cannot hold NaN or infinity");
    char buf[64];
    // With no precision given, to_chars yields the shortest digits that round-trip, such as
    // 1.2345e+03 for 1234.5; the rest only rearranges them.
    const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (result.ec != std::errc())
        throw std::invalid_argument("float not representable");
    const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0),
                    sci.data() + sci.size(), exponent);
    bool negative = false;
    // The sign comes off so that the counts below cover digits alone; negative zero keeps it and
    // is written as -0.0.
    if (!mantissa.empty() && mantissa[0] == '-') {
        negative = true;
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa)
        if (ch != '.')
            digits.push_back(ch);

    if (negative)
        out.push_back('-');
    if (exponent < -4 || exponent >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        const int mag = exponent < 0 ? -exponent : exponent;
        // Pads the exponent to two digits: 1e-05, while 1e+100 stays as it is.
        if (mag < 10)
            out.push_back('0');
        out += std::to_string(mag);
        return;
    }
    if (exponent < 0) {
        out += "0.";
        // 1.2e-04 has exponent -4, so three zeros follow the point: 0.00012.
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
        return;
    }
    // The number of digits before the point. For 1.23e+02 it is 3, giving 123.0; 1e+03 is padded
    // to 1000.0; 1.2345e+03 splits after 4 into 1234.5.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole);
    }
}

// Recurses once per nesting level, so the depth of `value` sets the stack used. A throw from a
// nested string or float can leave partial text in `out`.
void write_value(std::string& out, const Json& value, const WriteOptions& options) {
    const char* item_sep = options.spaced ? ", " : ",";
    const char* key_sep = options.spaced ? ": " : ":";
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<int64_t>());
            return;
        // Kept apart from the signed case so values above the int64_t range keep their digits.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<uint64_t>());
            return;
        case Json::value_t::number_float:
            write_float(out, value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), options.ascii);
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& item : value) {
                if (!first)
                    out += item_sep;
                first = false;
                write_value(out, item, options);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            // Pointers, so sorting neither copies the members nor reorders `value` itself; they
            // stay valid because `value` is not changed here.
            std::vector<std::pair<const std::string*, const Json*>> members;
            members.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it)
                members.emplace_back(&it.key(), &it.value());
            if (options.sort_keys)
                // Byte order of UTF-8 is code point order.
                std::sort(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : members) {
                if (!first)
                    out += item_sep;
                first = false;
                write_string(out, *key, options.ascii);
                out += key_sep;
                write_value(out, *item, options);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("value has no JSON text form");
}

// The deepest nesting of arrays and objects in `text`, stopping early once
// past `limit`. Brackets inside strings do not count.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // Only counts: bracket kinds are not matched and a stray closer at depth 0 is ignored, since
    // the parser judges the syntax afterwards.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            // Steps over the escaped character, so the quote in \" does not end the string.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
            continue;
        }
        if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit)
                return deepest;
        } else if ((ch == ']' || ch == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Descends into array items and object values; an empty container passes, and so does any value
// that is not a float.
bool all_finite(const Json& value) {
    if (value.is_number_float())
        return std::isfinite(value.get<double>());
    if (value.is_structured())
        return std::all_of(value.begin(), value.end(), [](const Json& v) { return all_finite(v); });
    return true;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
    write_string(out, s, /*ascii=*/false);
}

void append_ascii_string(std::string& out, std::string_view s) {
    write_string(out, s, /*ascii=*/true);
}

// The text is built in a local string, so a throw part-way hands nothing incomplete to the caller.
std::string write(const Json& value, WriteOptions options) {
    std::string out;
    write_value(out, value, options);
    return out;
}

std::optional<Json> parse(std::string_view text, std::size_t max_depth) {
    if (!text::is_valid_utf8(text))
        return std::nullopt;
    // nlohmann's reader takes a NUL byte for the end of the input and would
    // quietly ignore whatever follows; JSON never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    // Done before any tree is built, and it also bounds the recursion in all_finite() and in a
    // later write(). With a limit of 64, the 65th open bracket refuses the text.
    if (nesting_depth(text, max_depth) > max_depth)
        return std::nullopt;
    // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
        return std::nullopt;
    // A number too large for a double reads as infinity, which JSON cannot
    // hold and the writer refuses.
    if (!all_finite(value))
        return std::nullopt;
    return value;
}

}  // namespace corvane::core::json
