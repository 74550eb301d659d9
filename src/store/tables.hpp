/*
 * Defines a plain struct for each table and an enum for each checked set of stored words, and
 * declares the functions that follow and delete along the references between records. A struct's
 * each function hands a callable one column definition after another, paired with the member that
 * holds its value, so one list can serve both the table's definition and the moving of values. One
 * chain of references runs from emails through attachments, extractions and statements to
 * transactions; another links suppliers to their domains, bank details and checks. The id is left
 * out of the lists, and Meta, which has none, is keyed by a text column instead.
 */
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

// The words, not the numbers behind the enumerators, are what rows hold, so reordering this list
// leaves stored data readable.
enum class EmailStatus { fetched, no_new_pdf, too_large, error, checked };
// Renaming or dropping a word here makes rows that already hold the old one unreadable, as the row
// layer refuses words it does not find. A new enumerator needs its entry in this table too.
inline constexpr std::array EMAIL_STATUS_WORDS{
    Word<EmailStatus>{EmailStatus::fetched, "fetched"},
    Word<EmailStatus>{EmailStatus::no_new_pdf, "no_new_pdf"},
    Word<EmailStatus>{EmailStatus::too_large, "too_large"},
    Word<EmailStatus>{EmailStatus::error, "error"},
    Word<EmailStatus>{EmailStatus::checked, "checked"}};
// The unnamed parameter serves only to choose the overload: words_of(EmailStatus{}) gives this
// table whatever value is passed. Generic code can therefore find the table from the enum type
// alone. The result refers to the one inline array, so nothing is copied.
constexpr const auto& words_of(EmailStatus) {
    return EMAIL_STATUS_WORDS;
}
// Checked while compiling, so a table that breaks the rules of is_word_table stops the build
// instead of failing when a row is read or written.
static_assert(core::is_word_table(EMAIL_STATUS_WORDS));

// Attachment::status stores these in a column 32 characters wide. The longest words,
// "too_many_parts" and "too_many_pages", take 14, so there is room for longer additions.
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
// The array's size is deduced from its entries, so adding one needs no count to be changed.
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
// Each entry has to spell out its Word type, because the array's element type is deduced from the
// entries.
inline constexpr std::array SOURCE_WORDS{Word<Source>{Source::email, "email"},
                                         Word<Source>{Source::folder, "folder"}};
constexpr const auto& words_of(Source) {
    return SOURCE_WORDS;
}
static_assert(core::is_word_table(SOURCE_WORDS));

// Stored in a column 16 characters wide; "needs_review", at 12, is the longest so far. A new word
// over 16 would need a wider column as well.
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
// The enumerator's trailing underscore does not reach the database: template_ is stored as
// "template".
inline constexpr std::array METHOD_WORDS{
    Word<Method>{Method::template_, "template"}, Word<Method>{Method::manual, "manual"},
    Word<Method>{Method::statement, "statement"}, Word<Method>{Method::ai, "ai"}};
constexpr const auto& words_of(Method) {
    return METHOD_WORDS;
}
static_assert(core::is_word_table(METHOD_WORDS));

// Used in two places: AiRequest::outcome, which always has a value, and Extraction::ai_state,
// which may be empty. A change to this list affects both tables.
enum class AiState { answered, declined, unusable, too_long, no_text, failed };
inline constexpr std::array AI_STATE_WORDS{
    Word<AiState>{AiState::answered, "answered"}, Word<AiState>{AiState::declined, "declined"},
    Word<AiState>{AiState::unusable, "unusable"}, Word<AiState>{AiState::too_long, "too_long"},
    Word<AiState>{AiState::no_text, "no_text"},   Word<AiState>{AiState::failed, "failed"}};
constexpr const auto& words_of(AiState) {
    return AI_STATE_WORDS;
}
static_assert(core::is_word_table(AI_STATE_WORDS));

// BankDetailsRecord::status starts at seen, the first of these, so any other state has to be set
// explicitly.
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

// A payment request's verdict, and an alert's level (stop or check); worst
// first, the order checks are listed in.
enum class Verdict { stop, check, clear, none };
// The numbers behind the enumerators run from stop at 0 to none at 3, so sorting by them in
// ascending order puts the worst first. Verdict{} is therefore stop, not none, which is why the
// records below spell out none as their starting value.
inline constexpr std::array VERDICT_WORDS{
    Word<Verdict>{Verdict::stop, "stop"}, Word<Verdict>{Verdict::check, "check"},
    Word<Verdict>{Verdict::clear, "clear"}, Word<Verdict>{Verdict::none, "none"}};
constexpr const auto& words_of(Verdict) {
    return VERDICT_WORDS;
}
static_assert(core::is_word_table(VERDICT_WORDS));

// What a run record is of.
enum class RunKind { fetch, parse, extract, import, watch, run };
// Run::kind starts at run, the last entry, whereas RunKind{} would be fetch, the first.
inline constexpr std::array RUN_KIND_WORDS{
    Word<RunKind>{RunKind::fetch, "fetch"},     Word<RunKind>{RunKind::parse, "parse"},
    Word<RunKind>{RunKind::extract, "extract"}, Word<RunKind>{RunKind::import, "import"},
    Word<RunKind>{RunKind::watch, "watch"},     Word<RunKind>{RunKind::run, "run"}};
