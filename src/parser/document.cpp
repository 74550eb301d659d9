#include "parser/document.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/files.hpp"
#include "core/text.hpp"

namespace corvane::parser {

namespace {

using core::json::Json;

// No reading the worker can send is larger than its 64 MiB message limit;
// these bounds only keep a damaged or foreign file from exhausting memory.
constexpr uint64_t MAX_SAVED_BYTES = 256ull << 20;
constexpr std::size_t MAX_JSON_BYTES = 512ull << 20;

// ---- numbers ----

// The slow, obviously exact rounding: for numbers outside the range where
// round2's product is exact. to_chars is exact and ignores the locale (the
// window program sets one).
double round2_by_text(double value) {
    std::array<char, 400> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::fixed, 2);
    if (ec != std::errc{})
        return value;
    double rounded = 0;
    std::from_chars(buffer.data(), end, rounded);
    return rounded;
}

std::string valid(std::string_view text) {
    if (core::text::is_valid_utf8(text))
        return std::string(text);
    return core::text::make_valid_utf8(text);
}

Json word_array(const Word& word) {
    return Json::array({valid(word.text), round2(word.x0), round2(word.x1), round2(word.top),
                        round2(word.bottom)});
}

Json box_array(const Box& box) {
    return Json::array({round2(box.x0), round2(box.top), round2(box.x1), round2(box.bottom)});
}

// ---- reading JSON values ----

[[noreturn]] void malformed(std::string_view what) {
    throw MalformedDocument(std::string(what));
}

const Json& required(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        malformed(std::string("missing key '") + key + "'");
    return *it;
}

// An absent key means "the default"; null is a value of the wrong kind
// unless the key may hold it (see nullable_key).
const Json* optional_key(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return nullptr;
    return &*it;
}

// Absent and null both mean "the default": `ocr_confidence`, `error` and
// `producer` only.
const Json* nullable_key(const Json& object, const char* key) {
    const Json* value = optional_key(object, key);
    return value && value->is_null() ? nullptr : value;
}

int as_int(const Json& value, const char* what) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto n = value.get<uint64_t>();
            if (n <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                return static_cast<int>(n);
            }
        } else {
            auto n = value.get<int64_t>();
            if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) {
                return static_cast<int>(n);
            }
        }
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d >= std::numeric_limits<int>::min() &&
            d <= std::numeric_limits<int>::max()) {
            return static_cast<int>(d);
        }
    }
    malformed(std::string(what) + " is not a whole number");
}

double as_number(const Json& value, const char* what) {
    if (!value.is_number())
        malformed(std::string(what) + " is not a number");
    return value.get<double>();
}

std::string as_string(const Json& value, const char* what) {
    if (!value.is_string())
        malformed(std::string(what) + " is not a text");
    return value.get<std::string>();
}

bool as_bool(const Json& value, const char* what) {
    if (!value.is_boolean())
        malformed(std::string(what) + " is not true or false");
    return value.get<bool>();
}

const Json& as_array(const Json& value, const char* what) {
    if (!value.is_array())
        malformed(std::string(what) + " is not a list");
    return value;
}

Word word_from(const Json& value) {
    if (!value.is_array() || value.size() != 5)
        malformed("a word does not have five elements");
    return Word{as_string(value[0], "a word's text"), as_number(value[1], "a word's x0"),
                as_number(value[2], "a word's x1"), as_number(value[3], "a word's top"),
                as_number(value[4], "a word's bottom")};
}

Box box_from(const Json& value) {
    if (!value.is_array() || value.size() != 4)
        malformed("a box does not have four elements");
    return Box{as_number(value[0], "a box's x0"), as_number(value[1], "a box's top"),
               as_number(value[2], "a box's x1"), as_number(value[3], "a box's bottom")};
}

