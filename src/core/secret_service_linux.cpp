// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet)
// through libsecret.
//
// Entries are items with two attributes, "service" and "username" (the
// entry name), matched whatever schema name they were written under. This
// mapping must never change: the office upgrade copies entries by name,
// and a changed mapping would lose every stored credential.
//
// A locked keyring hides its items' secrets, and a plain lookup then looks
// like "not stored". Searches here never unlock (that would need a prompt
// nobody can answer) and report a locked item or keyring as KeychainError,
// so a credential is never taken as missing when it is only locked.
#include "core/secret_service.hpp"

// The item-path calls (search, read, delete by path) skip making a proxy
// object per item; libsecret marks them unstable, though they have stood
// unchanged since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/mutex.hpp"

namespace corvane::core::keychain {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GHashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct PathListFree {
    void operator()(gchar** paths) const { g_strfreev(paths); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using PathListPtr = std::unique_ptr<gchar*, PathListFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Throws KeychainError with the store's reason; drops libsecret's cached
// connection so the next call starts afresh (the bus or daemon may have
// gone away).
[[noreturn]] void throw_store_error(GError* raw, std::string_view doing) {
    ErrorPtr error(raw);
    std::string reason = std::string(doing);
    if (error) {
        g_dbus_error_strip_remote_error(error.get());
        reason = fmt::format("{}: {}", doing, error->message);
    }
    secret_service_disconnect();
    throw KeychainError(reason);
}

const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "username";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

// One connection and one session to the Secret Service for the process,
// opened on first use and kept, so each lookup is a search and a read.
// Only the connection is kept: every value is asked of the store afresh,
// so a changed or deleted entry is seen at the next call.
class SecretServiceStore : public CredentialStore {
public:
    std::optional<std::string> get(std::string_view service, std::string_view name) override {
        core::MutexLock lock(m_mutex);
        Paths found = search(service, name, "reading a credential");
        if (found.unlocked.empty()) {
            if (found.locked)
                throw KeychainError("the keyring that holds the credential is locked");
            return std::nullopt;
        }
        GError* error = nullptr;
        ValuePtr value(secret_service_get_secret_for_dbus_path_sync(
            m_service.get(), found.unlocked.front().c_str(), nullptr, &error));
        if (error)
            fail(error, "reading a credential");
        if (!value)
            throw KeychainError("the keyring gave no value for the credential");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
    }

    void put(std::string_view service, std::string_view name, std::string_view text) override {
        core::MutexLock lock(m_mutex);
        Paths found = search(service, name, "storing a credential");
        if (found.locked)
            throw KeychainError("the keyring that holds the credential is locked");
        ValuePtr value(
            secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        GError* error = nullptr;
        if (!found.unlocked.empty()) {
            // Replaced where it is, so no second copy appears in another keyring.
            ItemPtr item(secret_item_new_for_dbus_path_sync(m_service.get(),
                                                            found.unlocked.front().c_str(),
                                                            SECRET_ITEM_NONE, nullptr, &error));
            if (!item)
                fail(error, "storing a credential");
            if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error)) {
                fail(error, "storing a credential");
            }
            return;
        }
        CollectionPtr collection(secret_collection_for_alias_sync(
            m_service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
        if (error)
            fail(error, "opening the default keyring");
        if (!collection)
            throw KeychainError("there is no default keyring to store it in");
        if (secret_collection_get_locked(collection.get())) {
            throw KeychainError("the default keyring is locked");
        }
        const std::string label = fmt::format("{} {}", service, name);
        AttributesPtr attrs = attributes(service, name);
        if (!secret_service_store_sync(m_service.get(), schema(), attrs.get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                       nullptr, &error)) {
            fail(error, "storing a credential");
        }
    }

    bool remove(std::string_view service, std::string_view name) override {
        core::MutexLock lock(m_mutex);
        Paths found = search(service, name, "deleting a credential");
        if (found.locked)
            throw KeychainError("the keyring that holds the credential is locked");
        if (found.unlocked.empty())
            return false;
        for (const std::string& path : found.unlocked) {
            GError* error = nullptr;
            if (!secret_service_delete_item_dbus_path_sync(m_service.get(), path.c_str(), nullptr,
                                                           &error)) {
                fail(error, "deleting a credential");
            }
        }
        return true;
    }

private:
    struct Paths {
        std::vector<std::string> unlocked;  // the entry's items that can be read, in order
        bool locked = false;                // some item of the entry is locked
    };

    static AttributesPtr attributes(std::string_view service, std::string_view name) {
        AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(attrs.get(), g_strdup("service"),
                            g_strndup(service.data(), service.size()));
        g_hash_table_insert(attrs.get(), g_strdup("username"), g_strndup(name.data(), name.size()));
        return attrs;
    }

    // Throws KeychainError with the store's reason, and lets the connection
    // go so the next call starts afresh (the bus or daemon may have gone).
    [[noreturn]] void fail(GError* raw, std::string_view doing) REQUIRES(m_mutex) {
        m_service.reset();
        throw_store_error(raw, doing);
    }

    // The kept connection with its session, opened on first use.
    void connect() REQUIRES(m_mutex) {
        if (m_service)
            return;
        GError* error = nullptr;
        m_service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (!m_service)
            fail(error, "connecting to the Secret Service");
    }

    // Every item of the entry, locked ones included, without unlocking: one
    // call over the kept connection.
    Paths search(std::string_view service, std::string_view name, std::string_view doing)
        REQUIRES(m_mutex) {
        connect();
        AttributesPtr attrs = attributes(service, name);
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        GError* error = nullptr;
        const bool searched = secret_service_search_for_dbus_paths_sync(
            m_service.get(), schema(), attrs.get(), nullptr, &unlocked, &locked, &error);
        PathListPtr unlocked_owner(unlocked);
        PathListPtr locked_owner(locked);
        if (!searched || error)
            fail(error, doing);
        Paths found;
        for (gchar** p = unlocked; p != nullptr && *p != nullptr; ++p)
            found.unlocked.emplace_back(*p);
        found.locked = locked != nullptr && *locked != nullptr;
        return found;
    }

    // libsecret's calls are safe from any thread; one at a time keeps a
    // read-then-write (put's search, then its store) from interleaving
    // with another thread's in this process.
    core::Mutex m_mutex;
    ServicePtr m_service GUARDED_BY(m_mutex);
};

}  // namespace

}  // namespace corvane::core::keychain

corvane::core::keychain::CredentialStore* corvane_secret_service_store() {
    return new corvane::core::keychain::SecretServiceStore();
}
