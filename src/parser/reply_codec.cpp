/*
 * Writes a parse reply straight to framed JSON bytes and reads such a body back without building a
 * JSON tree. For writing, a Writer appends to one string whose front is kept free for the frame
 * header, filled in once the size is known. For reading, a Lexer walks the text and sends events
 * to a Reader, which tracks its place on a stack and fills a ParseOutcome. Anything outside the
 * expected shape gives no result instead of an error, leaving the body to the tree reader. Both
 * halves depend on the same keys, array orders and opening prefix.
 */
#include "parser/reply_codec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "parser/frames.hpp"
#include "parser/worker.hpp"

namespace corvane::parser::reply_codec {

namespace {

// The slow, obviously exact rounding: for numbers outside the range where
// the product below is exact.
double round2_by_text(double value) {
    // The largest double has 309 digits before the point; with a sign, the point and two decimals
    // that is 313 characters, so the buffer holds any finite value.
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, 2);
    if (ec != std::errc{})
        return value;
    double rounded = 0;
    // Reading the text back gives the double nearest to the two-decimal number, the same result
    // the fast path reaches by division.
    std::from_chars(buffer.data(), end, rounded);
    return rounded;
}

// Strict UTF-8 (no overlong forms, no encoded surrogates, nothing above
// U+10FFFF): exactly what the tree writer passes through unchanged.
bool strict_utf8(std::string_view s) {
    // Each turn takes one character: the lead byte sets how many bytes must follow and may narrow
    // the range of the second.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one
            // above 0x9F would encode a surrogate.
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F
            // would pass U+10FFFF, as F4 90 80 80 would give U+110000.
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        // The character needs its lead byte and `need` more. E2 82 at the very end has 2 bytes
        // left and needs 2 after the lead, so it is refused before p[1] and p[2] are read.
        if (static_cast<std::size_t>(end - p) <= need)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        // Only the second byte has a narrowed range; the later ones may be any continuation byte.
        for (std::size_t i = 2; i <= need; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF)
                return false;
        }
        p += need + 1;
    }
    return true;
}

// Appends JSON text piece by piece and keeps no record of nesting, so the calling code must place
// brackets and commas itself. The bytes must equal what dumping the to_dict tree would give, which
// is why key order, number format and escapes are fixed here.
class Writer {
public:
    // Starts with the space for the frame header when encode_parse_result uses it, so its size is
    // not the body's size.
    std::string out;

    void raw(std::string_view text) { out.append(text); }
    void raw(char c) { out.push_back(c); }

