#include "quilden/clients.hpp"

// Defines functions declared in core/office.hpp: the office's calls up into
// the register seal.
namespace corvane::core {

static_assert(CLIENT_ID_META == quilden::OWNER_KEY,
              "the office marks a database under the key the seal reads");

quilden::Seal Client::seal(const store::SessionFactory& sessions) const {
    keychain::ScopeGuard guard(scope());
    return quilden::open_seal(sessions);
}

bool register_key_kept(const Client& client) {
    keychain::ScopeGuard guard(client.scope());
    return keychain::get(quilden::KEY_NAME).has_value();
}

void make_register_key(const Client& client) {
    const store::SessionFactory sessions = client.sessions();
    try {
        client.seal(sessions);
    } catch (...) {
        sessions.dispose();
        throw;
    }
    sessions.dispose();
}

void forget_register_key(const Client& client) {
    keychain::ScopeGuard guard(client.scope());
    try {
        keychain::delete_entry(quilden::KEY_NAME);
    } catch (const keychain::KeychainError&) {
        // The entry is left behind; the failure that led here matters more.
    }
}

}  // namespace corvane::core
