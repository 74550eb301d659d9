/*
 * Stores suppliers, bank details, emails and documents in a test database, then checks what assess
 * and assess_email make of them: the verdict, the kinds of alert in order, and the exact wording
 * shown to the user. The fixture holds one seal and one builder; the builder writes the rows, and
 * each assessment reads them back by id in a session of its own. Rows pile up within a test, so
 * the order of its statements matters: a set given to a second supplier changes the result for the
 * first. The last test needs no database and checks alerts written to JSON and read back.
 */
#include "quilden/verdicts.hpp"

#include <gtest/gtest.h>

#include "quilden/checks_builder.hpp"
#include "quilden/modulus.hpp"
#include "store/store_fixture.hpp"

namespace corvane::quilden {
namespace {

using test::ChecksBuilder;
using test::DocumentSpec;
using test::EmailSpec;
using test::iban;
using test::uk;

// Sets that pass the UK modulus check.
const BankDetails V = uk("089999", "66374958");
const BankDetails W = uk("107999", "88837491");
const BankDetails X = uk("202959", "63748472");
const BankDetails V_IBAN = iban("GB70NWBK08999966374958");  // V as a UK IBAN
// Belongs to no UK sort code, so messages describe it by country and last four digits: "IBAN DE
// ending 3000".
const BankDetails FOREIGN = iban("DE89370400440532013000");

// Runs each TEST_P below against one database backend at a time. The helpers take and return plain
// ids, so a test can store a row and assess it in one expression.
class Verdicts : public test::StoreOnEachDatabase {
protected:
    // The base must go first, because the builder needs its sessions. After a skip or a fatal
    // failure the builder stays empty; GoogleTest then leaves out the test body, so the tests can
    // dereference it without asking.
    void SetUp() override {
        StoreOnEachDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        builder.emplace(sessions(), seal);
    }
    // An empty result means the document gets no assessment at all, which differs from an
    // assessment whose verdict is none. The session is opened per call, so it sees what was
    // committed just before.
    std::optional<Assessment> of(int64_t attachment_id) {
        store::Session session = sessions().reading();
        return assess(session, seal, attachment_id);
    }
    // The seal is a pointer here, unlike in of, so that a test can pass nullptr and assess an
    // email whose sealed sets cannot be opened.
    std::optional<Assessment> of_email(int64_t email_id, const Seal* with) {
        store::Session session = sessions().reading();
        return assess_email(session, with, email_id);
    }
    // Keeps the order and any duplicates, so comparing with a list also checks that alerts come in
    // the expected order and that none is extra.
    static std::vector<std::string> kinds(const Assessment& a) {
        std::vector<std::string> out;
        for (const auto& alert : a.alerts)
            out.push_back(alert.kind);
        return out;
    }
    static const Alert* find(const Assessment& a, std::string_view kind) {
        for (const auto& alert : a.alerts)
            if (alert.kind == kind)
                return &alert;
        return nullptr;
    }
    // The email is stored first because the document carries its id. The sender argument
    // overwrites the one in the spec, so callers may pass a spec with an empty sender. Returns the
    // document's id, ready for of.
    int64_t from(const std::string& sender, std::vector<BankDetails> sets, EmailSpec email = {}) {
        email.sender = sender;
        DocumentSpec doc;
        doc.email_id = builder->email(email);
        doc.sets = std::move(sets);
        return builder->document(doc);
    }

