// The reading reply read straight into the structs with simdjson's
// On-Demand parser, with every check the tree reading makes.
#include "parser/reply_codec.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "parser/worker.hpp"

namespace corvane::parser::reply_codec {

namespace {

namespace od = simdjson::ondemand;

// ---- values ----

// A number as the tree reads it into a double. simdjson 3.0.1 misreads
// numbers of more than 19 digits after a zero whole part
// ("0.95000000000000000000" gave 0.0277; fixed in later releases), so a
// token that long is read again by from_chars, which is exact. One that
// then falls outside a double (underflow included) is refused: no writer
// of shortest digits makes one. An integer "-0" is the tree's integer 0.
//
// Nearly every number in a reply is a coordinate in the writer's short form
// (short_decimal below), read here without the general parse.
bool short_decimal(std::string_view token, double& out);

bool number(od::value& value, double& out) {
    const std::string_view token = value.raw_json_token();
    if (short_decimal(token, out))
        return true;  // left unread: the array or object steps over it
    if (value.get_double().get(out) != simdjson::SUCCESS)
        return false;
    if (token.size() > 19) {
        // The token was checked as a JSON number above; any space after it
        // ends from_chars' reading.
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
        if (ec != std::errc{})
            return false;
    }
    if (out == 0 && std::signbit(out) && token.find_first_of(".eE") == std::string_view::npos)
        out = 0.0;
    return true;
}

// The writer's form of a coordinate, and nothing else: [-]digits.d or
// [-]digits.dd, at most 13 whole digits with no leading zero before another.
// A valid JSON number whose value is n / 10 or n / 100 for an n below 10^15,
// so one correctly rounded division of two exact doubles gives the nearest
// double, which is what any exact reading of the text gives.
bool short_decimal(std::string_view token, double& out) {
    constexpr std::size_t MOST_WHOLE = 13;
    constexpr std::size_t MOST_DECIMALS = 2;
    std::size_t i = 0;
    const bool negative = !token.empty() && token[0] == '-';
    if (negative)
        ++i;
    const auto digits = [&](uint64_t& n) {
        const std::size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') {
            n = n * 10 + static_cast<uint64_t>(token[i] - '0');
            ++i;
        }
        return i - start;
    };
    uint64_t n = 0;
    const std::size_t first = i;
    const std::size_t whole = digits(n);
    if (whole == 0 || whole > MOST_WHOLE || (whole > 1 && token[first] == '0'))
        return false;
    if (i >= token.size() || token[i] != '.')
        return false;
    ++i;
    const std::size_t decimals = digits(n);
    if (i != token.size() || decimals == 0 || decimals > MOST_DECIMALS)
        return false;
    const double value = static_cast<double>(n) / (decimals == 1 ? 10.0 : 100.0);
    out = negative ? -value : value;
    return true;
}

// A whole number where the tree takes an integer or a float (as_int).
bool int_or_integral(od::value& value, int& out) {
    double d = 0;
    if (!number(value, d) || !(d == std::floor(d)) || d < INT_MIN || d > INT_MAX)
        return false;
    out = static_cast<int>(d);
    return true;
}

// A JSON integer only, as frames::whole_number takes, within int.
bool integer(od::value& value, int& out) {
    int64_t n = 0;
    if (value.get_int64().get(n) != simdjson::SUCCESS || n < INT_MIN || n > INT_MAX)
        return false;
    out = static_cast<int>(n);
    return true;
}

bool text(od::value& value, std::string& out) {
    std::string_view view;
    if (value.get_string().get(view) != simdjson::SUCCESS)
        return false;
    out.assign(view);
    return true;
}

bool boolean(od::value& value, bool& out) {
    return value.get_bool().get(out) == simdjson::SUCCESS;
}

// True (and the value read) for null; false on an error, or with `null`
// false and the value untouched for anything else.
bool null_or(od::value& value, bool& null) {
    return value.is_null().get(null) == simdjson::SUCCESS;
}

// Each element of an array in turn: `each(value, index)` until it refuses.
template <typename Each>
bool elements(od::value& value, Each&& each) {
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS)
        return false;
    std::size_t index = 0;
    for (auto element : array) {
        od::value item;
        // NOLINTNEXTLINE(performance-move-const-arg): get() takes only an rvalue
        if (std::move(element).get(item) != simdjson::SUCCESS || !each(item, index))
            return false;
        ++index;
    }
    return true;
}

