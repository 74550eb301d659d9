#pragma once
// The HTTPS client's transfers through libcurl (https_curl.cpp), its one
// user in the console, where libcurl's own libraries (a TLS stack, LDAP,
// SSH, Kerberos and more) would be a third of what every command loads:
// a part of its own, which the console loads from a module beside itself
// on its first request and every other program links in. HttpsClient
// (https.cpp) checks each request before it reaches this part.

#include "connectors/https.hpp"

namespace corvane::connectors {

inline constexpr const char* HTTPS_MODULE = "libcorvane-https.so";

// One connection cache and the extra authority's certificates.
struct CurlSession;

// The sentence's start for each kind of failure.
const char* https_error_text(HttpsErrorKind kind);

}  // namespace corvane::connectors

// A new session, which the caller owns and closes; throws HttpsError when
// it cannot be set up.
extern "C" corvane::connectors::CurlSession* corvane_https_open();
extern "C" void corvane_https_close(corvane::connectors::CurlSession* session) noexcept;
// Sends `request` (already checked) and fills `reply`; throws HttpsError.
extern "C" void corvane_https_send(corvane::connectors::CurlSession* session,
                                   const corvane::connectors::Request& request,
                                   corvane::connectors::Reply& reply);
