#include "store/tables.hpp"

#include <functional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"

namespace corvane::store {
namespace {

class TablesTest : public test::StoreOnEachDatabase {
protected:
    int64_t count(Session& s, std::string_view table) {
        return s.query_one("SELECT COUNT(*) FROM {" + std::string(table) + "}")->get<int64_t>(0);
    }
    Attachment add_attachment(Session& s, const std::string& sha) {
        Attachment a = attachment(sha);
        s.insert(a);
        return a;
    }
    Extraction add_extraction(Session& s, int64_t attachment_id) {
        Extraction e;
        e.attachment_id = attachment_id;
        e.template_fingerprint = "fp";
        e.status = ExtractionStatus::extracted;
        s.insert(e);
        return e;
    }
    ExtractedField add_field(Session& s, int64_t extraction_id, const std::string& name,
                             int position) {
        ExtractedField f;
        f.extraction_id = extraction_id;
        f.name = name;
        f.position = position;
        f.value_type = "text";
        s.insert(f);
        return f;
    }
    Statement add_statement(Session& s, const Extraction& e, int transactions) {
        Statement st;
        st.extraction_id = e.id;
        st.attachment_id = e.attachment_id;
        st.bank = "Bank";
        s.insert(st);
        for (int i = 0; i < transactions; ++i) {
            Transaction t;
            t.statement_id = st.id;
            t.position = i;
            t.description = "line";
            t.hash = std::to_string(e.id) + ":" + std::to_string(i);
            s.insert(t);
        }
        return st;
    }
    static Email email_row() {
        Email email;
        email.inbox = "main";
        email.folder = "INBOX";
        email.message_id = "<1@x>";
        email.message_id_hash = "m1";
        return email;
    }
    Supplier add_supplier(Session& s, const std::string& hash) {
        Supplier supplier;
        supplier.name = "Acme";
        supplier.name_hash = hash;
        s.insert(supplier);
        return supplier;
    }
};
INSTANTIATE_TEST_SUITE_P(Databases, TablesTest, test::every_backend(), test::backend_name);

TEST_P(TablesTest, UniqueRowsAreRefusedByTheDatabase) {
    Session s = sessions()();
    Attachment a = add_attachment(s, "aa");
    Extraction e = add_extraction(s, a.id);
    add_statement(s, e, 0);
    add_supplier(s, "acme");
    Approver approver;
    approver.name = "Sam";
    approver.name_hash = "sam";
    approver.password = "scrypt$...";
    s.insert(approver);
    AuditEntry entry;
    entry.at = core::utcnow();
    entry.who = "me";
    entry.action = "supplier added";
    entry.subject = "supplier 1";
    entry.detail = "{}";
    entry.previous_hash = "";
    entry.hash = "h1";
    s.insert(entry);
    Email email = email_row();
    email.status = EmailStatus::fetched;
    s.insert(email);
    s.commit();

    const std::pair<const char*, std::function<void()>> repeats[] = {
        {"email",
         [&] {
             Email again = email;
             s.insert(again);
         }},
        {"attachment", [&] { add_attachment(s, "aa"); }},
        {"extraction", [&] { add_extraction(s, a.id); }},
        {"statement", [&] { add_statement(s, e, 0); }},
        {"supplier", [&] { add_supplier(s, "acme"); }},
        {"approver",
         [&] {
             Approver again = approver;
             s.insert(again);
         }},
        {"audit entry after the same one",
         [&] {
             AuditEntry again = entry;
             again.hash = "h2";
             s.insert(again);
         }},
    };
    for (const auto& [what, insert] : repeats) {
        EXPECT_THROW(insert(), UniqueViolation) << what;
        s.rollback();
    }
}

TEST_P(TablesTest, DeletingAnExtractionTakesItsValuesStatementAndTransactionsOnly) {
    Session s = sessions()();
    Attachment a = add_attachment(s, "aa"), b = add_attachment(s, "bb");
    Extraction gone = add_extraction(s, a.id), kept = add_extraction(s, b.id);
    add_field(s, gone.id, "total", 0);
    add_field(s, kept.id, "total", 0);
    add_statement(s, gone, 3);
    Statement kept_statement = add_statement(s, kept, 2);
    s.commit();

    EXPECT_TRUE(delete_extraction(s, gone.id));
    s.commit();
    EXPECT_FALSE(s.get<Extraction>(gone.id));
    EXPECT_EQ(count(s, "extractions"), 1);
    EXPECT_EQ(count(s, "fields"), 1);
    EXPECT_EQ(count(s, "statements"), 1);
    EXPECT_EQ(count(s, "transactions"), 2);
    EXPECT_EQ(count(s, "attachments"), 2);
    EXPECT_EQ(transactions_of(s, kept_statement).size(), 2u);
    EXPECT_FALSE(delete_extraction(s, gone.id));
}

TEST_P(TablesTest, AnAttachmentStillReferredToCannotBeDeleted) {
    const std::pair<const char*, std::function<void(Session&, int64_t)>> referrers[] = {
        {"extraction", [&](Session& s, int64_t id) { add_extraction(s, id); }},
        {"AI request",
         [&](Session& s, int64_t id) {
             AiRequest r;
             r.attachment_id = id;
             r.fingerprint = "f";
             r.model = "m";
             r.outcome = AiState::answered;
             s.insert(r);
         }},
        {"imported file",
         [&](Session& s, int64_t id) {
             ImportedFile f;
             f.folder = "scans";
             f.path = "/scans/a.pdf";
             f.path_hash = "p";
             f.attachment_id = id;
             s.insert(f);
         }},
        {"check",
         [&](Session& s, int64_t id) {
             PaymentCheck c;
             c.attachment_id = id;
             c.verdict = Verdict::clear;
             s.insert(c);
         }},
        {"bank reading",
         [&](Session& s, int64_t id) {
             BankReading r;
             r.attachment_id = id;
             s.insert(r);
         }},
    };
    for (const auto& [what, refer] : referrers) {
        Session s = sessions()();
        Attachment a = add_attachment(s, "aa");
        refer(s, a.id);
        EXPECT_THROW(s.remove(a), IntegrityError) << what;
    }
}

TEST_P(TablesTest, ChildrenGoWithTheirParentWhereTheyShould) {
    Session s = sessions()();
    Attachment a = add_attachment(s, "aa");
    BankReading reading;
    reading.attachment_id = a.id;
    s.insert(reading);
    for (int page : {2, 1}) {
        FoundBankDetails f;
        f.reading_id = reading.id;
        f.sealed = "sealed";
        f.shown = "shown";
        f.page = page;
        f.how = "beside its label";
        f.confidence = 0.9;
        f.source = "finder";
        s.insert(f);
    }
    EXPECT_EQ(found_of(s, reading).at(0).page, 2);  // in the order found
    EXPECT_TRUE(delete_bank_reading(s, reading.id));
    EXPECT_EQ(count(s, "found_bank_details"), 0);

    Supplier supplier = add_supplier(s, "acme");
    for (const char* domain : {"b.example", "a.example"}) {
        SupplierDomain d;
        d.supplier_id = supplier.id;
        d.domain = domain;
        s.insert(d);
    }
    EXPECT_EQ(domains_of(s, supplier).at(0).domain, "a.example");
    BankDetailsRecord details;
    details.supplier_id = supplier.id;
    details.sealed = "sealed";
    details.shown = "shown";
    details.status = BankDetailsStatus::seen;
    details.origin = "typed";
    s.insert(details);
    s.commit();
    EXPECT_THROW(delete_supplier(s, supplier.id), IntegrityError);
    s.rollback();
    EXPECT_EQ(domains_of(s, supplier).size(), 2u);  // nothing went
    s.remove(details);
    EXPECT_TRUE(delete_supplier(s, supplier.id));
    EXPECT_EQ(count(s, "supplier_domains"), 0);
}

TEST_P(TablesTest, ValuesInTheirOrder) {
    Session s = sessions()();
    Attachment a = add_attachment(s, "aa");
    Extraction e = add_extraction(s, a.id);
    add_field(s, e.id, "third", 2);
    add_field(s, e.id, "first", 0);
    add_field(s, e.id, "second", 1);
    std::vector<std::string> names;
    for (const auto& f : fields_of(s, e))
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(attachment_of(s, e)->sha256, "aa");
    EXPECT_FALSE(template_of(s, e));
    EXPECT_FALSE(statement_of(s, e));
}

// The words existing databases hold, in the sets' order: a word changed here
// would leave their rows unreadable.
template <typename E>
void expect_words(std::string_view set, const std::vector<std::string_view>& stored) {
    SCOPED_TRACE(set);
    ASSERT_EQ(words_of(E{}).size(), stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const E value = static_cast<E>(i);
        EXPECT_EQ(core::word(value), stored[i]);
        EXPECT_EQ(core::from_word<E>(stored[i]), value) << stored[i];
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(stored[j], stored[i]);
    }
    // Only the exact word reads back.
    for (std::string_view near : {"", "Fetched", "fetched ", " seen", "SEEN", "email\n"})
        EXPECT_FALSE(core::from_word<E>(near)) << set << " '" << near << "'";
}

TEST(WordTables, EachValueHasItsOneStoredWord) {
    expect_words<EmailStatus>("email status",
                              {"fetched", "no_new_pdf", "too_large", "error", "checked"});
    expect_words<Source>("source", {"email", "folder"});
    expect_words<BankDetailsStatus>("bank details status",
                                    {"seen", "verified", "awaiting", "retired"});
    expect_words<AttachmentStatus>(
        "attachment status",
        {"fetched", "too_large", "not_pdf", "too_many_parts", "unreadable", "parsed", "needs_ocr",
         "encrypted", "corrupt", "too_many_pages", "timed_out", "parse_failed"});
    expect_words<ExtractionStatus>(
        "extraction status", {"extracted", "needs_review", "approved", "dismissed", "no_template"});
    expect_words<Method>("method", {"template", "manual", "statement", "ai"});
    expect_words<AiState>("AI state",
                          {"answered", "declined", "unusable", "too_long", "no_text", "failed"});
    expect_words<Verdict>("verdict", {"stop", "check", "clear", "none"});
    expect_words<RunKind>("run kind", {"fetch", "parse", "extract", "import", "watch", "run"});
    expect_words<RunStatus>("run status", {"running", "ok", "errors", "failed", "interrupted"});
}

TEST_P(TablesTest, WordsAreStoredAsWordsAndAWordNotInItsSetIsRefused) {
    Session s = sessions()();
    Attachment a = attachment("aa");
    a.source = Source::email;
    s.insert(a);
    Email email = email_row();
    email.status = EmailStatus::no_new_pdf;
    s.insert(email);
    s.commit();
    EXPECT_EQ(s.query_one("SELECT {status} FROM {emails}")->get<std::string>(0), "no_new_pdf");
    EXPECT_EQ(s.query_one("SELECT {source} FROM {attachments}")->get<std::string>(0), "email");
    EXPECT_EQ(s.get<Email>(email.id)->status, EmailStatus::no_new_pdf);

    // As a damaged database, or one written by a later version, may hold.
    const std::pair<std::string_view, std::string> damaged[] = {
        {"a word of another set", "folder"},
        {"a near miss", "No_new_pdf"},
        {"empty", ""},
    };
    for (const auto& [what, word] : damaged) {
        s.execute("UPDATE {emails} SET {status} = ?", {Value{word}});
        try {
            s.all<Email>();
            ADD_FAILURE() << what << ": read as a status";
        } catch (const DataError& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "the database gave a value that is not one of its column's words: \"" + word + "\"")
                << what;
        }
        EXPECT_THROW(s.get<Email>(email.id), DataError) << what;
        s.rollback();
    }
    EXPECT_EQ(s.get<Email>(email.id)->status, EmailStatus::no_new_pdf);  // nothing changed
}

// Every column of a verdict or of a run's kind and status: its value is
// stored as its word, read back, and a word outside its set is refused.
TEST_P(TablesTest, VerdictsAndRunsReadOnlyTheirOwnWords) {
    Session s = sessions()();
    const Attachment a = add_attachment(s, "aa");
    Email email = email_row();
    s.insert(email);
    PaymentRun payments;
    payments.file_name = "pay.csv";
    payments.checked_by = "A";
    s.insert(payments);

    PaymentCheck check;
    check.attachment_id = a.id;
    check.verdict = Verdict::stop;
    s.insert(check);
    EmailCheck email_check;
    email_check.email_id = email.id;
    email_check.verdict = Verdict::check;
    s.insert(email_check);
    PaymentRunRow row;
    row.run_id = payments.id;
    row.verdict = Verdict::clear;
    s.insert(row);
    store::Run run;
    run.kind = RunKind::import;
    run.status = RunStatus::interrupted;
    s.insert(run);
    s.commit();

    struct Case {
        std::string_view table;
        std::string_view column;
        std::string_view stored;              // the word the value above is stored as
        std::string_view other;               // a word of another set
        std::function<std::string()> reread;  // the value as read, as its word
    };
    const Case cases[] = {
        {"payment_checks", "verdict", "stop", "errors",
         [&] { return std::string(core::word(s.get<PaymentCheck>(check.id)->verdict)); }},
        {"email_checks", "verdict", "check", "running",
         [&] { return std::string(core::word(s.get<EmailCheck>(email_check.id)->verdict)); }},
        {"payment_run_rows", "verdict", "clear", "fetched",
         [&] { return std::string(core::word(s.get<PaymentRunRow>(row.id)->verdict)); }},
        {"runs", "kind", "import", "stop",
         [&] { return std::string(core::word(s.get<store::Run>(run.id)->kind)); }},
        {"runs", "status", "interrupted", "watch",
         [&] { return std::string(core::word(s.get<store::Run>(run.id)->status)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + std::string(c.column));
        const std::string column = "{" + std::string(c.column) + "}";
        const std::string table = "{" + std::string(c.table) + "}";
        EXPECT_EQ(s.query_one("SELECT " + column + " FROM " + table)->get<std::string>(0),
                  c.stored);
        EXPECT_EQ(c.reread(), c.stored);
        for (std::string_view bad : {c.other, std::string_view(""), std::string_view("Stop")}) {
            s.execute("UPDATE " + table + " SET " + column + " = ?", {Value{std::string(bad)}});
            try {
                c.reread();
                ADD_FAILURE() << "'" << bad << "' read as a word of the set";
            } catch (const DataError& e) {
                EXPECT_EQ(std::string(e.what()),
                          "the database gave a value that is not one of its column's words: \"" +
                              std::string(bad) + "\"");
            }
            s.rollback();
        }
        EXPECT_EQ(c.reread(), c.stored);  // nothing changed
    }
}

}  // namespace
}  // namespace corvane::store