    // As nlohmann's dump writes a string without ensure_ascii.
    void string(std::string_view s) {
        if (!strict_utf8(s)) {
            // Its replacement of bad bytes is its own: let it do it.
            out += core::json::Json(std::string(s))
                       .dump(-1, ' ', false, core::json::Json::error_handler_t::replace);
            return;
        }
        out.push_back('"');
        // `run` is the start of the stretch not yet copied. For a"b the quote at 1 copies "a",
        // moves `run` to 2 and adds the escape; the last append copies "b".
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // As unsigned, bytes of multi-byte characters are above 0x20 and pass through; as
            // signed char they would look like control characters.
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            out.append(s.data() + run, i - run);
            run = i + 1;
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                default: {
                    static constexpr char HEX[] = "0123456789abcdef";
                    const char escaped[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                    out.append(escaped, sizeof escaped);
                }
            }
        }
        // The stretch after the last escape, or the whole text when nothing needed one.
        out.append(s.data() + run, s.size() - run);
        out.push_back('"');
    }

    // Text the tree form makes valid before writing.
    void valid_string(std::string_view s) {
        // Checking first means text that is already valid is written without making a repaired
        // copy.
        if (core::text::is_valid_utf8(s))
            string(s);
        else
            string(core::text::make_valid_utf8(s));
    }

    void number(double value) {
        // JSON has no form for infinity or NaN, and nlohmann's dump writes null for them too.
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
        std::array<char, 64> buffer{};
        // The library's own digit routine, so the text matches its dump to the character,
        // including the ".0" of a whole value.
        char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    }

    // A value round2 gave: the shortest text of such a number is its two
    // decimals without trailing zeros ("12.5", "12.0"), written here without
    // the general shortest-digits search. Anything else takes that search.
    void rounded(double value) {
        const double magnitude = std::fabs(value);
        // Written as a negation so that NaN also goes to number(). Below 1e13 the hundredths stay
        // under 1e15, which a double and a long long both hold exactly.
        if (!(magnitude < 1e13)) {
            number(value);
            return;
        }
        const long long n = std::llround(magnitude * 100.0);
        // Proves that the value really is a count of hundredths. 0.125 gives n = 13, and 0.13
        // differs from it, so number() writes it in full.
        if (static_cast<double>(n) / 100.0 != magnitude) {
            number(value);
            return;
        }
        std::array<char, 24> buffer{};
        char* p = buffer.data();
        // signbit, not a comparison with 0, so that negative zero comes out as "-0.0", as in the
        // general form.
        if (std::signbit(value))
            *p++ = '-';
        p = std::to_chars(p, buffer.data() + buffer.size(), n / 100).ptr;
        *p++ = '.';
        // The first decimal is always written, the second only when it is not 0: n = 1205 gives
        // "12.05", 1250 gives "12.5" and 1200 gives "12.0".
        const int cents = static_cast<int>(n % 100);
        *p++ = static_cast<char>('0' + cents / 10);
        if (cents % 10 != 0)
            *p++ = static_cast<char>('0' + cents % 10);
        out.append(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
    }

    void number(int value) {
        // The longest int, -2147483648, takes 11 characters.
        std::array<char, 16> buffer{};
        auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    }

    void boolean(bool value) { out += value ? "true" : "false"; }

    // The name is written without escaping, so it must be plain text. `first` leaves out the comma
    // and belongs on the opening key of each object.
    void key(std::string_view name, bool first = false) {
        if (!first)
            out.push_back(',');
        out.push_back('"');
        out.append(name);
        out += "\":";
    }

    // The edges go out as x0, x1, top, bottom, unlike box() below. Reader::real fills them by
    // position, so a change of order must be made in both.
    void word(const Word& w) {
        raw('[');
        valid_string(w.text);
        raw(',');
        rounded(round2(w.x0));
        raw(',');
        rounded(round2(w.x1));
        raw(',');
        rounded(round2(w.top));
        raw(',');
        rounded(round2(w.bottom));
        raw(']');
    }

    void words(const std::vector<Word>& list) {
        raw('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                raw(',');
            word(list[i]);
        }
        raw(']');
    }

    // Here the order is x0, top, x1, bottom; the Reader has a separate table for it.
    void box(const Box& b) {
        raw('[');
        rounded(round2(b.x0));
        raw(',');
        rounded(round2(b.top));
        raw(',');
        rounded(round2(b.x1));
        raw(',');
        rounded(round2(b.bottom));
        raw(']');
    }

    // ParsedPage::to_dict, key for key.
    void page(const ParsedPage& p) {
        raw('{');
        key("number", true);
        number(p.number);
        key("width");
        // Page sizes keep all their digits; only the edges of words and boxes are rounded to
        // hundredths.
        number(p.width);
        key("height");
        number(p.height);
        key("method");
        valid_string(p.method);
        key("text");
        valid_string(p.text);
        key("words");
        words(p.words);
        key("ocr_confidence");
        // An absent value is still written, as null, so the key is there either way.
        if (p.ocr_confidence)
            number(*p.ocr_confidence);
        else
            raw("null");
        key("needs_ocr");
        boolean(p.needs_ocr);
        key("error");
        if (p.error)
            valid_string(*p.error);
        else
            raw("null");
        // Unlike the keys above, covers and shown words are left out when empty. The Reader does
        // not require them, so their absence reads back as empty lists.
        if (!p.covered.empty()) {
            key("covered");
            raw('[');
            for (std::size_t i = 0; i < p.covered.size(); ++i) {
                if (i > 0)
                    raw(',');
                box(p.covered[i]);
            }
            raw(']');
        }
        if (!p.shown_words.empty()) {
            key("shown_words");
            words(p.shown_words);
        }
        raw('}');
    }

    // ParsedDocument::to_dict, key for key.
    void document(const ParsedDocument& d) {
        raw('{');
        key("version", true);
        number(d.version);
        key("sha256");
        valid_string(d.sha256);
        key("page_count");
        number(d.page_count);
        key("encrypted");
        boolean(d.encrypted);
        key("producer");
        valid_string(d.producer);
        key("pages");
        raw('[');
        for (std::size_t i = 0; i < d.pages.size(); ++i) {
            if (i > 0)
                raw(',');
            page(d.pages[i]);
        }
        raw(']');
        raw('}');
    }

    template <typename T>
    void optional_number(const std::optional<T>& value) {
        // number() has an int and a double form, and T picks between them, so a whole number is
        // written without a decimal point.
        if (value)
            number(*value);
        else
            raw("null");
    }
};

}  // namespace

