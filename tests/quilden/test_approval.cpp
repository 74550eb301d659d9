#include "quilden/approval.hpp"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "quilden/register.hpp"
#include "quilden/register_fixture.hpp"
#include "support/sentences.hpp"

#include "core/base64.hpp"
#include "core/keychain.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"

namespace corvane::quilden {
namespace {

class SendBackWaiting : public test::StoreTest {
protected:
    int64_t add_details(store::Session& s, store::BankDetailsStatus status) {
        if (m_supplier == 0) {
            store::Supplier supplier;
            supplier.name = "Acme";
            supplier.name_hash = "acme";
            s.insert(supplier);
            m_supplier = supplier.id;
        }
        store::BankDetailsRecord d;
        d.supplier_id = m_supplier;
        d.sealed = "sealed";
        d.shown = "12-34-56 ****5678";
        d.status = status;
        d.origin = "typed";
        d.verified_method = "phone";
        d.verified_on =
            store::Date{std::chrono::year{2024}, std::chrono::month{1}, std::chrono::day{5}};
        d.verified_by = "Sam";
        s.insert(d);
        return d.id;
    }

    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    int64_t m_supplier = 0;
};

TEST_F(SendBackWaiting, NothingAwaitingDoesNothing) {
    store::Session s = sessions()();
    add_details(s, store::BankDetailsStatus::verified);
    send_back_waiting(s);
    EXPECT_FALSE(store::get_meta(s, RESET_PENDING_KEY));
    EXPECT_EQ(core::word(s.all<store::BankDetailsRecord>().at(0).status), "verified");
    EXPECT_TRUE(keychain->calls().empty());
}

TEST_F(SendBackWaiting, WithoutTheKeyTheEntryIsLeftPendingAndNothingIsCommitted) {
    // However the key is missing, the step goes through.
    const std::function<void()> no_key[] = {
        [] {},  // no check value recorded: the store is not even asked
        [&] { keychain->set_unreachable("no Secret Service"); },
        [&] { keychain->set_unreachable(std::nullopt); },  // reachable, but no key kept
    };
    for (const auto& arrange : no_key) {
        arrange();
        store::Session s = sessions()();
        int64_t a = add_details(s, store::BankDetailsStatus::awaiting);
        int64_t kept = add_details(s, store::BankDetailsStatus::seen);
        int64_t b = add_details(s, store::BankDetailsStatus::awaiting);
        if (&arrange != &no_key[0])
            store::set_meta(s, CHECK_KEY, std::string(64, 'a'));
        EXPECT_NO_THROW(send_back_waiting(s));
        for (int64_t id : {a, b}) {
            auto d = s.get<store::BankDetailsRecord>(id);
            EXPECT_EQ(core::word(d->status), "seen");
            EXPECT_FALSE(d->verified_method);
            EXPECT_FALSE(d->verified_on);
            EXPECT_FALSE(d->verified_by);
        }
        EXPECT_EQ(s.get<store::BankDetailsRecord>(kept)->verified_by, "Sam");
        EXPECT_EQ(store::get_meta(s, RESET_PENDING_KEY),
                  "[" + std::to_string(a) + "," + std::to_string(b) + "]");
        EXPECT_EQ(store::count_rows(s, "audit_log"), 0);
        s.rollback();  // the caller commits, never the step
        store::Session after = sessions().reading();
        EXPECT_EQ(store::count_rows(after, "bank_details"), 0);
        m_supplier = 0;
    }
}

TEST_F(SendBackWaiting, WithTheKeyAtHandTheResetIsAuditedAtOnce) {
    const Seal seal = open_seal(sessions());  // makes the key and records its check value
    store::Session s = sessions()();
    int64_t a = add_details(s, store::BankDetailsStatus::awaiting);
    send_back_waiting(s);
    EXPECT_EQ(core::word(s.get<store::BankDetailsRecord>(a)->status), "seen");
    EXPECT_FALSE(store::get_meta(s, RESET_PENDING_KEY));
    s.commit();

    store::Session after = sessions().reading();
    const std::vector<Entry> log = entries(after);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].who, "upgrade");
    EXPECT_EQ(log[0].action, "approval reset");
    EXPECT_EQ(log[0].subject, "approval");
    EXPECT_EQ(log[0].detail, (core::json::Json{{"details", {a}}}));
    EXPECT_TRUE(check(after, seal).empty());
}

TEST_F(SendBackWaiting, AKeyThatIsNotTheRegistersLeavesTheEntryPending) {
    (void)open_seal(sessions());
    core::keychain::put(KEY_NAME, core::base64::encode(std::string(32, '\x01')));  // another key
    store::Session s = sessions()();
    int64_t a = add_details(s, store::BankDetailsStatus::awaiting);
    send_back_waiting(s);
    EXPECT_EQ(store::get_meta(s, RESET_PENDING_KEY), "[" + std::to_string(a) + "]");
    EXPECT_EQ(store::count_rows(s, "audit_log"), 0);
}

// ---- passwords ----

TEST(ApprovalPasswords, StoredFormAndOtherCosts) {
    std::string stored = hash_password("correct horse");
    std::vector<std::string> parts = core::text::split(stored, '$');
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0] + "$" + parts[1] + "$" + parts[2] + "$" + parts[3], "scrypt$16384$8$1");
    EXPECT_EQ(core::base64::decode(parts[4])->size(), 16u);
    EXPECT_EQ(core::base64::decode(parts[5])->size(), 32u);
    EXPECT_NE(hash_password("correct horse"), stored);  // a fresh salt each time
    EXPECT_TRUE(password_matches(stored, "correct horse"));
    EXPECT_FALSE(password_matches(stored, "correct horsE"));

    // A hash stored with another cost still matches.
    const std::string salt = "0123456789abcdef";
    auto stored_with = [&](uint64_t n, uint32_t r, uint32_t p) {
        return fmt::format(
            "scrypt${}${}${}${}${}", n, r, p, core::base64::encode(salt),
            core::base64::encode(core::crypto::scrypt("pw 12345", salt, n, r, p, 32, 1ull << 30)));
    };
    EXPECT_TRUE(password_matches(stored_with(1024, 4, 2), "pw 12345"));
    EXPECT_FALSE(password_matches(stored_with(1024, 4, 2), "pw 1234"));

    // Costs a damaged row asks for are no match, at once; so is any
    // malformed text.
    const std::string b64 = core::base64::encode(salt);
    const std::string hash = core::base64::encode(std::string(32, 'h'));
    const std::string malformed[] = {
        "scrypt$1073741824$8$1$" + b64 + "$" + hash,  // N = 2^30
        "scrypt$1048576$16$1$" + b64 + "$" + hash,    // 2 GiB
        "scrypt$16384$8$4000000$" + b64 + "$" + hash,
        "scrypt$16384$99999$1$" + b64 + "$" + hash,
        "scrypt$16385$8$1$" + b64 + "$" + hash,  // not a power of two
        "scrypt$0$8$1$" + b64 + "$" + hash,
        "scrypt$-16384$8$1$" + b64 + "$" + hash,
        "scrypt$16384$8$1$" + b64 + "$",
        "scrypt$16384$8$1$not base64!$" + hash,
        "scrypt$16384$8$1$" + b64,
        "bcrypt$16384$8$1$" + b64 + "$" + hash,
        "scrypt$99999999999999999999$8$1$" + b64 + "$" + hash,
        "",
    };
    auto started = std::chrono::steady_clock::now();
    for (const std::string& m : malformed)
        EXPECT_FALSE(password_matches(m, "pw")) << m;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(ApprovalUser, TheSystemsAccountName) {
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(signed_in_user(), entry->pw_name);
}

// ---- the approval rules on each database ----

class Approval : public test::RegisterTest {
protected:
    std::vector<std::string> names() { return approvers(sessions()).second; }
    bool on() { return approvers(sessions()).first; }
    int64_t awaiting_set(const SignIn& confirmer) {
        int64_t id = add_supplier(sessions(), seal(), "Acme " + std::to_string(++m_count), "t");
        int64_t details =
            add_bank_details(sessions(), seal(), id,
                             test::pair_details(m_count == 1 ? "601613" : "089999",
                                                m_count == 1 ? "31926819" : "66374958"),
                             "t");
        verify(sessions(), seal(), details, verification("phone", "2026-01-02", "typed"), "t",
               confirmer);
        return details;
    }
    const SignIn ann{"Ann Lee", "ann password"};
    const SignIn bob{"Bob Ray", "bob password"};
    const SignIn cat{"Cat Day", "cat password"};
    int m_count = 0;
};