constexpr const auto& words_of(RunKind) {
    return RUN_KIND_WORDS;
}
static_assert(core::is_word_table(RUN_KIND_WORDS));

// How a run stands: running until finished, or cut short by Ctrl+C or by
// a later run finding it still running (interrupted).
enum class RunStatus { running, ok, errors, failed, interrupted };
// The longest word, "interrupted", takes 11 of the 16 characters in the status column of runs.
inline constexpr std::array RUN_STATUS_WORDS{
    Word<RunStatus>{RunStatus::running, "running"}, Word<RunStatus>{RunStatus::ok, "ok"},
    Word<RunStatus>{RunStatus::errors, "errors"}, Word<RunStatus>{RunStatus::failed, "failed"},
    Word<RunStatus>{RunStatus::interrupted, "interrupted"}};
constexpr const auto& words_of(RunStatus) {
    return RUN_STATUS_WORDS;
}
static_assert(core::is_word_table(RUN_STATUS_WORDS));

// ---- records ----------------------------------------------------------------
// Each record lists its fields with their columns' definitions, once: the
// registry of tables (schema.hpp) is built from these lists.
namespace col = schema::col;

// A message, known by the hash of its message id. Its attachments, its reading and its check point
// back to it through their email_id columns.
struct Email {
    // Other records repeat this name as text in refers_to, so a rename has to reach them as well.
    // The same holds for the other tables that are referred to.
    static constexpr std::string_view TABLE = "emails";

    int64_t id = 0;
    std::string inbox;
    std::string folder;
    // In IMAP a UID is an unsigned 32-bit number, up to 4294967295, which does not fit a signed
    // 32-bit column; hence the 64-bit type and col::big. It identifies a message only together
    // with the folder and its UIDVALIDITY.
    std::optional<int64_t> uid;
    std::optional<int64_t> uidvalidity;
    std::string message_id;
    std::string message_id_hash;
    std::string sender;
    std::string subject;
    std::optional<TimePoint> received_at;
    // TimePoint{} stands for "not set" here: with the now() column below, insert puts in the
    // current time. A value set beforehand is kept.
    TimePoint processed_at{};
    EmailStatus status = EmailStatus::fetched;

    // Calls f once per column, in the order listed, with the column's definition and the member.
    // Self can be deduced as const or not, so the same list serves code that reads a record and
    // code that fills one. The callable is used many times and so is never forwarded. Throughout
    // these records a null() column goes with a std::optional member, and no other column does;
    // keep the two in step when changing either.
    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("inbox", 40), r.inbox);
        f(col::text("folder", 255), r.folder);
        f(col::big("uid").null(), r.uid);
        f(col::big("uidvalidity").null(), r.uidvalidity);
        f(col::long_text("message_id"), r.message_id);
        // Uniqueness rests on the hash, which has a fixed limit of 64 characters, while message_id
        // itself is long text with no length given. A second row with the same hash is refused.
        f(col::text("message_id_hash", 64).unique(), r.message_id_hash);
        f(col::text("sender", 320), r.sender);
        f(col::long_text("subject"), r.subject);
        f(col::time("received_at").null(), r.received_at);
        f(col::time("processed_at").now(), r.processed_at);
        f(col::text("status", 32), r.status);
    }
};

// A file taken from an email or a folder, and the row that extractions, statements, bank readings
// and payment checks refer to.
struct Attachment {
    static constexpr std::string_view TABLE = "attachments";

    int64_t id = 0;
    // May be empty, so an attachment can exist without an email, as one from a folder would.
    // attachments_of finds only those that have this set.
    std::optional<int64_t> email_id;
    // Starts as email, so code that stores a file from a folder has to set this itself.
    Source source = Source::email;
    std::string filename;
    std::optional<std::string> stored_path;
    std::string sha256;
    int64_t size = 0;
    // Empty means no count is recorded, which is different from a count of 0.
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
        f(col::integer("email_id").null().refers_to("emails"), r.email_id);
        f(col::text("source", 16), r.source);
        f(col::text("filename", 255), r.filename);
        f(col::long_text("stored_path").null(), r.stored_path);
        // The same content can be stored only once: inserting a second row with an equal hash is
        // refused, whatever its file name or source. A SHA-256 digest is 32 bytes, or 64
        // characters in hexadecimal, which fills the column exactly.
        f(col::text("sha256", 64).unique(), r.sha256);
        f(col::big("size"), r.size);
        f(col::integer("page_count").null(), r.page_count);
        // Indexed so that attachments in a given state can be found without reading the whole
        // table.
        f(col::text("status", 32).indexed(), r.status);
        f(col::long_text("error").null(), r.error);
        f(col::time("created_at").now(), r.created_at);
        // Every column marked added_by in these records is also nullable, so a row that has no
        // value for it stays valid and reads as an empty optional. Code using such a member must
        // cope with that.
        f(col::time("parsed_at").null().added_by(2), r.parsed_at);
        f(col::integer("ocr_pages").null().added_by(2), r.ocr_pages);
        f(col::long_text("source_path").null().added_by(3), r.source_path);
        f(col::text("origin", 60).null().added_by(3), r.origin);
    }
};

// Extractions and AI requests can point to a run through run_id. Payment run rows have a run_id
// too, but that one refers to payment_runs.
struct Run {
    static constexpr std::string_view TABLE = "runs";

    int64_t id = 0;
    RunKind kind = RunKind::run;
    TimePoint started_at{};
    std::optional<TimePoint> finished_at;
    // A new record already says running and has no finished_at, so it can be inserted as work
    // starts. Both have to be changed when the work ends.
    RunStatus status = RunStatus::running;
    int emails_checked = 0;
    int pdfs_processed = 0;
    int fields_extracted = 0;
    int errors = 0;
    // Starts as an empty JSON object, so a run that adds no details still holds text that parses.
    std::string details = "{}";

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("kind", 16), r.kind);
        f(col::time("started_at").now(), r.started_at);
        f(col::time("finished_at").null(), r.finished_at);
        f(col::text("status", 16), r.status);
        f(col::integer("emails_checked"), r.emails_checked);
        f(col::integer("pdfs_processed"), r.pdfs_processed);
        f(col::integer("fields_extracted"), r.fields_extracted);
        f(col::integer("errors"), r.errors);
        f(col::long_text("details"), r.details);
    }
};

// How far one folder of an inbox has been read. No single column is marked unique, since an inbox
// can have several folders and the same folder name can occur in several inboxes.
struct MailboxState {
    static constexpr std::string_view TABLE = "mailbox_state";

    int64_t id = 0;
    std::string inbox;
    std::string folder;
    int64_t uidvalidity = 0;
    // Has meaning only with the uidvalidity above: in IMAP, when a folder's UIDVALIDITY changes,
    // UIDs seen earlier no longer identify the same messages. The two must therefore be updated
    // together.
    int64_t last_uid = 0;
    std::string filter_fingerprint;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("inbox", 40), r.inbox);
        f(col::text("folder", 255), r.folder);
        f(col::big("uidvalidity"), r.uidvalidity);
        f(col::big("last_uid"), r.last_uid);
        f(col::text("filter_fingerprint", 64), r.filter_fingerprint);
    }
};

// A template as the database holds it; extractions refer to it by id and also carry a fingerprint
// of their own.
struct TemplateRecord {
    static constexpr std::string_view TABLE = "templates";

    int64_t id = 0;
    std::string name;
    std::string source;
    std::string path;
    // Plain text and not an enum, so the row layer has no word table to check it against. The same
    // goes for source.
    std::string kind = "fields";
    std::string match_rules;
    std::string field_rules;
    std::string fingerprint;
    bool active = true;
    TimePoint updated_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("name", 100).unique(), r.name);
        f(col::text("source", 16), r.source);
        f(col::long_text("path"), r.path);
        f(col::text("kind", 32), r.kind);
        f(col::long_text("match_rules"), r.match_rules);
        f(col::long_text("field_rules"), r.field_rules);
        f(col::text("fingerprint", 64), r.fingerprint);
        f(col::boolean("active"), r.active);
        // The now() default fills this at insert if it is left unset.
        f(col::time("updated_at").now(), r.updated_at);
    }
};

// The result of reading one attachment. Its fields and its statement, if it has one, refer to it
// and are removed with it by delete_extraction.
struct Extraction {
    static constexpr std::string_view TABLE = "extractions";

    int64_t id = 0;
    int64_t attachment_id = 0;
    // Empty when no template is linked; template_of then returns nothing without a query.
    std::optional<int64_t> template_id;
    // Stored in the extraction itself, so it keeps its value when the fingerprint in the templates
    // row changes. Comparing the two can show that the template is no longer the one used.
    std::string template_fingerprint;
    Method method = Method::template_;
    ExtractionStatus status = ExtractionStatus::extracted;
    std::optional<int64_t> run_id;
    TimePoint created_at{};
    std::optional<TimePoint> reviewed_at;
    // Empty means that no AI state is recorded, which none of the words in AiState says.
    std::optional<AiState> ai_state;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // Unique, so an attachment has at most one extraction. To store a fresh one as a new row,
        // remove the old one first, in the same unit of work.
        f(col::integer("attachment_id").refers_to("attachments").unique(), r.attachment_id);
        f(col::integer("template_id").null().refers_to("templates"), r.template_id);
        f(col::text("template_fingerprint", 64), r.template_fingerprint);
        f(col::text("method", 16), r.method);
        f(col::text("status", 16).indexed(), r.status);
        f(col::integer("run_id").null().refers_to("runs"), r.run_id);
        f(col::time("created_at").now(), r.created_at);
        f(col::time("reviewed_at").null(), r.reviewed_at);
        f(col::text("ai_state", 16).null().added_by(4), r.ai_state);
    }
};

