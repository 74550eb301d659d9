#pragma once
// The record type of every table (in the registry's order, schema.hpp) and
// the status vocabularies, stored as the lower-case words they are.
//
// Records are plain values. A field left at its default gets the table's
// default at insert; a time column with a creation default left at
// TimePoint{} gets the current time (Session::insert). Times are UTC.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/words.hpp"
#include "store/database.hpp"

namespace corvane::store {

// ---- vocabularies -----------------------------------------------------------
// Each closed set of words a column holds is an enum class with one table
// of its stored words (core/words.hpp); the row layer writes a value as its
// word and refuses a stored word that is not in the table.

using core::Word;

enum class EmailStatus { fetched, no_new_pdf, too_large, error, checked };
inline constexpr std::array EMAIL_STATUS_WORDS{
    Word<EmailStatus>{EmailStatus::fetched, "fetched"},
    Word<EmailStatus>{EmailStatus::no_new_pdf, "no_new_pdf"},
    Word<EmailStatus>{EmailStatus::too_large, "too_large"},
    Word<EmailStatus>{EmailStatus::error, "error"},
    Word<EmailStatus>{EmailStatus::checked, "checked"}};
constexpr const auto& words_of(EmailStatus) {
    return EMAIL_STATUS_WORDS;
}
static_assert(core::is_word_table(EMAIL_STATUS_WORDS));

enum class AttachmentStatus {
    fetched,
    too_large,
    not_pdf,
    too_many_parts,
    unreadable,
    parsed,
    needs_ocr,
    encrypted,
    corrupt,
    too_many_pages,
    timed_out,
    parse_failed
};
inline constexpr std::array ATTACHMENT_STATUS_WORDS{
    Word<AttachmentStatus>{AttachmentStatus::fetched, "fetched"},
    Word<AttachmentStatus>{AttachmentStatus::too_large, "too_large"},
    Word<AttachmentStatus>{AttachmentStatus::not_pdf, "not_pdf"},
    Word<AttachmentStatus>{AttachmentStatus::too_many_parts, "too_many_parts"},
    Word<AttachmentStatus>{AttachmentStatus::unreadable, "unreadable"},
    Word<AttachmentStatus>{AttachmentStatus::parsed, "parsed"},
    Word<AttachmentStatus>{AttachmentStatus::needs_ocr, "needs_ocr"},
    Word<AttachmentStatus>{AttachmentStatus::encrypted, "encrypted"},
    Word<AttachmentStatus>{AttachmentStatus::corrupt, "corrupt"},
    Word<AttachmentStatus>{AttachmentStatus::too_many_pages, "too_many_pages"},
    Word<AttachmentStatus>{AttachmentStatus::timed_out, "timed_out"},
    Word<AttachmentStatus>{AttachmentStatus::parse_failed, "parse_failed"}};
constexpr const auto& words_of(AttachmentStatus) {
    return ATTACHMENT_STATUS_WORDS;
}
static_assert(core::is_word_table(ATTACHMENT_STATUS_WORDS));

// Where an attachment came from.
enum class Source { email, folder };
inline constexpr std::array SOURCE_WORDS{Word<Source>{Source::email, "email"},
                                         Word<Source>{Source::folder, "folder"}};
constexpr const auto& words_of(Source) {
    return SOURCE_WORDS;
}
static_assert(core::is_word_table(SOURCE_WORDS));

enum class ExtractionStatus { extracted, needs_review, approved, dismissed, no_template };
inline constexpr std::array EXTRACTION_STATUS_WORDS{
    Word<ExtractionStatus>{ExtractionStatus::extracted, "extracted"},
    Word<ExtractionStatus>{ExtractionStatus::needs_review, "needs_review"},
    Word<ExtractionStatus>{ExtractionStatus::approved, "approved"},
    Word<ExtractionStatus>{ExtractionStatus::dismissed, "dismissed"},
    Word<ExtractionStatus>{ExtractionStatus::no_template, "no_template"}};
constexpr const auto& words_of(ExtractionStatus) {
    return EXTRACTION_STATUS_WORDS;
}
static_assert(core::is_word_table(EXTRACTION_STATUS_WORDS));

// How an extraction or a value was read. ("template" is a keyword in C++.)
enum class Method { template_, manual, statement, ai };
inline constexpr std::array METHOD_WORDS{
    Word<Method>{Method::template_, "template"}, Word<Method>{Method::manual, "manual"},
    Word<Method>{Method::statement, "statement"}, Word<Method>{Method::ai, "ai"}};
constexpr const auto& words_of(Method) {
    return METHOD_WORDS;
}
static_assert(core::is_word_table(METHOD_WORDS));

enum class AiState { answered, declined, unusable, too_long, no_text, failed };
inline constexpr std::array AI_STATE_WORDS{
    Word<AiState>{AiState::answered, "answered"}, Word<AiState>{AiState::declined, "declined"},
    Word<AiState>{AiState::unusable, "unusable"}, Word<AiState>{AiState::too_long, "too_long"},
    Word<AiState>{AiState::no_text, "no_text"},   Word<AiState>{AiState::failed, "failed"}};
constexpr const auto& words_of(AiState) {
    return AI_STATE_WORDS;
}
static_assert(core::is_word_table(AI_STATE_WORDS));

enum class BankDetailsStatus { seen, verified, awaiting, retired };
inline constexpr std::array BANK_DETAILS_STATUS_WORDS{
    Word<BankDetailsStatus>{BankDetailsStatus::seen, "seen"},
    Word<BankDetailsStatus>{BankDetailsStatus::verified, "verified"},
    Word<BankDetailsStatus>{BankDetailsStatus::awaiting, "awaiting"},
    Word<BankDetailsStatus>{BankDetailsStatus::retired, "retired"}};
constexpr const auto& words_of(BankDetailsStatus) {
    return BANK_DETAILS_STATUS_WORDS;
}
static_assert(core::is_word_table(BANK_DETAILS_STATUS_WORDS));

// Also the order checks are listed in.
struct Verdict {
    static constexpr std::string_view STOP = "stop";
    static constexpr std::string_view CHECK = "check";
    static constexpr std::string_view CLEAR = "clear";
    static constexpr std::string_view NONE = "none";
    static constexpr std::array<std::string_view, 4> ALL{STOP, CHECK, CLEAR, NONE};
};

// ---- records ----------------------------------------------------------------

struct Email {
    static constexpr std::string_view TABLE = "emails";

