#pragma once
// A fresh SQLite register with an in-memory keychain, under the scope of a
// data folder on its own, for the tests of the seal, its key file and the
// audit chain.

#include <optional>
#include <string>

#include "core/keychain.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"

namespace corvane::test {

class SealTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        m_scope.emplace(core::keychain::Scope());
    }
    void TearDown() override {
        m_scope.reset();
        StoreTest::TearDown();
    }

    std::optional<std::string> meta(std::string_view key) {
        store::Session session = sessions().reading();
        return store::get_meta(session, key);
    }
    void set_meta(std::string_view key, std::string_view value) {
        store::Session session = sessions()();
        store::set_meta(session, key, value);
        session.commit();
    }
    int puts() const {
        int count = 0;
        for (const MemoryKeychain::Call& call : keychain->calls())
            count += call.op == MemoryKeychain::Op::put ? 1 : 0;
        return count;
    }

    MemoryKeychainInstalled keychain;

private:
    std::optional<core::keychain::ScopeGuard> m_scope;
};

}  // namespace corvane::test