// One value of an extraction. fields_of returns these by position, then by id.
struct ExtractedField {
    // The table's name differs from the struct's. delete_extraction writes it out as text, so a
    // rename here has to be made there too.
    static constexpr std::string_view TABLE = "fields";

    int64_t id = 0;
    int64_t extraction_id = 0;
    int position = 0;
    std::string name;
    std::string value_type;
    // Empty when there is no value, so a field that was looked for and not found can still have a
    // row. Whatever value_type says, the value is kept as text.
    std::optional<std::string> value;
    bool required = false;
    double confidence = 0.0;
    bool needs_review = false;
    // Held per field as well as on the extraction, so a single value can have a different method
    // from the rest, such as one entered by hand in a template's result.
    Method method = Method::template_;
    std::string rule;
    std::optional<int> page;
    std::optional<std::string> found_text;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::integer("extraction_id").refers_to("extractions"), r.extraction_id);
        f(col::integer("position"), r.position);
        f(col::text("name", 50), r.name);
        f(col::text("value_type", 16), r.value_type);
        f(col::long_text("value").null(), r.value);
        f(col::boolean("required"), r.required);
        f(col::real("confidence"), r.confidence);
        f(col::boolean("needs_review"), r.needs_review);
        f(col::text("method", 16), r.method);
        f(col::text("rule", 300), r.rule);
        f(col::integer("page").null(), r.page);
        f(col::long_text("found_text").null(), r.found_text);
    }
};

// A request keeps its own outcome and answer, apart from any extraction. Its links to an
// attachment and a run may both be empty.
struct AiRequest {
    static constexpr std::string_view TABLE = "ai_requests";

    int64_t id = 0;
    std::optional<int64_t> attachment_id;
    std::string fingerprint;
    std::string model;
    std::optional<std::string> answered_by;
    // Starts as answered, so a request that ended in any other way must have its outcome set
    // before it is stored.
    AiState outcome = AiState::answered;
    std::optional<std::string> answer;
    int characters = 0;
    int input_tokens = 0;
    int output_tokens = 0;
    std::optional<int64_t> run_id;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::integer("attachment_id").null().refers_to("attachments"), r.attachment_id);
        // Indexed for lookup but not unique, so several requests may share a fingerprint; code
        // that searches by it has to choose among the matches.
        f(col::text("fingerprint", 64).indexed(), r.fingerprint);
        f(col::text("model", 100), r.model);
        f(col::text("answered_by", 100).null(), r.answered_by);
        f(col::text("outcome", 16), r.outcome);
        f(col::long_text("answer").null(), r.answer);
        f(col::integer("characters"), r.characters);
        f(col::integer("input_tokens"), r.input_tokens);
        f(col::integer("output_tokens"), r.output_tokens);
        f(col::integer("run_id").null().refers_to("runs"), r.run_id);
        f(col::time("created_at").now(), r.created_at);
    }
};

// Statements, transactions and sheet rows can refer to an account. Each of those references may be
// empty.
struct Account {
    static constexpr std::string_view TABLE = "accounts";

    int64_t id = 0;
    std::string key;
    std::string bank;
    std::string account_name;
    std::optional<std::string> sort_code;
    // Text and not a number, so leading zeros survive: "0042" would come back as 42 from an
    // integer column.
    std::optional<std::string> last_four_digits;
    std::optional<std::string> sheet_id;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // The one column that tells accounts apart. Two rows may share a bank and an account name
        // as long as their keys differ.
        f(col::text("key", 120).unique(), r.key);
        f(col::text("bank", 60), r.bank);
        f(col::text("account_name", 200), r.account_name);
        f(col::text("sort_code", 8).null(), r.sort_code);
        f(col::text("last_four_digits", 4).null(), r.last_four_digits);
        f(col::text("sheet_id", 200).null(), r.sheet_id);
        f(col::time("created_at").now(), r.created_at);
    }
};

// A bank statement read from an attachment, with its transactions in a table of their own.
struct Statement {
    static constexpr std::string_view TABLE = "statements";