    int64_t id = 0;
    std::string inbox;
    std::string folder;
    std::optional<int64_t> uid;
    std::optional<int64_t> uidvalidity;
    std::string message_id;
    std::string message_id_hash;
    std::string sender;
    std::string subject;
    std::optional<TimePoint> received_at;
    TimePoint processed_at{};
    EmailStatus status = EmailStatus::fetched;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("inbox", r.inbox);
        f("folder", r.folder);
        f("uid", r.uid);
        f("uidvalidity", r.uidvalidity);
        f("message_id", r.message_id);
        f("message_id_hash", r.message_id_hash);
        f("sender", r.sender);
        f("subject", r.subject);
        f("received_at", r.received_at);
        f("processed_at", r.processed_at);
        f("status", r.status);
    }
};

struct Attachment {
    static constexpr std::string_view TABLE = "attachments";

    int64_t id = 0;
    std::optional<int64_t> email_id;
    Source source = Source::email;
    std::string filename;
    std::optional<std::string> stored_path;
    std::string sha256;
    int64_t size = 0;
    std::optional<int> page_count;
    AttachmentStatus status = AttachmentStatus::fetched;
    std::optional<std::string> error;
    TimePoint created_at{};
    std::optional<TimePoint> parsed_at;
    std::optional<int> ocr_pages;
    std::optional<std::string> source_path;
    std::optional<std::string> origin;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("email_id", r.email_id);
        f("source", r.source);
        f("filename", r.filename);
        f("stored_path", r.stored_path);
        f("sha256", r.sha256);
        f("size", r.size);
        f("page_count", r.page_count);
        f("status", r.status);
        f("error", r.error);
        f("created_at", r.created_at);
        f("parsed_at", r.parsed_at);
        f("ocr_pages", r.ocr_pages);
        f("source_path", r.source_path);
        f("origin", r.origin);
    }
};

struct Run {
    static constexpr std::string_view TABLE = "runs";

    int64_t id = 0;
    std::string kind;
    TimePoint started_at{};
    std::optional<TimePoint> finished_at;
    std::string status = "running";
    int emails_checked = 0;
    int pdfs_processed = 0;
    int fields_extracted = 0;
    int errors = 0;
    std::string details = "{}";

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("kind", r.kind);
        f("started_at", r.started_at);
        f("finished_at", r.finished_at);
        f("status", r.status);
        f("emails_checked", r.emails_checked);
        f("pdfs_processed", r.pdfs_processed);
        f("fields_extracted", r.fields_extracted);
        f("errors", r.errors);
        f("details", r.details);
    }
};

struct MailboxState {
    static constexpr std::string_view TABLE = "mailbox_state";

    int64_t id = 0;
    std::string inbox;
    std::string folder;
    int64_t uidvalidity = 0;
    int64_t last_uid = 0;
    std::string filter_fingerprint;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("inbox", r.inbox);
        f("folder", r.folder);
        f("uidvalidity", r.uidvalidity);
        f("last_uid", r.last_uid);
        f("filter_fingerprint", r.filter_fingerprint);
    }
};

struct TemplateRecord {
    static constexpr std::string_view TABLE = "templates";

    int64_t id = 0;
    std::string name;
    std::string source;
    std::string path;
    std::string kind = "fields";
    std::string match_rules;
    std::string field_rules;
    std::string fingerprint;
    bool active = true;
    TimePoint updated_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("name", r.name);
        f("source", r.source);
        f("path", r.path);
        f("kind", r.kind);
        f("match_rules", r.match_rules);
        f("field_rules", r.field_rules);
        f("fingerprint", r.fingerprint);
        f("active", r.active);
        f("updated_at", r.updated_at);
    }
};

struct Extraction {
    static constexpr std::string_view TABLE = "extractions";

    int64_t id = 0;
    int64_t attachment_id = 0;
    std::optional<int64_t> template_id;
    std::string template_fingerprint;
    Method method = Method::template_;
    ExtractionStatus status = ExtractionStatus::extracted;
    std::optional<int64_t> run_id;
    TimePoint created_at{};
    std::optional<TimePoint> reviewed_at;
    std::optional<AiState> ai_state;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("attachment_id", r.attachment_id);
        f("template_id", r.template_id);
        f("template_fingerprint", r.template_fingerprint);
        f("method", r.method);
        f("status", r.status);
        f("run_id", r.run_id);
        f("created_at", r.created_at);
        f("reviewed_at", r.reviewed_at);
        f("ai_state", r.ai_state);
    }
};

struct ExtractedField {
    static constexpr std::string_view TABLE = "fields";

    int64_t id = 0;
    int64_t extraction_id = 0;
    int position = 0;
    std::string name;
    std::string value_type;
    std::optional<std::string> value;
    bool required = false;
    double confidence = 0.0;
    bool needs_review = false;
    Method method = Method::template_;
    std::string rule;
    std::optional<int> page;
    std::optional<std::string> found_text;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("extraction_id", r.extraction_id);
        f("position", r.position);
        f("name", r.name);
        f("value_type", r.value_type);
        f("value", r.value);
        f("required", r.required);
        f("confidence", r.confidence);
        f("needs_review", r.needs_review);
        f("method", r.method);
        f("rule", r.rule);
        f("page", r.page);
        f("found_text", r.found_text);
    }
};

struct AiRequest {
    static constexpr std::string_view TABLE = "ai_requests";

