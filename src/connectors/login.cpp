#include "connectors/login.hpp"

#include "core/keychain.hpp"

namespace corvane::connectors::login {

namespace keychain = core::keychain;

std::optional<std::string> secret(const core::InboxConfig& inbox, const microsoft::Post& post) {
    if (inbox.auth == core::Auth::microsoft)
        return microsoft::access_token(inbox, post);
    return keychain::get(keychain::imap_password_key(inbox.name));
}

bool saved(const core::InboxConfig& inbox) {
    if (inbox.auth == core::Auth::microsoft)
        return microsoft::is_saved(inbox.name);
    return keychain::get(keychain::imap_password_key(inbox.name)).has_value();
}

void forget(std::string_view inbox_name) {
    keychain::delete_entry(keychain::imap_password_key(inbox_name));
    microsoft::forget(inbox_name);
}

}  // namespace corvane::connectors::login
