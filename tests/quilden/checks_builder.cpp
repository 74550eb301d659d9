#include "quilden/checks_builder.hpp"

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "quilden/audit.hpp"
#include "quilden/identity.hpp"

namespace corvane::test {

quilden::BankDetails uk(std::string_view sort_code, std::string_view account) {
    return quilden::bank_details({.sort_code = sort_code, .account_number = account});
}

quilden::BankDetails iban(std::string_view text) {
    return quilden::bank_details({.iban = text});
}

int64_t ChecksBuilder::supplier(const std::string& name, const std::vector<std::string>& domains) {
    store::Session session = m_sessions();
    store::Supplier row;
    row.name = name;
    row.name_hash = quilden::name_hash(name);
    session.insert(row);
    for (const auto& domain : domains) {
        store::SupplierDomain d;
        d.supplier_id = row.id;
        d.domain = domain;
        session.insert(d);
    }
    session.commit();
    return row.id;
}

int64_t ChecksBuilder::details(int64_t supplier_id, const quilden::BankDetails& set,
                               store::BankDetailsStatus status,
                               std::optional<std::string> verified_by) {
    store::Session session = m_sessions();
    store::BankDetailsRecord row;
    row.supplier_id = supplier_id;
    row.sealed = m_seal.seal(set);
    const auto marks = m_seal.fingerprints(set);
    row.uk_fingerprint = marks.uk;
    row.iban_fingerprint = marks.iban;
    row.shown = set.masked();
    row.status = status;
    row.origin = "manual";
    if (status == store::BankDetailsStatus::verified ||
        status == store::BankDetailsStatus::awaiting) {
        row.verified_method = "phone";
        row.verified_by = verified_by.value_or("Ann");
    }
    session.insert(row);
    session.commit();
    return row.id;
}

namespace {

template <typename Row>
void fill_set(Row& row, const quilden::Seal& seal, const quilden::BankDetails& set) {
    row.sealed = seal.seal(set);
    const auto marks = seal.fingerprints(set);
    row.uk_fingerprint = marks.uk;
    row.iban_fingerprint = marks.iban;
    row.shown = set.masked();
}

template <typename Row>
void fill_damaged(Row& row, const std::string& shown, int n) {
    // Base64 long enough for a nonce and a tag, but sealed by no key.
    row.sealed = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    row.uk_fingerprint = core::crypto::sha256_hex("damaged " + std::to_string(n));
    row.shown = shown;
}

}  // namespace

int64_t ChecksBuilder::email(const EmailSpec& spec) {
    store::Session session = m_sessions();
    store::Email email;
    email.inbox = "in";
    email.folder = "INBOX";
    email.message_id = "<" + std::to_string(++m_count) + "@test>";
    email.message_id_hash = core::crypto::sha256_hex(email.message_id);
    email.sender = spec.sender;
    email.subject = spec.subject;
    email.received_at = core::utcnow();
    email.status = store::EmailStatus::checked;
    session.insert(email);
    if (spec.reading) {
        store::EmailReading reading;
        reading.email_id = email.id;
        reading.dmarc = spec.dmarc;
        reading.spf = spec.spf;
        reading.dkim = spec.dkim;
        reading.compauth = spec.compauth;
        reading.reply_to = spec.reply_to;
        reading.return_path = spec.return_path;
        reading.change_said = spec.change_said;
        reading.pressure_said = spec.pressure_said;
        session.insert(reading);
        for (const auto& set : spec.sets) {
            store::EmailBankDetails row;
            row.reading_id = reading.id;
            fill_set(row, m_seal, set);
            session.insert(row);
        }
        for (const auto& shown : spec.damaged_sets) {
            store::EmailBankDetails row;
            row.reading_id = reading.id;
            fill_damaged(row, shown, ++m_count);
            session.insert(row);
        }
    }
    session.commit();
    return email.id;
}

int64_t ChecksBuilder::document(const DocumentSpec& spec) {
    store::Session session = m_sessions();
    store::Attachment attachment;
    attachment.email_id = spec.email_id;
    attachment.source = spec.email_id ? store::Source::email : store::Source::folder;
    attachment.filename = "invoice " + std::to_string(++m_count) + ".pdf";
    attachment.sha256 = core::crypto::sha256_hex(attachment.filename);
    attachment.size = 1000;
    attachment.page_count = 1;
    attachment.status = store::AttachmentStatus::parsed;
    session.insert(attachment);
    if (spec.reading) {
        store::BankReading reading;
        reading.attachment_id = attachment.id;
        reading.change_said = spec.change_said;
        reading.pressure_said = spec.pressure_said;
        reading.producer = spec.producer;
        reading.unread_said = spec.unread_said;
        reading.read_version = 2;
        reading.covered_pages = spec.covered_pages;
        reading.shown_sealed = spec.shown_sealed;
        if (!spec.shown.empty()) {
            core::json::Json list = core::json::Json::array();
            for (const auto& set : spec.shown)
                list.push_back(m_seal.seal(set));
            reading.shown_sealed = core::json::write(list);
        }
        session.insert(reading);
        int n = 0;
        for (const auto& set : spec.sets) {
            store::FoundBankDetails row;
            row.reading_id = reading.id;
            fill_set(row, m_seal, set);
            row.page = 1;
            row.how = "test " + std::to_string(++n);
            row.confidence = 0.9;
            row.source = "finder";
            session.insert(row);
        }
        for (const auto& shown : spec.damaged_sets) {
            store::FoundBankDetails row;
            row.reading_id = reading.id;
            fill_damaged(row, shown, ++m_count);
            row.page = 1;
            row.how = "damaged";
            row.source = "finder";
            session.insert(row);
        }
    }
    if (spec.extraction) {
        std::optional<int64_t> template_id;
        if (spec.template_name) {
            if (auto existing = session.first<store::TemplateRecord>("WHERE {name} = ?",
                                                                     {*spec.template_name})) {
                template_id = existing->id;
            }
        }
        if (spec.template_name && !template_id) {
            store::TemplateRecord t;
            t.name = *spec.template_name;
            t.source = spec.template_source;
            t.path = "built in: " + *spec.template_name;
            t.match_rules = "{}";
            t.field_rules = "[]";
            t.fingerprint = core::crypto::sha256_hex(t.name + std::to_string(++m_count));
            session.insert(t);
            template_id = t.id;
        }
        store::Extraction extraction;
        extraction.attachment_id = attachment.id;
        extraction.template_id = template_id;
        extraction.method = core::from_word<store::Method>(spec.method).value();
        extraction.status = core::from_word<store::ExtractionStatus>(spec.status).value();
        session.insert(extraction);
        if (spec.total) {
            store::ExtractedField field;
            field.extraction_id = extraction.id;
            field.name = "total";
            field.value_type = "money";
            field.value = spec.total;
            field.confidence = 0.9;
            field.needs_review = spec.total_needs_review;
            session.insert(field);
        }
    }
    session.commit();
    return attachment.id;
}

void ChecksBuilder::audit(const std::string& action) {
    store::Session session = m_sessions();
    quilden::record(session, m_seal, "tester", action, "test", core::json::Json::object());
    session.commit();
}

}  // namespace corvane::test