    int64_t id = 0;
    int64_t extraction_id = 0;
    int64_t attachment_id = 0;
    std::optional<int64_t> account_id;
    std::string bank;
    std::optional<Date> period_start;
    std::optional<Date> period_end;
    // Money is held in whole numbers, so sums are exact. An empty balance means none is known,
    // while 0 is a real balance; the totals below cannot make that distinction and start at 0.
    std::optional<int64_t> opening_balance;
    std::optional<int64_t> closing_balance;
    int64_t total_in = 0;
    int64_t total_out = 0;
    std::string currency = "GBP";
    // Has three states: passed, failed and not known. Testing the optional itself only asks
    // whether there is a result, so a failed check, which holds false, would count as true; look
    // at the value inside.
    std::optional<bool> balance_check_passed;
    // An empty JSON list, so code that parses this column can treat a statement without problems
    // like any other.
    std::string problems = "[]";
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // Unique here and in the next column, so an extraction and an attachment each have at most
        // one statement. Both ids start at 0 and must be set to existing rows before the insert.
        f(col::integer("extraction_id").refers_to("extractions").unique(), r.extraction_id);
        f(col::integer("attachment_id").refers_to("attachments").unique(), r.attachment_id);
        f(col::integer("account_id").null().refers_to("accounts"), r.account_id);
        f(col::text("bank", 60), r.bank);
        f(col::date("period_start").null(), r.period_start);
        f(col::date("period_end").null(), r.period_end);
        f(col::big("opening_balance").null(), r.opening_balance);
        f(col::big("closing_balance").null(), r.closing_balance);
        f(col::big("total_in"), r.total_in);
        f(col::big("total_out"), r.total_out);
        f(col::text("currency", 3), r.currency);
        f(col::boolean("balance_check_passed").null(), r.balance_check_passed);
        f(col::long_text("problems"), r.problems);
        f(col::time("created_at").now(), r.created_at);
    }
};

// One line of a statement. delete_statement removes these before the statement they refer to.
struct Transaction {
    static constexpr std::string_view TABLE = "transactions";

    int64_t id = 0;
    int64_t statement_id = 0;
    // Stored separately from the statement's account_id, so setting one does not change the other.
    // Code that links a statement to an account has to update its transactions as well.
    std::optional<int64_t> account_id;
    int position = 0;
    std::optional<Date> date;
    std::string description;
    std::optional<std::string> type;
    int64_t money_in = 0;
    int64_t money_out = 0;
    std::optional<int64_t> balance;
    // As with balance_check_passed, an empty value means not known and must not be read as false.
    std::optional<bool> balance_ok;
    std::optional<std::string> category;
    std::string hash;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::integer("statement_id").refers_to("statements"), r.statement_id);
        f(col::integer("account_id").null().refers_to("accounts"), r.account_id);
        f(col::integer("position"), r.position);
        f(col::date("date").null(), r.date);
        f(col::long_text("description"), r.description);
        f(col::text("type", 30).null(), r.type);
        f(col::big("money_in"), r.money_in);
        f(col::big("money_out"), r.money_out);
        f(col::big("balance").null(), r.balance);
        f(col::boolean("balance_ok").null(), r.balance_ok);
        f(col::text("category", 100).null(), r.category);
        // Not marked unique, so this column alone does not stop two transactions with the same
        // hash. It has the same width as SheetRow::transaction_hash.
        f(col::text("hash", 64), r.hash);
    }
};

// Records that a transaction was written to a tab of a spreadsheet.
struct SheetRow {
    static constexpr std::string_view TABLE = "sheet_rows";

    int64_t id = 0;
    std::string spreadsheet_id;
    int64_t tab_id = 0;
    // The link to the transaction is by hash and not by a reference to its row. Deleting a
    // statement with its transactions is therefore not held up by these rows, and they remain
    // afterwards.
    std::string transaction_hash;
    std::optional<int64_t> account_id;
    TimePoint exported_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("spreadsheet_id", 200), r.spreadsheet_id);
        f(col::big("tab_id"), r.tab_id);
        f(col::text("transaction_hash", 64), r.transaction_hash);
        f(col::integer("account_id").null().refers_to("accounts"), r.account_id);
        f(col::time("exported_at").now(), r.exported_at);
    }
};

// A file seen at a path, with or without an attachment made from it.
struct ImportedFile {
    static constexpr std::string_view TABLE = "imported_files";

    int64_t id = 0;
    std::string folder;
    std::string path;
    std::string path_hash;
    int64_t size = 0;
    // Held as a real number, so fractions of a second can be kept.
    double mtime = 0.0;
    std::optional<std::string> sha256;
    std::optional<int64_t> attachment_id;
    TimePoint seen_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("folder", 60), r.folder);
        f(col::long_text("path"), r.path);
        // One row per path, enforced on the hash because the path itself is long text.
        f(col::text("path_hash", 64).unique(), r.path_hash);
        f(col::big("size"), r.size);
        f(col::real("mtime"), r.mtime);
        // Not unique, unlike the hash in attachments. Two paths with the same content give two
        // rows here, and both can point to the single attachment that content may have.
        f(col::text("sha256", 64).null(), r.sha256);
        f(col::integer("attachment_id").null().refers_to("attachments"), r.attachment_id);
        f(col::time("seen_at").now(), r.seen_at);
    }
};

// Holds a scope and a time; there is no column here for the password itself.
struct SavedPassword {
    static constexpr std::string_view TABLE = "saved_passwords";

    int64_t id = 0;
    std::string scope;
    TimePoint created_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("scope", 400).unique(), r.scope);
        f(col::time("created_at").now(), r.created_at);
    }
};

