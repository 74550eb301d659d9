#include "support/eml.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/base64.hpp"

namespace corvane::test {

std::string base64_lines(std::string_view bytes) {
    std::string encoded = core::base64::encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    return out;
}

std::string quoted_printable(std::string_view bytes) {
    std::string out;
    std::size_t column = 0;
    auto emit = [&](const std::string& piece) {
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
        } else if ((c >= 33 && c <= 126 && c != '=') || c == ' ') {
            emit(std::string(1, static_cast<char>(c)));
        } else {
            emit(fmt::format("={:02X}", c));
        }
    }
    return out;
}

namespace {

EmlPart leaf_part(std::string_view content_type, std::string_view encoding, std::string body,
                  std::vector<std::string> extra_headers) {
    EmlPart part;
    part.headers.push_back(fmt::format("Content-Type: {}", content_type));
    part.headers.push_back(fmt::format("Content-Transfer-Encoding: {}", encoding));
    for (auto& h : extra_headers)
        part.headers.push_back(std::move(h));
    part.body = std::move(body);
    return part;
}

}  // namespace

EmlPart base64_part(std::string_view content_type, std::string_view bytes,
                    std::vector<std::string> extra_headers) {
    return leaf_part(content_type, "base64", base64_lines(bytes), std::move(extra_headers));
}

EmlPart qp_part(std::string_view content_type, std::string_view bytes,
                std::vector<std::string> extra_headers) {
    return leaf_part(content_type, "quoted-printable", quoted_printable(bytes),
                     std::move(extra_headers));
}

namespace {

std::string entity_text(const EmlPart& part) {
    std::string out;
    for (const auto& h : part.headers)
        out += h + "\r\n";
    out += "\r\n";
    out += part.body;
    return out;
}

}  // namespace

EmlPart multipart(std::string_view subtype, const std::vector<EmlPart>& parts,
                  std::string_view extra_type_parameters) {
    static std::atomic<int> counter{0};
    std::string boundary = fmt::format("=_boundary_{}_=", counter++);
    EmlPart out;
    out.headers.push_back(fmt::format("Content-Type: multipart/{}; boundary=\"{}\"{}", subtype,
                                      boundary, extra_type_parameters));
    out.body = "This is a multi-part message in MIME format.\r\n";
    for (const auto& part : parts) {
        out.body += "--" + boundary + "\r\n";
        out.body += entity_text(part);
        if (!out.body.ends_with("\r\n"))
            out.body += "\r\n";
    }
    out.body += "--" + boundary + "--\r\n";
    return out;
}

std::string message(const std::vector<std::string>& headers, const EmlPart& entity) {
    std::string out;
    for (const auto& h : headers)
        out += h + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += entity_text(entity);
    return out;
}

EmlPart attached_message(std::string_view inner) {
    EmlPart part;
    part.headers.push_back("Content-Type: message/rfc822");
    part.body = std::string(inner);
    return part;
}

std::string pdf_bytes(std::string_view tag) {
    return fmt::format(
        "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog /Tag ({}) >>\nendobj\n%%EOF\n",
        tag);
}

}  // namespace corvane::test
