#pragma once
// The one MIME parser of the system, over GMime 3. Every message from a
// mail server is hostile: parsing never trusts names or declared types,
// every text it gives is valid UTF-8, and nothing here fails on a bad part
// (a value that cannot be read is none). Only a message with no header at
// all is refused.
//
// A parsed message is a tree of parts. Multipart containers hold their
// parts; an attached message (message/rfc822) holds one child, the top
// part of the message inside it. The top part of a message carries the
// message's whole header block, so `MimeMessage::headers()` and
// `root().headers()` are the same list. Containers nested more than 64
// deep are kept without their parts, so no walk can run out of stack.
//
// A message and its parts are used by one thread at a time; different
// messages may be used on different threads at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace corvane::core {

// The bytes are not a MIME message at all. `what()` is a short reason in
// lower case ("no header could be read"), for the caller's own line.
class MimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One header field, in the order the message holds it.
struct MimeHeader {
    std::string name;  // as written ("Reply-To", "reply-to"...)
    // The text after the colon exactly as written, folding kept, without
    // the line break that ends the field. Not necessarily UTF-8.
    std::string raw_value;
    // Unfolded, encoded words decoded, trimmed; valid UTF-8.
    std::string value;
};

// A Content-Type or Content-Disposition parameter, with RFC 2231
// continuations joined and charsets and encoded words decoded.
struct MimeParameter {
    std::string name;  // lower case
    std::string value;
};

// One mailbox of an address list. Groups are flattened into their members.
struct MimeAddress {
    std::string name;     // the display name, decoded; empty when none
    std::string address;  // as written, "local@domain" (may lack the "@")
};

class MimeMessage;

// One node of a message's part tree. Owned by its MimeMessage and valid as
// long as the message lives (moving the message keeps it valid).
class MimePart {
public:
    enum class Kind {
        leaf,       // a part with content of its own
        multipart,  // a multipart/* container
        message,    // an attached message: children() holds its top part
    };

    Kind kind() const { return m_kind; }

    // Lower-case media type and subtype. MIME's defaults stand in for a
    // missing or invalid Content-Type: text/plain (message/rfc822 inside
    // multipart/digest).
    const std::string& type() const { return m_type; }
    const std::string& subtype() const { return m_subtype; }
    // "type/subtype".
    std::string content_type() const { return m_type + "/" + m_subtype; }
    const std::vector<MimeParameter>& type_parameters() const { return m_type_parameters; }
    // The first Content-Type parameter of that name (any case), or none.
    std::optional<std::string> type_parameter(std::string_view name) const;

    // The Content-Disposition's lower-case value ("attachment", "inline"),
    // or none without one.
    const std::optional<std::string>& disposition() const { return m_disposition; }
    const std::vector<MimeParameter>& disposition_parameters() const {
        return m_disposition_parameters;
    }
    bool is_attachment() const { return m_disposition == "attachment"; }

    // Content-ID without its angle brackets, or none.
    const std::optional<std::string>& content_id() const { return m_content_id; }

    // The Content-Disposition filename, else the Content-Type name, decoded
    // (RFC 2231 and encoded words) and trimmed; none when neither is given
    // or it is empty.
    const std::optional<std::string>& filename() const { return m_filename; }

    // The charset parameter in lower case, or none.
    std::optional<std::string> charset() const;

    // This part's header fields in order (for a message's top part, the
    // message's whole header block).
    const std::vector<MimeHeader>& headers() const { return m_headers; }
    // The decoded values of every field of that name (any case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
    std::vector<std::string> raw_header_values(std::string_view name) const;

    // Parts of a multipart in order; the attached message's top part for a
    // message; nothing for a leaf (or an attached message that is empty).
    const std::vector<const MimePart*>& children() const { return m_children; }
    const MimePart* parent() const { return m_parent; }

    // A leaf's content with its transfer encoding (base64,
    // quoted-printable, uuencode) undone; empty for a leaf without a body;
    // none for a container or when it cannot be decoded.
    std::optional<std::string> content() const;

    // A leaf's content decoded by its charset (US-ASCII when none is named)
    // to UTF-8, each undecodable byte sequence becoming U+FFFD; none for a
    // container, when content() is none, or when the charset is unknown.
    // Any type may be asked; callers decide which types are text.
    std::optional<std::string> text() const;

    // Builds the tree from GMime's parts (mime_gmime.cpp).
    struct Build;

private:
    friend class MimeMessage;
    MimePart() = default;

    Kind m_kind = Kind::leaf;
    std::string m_type = "text";
    std::string m_subtype = "plain";
    std::vector<MimeParameter> m_type_parameters;
    std::optional<std::string> m_disposition;
    std::vector<MimeParameter> m_disposition_parameters;
    std::optional<std::string> m_content_id;
    std::optional<std::string> m_filename;
    std::vector<MimeHeader> m_headers;
    std::vector<const MimePart*> m_children;
    const MimePart* m_parent = nullptr;
    void* m_object = nullptr;  // the GMimeObject, owned by the message
};

// A parsed message. Move-only; owns the GMime objects and every MimePart.
class MimeMessage {
public:
    // Parses a whole message, or only its header block (a body may be
    // missing). Throws MimeError when not even a header can be read.
    static MimeMessage parse(std::string_view bytes);

    MimeMessage(MimeMessage&&) noexcept;
    MimeMessage& operator=(MimeMessage&&) noexcept;
    ~MimeMessage();

    // The message's header fields in order, and the values of one of them.
    const std::vector<MimeHeader>& headers() const;
    std::vector<std::string> header_values(std::string_view name) const;
    std::vector<std::string> raw_header_values(std::string_view name) const;

    // The top part. A message with headers only has a leaf here whose
    // content is empty.
    const MimePart& root() const;

    // Every part, containers included, depth first in the order they stand
    // in the message, entering attached messages.
    std::vector<const MimePart*> walk() const;

    // The part a reader would take as the message's text: walking depth
    // first in order, skipping parts marked as attachments and never
    // entering an attached message, following only the start part of a
    // multipart/related (the part whose Content-ID is its start parameter,
    // else its first part): the first text/plain part, else the first
    // text/html part, else none.
    const MimePart* body_part() const;

private:
    struct Impl;
    explicit MimeMessage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The header fields of a header block alone, exactly as parse() would give
// them, without building a message: for the few fields a server sends
// ahead of the body. Reading stops at the first empty line. Throws
// MimeError when parse() would refuse the block.
std::vector<MimeHeader> read_header_fields(std::string_view bytes);

// The mailboxes of an address-list header value ("A <a@x>, b@y, Group: c@z;"),
// in order; what cannot be read is left out. Give it the raw value: a
// decoded display name may hold a comma or an angle bracket of its own.
std::vector<MimeAddress> parse_address_list(std::string_view text);

// An Internet message date ("Mon, 2 Jan 2006 15:04:05 -0700"): the instant
// and the offset it was written with; none when it cannot be read.
std::optional<OffsetTime> parse_mail_date(std::string_view text);

}  // namespace corvane::core