// Found again by name_hash, not by name. Domains, bank details, checks and payment run rows refer
// to it.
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
        f(col::text("name", 200), r.name);
        // Decides when two suppliers are the same: equal hashes are refused, while equal names
        // alone are not.
        f(col::text("name_hash", 64).unique(), r.name_hash);
        f(col::text("vat_number", 20), r.vat_number);
        f(col::text("company_number", 20), r.company_number);
        f(col::time("created_at").now(), r.created_at);
    }
};

struct SupplierDomain {
    static constexpr std::string_view TABLE = "supplier_domains";

    int64_t id = 0;
    int64_t supplier_id = 0;
    std::string domain;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::integer("supplier_id").refers_to("suppliers"), r.supplier_id);
        // Not unique on its own, so looking up a supplier by domain may give more than one match.
        f(col::text("domain", 253), r.domain);
    }
};

// One set of a supplier's bank details and how far it has been verified.
struct BankDetailsRecord {
    static constexpr std::string_view TABLE = "bank_details";

    int64_t id = 0;
    int64_t supplier_id = 0;
    // This text, the two fingerprints and shown have the same column definitions in
    // found_bank_details and email_bank_details. Keep the three in step, so that a set found in a
    // document or an email can be compared with one held for a supplier.
    std::string sealed;
    std::optional<std::string> uk_fingerprint;
    std::optional<std::string> iban_fingerprint;
    std::string shown;
    BankDetailsStatus status = BankDetailsStatus::seen;
    std::string origin;
    // Plain text, like origin, so neither gets the word check that status does.
    std::optional<std::string> verified_method;
    std::optional<Date> verified_on;
    std::optional<std::string> verified_by;
    // A name and not a reference to approvers, so it stays as written if the approver's row is
    // changed or removed. Both name columns are 120 characters wide.
    std::optional<std::string> approved_by;
    std::optional<TimePoint> approved_at;
    TimePoint created_at{};
    std::optional<TimePoint> retired_at;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::integer("supplier_id").refers_to("suppliers"), r.supplier_id);
        f(col::long_text("sealed"), r.sealed);
        // Both fingerprints are indexed, so a set can be looked up by either one. They are not
        // unique: the same details can appear under two suppliers, and a search must expect
        // several rows.
        f(col::text("uk_fingerprint", 64).null().indexed(), r.uk_fingerprint);
        f(col::text("iban_fingerprint", 64).null().indexed(), r.iban_fingerprint);
        f(col::text("shown", 120), r.shown);
        f(col::text("status", 16), r.status);
        f(col::text("origin", 16), r.origin);
        f(col::text("verified_method", 16).null(), r.verified_method);
        f(col::date("verified_on").null(), r.verified_on);
        f(col::text("verified_by", 200).null(), r.verified_by);
        f(col::text("approved_by", 120).null().added_by(6), r.approved_by);
        f(col::time("approved_at").null().added_by(6), r.approved_at);
        f(col::time("created_at").now(), r.created_at);
        f(col::time("retired_at").null(), r.retired_at);
    }
};

// No other record refers to this table by id.
struct Approver {
    static constexpr std::string_view TABLE = "approvers";

    int64_t id = 0;
    std::string name;
    std::string name_hash;
    std::string password;
    TimePoint added_at{};

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::text("name", 120), r.name);
        // Names are kept apart by their hash, as with suppliers.
        f(col::text("name_hash", 64).unique(), r.name_hash);
        f(col::text("password", 255), r.password);
        f(col::time("added_at").now(), r.added_at);
    }
};

// A log in which each entry carries a hash of its own and one for the entry before it.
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
        // Unlike the creation times of other records, this column has no now() default, so insert
        // does not fill it. The caller has to set the time.
        f(col::time("at"), r.at);
        f(col::text("who", 200), r.who);
        f(col::text("action", 40), r.action);
        f(col::text("subject", 80), r.subject);
        f(col::long_text("detail"), r.detail);
        // Unique, so no two entries can follow the same one and the log cannot branch. If two
        // writers both read the last hash and add an entry after it, the second insert is refused
        // and has to start again from the new last entry.
        f(col::text("previous_hash", 64).unique(), r.previous_hash);
        f(col::text("hash", 64), r.hash);
    }
};

// What was read from an attachment about bank details; the sets found are rows of
// found_bank_details, fetched with found_of.
struct BankReading {
    static constexpr std::string_view TABLE = "bank_readings";

    int64_t id = 0;
    int64_t attachment_id = 0;
    TimePoint read_at{};
    std::optional<std::string> change_said;
    std::optional<std::string> pressure_said;
    std::optional<std::string> producer;
    std::optional<std::string> unread_said;
    // May be empty, so a comparison with a current version number has to decide what a reading
    // without one counts as.
    std::optional<int> read_version;
    std::optional<std::string> covered_pages;
    std::optional<std::string> shown_sealed;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // One reading per attachment. Before a new row can replace it, delete_bank_reading has to
        // remove the old one with its found sets.
        f(col::integer("attachment_id").refers_to("attachments").unique(), r.attachment_id);
        f(col::time("read_at").now(), r.read_at);
        f(col::long_text("change_said").null().added_by(5), r.change_said);
        f(col::long_text("pressure_said").null().added_by(5), r.pressure_said);
        f(col::text("producer", 120).null().added_by(5), r.producer);
        f(col::long_text("unread_said").null().added_by(7), r.unread_said);
        f(col::integer("read_version").null().added_by(7), r.read_version);
        f(col::long_text("covered_pages").null().added_by(9), r.covered_pages);
        f(col::long_text("shown_sealed").null().added_by(9), r.shown_sealed);
    }
};

