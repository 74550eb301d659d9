/*
 * Checks the supplier register at two levels. The cleaning functions are called directly with no
 * database, then the register's operations run through the Register fixture once for each backend
 * the fixture supplies. Refused input is checked through refusal, which gives back the sentence
 * said, or "accepted" when the call goes through. After a change the tests read the stored state
 * back with find, suppliers, sets() and rows(), and compare the audit trail from actions(), so
 * that a refused or repeated call can be shown to have recorded nothing.
 */
#include "quilden/register.hpp"

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "quilden/approval.hpp"
#include "quilden/identity.hpp"
#include "quilden/register_fixture.hpp"
#include "support/sentences.hpp"

namespace corvane::quilden {
namespace {

using test::ACCOUNT;
using test::DE_IBAN;
using test::GB_IBAN;
using test::OTHER_ACCOUNT;
using test::OTHER_SORT_CODE;
using test::pair_details;
using test::refusal;
using test::SORT_CODE;

// Steps the clock by whole 86400-second days and takes the calendar day in the machine's own time
// zone. The tm fields need shifting because years count from 1900 and months from 0: tm_year 126,
// tm_mon 2 and tm_mday 5 become 5 March 2026.
store::Date local_day(int days_from_today) {
    std::time_t now = std::time(nullptr) + days_from_today * 86400;
    std::tm tm{};
    localtime_r(&now, &tm);
    return store::Date{std::chrono::year{tm.tm_year + 1900},
                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// ---- cleaning, without a database ----

TEST(RegisterCleaning, Domains) {
    // Well past the 60 characters that a refusal echoes, so the check further down sees the cut.
    const std::string long_text(300, 'a');
    // The ü case is written as two literals because the c that follows would otherwise be taken as
    // another hex digit of the \xBC escape. The cases with 63 and 64 letters stand on either side
    // of the longest label DNS allows.
    struct Case {
        std::string given;
        std::string stored;  // empty: refused
    } cases[] = {
        {"@Acme.CO.UK.", "acme.co.uk"},
        {"  @@mail.acme.com..", "mail.acme.com"},
        {"b\xC3\xBC"
         "cher.de",
         "xn--bcher-kva.de"},
        {"a-b.co", "a-b.co"},
        {"x.12", "x.12"},
        // Refused by the shape test: IDNA lets these through.
        {"a_b.com", ""},
        {"localhost", ""},
        {"-acme.com", ""},
        {"acme-.com", ""},
        {"acme.c", ""},
        {"acme..com", ""},
        {"ac me.com", ""},
        {std::string(64, 'a') + ".com", ""},
        {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
        // Refused by IDNA itself.
        {"xn--zzzz.com", ""},
        {"@", ""},
        {"", ""},
    };
    // The comparison sits inside the call that refusal watches. For a refused case clean_domain
    // throws before anything is compared, so the empty stored value acts as a marker. If such a
    // case were let through, both the inner comparison and the check below would fail, each naming
    // the input.
    for (const auto& c : cases) {
        std::string got = refusal([&] { EXPECT_EQ(clean_domain(c.given), c.stored) << c.given; });
        if (c.stored.empty())
            EXPECT_NE(got, "accepted") << c.given;
        else
            EXPECT_EQ(got, "accepted") << c.given;
    }
    // The echo: the cleaned text as given, its first 60 characters, no ellipsis.
    EXPECT_EQ(refusal([] { clean_domain("a_b.com"); }),
              "'a_b.com' is not an email domain, such as acme-supplies.co.uk.");
    // The echo is cleaned before it is quoted: the tab comes out as a space and the trailing
    // escape character is gone, so control characters do not reach the message.
    EXPECT_EQ(refusal([] { clean_domain("bad\tdomain\x1b"); }),
              "'bad domain' is not an email domain, such as acme-supplies.co.uk.");
    EXPECT_EQ(
        refusal([&] { clean_domain(long_text); }),
        "'" + std::string(60, 'a') + "' is not an email domain, such as acme-supplies.co.uk.");
    // A megabyte is refused before IDNA is asked.
    EXPECT_EQ(
        refusal([] { clean_domain(std::string(1 << 20, 'b') + ".com"); }),
        "'" + std::string(60, 'b') + "' is not an email domain, such as acme-supplies.co.uk.");
}

// Covers the edges of the name and number cleaners: what is dropped, what is folded together, the
// longest accepted value and how much of a bad value is echoed.
TEST(RegisterCleaning, NamesAndNumbers) {
    // A control character inside a name separates words as a space does, and a run of blanks
    // becomes one space. Without that, "Supplies" and "Ltd" would be joined here.
    EXPECT_EQ(clean_supplier_name("  Acme \t Supplies\x01Ltd "), "Acme Supplies Ltd");
    // Format characters are dropped, so the two look-alike names are one.
    EXPECT_EQ(clean_supplier_name("Ann\xE2\x80\x8B Lee\xE2\x80\x8D"), "Ann Lee");
    // Cleaning leaves capitals as typed, so it is name_hash that ignores them. The register's
    // refusal of a name already held in other capitals fits with this.
    EXPECT_EQ(name_hash(clean_supplier_name("ann \xE2\x80\x8B LEE")),
              name_hash(clean_supplier_name("Ann Lee")));
    // A zero-width space is not a name: once it and the blanks are dropped nothing remains, which
    // is refused rather than stored as an empty name.
    EXPECT_EQ(refusal([] { clean_supplier_name(" \t\xE2\x80\x8B "); }), NO_NAME_SAID);
    // The limit is 200 characters: 201 is refused, and the next line shows that 200 is kept whole.
    EXPECT_EQ(refusal([] { clean_supplier_name(std::string(201, 'x')); }), LONG_NAME_SAID);
    EXPECT_EQ(clean_supplier_name(std::string(200, 'x')), std::string(200, 'x'));

    // Spaces, dots and hyphens are dropped and letters are raised to capitals, so different ways
    // of writing one number are stored alike.
    EXPECT_EQ(clean_vat_number("gb 123.456-78"), "GB12345678");
    // A blank number is accepted and comes back empty, unlike a blank supplier name, so a supplier
    // can be added without one.
    EXPECT_EQ(clean_vat_number("  "), "");
    EXPECT_EQ(clean_company_number("sc-123456"), "SC123456");
    EXPECT_EQ(refusal([] { clean_vat_number("GB!23"); }), "'GB!23' is not a VAT number.");
    EXPECT_EQ(refusal([] { clean_company_number(std::string(21, '1')); }),
              "'" + std::string(21, '1') + "' is not a company number.");
    // Number refusals echo at most 40 characters, fewer than the 60 for domains. The 21 digits
    // above fit and are quoted in full, while these 50 are cut to 40.
    EXPECT_EQ(refusal([] { clean_vat_number(std::string(50, '#')); }),
              "'" + std::string(40, '#') + "' is not a VAT number.");
}

TEST(RegisterCleaning, Verification) {
    // The method may be typed with capitals, spaces or a hyphen and is stored as the word
    // in_person. The name keeps its capitals but loses extra blanks.
    Verification v = verification(" In Person ", "2026-03-05", " Sam  Lee ");
    EXPECT_EQ(v, (Verification{
                     "in_person",
                     store::Date{std::chrono::year{2026}, std::chrono::March, std::chrono::day{5}},
                     "Sam Lee"}));
    EXPECT_EQ(v.said(), "confirmed in person on 5 March 2026, by Sam Lee");
    EXPECT_EQ(verification("phone", "2026-03-05", "A").said(),
              "confirmed by a phone call to a number already held on 5 March 2026, by A");
    // The other ISO 8601 forms of a day.
    for (const char* day : {"20260305", "2026-W10-4", "2026W104"})
        EXPECT_EQ(verification("letter", day, "A").on, v.on) << day;
    // A week without a day means its Monday. Week 1 of 2026 starts on 29 December 2025, so week 10
    // starts 63 days later, on 2 March, and day 4 of it is the 5 March used above.
    EXPECT_EQ(verification("in-person", "2026-W10", "A").on,
              (store::Date{std::chrono::year{2026}, std::chrono::March, std::chrono::day{2}}));

    // Every problem found is said at once, joined by spaces in the order method, date, name, so
    // the last case expects three sentences. 30 February and week 54 have the right shape but do
    // not exist.
    struct Case {
        const char* method;
        // Held as a string, not a pointer, because one case builds its date at run time and the
        // text must outlive that expression.
        std::string on;
        const char* by;
        std::string said;
    } cases[] = {
        {"fax", "2026-03-05", "", std::string(NO_METHOD_SAID) + " " + std::string(NO_WHO_SAID)},
        {"phone", "5/3/2026", "A", "'5/3/2026' is not a date. Give it as YYYY-MM-DD."},
        {"phone", "2026-02-30", "A", "'2026-02-30' is not a date. Give it as YYYY-MM-DD."},
        {"phone", "2026-W54-1", "A", "'2026-W54-1' is not a date. Give it as YYYY-MM-DD."},
        {"phone", store::format_date(local_day(1)), "A", std::string(FUTURE_SAID)},
        {"", "soon", "\t",
         std::string(NO_METHOD_SAID) + " 'soon' is not a date. Give it as YYYY-MM-DD. " +
             std::string(NO_WHO_SAID)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal([&] { verification(c.method, c.on, c.by); }), c.said) << c.on;
    // Today is the latest day allowed; the case for local_day(1) above shows that tomorrow is
    // refused.
    EXPECT_EQ(refusal([] { verification("phone", local_day(0), "A"); }), "accepted");
}

// ---- the register on each database ----

class Register : public test::RegisterTest {
protected:
    // Adds a supplier in a unit of its own and returns its id. A successful call also leaves a
    // "supplier added" entry, which matters to tests that compare the whole list of actions.
    int64_t supplier(const std::string& name, const std::vector<std::string>& domains = {}) {
        return add_supplier(sessions(), seal(), name, "tester", domains);
    }
    // A fixed day in the past, so it does not run into the refusal of future dates and the
    // expected sentences can be written out in full.
    Verification confirmed() { return verification("phone", "2026-01-02", "Sam"); }
    // The highest id is the newest entry. Both the entry and the parsed JSON are dereferenced
    // unchecked, so call this only after something has been recorded.
    core::json::Json last_detail() {
        store::Session s = sessions().reading();
        auto e = s.first<store::AuditEntry>("ORDER BY {id} DESC");
        return *core::json::parse(e->detail);
    }
};

TEST_P(Register, SuppliersNamesDomainsAndNumbers) {
    // The first two domains clean to the same text, so the supplier ends with two domains and not
    // three, as checked through find below.
    int64_t id = add_supplier(sessions(), seal(), "  Acme   Supplies ", "tester",
                              {"@Acme.CO.UK.", "acme.co.uk",
                               "b\xC3\xBC"
                               "cher.de"},
                              "gb 123.456-78");
    EXPECT_EQ(refusal([&] { supplier("ACME supplies"); }),
              "'ACME supplies' is already in the register.");
    // The zero-width space is dropped before names are compared, so it cannot make a second Acme.
    // The message quotes the cleaned name, not the one typed.
    EXPECT_EQ(refusal([&] { supplier("Acme \xE2\x80\x8BSupplies"); }),
              "'Acme Supplies' is already in the register.");
    // The first bad domain refuses, and nothing is added.
    EXPECT_EQ(refusal([&] {
                  // beta.com is good and comes first, yet it must not be kept when the next one
                  // fails. The later lookup of Beta finds nothing, and a supplier called beta can
                  // still be added.
                  supplier("Beta", {"beta.com", "no-dot", "a_b.com"});
              }),
              "'no-dot' is not an email domain, such as acme-supplies.co.uk.");

    std::optional<SupplierView> found = find(sessions(), "ACME  SUPPLIES");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, id);
    EXPECT_EQ(found->name, "Acme Supplies");
    EXPECT_EQ(found->domains, (std::vector<std::string>{"acme.co.uk", "xn--bcher-kva.de"}));
    EXPECT_EQ(found->vat_number, "GB12345678");
    EXPECT_EQ(found->company_number, "");
    EXPECT_FALSE(find(sessions(), "Beta"));
    // Looking up a blank name finds nothing, where adding one would be refused.
    EXPECT_FALSE(find(sessions(), "  "));

    // Returns just the domains that were new. The first is already held in small letters, and
    // acme.com is counted once although it is given twice.
    EXPECT_EQ(add_domains(sessions(), seal(), id, {"ACME.co.uk", "acme.com", "acme.com"}, "t"),
              (std::vector<std::string>{"acme.com"}));
    // Adding nothing new is not an error and leaves no audit entry: the list of actions below
    // holds a single "domains added".
    EXPECT_TRUE(add_domains(sessions(), seal(), id, {"acme.com"}, "t").empty());
    EXPECT_EQ(refusal([&] { add_domains(sessions(), seal(), id + 100, {"x.com"}, "t"); }),
              NO_SUPPLIER_SAID);

    int64_t beta = supplier("beta");
    EXPECT_EQ(refusal([&] { rename(sessions(), seal(), beta, "Acme supplies", "t"); }),
              "'Acme supplies' is already in the register.");
    // The clash check must leave out the supplier being renamed, or nobody could correct the
    // capitals of a name. The same words were refused for beta two lines up.
    rename(sessions(), seal(), id, "ACME Supplies", "t");  // its own name in other capitals
    rename(sessions(), seal(), beta, "Beta Ltd", "t");
    std::vector<SupplierView> all = suppliers(sessions());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "ACME Supplies");
    EXPECT_EQ(all[1].name, "Beta Ltd");
    // Five changes went through, so there are five entries. The refused calls between them, and
    // the one that added no domain, left none.
    EXPECT_EQ(actions(),
              (std::vector<std::string>{"supplier added", "domains added", "supplier added",
                                        "supplier renamed", "supplier renamed"}));
    EXPECT_EQ(last_detail(), (core::json::Json{{"from", "beta"}, {"name", "Beta Ltd"}}));
}

TEST_P(Register, SetsAddedMatchedSharedAndVerified) {
    int64_t acme = supplier("Acme");
    int64_t beta = supplier("Beta");
    // The first set for Acme; its id is what later calls must return whenever the details count as
    // the same set.
    int64_t first = add_bank_details(sessions(), seal(), acme, pair_details(), "t");
    EXPECT_EQ(last_detail(),
              (core::json::Json{{"details", first},
                                {"origin", "typed"},
                                {"shared_with", core::json::Json::array()},
                                {"shown", "sort code 60-16-13, account ending 6819"}}));
    // A baseline: calls that change nothing must leave this count as it is.
    std::size_t entries = actions().size();

    // The same set again, as its UK IBAN, with another payee name: the
    // same id and nothing recorded.
    BankDetails as_iban = bank_details({.iban = GB_IBAN, .payee_name = "ACME LTD"});
    EXPECT_EQ(add_bank_details(sessions(), seal(), acme, as_iban, "t"), first);
    EXPECT_EQ(actions().size(), entries);

    // A verification given with a set already held verifies a seen one and
    // leaves a verified one as it was.
    EXPECT_EQ(add_bank_details(sessions(), seal(), acme, pair_details(), "t", TYPED, confirmed()),
              first);
    EXPECT_EQ(actions().back(), "bank details verified");
    entries = actions().size();
    // The call returns the held id and drops Kim's confirmation. Further down the set is still
    // verified by Sam.
    EXPECT_EQ(add_bank_details(sessions(), seal(), acme, pair_details(), "t", TYPED,
                               verification("letter", "2026-01-03", "Kim")),
              first);
    EXPECT_EQ(actions().size(), entries);
    // Another supplier holding it is refused, unless shared.
    EXPECT_EQ(
        refusal([&] { add_bank_details(sessions(), seal(), beta, pair_details(), "t"); }),
        "These bank details are already in the register for Acme. If both suppliers really "
        "are paid into one account, such as through a factoring company, say they are shared.");
    // Sharing makes a separate row for Beta instead of linking to Acme's, so each supplier's set
    // has its own id, origin and status. The audit entry names the suppliers already holding it.
    int64_t shared = add_bank_details(sessions(), seal(), beta, pair_details(), "t", INVOICE,
                                      std::nullopt, true);
    EXPECT_NE(shared, first);
    EXPECT_EQ(last_detail()["shared_with"], core::json::Json::array({"Acme"}));
    int64_t gamma = supplier("Gamma");
    EXPECT_EQ(refusal([&] { add_bank_details(sessions(), seal(), gamma, as_iban, "t"); }),
              "These bank details are already in the register for Acme, Beta. If both suppliers "
              "really are paid into one account, such as through a factoring company, say they are "
              "shared.");

    // Once shared, the set is another supplier's too: adding it again needs
    // saying so.
    EXPECT_NE(refusal([&] { add_bank_details(sessions(), seal(), acme, pair_details(), "t"); }),
              "accepted");
    std::vector<store::BankDetailsRecord> held = sets();
    EXPECT_EQ(core::word(held[0].status), "verified");
    EXPECT_EQ(held[0].verified_by, "Sam");
    // Acme's verification does not carry over to Beta's row: sharing an account does not confirm
    // it for the second supplier.
    EXPECT_EQ(core::word(held[1].status), "seen");
    EXPECT_EQ(held[1].origin, "invoice");

    // The seal is passed so that the sealed details are opened, which the comparison with
    // pair_details() below depends on.
    std::optional<SupplierView> view = find(sessions(), "acme", &seal());
    ASSERT_EQ(view->trusted().size(), 1u);
    EXPECT_EQ(view->trusted()[0].verification->said(),
              "confirmed by a phone call to a number already held on 2 January 2026, by Sam");
    EXPECT_EQ(view->details[0].details, pair_details());

    EXPECT_EQ(refusal([&] { add_bank_details(sessions(), seal(), 999, pair_details(), "t"); }),
              NO_SUPPLIER_SAID);
}

// A set that shares only a part with a held one is not the same set.
TEST_P(Register, HalfMatches) {
    // The pair alone, the pair with an IBAN of another account, and the pair with the UK IBAN that
    // says the same thing. The last adds nothing new, which is why it can match the plain pair.
    const BankDetails pair = pair_details();
    const BankDetails pair_de = bank_details({SORT_CODE, ACCOUNT, DE_IBAN});
    const BankDetails pair_gb = bank_details({SORT_CODE, ACCOUNT, GB_IBAN});
    // held is stored first, then given is offered to the same supplier; same says whether it
    // should land on the held id.
    struct Case {
        const char* rule;
        BankDetails held;
        BankDetails given;
        bool same;
    } cases[] = {
        {"pair and a DE IBAN against a held pair: a new seen set", pair, pair_de, false},
        {"pair and its own UK IBAN: the same set", pair, pair_gb, true},
        {"a pair against a held pair and DE IBAN: a new set", pair_de, pair, false},
        {"a DE IBAN alone against the held pair and it", pair_de, bank_details({.iban = DE_IBAN}),
         false},
    };
    // Retires each set by writing its status straight to the store, with no reason and no audit
    // entry. Retired sets are left out of matching, so every case starts with nothing that could
    // match from the one before.
    auto retire_all = [&] {
        store::Session s = sessions()();
        for (auto& r : s.all<store::BankDetailsRecord>()) {
            r.status = store::BankDetailsStatus::retired;
            s.update(r);
        }
        s.commit();
    };
    // Numbers the suppliers, since a name already in the register would be refused on the second
    // round.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        retire_all();
        int64_t id = supplier("Supplier " + std::to_string(++n));
        int64_t held = add_bank_details(sessions(), seal(), id, c.held, "t");
        // The verification goes with the given set only.
        int64_t got = add_bank_details(sessions(), seal(), id, c.given, "t", TYPED, confirmed());
        EXPECT_EQ(got == held, c.same);
        store::Session s = sessions().reading();
        EXPECT_EQ(core::word(s.get<store::BankDetailsRecord>(held)->status),
                  c.same ? "verified" : "seen");
        // Holds in both outcomes: either given is the held set, now verified, or it is a new row
        // that took the verification while the held one stayed seen.
        EXPECT_EQ(core::word(s.get<store::BankDetailsRecord>(got)->status), "verified");
        // owners names both sets, and says which covers what was asked.
        std::vector<Owner> o = owners(s, seal(), c.given);
        auto mine =
            std::find_if(o.begin(), o.end(), [&](const Owner& x) { return x.details_id == held; });
        ASSERT_NE(mine, o.end());
        EXPECT_EQ(mine->covered, covers(c.held, c.given));
        EXPECT_EQ(core::word(mine->status), c.same ? "verified" : "seen");
        // Another supplier's half match still refuses.
        int64_t other = supplier("Other " + std::to_string(n));
        EXPECT_NE(refusal([&] { add_bank_details(sessions(), seal(), other, c.given, "t"); }),
                  "accepted");
    }

    // A held set that will not open is the same set when its fingerprints
    // are the given set's.
    retire_all();
    int64_t damaged = supplier("Damaged");
    int64_t held = add_bank_details(sessions(), seal(), damaged, pair_de, "t");
    {
        store::Session s = sessions()();
        auto row = s.get<store::BankDetailsRecord>(held);
        // Only the sealed text is altered. The fingerprints stored beside it stay as they were, so
        // matching still has something to go on.
        row->sealed = "AAAA" + row->sealed.substr(4);
        s.update(*row);
        s.commit();
    }
    store::Session s = sessions()();
    store::Supplier row = *s.get<store::Supplier>(damaged);
    // new_details works inside the session it is given, which is not committed here. It finds the
    // damaged set by fingerprints, while the pair alone has only part of them and so makes a new
    // set.
    EXPECT_EQ(new_details(s, seal(), row, pair_de, "t").id, held);
    EXPECT_NE(new_details(s, seal(), row, pair, "t").id, held);
    for (const Owner& o : owners(s, seal(), pair_de)) {
        if (o.details_id == held) {
            EXPECT_TRUE(o.covered);
        }
    }
}

TEST_P(Register, VerifyRetireAndView) {
    int64_t acme = supplier("Acme");
    int64_t id = add_bank_details(sessions(), seal(), acme, pair_details(), "t");
    EXPECT_EQ(refusal([&] { verify(sessions(), seal(), id + 50, confirmed(), "t"); }),
              NO_DETAILS_SAID);
    verify(sessions(), seal(), id, confirmed(), "t");
    // Verifying again replaces the earlier verification: the phone call by Sam gives way to Kim's
    // letter. This differs from add_bank_details, which leaves a verified set alone.
    verify(sessions(), seal(), id, verification("letter", "2026-01-05", "Kim"), "t");
    EXPECT_EQ(sets()[0].verified_method, "letter");
    EXPECT_EQ(last_detail(),
              (core::json::Json{{"by", "Kim"},
                                {"details", id},
                                {"method", "letter"},
                                {"on", "2026-01-05"},
                                {"shown", "sort code 60-16-13, account ending 6819"}}));

    // A reason made of blanks counts as none. The refusal leaves the set in use, so the next call
    // can still retire it.
    EXPECT_EQ(refusal([&] { retire(sessions(), seal(), id, "t", " \t "); }), NO_REASON_SAID);
    retire(sessions(), seal(), id, "t", "Moved bank");
    // Retiring twice is allowed but does nothing the second time: one entry is counted below, not
    // two.
    retire(sessions(), seal(), id, "t", "again");
    std::vector<std::string> done = actions();
    EXPECT_EQ(std::count(done.begin(), done.end(), "bank details retired"), 1);
    EXPECT_EQ(refusal([&] { verify(sessions(), seal(), id, confirmed(), "t"); }), RETIRED_SAID);
    // Retired sets are left out of matching, so the same details make a new set.
    EXPECT_NE(add_bank_details(sessions(), seal(), acme, pair_details(), "t"), id);

    // A set whose sealed value was damaged is listed masked and unopened.
    int64_t other = add_bank_details(sessions(), seal(), acme,
                                     pair_details(OTHER_SORT_CODE, OTHER_ACCOUNT), "t");
    {
        store::Session s = sessions()();
        auto row = s.get<store::BankDetailsRecord>(other);
        row->sealed = "not sealed";
        s.update(*row);
        s.commit();
    }
    std::vector<SupplierView> all = suppliers(sessions(), &seal());
    // The retired set, the new set with the same details and the damaged one: retired sets stay in
    // the view even though matching leaves them out.
    ASSERT_EQ(all[0].details.size(), 3u);
    EXPECT_FALSE(all[0].details[0].verification);  // retired
    EXPECT_TRUE(all[0].details[1].details);
    EXPECT_TRUE(all[0].details[2].unopened);
    EXPECT_FALSE(all[0].details[2].details);
    // unopened means that opening was tried and failed, so it stays false when no seal is passed.
    EXPECT_FALSE(suppliers(sessions())[0].details[2].unopened);  // no seal asked for
}

TEST_P(Register, VerifyingWhileApprovalIsOn) {
    add_approver(sessions(), seal(), "Ann Lee", "password one", "t");
    add_approver(sessions(), seal(), "Bob Ray", "password two", "t");
    set_required(sessions(), seal(), true, "t");
    // With approval on, adding a supplier and a set needs no sign-in; it is the confirming that
    // does.
    int64_t acme = supplier("Acme");
    int64_t id = add_bank_details(sessions(), seal(), acme, pair_details(), "t");
    std::size_t entries = actions().size();
    EXPECT_SENTENCE(
        ApprovalError, verify(sessions(), seal(), id, confirmed(), "t"),
        "An approver must allow confirming bank details: give their name and password.");
    EXPECT_EQ(actions().size(), entries);
    EXPECT_EQ(core::word(sets()[0].status), "seen");

    // The approver's name is matched without regard to capitals or extra blanks. One approver's
    // sign-in moves the set to awaiting, not to verified, and a second plain verify is then
    // refused.
    verify(sessions(), seal(), id, confirmed(), "t", SignIn{"ann  LEE", "password one"});
    EXPECT_EQ(core::word(sets()[0].status), "awaiting");
    EXPECT_EQ(sets()[0].verified_by, "Ann Lee");  // the approver, not the name typed
    EXPECT_EQ(actions().back(), "bank details confirmed");
    EXPECT_EQ(refusal([&] { verify(sessions(), seal(), id, confirmed(), "t"); }), AWAITING_SAID);
}

// Two units adding one name at once: the second fails and keeps nothing.
TEST_P(Register, TwoUnitsAddingOneName) {
    // The first unit has written the name but not committed when the second tries it. new_supplier
    // takes the caller's session, which is what lets the test hold the unit open; add_supplier
    // would commit by itself.
    store::Session first = sessions()();
    new_supplier(first, seal(), "Acme", {"acme.com"}, "", "", "t");
    bool second_failed = false;
    // The exception must be caught inside the thread, since one that left it would end the whole
    // program. second_failed is read after join, so a plain bool is enough.
    std::thread other([&] {
        try {
            store::Session second = sessions()();
            new_supplier(second, seal(), "ACME", {"acme.co.uk"}, "", "", "t");
            second.commit();
        } catch (const std::exception&) {
            second_failed = true;
        }
    });
    // Gives the second unit time to reach its insert while the first is still open. The expected
    // result does not hang on the timing: a late second unit meets a committed name and fails as
    // well.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.commit();
    other.join();
    EXPECT_TRUE(second_failed);
    EXPECT_EQ(rows("suppliers"), 1);
    // One domain row shows that acme.co.uk from the failed unit went with it, not just the
    // supplier row.
    EXPECT_EQ(rows("supplier_domains"), 1);
    EXPECT_EQ(actions(), (std::vector<std::string>{"supplier added"}));
}

// Runs each test of the Register fixture once per backend, so the rules above must hold the same
// on all of them.
INSTANTIATE_TEST_SUITE_P(Databases, Register, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden
