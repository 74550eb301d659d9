#pragma once
// The Secret Service store (secret_service_linux.cpp), the one user of
// libsecret and GLib in the console: a part of its own, which the console
// loads from a module beside itself the first time a credential is needed
// and every other program links in.

#include "core/keychain.hpp"

namespace corvane::core::keychain {

inline constexpr const char* SECRET_SERVICE_MODULE = "libcorvane-keychain.so";

}  // namespace corvane::core::keychain

// A new store, which the caller owns; it connects on first use.
extern "C" corvane::core::keychain::CredentialStore* corvane_secret_service_store();
