#pragma once
// Credentials in the operating system's credential store, under the
// current client's scope. This is the only way any other part reads or
// writes a credential. Every value read or written is registered for log
// scrubbing.
//
// The scope is per thread: a new thread starts with none, so work that was
// not handed its client fails with ClientNotChosen instead of reading
// another client's entries. Hand a scope on with thread_with_scope() or
// carry_scope().

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace corvane::core::keychain {

// Entry names shared by the whole office: never prefixed, readable with no
// scope.
inline constexpr const char* ANTHROPIC_API_KEY = "anthropic:api-key";
inline constexpr std::array<std::string_view, 1> OFFICE_NAMES{ANTHROPIC_API_KEY};
// The characters (code points) in each part of a long value.
inline constexpr std::size_t PART_LENGTH = 1000;
// The most parts a long value may have; a first entry claiming more is
// damaged, so reading can never loop for long.
inline constexpr std::size_t MAX_PARTS = 1000;

// True for the names in the office-wide list.
bool is_office_name(std::string_view key);

// Whose entries are read and written: a client of an office (8 lowercase
// hexadecimal digits) or none for a data folder on its own. Immutable.
class Scope {
public:
    // Throws std::invalid_argument when `client_id` is not 8 lowercase
    // hexadecimal digits (a program fault: ids come from the office).
    explicit Scope(std::optional<std::string> client_id = std::nullopt);
    const std::optional<std::string>& client_id() const { return m_client_id; }
    // "client/{id}/", or empty for a data folder on its own.
    std::string prefix() const;
    bool operator==(const Scope&) const = default;

private:
    std::optional<std::string> m_client_id;
};

// The store cannot be reached, is locked or refused: carries the store's
// own reason inside the person's sentence.
class KeychainError : public UserError {
public:
    explicit KeychainError(const std::string& reason);
    const std::string& reason() const { return m_reason; }

private:
    std::string m_reason;
};

// A client's entry asked for with no scope set: a fault of the program, so
// not a refusal of the person (no UserError): its trace goes to the log.
class ClientNotChosen : public std::runtime_error {
public:
    ClientNotChosen();
};

// ---- the current scope ----

// The scope set on the calling thread, or none.
std::optional<Scope> current_scope();

// Sets a scope on the calling thread for its lifetime and restores the one
// before, also when the work inside throws. Nests. Not movable: it belongs
// to the block that made it.
class ScopeGuard {
public:
    explicit ScopeGuard(std::optional<Scope> scope);
    ~ScopeGuard();
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    std::optional<Scope> m_previous;
};

// Runs `work` with `scope` current and gives its result.
template <typename F>
decltype(auto) scoped(const Scope& scope, F&& work) {
    ScopeGuard guard(scope);
    return std::forward<F>(work)();
}

// `work` wrapped so that, wherever it runs, it runs under the scope current
// here and now (none stays none).
template <typename F>
auto carry_scope(F&& work) {
    return [scope = current_scope(), work = std::forward<F>(work)]() mutable -> decltype(auto) {
        ScopeGuard guard(scope);
        return work();
    };
}

// Names the calling thread (cut to the 15 bytes Linux keeps). Defined in
// the platform's file, beside make_platform_store().
void set_thread_name(std::string_view name);

// Starts a named thread that runs `work` under a copy of the calling
// thread's scope.
template <typename F>
std::thread thread_with_scope(std::string name, F&& work) {
    return std::thread(
        [name = std::move(name), carried = carry_scope(std::forward<F>(work))]() mutable {
            set_thread_name(name);
            carried();
        });
}

// ---- entries ----

// The name `key` is stored under now: the key itself for an office-wide
// name, else the current scope's prefix and the key. Throws ClientNotChosen
// (before the store is touched) when no scope is set.
std::string entry_name(std::string_view key);

std::string imap_password_key(std::string_view inbox_name);    // "imap:{inbox}"
std::string microsoft_token_key(std::string_view inbox_name);  // "microsoft:{inbox}"
std::string database_password_key();                           // "database"

// The value stored under the key, or none. Registers what it read for
// scrubbing. Throws ClientNotChosen, KeychainError.
std::optional<std::string> get(std::string_view key);
// Stores a non-empty value, replacing any earlier one; registers it for
// scrubbing first. An empty value throws std::invalid_argument ("an empty
// credential cannot be stored") before the store is touched. Throws
// ClientNotChosen, KeychainError.
void put(std::string_view key, std::string_view value);
// True when an entry was deleted, false when there was none. (The word
// `delete` is taken in C++.) Throws ClientNotChosen, KeychainError.
bool delete_entry(std::string_view key);

// A value kept in parts of PART_LENGTH characters: the entry under `key`
// holds the number of parts, ":" and the first part; part n (n >= 2) is
// under "{key}#{n}". A shorter value later deletes the parts it no longer
// needs. A failure part-way leaves the parts written so far. A value of
// more than MAX_PARTS parts throws std::invalid_argument.
void put_long(std::string_view key, std::string_view value);
// None when the first entry is missing or damaged (its count not ASCII
// digits, or over MAX_PARTS) or any part is missing. The joined value is
// registered for scrubbing.
std::optional<std::string> get_long(std::string_view key);
// Deletes the parts and then the first entry; true when the first entry
// existed.
bool delete_long(std::string_view key);

// ---- the store ----

// One credential store: entries named by (service, entry name), each with
// one text value. Implementations are shared by every thread and must be
// thread-safe. Every failure of the store throws KeychainError.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> get(std::string_view service, std::string_view name) = 0;
    virtual void put(std::string_view service, std::string_view name, std::string_view value) = 0;
    // True when an entry was deleted, false when there was none.
    virtual bool remove(std::string_view service, std::string_view name) = 0;
};

// The platform's store: the Secret Service on Linux. Defined in the
// platform's own file (keychain_linux.cpp; Credential Manager and the
// macOS Keychain would sit beside it behind this same function).
std::shared_ptr<CredentialStore> make_platform_store();

// The store every call above uses: the one installed, else the platform's
// (made on first use).
std::shared_ptr<CredentialStore> credential_store();
// Installs a store for the whole process and gives the one before (none
// when the platform's was never made). Passing none goes back to the
// platform's store. Tests use it for an in-memory store.
std::shared_ptr<CredentialStore> set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace corvane::core::keychain