double round2(double value) {
    // Zero leaves here with its sign kept and does not fall into the slow path for tiny values
    // below.
    if (!std::isfinite(value) || value == 0)
        return value;
    const double magnitude = std::fabs(value);
    // Inside this range the product is far from overflow and underflow, so
    // fma gives its exact error, and below 2^52 every step here is exact.
    if (magnitude < 1e-200 || magnitude >= 1e13)
        return round2_by_text(value);
    // The product alone can mislead. 2.675 is stored slightly below its name, yet times 100 it
    // rounds to exactly 267.5; the negative error shows the true product is under the half, so the
    // result is 2.67.
    const double product = magnitude * 100.0;
    const double error = std::fma(magnitude, 100.0, -product);  // exact: m*100 = product + error
    const double whole = std::floor(product);
    const double above_half = (product - whole) - 0.5;  // exact
    // |error| is at most half a unit of the product, and above_half is a
    // whole number of units: only when it is 0 does the error decide.
    double n = whole;
    // An exact half goes to the even neighbour: 0.125 gives 12.5 and stays at 12, so 0.12, while
    // 0.375 gives 37.5 and goes up to 38, so 0.38.
    if (above_half > 0 || (above_half == 0 && error > 0) ||
        (above_half == 0 && error == 0 && std::fmod(whole, 2.0) != 0))
        n = whole + 1;
    // One correctly rounded division gives the double nearest to n / 100,
    // as reading the two-decimal text back does.
    return std::copysign(n / 100.0, value);
}

std::string encode_parse_result(const ParseOutcome& outcome) {
    Writer w;
    // Space for the header, so the body can be written once in its final place and need not be
    // copied behind it later.
    w.out.assign(frames::HEADER_BYTES, '\0');
    // decode_parse_result compares these first ten characters, up to the comma, before it tries
    // anything else, so the two must change together.
    w.raw("[\"result\",{");
    w.key("status", true);
    // The status and the outcome's error go through string(), so bad bytes there get nlohmann's
    // replacement; the document's texts are repaired by valid_string().
    w.string(outcome.status);
    w.key("document");
    if (outcome.document)
        w.document(*outcome.document);
    else
        w.raw("null");
    w.key("page_count");
    w.optional_number(outcome.page_count);
    w.key("error");
    if (outcome.error)
        w.string(*outcome.error);
    else
        w.raw("null");
    w.key("password_index");
    w.optional_number(outcome.password_index);
    w.raw("}]");
    // The limit and the length in the header count the body alone. The check comes before the
    // narrowing to 32 bits.
    const std::size_t body = w.out.size() - frames::HEADER_BYTES;
    if (body > frames::MAX_MESSAGE_BYTES)
        throw frames::FrameTooLarge();
    w.out.replace(0, frames::HEADER_BYTES, frames::header(static_cast<std::uint32_t>(body)));
    // A member of a local is not moved on return by itself; without std::move the whole reply
    // would be copied.
    return std::move(w.out);
}

}  // namespace corvane::parser::reply_codec

namespace corvane::parser::reply_codec {

namespace {

// Where the reader is in the one shape it takes.
enum class Place {
    top,       // ["result", {...}]
    outcome,   // the reply object
    document,  // its document
    pages,     // the document's pages
    page,      // one page
    words,     // a page's words or shown words
    word,      // one word
    covers,    // a page's covers
    box,       // one cover
};

// One list serves all three objects. Keys that occur in two of them, "page_count" and "error",
// have a separate value for each, so a field alone tells which object it belongs to. The values
// also number the bits of Level::seen, so there may be no more than 32.
enum class Field {
    none,
    // outcome
    status,
    document,
    outcome_page_count,
    outcome_error,
    password_index,
    // document
    sha256,
    page_count,
    pages,
    encrypted,
    version,
    producer,
    // page
    number,
    width,
    height,
    method,
    text,
    words,
    ocr_confidence,
    needs_ocr,
    error,
    covered,
    shown_words,
};

// One entry for each bracket still open. An object's `field` stays set while the value under it is
// read, which is how an inner array can tell which key it belongs to.
struct Level {
    Place place;
    Field field = Field::none;  // the key just read, in an object
    uint32_t seen = 0;          // the keys already read, in an object
    std::size_t index = 0;      // the next element, in an array
};

uint32_t bit(Field f) {
    return 1u << static_cast<unsigned>(f);
}

// An unknown key gives Field::none, which Reader::key refuses. The lookup depends on the object,
// since the same text can mean a different field in another one.
Field outcome_field(std::string_view key) {
    if (key == "status")
        return Field::status;
    if (key == "document")
        return Field::document;
    if (key == "page_count")
        return Field::outcome_page_count;
    if (key == "error")
        return Field::outcome_error;
    if (key == "password_index")
        return Field::password_index;
    return Field::none;
}

Field document_field(std::string_view key) {
    if (key == "sha256")
        return Field::sha256;
    if (key == "page_count")
        return Field::page_count;
    if (key == "pages")
        return Field::pages;
    if (key == "encrypted")
        return Field::encrypted;
    if (key == "version")
        return Field::version;
    if (key == "producer")
        return Field::producer;
    return Field::none;
}

Field page_field(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> KEYS[] = {
        {"number", Field::number},
        {"width", Field::width},
        {"height", Field::height},
        {"method", Field::method},
        {"text", Field::text},
        {"words", Field::words},
        {"ocr_confidence", Field::ocr_confidence},
        {"needs_ocr", Field::needs_ocr},
        {"error", Field::error},
        {"covered", Field::covered},
        {"shown_words", Field::shown_words},
    };
    for (const auto& [name, field] : KEYS) {
        if (key == name)
            return field;
    }
    return Field::none;
}

// Fills a ParseOutcome and gives up (returns
// false) at the first thing outside the plain shape.
class Reader {
public:
    using number_integer_t = core::json::Json::number_integer_t;
    using number_unsigned_t = core::json::Json::number_unsigned_t;
    using number_float_t = core::json::Json::number_float_t;
    using string_t = core::json::Json::string_t;

