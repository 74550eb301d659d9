// MimeMessage::parse on arbitrary bytes, then every walk the system makes
// of a message: it must never crash, every text it gives must be valid
// UTF-8, and the PDFs it takes must start like PDFs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/mime.hpp"
#include "core/text.hpp"
#include "fetcher/attachments.hpp"

using corvane::core::MimeError;
using corvane::core::MimeMessage;
using corvane::core::text::is_valid_utf8;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const MimeMessage message = MimeMessage::parse(bytes);
        for (const auto& header : message.headers())
            require(is_valid_utf8(header.name) && is_valid_utf8(header.value));
        for (const auto* part : message.walk()) {
            require(is_valid_utf8(part->content_type()));
            if (part->filename())
                require(is_valid_utf8(*part->filename()));
            if (auto text = part->text())
                require(is_valid_utf8(*text));
        }
        if (const auto* body = message.body_part())
            require(body->type() == "text");
        for (const auto& value : message.header_values("From"))
            corvane::core::parse_address_list(value);
        for (const auto& value : message.header_values("Date"))
            corvane::core::parse_mail_date(value);
        const auto parts = corvane::fetcher::extract_pdf_parts(message, 1 << 20);
        require(parts.pdfs.size() <= corvane::fetcher::MAX_PDF_PARTS);
        for (const auto& pdf : parts.pdfs)
            require(corvane::fetcher::looks_like_pdf(pdf.data) && pdf.filename.ends_with(".pdf"));
    } catch (const MimeError&) {
    }
    return 0;
}
