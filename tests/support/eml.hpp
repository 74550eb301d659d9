#pragma once
// Builds .eml messages for tests: parts with their headers and encoded
// bodies, put together into multiparts and whole messages.

#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// One MIME entity: header lines (each without its line break) and a body
// already in its transfer encoding.
struct EmlPart {
    std::vector<std::string> headers;
    std::string body;
};

// Base64 in lines of 76 characters, CRLF after each.
std::string base64_lines(std::string_view bytes);
// Quoted-printable (RFC 2045): soft line breaks at 76 characters, CRLF
// kept as hard breaks, every other byte outside printable ASCII escaped.
std::string quoted_printable(std::string_view bytes);

// A leaf part of `content_type` (parameters included) with a base64 body.
EmlPart base64_part(std::string_view content_type, std::string_view bytes,
                    std::vector<std::string> extra_headers = {});
// A text part with a quoted-printable body.
EmlPart qp_part(std::string_view content_type, std::string_view bytes,
                std::vector<std::string> extra_headers = {});

// A multipart of `subtype` holding `parts`, with a boundary of its own.
EmlPart multipart(std::string_view subtype, const std::vector<EmlPart>& parts,
                  std::string_view extra_type_parameters = "");

// A whole message: `headers` first, then the entity's own header lines, a
// blank line and its body; CRLF line breaks.
std::string message(const std::vector<std::string>& headers, const EmlPart& entity);

// An attached message (message/rfc822) holding `inner` as its body.
EmlPart attached_message(std::string_view inner);

// A small PDF-looking byte string whose content differs by `tag`.
std::string pdf_bytes(std::string_view tag);

}  // namespace corvane::test
