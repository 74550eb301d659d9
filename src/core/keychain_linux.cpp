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
#include "core/keychain.hpp"

#include <libsecret/secret.h>
#include <pthread.h>

#include <memory>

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
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Throws KeychainError with the store's reason; drops libsecret's cached
// connection so the next call starts afresh (the bus or daemon may have
// gone away).
[[noreturn]] void fail(GError* raw, std::string_view doing) {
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

class SecretServiceStore : public CredentialStore {
public:
    std::optional<std::string> get(std::string_view service, std::string_view name) override {
        core::MutexLock lock(m_mutex);
        Lookup found = lookup(service, name, "reading a credential");
        if (!found.unlocked) {
            if (found.locked)
                throw KeychainError("the keyring that holds the credential is locked");
            return std::nullopt;
        }
        GError* error = nullptr;
        if (!secret_item_load_secret_sync(found.unlocked, nullptr, &error)) {
            fail(error, "reading a credential");
        }
        ValuePtr value(secret_item_get_secret(found.unlocked));
        if (!value)
            throw KeychainError("the keyring gave no value for the credential");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
    }

    void put(std::string_view service, std::string_view name, std::string_view text) override {
        core::MutexLock lock(m_mutex);
        Lookup found = lookup(service, name, "storing a credential");
        if (found.locked)
            throw KeychainError("the keyring that holds the credential is locked");
        ValuePtr value(
            secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        GError* error = nullptr;
        if (found.unlocked) {
            // Replaced where it is, so no second copy appears in another keyring.
            if (!secret_item_set_secret_sync(found.unlocked, value.get(), nullptr, &error)) {
                fail(error, "storing a credential");
            }
            return;
        }
        CollectionPtr collection(
            secret_collection_for_alias_sync(found.service.get(), SECRET_COLLECTION_DEFAULT,
                                             SECRET_COLLECTION_NONE, nullptr, &error));
        if (error)
            fail(error, "opening the default keyring");
        if (!collection)
            throw KeychainError("there is no default keyring to store it in");
        if (secret_collection_get_locked(collection.get())) {
            throw KeychainError("the default keyring is locked");
        }
        const std::string label = fmt::format("{} {}", service, name);
        AttributesPtr attrs = attributes(service, name);
        if (!secret_service_store_sync(found.service.get(), schema(), attrs.get(),
                                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                       nullptr, &error)) {
            fail(error, "storing a credential");
        }
    }

    bool remove(std::string_view service, std::string_view name) override {
        core::MutexLock lock(m_mutex);
        Lookup found = lookup(service, name, "deleting a credential");
        if (found.locked)
            throw KeychainError("the keyring that holds the credential is locked");
        if (!found.unlocked)
            return false;
        for (GList* l = found.items.get(); l != nullptr; l = l->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) {
                fail(error, "deleting a credential");
            }
        }
        return true;
    }

private:
    struct Lookup {
        ServicePtr service;
        ItemListPtr items;
        SecretItem* unlocked = nullptr;  // the first unlocked match, owned by items
        bool locked = false;             // some match is locked
    };

    static AttributesPtr attributes(std::string_view service, std::string_view name) {
        AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(attrs.get(), g_strdup("service"),
                            g_strndup(service.data(), service.size()));
        g_hash_table_insert(attrs.get(), g_strdup("username"), g_strndup(name.data(), name.size()));
        return attrs;
    }

    // Every item of the entry, locked ones included, without unlocking.
    static Lookup lookup(std::string_view service, std::string_view name, std::string_view doing) {
        Lookup found;
        GError* error = nullptr;
        found.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
        if (!found.service)
            fail(error, "connecting to the Secret Service");
        AttributesPtr attrs = attributes(service, name);
        found.items.reset(secret_service_search_sync(found.service.get(), schema(), attrs.get(),
                                                     SECRET_SEARCH_ALL, nullptr, &error));
        if (error)
            fail(error, doing);
        for (GList* l = found.items.get(); l != nullptr; l = l->next) {
            auto* item = SECRET_ITEM(l->data);
            if (secret_item_get_locked(item)) {
                found.locked = true;
            } else if (!found.unlocked) {
                found.unlocked = item;
            }
        }
        return found;
    }

    // libsecret's calls are safe from any thread; one at a time keeps a
    // read-then-write (put's lookup, then its store) from interleaving
    // with another thread's in this process.
    core::Mutex m_mutex;
};

}  // namespace

void set_thread_name(std::string_view name) {
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::shared_ptr<CredentialStore> make_platform_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace corvane::core::keychain