    // Filled as events arrive, so it is half made after a refusal; read it only once `done` is
    // true.
    ParseOutcome outcome;
    // Becomes true only when the outer array closes with exactly its two elements.
    bool done = false;

    bool null() {
        if (m_stack.empty())
            return false;
        const Place place = m_stack.back().place;
        if (place != Place::outcome && place != Place::document && place != Place::page)
            return false;
        // Null is taken where it can mean "absent". For other keys, such as "text" or "words", it
        // is refused and left to the tree reader.
        switch (m_stack.back().field) {
            case Field::document:
            case Field::outcome_page_count:
            case Field::outcome_error:
            case Field::password_index:
            case Field::producer:
            case Field::ocr_confidence:
            case Field::error:
                return true;  // the default they already hold
            default:
                return false;
        }
    }

    bool boolean(bool value) {
        if (m_stack.empty())
            return false;
        // Array levels keep Field::none, so a boolean inside an array falls to the default and is
        // refused.
        switch (m_stack.back().field) {
            case Field::encrypted:
                if (m_stack.back().place != Place::document)
                    return false;
                document().encrypted = value;
                return true;
            case Field::needs_ocr:
                if (m_stack.back().place != Place::page)
                    return false;
                page().needs_ocr = value;
                return true;
            default:
                return false;
        }
    }

    bool number_integer(number_integer_t value) { return whole(value, static_cast<double>(value)); }

    bool number_unsigned(number_unsigned_t value) {
        const int64_t as_signed = value > static_cast<number_unsigned_t>(INT64_MAX)
                                      ? INT64_MAX  // beyond every int: refused as one
                                      : static_cast<int64_t>(value);
        // The double is made from the unclamped value, so a field that takes any number still gets
        // its true size.
        return whole(as_signed, static_cast<double>(value));
    }

    bool number_float(number_float_t value, const string_t&) {
        // A float where a whole number belongs may still read as one the
        // tree way; that, and a number too large for a double, go there.
        if (!std::isfinite(value))
            return false;
        return real(value);
    }

    // The text is moved out of the Lexer's buffer where it is kept; that works because the Lexer
    // clears the buffer before each string.
    bool string(string_t& value) {
        if (m_stack.empty())
            return false;
        Level& level = m_stack.back();
        switch (level.place) {
            case Place::top:
                // Only the word "result" may come first. Moving the index to 1 is what lets
                // start_object accept the reply object next.
                if (level.index != 0 || value != "result")
                    return false;
                ++level.index;
                return true;
            case Place::word:
                // The text must be the first element; the index then stands at 1, where real()
                // expects x0.
                if (level.index != 0)
                    return false;
                ++level.index;
                m_word.text = std::move(value);
                return true;
            case Place::outcome:
                switch (level.field) {
                    case Field::status:
                        outcome.status = std::move(value);
                        return true;
                    case Field::outcome_error:
                        // Held apart from the outcome because decode_parse_result passes it
                        // through child_error_text before storing it.
                        m_error = std::move(value);
                        return true;
                    default:
                        return false;
                }
            case Place::document:
                switch (level.field) {
                    case Field::sha256:
                        document().sha256 = std::move(value);
                        return true;
                    case Field::producer:
                        document().producer = std::move(value);
                        return true;
                    default:
                        return false;
                }
            case Place::page:
                switch (level.field) {
                    case Field::method:
                        page().method = std::move(value);
                        return true;
                    case Field::text:
                        page().text = std::move(value);
                        return true;
                    case Field::error:
                        page().error = std::move(value);
                        return true;
                    default:
                        return false;
                }
            default:
                return false;
        }
    }