// One set of details found by a BankReading. Unlike the set found in an email, it also records the
// page, how it was found and a confidence.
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
        f(col::integer("reading_id").refers_to("bank_readings"), r.reading_id);
        f(col::long_text("sealed"), r.sealed);
        f(col::text("uk_fingerprint", 64).null().indexed(), r.uk_fingerprint);
        f(col::text("iban_fingerprint", 64).null().indexed(), r.iban_fingerprint);
        f(col::text("shown", 120), r.shown);
        f(col::integer("page"), r.page);
        f(col::long_text("how"), r.how);
        f(col::real("confidence"), r.confidence);
        f(col::text("source", 16), r.source);
    }
};

// The counterpart of BankReading for an email, with at most one per message.
struct EmailReading {
    static constexpr std::string_view TABLE = "email_readings";

    int64_t id = 0;
    int64_t email_id = 0;
    TimePoint read_at{};
    // Empty means that no result was recorded, which is not the same as a failed one. The three
    // members after this work alike.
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
        f(col::integer("email_id").refers_to("emails").unique(), r.email_id);
        f(col::time("read_at").now(), r.read_at);
        f(col::text("dmarc", 16).null(), r.dmarc);
        f(col::text("spf", 16).null(), r.spf);
        f(col::text("dkim", 16).null(), r.dkim);
        f(col::text("compauth", 16).null(), r.compauth);
        f(col::long_text("reply_to").null(), r.reply_to);
        f(col::text("return_path", 255).null(), r.return_path);
        f(col::long_text("change_said").null(), r.change_said);
        f(col::long_text("pressure_said").null(), r.pressure_said);
        f(col::boolean("details_kept"), r.details_kept);
    }
};

// One set of details found by an EmailReading; its reading_id refers to email_readings, not to
// bank_readings, so the two kinds of reading id must not be mixed.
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
        f(col::integer("reading_id").refers_to("email_readings"), r.reading_id);
        f(col::long_text("sealed"), r.sealed);
        f(col::text("uk_fingerprint", 64).null().indexed(), r.uk_fingerprint);
        f(col::text("iban_fingerprint", 64).null().indexed(), r.iban_fingerprint);
        f(col::text("shown", 120), r.shown);
    }
};

// The verdict on one attachment, and the decision taken on it, if any.
struct PaymentCheck {
    static constexpr std::string_view TABLE = "payment_checks";

    int64_t id = 0;
    int64_t attachment_id = 0;
    std::optional<int64_t> supplier_id;
    Verdict verdict = Verdict::none;
    std::string alerts = "[]";
    // Empty means that no amount is known, so it must not be added up or shown as 0.
    std::optional<int64_t> amount;
    std::string producer;
    std::optional<std::string> template_name;  // the column `template`
    // Text of up to 64 characters and not a time, despite the ending its name shares with the time
    // columns.
    std::string register_at;
    TimePoint checked_at{};
    // This and the three members after it are separate nullable columns. Nothing here makes them
    // appear together, so code that records a decision has to set them as a group.
    std::optional<std::string> decision;
    std::optional<std::string> decided_by;
    std::optional<TimePoint> decided_at;
    std::optional<std::string> decision_note;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // Unique, so checking an attachment again has to update its row or replace it; a second
        // insert is refused.
        f(col::integer("attachment_id").refers_to("attachments").unique(), r.attachment_id);
        f(col::integer("supplier_id").null().refers_to("suppliers"), r.supplier_id);
        f(col::text("verdict", 8), r.verdict);
        f(col::long_text("alerts"), r.alerts);
        f(col::big("amount").null(), r.amount);
        f(col::text("producer", 120), r.producer);
        // The column's name comes from this text and not from the member, which cannot be called
        // template in C++. SQL must use the column's name.
        f(col::text("template", 100).null(), r.template_name);
        f(col::text("register_at", 64), r.register_at);
        f(col::time("checked_at").now(), r.checked_at);
        f(col::text("decision", 20).null(), r.decision);
        f(col::text("decided_by", 200).null(), r.decided_by);
        f(col::time("decided_at").null(), r.decided_at);
        f(col::long_text("decision_note").null(), r.decision_note);
    }
};

// The same as PaymentCheck but for an email, without amount, producer and template. A change to
// the alerts or decision columns probably belongs in both.
struct EmailCheck {
    static constexpr std::string_view TABLE = "email_checks";