    int64_t id = 0;
    std::optional<int64_t> attachment_id;
    std::string fingerprint;
    std::string model;
    std::optional<std::string> answered_by;
    AiState outcome = AiState::answered;
    std::optional<std::string> answer;
    int characters = 0;
    int input_tokens = 0;
    int output_tokens = 0;
    std::optional<int64_t> run_id;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("attachment_id", r.attachment_id);
        f("fingerprint", r.fingerprint);
        f("model", r.model);
        f("answered_by", r.answered_by);
        f("outcome", r.outcome);
        f("answer", r.answer);
        f("characters", r.characters);
        f("input_tokens", r.input_tokens);
        f("output_tokens", r.output_tokens);
        f("run_id", r.run_id);
        f("created_at", r.created_at);
    }
};

struct Account {
    static constexpr std::string_view TABLE = "accounts";

    int64_t id = 0;
    std::string key;
    std::string bank;
    std::string account_name;
    std::optional<std::string> sort_code;
    std::optional<std::string> last_four_digits;
    std::optional<std::string> sheet_id;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("key", r.key);
        f("bank", r.bank);
        f("account_name", r.account_name);
        f("sort_code", r.sort_code);
        f("last_four_digits", r.last_four_digits);
        f("sheet_id", r.sheet_id);
        f("created_at", r.created_at);
    }
};

struct Statement {
    static constexpr std::string_view TABLE = "statements";

    int64_t id = 0;
    int64_t extraction_id = 0;
    int64_t attachment_id = 0;
    std::optional<int64_t> account_id;
    std::string bank;
    std::optional<Date> period_start;
    std::optional<Date> period_end;
    std::optional<int64_t> opening_balance;
    std::optional<int64_t> closing_balance;
    int64_t total_in = 0;
    int64_t total_out = 0;
    std::string currency = "GBP";
    std::optional<bool> balance_check_passed;
    std::string problems = "[]";
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("extraction_id", r.extraction_id);
        f("attachment_id", r.attachment_id);
        f("account_id", r.account_id);
        f("bank", r.bank);
        f("period_start", r.period_start);
        f("period_end", r.period_end);
        f("opening_balance", r.opening_balance);
        f("closing_balance", r.closing_balance);
        f("total_in", r.total_in);
        f("total_out", r.total_out);
        f("currency", r.currency);
        f("balance_check_passed", r.balance_check_passed);
        f("problems", r.problems);
        f("created_at", r.created_at);
    }
};

struct Transaction {
    static constexpr std::string_view TABLE = "transactions";

    int64_t id = 0;
    int64_t statement_id = 0;
    std::optional<int64_t> account_id;
    int position = 0;
    std::optional<Date> date;
    std::string description;
    std::optional<std::string> type;
    int64_t money_in = 0;
    int64_t money_out = 0;
    std::optional<int64_t> balance;
    std::optional<bool> balance_ok;
    std::optional<std::string> category;
    std::string hash;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("statement_id", r.statement_id);
        f("account_id", r.account_id);
        f("position", r.position);
        f("date", r.date);
        f("description", r.description);
        f("type", r.type);
        f("money_in", r.money_in);
        f("money_out", r.money_out);
        f("balance", r.balance);
        f("balance_ok", r.balance_ok);
        f("category", r.category);
        f("hash", r.hash);
    }
};

struct SheetRow {
    static constexpr std::string_view TABLE = "sheet_rows";

    int64_t id = 0;
    std::string spreadsheet_id;
    int64_t tab_id = 0;
    std::string transaction_hash;
    std::optional<int64_t> account_id;
    TimePoint exported_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("spreadsheet_id", r.spreadsheet_id);
        f("tab_id", r.tab_id);
        f("transaction_hash", r.transaction_hash);
        f("account_id", r.account_id);
        f("exported_at", r.exported_at);
    }
};

struct ImportedFile {
    static constexpr std::string_view TABLE = "imported_files";

    int64_t id = 0;
    std::string folder;
    std::string path;
    std::string path_hash;
    int64_t size = 0;
    double mtime = 0.0;
    std::optional<std::string> sha256;
    std::optional<int64_t> attachment_id;
    TimePoint seen_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("folder", r.folder);
        f("path", r.path);
        f("path_hash", r.path_hash);
        f("size", r.size);
        f("mtime", r.mtime);
        f("sha256", r.sha256);
        f("attachment_id", r.attachment_id);
        f("seen_at", r.seen_at);
    }
};

struct SavedPassword {
    static constexpr std::string_view TABLE = "saved_passwords";

    int64_t id = 0;
    std::string scope;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("scope", r.scope);
        f("created_at", r.created_at);
    }
};

struct Supplier {
    static constexpr std::string_view TABLE = "suppliers";

    int64_t id = 0;
    std::string name;
    std::string name_hash;
    std::string vat_number;
    std::string company_number;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("name", r.name);
        f("name_hash", r.name_hash);
        f("vat_number", r.vat_number);
        f("company_number", r.company_number);
        f("created_at", r.created_at);
    }
};

struct SupplierDomain {
    static constexpr std::string_view TABLE = "supplier_domains";

    int64_t id = 0;
    int64_t supplier_id = 0;
    std::string domain;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("supplier_id", r.supplier_id);
        f("domain", r.domain);
    }
};

struct BankDetailsRecord {
    static constexpr std::string_view TABLE = "bank_details";

    int64_t id = 0;
    int64_t supplier_id = 0;
    std::string sealed;
    std::optional<std::string> uk_fingerprint;
    std::optional<std::string> iban_fingerprint;
    std::string shown;
    BankDetailsStatus status = BankDetailsStatus::seen;
    std::string origin;
    std::optional<std::string> verified_method;
    std::optional<Date> verified_on;
    std::optional<std::string> verified_by;
    std::optional<std::string> approved_by;
    std::optional<TimePoint> approved_at;
    TimePoint created_at{};
    std::optional<TimePoint> retired_at;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("supplier_id", r.supplier_id);
        f("sealed", r.sealed);
        f("uk_fingerprint", r.uk_fingerprint);
        f("iban_fingerprint", r.iban_fingerprint);
        f("shown", r.shown);
        f("status", r.status);
        f("origin", r.origin);
        f("verified_method", r.verified_method);
        f("verified_on", r.verified_on);
        f("verified_by", r.verified_by);
        f("approved_by", r.approved_by);
        f("approved_at", r.approved_at);
        f("created_at", r.created_at);
        f("retired_at", r.retired_at);
    }
};

struct Approver {
    static constexpr std::string_view TABLE = "approvers";

    int64_t id = 0;
    std::string name;
    std::string name_hash;
    std::string password;
    TimePoint added_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("name", r.name);
        f("name_hash", r.name_hash);
        f("password", r.password);
        f("added_at", r.added_at);
    }
};

struct AuditEntry {
    static constexpr std::string_view TABLE = "audit_log";

    int64_t id = 0;
    TimePoint at{};
    std::string who;
    std::string action;
    std::string subject;
    std::string detail;
    std::string previous_hash;
    std::string hash;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("at", r.at);
        f("who", r.who);
        f("action", r.action);
        f("subject", r.subject);
        f("detail", r.detail);
        f("previous_hash", r.previous_hash);
        f("hash", r.hash);
    }
};

struct BankReading {
    static constexpr std::string_view TABLE = "bank_readings";

    int64_t id = 0;
    int64_t attachment_id = 0;
    TimePoint read_at{};
    std::optional<std::string> change_said;
    std::optional<std::string> pressure_said;
    std::optional<std::string> producer;
    std::optional<std::string> unread_said;
    std::optional<int> read_version;
    std::optional<std::string> covered_pages;
    std::optional<std::string> shown_sealed;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("attachment_id", r.attachment_id);
        f("read_at", r.read_at);
        f("change_said", r.change_said);
        f("pressure_said", r.pressure_said);
        f("producer", r.producer);
        f("unread_said", r.unread_said);
        f("read_version", r.read_version);
        f("covered_pages", r.covered_pages);
        f("shown_sealed", r.shown_sealed);
    }
};