    bool start_object(std::size_t) {
        if (m_stack.empty())
            return false;
        Level& level = m_stack.back();
        if (level.place == Place::top && level.index == 1) {
            // Counted before the push: growing the stack may move its levels and leave `level`
            // dangling. At 2 a second object is refused.
            ++level.index;
            m_stack.push_back({Place::outcome});
            return true;
        }
        if (level.place == Place::outcome && level.field == Field::document) {
            outcome.document.emplace();
            outcome.document->version = 0;  // a missing version reads as 0
            m_stack.push_back({Place::document});
            return true;
        }
        if (level.place == Place::pages) {
            // The page is added before its keys are read, so page(), which gives the last one, is
            // the page being filled.
            document().pages.emplace_back();
            m_stack.push_back({Place::page});
            return true;
        }
        return false;
    }

    bool key(string_t& name) {
        // Needs an open level. The Lexer calls this only after start_object has accepted the
        // object.
        Level& level = m_stack.back();
        Field field = Field::none;
        switch (level.place) {
            case Place::outcome:
                field = outcome_field(name);
                break;
            case Place::document:
                field = document_field(name);
                break;
            case Place::page:
                field = page_field(name);
                break;
            default:
                return false;
        }
        // A repeated key is refused as well as an unknown one, so no choice between two values is
        // made here.
        if (field == Field::none || (level.seen & bit(field)) != 0)
            return false;
        level.seen |= bit(field);
        level.field = field;
        return true;
    }

    bool end_object() {
        // A copy, since the pop destroys the level that is still examined below.
        const Level level = m_stack.back();
        m_stack.pop_back();
        switch (level.place) {
            case Place::outcome:
                // No key is demanded here; decode_parse_result checks the status once the reading
                // is over.
                return true;
            case Place::document:
                // These three keys must have been present. "encrypted", "producer" and "version"
                // may be missing and keep the values set when the document began.
                return (level.seen &
                        (bit(Field::sha256) | bit(Field::page_count) | bit(Field::pages))) ==
                       (bit(Field::sha256) | bit(Field::page_count) | bit(Field::pages));
            case Place::page: {
                // The other page keys may be missing and leave the page's defaults in place.
                const uint32_t required = bit(Field::number) | bit(Field::width) |
                                          bit(Field::height) | bit(Field::method);
                return (level.seen & required) == required;
            }
            default:
                return false;
        }
    }

    bool start_array(std::size_t) {
        // An empty stack means the outermost bracket, which has to be an array.
        if (m_stack.empty()) {
            m_stack.push_back({Place::top});
            return true;
        }
        Level& level = m_stack.back();
        switch (level.place) {
            case Place::document:
                if (level.field != Field::pages)
                    return false;
                m_stack.push_back({Place::pages});
                return true;
            case Place::page:
                // Both lists are read in the same way; the page's field, still set below them on
                // the stack, later tells them apart.
                if (level.field == Field::words || level.field == Field::shown_words) {
                    m_stack.push_back({Place::words});
                    return true;
                }
                if (level.field == Field::covered) {
                    m_stack.push_back({Place::covers});
                    return true;
                }
                return false;
            case Place::words:
                // The checks refuse more shown words than a page may keep.
                if (m_stack[m_stack.size() - 2].field == Field::shown_words &&
                    level.index >= MAX_SHOWN_WORDS)
                    return false;
                ++level.index;
                // One scratch word serves for all, as words do not nest. It is reset so that
                // nothing of the previous one remains.
                m_word = Word{};
                m_stack.push_back({Place::word});
                return true;
            case Place::covers:
                // More covers than the limit are refused during the reading, before another one is
                // stored.
                if (level.index >= MAX_COVERED)
                    return false;
                ++level.index;
                m_box = Box{};
                m_stack.push_back({Place::box});
                return true;
            default:
                return false;
        }
    }

    bool end_array() {
        const Level level = m_stack.back();
        m_stack.pop_back();
        switch (level.place) {
            case Place::top:
                done = level.index == 2;
                return done;
            case Place::word:
                // A text and four edges. With the word's level popped, the top of the stack is the
                // list and the one under it the page, whose field picks the target list.
                if (level.index != 5)
                    return false;
                (m_stack[m_stack.size() - 2].field == Field::words ? page().words
                                                                   : page().shown_words)
                    .push_back(std::move(m_word));
                return true;
            case Place::box:
                // All four edges must have come; a short box is refused, not filled with defaults.
                if (level.index != 4)
                    return false;
                page().covered.push_back(m_box);
                return true;
            default:
                return true;  // pages, words, covers
        }
    }

    // Moves the text out, so it is meant to be called once, after the reading.
    std::optional<std::string> take_error() { return std::move(m_error); }

private:
    // Valid only inside the document, whose level is pushed after the document is made. Fetched
    // anew at each use because adding a page can move the pages already there.
    ParsedDocument& document() { return *outcome.document; }
    ParsedPage& page() { return outcome.document->pages.back(); }

    // An integer: where a whole number or any number belongs.
    bool whole(int64_t value, double as_double) {
        if (m_stack.empty())
            return false;
        const Level& level = m_stack.back();
        // 3000000000 does not fit, so it is refused as a page count but still accepted as a page
        // width, which goes on as a double.
        const bool fits = value >= INT_MIN && value <= INT_MAX;
        const int n = fits ? static_cast<int>(value) : 0;
        if (level.place == Place::outcome) {
            if (!fits)
                return false;
            if (level.field == Field::outcome_page_count) {
                outcome.page_count = n;
                return true;
            }
            if (level.field == Field::password_index) {
                outcome.password_index = n;
                return true;
            }
            return false;
        }
        if (level.place == Place::document) {
            if (!fits)
                return false;
            if (level.field == Field::page_count) {
                document().page_count = n;
                return true;
            }
            if (level.field == Field::version) {
                document().version = n;
                return true;
            }
            return false;
        }
        if (level.place == Place::page && level.field == Field::number) {
            if (!fits)
                return false;
            page().number = n;
            return true;
        }
        // Widths, edges and confidences may be written without a decimal point: a width of 612
        // arrives here and is stored as 612.0.
        return real(as_double);
    }

    // Any number: where a number belongs.
    bool real(double value) {
        if (m_stack.empty())
            return false;
        Level& level = m_stack.back();
        switch (level.place) {
            case Place::word: {
                // Position 0 is the word's text, so it has no edge. A number that comes before the
                // text finds the index at 0 and is refused.
                double* edges[] = {nullptr, &m_word.x0, &m_word.x1, &m_word.top, &m_word.bottom};
                if (level.index < 1 || level.index > 4)
                    return false;
                *edges[level.index++] = value;
                return true;
            }
            case Place::box: {
                // A box has no text, so its edges start at position 0, in the order Writer::box
                // gives them.
                double* edges[] = {&m_box.x0, &m_box.top, &m_box.x1, &m_box.bottom};
                if (level.index > 3)
                    return false;
                *edges[level.index++] = value;
                return true;
            }
            case Place::page:
                switch (level.field) {
                    case Field::width:
                        page().width = value;
                        return true;
                    case Field::height:
                        page().height = value;
                        return true;
                    case Field::ocr_confidence:
                        page().ocr_confidence = value;
                        return true;
                    default:
                        return false;
                }
            default:
                return false;
        }
    }

    // The innermost open bracket is at the back; the outer array is at the bottom.
    std::vector<Level> m_stack;
    Word m_word;
    Box m_box;
    std::optional<std::string> m_error;
};

// A strict reader of JSON text for the reply shape, feeding the Reader
// the events nlohmann's SAX parser would. It gives up (false) wherever it
// is unsure of matching nlohmann exactly, leaving those bodies to the tree.
class Lexer {
public:
    Lexer(std::string_view text, Reader& reader)
        : m_p(text.data()), m_end(text.data() + text.size()), m_reader(reader) {}

    bool run() {
        // Exactly one value, followed by nothing but white space. A second value after it leaves
        // m_p short of the end and is refused.
        if (!value(0))
            return false;
        space();
        return m_p == m_end;
    }

private:
    // Deeper than any reply; the Reader refuses far sooner.
    static constexpr int MAX_NESTING = 16;

    void space() {
        // These four are the only white space JSON allows, so the locale-dependent isspace would
        // not do.
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    // Moves on only after a full match. Letters directly after it, as in "truex", are refused by
    // whoever expects a comma or bracket next.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() ||
            std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    bool value(int depth) {
        space();
        // Bounds the recursion. In a real reply the numbers of a word are the deepest values, read
        // at depth 7.
        if (m_p == m_end || depth > MAX_NESTING)
            return false;
        switch (*m_p) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                if (!string())
                    return false;
                // m_text now holds the unescaped string, and the Reader may take its contents
                // away.
                return m_reader.string(m_text);
            case 't':
                return literal("true") && m_reader.boolean(true);
            case 'f':
                return literal("false") && m_reader.boolean(false);
            case 'n':
                return literal("null") && m_reader.null();
            default:
                // Any other character is tried as a number, which refuses whatever does not begin
                // with a digit or a minus.
                return number();
        }
    }

    bool object(int depth) {
        ++m_p;
        // The largest size_t is nlohmann's way of saying that the number of elements is not known
        // in advance.
        if (!m_reader.start_object(static_cast<std::size_t>(-1)))
            return false;
        space();
        // An empty object is handled only here. After a comma the loop insists on another key, so
        // a trailing comma before the brace is refused.
        if (m_p < m_end && *m_p == '}') {
            ++m_p;
            return m_reader.end_object();
        }
        for (;;) {
            space();
            if (m_p == m_end || *m_p != '"' || !string() || !m_reader.key(m_text))
                return false;
            space();
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            if (!value(depth))
                return false;
            space();
            if (m_p == m_end)
                return false;
            if (*m_p == ',') {
                ++m_p;
                continue;
            }
            if (*m_p != '}')
                return false;
            ++m_p;
            return m_reader.end_object();
        }
    }

    bool array(int depth) {
        ++m_p;
        if (!m_reader.start_array(static_cast<std::size_t>(-1)))
            return false;
        space();
        // As with objects: in [1,] the bracket after the comma is read as a value and refused.
        if (m_p < m_end && *m_p == ']') {
            ++m_p;
            return m_reader.end_array();
        }
        for (;;) {
            if (!value(depth))
                return false;
            space();
            if (m_p == m_end)
                return false;
            if (*m_p == ',') {
                ++m_p;
                continue;
            }
            if (*m_p != ']')
                return false;
            ++m_p;
            return m_reader.end_array();
        }
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u".
    bool unit(uint32_t& out) {
        // Checked before any digit is read, so an escape cut off by the end of the text is
        // refused.
        if (m_end - m_p < 4)
            return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(m_p[i]);
            if (h < 0)
                return false;
            // Each digit shifts the earlier ones up by four bits: 00e9 gives 14 * 16 + 9 = 233.
            out = out * 16 + static_cast<uint32_t>(h);
        }
        m_p += 4;
        return true;
    }