// Each field of an object with the key's place in `keys`: a key not in
// `keys`, or given twice, is refused (the tree would ignore the one and
// keep the last of the other; neither is anything the writer makes).
// Gives the keys seen as bits of their places.
template <std::size_t N, typename Each>
bool fields(od::value& value, const std::string_view (&keys)[N], uint32_t& seen, Each&& each) {
    static_assert(N <= 32);
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return false;
    seen = 0;
    for (auto entry : object) {
        od::field field;
        std::string_view key;
        if (std::move(entry).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key))
            return false;
        const auto* at = std::find(std::begin(keys), std::end(keys), key);
        if (at == std::end(keys))
            return false;
        const auto place = static_cast<std::size_t>(at - std::begin(keys));
        if ((seen & (1u << place)) != 0)
            return false;
        seen |= 1u << place;
        if (!each(field.value(), place))
            return false;
    }
    return true;
}

uint32_t all_of(std::initializer_list<std::size_t> places) {
    uint32_t bits = 0;
    for (std::size_t place : places)
        bits |= 1u << place;
    return bits;
}

// ---- the reply's parts ----

// The words of a line share their top and bottom: a token that repeats the
// last word's (the same bytes) has its value, without reading it again.
struct Repeated {
    std::string_view token;  // none yet
    double value = 0;

    bool read(od::value& item, double& out) {
        const std::string_view next = item.raw_json_token();
        if (!token.empty() && next == token) {
            out = value;
            return true;  // left unread: the array steps over it
        }
        if (!number(item, out))
            return false;
        token = next;
        value = out;
        return true;
    }
};

struct Repeats {
    Repeated top;
    Repeated bottom;
};

bool word(od::value& value, Word& out, Repeats& repeats) {
    std::size_t count = 0;
    const bool read = elements(value, [&](od::value& item, std::size_t index) {
        ++count;
        switch (index) {
            case 0:
                return text(item, out.text);
            case 1:
                return number(item, out.x0);
            case 2:
                return number(item, out.x1);
            case 3:
                return repeats.top.read(item, out.top);
            case 4:
                return repeats.bottom.read(item, out.bottom);
            default:
                return false;
        }
    });
    return read && count == 5;
}

bool words(od::value& value, std::vector<Word>& out, std::size_t limit) {
    Repeats repeats;
    return elements(value, [&](od::value& item, std::size_t index) {
        // More than a page may keep is refused, not cut.
        return index < limit && word(item, out.emplace_back(), repeats);
    });
}

bool box(od::value& value, Box& out) {
    std::size_t count = 0;
    double* const edges[] = {&out.x0, &out.top, &out.x1, &out.bottom};
    const bool read = elements(value, [&](od::value& item, std::size_t index) {
        ++count;
        return index < 4 && number(item, *edges[index]);
    });
    return read && count == 4;
}

constexpr std::string_view PAGE_KEYS[] = {"number", "width",   "height",         "method",
                                          "text",   "words",   "ocr_confidence", "needs_ocr",
                                          "error",  "covered", "shown_words"};
enum PageKey : std::size_t {
    NUMBER,
    WIDTH,
    HEIGHT,
    METHOD,
    TEXT,
    WORDS,
    OCR_CONFIDENCE,
    NEEDS_OCR,
    PAGE_ERROR,
    COVERED,
    SHOWN_WORDS
};