    int64_t id = 0;
    int64_t email_id = 0;
    std::optional<int64_t> supplier_id;
    Verdict verdict = Verdict::none;
    std::string alerts = "[]";
    std::string register_at;
    TimePoint checked_at{};
    std::optional<std::string> decision;
    std::optional<std::string> decided_by;
    std::optional<TimePoint> decided_at;
    std::optional<std::string> decision_note;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::integer("email_id").refers_to("emails").unique(), r.email_id);
        f(col::integer("supplier_id").null().refers_to("suppliers"), r.supplier_id);
        f(col::text("verdict", 8), r.verdict);
        f(col::long_text("alerts"), r.alerts);
        f(col::text("register_at", 64), r.register_at);
        f(col::time("checked_at").now(), r.checked_at);
        f(col::text("decision", 20).null(), r.decision);
        f(col::text("decided_by", 200).null(), r.decided_by);
        f(col::time("decided_at").null(), r.decided_at);
        f(col::long_text("decision_note").null(), r.decision_note);
    }
};

// One checked file of payments; its lines are PaymentRunRow records. It has no connection to Run.
struct PaymentRun {
    static constexpr std::string_view TABLE = "payment_runs";

    int64_t id = 0;
    TimePoint checked_at{};
    std::string file_name;
    std::string checked_by;
    // Both counts are stored, not worked out from the rows when read, so code that changes the
    // verdicts of rows has to correct them here.
    int stops = 0;
    int checks = 0;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        f(col::time("checked_at").now(), r.checked_at);
        f(col::text("file_name", 255), r.file_name);
        f(col::text("checked_by", 200), r.checked_by);
        f(col::integer("stops"), r.stops);
        f(col::integer("checks"), r.checks);
    }
};

// One line of a payment run, removed with it by delete_payment_run.
struct PaymentRunRow {
    static constexpr std::string_view TABLE = "payment_run_rows";

    int64_t id = 0;
    int64_t run_id = 0;
    // The line's number as the caller sets it. rows_of sorts by this first and uses the id only
    // between equal numbers.
    int row = 0;
    std::string payee;
    std::string shown;
    std::optional<int64_t> amount;
    std::string reference;
    std::optional<int64_t> supplier_id;
    Verdict verdict = Verdict::none;
    std::string alerts = "[]";

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // Refers to payment_runs; an id from the runs table does not belong here.
        f(col::integer("run_id").refers_to("payment_runs"), r.run_id);
        f(col::integer("row"), r.row);
        f(col::text("payee", 200), r.payee);
        f(col::text("shown", 120), r.shown);
        f(col::big("amount").null(), r.amount);
        f(col::text("reference", 200), r.reference);
        f(col::integer("supplier_id").null().refers_to("suppliers"), r.supplier_id);
        f(col::text("verdict", 8), r.verdict);
        f(col::long_text("alerts"), r.alerts);
    }
};

// Single named values. This is the one record without an id, so code that works with any record
// type cannot count on that member.
struct Meta {
    static constexpr std::string_view TABLE = "meta";

    std::string key;
    std::string value;

    template <typename Self, typename F>
    static void each(Self& r, F&& f) {
        // Marked as the table's key, so a name can occur only once.
        f(col::text("key", 64).key(), r.key);
        f(col::long_text("value"), r.value);
    }
};

// ---- navigation ---------------------------------------------------------------
// A parent's children in their order, and a child's parents, read through the
// caller's unit of work.

std::vector<Attachment> attachments_of(Session& s, const Email& email);  // by id
std::optional<Attachment> attachment_of(Session& s, const Extraction& extraction);
// Empty when the extraction has no template set.
std::optional<TemplateRecord> template_of(Session& s, const Extraction& extraction);
std::vector<ExtractedField> fields_of(Session& s, const Extraction& extraction);  // by position
// Looks for a child row that refers to the extraction, and is empty when it has none. The overload
// for a transaction goes the other way, to the parent.
std::optional<Statement> statement_of(Session& s, const Extraction& extraction);
std::optional<Extraction> extraction_of(Session& s, const Statement& statement);
std::optional<Account> account_of(Session& s, const Statement& statement);
std::vector<Transaction> transactions_of(Session& s, const Statement& statement);  // by position
std::optional<Statement> statement_of(Session& s, const Transaction& transaction);
// Uses the transaction's own account_id and does not fall back on its statement's account.
std::optional<Account> account_of(Session& s, const Transaction& transaction);
std::vector<SupplierDomain> domains_of(Session& s, const Supplier& supplier);          // by domain
std::vector<BankDetailsRecord> bank_details_of(Session& s, const Supplier& supplier);  // by id
std::vector<FoundBankDetails> found_of(Session& s, const BankReading& reading);        // by id
// The overloads read different tables and return different types: a BankReading leads to
// found_bank_details, an EmailReading to email_bank_details.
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
// The sets found in the email, then the reading itself; the email stays.
bool delete_email_reading(Session& s, int64_t reading_id);
// Its domains; refused while it has bank details.
bool delete_supplier(Session& s, int64_t supplier_id);
// Its rows.
bool delete_payment_run(Session& s, int64_t run_id);

}  // namespace corvane::store
