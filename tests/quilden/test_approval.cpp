#include "quilden/approval.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/keychain.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"

namespace corvane::quilden {
namespace {

class SendBackWaiting : public testing::StoreTest {
protected:
    int64_t add_details(store::Session& s, std::string_view status) {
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
        d.status = std::string(status);
        d.origin = "typed";
        d.verified_method = "phone";
        d.verified_on =
            store::Date{std::chrono::year{2024}, std::chrono::month{1}, std::chrono::day{5}};
        d.verified_by = "Sam";
        s.insert(d);
        return d.id;
    }

    testing::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    int64_t m_supplier = 0;
};

TEST_F(SendBackWaiting, NothingAwaitingDoesNothing) {
    store::Session s = sessions()();
    add_details(s, "verified");
    send_back_waiting(s);
    EXPECT_FALSE(store::get_meta(s, RESET_PENDING_KEY));
    EXPECT_EQ(s.all<store::BankDetailsRecord>().at(0).status, "verified");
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
        int64_t a = add_details(s, "awaiting");
        int64_t kept = add_details(s, "seen");
        int64_t b = add_details(s, "awaiting");
        if (&arrange != &no_key[0])
            store::set_meta(s, CHECK_KEY, std::string(64, 'a'));
        EXPECT_NO_THROW(send_back_waiting(s));
        for (int64_t id : {a, b}) {
            auto d = s.get<store::BankDetailsRecord>(id);
            EXPECT_EQ(d->status, "seen");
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
    int64_t a = add_details(s, "awaiting");
    send_back_waiting(s);
    EXPECT_EQ(s.get<store::BankDetailsRecord>(a)->status, "seen");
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
    int64_t a = add_details(s, "awaiting");
    send_back_waiting(s);
    EXPECT_EQ(store::get_meta(s, RESET_PENDING_KEY), "[" + std::to_string(a) + "]");
    EXPECT_EQ(store::count_rows(s, "audit_log"), 0);
}

}  // namespace
}  // namespace corvane::quilden