bool page(od::value& value, ParsedPage& out) {
    uint32_t seen = 0;
    const bool read = fields(value, PAGE_KEYS, seen, [&](od::value& item, std::size_t key) {
        bool null = false;
        switch (key) {
            case NUMBER:
                return int_or_integral(item, out.number);
            case WIDTH:
                return number(item, out.width);
            case HEIGHT:
                return number(item, out.height);
            case METHOD:
                return text(item, out.method);
            case TEXT:
                return text(item, out.text);
            case WORDS:
                return words(item, out.words, SIZE_MAX);
            case OCR_CONFIDENCE:
                if (!null_or(item, null))
                    return false;
                return null || number(item, out.ocr_confidence.emplace());
            case NEEDS_OCR:
                return boolean(item, out.needs_ocr);
            case PAGE_ERROR:
                if (!null_or(item, null))
                    return false;
                return null || text(item, out.error.emplace());
            case COVERED:
                return elements(item, [&](od::value& cover, std::size_t index) {
                    return index < MAX_COVERED && box(cover, out.covered.emplace_back());
                });
            case SHOWN_WORDS:
                return words(item, out.shown_words, MAX_SHOWN_WORDS);
            default:
                return false;
        }
    });
    const uint32_t required = all_of({NUMBER, WIDTH, HEIGHT, METHOD});
    return read && (seen & required) == required;
}

constexpr std::string_view DOCUMENT_KEYS[] = {"version",   "sha256",   "page_count",
                                              "encrypted", "producer", "pages"};
enum DocumentKey : std::size_t { VERSION, SHA256, DOCUMENT_PAGE_COUNT, ENCRYPTED, PRODUCER, PAGES };

bool document(od::value& value, ParsedDocument& out) {
    out.version = 0;  // a missing version reads as 0
    uint32_t seen = 0;
    const bool read = fields(value, DOCUMENT_KEYS, seen, [&](od::value& item, std::size_t key) {
        bool null = false;
        switch (key) {
            case VERSION:
                return int_or_integral(item, out.version);
            case SHA256:
                return text(item, out.sha256);
            case DOCUMENT_PAGE_COUNT:
                return int_or_integral(item, out.page_count);
            case ENCRYPTED:
                return boolean(item, out.encrypted);
            case PRODUCER:
                if (!null_or(item, null))
                    return false;
                return null || text(item, out.producer);
            case PAGES:
                return elements(item, [&](od::value& p, std::size_t) {
                    return page(p, out.pages.emplace_back());
                });
            default:
                return false;
        }
    });
    const uint32_t required = all_of({SHA256, DOCUMENT_PAGE_COUNT, PAGES});
    return read && (seen & required) == required;
}

constexpr std::string_view OUTCOME_KEYS[] = {"status", "document", "page_count", "error",
                                             "password_index"};
enum OutcomeKey : std::size_t { STATUS, DOCUMENT, PAGE_COUNT, OUTCOME_ERROR, PASSWORD_INDEX };

// The reply object; its error as sent, before scrubbing.
bool outcome(od::value& value, ParseOutcome& out, std::optional<std::string>& error) {
    uint32_t seen = 0;
    const bool read = fields(value, OUTCOME_KEYS, seen, [&](od::value& item, std::size_t key) {
        bool null = false;
        if (key != STATUS && !null_or(item, null))
            return false;
        if (null)
            return true;  // none, as when absent
        switch (key) {
            case STATUS:
                return text(item, out.status) &&
                       std::find(PARSE_STATUSES.begin(), PARSE_STATUSES.end(), out.status) !=
                           PARSE_STATUSES.end();
            case DOCUMENT:
                return parser::reply_codec::document(item, out.document.emplace());
            case PAGE_COUNT:
                return integer(item, out.page_count.emplace());
            case OUTCOME_ERROR:
                return text(item, error.emplace());
            case PASSWORD_INDEX:
                return integer(item, out.password_index.emplace());
            default:
                return false;
        }
    });
    return read && (seen & all_of({STATUS})) != 0;
}

// A read reply checked against its request (a password index among the
// request's, the request's SHA-256), with its error as sent scrubbed and
// cut; none when a check fails.
std::optional<ParseOutcome> against(const ParseRequest& request, ParseOutcome result,
                                    const std::optional<std::string>& error) {
    if (result.password_index &&
        (*result.password_index < 0 ||
         static_cast<std::size_t>(*result.password_index) >= request.passwords.size()))
        return std::nullopt;
    if (result.document && result.document->sha256 != request.sha256)
        return std::nullopt;
    if (error)
        result.error = child_error_text(*error);
    return result;
}

// ---- the writer's own form ----

// A reply exactly as the writer writes it, read by hand in one pass: its
// keys in its order, no spaces, its forms of numbers and of escapes. Most of
// a reply is its pages' words, and stepping through them with the general
// parser cost the parent more than anything else it does for a job. Any
// other text is declined, to be read the general way: this reading takes
// only what that one takes, and reads it the same way.
class WriterForm {
public:
    explicit WriterForm(std::string_view body)
        : m_start(body.data()), m_p(body.data()), m_end(body.data() + body.size()) {}

    // The reply, or none to decline.
    std::optional<ParseOutcome> read(const ParseRequest& request) {
        ParseOutcome out;
        std::optional<std::string> error;
        if (!literal(R"(["result",{"status":)") || !text(out.status) || !literal(R"(,"document":)"))
            return std::nullopt;
        if (!null() && !document(out.document.emplace()))
            return std::nullopt;
        if (!literal(R"(,"page_count":)") || !optional_integer(out.page_count) ||
            !literal(R"(,"error":)"))
            return std::nullopt;
        if (!null() && !text(error.emplace()))
            return std::nullopt;
        if (!literal(R"(,"password_index":)") || !optional_integer(out.password_index) ||
            !literal("}]") || m_p != m_end)
            return std::nullopt;
        // Text outside the ASCII range is checked as the general reading
        // checks all of it; outside strings there is none.
        if (m_high && !simdjson::validate_utf8(m_start, static_cast<std::size_t>(m_end - m_start)))
            return std::nullopt;
        // A check that fails is left to the general reading, to be refused
        // there.
        if (std::find(PARSE_STATUSES.begin(), PARSE_STATUSES.end(), out.status) ==
            PARSE_STATUSES.end())
            return std::nullopt;
        return against(request, std::move(out), error);
    }

private:
    bool document(ParsedDocument& out) {
        if (!literal(R"({"version":)") || !integer(out.version) || !literal(R"(,"sha256":)") ||
            !text(out.sha256) || !literal(R"(,"page_count":)") || !integer(out.page_count) ||
            !literal(R"(,"encrypted":)") || !boolean(out.encrypted) ||
            !literal(R"(,"producer":)") || !text(out.producer) || !literal(R"(,"pages":[)"))
            return false;
        if (literal("]"))
            return literal("}");
        do {
            if (!page(out.pages.emplace_back()))
                return false;
        } while (literal(","));
        return literal("]}");
    }

    bool page(ParsedPage& out) {
        if (!literal(R"({"number":)") || !integer(out.number) || !literal(R"(,"width":)") ||
            !decimal(out.width) || !literal(R"(,"height":)") || !decimal(out.height) ||
            !literal(R"(,"method":)") || !text(out.method) || !literal(R"(,"text":)") ||
            !text(out.text) || !literal(R"(,"words":)") || !words(out.words, SIZE_MAX) ||
            !literal(R"(,"ocr_confidence":)"))
            return false;
        if (!null() && !decimal(out.ocr_confidence.emplace()))
            return false;
        if (!literal(R"(,"needs_ocr":)") || !boolean(out.needs_ocr) || !literal(R"(,"error":)"))
            return false;
        if (!null() && !text(out.error.emplace()))
            return false;
        if (literal(R"(,"covered":[)")) {
            do {
                Box& box = out.covered.emplace_back();
                if (out.covered.size() > MAX_COVERED || !literal("[") || !decimal(box.x0) ||
                    !literal(",") || !decimal(box.top) || !literal(",") || !decimal(box.x1) ||
                    !literal(",") || !decimal(box.bottom) || !literal("]"))
                    return false;
            } while (literal(","));
            if (!literal("]"))
                return false;
        }
        if (literal(R"(,"shown_words":)") && !words(out.shown_words, MAX_SHOWN_WORDS))
            return false;
        return literal("}");
    }

    bool words(std::vector<Word>& out, std::size_t limit) {
        if (!literal("["))
            return false;
        if (literal("]"))
            return true;
        Repeated top;
        Repeated bottom;
        do {
            if (out.size() == limit)
                return false;
            Word& word = out.emplace_back();
            if (!literal("[") || !text(word.text) || !literal(",") || !decimal(word.x0) ||
                !literal(",") || !decimal(word.x1) || !literal(",") || !repeated(top, word.top) ||
                !literal(",") || !repeated(bottom, word.bottom) || !literal("]"))
                return false;
        } while (literal(","));
        return literal("]");
    }

    // The words of a line share their top and bottom: a coordinate of the
    // same bytes as the last word's, up to the same end, has its value.
    bool repeated(Repeated& last, double& out) {
        const std::size_t length = last.token.size();
        if (length > 0 && static_cast<std::size_t>(m_end - m_p) > length &&
            number_ends_at(m_p + length) && std::memcmp(m_p, last.token.data(), length) == 0) {
            out = last.value;
            m_p += length;
            return true;
        }
        const char* const start = m_p;
        if (!decimal(out))
            return false;
        last.token = std::string_view(start, static_cast<std::size_t>(m_p - start));
        last.value = out;
        return true;
    }

    // ---- tokens ----

    bool literal(std::string_view expected) {
        if (static_cast<std::size_t>(m_end - m_p) < expected.size() ||
            std::memcmp(m_p, expected.data(), expected.size()) != 0)
            return false;
        m_p += expected.size();
        return true;
    }

    bool null() { return literal("null"); }

    bool boolean(bool& out) {
        out = literal("true");
        return out || literal("false");
    }

    // The digits at m_p; how many.
    std::size_t digits() {
        const char* const start = m_p;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
        return static_cast<std::size_t>(m_p - start);
    }

    // What may follow a number in the writer's form.
    bool number_ends() const { return number_ends_at(m_p); }
    bool number_ends_at(const char* p) const {
        return p < m_end && (*p == ',' || *p == ']' || *p == '}');
    }

    // An int as the writer writes one: no "-0", no leading zero.
    bool integer(int& out) {
        const char* const start = m_p;
        const bool negative = literal("-");
        const char* const first = m_p;
        const std::size_t count = digits();
        if (count == 0 || count > 10 || (*first == '0' && (count > 1 || negative)) ||
            !number_ends())
            return false;
        int64_t n = 0;
        std::from_chars(start, m_p, n);
        if (n < INT_MIN || n > INT_MAX)
            return false;
        out = static_cast<int>(n);
        return true;
    }

    template <typename T>
    bool optional_integer(std::optional<T>& out) {
        return null() || integer(out.emplace());
    }

    // A number with a point and no exponent, as the writer writes the
    // shortest digits of most doubles. Read as the general reading reads
    // it: a short coordinate by its exact division, anything else of at
    // most 19 characters correctly rounded (from_chars, as simdjson).
    bool decimal(double& out) {
        if (short_coordinate(out))
            return true;
        const char* const start = m_p;
        literal("-");
        const char* const first = m_p;
        const std::size_t whole = digits();
        if (whole == 0 || (whole > 1 && *first == '0') || !literal(".") || digits() == 0 ||
            !number_ends())
            return false;
        const std::string_view token(start, static_cast<std::size_t>(m_p - start));
        if (short_decimal(token, out))
            return true;
        return token.size() <= 19 &&
               std::from_chars(token.data(), token.data() + token.size(), out).ec == std::errc{};
    }