    // The builder and the assessments get this same seal, so sets stored by the one can be opened
    // by the other. Being declared before the builder, it is also destroyed after it.
    const Seal seal{std::string(32, 'k')};
    // Optional because it can only be made once the base SetUp has run.
    std::optional<ChecksBuilder> builder;
};

using Kinds = std::vector<std::string>;

// The register grows as this test goes on. At first only Acme holds a set; later Brim is given V,
// W and X, and the same invoices get other answers.
TEST_P(Verdicts, TheRegisterAlerts) {
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk"});
    builder->details(acme, V, store::BankDetailsStatus::verified);
    const int64_t brim = builder->supplier("Brim", {"brim.co.uk"});
    builder->supplier("Cole", {"cole.co.uk"});

    // The rule text is only printed on failure, to tell which row broke.
    struct Case {
        const char* rule;
        std::string sender;
        std::vector<BankDetails> sets;
        std::string verdict;
        Kinds kinds;
    };
    // These rows hold only while Brim and Cole have no details. The half match shows that one
    // agreeing part is not enough: sort code and account equal V, but the IBAN beside them is
    // foreign, so the result is stop. A supplier with nothing on record gets check instead, as
    // there is nothing to contradict. An unknown sender giving V gets not_the_holder in place of
    // new_supplier, because Acme holds V.
    const Case before[] = {
        {"own domain, verified set", "a@acme.co.uk", {V}, "clear", {}},
        {"the same account as a UK IBAN", "a@acme.co.uk", {V_IBAN}, "clear", {}},
        {"half match: verified pair with an unknown foreign IBAN",
         "a@acme.co.uk",
         {bank_details({.sort_code = "089999",
                        .account_number = "66374958",
                        .iban = "DE89370400440532013000"})},
         "stop",
         {"details_changed"}},
        {"a set the supplier does not hold", "a@acme.co.uk", {W}, "stop", {"details_changed"}},
        {"no sets held at all", "a@cole.co.uk", {W}, "check", {"first_details"}},
        {"unknown sender", "a@unknown.org", {W}, "check", {"new_supplier"}},
        {"holder's set from elsewhere", "a@unknown.org", {V}, "check", {"not_the_holder"}},
        {"two sets", "a@acme.co.uk", {V, W}, "stop", {"several_sets", "details_changed"}},
    };
    for (const auto& c : before) {
        const auto a = of(from(c.sender, c.sets));
        // Ends the test here if there is no assessment, since the next lines dereference it.
        ASSERT_TRUE(a) << c.rule;
        EXPECT_EQ(core::word(a->verdict), c.verdict) << c.rule;
        EXPECT_EQ(kinds(*a), c.kinds) << c.rule;
    }

    // The holder rule, for a file from a folder.
    DocumentSpec folder;
    // There is no email and so no sender domain; the supplier is found through the set alone. This
    // works because Acme is still the one holder of V.
    folder.sets = {V};
    const auto held = of(builder->document(folder));
    EXPECT_EQ(held->supplier, "Acme");
    EXPECT_EQ(held->verdict, store::Verdict::clear);

    // From here V is shared by Acme and Brim. Moving these lines above the table would break its
    // first row, which expects Acme's own verified set to be clear.
    builder->details(brim, V, store::BankDetailsStatus::seen);
    builder->details(brim, W, store::BankDetailsStatus::seen);
    builder->details(brim, X, store::BankDetailsStatus::retired);
    // Same sender and set as the first row of the table, now stop: being verified for Acme does
    // not outweigh V also being held for Brim.
    const auto shared = of(from("a@acme.co.uk", {V}));
    EXPECT_EQ(shared->verdict, store::Verdict::stop);
    EXPECT_EQ(kinds(*shared), Kinds{"other_supplier"});
    EXPECT_EQ(shared->alerts[0].explanation,
              "Sort code 08-99-99, account ending 4958 are the bank details the register holds "
              "for Brim, not Acme.");

    // W is held by Brim alone, but only as seen on an invoice, so it is neither a change nor
    // trusted: check, not stop.
    const auto seen = of(from("a@brim.co.uk", {W}));
    EXPECT_EQ(kinds(*seen), Kinds{"not_confirmed"});
    EXPECT_EQ(seen->verdict, store::Verdict::check);
    const auto retired = of(from("a@brim.co.uk", {X}));
    EXPECT_EQ(kinds(*retired), Kinds{"retired"});
    EXPECT_EQ(retired->alerts[0].explanation,
              "Brim stopped using sort code 20-29-59, account ending 8472, but this invoice asks "
              "to be paid to them.");
    // Recording X again as seen lifts the retired status. The list of Brim's sets below then names
    // X once, with the others.
    builder->details(brim, X, store::BankDetailsStatus::seen);
    EXPECT_EQ(kinds(*of(from("a@brim.co.uk", {X}))), Kinds{"not_confirmed"});

    // Brim has no verified set, so the message compares with what earlier invoices gave and lists
    // all three sets. Acme has one, so its message further down speaks of the details you trust.
    const auto earlier = of(from("a@brim.co.uk", {FOREIGN}));
    EXPECT_EQ(kinds(*earlier), Kinds{"details_changed"});
    EXPECT_EQ(earlier->alerts[0].explanation,
              "It asks to be paid to IBAN DE ending 3000, but Brim's earlier invoices gave sort "
              "code 08-99-99, account ending 4958; sort code 10-79-99, account ending 7491; sort "
              "code 20-29-59, account ending 8472.");
    // W is wrong for Acme in two ways: Brim holds it and Acme does not. Both alerts are raised,
    // the other holder first. The ASSERT is needed because the second alert is read by index.
    const auto trusted = of(from("a@acme.co.uk", {W}));
    ASSERT_EQ(kinds(*trusted), (Kinds{"other_supplier", "details_changed"}));
    EXPECT_EQ(trusted->alerts[1].explanation,
              "It asks to be paid to sort code 10-79-99, account ending 7491, but the details you "
              "trust for Acme are sort code 08-99-99, account ending 4958.");

    const int64_t dale = builder->supplier("Dale", {"dale.co.uk"});
    // The last argument is the person who confirmed the details, and the message names them.
    builder->details(dale, FOREIGN, store::BankDetailsStatus::awaiting, "Bob");
    const auto awaiting = of(from("a@dale.co.uk", {FOREIGN}));
    EXPECT_EQ(awaiting->alerts[0].explanation,
              "IBAN DE ending 3000 were confirmed with Dale by Bob, but a second person has not "
              "approved them yet.");
}

// Separates three outcomes: no assessment, an assessment with verdict none, and one that asks for
// a check. A statement gets no assessment even though it carries a set that Acme or anyone else
// could hold.
TEST_P(Verdicts, NoAssessmentForStatementsOrUnreadDocuments) {
    DocumentSpec statement;
    statement.method = "statement";
    statement.sets = {V};
    EXPECT_FALSE(of(builder->document(statement)));
    DocumentSpec unread;
    unread.reading = false;
    EXPECT_FALSE(of(builder->document(unread)));

    // Read, but with no bank details in it: there is an assessment and it has nothing to say.
    DocumentSpec nothing;
    const auto none = of(builder->document(nothing));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->verdict, store::Verdict::none);
    DocumentSpec mentioned;
    // Wording about bank details without any set that could be read must not pass as an invoice
    // without details, so the verdict rises from none to check.
    mentioned.unread_said = "Sort code: ...";
    const auto unread_details = of(builder->document(mentioned));
    EXPECT_EQ(unread_details->verdict, store::Verdict::check);
    EXPECT_EQ(unread_details->alerts[0].explanation,
              "It mentions bank details (\"Sort code: ...\"), but the checker could not read them "
              "as a sort code and account number or an IBAN. Read them on the invoice yourself, "
              "and check them against the details you trust for this supplier before paying.");

