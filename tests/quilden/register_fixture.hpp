#pragma once
// A fresh register on each database in turn, with an in-memory keychain
// holding its key, and a few sets of bank details whose check digits add
// up.

#include <optional>
#include <string>
#include <vector>

#include "core/keychain.hpp"
#include "quilden/banking.hpp"
#include "quilden/sealing.hpp"
#include "store/store_fixture.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"

namespace corvane::test {

// 60-16-13 31926819 and the UK IBAN holding it; another UK pair; a German IBAN.
inline constexpr const char* SORT_CODE = "601613";
inline constexpr const char* ACCOUNT = "31926819";
inline constexpr const char* GB_IBAN = "GB29NWBK60161331926819";
inline constexpr const char* OTHER_SORT_CODE = "089999";
inline constexpr const char* OTHER_ACCOUNT = "66374958";
inline constexpr const char* DE_IBAN = "DE89370400440532013000";

inline quilden::BankDetails pair_details(const char* sort_code = SORT_CODE,
                                         const char* account = ACCOUNT) {
    return quilden::bank_details({.sort_code = sort_code, .account_number = account});
}

class RegisterTest : public StoreOnEachDatabase {
protected:
    void SetUp() override {
        StoreOnEachDatabase::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_seal.emplace(quilden::open_seal(sessions()));
    }
    void TearDown() override {
        m_seal.reset();
        StoreOnEachDatabase::TearDown();
    }
    const quilden::Seal& seal() const { return *m_seal; }

    // The audit log's actions, oldest first.
    std::vector<std::string> actions() {
        store::Session session = sessions().reading();
        std::vector<std::string> out;
        for (const store::AuditEntry& e : session.all<store::AuditEntry>("ORDER BY {id}"))
            out.push_back(e.action);
        return out;
    }
    int64_t rows(std::string_view table) {
        store::Session session = sessions().reading();
        return store::count_rows(session, table);
    }
    std::vector<store::BankDetailsRecord> sets() {
        store::Session session = sessions().reading();
        return session.all<store::BankDetailsRecord>("ORDER BY {id}");
    }

    MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};

private:
    std::optional<quilden::Seal> m_seal;
};

}  // namespace corvane::test
