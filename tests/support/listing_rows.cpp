#include "support/listing_rows.hpp"

#include <array>
#include <string>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "store/tables.hpp"

namespace corvane::test {

void write_listing_rows(const store::SessionFactory& sessions, int count) {
    store::Session s = sessions();
    for (int i = 1; i <= count; ++i) {
        store::Attachment a;
        a.source = store::Source::folder;
        a.origin = "import";
        a.filename = fmt::format("invoice-{:05}.pdf", i);
        a.sha256 = core::crypto::sha256_hex(a.filename);
        a.size = 2000 + i;
        a.page_count = 1 + i % 3;
        a.status = store::AttachmentStatus::parsed;
        s.insert(a);
        store::Extraction e;
        e.attachment_id = a.id;
        e.status =
            i % 7 == 0 ? store::ExtractionStatus::needs_review : store::ExtractionStatus::extracted;
        s.insert(e);
        const std::array<const char*, 3> names{"invoice_number", "invoice_date", "total"};
        const std::array<const char*, 3> types{"text", "date", "money"};
        const std::array<std::string, 3> values{fmt::format("INV-{}", i), "2026-03-02",
                                                fmt::format("{}.{:02}", 100 + i % 900, i % 100)};
        for (std::size_t f = 0; f < names.size(); ++f) {
            store::ExtractedField field;
            field.extraction_id = e.id;
            field.position = static_cast<int>(f);
            field.name = names[f];
            field.value_type = types[f];
            field.value = values[f];
            field.confidence = 0.9;
            field.rule = "keyword";
            s.insert(field);
        }
    }
    s.commit();
}

}  // namespace corvane::test