TEST_P(Approval, TheListAndTheSwitch) {
    // Off: the first is added with no sign-in; names are cleaned.
    add_approver(sessions(), seal(), " Ann \xE2\x80\x8B Lee ", ann.password, "t");
    EXPECT_EQ(names(), (std::vector<std::string>{"Ann Lee"}));
    EXPECT_SENTENCE(ApprovalError,
                    add_approver(sessions(), seal(), "ann lee", "other password", "t"),
                    "ann lee is already an approver.");
    EXPECT_SENTENCE(ApprovalError, add_approver(sessions(), seal(), " \t ", "password", "t"),
                    "Give the approver's name.");
    EXPECT_SENTENCE(ApprovalError, add_approver(sessions(), seal(), "Bob", "1234567", "t"),
                    std::string(SHORT_PASSWORD_SAID));
    add_approver(sessions(), seal(), std::string(130, 'z'), "password", "t");
    EXPECT_EQ(names().back(), std::string(120, 'z'));
    remove_approver(sessions(), seal(), std::string(120, 'z'), "t", {ann});

    EXPECT_SENTENCE(ApprovalError, set_required(sessions(), seal(), true, "t"),
                    std::string(TOO_FEW_TO_TURN_ON_SAID));
    add_approver(sessions(), seal(), bob.name, bob.password, "t");
    set_required(sessions(), seal(), true, "t");
    std::size_t entries = actions().size();
    set_required(sessions(), seal(), true, "t");  // already on: nothing recorded
    EXPECT_EQ(actions().size(), entries);
    EXPECT_TRUE(on());

    // On with two listed: removing is refused outright; adding needs two.
    EXPECT_SENTENCE(ApprovalError, remove_approver(sessions(), seal(), "Bob Ray", "t", {ann, bob}),
                    std::string(TOO_FEW_LEFT_SAID));
    EXPECT_SENTENCE(ApprovalError,
                    add_approver(sessions(), seal(), cat.name, cat.password, "t", {ann}),
                    "Two different people must allow adding someone to the list, each with their "
                    "own name and password.");
    EXPECT_SENTENCE(ApprovalError,
                    add_approver(sessions(), seal(), cat.name, cat.password, "t", {ann, ann}),
                    "Two different people must allow adding someone to the list: Ann Lee cannot "
                    "sign in twice.");
    // A pair with an empty name is not counted; a third pair is not looked at.
    EXPECT_SENTENCE(
        ApprovalError,
        add_approver(sessions(), seal(), cat.name, cat.password, "t", {SignIn{"", "x"}, ann}),
        "Two different people must allow adding someone to the list, each with their "
        "own name and password.");
    add_approver(sessions(), seal(), cat.name, cat.password, "t",
                 {SignIn{"", "x"}, ann, bob, SignIn{"Nobody", "wrong"}});
    EXPECT_EQ(names(), (std::vector<std::string>{"Ann Lee", "Bob Ray", "Cat Day"}));

    // Three listed: removing needs two different people.
    EXPECT_SENTENCE(ApprovalError, remove_approver(sessions(), seal(), "Cat Day", "t", {cat, cat}),
                    "Two different people must allow removing someone from the list: Cat Day "
                    "cannot sign in twice.");
    EXPECT_SENTENCE(ApprovalError, remove_approver(sessions(), seal(), "Nobody", "t", {ann, bob}),
                    "Nobody is not an approver.");
    remove_approver(sessions(), seal(), "CAT  DAY", "t", {cat, bob});
    EXPECT_SENTENCE(ApprovalError, set_required(sessions(), seal(), false, "t", {ann}),
                    "Two different people must allow turning approval off, each with their own "
                    "name and password.");
    set_required(sessions(), seal(), false, "t", {bob, ann});
    EXPECT_FALSE(on());

    // Off: removing needs one listed person, who may be the one leaving.
    EXPECT_SENTENCE(ApprovalError, remove_approver(sessions(), seal(), "Bob Ray", "t"),
                    "An approver must allow removing someone from the list: give their name and "
                    "password.");
    remove_approver(sessions(), seal(), "Bob Ray", "t", {bob});
    std::vector<std::string> done = actions();
    EXPECT_EQ(
        std::vector<std::string>(done.end() - 3, done.end()),
        (std::vector<std::string>{"approver removed", "approval turned off", "approver removed"}));

    // With approval on and one person listed, that person alone allows adding.
    {
        store::Session s = sessions()();
        store::set_meta(s, REQUIRED_KEY, "1");
        s.commit();
    }
    add_approver(sessions(), seal(), bob.name, bob.password, "t", {ann});
}