std::vector<Word> words_from(const Json& value, const char* what, std::size_t limit) {
    const Json& list = as_array(value, what);
    std::vector<Word> words;
    std::size_t count = std::min(list.size(), limit);
    words.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        words.push_back(word_from(list[i]));
    return words;
}

// ---- gzip ----

// Measured on readings of 17 and 36 pages: level 1 writes them in a sixth
// of level 9's time for files a fifth larger (levels 4 and 6 take a third
// and three quarters of its time). A reading is read back far more often
// than its few extra bytes cost, so the fast level is the one used.
constexpr int SAVE_LEVEL = Z_BEST_SPEED;

class Deflater {
public:
    Deflater() {
        if (deflateInit2(&m_stream, SAVE_LEVEL, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    z_stream* get() { return &m_stream; }

private:
    z_stream m_stream{};
};

class Inflater {
public:
    Inflater() {
        // 15 + 16: a gzip wrapper only, never raw or zlib data.
        if (inflateInit2(&m_stream, 15 + 16) != Z_OK)
            throw std::bad_alloc();
    }
    ~Inflater() { inflateEnd(&m_stream); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    z_stream* get() { return &m_stream; }

private:
    z_stream m_stream{};
};

// One gzip member at SAVE_LEVEL with no file name, a modification time of 0
// and an "unknown" operating system, so equal input gives equal bytes on
// every platform.
std::string gzip(std::string_view data) {
    Deflater deflater;
    z_stream* zs = deflater.get();
    gz_header header{};
    header.time = 0;
    header.os = 255;
    if (deflateSetHeader(zs, &header) != Z_OK)
        throw std::runtime_error("gzip header refused");

    std::string out;
    std::array<unsigned char, 64 * 1024> chunk{};
    std::size_t offset = 0;
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (zs->avail_in == 0 && offset < data.size()) {
            std::size_t n = std::min<std::size_t>(data.size() - offset, 1u << 30);
            zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
            zs->avail_in = static_cast<uInt>(n);
            offset += n;
        }
        zs->next_out = chunk.data();
        zs->avail_out = static_cast<uInt>(chunk.size());
        status = deflate(zs, offset < data.size() ? Z_NO_FLUSH : Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            throw std::runtime_error("gzip compression failed");
        }
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - zs->avail_out);
    }
    return out;
}

// The content of exactly one whole gzip member, or none for anything
// else: not gzip, damaged, cut short, followed by other bytes, or larger
// than `limit`.
std::optional<std::string> gunzip(std::string_view data, std::size_t limit) {
    Inflater inflater;
    z_stream* zs = inflater.get();
    zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs->avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::array<unsigned char, 64 * 1024> chunk{};
    for (;;) {
        zs->next_out = chunk.data();
        zs->avail_out = static_cast<uInt>(chunk.size());
        int status = inflate(zs, Z_NO_FLUSH);
        std::size_t produced = chunk.size() - zs->avail_out;
        if (out.size() + produced > limit)
            return std::nullopt;
        out.append(reinterpret_cast<const char*>(chunk.data()), produced);
        if (status == Z_STREAM_END)
            break;
        if (status != Z_OK)
            return std::nullopt;  // damaged, or cut short (Z_BUF_ERROR)
    }
    if (zs->avail_in != 0)
        return std::nullopt;
    return out;
}

}  // namespace

bool round2_hundredths(double value, int64_t& n) {
    const double magnitude = std::fabs(value);
    // Inside this range the product is far from overflow and underflow, so
    // fma gives its exact error, and below 2^52 every step here is exact.
    if (!(magnitude >= 1e-200 && magnitude < 1e13))
        return false;
    const double product = magnitude * 100.0;
    const double error = std::fma(magnitude, 100.0, -product);  // exact: m*100 = product + error
    const double whole = std::floor(product);
    const double above_half = (product - whole) - 0.5;  // exact
    // |error| is at most half a unit of the product, and above_half is a
    // whole number of units: only when it is 0 does the error decide.
    n = static_cast<int64_t>(whole);
    if (above_half > 0 || (above_half == 0 && error > 0) ||
        (above_half == 0 && error == 0 && n % 2 != 0))
        ++n;
    return true;
}

double round2(double value) {
    if (!std::isfinite(value) || value == 0)
        return value;
    // One correctly rounded division gives the double nearest to n / 100,
    // as reading the two-decimal text back does.
    if (int64_t n = 0; round2_hundredths(value, n))
        return std::copysign(static_cast<double>(n) / 100.0, value);
    return round2_by_text(value);
}

// ---- pages and documents ----

Json ParsedPage::to_dict() const {
    Json words_json = Json::array();
    for (const Word& word : words)
        words_json.push_back(word_array(word));
    Json object = Json::object();
    object["number"] = number;
    object["width"] = width;
    object["height"] = height;
    object["method"] = valid(method);
    object["text"] = valid(text);
    object["words"] = std::move(words_json);
    object["ocr_confidence"] = ocr_confidence ? Json(*ocr_confidence) : Json(nullptr);
    object["needs_ocr"] = needs_ocr;
    object["error"] = error ? Json(valid(*error)) : Json(nullptr);
    if (!covered.empty()) {
        Json boxes = Json::array();
        for (const Box& box : covered)
            boxes.push_back(box_array(box));
        object["covered"] = std::move(boxes);
    }
    if (!shown_words.empty()) {
        Json shown = Json::array();
        for (const Word& word : shown_words)
            shown.push_back(word_array(word));
        object["shown_words"] = std::move(shown);
    }
    return object;
}

ParsedPage ParsedPage::from_dict(const Json& value) {
    if (!value.is_object())
        malformed("a page is not an object");
    ParsedPage page;
    page.number = as_int(required(value, "number"), "a page's number");
    page.width = as_number(required(value, "width"), "a page's width");
    page.height = as_number(required(value, "height"), "a page's height");
    page.method = as_string(required(value, "method"), "a page's method");
    if (const Json* v = optional_key(value, "text"))
        page.text = as_string(*v, "a page's text");
    if (const Json* v = optional_key(value, "words")) {
        page.words = words_from(*v, "a page's words", std::numeric_limits<std::size_t>::max());
    }
    if (const Json* v = nullable_key(value, "ocr_confidence")) {
        page.ocr_confidence = as_number(*v, "a page's OCR confidence");
    }
    if (const Json* v = optional_key(value, "needs_ocr")) {
        page.needs_ocr = as_bool(*v, "a page's needs_ocr");
    }
    if (const Json* v = nullable_key(value, "error"))
        page.error = as_string(*v, "a page's error");
    if (const Json* v = optional_key(value, "covered")) {
        const Json& list = as_array(*v, "a page's covers");
        std::size_t count = std::min(list.size(), MAX_COVERED);
        for (std::size_t i = 0; i < count; ++i)
            page.covered.push_back(box_from(list[i]));
    }
    if (const Json* v = optional_key(value, "shown_words")) {
        page.shown_words = words_from(*v, "a page's shown words", MAX_SHOWN_WORDS);
    }
    return page;
}

std::string ParsedDocument::text() const {
    std::string out;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0)
            out += "\n\f\n";
        out += pages[i].text;
    }
    return out;
}

int ParsedDocument::ocr_pages() const {
    return static_cast<int>(std::count_if(
        pages.begin(), pages.end(), [](const ParsedPage& p) { return p.method == METHOD_OCR; }));
}

bool ParsedDocument::needs_ocr() const {
    return std::any_of(pages.begin(), pages.end(), [](const ParsedPage& p) { return p.needs_ocr; });
}

Json ParsedDocument::to_dict() const {
    Json pages_json = Json::array();
    for (const ParsedPage& page : pages)
        pages_json.push_back(page.to_dict());
    Json object = Json::object();
    object["version"] = version;
    object["sha256"] = valid(sha256);
    object["page_count"] = page_count;
    object["encrypted"] = encrypted;
    object["producer"] = valid(producer);
    object["pages"] = std::move(pages_json);
    return object;
}

ParsedDocument ParsedDocument::from_dict(const Json& value) {
    if (!value.is_object())
        malformed("a document is not an object");
    ParsedDocument document;
    document.sha256 = as_string(required(value, "sha256"), "the document's sha256");
    document.page_count = as_int(required(value, "page_count"), "the document's page count");
    const Json& pages = as_array(required(value, "pages"), "the document's pages");
    document.pages.reserve(pages.size());
    for (const Json& page : pages)
        document.pages.push_back(ParsedPage::from_dict(page));
    if (const Json* v = optional_key(value, "encrypted")) {
        document.encrypted = as_bool(*v, "the document's encrypted flag");
    }
    document.version = 0;
    if (const Json* v = optional_key(value, "version")) {
        document.version = as_int(*v, "the document's version");
    }
    if (const Json* v = nullable_key(value, "producer")) {
        document.producer = as_string(*v, "the document's producer");
    }
    return document;
}

