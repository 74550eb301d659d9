/*
 * Turns mail bytes into plain C++ values through GMime and hands them out by C entry points that
 * fill reference parameters. Parsing has GMime build a message, then one recursive pass copies
 * headers, types and names into nodes, each keeping a bare pointer to its GMime object. Bodies are
 * not copied then: content is decoded on request through that pointer, so the message handle must
 * outlive every such request. The header-only reader splits lines itself and uses GMime just to
 * unfold and decode values. Whatever starts from text reaches parser_options before its first
 * GMime call, since that is where GMime is initialised.
 */
#include "core/mime_gmime.hpp"

#include <algorithm>
#include <utility>

#include <gmime/gmime.h>

#include "core/base64.hpp"
#include "core/text.hpp"

namespace corvane::core {

namespace {

using mime_fields::find_parameter;
using mime_fields::values_of;

// Containers nested deeper than this are kept without their parts, so a
// hostile message cannot run the walks out of stack.
constexpr int MAX_DEPTH = 64;

// Gives up one reference; the object is destroyed only when GMime holds no other.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p != nullptr)
            g_object_unref(p);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Needs no null test: unique_ptr does not call its deleter on a null pointer.
struct DateTimeUnref {
    void operator()(GDateTime* p) const { g_date_time_unref(p); }
};

// GMime is set up once per process and never shut down: parts handed out
// may outlive any one caller.
GMimeParserOptions* parser_options() {
    // A local static is initialised once even when several threads arrive together; after that all
    // of them share this object and only read it.
    static GMimeParserOptions* options = [] {
        g_mime_init();
        GMimeParserOptions* o = g_mime_parser_options_new();
        // Real mail breaks the standards in well-known ways (encoded words
        // inside quoted names, unquoted parameters); read it as mail
        // clients do.
        g_mime_parser_options_set_rfc2047_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
        // The order matters: nearly any bytes read as windows-1252, so with that first UTF-8 would
        // hardly get a turn, and the bytes C3 A9 would come out as two characters instead of one.
        // The null ends the list.
        static const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(o, fallback);
        return o;
    }();
    return options;
}

// Null becomes empty, so results of GMime's getters can be passed in unchecked; afterwards a
// missing value and an empty one look the same.
std::string utf8(const char* s) {
    if (s == nullptr)
        return {};
    return text::make_valid_utf8(s);
}

std::optional<std::string> non_empty(std::string s) {
    if (s.empty())
        return std::nullopt;
    return s;
}

// Refuses controls, space, DEL, non-ASCII bytes and the listed separators. The slash is one of
// these, so valid_media_type has to step over the one between type and subtype.
bool is_token_char(char c) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// "type/subtype" made of RFC 2045 tokens, before any parameter.
bool valid_media_type(std::string_view value) {
    std::string_view head = value.substr(0, value.find(';'));
    std::string trimmed = text::trim(head);
    auto slash = trimmed.find('/');
    // Refuses "text", "/plain" and "text/". A second slash, as in "text/plain/x", gets past here
    // and fails in the loop below, where only the first slash is excused.
    if (slash == std::string::npos || slash == 0 || slash + 1 == trimmed.size())
        return false;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (i != slash && !is_token_char(trimmed[i]))
            return false;
    }
    return true;
}

// List order and repeated names are kept, so a look-up can settle on the first of them. Values are
// trimmed here, which makes one of mere spaces count as empty later.
std::vector<MimeParameter> parameters_of(GMimeParamList* list) {
    std::vector<MimeParameter> out;
    if (list == nullptr)
        return out;
    int count = g_mime_param_list_length(list);
    for (int i = 0; i < count; ++i) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
        if (p == nullptr || g_mime_param_get_name(p) == nullptr)
            continue;
        out.push_back(MimeParameter{text::ascii_lower(utf8(g_mime_param_get_name(p))),
                                    text::trim(utf8(g_mime_param_get_value(p)))});
    }
    return out;
}

// Pairs each field with its offset in the message, the key headers_of sorts by.
void append_headers(GMimeHeaderList* list, std::vector<std::pair<gint64, MimeHeader>>& out) {
    if (list == nullptr)
        return;
    int count = g_mime_header_list_get_count(list);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (h == nullptr)
            continue;
        std::string raw = g_mime_header_get_raw_value(h) ? g_mime_header_get_raw_value(h) : "";
        // Takes off one line break, "\r\n" or "\n", and leaves those inside a folded value: "
        // a\r\n b\r\n" becomes " a\r\n b".
        if (!raw.empty() && raw.back() == '\n')
            raw.pop_back();
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        out.emplace_back(g_mime_header_get_offset(h),
                         MimeHeader{utf8(g_mime_header_get_name(h)), std::move(raw),
                                    text::trim(utf8(g_mime_header_get_value(h)))});
    }
}

