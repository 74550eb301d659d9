#pragma once
// One payment request (a document, or an email that came with no PDF)
// checked against the register as it stands: its verdict (stop, check,
// clear, none) and the alerts behind it. Alerts never say
// that anything is safe to pay.
//
// Everything here only reads, inside the caller's unit of work, with the
// register's seal open; nothing commits. A set that will not open becomes
// an `Unopened` and an alert, never an error; database errors pass on.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quilden/banking.hpp"
#include "quilden/identity.hpp"
#include "quilden/lookalike.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

// The alert kinds, in this order.
inline constexpr std::array<std::string_view, 23> KINDS = {
    "details_changed", "other_supplier", "several_sets",       "change_requested",
    "retired",         "new_supplier",   "not_confirmed",      "first_details",
    "not_the_holder",  "unusual_amount", "pressure",           "bank_check",
    "looks_different", "sender_failed",  "sender_unconfirmed", "lookalike",
    "reply_elsewhere", "email_differs",  "awaiting_approval",  "unread_details",
    "covered",         "shown_differs",  "unopened",
};

inline constexpr int AMOUNT_HISTORY = 3;
inline constexpr int AMOUNT_FACTOR = 2;
inline constexpr int PRODUCER_HISTORY = 2;

struct Alert {
    std::string kind;                              // one of KINDS
    store::Verdict level = store::Verdict::check;  // stop or check
    std::string title;
    std::string explanation;

    friend bool operator==(const Alert&, const Alert&) = default;
};

// Alerts as they are stored: a JSON array of objects with exactly kind,
// level, title and explanation in that order, ", " and ": " between
// items, text outside ASCII as it is; "[]" when empty.
std::string alerts_json(const std::vector<Alert>& alerts);
// The alerts read back; an entry that is not such an object is skipped,
// and text that is not a JSON array gives none. A level that is not a
// verdict's word: store::DataError, as for a damaged column.
std::vector<Alert> alerts_from_json(std::string_view text);

// A stored set that would not open: its masked form and the fingerprints
// kept beside it, so it can still be counted, named and compared.
struct Unopened {
    std::string shown;
    std::set<std::string> marks;

    friend bool operator==(const Unopened&, const Unopened&) = default;
};

// Rows a refresh of many documents reads once rather than once per
// document (none of these tables is indexed by the column asked by).
struct ReadAhead {
    std::map<int64_t, std::vector<store::FoundBankDetails>> found_sets;  // by reading
    std::map<int64_t, std::vector<store::EmailBankDetails>> email_sets;  // by reading
    std::map<int64_t, store::ExtractedField> totals;                     // by extraction
    std::map<int64_t, std::vector<store::BankDetailsRecord>> records;    // by supplier
    std::map<int64_t, std::vector<store::PaymentCheck>> checks;          // by supplier

    static ReadAhead read(store::Session& session);
};

// The register's domains and supplier names, read once for many
// assessments (a refresh reads them once, not per document). Valid while
// the register does not change.
struct RegisterDomains {
    std::vector<store::SupplierDomain> rows;             // every supplier_domains row, by id
    std::vector<std::pair<int64_t, std::string>> names;  // supplier id and name, by id
    KnownDomains comparable{{}};                         // the domains that say something
    std::optional<ReadAhead> ahead;                      // read once by a refresh of many

    static RegisterDomains read(store::Session& session);
    std::optional<std::string> name_of(int64_t supplier_id) const;
};

// Everything one request gives, gathered before it is assessed. Sets that
// would not open (or any, without a seal) are Unopened.
struct Request {
    bool document = true;
    int64_t id = 0;  // the attachment's, or the email's
    std::optional<store::BankReading> reading;
    std::optional<store::Extraction> extraction;
    std::optional<store::TemplateRecord> template_record;
    std::optional<store::Email> email;
    std::optional<store::EmailReading> letter;
    std::vector<std::string> replies;
    std::vector<BankDetails> in_invoice;
    std::vector<Unopened> unopened_invoice;
    std::vector<BankDetails> in_email;
    std::vector<Unopened> unopened_email;
    // The sets it asks to be paid to, and the unopened ones on that side.
    std::vector<BankDetails> found;
    std::vector<Unopened> unopened;
    Clues clues;
    std::string subject;

    bool document_gave_sets() const { return !in_invoice.empty() || !unopened_invoice.empty(); }
};

// None when the document has no bank reading or was read as a bank
// statement.
std::optional<Request> gather_document(store::Session& session, const Seal* seal,
                                       int64_t attachment_id, const ReadAhead* ahead = nullptr);
// None when there is no such email or it has no reading.
std::optional<Request> gather_email(store::Session& session, const Seal* seal, int64_t email_id,
                                    const ReadAhead* ahead = nullptr);

// Document checks worked out but not yet written (a refresh writes them
// all at the end): the history alerts of later documents see these in
// place of what is stored. None: the check goes.
struct PendingChecks {
    struct Kept {
        std::optional<int64_t> supplier_id;
        std::optional<int64_t> amount;
        std::string producer;
    };
    std::map<int64_t, std::optional<Kept>> by_attachment;
};

struct Assessment {
    store::Verdict verdict = store::Verdict::none;
    std::optional<int64_t> supplier_id;
    std::optional<std::string> supplier;
    std::vector<Alert> alerts;
    std::optional<int64_t> amount;  // pence; none when absent or doubtful
    std::string producer;
    std::optional<std::string> template_name;
};

// A document's verdict now; none when it has no bank reading or was read
// as a bank statement.
std::optional<Assessment> assess(store::Session& session, const Seal& seal, int64_t attachment_id,
                                 const RegisterDomains* domains = nullptr,
                                 const PendingChecks* pending = nullptr);

// The verdict on an email that came with no PDF; none when there is no
// such email or it has no reading. A null seal: the register would not
// open; its stored sets count as unopened and the alerts that need no
// sealed data are still raised. `domains`: the register's, when the caller
// read them already.
std::optional<Assessment> assess_email(store::Session& session, const Seal* seal, int64_t email_id,
                                       const RegisterDomains* domains = nullptr);

// True when the record holds every part of the set (compared by
// fingerprint, so a record that will not open is judged too): the same
// UK pair, and for a set with an IBAN outside the UK the same IBAN.
bool record_covers(const store::BankDetailsRecord& record, const Fingerprints& set_marks,
                   const BankDetails& details);

// Every register record, whatever its status, sharing the set's UK or IBAN
// fingerprint, in id order; empty when the set has neither.
std::vector<store::BankDetailsRecord> records_for(store::Session& session, const Seal& seal,
                                                  const BankDetails& details);

// The register alerts for one set said to be `supplier`'s, given what
// records_for() found for it. A record of the supplier counts as its own
// holding of the set only when it covers the whole set; a record that
// will not open counts when its fingerprints cover the set's.
std::vector<Alert> against_supplier(store::Session& session, const Seal& seal,
                                    const store::Supplier& supplier,
                                    const std::vector<store::BankDetailsRecord>& records,
                                    const BankDetails& details);

}  // namespace corvane::quilden
