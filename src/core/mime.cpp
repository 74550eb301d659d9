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
    std::string wanted = text::ascii_lower(name);
    for (const auto& p : list) {
        if (p.name == wanted)
            return p.value;
    }
    return std::nullopt;
}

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

void to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* error) {
    if (reason > UCNV_IRREGULAR)
        return;  // reset, close or clone: nothing to write
    *error = U_ZERO_ERROR;
    const UChar replacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, error);
}

std::optional<std::string> decode_charset(const std::string& bytes, const std::string& charset) {
    std::string name = text::ascii_lower(text::trim(charset));
    if (name == "utf-8" || name == "utf8")
        return text::make_valid_utf8(bytes);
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
    std::vector<std::unique_ptr<MimePart>> parts;  // parts[0] is the root

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (message != nullptr)
            corvane_mime_release(message);
    }
};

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

const MimePart& MimeMessage::root() const {
    return *m_impl->parts.front();
}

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
            if (part->subtype() == "related") {
                if (children.empty())
                    continue;
                const MimePart* start = children.front();
                if (auto wanted = part->type_parameter("start")) {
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

// ---- Header blocks alone ---------------------------------------------------

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A field's name ends at its colon or at white space, which may only stand
// before the colon.
bool ends_name(char c) {
    return c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// One field as GMime's parser keeps it: the raw value runs to the end of the
// field's last line, its line break included, and stops at a NUL.
MimeHeader header_from(const std::string& name, std::string raw) {
    raw.resize(std::min(raw.size(), raw.find('\0')));
    GMimeParserOptions* options = parser_options();
    char* unfolded = g_mime_utils_header_unfold(raw.c_str());
    char* decoded = g_mime_utils_header_decode_text(options, unfolded);
    std::string value = text::trim(utf8(decoded));
    g_free(decoded);
    g_free(unfolded);
    if (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    return MimeHeader{utf8(name.c_str()), std::move(raw), std::move(value)};
}

}  // namespace

std::vector<MimeHeader> read_header_fields(std::string_view bytes) {
    if (bytes.empty())
        throw MimeError("no header could be read");
    std::vector<MimeHeader> out;
    std::optional<std::string> name;  // the field being read
    std::string raw;
    bool any = false;  // a line was passed over before the first field
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(at, next - at);  // with its line break
        at = next;
        if (line == "\n" || line == "\r\n" || line == "\r")
            break;
        if (is_blank(line.front())) {
            if (!name && out.empty())
                throw MimeError("no header could be read");
            if (name)
                raw.append(line);
            continue;
        }
        if (name) {
            out.push_back(header_from(*name, std::move(raw)));
            name.reset();
            raw.clear();
        }
        std::size_t colon = 0;
        while (colon < line.size() && !ends_name(line[colon]))
            ++colon;
        std::size_t name_end = colon;
        while (colon < line.size() && is_blank(line[colon]))
            ++colon;
        const bool field = colon < line.size() && line[colon] == ':';
        if (out.empty() && (!field || name_end == 0)) {
            // Before any field, only a mailbox's "From " line may stand.
            if (any || !line.starts_with("From "))
                throw MimeError("no header could be read");
            any = true;
            continue;
        }
        // A line that is no field is passed over with its continuations.
        if (!field)
            continue;
        name = std::string(line.substr(0, name_end));
        raw = std::string(line.substr(colon + 1));
    }
    if (name)
        out.push_back(header_from(*name, std::move(raw)));
    return out;
}

// ---- Addresses and dates -----------------------------------------------------

std::vector<MimeAddress> parse_address_list(std::string_view value) {
    std::vector<MimeAddress> out;
    corvane_mime_addresses(value, out);
    return out;
}

std::optional<OffsetTime> parse_mail_date(std::string_view value) {
    std::optional<OffsetTime> date;
    corvane_mime_date(value, date);
    return date;
}

}  // namespace corvane::core
