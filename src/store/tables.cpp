/*
 * Follows the references between records in both directions and deletes a parent together with the
 * rows that belong to it. A child list is a query on the column that holds the parent's id; a
 * parent is looked up by the id its child holds. The deletes share two helpers and remove children
 * before the parent, because the child tables refer to it. All work goes through the caller's
 * Session, and nothing here commits or rolls back.
 */
#include "store/tables.hpp"

namespace corvane::store {

namespace {

// The id travels as the value for the statement's single ?, so the SQL text is the same for every
// id.
Params id_param(int64_t id) {
    return {Value{id}};
}

// For references that may be null: an unset id means no parent and ends here without a query.
template <typename T>
std::optional<T> parent(Session& s, const std::optional<int64_t>& id) {
    if (!id)
        return std::nullopt;
    return s.get<T>(*id);
}

// The table name becomes part of the SQL text, so pass only fixed names such as those below;
// "statements" gives DELETE FROM {statements} WHERE {id} = ?. No row removed gives false.
bool delete_by_id(Session& s, std::string_view table, int64_t id) {
    return s.execute("DELETE FROM {" + std::string(table) + "} WHERE {id} = ?", id_param(id)) > 0;
}

// The number of rows removed is dropped, since a parent without children is a normal case.
void delete_children(Session& s, std::string_view table, std::string_view column, int64_t id) {
    s.execute("DELETE FROM {" + std::string(table) + "} WHERE {" + std::string(column) + "} = ?",
              id_param(id));
}

}  // namespace

std::vector<Attachment> attachments_of(Session& s, const Email& email) {
    return s.all<Attachment>("WHERE {email_id} = ? ORDER BY {id}", id_param(email.id));
}

std::optional<Attachment> attachment_of(Session& s, const Extraction& extraction) {
    return s.get<Attachment>(extraction.attachment_id);
}

std::optional<TemplateRecord> template_of(Session& s, const Extraction& extraction) {
    return parent<TemplateRecord>(s, extraction.template_id);
}

std::vector<ExtractedField> fields_of(Session& s, const Extraction& extraction) {
    // The id settles the order of fields that share a position, so repeated reads agree.
    return s.all<ExtractedField>("WHERE {extraction_id} = ? ORDER BY {position}, {id}",
                                 id_param(extraction.id));
}

std::optional<Statement> statement_of(Session& s, const Extraction& extraction) {
    // The extraction_id column is unique in statements, so there is at most one row to find.
    return s.first<Statement>("WHERE {extraction_id} = ?", id_param(extraction.id));
}

std::optional<Extraction> extraction_of(Session& s, const Statement& statement) {
    return s.get<Extraction>(statement.extraction_id);
}

std::optional<Account> account_of(Session& s, const Statement& statement) {
    return parent<Account>(s, statement.account_id);
}

std::vector<Transaction> transactions_of(Session& s, const Statement& statement) {
    return s.all<Transaction>("WHERE {statement_id} = ? ORDER BY {position}, {id}",
                              id_param(statement.id));
}

std::optional<Statement> statement_of(Session& s, const Transaction& transaction) {
    return s.get<Statement>(transaction.statement_id);
}

std::optional<Account> account_of(Session& s, const Transaction& transaction) {
    return parent<Account>(s, transaction.account_id);
}

std::vector<SupplierDomain> domains_of(Session& s, const Supplier& supplier) {
    return s.all<SupplierDomain>("WHERE {supplier_id} = ? ORDER BY {domain}",
                                 id_param(supplier.id));
}

std::vector<BankDetailsRecord> bank_details_of(Session& s, const Supplier& supplier) {
    return s.all<BankDetailsRecord>("WHERE {supplier_id} = ? ORDER BY {id}", id_param(supplier.id));
}

std::vector<FoundBankDetails> found_of(Session& s, const BankReading& reading) {
    return s.all<FoundBankDetails>("WHERE {reading_id} = ? ORDER BY {id}", id_param(reading.id));
}

std::vector<EmailBankDetails> found_of(Session& s, const EmailReading& reading) {
    return s.all<EmailBankDetails>("WHERE {reading_id} = ? ORDER BY {id}", id_param(reading.id));
}

std::vector<PaymentRunRow> rows_of(Session& s, const PaymentRun& run) {
    return s.all<PaymentRunRow>("WHERE {run_id} = ? ORDER BY {row}, {id}", id_param(run.id));
}

// The result tells whether the statement row existed, whatever number of transactions went first.
bool delete_statement(Session& s, int64_t statement_id) {
    delete_children(s, "transactions", "statement_id", statement_id);
    return delete_by_id(s, "statements", statement_id);
}

bool delete_extraction(Session& s, int64_t extraction_id) {
    delete_children(s, "fields", "extraction_id", extraction_id);
    // A statement refers to its extraction, so it must go first, and through delete_statement so
    // that its transactions go before it. The column is unique, so the loop runs at most once.
    for (const Row& r : s.query("SELECT {id} FROM {statements} WHERE {extraction_id} = ?",
                                id_param(extraction_id)))
        delete_statement(s, r.get<int64_t>(0));
    return delete_by_id(s, "extractions", extraction_id);
}

bool delete_bank_reading(Session& s, int64_t reading_id) {
    delete_children(s, "found_bank_details", "reading_id", reading_id);
    return delete_by_id(s, "bank_readings", reading_id);
}

bool delete_email_reading(Session& s, int64_t reading_id) {
    delete_children(s, "email_bank_details", "reading_id", reading_id);
    return delete_by_id(s, "email_readings", reading_id);
}

bool delete_supplier(Session& s, int64_t supplier_id) {
    // Only domains go with a supplier. Bank details, payment checks, email checks and payment run
    // rows also hold a supplier_id and are not touched here.
    delete_children(s, "supplier_domains", "supplier_id", supplier_id);
    return delete_by_id(s, "suppliers", supplier_id);
}

bool delete_payment_run(Session& s, int64_t run_id) {
    delete_children(s, "payment_run_rows", "run_id", run_id);
    return delete_by_id(s, "payment_runs", run_id);
}

}  // namespace corvane::store