TEST_P(Approval, SignInsAndApprovals) {
    add_approver(sessions(), seal(), ann.name, ann.password, "t");
    add_approver(sessions(), seal(), bob.name, bob.password, "t");
    set_required(sessions(), seal(), true, "t");
    store::Session s = sessions().reading();
    // An unknown name and a wrong password get the same words.
    for (const SignIn& wrong : {SignIn{"Nobody", ann.password}, SignIn{ann.name, "bob password"}})
        EXPECT_SENTENCE(ApprovalError, signed_in(s, wrong, APPROVING), std::string(NO_MATCH_SAID));
    EXPECT_SENTENCE(ApprovalError, signed_in(s, std::nullopt, APPROVING),
                    "An approver must allow approving bank details: give their name and password.");
    EXPECT_SENTENCE(ApprovalError, signed_in(s, SignIn{"", ann.password}, APPROVING),
                    "An approver must allow approving bank details: give their name and password.");
    EXPECT_EQ(signed_in(s, SignIn{"ANN\xE2\x80\x8B  lee", ann.password}, APPROVING).name, ann.name);

    int64_t id = awaiting_set(ann);
    // The confirmer cannot approve, whatever the case, spacing or format
    // characters of the name typed.
    for (const char* typed :
         {"Ann Lee", "ann LEE", " Ann   Lee ", "Ann\xC2\xAD Lee", "Ann \xE2\x80\x8BLee"}) {
        EXPECT_SENTENCE(ApprovalError, approve(sessions(), seal(), id, typed, ann.password, "t"),
                        "Ann Lee confirmed these details, so someone else must approve them.")
            << typed;
    }
    EXPECT_EQ(core::word(sets().at(0).status), "awaiting");
    EXPECT_SENTENCE(ApprovalError,
                    approve(sessions(), seal(), id + 99, bob.name, bob.password, "t"),
                    std::string(NO_DETAILS_SAID));
    approve(sessions(), seal(), id, bob.name, bob.password, "t");
    store::BankDetailsRecord row = sets().at(0);
    EXPECT_EQ(core::word(row.status), "verified");
    EXPECT_EQ(row.approved_by, "Bob Ray");
    EXPECT_TRUE(row.approved_at);
    EXPECT_EQ(actions().back(), "bank details approved");
    EXPECT_SENTENCE(ApprovalError, approve(sessions(), seal(), id, bob.name, bob.password, "t"),
                    std::string(NOT_WAITING_SAID));

    // Turning approval off leaves a waiting set waiting, still approvable.
    int64_t other = awaiting_set(bob);
    set_required(sessions(), seal(), false, "t", {ann, bob});
    EXPECT_EQ(core::word(sets().at(1).status), "awaiting");
    approve(sessions(), seal(), other, ann.name, ann.password, "t");
    EXPECT_EQ(core::word(sets().at(1).status), "verified");
}

INSTANTIATE_TEST_SUITE_P(Databases, Approval, test::every_backend(), test::backend_name);

// ---- the pending reset on the real Secret Service ----

class PendingResetOnSecretService : public test::ClientOnSecretService {};

TEST_F(PendingResetOnSecretService, WrittenBeforeTheNextVerification) {
    const SignIn ann{"Ann", "ann password"};
    const SignIn bob{"Bob", "bob password"};
    Seal seal = open_seal(sessions());
    add_approver(sessions(), seal, ann.name, ann.password, "t");
    add_approver(sessions(), seal, bob.name, bob.password, "t");
    set_required(sessions(), seal, true, "t");
    int64_t acme = add_supplier(sessions(), seal, "Acme", "t");
    int64_t first = add_bank_details(sessions(), seal, acme, test::pair_details(), "t");
    verify(sessions(), seal, first, verification("phone", "2026-01-02", "x"), "t", ann);

    // The migration step on a computer without the key: left pending.
    std::optional<std::string> key = stored_register_key();
    ASSERT_TRUE(key);
    ASSERT_TRUE(core::keychain::delete_entry(KEY_NAME));
    {
        store::Session s = sessions()();
        send_back_waiting(s);
        s.commit();
    }
    store::Session look = sessions().reading();
    EXPECT_EQ(store::get_meta(look, RESET_PENDING_KEY), "[" + std::to_string(first) + "]");
    EXPECT_EQ(core::word(look.get<store::BankDetailsRecord>(first)->status), "seen");
    look.rollback();

    // The key imported again: the next verification writes the reset first.
    core::keychain::put(KEY_NAME, core::base64::encode(*key));
    Seal again = open_seal(sessions());
    verify(sessions(), again, first, verification("phone", "2026-01-03", "x"), "t", bob);
    store::Session after = sessions().reading();
    std::vector<Entry> log = entries(after);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].action, "approval reset");
    EXPECT_EQ(log[log.size() - 2].who, "upgrade");
    EXPECT_EQ(log[log.size() - 2].detail, (core::json::Json{{"details", {first}}}));
    EXPECT_EQ(log.back().action, "bank details confirmed");
    EXPECT_FALSE(store::get_meta(after, RESET_PENDING_KEY));
    EXPECT_TRUE(check(after, again).empty());
}

}  // namespace
}  // namespace corvane::quilden