    // A string whose only escapes are those the writer makes: the
    // two-character ones and \u00XX for the other control characters.
    bool text(std::string& out) {
        if (!literal("\""))
            return false;
        const char* run = m_p;
        out.clear();
        for (;;) {
            skip_plain_text();
            while (m_p != m_end && *m_p != '"' && *m_p != '\\' &&
                   static_cast<unsigned char>(*m_p) >= 0x20) {
                m_high |= static_cast<unsigned char>(*m_p) >= 0x80;
                ++m_p;
            }
            if (m_p == m_end || static_cast<unsigned char>(*m_p) < 0x20)
                return false;
            out.append(run, m_p);
            if (*m_p++ == '"')
                return true;
            if (m_p == m_end)
                return false;
            switch (*m_p++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    int byte = 0;
                    if (m_end - m_p < 4 || m_p[0] != '0' || m_p[1] != '0' ||
                        (m_p[2] != '0' && m_p[2] != '1') || !hex_digit(m_p[3], byte))
                        return false;
                    out += static_cast<char>((m_p[2] - '0') * 16 + byte);
                    m_p += 4;
                    break;
                }
                default:
                    return false;
            }
            run = m_p;
        }
    }

    // ---- eight bytes at a time ----
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    // The lengths of words and coordinates vary from one to the next, so a
    // loop over their bytes guesses its end wrong nearly every time; these
    // find it in a word of eight bytes instead, where eight can be read.

    static constexpr uint64_t ONES = 0x0101010101010101;
    static constexpr uint64_t HIGHS = 0x8080808080808080;

    // The high bit of each byte of `x` that is zero, and of no other.
    static uint64_t zero_bytes(uint64_t x) {
        constexpr uint64_t LOWS = 0x7F7F7F7F7F7F7F7F;
        return ~(((x & LOWS) + LOWS) | x | LOWS);
    }

    bool eight_readable(std::size_t past = 0) const {
        return static_cast<std::size_t>(m_end - m_p) >= 8 + past;
    }

    uint64_t eight(std::size_t offset = 0) const {
        uint64_t word = 0;
        std::memcpy(&word, m_p + offset, sizeof word);
        return word;
    }

    // Moves m_p over a string's bytes up to its first quote, backslash or
    // control character, noting any from 0x80 up; the byte loop finishes.
    void skip_plain_text() {
        while (eight_readable()) {
            const uint64_t word = eight();
            const uint64_t stops = zero_bytes(word ^ ('"' * ONES)) |
                                   zero_bytes(word ^ ('\\' * ONES)) |
                                   zero_bytes(word & (0xE0 * ONES));
            if (stops == 0) {
                m_high |= (word & HIGHS) != 0;
                m_p += 8;
                continue;
            }
            const auto before = static_cast<unsigned>(std::countr_zero(stops)) / 8;
            const uint64_t kept = before == 0 ? 0 : word & (~uint64_t{0} >> (64 - 8 * before));
            m_high |= (kept & HIGHS) != 0;
            m_p += before;
            return;
        }
    }

    // The writer's short coordinate, [-]digits.d or [-]digits.dd with at
    // most seven whole digits and no leading zero before another, read from
    // one word of eight bytes and the three after it as short_decimal reads
    // it; false, with m_p unmoved, for anything else, which the general
    // step reads.
    bool short_coordinate(double& out) {
        const bool negative = m_p != m_end && *m_p == '-';
        const std::size_t sign = negative ? 1 : 0;
        if (!eight_readable(sign + 3))
            return false;
        // Each digit byte becomes its value; any other byte is 10 or more.
        const uint64_t values = eight(sign) ^ ('0' * ONES);
        const uint64_t others = ((values + 0x76 * ONES) | values) & HIGHS;
        // Every byte before the first other one is a digit, and carries no
        // borrow, so the first is found right whatever follows it.
        const auto whole = static_cast<unsigned>(std::countr_zero(others)) / 8;
        if (whole == 0 || whole == 8 || (whole > 1 && (values & 0xFF) == 0))
            return false;
        const char* const point = m_p + sign + whole;
        const auto first = static_cast<unsigned>(static_cast<unsigned char>(point[1]) - '0');
        const auto second = static_cast<unsigned>(static_cast<unsigned char>(point[2]) - '0');
        if (point[0] != '.' || first > 9)
            return false;
        // One decimal or two vary as often as not, so they are told apart
        // without a branch.
        const unsigned two = second <= 9 ? 1 : 0;
        const char after = point[2 + two];
        if (after != ',' && after != ']' && after != '}')
            return false;
        // The whole digits moved to the top bytes, zeros below them, then
        // joined in pairs, fours and eights.
        uint64_t digits = values << (8 * (8 - whole));
        digits = (digits * 10 + (digits >> 8)) & 0x00FF00FF00FF00FF;
        digits = (digits * 100 + (digits >> 16)) & 0x0000FFFF0000FFFF;
        digits = (digits * 10000 + (digits >> 32)) & 0xFFFFFFFF;
        static constexpr uint64_t SCALES[] = {1, 10};
        static constexpr double DIVISORS[] = {10.0, 100.0};
        const uint64_t n = (digits * 10 + first) * SCALES[two] + (second & (0 - uint64_t{two}));
        const double value = static_cast<double>(n) / DIVISORS[two];
        out = negative ? -value : value;
        m_p = point + 2 + two;
        return true;
    }

    static bool hex_digit(char c, int& out) {
        if (c >= '0' && c <= '9')
            out = c - '0';
        else if (c >= 'a' && c <= 'f')
            out = c - 'a' + 10;
        else
            return false;
        return true;
    }

    const char* const m_start;
    const char* m_p;
    const char* const m_end;
    bool m_high = false;  // a string held a byte from 0x80 up
};

}  // namespace

