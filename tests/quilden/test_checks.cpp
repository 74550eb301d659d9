/*
 * Builds suppliers, emails and documents in a test store, has refresh turn them into stored
 * checks, and reads those back through check_for, listed and compared. A document has no check
 * until a refresh has run, so tests add their rows first, refresh, and then look at the view.
 * Later steps change rows directly, add an audit entry, or call decide or trust, and then see what
 * the next refresh makes of it. The two fixtures share one pattern: a supplier Acme holding V,
 * with one seal used for both building and refreshing. The stored cases run once for each database
 * backend.
 */
#include "quilden/checks.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "quilden/audit.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/register.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

using test::ChecksBuilder;
using test::DocumentSpec;
using test::EmailSpec;
using test::uk;

// V is recorded for Acme in both fixtures, while W starts out unknown to the register. A document
// from Acme's domain asking for V therefore comes out clear, and one asking for W comes out as
// stop.
const BankDetails V = uk("089999", "66374958");
const BankDetails W = uk("107999", "88837491");

// Surrounding spaces, the case of the e and leading zeros do not matter: " E7 " gives email 7 and
// "e0012" gives email 12. A key without the letter names a document.
TEST(Target, KeysOfDocumentsAndEmails) {
    EXPECT_EQ(target("12"), (Target{"document", 12}));
    EXPECT_EQ(target(" E7 "), (Target{"email", 7}));
    EXPECT_EQ(target("e0012"), (Target{"email", 12}));
    // The thirty-digit entry is made of digits throughout but cannot fit in 64 bits, so overflow
    // must be refused like any other bad key rather than wrapped or cut.
    for (std::string_view bad :
         {"12a", "e", "-3", "", " ", "123456789012345678901234567890", "e-1", "7e", "1 2"}) {
        // The sentence quotes the key as it was typed, before trimming: a single space is reported
        // as ' ' and not as an empty pair of quotes.
        EXPECT_SENTENCE(RegisterError, target(bad),
                        "'" + std::string(bad) + "' is not a number from the list of checks.")
            << bad;
    }
}

TEST(CheckView, SummaryAndAction) {
    CheckView v;
    v.verdict = store::Verdict::clear;
    EXPECT_EQ(v.summary(),
              "Nothing unusual found: the bank details match ones already confirmed. Automated "
              "checks can be wrong, so follow your normal payment checks.");
    // Naming the supplier changes the reason given, not the verdict; with no supplier the wording
    // falls back to details already confirmed in general.
    v.supplier = "Acme";
    EXPECT_EQ(v.summary(),
              "Nothing unusual found: the bank details match the ones confirmed for Acme. "
              "Automated checks can be wrong, so follow your normal payment checks.");
    EXPECT_FALSE(v.action());
    v.verdict = store::Verdict::stop;
    EXPECT_EQ(v.summary(), "Stop: do not pay this yet.");
    EXPECT_EQ(v.action(), STOP_ACTION);
    v.email_id = 7;
    EXPECT_EQ(v.key(), "e7");
    EXPECT_EQ(v.kind(), "email");
    // The attachment wins over the email: email_id is still 7 here, yet the key changes from "e7"
    // to "12". The order of these assignments matters to the two expectations above.
    v.attachment_id = 12;
    EXPECT_EQ(v.key(), "12");
}

// Acme is known by the domain acme.co.uk and holds V. The builder is optional because it needs the
// sessions that the base class makes ready in SetUp.
class StoredChecks : public test::StoreOnEachDatabase {
protected:
    void SetUp() override {
        StoreOnEachDatabase::SetUp();
        // A skip or fatal failure inside the base SetUp only returns from that function, so it has
        // to be tested here before the store is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        builder.emplace(sessions(), seal);
        acme = builder->supplier("Acme", {"acme.co.uk"});
        builder->details(acme, V);
    }
    // Stores a fresh email and one document attached to it, and returns the attachment id. No
    // check is written yet; the caller runs all() or refresh for that. The default sender is on
    // Acme's domain.
    int64_t doc(std::vector<BankDetails> sets, std::optional<std::string> total = std::nullopt,
                std::string sender = "a@acme.co.uk") {
        EmailSpec email;
        email.sender = std::move(sender);
        DocumentSpec d;
        d.email_id = builder->email(email);
        d.sets = std::move(sets);
        d.total = std::move(total);
        return builder->document(d);
    }
    std::optional<CheckView> view(int64_t attachment) { return check_for(sessions(), attachment); }
    // Passing no set of ids means every document is considered. The result is the number of checks
    // written, so 0 means everything was already up to date.
    int all() { return refresh(sessions(), seal, std::nullopt); }

    const Seal seal{std::string(32, 'k')};
    std::optional<ChecksBuilder> builder;
    int64_t acme = 0;
};

TEST_P(StoredChecks, RefreshWritesWhatIsOutOfDateOnly) {
    const int64_t a = doc({V});
    const int64_t b = doc({W});
    // This document's method is "statement". It gets no check although it carries V, which is why
    // the first refresh writes two checks for three documents.
    DocumentSpec statement;
    statement.method = "statement";
    statement.sets = {V};
    const int64_t s = builder->document(statement);

    EXPECT_EQ(all(), 2);
    EXPECT_EQ(view(a)->verdict, store::Verdict::clear);
    EXPECT_EQ(view(b)->verdict, store::Verdict::stop);
    EXPECT_FALSE(view(s));
    EXPECT_EQ(all(), 0);  // nothing changed

    // Any audit entry moves the head: every check is out of date.
    builder->audit();
    EXPECT_EQ(all(), 2);
    // A document named in `again` is worked out whatever its state.
    EXPECT_EQ(refresh(sessions(), seal, std::set<int64_t>{a}, {a}), 1);
    // Without the second set, naming a document only limits the refresh to it. It was worked out a
    // moment ago and nothing has changed since, so nothing is written.
    EXPECT_EQ(refresh(sessions(), seal, std::set<int64_t>{a}), 0);

    // A reading replaced after the check makes it out of date.
    {
        // The reading is dated five seconds ahead so that it is later than the check just written,
        // however quickly the test runs.
        store::Session session = sessions()();
        session.execute("UPDATE {bank_readings} SET {read_at} = ? WHERE {attachment_id} = ?",
                        {core::utcnow() + std::chrono::seconds(5), a});
        session.commit();
    }
    // Both documents are in scope but only a has a newer reading, so the count is 1.
    EXPECT_EQ(refresh(sessions(), seal, std::set<int64_t>{a, b}), 1);

    // A document whose reading goes loses its check.
    {
        store::Session session = sessions()();
        // This has no condition, so it empties the found details of every document and not just
        // b's. The test therefore looks only at b afterwards and does not assert how many checks
        // were written.
        session.execute("DELETE FROM {found_bank_details}");
        session.execute("DELETE FROM {bank_readings} WHERE {attachment_id} = ?", {b});
        session.commit();
    }
    all();
    EXPECT_FALSE(view(b));
}

// Changing one document can alter the verdict on later ones from the same supplier, since their
// totals are compared with earlier totals. A refresh limited to that one document must still reach
// them.
TEST_P(StoredChecks, ATargetedRefreshReachesTheSuppliersLaterDocuments) {
    std::vector<int64_t> docs;
    for (const char* total : {"100.00", "100.00", "100.00", "250.00"})
        docs.push_back(doc({V}, total));
    all();
    // The earlier totals are 100.00 each, so the limit is 200.00 and 250.00 goes over it.
    EXPECT_EQ(view(docs[3])->verdict, store::Verdict::check);  // over twice 100.00
    // The first total grows; only it is named, yet the last one follows.
    {
        store::Session session = sessions()();
        // The update has no field name in its condition, so it sets every field stored for that
        // extraction.
        session.execute(
            "UPDATE {fields} SET {value} = ? WHERE {extraction_id} = (SELECT {id} FROM "
            "{extractions} WHERE {attachment_id} = ?)",
            {std::string("130.00"), docs[0]});
        session.commit();
    }
    // Four are written although one was named: the document itself and the supplier's three
    // others.
    EXPECT_EQ(refresh(sessions(), seal, std::set<int64_t>{docs[0]}, {docs[0]}), 4);
    // With 130.00 as the first total, twice the largest earlier amount is 260.00 and 250.00 fits
    // under it. The average of 110.00 or the middle value of 100.00 would give 220.00 or 200.00,
    // and the document would still be flagged.
    EXPECT_EQ(view(docs[3])->verdict, store::Verdict::clear);
    EXPECT_EQ(view(docs[1])->verdict, store::Verdict::clear);
}

