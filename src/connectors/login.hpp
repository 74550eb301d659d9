#pragma once
// What an inbox signs in with: its app password, or an access token made
// now from its kept Microsoft sign-in. Everything lives in the credential
// store under the current client's scope; KeychainError and
// ClientNotChosen pass through every call.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/microsoft.hpp"
#include "core/config.hpp"

namespace corvane::connectors::login {

// For auth "microsoft": a new access token from the kept sign-in (renewing
// the kept one when Microsoft gives another), none when nothing is kept;
// SignInNeeded when Microsoft no longer accepts it, another MicrosoftError
// when it refuses or cannot be asked. Otherwise the app password, or none.
// `post` stands in for the token request (tests).
std::optional<std::string> secret(const core::InboxConfig& inbox, const microsoft::Post& post = {});

// Whether anything is kept to sign in with, without asking Microsoft (for a
// Microsoft sign-in only its first entry is looked at).
bool saved(const core::InboxConfig& inbox);

// Deletes the app password and every entry of the Microsoft sign-in,
// whatever the inbox's auth is; missing entries are passed over.
void forget(std::string_view inbox_name);

}  // namespace corvane::connectors::login