std::optional<ParseOutcome> decode_any_form(const ParseRequest& request, std::string_view body,
                                            std::size_t allocated) {
    // simdjson reads a little past the end of its input: without room
    // after it, it gets a copy with room.
    std::optional<simdjson::padded_string> copy;
    simdjson::padded_string_view padded(body, allocated);
    if (allocated < body.size() || padded.padding() < simdjson::SIMDJSON_PADDING) {
        copy.emplace(body);
        padded = *copy;
    }
    // The parser's buffers (several times the reply's size) are kept for
    // the thread's next reply, so a kept worker's replies do not each pay
    // for fresh memory; those grown for a reply past KEPT_BYTES go with it.
    constexpr std::size_t KEPT_BYTES = 1 << 20;
    thread_local od::parser kept;
    od::parser spare;
    od::parser& json = body.size() <= KEPT_BYTES ? kept : spare;
    od::document doc;
    od::array message;
    if (json.iterate(padded).get(doc) != simdjson::SUCCESS ||
        doc.get_array().get(message) != simdjson::SUCCESS)
        return std::nullopt;
    ParseOutcome result;
    std::optional<std::string> error;
    std::size_t count = 0;
    for (auto element : message) {
        od::value item;
        // NOLINTNEXTLINE(performance-move-const-arg): get() takes only an rvalue
        if (std::move(element).get(item) != simdjson::SUCCESS)
            return std::nullopt;
        std::string_view name;
        const bool read = count == 0
                              ? item.get_string().get(name) == simdjson::SUCCESS && name == "result"
                          : count == 1 ? outcome(item, result, error)
                                       : false;
        if (!read)
            return std::nullopt;
        ++count;
    }
    // Exactly ["result", {...}], and nothing after it.
    const char* rest = nullptr;
    if (count != 2 || doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS)
        return std::nullopt;
    return against(request, std::move(result), error);
}

std::optional<ParseOutcome> decode_writer_form(const ParseRequest& request, std::string_view body) {
    return WriterForm(body).read(request);
}

std::optional<ParseOutcome> decode_parse_result(const ParseRequest& request, std::string_view body,
                                                std::size_t allocated) {
    if (std::optional<ParseOutcome> read = decode_writer_form(request, body))
        return read;
    return decode_any_form(request, body, allocated);
}

}  // namespace corvane::parser::reply_codec
