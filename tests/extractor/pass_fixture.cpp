#include "extractor/pass_fixture.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "store/tables.hpp"

namespace corvane::test {

void PassTest::SetUp() {
    StoreOnEachDatabase::SetUp();
    home().ensure();
    std::filesystem::create_directories(own());
    std::filesystem::create_directories(temp() / "no samples");
}

extractor::TemplateSet PassTest::templates(bool with_samples) const {
    if (with_samples)
        return extractor::load_templates(own());
    return extractor::load_templates(own(), temp() / "no samples");
}

void PassTest::write_template(const std::string& file, const std::string& text) const {
    core::write_file_atomic(own() / file, text);
}

int64_t PassTest::add_document(const parser::ParsedDocument& document, const std::string& filename,
                               std::optional<std::string> sender,
                               std::optional<std::string> subject, store::AttachmentStatus status) {
    parser::save(home().parsed_dir(), document);
    store::Session s = sessions()();
    std::optional<int64_t> email_id;
    if (sender) {
        store::Email email;
        email.inbox = "main";
        email.folder = "INBOX";
        email.message_id = "<" + document.sha256 + "@test>";
        email.message_id_hash = document.sha256;
        email.sender = *sender;
        email.subject = subject.value_or("");
        email.received_at = core::utcnow();
        email.status = store::EmailStatus::fetched;
        s.insert(email);
        email_id = email.id;
    }
    store::Attachment a = attachment(document.sha256);
    a.email_id = email_id;
    a.source = email_id ? store::Source::email : store::Source::folder;
    a.filename = filename;
    a.page_count = static_cast<int>(document.pages.size());
    a.status = status;
    a.parsed_at = core::utcnow() - std::chrono::seconds(5);
    s.insert(a);
    s.commit();
    return a.id;
}

extractor::ExtractSummary PassTest::run(const extractor::TemplateSet& set, extractor::PassAi* ai,
                                        const std::set<int64_t>& redo,
                                        std::optional<int64_t> run_id) {
    return extractor::extract_pending(sessions(), home(), config, set, run_id, redo, ai, checks);
}

std::optional<store::Extraction> PassTest::extraction_for(int64_t attachment_id) const {
    store::Session s = sessions().reading();
    return s.first<store::Extraction>("WHERE {attachment_id} = ?", {store::Value{attachment_id}});
}

std::vector<store::ExtractedField> PassTest::fields_for(int64_t attachment_id) const {
    store::Session s = sessions().reading();
    const auto e =
        s.first<store::Extraction>("WHERE {attachment_id} = ?", {store::Value{attachment_id}});
    return e ? store::fields_of(s, *e) : std::vector<store::ExtractedField>{};
}

std::string PassTest::attachment_status(int64_t attachment_id) const {
    store::Session s = sessions().reading();
    return std::string(core::word(s.get<store::Attachment>(attachment_id)->status));
}

void PassTest::mark_read_again(int64_t attachment_id) const {
    store::Session s = sessions()();
    s.execute(
        "UPDATE {attachments} SET {parsed_at} = ? WHERE {id} = ?",
        {store::Value{core::utcnow() + std::chrono::milliseconds(1)}, store::Value{attachment_id}});
    s.commit();
}

}  // namespace corvane::test