TEST_P(StoredChecks, DecisionsAndWhatIsListed) {
    // The variables are named after the verdict each document is meant to get. They are created in
    // a different order from the one expected in the list, so the sorting is really exercised.
    const int64_t stop = doc({W});
    const int64_t clear = doc({V});
    const int64_t check = doc({W}, std::nullopt, "a@new.example");
    all();

    // 999 is a well-formed key with no check behind it. Deciding on it throws, whereas looking it
    // up with check_for returns nothing.
    EXPECT_THROW(decide(sessions(), seal, "999", "confirmed", "Ann"), RegisterError);
    EXPECT_SENTENCE(RegisterError, decide(sessions(), seal, std::to_string(stop), "paid it", "Ann"),
                    "Say what was decided: confirmed, not_paying, not_a_payment.");
    // Both key and decision are tidied first: " Not-Paying " is trimmed, lowered and its hyphen
    // turned into an underscore. The 600-character note is cut to 500 rather than refused.
    decide(sessions(), seal, " " + std::to_string(stop) + " ", " Not-Paying ", "Ann",
           std::string(600, 'n'));
    const auto decided = view(stop);
    EXPECT_EQ(decided->decision, "not_paying");
    EXPECT_EQ(decided->decided_by, "Ann");
    EXPECT_EQ(decided->note, std::string(500, 'n'));
    // Spaces are accepted in place of underscores in the decision, and a note of nothing but
    // blanks is stored as no note.
    decide(sessions(), seal, std::to_string(check), "not a payment", "Ann", "   ");
    EXPECT_FALSE(view(check)->note);
    {
        store::Session session = sessions().reading();
        const auto entries = quilden::entries(session);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().action, "check decided");
        EXPECT_EQ(entries.back().subject, "document " + std::to_string(check));
    }

    // The decision survives a new verdict.
    all();
    // The decisions above added audit entries, so the refresh just before this worked the checks
    // out again. The decision has to be carried over to the rewritten check.
    EXPECT_EQ(view(stop)->decision, "not_paying");

    const auto keys = [](const std::vector<CheckView>& views) {
        std::vector<std::string> out;
        for (const auto& v : views)
            out.push_back(v.key());
        return out;
    };
    // By default the list leaves out what has been decided and also the undecided clear one.
    // Passing true brings them back.
    EXPECT_TRUE(listed(sessions()).empty());
    // Undecided first, then stop, check, clear, none.
    EXPECT_EQ(keys(listed(sessions(), true)),
              (std::vector<std::string>{std::to_string(clear), std::to_string(stop),
                                        std::to_string(check)}));

    // A decision made on Clear does not hide the Stop it turns into.
    decide(sessions(), seal, std::to_string(clear), "confirmed", "Ann");
    // V now stands against a second supplier as well, merely as seen. That is enough to turn
    // Acme's document from clear to stop.
    builder->details(builder->supplier("Other", {"other.example"}), V,
                     store::BankDetailsStatus::seen);
    all();
    const auto worse = view(clear);
    EXPECT_EQ(worse->verdict, store::Verdict::stop);
    EXPECT_FALSE(worse->decision);
    // The old decision is moved aside, not lost: decision becomes empty, which puts the check back
    // in the default list, and earlier_decision keeps what was said before.
    EXPECT_EQ(worse->earlier_decision, "confirmed");
    EXPECT_EQ(keys(listed(sessions())), std::vector<std::string>{std::to_string(clear)});
    // Deciding again on the Stop holds.
    decide(sessions(), seal, std::to_string(clear), "not_paying", "Ann");
    EXPECT_EQ(view(clear)->decision, "not_paying");
}

TEST_P(StoredChecks, EmailsWithoutAPdfKeptOnlyWhenFlagged) {
    EmailSpec ordinary;
    ordinary.subject = "Lunch";
    // acme-uk.co.uk is close to Acme's registered acme.co.uk without being it. The subject is the
    // same as the ordinary email's, so the sender makes the difference.
    EmailSpec lookalike;
    lookalike.sender = "a@acme-uk.co.uk";
    lookalike.subject = "Lunch";
    const int64_t plain = builder->email(ordinary);
    const int64_t flagged = builder->email(lookalike);
    {
        store::Session session = sessions()();
        // The check is written through the caller's session, so it lasts only once that session is
        // committed. The verdict comes back the same way with a null seal, as the next call shows.
        EXPECT_FALSE(keep_if_flagged(session, &seal, plain));
        EXPECT_EQ(keep_if_flagged(session, nullptr, flagged), store::Verdict::stop);
        session.commit();
    }
    EXPECT_FALSE(check_for(sessions(), "e" + std::to_string(plain)));
    const auto kept = check_for(sessions(), "E" + std::to_string(flagged));
    ASSERT_TRUE(kept);
    // There is no attachment to take a name from, so the subject stands in for the file name.
    EXPECT_EQ(kept->filename, "Lunch");
    EXPECT_EQ(kept->alerts.at(0).kind, "lookalike");

    // The register learns the domain: the check stays, now "none".
    {
        store::Session session = sessions()();
        store::SupplierDomain d;
        d.supplier_id = acme;
        d.domain = "acme-uk.co.uk";
        session.insert(d);
        session.commit();
    }
    // The domain was inserted directly, which adds no audit entry. Without this one the head would
    // not move and the refresh would find the check still up to date.
    builder->audit();
    EXPECT_EQ(all(), 1);
    const auto after = check_for(sessions(), "e" + std::to_string(flagged));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->verdict, store::Verdict::none);
    EXPECT_TRUE(listed(sessions()).empty());
    EXPECT_EQ(listed(sessions(), true).size(), 1u);
}

