// The reading reply read straight into the structs with simdjson's
// On-Demand parser, with every check the tree reading makes.
#include "parser/reply_codec.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

}  // namespace

std::optional<ParseOutcome> decode_parse_result(const ParseRequest& request, std::string_view body,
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

}  // namespace corvane::parser::reply_codec