// The fields of the given lists in the order the message holds them: GMime
// keeps a message's own fields apart from its top part's Content-* fields.
std::vector<MimeHeader> headers_of(GMimeHeaderList* first, GMimeHeaderList* second) {
    std::vector<std::pair<gint64, MimeHeader>> all;
    append_headers(first, all);
    append_headers(second, all);
    // Fields at offsets 0 and 60 in the first list and 20 in the second come out as 0, 20, 60.
    // Being stable, the sort leaves fields with equal offsets in list order, the message's own
    // first.
    std::stable_sort(all.begin(), all.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MimeHeader> out;
    out.reserve(all.size());
    for (auto& [offset, header] : all)
        out.push_back(std::move(header));
    return out;
}

}  // namespace

struct MimePart::Build {
    // Owns every node. Each is allocated on its own, so the bare parent and child pointers stay
    // good while the vector grows and when it is moved.
    std::vector<std::unique_ptr<MimePart>>& parts;

    // `object` is a part of the tree, or none for a message without a body;
    // `message` is set for the top part of a message, whose own header
    // fields come first.
    MimePart* make(GMimeObject* object, GMimeMessage* message, const MimePart* parent, int depth) {
        // The node is stored before its children are made, which puts the root first and each
        // parent ahead of its parts. make_unique could not reach the private constructor.
        parts.push_back(std::unique_ptr<MimePart>(new MimePart()));
        MimePart* part = parts.back().get();
        part->m_parent = parent;
        part->m_object = object;
        // Must be filled before describe runs, because describe looks up the declared Content-Type
        // in these headers.
        part->m_headers =
            headers_of(message ? g_mime_object_get_header_list(GMIME_OBJECT(message)) : nullptr,
                       object ? g_mime_object_get_header_list(object) : nullptr);
        // A message without a body still gets its header fields; the node stays a text/plain leaf
        // by its member defaults.
        if (object == nullptr)
            return part;

        describe(*part, object);
        // The root is at depth 0, so nodes exist down to depth 64. A leaf there keeps its object
        // and its content can still be read; a container there is left with neither object nor
        // children.
        if (depth >= MAX_DEPTH) {
            if (part->m_kind != Kind::leaf)
                part->m_object = nullptr;
            return part;
        }
        if (part->m_kind == Kind::multipart) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i) {
                GMimeObject* child = g_mime_multipart_get_part(multipart, i);
                if (child != nullptr)
                    part->m_children.push_back(make(child, nullptr, part, depth + 1));
            }
        } else if (part->m_kind == Kind::message) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner != nullptr) {
                // Passing the inner message along gives the child that message's whole header
                // block. A node is made even when the inner message has no body part. Attached
                // messages use up the same depth limit as multiparts.
                part->m_children.push_back(
                    make(g_mime_message_get_mime_part(inner), inner, part, depth + 1));
            }
        }
        return part;
    }

    // The kind follows the class of object GMime built, not the declared type, so the casts in
    // make always fit.
    static void describe(MimePart& part, GMimeObject* object) {
        if (GMIME_IS_MULTIPART(object))
            part.m_kind = Kind::multipart;
        else if (GMIME_IS_MESSAGE_PART(object))
            part.m_kind = Kind::message;
        else
            part.m_kind = Kind::leaf;

        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (type != nullptr) {
            part.m_type = text::ascii_lower(utf8(g_mime_content_type_get_media_type(type)));
            part.m_subtype = text::ascii_lower(utf8(g_mime_content_type_get_media_subtype(type)));
            part.m_type_parameters = parameters_of(g_mime_content_type_get_parameters(type));
        }
        // GMime makes an unreadable Content-Type application/octet-stream;
        // MIME says such a part is text/plain.
        auto declared = values_of(part.m_headers, "content-type", false);
        // Only a leaf that declares a type is corrected: "Content-Type: text" has no slash and
        // becomes text/plain. With no such field GMime's own default stands, as a digest's parts
        // need. Parameters already read are kept.
        if (part.m_kind == Kind::leaf && !declared.empty() && !valid_media_type(declared.front())) {
            part.m_type = "text";
            part.m_subtype = "plain";
        }
        // Both halves are replaced together, so a default is never joined to half of a declared
        // type.
        if (part.m_type.empty() || part.m_subtype.empty()) {
            part.m_type = "text";
            part.m_subtype = "plain";
        }

        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
        if (disposition != nullptr) {
            std::string value = text::ascii_lower(
                text::trim(utf8(g_mime_content_disposition_get_disposition(disposition))));
            // A blank value leaves the disposition unset, yet its parameters are still read, so a
            // filename given there is not lost.
            part.m_disposition = non_empty(std::move(value));
            part.m_disposition_parameters =
                parameters_of(g_mime_content_disposition_get_parameters(disposition));
        }

        if (const char* id = g_mime_object_get_content_id(object))
            part.m_content_id = non_empty(text::trim(utf8(id)));

        // An empty filename counts as missing: filename="" beside name="a.pdf" gives "a.pdf".
        auto name = find_parameter(part.m_disposition_parameters, "filename");
        if (!name || name->empty())
            name = find_parameter(part.m_type_parameters, "name");
        if (name)
            part.m_filename = non_empty(text::trim(*name));
    }
};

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
    // Without a NUL, find gives npos and the size stays as it is. Cutting here keeps raw_value in
    // step with the decoded value, which is read from a C string and would end there anyway.
    raw.resize(std::min(raw.size(), raw.find('\0')));
    GMimeParserOptions* options = parser_options();
    // Unfolding comes first, so the decoder sees one line. Both calls return new strings that must
    // go back through g_free, after the result has been copied into value.
    char* unfolded = g_mime_utils_header_unfold(raw.c_str());
    char* decoded = g_mime_utils_header_decode_text(options, unfolded);
    std::string value = text::trim(utf8(decoded));
    g_free(decoded);
    g_free(unfolded);
    // The same trimming as in append_headers, so both ways of reading a block give equal raw
    // values.
    if (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    if (!raw.empty() && raw.back() == '\r')
        raw.pop_back();
    return MimeHeader{utf8(name.c_str()), std::move(raw), std::move(value)};
}

// Groups are replaced by their members and their own names dropped. The top list is depth 0; lists
// deeper than 4 are left out, which bounds the recursion.
void collect_addresses(InternetAddressList* list, std::vector<MimeAddress>& out, int depth) {
    if (list == nullptr || depth > 4)
        return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (address == nullptr)
            continue;
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                              out, depth + 1);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            out.push_back(MimeAddress{text::trim(utf8(internet_address_get_name(address))),
                                      text::trim(utf8(internet_address_mailbox_get_addr(
                                          INTERNET_ADDRESS_MAILBOX(address))))});
        }
    }
}

// read_header_fields (mime.hpp), into `out`.
void read_fields(std::string_view bytes, std::vector<MimeHeader>& out) {
    if (bytes.empty())
        throw MimeError("no header could be read");
    out.clear();
    // A field stays here until a later line shows that it has ended, since continuations may
    // follow. In "A: x\n y\nB: z\n", raw grows to " x\n y\n" before the line of B sends A out.
    std::optional<std::string> name;  // the field being read
    std::string raw;
    bool any = false;  // a line was passed over before the first field
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t end = bytes.find('\n', at);
        // A last line without a line break runs to the end of the input. Each line holds at least
        // one byte, so line.front() below is valid.
        std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(at, next - at);  // with its line break
        at = next;
        if (line == "\n" || line == "\r\n" || line == "\r")
            break;
        if (is_blank(line.front())) {
            // While the first field is being read `out` is still empty, so `name` is tested as
            // well; otherwise its continuation would be refused.
            if (!name && out.empty())
                throw MimeError("no header could be read");
            if (name)
                raw.append(line);
            continue;
        }
        // Has to come before the check on `out` below: once the first field is stored there, a
        // later line that is no field is passed over instead of refusing the whole block.
        if (name) {
            out.push_back(header_from(*name, std::move(raw)));
            name.reset();
            raw.clear();
        }
        std::size_t colon = 0;
        while (colon < line.size() && !ends_name(line[colon]))
            ++colon;
        // For "Subject : x" the name ends at 7 and the colon is found at 8. In "Subject x: y" the
        // blank is followed by "x", so the line is no field.
        std::size_t name_end = colon;
        while (colon < line.size() && is_blank(line[colon]))
            ++colon;
        const bool field = colon < line.size() && line[colon] == ':';
        if (out.empty() && (!field || name_end == 0)) {
            // Before any field, only a mailbox's "From " line may stand.
            if (any || !line.starts_with("From "))
                throw MimeError("no header could be read");
            // Only one such line is let through; a second before any field is refused even if it
            // starts the same way.
            any = true;
            continue;
        }
        // A line that is no field is passed over with its continuations.
        if (!field)
            continue;
        name = std::string(line.substr(0, name_end));
        raw = std::string(line.substr(colon + 1));
    }
    // The loop stores a field only on meeting the next line, so the last one is still waiting
    // here, whether an empty line or the end of the input stopped the reading.
    if (name)
        out.push_back(header_from(*name, std::move(raw)));
}

}  // namespace

}  // namespace corvane::core

// `parts` should come in empty, since nodes are appended and the root is expected first. Ownership
// passes to the caller only at the final release(), so a throw while the tree is built still frees
// the message.
void* corvane_mime_parse(std::string_view bytes,
                         std::vector<std::unique_ptr<corvane::core::MimePart>>& parts) {
    using namespace corvane::core;
    GMimeParserOptions* options = parser_options();
    // The memory stream keeps its own copy of the bytes.
    GObjectPtr<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.data(), static_cast<size_t>(bytes.size())));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    if (!message)
        throw MimeError("no header could be read");
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    MimePart::Build{parts}.make(top, message.get(), nullptr, 0);
    return message.release();
}

void corvane_mime_release(void* message) noexcept {
    g_object_unref(message);
}

void corvane_mime_content(const void* object, std::optional<std::string>& content) {
    using namespace corvane::core;
    // Starts as an empty string, not as none: the early returns below mean there is nothing to
    // read, while none is kept for content that fails to decode.
    content = std::string();
    if (object == nullptr || !GMIME_IS_PART(object))
        return;
    GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(const_cast<void*>(object)));
    if (wrapper == nullptr)
        return;
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    // GMime's base64 decoder drops a last group sent without its padding,
    // cutting one or two bytes off the file; such bodies are read here.
    bool base64 = g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64;
    if (base64) {
        GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper);
        // An earlier call may have left the stream at its end; without the rewind, asking for the
        // same part again would give nothing. This copies the bytes still encoded.
        if (raw == nullptr || g_mime_stream_reset(raw) < 0 ||
            g_mime_stream_write_to_stream(raw, stream.get()) < 0) {
            content = std::nullopt;
            return;
        }
        GByteArray* encoded = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
        // "QUI" lacking its "=" is such a group and holds the two bytes "AB". The array belongs to
        // the local stream, so it is decoded before that goes.
        if (encoded != nullptr && encoded->len != 0)
            content = base64::decode_mail(
                std::string_view(reinterpret_cast<const char*>(encoded->data), encoded->len));
        return;
    }
    // For other encodings GMime undoes the transfer encoding as it writes.
    if (g_mime_data_wrapper_write_to_stream(wrapper, stream.get()) < 0) {
        content = std::nullopt;
        return;
    }
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // Copied by length, so NUL bytes in the content survive.
    if (array != nullptr && array->len != 0)
        content = std::string(reinterpret_cast<const char*>(array->data), array->len);
}

void corvane_mime_addresses(std::string_view text,
                            std::vector<corvane::core::MimeAddress>& addresses) {
    using namespace corvane::core;
    GMimeParserOptions* options = parser_options();
    // GMime needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(options, copy.c_str()));
    addresses.clear();
    // A list that could not be parsed is null and leaves `addresses` empty.
    collect_addresses(list.get(), addresses, 0);
}

void corvane_mime_header_fields(std::string_view bytes,
                                std::vector<corvane::core::MimeHeader>& fields) {
    corvane::core::read_fields(bytes, fields);
}

void corvane_mime_date(std::string_view text, std::optional<corvane::core::OffsetTime>& date) {
    using namespace corvane::core;
    parser_options();  // GMime set up
    std::string copy(text);
    std::unique_ptr<GDateTime, DateTimeUnref> parsed(g_mime_utils_header_decode_date(copy.c_str()));
    date = std::nullopt;
    if (!parsed)
        return;
    // GDateTime keeps years 1 to 9999, well inside a microsecond TimePoint.
    auto seconds = std::chrono::seconds(g_date_time_to_unix(parsed.get()));
    auto micros = std::chrono::microseconds(g_date_time_get_microsecond(parsed.get()));
    // The instant is already UTC, so the offset is stored beside it, not added. "Mon, 2 Jan 2006
    // 15:04:05 -0700" gives 1136239445 seconds and -420 minutes.
    auto offset = std::chrono::duration_cast<std::chrono::minutes>(
        std::chrono::microseconds(g_date_time_get_utc_offset(parsed.get())));
    date = OffsetTime{TimePoint(seconds + micros), offset};
}
