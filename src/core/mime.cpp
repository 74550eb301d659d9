/*
 * Turns raw mail bytes into a tree of parts and reads headers, text and the body to show from it.
 * parse() fills one Impl with the GMime message and its parts, which point into that message and
 * so are usable only while that Impl lives. Header calls on the message go to its root part, and
 * walk() and body_part() go through the tree with their own stack instead of recursion. text()
 * takes a leaf's bytes from content() and converts them to UTF-8 by the declared charset, using
 * ICU when that is neither UTF-8 nor ASCII.
 */
#include "core/mime.hpp"

#include <climits>
#include <utility>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "core/mime_gmime.hpp"
#include "core/text.hpp"

namespace corvane::core {

namespace mime_fields {

std::optional<std::string> find_parameter(const std::vector<MimeParameter>& list,
                                          std::string_view name) {
    // Only the wanted name is lowered, so the list must already hold lower-case names to match.
    // The first of several duplicates wins.
    std::string wanted = text::ascii_lower(name);
    for (const auto& p : list) {
        if (p.name == wanted)
            return p.value;
    }
    return std::nullopt;
}

// Lowers both names before comparing, and keeps repeated fields in their header order.
std::vector<std::string> values_of(const std::vector<MimeHeader>& headers, std::string_view name,
                                   bool raw) {
    std::string wanted = text::ascii_lower(name);
    std::vector<std::string> out;
    for (const auto& h : headers) {
        if (text::ascii_lower(h.name) == wanted)
            out.push_back(raw ? h.raw_value : h.value);
    }
    return out;
}

}  // namespace mime_fields

namespace {

using mime_fields::find_parameter;
using mime_fields::values_of;

struct ConverterClose {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// ICU calls this for input it cannot convert. Clearing the error lets the conversion carry on
// after the bad sequence, which leaves one U+FFFD in the output; with the error left set, the
// whole conversion would fail.
void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR)
        return;  // reset, close or clone: nothing to write
    *error = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

// Gives no value when ICU does not know the charset or fails; malformed bytes alone do not cause
// that, as they become replacement characters.
std::optional<std::string> decode_charset(const std::string& bytes, const std::string& charset) {
    std::string name = text::ascii_lower(text::trim(charset));
    if (name == "utf-8" || name == "utf8")
        return text::make_valid_utf8(bytes);
    // Each byte from 0x80 up becomes its own U+FFFD, so the bytes 63 C3 A9 give "c" and two
    // replacement characters.
    if (name == "us-ascii" || name == "ascii") {
        std::string out;
        out.reserve(bytes.size());
        for (char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                out += "\xEF\xBF\xBD";
        }
        return out;
    }
    // ICU takes the length as int32_t, so a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterClose> converter(ucnv_open(name.c_str(), &error));
    if (U_FAILURE(error) || !converter)
        return std::nullopt;
    ucnv_setToUCallBack(converter.get(), to_replacement, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error))
        return std::nullopt;
    icu::UnicodeString decoded(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(),
                               error);
    if (U_FAILURE(error) || decoded.isBogus())
        return std::nullopt;
    std::string out;
    decoded.toUTF8String(out);
    return text::make_valid_utf8(out);
}

}  // namespace

// ---- MimePart ---------------------------------------------------------------

std::optional<std::string> MimePart::type_parameter(std::string_view name) const {
    return find_parameter(m_type_parameters, name);
}

// An empty charset parameter counts as absent, so text() falls back to its default for both.
std::optional<std::string> MimePart::charset() const {
    auto value = type_parameter("charset");
    if (!value || value->empty())
        return std::nullopt;
    return text::ascii_lower(*value);
}

std::vector<std::string> MimePart::header_values(std::string_view name) const {
    return values_of(m_headers, name, false);
}

std::vector<std::string> MimePart::raw_header_values(std::string_view name) const {
    return values_of(m_headers, name, true);
}

// Multipart and message parts have no bytes of their own here, so text() gives no value for them
// either.
std::optional<std::string> MimePart::content() const {
    if (m_kind != Kind::leaf)
        return std::nullopt;
    std::optional<std::string> content;
    corvane_mime_content(m_object, content);
    return content;
}

std::optional<std::string> MimePart::text() const {
    auto bytes = content();
    if (!bytes)
        return std::nullopt;
    return decode_charset(*bytes, charset().value_or("us-ascii"));
}

// ---- MimeMessage -------------------------------------------------------------

struct MimeMessage::Impl {
    // The GMimeMessage the parts point into, released by the mail part.
    void* message = nullptr;
    // Destroyed after the destructor body has released the message, so a part's own destructor
    // must not touch the object it points to.
    std::vector<std::unique_ptr<MimePart>> parts;  // parts[0] is the root

    Impl() = default;
    // A copy would release the same message a second time.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (message != nullptr)
            corvane_mime_release(message);
    }
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from message has no Impl and must not be read.
MimeMessage::MimeMessage(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MimeMessage::MimeMessage(MimeMessage&&) noexcept = default;
MimeMessage& MimeMessage::operator=(MimeMessage&&) noexcept = default;
MimeMessage::~MimeMessage() = default;

MimeMessage MimeMessage::parse(std::string_view bytes) {
    auto impl = std::make_unique<Impl>();
    impl->message = corvane_mime_parse(bytes, impl->parts);
    return MimeMessage(std::move(impl));
}

const std::vector<MimeHeader>& MimeMessage::headers() const {
    return root().headers();
}

std::vector<std::string> MimeMessage::header_values(std::string_view name) const {
    return root().header_values(name);
}

std::vector<std::string> MimeMessage::raw_header_values(std::string_view name) const {
    return root().raw_header_values(name);
}

// Needs at least one entry in parts, which parse() relies on corvane_mime_parse to supply.
const MimePart& MimeMessage::root() const {
    return *m_impl->parts.front();
}

// Lists a parent before its children, and siblings in order. Children are pushed in reverse so
// that the first is popped first: a root holding A and B, with A1 inside A, gives root, A, A1, B.
std::vector<const MimePart*> MimeMessage::walk() const {
    std::vector<const MimePart*> out;
    std::vector<const MimePart*> stack{&root()};
    while (!stack.empty()) {
        const MimePart* part = stack.back();
        stack.pop_back();
        out.push_back(part);
        const auto& children = part->children();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back(*it);
    }
    return out;
}

// Returns the first plain text part in document order, or else the first HTML one, or null. An
// HTML part is only remembered, since a plain one may follow: HTML then plain in one multipart
// gives the plain part. Attachments and enclosed messages are skipped with everything under them,
// so their text is never taken for the body.
const MimePart* MimeMessage::body_part() const {
    const MimePart* html = nullptr;
    std::vector<const MimePart*> stack{&root()};
    while (!stack.empty()) {
        const MimePart* part = stack.back();
        stack.pop_back();
        if (part->is_attachment() || part->kind() == MimePart::Kind::message)
            continue;
        if (part->kind() == MimePart::Kind::multipart) {
            const auto& children = part->children();
            // Only one child of a related group is followed, the one named by "start" or else the
            // first; its siblings are never considered as the body.
            if (part->subtype() == "related") {
                if (children.empty())
                    continue;
                const MimePart* start = children.front();
                if (auto wanted = part->type_parameter("start")) {
                    // The brackets come off so that "<a@b>" is compared as "a@b". An id that
                    // matches no child leaves the first child chosen.
                    std::string id = text::trim(*wanted);
                    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
                        id = id.substr(1, id.size() - 2);
                    for (const MimePart* child : children) {
                        if (child->content_id() == id) {
                            start = child;
                            break;
                        }
                    }
                }
                stack.push_back(start);
                continue;
            }
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                stack.push_back(*it);
            continue;
        }
        if (part->type() != "text")
            continue;
        if (part->subtype() == "plain")
            return part;
        if (part->subtype() == "html" && html == nullptr)
            html = part;
    }
    return html;
}

// ---- Addresses and dates -----------------------------------------------------

std::vector<MimeAddress> parse_address_list(std::string_view value) {
    std::vector<MimeAddress> out;
    corvane_mime_addresses(value, out);
    return out;
}

std::vector<MimeHeader> read_header_fields(std::string_view bytes) {
    std::vector<MimeHeader> fields;
    corvane_mime_header_fields(bytes, fields);
    return fields;
}

// The result stays empty unless corvane_mime_date sets it.
std::optional<OffsetTime> parse_mail_date(std::string_view value) {
    std::optional<OffsetTime> date;
    corvane_mime_date(value, date);
    return date;
}

}  // namespace corvane::core