    // Adds one code point in its shortest form: U+20AC becomes E2 82 AC. string() has already
    // joined or refused surrogates, so none arrive here.
    void append_utf8(uint32_t c) {
        if (c < 0x80) {
            m_text.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            m_text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            m_text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            m_text.push_back(static_cast<char>(0xE0 | (c >> 12)));
            m_text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            m_text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            m_text.push_back(static_cast<char>(0xF0 | (c >> 18)));
            m_text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            m_text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            m_text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }

    // A string at m_p (its opening quote) into m_text. The whole body was
    // checked as strict UTF-8 beforehand, so bytes above 0x7F are copied.
    bool string() {
        ++m_p;
        // Keys and values share this buffer, so each must be used before the next string is read.
        m_text.clear();
        for (;;) {
            const char* run = m_p;
            // Plain bytes are passed over and then copied in one piece. The cast keeps bytes above
            // 0x7F from looking negative and ending the run.
            while (m_p < m_end && *m_p != '"' && *m_p != '\\' &&
                   static_cast<unsigned char>(*m_p) >= 0x20)
                ++m_p;
            m_text.append(run, static_cast<std::size_t>(m_p - run));
            // The text ended before the closing quote, or holds a raw control character, which
            // JSON allows only as an escape.
            if (m_p == m_end || static_cast<unsigned char>(*m_p) < 0x20)
                return false;
            if (*m_p == '"') {
                ++m_p;
                return true;
            }
            ++m_p;  // the backslash
            if (m_p == m_end)
                return false;
            const char e = *m_p++;
            switch (e) {
                case '"':
                    m_text.push_back('"');
                    break;
                case '\\':
                    m_text.push_back('\\');
                    break;
                case '/':
                    m_text.push_back('/');
                    break;
                case 'b':
                    m_text.push_back('\b');
                    break;
                case 'f':
                    m_text.push_back('\f');
                    break;
                case 'n':
                    m_text.push_back('\n');
                    break;
                case 'r':
                    m_text.push_back('\r');
                    break;
                case 't':
                    m_text.push_back('\t');
                    break;
                case 'u': {
                    uint32_t c = 0;
                    if (!unit(c))
                        return false;
                    if (c >= 0xDC00 && c <= 0xDFFF)
                        return false;  // a lone low half
                    if (c >= 0xD800 && c <= 0xDBFF) {
                        uint32_t low = 0;
                        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                            return false;  // a lone high half
                        m_p += 2;
                        if (!unit(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(c);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const char* start = m_p;
        // The shape is checked with `p` alone; m_p moves only once the whole number has been
        // accepted.
        const char* p = m_p;
        const bool negative = p < m_end && *p == '-';
        if (negative)
            ++p;
        if (p == m_end || !digit(*p))
            return false;
        // A leading zero stands alone. In 012 the number ends after the 0, and the caller refuses
        // the 1 that follows.
        if (*p == '0') {
            ++p;
        } else {
            while (p < m_end && digit(*p))
                ++p;
        }
        const char* integer_end = p;
        bool is_float = false;
        if (p < m_end && *p == '.') {
            ++p;
            if (p == m_end || !digit(*p))
                return false;
            while (p < m_end && digit(*p))
                ++p;
            is_float = true;
        }
        // An exponent makes the number a float even when its value is whole, so 1e2 is refused as
        // a page count and left to the tree.
        if (p < m_end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < m_end && (*p == '+' || *p == '-'))
                ++p;
            if (p == m_end || !digit(*p))
                return false;
            while (p < m_end && digit(*p))
                ++p;
            is_float = true;
        }
        m_p = p;
        if (!is_float) {
            // Integers nlohmann could take for a float (too long) are left
            // to it.
            const char* digits = start + (negative ? 1 : 0);
            // Eighteen digits stay below 10^18, well within int64_t, so the sum below cannot
            // overflow.
            if (integer_end - digits > 18)
                return false;
            int64_t n = 0;
            for (const char* d = digits; d < integer_end; ++d)
                n = n * 10 + (*d - '0');
            // Only numbers with a minus go out as signed, as nlohmann sorts them; -0 becomes the
            // integer 0.
            if (negative)
                return m_reader.number_integer(-n);
            return m_reader.number_unsigned(static_cast<uint64_t>(n));
        }
        // Correctly rounded, like the strtod nlohmann calls; a number out
        // of a double's range is left to the tree.
        double d = 0;
        // The conversion must end exactly where the scan above did, so both agree on the number's
        // extent.
        auto [end, ec] = std::from_chars(start, p, d);
        if (ec != std::errc{} || end != p || !std::isfinite(d))
            return false;
        // The SAX call also takes the number's text; the Reader ignores it, so an empty string
        // serves.
        return m_reader.number_float(d, m_empty);
    }

    const char* m_p;
    const char* m_end;
    Reader& m_reader;
    std::string m_text;
    const std::string m_empty;
};

bool known_status(std::string_view status) {
    return std::find(PARSE_STATUSES.begin(), PARSE_STATUSES.end(), status) != PARSE_STATUSES.end();
}

}  // namespace

// No value means that the body was not read here, not that the reply is bad. The checks before the
// reading are ones the Lexer depends on, and those after it compare the finished outcome with the
// request.
std::optional<ParseOutcome> decode_parse_result(const ParseRequest& request,
                                                std::string_view body) {
    // The reply prefix the writer gives; anything else (progress, errors,
    // other layouts) is read the tree way.
    if (body.substr(0, 10) != "[\"result\",")
        return std::nullopt;
    // What the tree reader refuses before parsing.
    if (!core::text::is_valid_utf8(body) || body.find('\0') != std::string_view::npos)
        return std::nullopt;
    // The reader below copies bytes above 0x7F as they are: only text the
    // tree's own lexer would take (strict UTF-8) is read here.
    if (!strict_utf8(body))
        return std::nullopt;
    Reader reader;
    // Both are needed: run() shows that the text was used up, and `done` that it was the
    // two-element reply array.
    if (!Lexer(body, reader).run() || !reader.done)
        return std::nullopt;
    ParseOutcome outcome = std::move(reader.outcome);
    // Also refuses a reply whose status key never came, which the Reader lets through.
    if (!known_status(outcome.status))
        return std::nullopt;
    // An index must name one of the passwords sent: with two, 0 and 1 pass and 2 is refused; with
    // none, any index is refused.
    if (outcome.password_index &&
        (*outcome.password_index < 0 ||
         static_cast<std::size_t>(*outcome.password_index) >= request.passwords.size()))
        return std::nullopt;
    // A document must carry the hash that was asked for, so the content of another file is not
    // accepted as this one's. An outcome without a document has no hash to compare.
    if (outcome.document && outcome.document->sha256 != request.sha256)
        return std::nullopt;
    // Done last, so the error text is prepared only for an outcome that has passed every check.
    if (std::optional<std::string> error = reader.take_error())
        outcome.error = child_error_text(*error);
    return outcome;
}

}  // namespace corvane::parser::reply_codec