struct FoundBankDetails {
    static constexpr std::string_view TABLE = "found_bank_details";

    int64_t id = 0;
    int64_t reading_id = 0;
    std::string sealed;
    std::optional<std::string> uk_fingerprint;
    std::optional<std::string> iban_fingerprint;
    std::string shown;
    int page = 0;
    std::string how;
    double confidence = 0.0;
    std::string source;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("reading_id", r.reading_id);
        f("sealed", r.sealed);
        f("uk_fingerprint", r.uk_fingerprint);
        f("iban_fingerprint", r.iban_fingerprint);
        f("shown", r.shown);
        f("page", r.page);
        f("how", r.how);
        f("confidence", r.confidence);
        f("source", r.source);
    }
};

struct EmailReading {
    static constexpr std::string_view TABLE = "email_readings";

    int64_t id = 0;
    int64_t email_id = 0;
    TimePoint read_at{};
    std::optional<std::string> dmarc;
    std::optional<std::string> spf;
    std::optional<std::string> dkim;
    std::optional<std::string> compauth;
    std::optional<std::string> reply_to;
    std::optional<std::string> return_path;
    std::optional<std::string> change_said;
    std::optional<std::string> pressure_said;
    bool details_kept = true;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("email_id", r.email_id);
        f("read_at", r.read_at);
        f("dmarc", r.dmarc);
        f("spf", r.spf);
        f("dkim", r.dkim);
        f("compauth", r.compauth);
        f("reply_to", r.reply_to);
        f("return_path", r.return_path);
        f("change_said", r.change_said);
        f("pressure_said", r.pressure_said);
        f("details_kept", r.details_kept);
    }
};

struct EmailBankDetails {
    static constexpr std::string_view TABLE = "email_bank_details";

    int64_t id = 0;
    int64_t reading_id = 0;
    std::string sealed;
    std::optional<std::string> uk_fingerprint;
    std::optional<std::string> iban_fingerprint;
    std::string shown;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("reading_id", r.reading_id);
        f("sealed", r.sealed);
        f("uk_fingerprint", r.uk_fingerprint);
        f("iban_fingerprint", r.iban_fingerprint);
        f("shown", r.shown);
    }
};

struct PaymentCheck {
    static constexpr std::string_view TABLE = "payment_checks";

    int64_t id = 0;
    int64_t attachment_id = 0;
    std::optional<int64_t> supplier_id;
    std::string verdict;
    std::string alerts = "[]";
    std::optional<int64_t> amount;
    std::string producer;
    std::optional<std::string> template_name;  // the column `template`
    std::string register_at;
    TimePoint checked_at{};
    std::optional<std::string> decision;
    std::optional<std::string> decided_by;
    std::optional<TimePoint> decided_at;
    std::optional<std::string> decision_note;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("attachment_id", r.attachment_id);
        f("supplier_id", r.supplier_id);
        f("verdict", r.verdict);
        f("alerts", r.alerts);
        f("amount", r.amount);
        f("producer", r.producer);
        f("template", r.template_name);
        f("register_at", r.register_at);
        f("checked_at", r.checked_at);
        f("decision", r.decision);
        f("decided_by", r.decided_by);
        f("decided_at", r.decided_at);
        f("decision_note", r.decision_note);
    }
};

struct EmailCheck {
    static constexpr std::string_view TABLE = "email_checks";

    int64_t id = 0;
    int64_t email_id = 0;
    std::optional<int64_t> supplier_id;
    std::string verdict;
    std::string alerts = "[]";
    std::string register_at;
    TimePoint checked_at{};
    std::optional<std::string> decision;
    std::optional<std::string> decided_by;
    std::optional<TimePoint> decided_at;
    std::optional<std::string> decision_note;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("email_id", r.email_id);
        f("supplier_id", r.supplier_id);
        f("verdict", r.verdict);
        f("alerts", r.alerts);
        f("register_at", r.register_at);
        f("checked_at", r.checked_at);
        f("decision", r.decision);
        f("decided_by", r.decided_by);
        f("decided_at", r.decided_at);
        f("decision_note", r.decision_note);
    }
};

struct PaymentRun {
    static constexpr std::string_view TABLE = "payment_runs";

    int64_t id = 0;
    TimePoint checked_at{};
    std::string file_name;
    std::string checked_by;
    int stops = 0;
    int checks = 0;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("checked_at", r.checked_at);
        f("file_name", r.file_name);
        f("checked_by", r.checked_by);
        f("stops", r.stops);
        f("checks", r.checks);
    }
};

struct PaymentRunRow {
    static constexpr std::string_view TABLE = "payment_run_rows";

    int64_t id = 0;
    int64_t run_id = 0;
    int row = 0;
    std::string payee;
    std::string shown;
    std::optional<int64_t> amount;
    std::string reference;
    std::optional<int64_t> supplier_id;
    std::string verdict;
    std::string alerts = "[]";

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("run_id", r.run_id);
        f("row", r.row);
        f("payee", r.payee);
        f("shown", r.shown);
        f("amount", r.amount);
        f("reference", r.reference);
        f("supplier_id", r.supplier_id);
        f("verdict", r.verdict);
        f("alerts", r.alerts);
    }
};

struct Meta {
    static constexpr std::string_view TABLE = "meta";

    std::string key;
    std::string value;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f("key", r.key);
        f("value", r.value);
    }
};

// ---- navigation ---------------------------------------------------------------
// A parent's children in their order, and a child's parents, read through the
// caller's unit of work.

std::vector<Attachment> attachments_of(Session& s, const Email& email);  // by id
std::optional<Attachment> attachment_of(Session& s, const Extraction& extraction);
std::optional<TemplateRecord> template_of(Session& s, const Extraction& extraction);
std::vector<ExtractedField> fields_of(Session& s, const Extraction& extraction);  // by position
std::optional<Statement> statement_of(Session& s, const Extraction& extraction);
std::optional<Extraction> extraction_of(Session& s, const Statement& statement);
std::optional<Account> account_of(Session& s, const Statement& statement);
std::vector<Transaction> transactions_of(Session& s, const Statement& statement);  // by position
std::optional<Statement> statement_of(Session& s, const Transaction& transaction);
std::optional<Account> account_of(Session& s, const Transaction& transaction);
std::vector<SupplierDomain> domains_of(Session& s, const Supplier& supplier);          // by domain
std::vector<BankDetailsRecord> bank_details_of(Session& s, const Supplier& supplier);  // by id
std::vector<FoundBankDetails> found_of(Session& s, const BankReading& reading);        // by id
std::vector<EmailBankDetails> found_of(Session& s, const EmailReading& reading);       // by id
std::vector<PaymentRunRow> rows_of(Session& s, const PaymentRun& run);                 // by row

// ---- deleting with children -------------------------------------------------------
// Inside the caller's unit of work (not committed): the children that go with
// a parent are deleted first, then the parent. A row something else still
// refers to is refused by the database (IntegrityError) and the caller rolls
// back. True when the parent was there.

// Its values, and its statement with the statement's transactions.
bool delete_extraction(Session& s, int64_t extraction_id);
// Its transactions.
bool delete_statement(Session& s, int64_t statement_id);
// Its found sets.
bool delete_bank_reading(Session& s, int64_t reading_id);
bool delete_email_reading(Session& s, int64_t reading_id);
// Its domains; refused while it has bank details.
bool delete_supplier(Session& s, int64_t supplier_id);
// Its rows.
bool delete_payment_run(Session& s, int64_t run_id);

}  // namespace corvane::store
