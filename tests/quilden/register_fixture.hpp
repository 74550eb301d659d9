#pragma once
// A fresh register on each database in turn, with an in-memory keychain
// holding its key, and a few sets of bank details whose check digits add
// up.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "quilden/banking.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/store_fixture.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"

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

// The sentence of the RegisterError `body` throws, or "accepted".
inline std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const quilden::RegisterError& e) {
        return e.what();
    }
    return "accepted";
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

// A client's register on the real Secret Service: the platform store
// installed, a random client's scope, and the SQLite database marked as that
// client's, as adding the client marks it. Skipped where no Secret Service
// was started for the tests, and failed so under CI. The register key is
// deleted again afterwards.
class ClientOnSecretService : public StoreTest {
protected:
    void SetUp() override {
        CORVANE_NEED_SECRET_SERVICE();
        StoreTest::SetUp();
        m_previous = core::keychain::set_credential_store(core::keychain::make_platform_store());
        m_installed = true;
        std::mt19937 gen{std::random_device{}()};
        const std::string client =
            fmt::format("{:08x}", std::uniform_int_distribution<uint32_t>()(gen));
        m_scope.emplace(core::keychain::Scope{client});
        store::Session s = sessions()();
        store::set_meta(s, quilden::OWNER_KEY, client);
        s.commit();
    }
    void TearDown() override {
        if (m_installed) {
            core::keychain::delete_entry(quilden::KEY_NAME);
            m_scope.reset();
            core::keychain::set_credential_store(std::move(m_previous));
        }
        StoreTest::TearDown();
    }

private:
    std::shared_ptr<core::keychain::CredentialStore> m_previous;
    bool m_installed = false;
    std::optional<core::keychain::ScopeGuard> m_scope;
};

}  // namespace corvane::test