// ---- saved readings ----

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::filesystem::path cache_path(const std::filesystem::path& parsed_dir, std::string_view sha256) {
    if (!is_sha256_hex(sha256)) {
        throw std::invalid_argument("a parsed document is named by 64 lower-case hex digits");
    }
    return parsed_dir / (std::string(sha256) + ".json.gz");
}

std::string saved_form(const ParsedDocument& document, std::size_t* json_bytes) {
    const std::string json = core::json::write(document.to_dict());
    if (json_bytes != nullptr)
        *json_bytes = json.size();
    return gzip(json);
}

void ReadingsInHand::keep(const ParsedDocument& document, std::size_t json_bytes) {
    if (m_bytes + json_bytes > MAX_BYTES)
        return;
    const bool added = m_held.try_emplace(document.sha256, document, json_bytes).second;
    if (added)
        m_bytes += json_bytes;
}

std::optional<ParsedDocument> ReadingsInHand::take(const std::filesystem::path& parsed_dir,
                                                   std::string_view sha256) {
    if (auto at = m_held.find(sha256); at != m_held.end()) {
        ParsedDocument document = std::move(at->second.first);
        m_bytes -= at->second.second;
        m_held.erase(at);
        return document;
    }
    return load(parsed_dir, sha256);
}

std::filesystem::path save(const std::filesystem::path& parsed_dir,
                           const ParsedDocument& document) {
    std::filesystem::path target = cache_path(parsed_dir, document.sha256);
    std::filesystem::create_directories(parsed_dir);
    std::string compressed = saved_form(document);

    // Through ".parsed-{random}.tmp", made exclusively and owner-only, so a
    // reader never meets half a file and no other writer shares the name.
    core::AtomicFile file(target, ".parsed-");
    file.write(compressed);
    file.commit();
    return target;
}

std::optional<ParsedDocument> load(const std::filesystem::path& parsed_dir,
                                   std::string_view sha256) {
    if (!is_sha256_hex(sha256))
        return std::nullopt;
    try {
        const core::Result<std::string> read =
            core::read_file_limited(cache_path(parsed_dir, sha256), MAX_SAVED_BYTES);
        if (!read)
            return std::nullopt;
        std::optional<std::string> json_text = gunzip(*read, MAX_JSON_BYTES);
        if (!json_text)
            return std::nullopt;
        std::optional<Json> value = core::json::parse(*json_text);
        if (!value)
            return std::nullopt;
        ParsedDocument document = ParsedDocument::from_dict(*value);
        if (document.version != PARSER_VERSION || document.sha256 != sha256)
            return std::nullopt;
        return document;
    } catch (const std::exception&) {
        // A missing, unreadable or foreign file all mean "read it again".
        return std::nullopt;
    }
}

}  // namespace corvane::parser
