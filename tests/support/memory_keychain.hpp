#pragma once
// An in-memory credential store for unit tests of code above the keychain.
// It records every call it was asked, can be made unreachable, and can be
// told to fail one call. Install it for a test with MemoryKeychainInstalled.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/keychain.hpp"

namespace corvane::test {

class MemoryKeychain : public core::keychain::CredentialStore {
public:
    enum class Op { get, put, remove };
    struct Call {
        Op op;
        std::string service;
        std::string name;
        std::optional<std::string> value;  // what put was given
        bool operator==(const Call&) const = default;
    };

    std::optional<std::string> get(std::string_view service, std::string_view name) override;
    void put(std::string_view service, std::string_view name, std::string_view value) override;
    bool remove(std::string_view service, std::string_view name) override;

    // Every call fails with KeychainError(reason) until set back to none.
    void set_unreachable(std::optional<std::string> reason);
    // The call `after` calls from now (0: the next one), of the given kind
    // or of any kind, fails once with KeychainError(reason).
    void fail_once(std::optional<Op> op, std::size_t after = 0,
                   std::string reason = "the test made this call fail");

    // Every call so far, in order (failed ones too); and forgetting them.
    std::vector<Call> calls() const;
    void clear_calls();

    // The entries, by name, of the product's service: read and written
    // directly, without recording a call.
    std::map<std::string, std::string> entries() const;
    std::optional<std::string> entry(const std::string& name) const;
    void set_entry(const std::string& name, const std::string& value);
    void remove_entry(const std::string& name);

private:
    void check(Op op);  // with m_mutex held

    mutable std::mutex m_mutex;  // guards everything below
    std::map<std::pair<std::string, std::string>, std::string> m_entries;
    std::vector<Call> m_calls;
    std::optional<std::string> m_unreachable;
    struct Failure {
        std::optional<Op> op;
        std::size_t after;
        std::string reason;
    };
    std::optional<Failure> m_failure;
};

// Installs a fresh MemoryKeychain for the process while it lives and puts
// the earlier store back after.
class MemoryKeychainInstalled {
public:
    MemoryKeychainInstalled();
    ~MemoryKeychainInstalled();
    MemoryKeychainInstalled(const MemoryKeychainInstalled&) = delete;
    MemoryKeychainInstalled& operator=(const MemoryKeychainInstalled&) = delete;
    MemoryKeychain& operator*() const { return *m_store; }
    MemoryKeychain* operator->() const { return m_store.get(); }

private:
    std::shared_ptr<MemoryKeychain> m_store;
    std::shared_ptr<core::keychain::CredentialStore> m_previous;
};

}  // namespace corvane::test