    // With neither an email nor a holder for W there is no domain to name, so the message falls
    // back to "this sender".
    DocumentSpec anonymous;
    anonymous.sets = {W};
    EXPECT_EQ(of(builder->document(anonymous))->alerts[0].explanation,
              "This is the first invoice from this sender, who is not in the register. Confirm "
              "their bank details with them before paying them for the first time.");
}

// Compares an invoice with the supplier's earlier checks. History comes from the checks stored by
// keep, not from documents that were merely assessed: the 500.00 invoice below is never kept, so
// the largest earlier amount stays 100.00 to the end.
TEST_P(Verdicts, HistoryOfAmountsAndProducers) {
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk"});
    builder->details(acme, V);
    // Stores the email at once but only returns the document's spec; the caller stores that. The
    // set is Acme's own, so an alert can only come from the amount or the producer.
    const auto doc = [&](const char* total, const char* producer, bool review = false) {
        EmailSpec email;
        DocumentSpec d;
        d.email_id = builder->email(email);
        d.sets = {V};
        d.total = total;
        d.total_needs_review = review;
        d.producer = producer;
        return d;
    };
    // Earlier checks as the stored checks keep them.
    const auto keep = [&](int64_t attachment, std::optional<int64_t> amount, const char* producer) {
        // A writing session, committed at the end, because the assessment reads through a
        // different session and would not see the row otherwise.
        store::Session session = sessions()();
        store::PaymentCheck check;
        check.attachment_id = attachment;
        check.supplier_id = acme;
        check.verdict = store::Verdict::clear;
        // In pence, as a whole number: "100.00" on the document is 10000 here. Empty when no
        // amount could be relied on.
        check.amount = amount;
        check.producer = producer;
        check.register_at = "";
        session.insert(check);
        session.commit();
    };
    keep(builder->document(doc("100.00", "Sage")), 10000, "Sage");
    keep(builder->document(doc("50.00", "Sage")), 5000, "Sage");

    // Five times the largest earlier amount, yet clear: two amounts are too few to compare with.
    // The amount is still returned.
    const auto two_amounts = of(builder->document(doc("500.00", "Sage")));
    EXPECT_EQ(two_amounts->verdict, store::Verdict::clear);
    EXPECT_EQ(two_amounts->amount, 50000);
    // Both earlier invoices agree on their producer, so a different one stands out. The small
    // total keeps the amount out of the result.
    const auto other_maker = of(builder->document(doc("10.00", "Word")));
    EXPECT_EQ(kinds(*other_maker), Kinds{"looks_different"});
    EXPECT_EQ(other_maker->alerts[0].explanation,
              "It was made with Word, but Acme's earlier invoices were made with Sage. A forged "
              "invoice is often made with something else.");

    // This third check changes both rules at once. There are now enough amounts to compare with,
    // and the producers no longer agree, so a new producer means nothing.
    keep(builder->document(doc("20.00", "Xero")), 2000, "Xero");
    struct Case {
        const char* total;
        bool review;
        Kinds kinds;
        std::optional<int64_t> amount;
    };
    // The limit is more than twice the largest, 2 x 10000 = 20000 pence, so 200.00 passes and
    // 200.01 does not. Totals that are no usable number give an empty amount instead of an error,
    // while 0.00 is a real amount of 0.
    const Case cases[] = {
        {"200.00", false, {}, 20000},
        {"200.01", false, {"unusual_amount"}, 20001},
        {"200.01", true, {"unusual_amount"}, {}},  // doubtful: compared, never kept
        {"1e999999", false, {}, {}},
        {"not money", false, {}, {}},
        {"0.00", false, {}, 0},
    };
    for (const auto& c : cases) {
        const auto a = of(builder->document(doc(c.total, "Other", c.review)));
        EXPECT_EQ(kinds(*a), c.kinds) << c.total;  // mixed producers: no looks_different
        EXPECT_EQ(a->amount, c.amount) << c.total;
    }
    // The count and the largest amount come from the three kept checks. The last sentence is there
    // because the total is marked for review.
    const auto unusual = of(builder->document(doc("200.01", "Other", true)));
    EXPECT_EQ(unusual->alerts[0].explanation,
              "It asks for \u00a3200.01, more than twice the largest of Acme's 3 earlier invoices "
              "(\u00a3100.00). The total is still to be checked in Review.");
}

// Each email brings an invoice with Acme's own set V, so what is raised comes from the sender's
// side. The second domain is stored in its Punycode form to check that lookalikes are compared by
// the letters people see.
TEST_P(Verdicts, SenderAlerts) {
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk", "xn--brmtol-jwa.com"});
    builder->details(acme, V);
    struct Case {
        const char* rule;
        EmailSpec email;
        Kinds kinds;
    };
    // Takes the change as a generic callable, so each row states only the fields that matter to
    // it.
    const auto with = [](std::string sender, auto change) {
        EmailSpec e;
        e.sender = std::move(sender);
        change(e);
        return e;
    };
    // DMARC decides when it is present: a pass outweighs the SPF failure, and a fail is the
    // stronger sender_failed. Without it, a failed DKIM only leaves the sender unconfirmed. Reply
    // addresses are a list split by spaces that gives one reply_elsewhere at most, but a lookalike
    // reply and a lookalike bounce address are reported separately. A lookalike sender is not
    // Acme, so using V also raises not_the_holder.
    const Case cases[] = {
        {"DMARC pass hides an SPF failure",
         with("a@acme.co.uk",
              [](auto& e) {
                  e.dmarc = "pass";
                  e.spf = "fail";
              }),
         {}},
        {"DMARC fail", with("a@acme.co.uk", [](auto& e) { e.dmarc = "fail"; }), {"sender_failed"}},
        {"no DMARC, DKIM fail",
         with("a@acme.co.uk", [](auto& e) { e.dkim = "fail"; }),
         {"sender_unconfirmed"}},
        {"reply to the same organisation",
         with("a@acme.co.uk", [](auto& e) { e.reply_to = "billing.acme.co.uk"; }),
         {}},
        {"two foreign replies: one alert",
         with("a@acme.co.uk", [](auto& e) { e.reply_to = "pay.example other.example"; }),
         {"reply_elsewhere"}},
        {"lookalike sender", with("a@acrne.co.uk", [](auto&) {}), {"lookalike", "not_the_holder"}},
        {"lookalike of a Punycode domain",
         with("a@brimtol.com", [](auto&) {}),
         {"lookalike", "not_the_holder"}},
        {"lookalike reply and bounce",
         with("a@acme.co.uk",
              [](auto& e) {
                  e.reply_to = "acme-uk.co.uk";
                  e.return_path = "acmeaccounts.co.uk";
              }),
         {"lookalike", "lookalike"}},
    };
    for (const auto& c : cases) {
        const auto a = of(from(c.email.sender, {V}, c.email));
        EXPECT_EQ(kinds(*a), c.kinds) << c.rule;
    }
    // The empty sender is replaced inside from. Three failed checks make one alert that names them
    // all.
    const auto unconfirmed = of(from("a@acme.co.uk", {V}, with("", [](auto& e) {
                                         e.spf = "fail";
                                         e.dkim = "fail";
                                         e.compauth = "fail";
                                     })));
    EXPECT_EQ(unconfirmed->alerts[0].explanation,
              "Your email provider could not confirm the email came from acme.co.uk: its SPF and "
              "DKIM and spoofing checks failed.");
    // The message shows the real domain decoded, since its xn-- form would not let a reader see
    // the likeness.
    const auto punycode = of(from("a@brimtol.com", {V}));
    EXPECT_EQ(punycode->alerts[0].explanation,
              "The email came from brimtol.com, which looks like br\u00efmtol.com, where Acme "
              "writes from: letters that look the same have been swapped in.");
    // Of the two foreign reply domains, the message names the first.
    const auto replies = of(from(
        "a@acme.co.uk", {V}, with("", [](auto& e) { e.reply_to = "pay.example other.example"; })));
    EXPECT_EQ(replies->alerts[0].explanation,
              "Replies to the email would go to pay.example, not acme.co.uk. That is how a "
              "fraudster makes sure your questions reach them rather than the supplier.");
}

// Covers an email that gives bank details besides those on the invoice, and stored sets that
// cannot be opened. Those still count as sets through their description, but are never compared
// with the register.
TEST_P(Verdicts, EmailAgainstInvoiceAndSetsThatWillNotOpen) {
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk"});
    builder->details(acme, V);

    EmailSpec same;
    // The same account written as an IBAN does not count as a difference.
    same.sets = {V_IBAN};
    EXPECT_EQ(kinds(*of(from("a@acme.co.uk", {V}, same))), Kinds{});

    EmailSpec other;
    other.sets = {W};
    const auto differs = of(from("a@acme.co.uk", {V}, other));
    EXPECT_EQ(kinds(*differs), Kinds{"email_differs"});
    EXPECT_EQ(differs->alerts[0].explanation,
              "The email gives sort code 10-79-99, account ending 7491, but the invoice gives sort "
              "code 08-99-99, account ending 4958.");

    EmailSpec damaged_email;
    // The set cannot be opened, yet its description is enough to tell that it is not V, so the
    // email differs and the set is reported as unopened too.
    damaged_email.damaged_sets = {"sort code 11-11-11, account ending 1111"};
    EXPECT_EQ(kinds(*of(from("a@acme.co.uk", {V}, damaged_email))),
              (Kinds{"email_differs", "unopened"}));

    // A document set that will not open: the email's sets never stand in.
    DocumentSpec damaged;
    EmailSpec carrying;
    // The email gives the good set V. Taking it in place of the damaged one would hide the damage.
    carrying.sets = {V};
    damaged.email_id = builder->email(carrying);
    damaged.sets = {V};
    damaged.damaged_sets = {"sort code 99-99-99, account ending 9999"};
    // The opened and the unopened set make two. There is no details_changed for the damaged one,
    // because its numbers were not checked.
    const auto two = of(builder->document(damaged));
    EXPECT_EQ(kinds(*two), (Kinds{"several_sets", "unopened"}));
    EXPECT_EQ(two->alerts[0].explanation,
              "It gives 2 different sets of bank details: sort code 08-99-99, account ending "
              "4958; and sort code 99-99-99, account ending 9999. A genuine invoice gives one.");
    EXPECT_EQ(two->alerts[1].explanation,
              "Bank details it gives could not be opened, so they were not checked: sort code "
              "99-99-99, account ending 9999. Read the bank details on the invoice yourself, and "
              "check them against the details you trust for Acme before paying. Reading the "
              "document again replaces what was read.");

    DocumentSpec only_damaged;
    only_damaged.email_id = builder->email(carrying);
    only_damaged.damaged_sets = {"sort code 99-99-99, account ending 9999"};
    const auto lone = of(builder->document(only_damaged));
    EXPECT_EQ(kinds(*lone), (Kinds{"email_differs", "unopened"}));
    EXPECT_TRUE(lone->supplier);  // by its domain; the email's set stood in for nothing
}

// Covers details shown on the page that are not those read from the document, and pages with
// something covered.
TEST_P(Verdicts, CoversOverThePage) {
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk"});
    builder->details(acme, V);
    // The document states V, which Acme holds, and so raises nothing by itself; the alert in each
    // line below comes from the one field changed.
    const auto doc = [&](auto change) {
        DocumentSpec d;
        EmailSpec e;
        d.email_id = builder->email(e);
        d.sets = {V};
        change(d);
        return of(builder->document(d));
    };
    EXPECT_EQ(kinds(*doc([](auto& d) { d.shown = {W}; })), Kinds{"shown_differs"});
    EXPECT_EQ(kinds(*doc([](auto& d) { d.shown = {V}; })), Kinds{});  // the supplier's own
    EXPECT_EQ(kinds(*doc([](auto& d) { d.covered_pages = "[1]"; })), Kinds{"covered"});
    // Puts a raw value where the sealed list belongs. Valid JSON of the wrong shape and a list
    // with bad entries both end as unopened, not as an exception, and two bad entries still give
    // one alert.
    EXPECT_EQ(kinds(*doc([](auto& d) { d.shown_sealed = "{\"not\": \"a list\"}"; })),
              Kinds{"unopened"});
    EXPECT_EQ(kinds(*doc([](auto& d) { d.shown_sealed = "[\"garbage\", 7]"; })), Kinds{"unopened"});
    const auto both = doc([](auto& d) {
        d.covered_pages = "[1]";
        d.shown_sealed = "[\"garbage\"]";
    });
    EXPECT_EQ(kinds(*both), (Kinds{"covered", "unopened"}));
}

// Checks alerts that quote wording, and the modulus check. The account number is V's with its last
// digit changed from 8 to 9, which makes it fail.
TEST_P(Verdicts, WordingAndTheBankCheck) {
    const BankDetails failing = uk("089999", "66374959");
    // If these details passed the check, the expectations below would test nothing, so stop here.
    ASSERT_EQ(check_details(failing), FAIL);
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk"});
    // Held by Acme, so that the register raises no alert and only the bank check and the wording
    // remain.
    builder->details(acme, failing);
    EmailSpec email;
    email.change_said = "Our bank details have changed.";
    email.pressure_said = "Pay today.";
    DocumentSpec d;
    d.email_id = builder->email(email);
    d.sets = {failing};
    d.pressure_said = "Urgent.";
    // The two pressure alerts come from the email and from the invoice, in that order, which is
    // why the last one reads "It says" and quotes the document.
    const auto a = of(builder->document(d));
    EXPECT_EQ(kinds(*a), (Kinds{"change_requested", "bank_check", "pressure", "pressure"}));
    EXPECT_EQ(a->alerts[0].explanation,
              "The email says: \"Our bank details have changed.\" Suppliers rarely change bank "
              "details, and invoice fraud nearly always starts this way.");
    EXPECT_EQ(a->alerts[1].explanation,
              "Sort code 08-99-99, account ending 4959: " + *warning(FAIL));
    EXPECT_EQ(a->alerts[3].explanation,
              "It says: \"Urgent.\" Pressure to pay quickly is how fraud stops people checking.");
}

// Assesses the email by itself. An invoice attached to it would be judged by its own id instead.
TEST_P(Verdicts, EmailsWithoutAPdf) {
    const int64_t acme = builder->supplier("Acme", {"acme.co.uk"});
    builder->details(acme, V);
    // Stores the email and returns its id. The default sender belongs to Acme, as the
    // details_changed result further down shows.
    const auto email = [&](auto change) {
        EmailSpec e;
        e.subject = "Lunch on Friday";
        change(e);
        return builder->email(e);
    };
    // An ordinary message from the supplier: nothing, even failing DMARC.
    EXPECT_EQ(of_email(email([](auto& e) { e.dmarc = "fail"; }), &seal)->verdict,
              store::Verdict::none);
    // A lookalike domain is enough for stop, even with an innocent subject and no bank details.
    const auto look = of_email(email([](auto& e) { e.sender = "a@acme-uk.co.uk"; }), &seal);
    EXPECT_EQ(look->verdict, store::Verdict::stop);
    EXPECT_EQ(kinds(*look), Kinds{"lookalike"});
    // Without the seal the sender and the wording still count.
    const auto changed = of_email(email([](auto& e) {
                                      e.sender = "a@acme-uk.co.uk";
                                      e.change_said = "Our bank details have changed.";
                                  }),
                                  nullptr);
    EXPECT_EQ(kinds(*changed), (Kinds{"lookalike", "change_requested"}));
    // Sets in the email's own text are checked against the register just like those on an invoice.
    const auto with_sets = of_email(email([](auto& e) { e.sets = {W}; }), &seal);
    EXPECT_EQ(kinds(*with_sets), Kinds{"details_changed"});
    // The wording speaks of the first email with bank details, not the first invoice, and names
    // the domain.
    const auto fresh = of_email(email([](auto& e) {
                                    e.sender = "a@new.example";
                                    e.sets = {W};
                                }),
                                &seal);
    EXPECT_EQ(fresh->alerts[0].explanation,
              "This is the first email with bank details from new.example, who is not in the "
              "register. Confirm their bank details with them before paying them for the first "
              "time.");
    // Empty both for an email that has not been read and for an id with no row.
    EXPECT_FALSE(of_email(email([](auto& e) { e.reading = false; }), &seal));
    EXPECT_FALSE(of_email(999999, &seal));
}

TEST(AlertsJson, WrittenAndReadBack) {
    const std::vector<Alert> alerts = {
        {"pressure", store::Verdict::check, "T\u00eftle", "Says \"pay\"."},
        {"retired", store::Verdict::stop, "A", "B"}};
    const std::string text = alerts_json(alerts);
    EXPECT_EQ(text,
              "[{\"kind\": \"pressure\", \"level\": \"check\", \"title\": \"T\u00eftle\", "
              "\"explanation\": \"Says \\\"pay\\\".\"}, {\"kind\": \"retired\", \"level\": "
              "\"stop\", \"title\": \"A\", \"explanation\": \"B\"}]");
    EXPECT_EQ(alerts_from_json(text), alerts);
    EXPECT_EQ(alerts_json({}), "[]");
    // Text that is broken, or is no list of alerts, reads as no alerts. Entries of the wrong type
    // inside a list, such as a kind that is a number, are dropped without an error.
    for (std::string_view bad : {"", "{}", "[1, \"x\", {\"kind\": 2}]", "[{", "null"}) {
        EXPECT_TRUE(alerts_from_json(bad).empty()) << bad;
    }
    // A level outside the verdicts is a damaged value, not an alert to show.
    for (std::string_view level : {"clear?", "Stop", ""}) {
        // Here the shape is right and only the level is unknown, so it throws instead of being
        // dropped. Levels must match exactly: "Stop" with a capital is refused.
        const std::string damaged = "[{\"kind\": \"retired\", \"level\": \"" + std::string(level) +
                                    "\", \"title\": \"A\", \"explanation\": \"B\"}]";
        EXPECT_THROW(alerts_from_json(damaged), store::DataError) << level;
    }
}

// Without this line the TEST_P cases would not run against any database. The name function labels
// each run with its backend.
INSTANTIATE_TEST_SUITE_P(Databases, Verdicts, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden
