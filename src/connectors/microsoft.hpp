#pragma once
// Signing in to Microsoft 365 and Outlook.com mailboxes with OAuth 2.0: the
// authorization code grant for a public client with PKCE (S256) and a state
// value, the browser coming back to a loopback listener. Only the refresh
// token is kept (in the credential store, in parts); access tokens live in
// memory only. Every failure is a MicrosoftError (SignInNeeded when a kept
// sign-in is no longer accepted) with one sentence.
//
// Runs on the caller's thread; a sign-in blocks it for at most its time-out.

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "connectors/browser.hpp"
#include "connectors/https.hpp"
#include "connectors/imap.hpp"
#include "core/config.hpp"
#include "core/json.hpp"

namespace corvane::connectors::microsoft {

inline constexpr const char* IMAP_HOST = "outlook.office365.com";
inline constexpr int IMAP_PORT = 993;
inline constexpr std::string_view IMAP_SCOPE = "https://outlook.office.com/IMAP.AccessAsUser.All";
inline constexpr std::array<std::string_view, 4> SIGN_IN_SCOPES = {"offline_access", "openid",
                                                                   "profile", IMAP_SCOPE};
inline constexpr std::array<std::string_view, 2> REFRESH_SCOPES = {"offline_access", IMAP_SCOPE};
inline constexpr int SIGN_IN_TIMEOUT_SECONDS = 300;
inline constexpr int REQUEST_TIMEOUT_SECONDS = 30;
// The most of a token answer read, and its JSON depth.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1u << 20;
inline constexpr std::size_t MAX_ANSWER_DEPTH = 32;

// What a finished sign-in gives. Printing it shows the address only.
struct Grant {
    std::string address;
    std::string refresh_token;
    std::string access_token;
};
std::ostream& operator<<(std::ostream& out, const Grant& grant);

// A renewal: the access token and the refresh token to keep from now on.
struct Renewed {
    std::string access_token;
    std::string refresh_token;
};

struct PkcePair {
    std::string verifier;   // 86 characters
    std::string challenge;  // 43 characters
};

// Stands in for the token request: the endpoint and the form fields in, the
// answer (a JSON object) out. The real one posts over HTTPS.
using Post = std::function<core::json::Json(const std::string& endpoint, const Fields& fields)>;
using Tell = std::function<void(const std::string& line)>;

// The application (client) ID this build was registered with; empty in a
// build without one (the CMake setting CORVANE_MICROSOFT_CLIENT_ID).
std::string application_id();
// True when the build carries an application ID.
bool available();
// Tests only: the application ID in force from now on (empty: the build's).
void set_application_id_for_test(std::string id);

// Runs a sign-in in the person's browser (`open_browser`), telling `tell`
// what to do; waits at most `timeout_seconds` for the browser to come back.
Grant sign_in(const std::string& address, const BrowserOpener& open_browser, const Tell& tell = {},
              const Post& post = {}, int timeout_seconds = SIGN_IN_TIMEOUT_SECONDS);
// The same with the system's browser and the real token request.
Grant sign_in(const std::string& address, const Tell& tell);

Renewed refresh(const std::string& refresh_token, const Post& post = {});

// Keeps the grant's refresh token as the inbox's sign-in.
void save(std::string_view inbox_name, const Grant& grant);
// An access token made now from the inbox's kept sign-in; none when none is
// kept (Microsoft is then not asked). A renewed refresh token replaces the
// kept one; when keeping it fails part-way the old one is put back and the
// KeychainError passes on.
std::optional<std::string> access_token(const core::InboxConfig& inbox, const Post& post = {});
bool is_saved(std::string_view inbox_name);
// True when the first entry existed. Nothing is withdrawn at Microsoft.
bool forget(std::string_view inbox_name);

PkcePair pkce_pair();
std::string authorize_url(const std::string& redirect_uri, const std::string& state,
                          const std::string& challenge, const std::string& address);
std::optional<std::string> address_in(const std::string& id_token);
// The sentence for a refusal from Microsoft (and its warning in the log).
std::string explain(const core::json::Json& answer, bool refreshing = false);

}  // namespace corvane::connectors::microsoft
