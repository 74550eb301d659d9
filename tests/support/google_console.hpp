#pragma once
// FakeGoogle for a `corvane` child: the endpoint seam's variable that points
// the child at the fake, and a saved Google sign-in the fake accepts, as
// 'corvane google connect' would leave it.

#include <string>

#include "core/config.hpp"
#include "support/fake_google.hpp"

namespace corvane::test {

// The value of connectors::TEST_ENDPOINTS_VARIABLE for a child that should
// use `google` (sign-in, token, revocation and Sheets) and trust its
// authority.
std::string google_environment(FakeGoogle& google);

// Saves, under the calling thread's keychain scope, a sign-in whose refresh
// token the fake accepts; `config` must name a client file (its
// client_file). Gives the refresh token; the caller deletes the entry
// (store::sheets::TOKEN_KEY) when done.
std::string save_google_sign_in(FakeGoogle& google, const core::AppConfig& config);

}  // namespace corvane::test