// compared gives both sides for a check: what the document asks for and what the register trusts
// for that supplier. An unknown number gives nothing and does not throw.
TEST_P(StoredChecks, ComparedSidesAndDamagedRows) {
    const int64_t a = doc({W});
    all();
    {
        store::Session session = sessions().reading();
        const auto c = compared(session, seal, std::to_string(a));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->asked, std::vector<BankDetails>{W});
        EXPECT_EQ(c->trusted, std::vector<BankDetails>{V});
        EXPECT_EQ(c->supplier, "Acme");
        EXPECT_FALSE(compared(session, seal, "424242"));
    }
    // Unreadable alerts never throw; they read as none.
    {
        store::Session session = sessions()();
        session.execute("UPDATE {payment_checks} SET {alerts} = ?", {std::string("[{oops")});
        session.commit();
    }
    EXPECT_TRUE(view(a)->alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(Databases, StoredChecks, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden

namespace corvane::quilden {
namespace {

// Adds a keychain scope to the store fixture, for tests of offer and trust. The in-memory keychain
// is a member, so it is installed before SetUp enters the scope.
class Trusting : public test::StoreOnEachDatabase {
protected:
    void SetUp() override {
        StoreOnEachDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_scope.emplace(core::keychain::Scope());
        builder.emplace(sessions(), seal);
        acme = builder->supplier("Acme", {"acme.co.uk"});
        builder->details(acme, V);
    }
    // GoogleTest calls this even when SetUp returned early; resetting an empty optional does
    // nothing. The scope is left before the base class takes the store down.
    void TearDown() override {
        m_scope.reset();
        StoreOnEachDatabase::TearDown();
    }
    // Unlike the helper of the same name in StoredChecks, this one also refreshes, so the returned
    // key already has a check that offer and trust can work from.
    std::string doc(const std::string& sender, std::vector<BankDetails> sets,
                    std::optional<std::string> reply = std::nullopt) {
        EmailSpec email;
        email.sender = sender;
        email.reply_to = std::move(reply);
        DocumentSpec d;
        d.email_id = builder->email(email);
        d.sets = std::move(sets);
        const int64_t id = builder->document(d);
        refresh(sessions(), seal, std::nullopt);
        return std::to_string(id);
    }
    std::optional<Offer> offered(const std::string& key) {
        store::Session session = sessions().reading();
        auto o = offer(session, seal, key);
        return o ? std::optional(o->first) : std::nullopt;
    }
    // A missing supplier gives a marker entry instead of an empty list. An empty result therefore
    // proves that the supplier exists and has no domain.
    std::vector<std::string> domains_of(const std::string& name) {
        store::Session session = sessions().reading();
        std::vector<std::string> out;
        const auto supplier =
            session.first<store::Supplier>("WHERE {name_hash} = ?", {name_hash(name)});
        if (!supplier)
            return {"(no such supplier)"};
        for (const auto& d :
             session.all<store::SupplierDomain>("WHERE {supplier_id} = ?", {supplier->id}))
            out.push_back(d.domain);
        return out;
    }
    Verification by_phone() const {
        return verification(
            "phone",
            store::Date{std::chrono::year{2026}, std::chrono::month{12}, std::chrono::day{1}},
            "Ann Lee");
    }

    test::MemoryKeychainInstalled keychain;
    std::optional<core::keychain::ScopeGuard> m_scope;
    const Seal seal{std::string(32, 'k')};
    std::optional<ChecksBuilder> builder;
    int64_t acme = 0;
};

TEST_P(Trusting, WhatIsOffered) {
    EXPECT_FALSE(offered(doc("a@acme.co.uk", {V})));     // already verified
    EXPECT_FALSE(offered(doc("a@acme.co.uk", {V, W})));  // two sets
    // The three values are the masked details, the supplier they would go to, and whether that
    // supplier would be new.
    EXPECT_EQ(offered(doc("a@acme.co.uk", {W})), (Offer{W.masked(), "Acme", false}));
    EXPECT_FALSE(offered(doc("a@new.example", {V})));  // Acme holds it
    EXPECT_EQ(offered(doc("a@new.example", {W})), (Offer{W.masked(), "new.example", true}));
    EXPECT_THROW(offered("12a"), RegisterError);
    // A well-formed number with no check offers nothing, while the malformed key above throws.
    EXPECT_FALSE(offered("4242"));
}

TEST_P(Trusting, ANewSupplierGetsOnlyTheSendersOwnHonestDomain) {
    const std::string plain = doc("a@new.example", {W});
    // The pair holds what was trusted and whether it still waits for a second person.
    const auto [made, waiting] = trust(sessions(), seal, plain, by_phone(), "Ann");
    EXPECT_TRUE(made.is_new);
    EXPECT_FALSE(waiting);
    EXPECT_EQ(domains_of("new.example"), std::vector<std::string>{"new.example"});
    const auto view = check_for(sessions(), plain);
    // trust also settles the check it started from: it is marked confirmed with a generated note.
    // The verdict itself becomes clear only after the next refresh.
    EXPECT_EQ(view->decision, "confirmed");
    EXPECT_EQ(view->note, "Trusted " + W.masked() + " for new.example, " + by_phone().said() + ".");
    refresh(sessions(), seal, std::nullopt);
    EXPECT_EQ(check_for(sessions(), plain)->verdict, store::Verdict::clear);

    // A lookalike sender is never written into the register as a domain.
    const BankDetails X = uk("202959", "63748472");
    // New details are needed here because new.example now holds W, and details held by another
    // supplier are not offered.
    const std::string look = doc("a@acme-uk.co.uk", {X});
    trust(sessions(), seal, look, by_phone(), "Ann");
    EXPECT_TRUE(domains_of("acme-uk.co.uk").empty());
    // X is trusted by now, yet a second email from the same domain still gives stop. Had the
    // domain been registered along with the details, the lookalike alert would have gone.
    const auto again = check_for(sessions(), doc("b@acme-uk.co.uk", {X}));
    EXPECT_EQ(again->verdict, store::Verdict::stop);
    EXPECT_EQ(again->alerts.at(0).kind, "lookalike");

    // Nor a Reply-To domain behind a webmail sender.
    const BankDetails Y = uk("871427", "46238510");
    // The webmail sender names no supplier, so the offer takes its name from the reply domain.
    // That name is used for the supplier but not stored as one of its domains.
    const std::string reply = doc("a@gmail.com", {Y}, "pay.example");
    EXPECT_EQ(offered(reply)->supplier, "pay.example");
    trust(sessions(), seal, reply, by_phone(), "Ann");
    EXPECT_TRUE(domains_of("pay.example").empty());

    // W was trusted from this very document earlier, so there is nothing left to offer and a
    // repeat is refused.
    EXPECT_SENTENCE(RegisterError, trust(sessions(), seal, plain, by_phone(), "Ann"),
                    "There are no bank details here that could be trusted from here. Use the "
                    "Suppliers screen.");
}

// The approvers are set up in steps: Pat is added with no sign-in, Sam with Pat's, and the rule is
// switched on with both.
TEST_P(Trusting, WhileTwoPeopleMustApproveItWaits) {
    add_approver(sessions(), seal, "Pat", "pat-password-1", "Ann");
    add_approver(sessions(), seal, "Sam", "sam-password-1", "Ann",
                 {SignIn{"Pat", "pat-password-1"}});
    set_required(sessions(), seal, true, "Ann",
                 {SignIn{"Pat", "pat-password-1"}, SignIn{"Sam", "sam-password-1"}});
    const std::string key = doc("a@acme.co.uk", {W});
    const auto [made, waiting] =
        trust(sessions(), seal, key, by_phone(), "Ann", SignIn{"Pat", "pat-password-1"});
    EXPECT_TRUE(waiting);
    EXPECT_EQ(made.supplier, "Acme");
    // The note starts with "Confirmed" where the one-person case has "Trusted", because the
    // details do not count as trusted yet. The refresh below still finds them waiting.
    const auto note = check_for(sessions(), key)->note.value_or("");
    EXPECT_TRUE(note.starts_with("Confirmed " + W.masked() + " for Acme, ")) << note;
    EXPECT_TRUE(note.ends_with(". A second person must approve them before they are trusted."))
        << note;
    refresh(sessions(), seal, std::nullopt);
    EXPECT_EQ(check_for(sessions(), key)->alerts.at(0).kind, "awaiting_approval");
}

INSTANTIATE_TEST_SUITE_P(Databases, Trusting, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden
