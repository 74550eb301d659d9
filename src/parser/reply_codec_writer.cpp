// The reading reply written straight from the structs.
#include "parser/reply_codec.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The tree form's own shortest-digits writer, so numbers match it exactly.
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"
#include "parser/frames.hpp"

namespace corvane::parser::reply_codec {

namespace {

class Writer {
public:
    std::string out;

    void raw(std::string_view text) { out.append(text); }
    void raw(char c) { out.push_back(c); }

    // As nlohmann's dump writes a string without ensure_ascii: for valid
    // UTF-8 that is our own writer's form.
    void string(std::string_view s) {
        if (core::text::is_valid_utf8(s)) {
            core::json::append_string(out, s);
            return;
        }
        // Its replacement of bad bytes is its own: let it do it.
        out += core::json::Json(std::string(s))
                   .dump(-1, ' ', false, core::json::Json::error_handler_t::replace);
    }

    // Text the tree form makes valid before writing.
    void valid_string(std::string_view s) {
        if (core::text::is_valid_utf8(s))
            core::json::append_string(out, s);
        else
            core::json::append_string(out, core::text::make_valid_utf8(s));
    }

    void number(double value) {
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
        std::array<char, 64> buffer{};
        char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    }

    // A value round2 gave: the shortest text of such a number is its two
    // decimals without trailing zeros ("12.5", "12.0"), written here without
    // the general shortest-digits search. Anything else takes that search.
    void rounded(double value) {
        const double magnitude = std::fabs(value);
        if (!(magnitude < 1e13)) {
            number(value);
            return;
        }
        const long long n = std::llround(magnitude * 100.0);
        if (static_cast<double>(n) / 100.0 != magnitude) {
            number(value);
            return;
        }
        std::array<char, 24> buffer{};
        char* p = buffer.data();
        if (std::signbit(value))
            *p++ = '-';
        p = std::to_chars(p, buffer.data() + buffer.size(), n / 100).ptr;
        *p++ = '.';
        const int cents = static_cast<int>(n % 100);
        *p++ = static_cast<char>('0' + cents / 10);
        if (cents % 10 != 0)
            *p++ = static_cast<char>('0' + cents % 10);
        out.append(buffer.data(), static_cast<std::size_t>(p - buffer.data()));
    }

    void number(int value) {
        std::array<char, 16> buffer{};
        auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
        out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    }

    void boolean(bool value) { out += value ? "true" : "false"; }

    void key(std::string_view name, bool first = false) {
        if (!first)
            out.push_back(',');
        out.push_back('"');
        out.append(name);
        out += "\":";
    }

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
        if (value)
            number(*value);
        else
            raw("null");
    }
};

}  // namespace

std::string encode_parse_result(const ParseOutcome& outcome) {
    Writer w;
    w.out.assign(frames::HEADER_BYTES, '\0');
    w.raw("[\"result\",{");
    w.key("status", true);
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
    const std::size_t body = w.out.size() - frames::HEADER_BYTES;
    if (body > frames::MAX_MESSAGE_BYTES)
        throw frames::FrameTooLarge();
    w.out.replace(0, frames::HEADER_BYTES, frames::header(static_cast<std::uint32_t>(body)));
    return std::move(w.out);
}

}  // namespace corvane::parser::reply_codec
