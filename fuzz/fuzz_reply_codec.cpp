// The worker's reply reader (simdjson, and by hand for the writer's own
// text) against the tree reading of the same bytes (nlohmann, then
// checked_parse). Whatever the reader takes, the tree
// takes the same way; a reply the tree takes and the reader refuses must
// carry one of the forms the reader refuses on purpose: a byte order mark,
// a key given twice, a key a document or page does not have, or a number
// of more than 19 characters that no double holds.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json.hpp"
#include "parser/frames.hpp"
#include "parser/reply_codec.hpp"
#include "parser/worker.hpp"

namespace {

namespace parser = corvane::parser;
using Json = corvane::core::json::Json;

// Looks for the forms the reader refuses on purpose, following where in
// the reply each object lies.
class Leniencies : public nlohmann::json_sax<Json> {
public:
    bool found = false;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t& token) override {
        double d = 0;
        if (token.size() > 19 &&
            std::from_chars(token.data(), token.data() + token.size(), d).ec != std::errc{})
            found = true;
        return value();
    }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }

    bool start_object(std::size_t) override {
        Place place = Place::other;
        if (!m_stack.empty()) {
            const Level& parent = m_stack.back();
            if (parent.place == Place::top && parent.index == 1)
                place = Place::outcome;
            else if (parent.place == Place::outcome && parent.key == "document")
                place = Place::document;
            else if (parent.place == Place::pages)
                place = Place::page;
        }
        value();
        m_stack.push_back({place});
        return true;
    }
    bool key(string_t& name) override {
        Level& level = m_stack.back();
        if (!level.keys.insert(name).second)
            found = true;
        if ((level.place == Place::document && !known(name, DOCUMENT_KEYS)) ||
            (level.place == Place::page && !known(name, PAGE_KEYS)))
            found = true;
        level.key = name;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Place place = m_stack.empty() ? Place::top : Place::other;
        if (!m_stack.empty() && m_stack.back().place == Place::document &&
            m_stack.back().key == "pages")
            place = Place::pages;
        value();
        m_stack.push_back({place});
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Place { other, top, outcome, document, pages, page };
    struct Level {
        Place place;
        std::set<std::string> keys{};
        std::string key{};
        std::size_t index = 0;  // in an array: the next element
    };
    static constexpr std::string_view DOCUMENT_KEYS[] = {"version",   "sha256",   "page_count",
                                                         "encrypted", "producer", "pages"};
    static constexpr std::string_view PAGE_KEYS[] = {
        "number",         "width",     "height", "method",  "text",       "words",
        "ocr_confidence", "needs_ocr", "error",  "covered", "shown_words"};

    template <std::size_t N>
    static bool known(std::string_view name, const std::string_view (&keys)[N]) {
        for (std::string_view k : keys) {
            if (k == name)
                return true;
        }
        return false;
    }

    // Counts an element of the array it lies in.
    bool value() {
        if (!m_stack.empty())
            ++m_stack.back().index;
        return true;
    }

    std::vector<Level> m_stack;
};

bool same(const parser::ParseOutcome& a, const parser::ParseOutcome& b) {
    return a.status == b.status && a.document == b.document && a.page_count == b.page_count &&
           a.error == b.error && a.password_index == b.password_index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    parser::ParseRequest request;
    request.sha256 = std::string(64, 'a');
    request.passwords = {"one"};
    // The general reading, checked against the tree below; the reading of
    // the writer's own text takes only what that one takes, the same way.
    const std::optional<parser::ParseOutcome> read =
        parser::reply_codec::decode_any_form(request, body);
    const std::optional<parser::ParseOutcome> writer =
        parser::reply_codec::decode_writer_form(request, body);
    if (writer && !(read && same(*writer, *read)))
        std::abort();

    const parser::frames::Frame frame = parser::frames::decode_body(body);
    const Json& m = frame.message;
    if (frame.kind != parser::frames::Received::message || !m.is_array() || m.size() != 2 ||
        m[0] != "result" || !m[1].is_object()) {
        // Not a reply the tree would check: the reader takes none either.
        if (read)
            std::abort();
        return 0;
    }
    const parser::ParseOutcome tree = parser::checked_parse(request, m[1]);
    if (read) {
        if (!same(*read, tree))
            std::abort();
        return 0;
    }
    // The worker's outcome for a refused reply.
    parser::ParseOutcome refused;
    refused.status = std::string(parser::STATUS_PARSE_FAILED);
    refused.error = std::string(parser::BAD_REPLY);
    if (same(tree, refused))
        return 0;
    Leniencies leniencies;
    const bool bom = body.substr(0, 3) == "\xEF\xBB\xBF";
    Json::sax_parse(bom ? body.substr(3) : body, &leniencies);
    if (!bom && !leniencies.found)
        std::abort();
    return 0;
}
