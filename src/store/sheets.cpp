/*
 * Signs in to Google, keeps the refresh token in the keychain, and copies tables and transactions
 * into Google Sheets. connect() runs the browser flow and saves the token; credentials() later
 * trades it for an access token, which a SheetsClient carries on each request. The client's
 * methods build request bodies and go through call(), which handles retries and turns failures
 * into SheetsError. Exports make a new spreadsheet each time, while append_new_transactions adds
 * to one tab per account and uses both the tab and the database to avoid sending a transaction
 * twice.
 */
#include "store/sheets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "connectors/endpoints.hpp"
#include "connectors/https.hpp"
#include "connectors/loopback.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "store/errors.hpp"
#include "store/tables.hpp"

namespace corvane::store::sheets {

using core::json::Json;
namespace keychain = core::keychain;

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("store.sheets");
    return logger;
}

// 1 MiB, so a wrongly chosen large file is refused before it is parsed.
constexpr std::size_t MAX_CLIENT_FILE = 1u << 20;
// The nesting limit for JSON parsed here, whether from a file, the keychain or a reply.
constexpr std::size_t JSON_DEPTH = 64;

// "~/a.json" becomes the home folder plus "a.json". The slash goes too, since joining an absolute
// path would replace the home folder. "~name/a.json" and any path when HOME is unset or empty stay
// as they are.
std::filesystem::path expand_home(const std::string& path) {
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && *home)
            return std::filesystem::path(home) / path.substr(path.size() > 1 ? 2 : 1);
    }
    return path;
}

// Looked for beside the running program, so the current folder does not matter.
std::filesystem::path shipped_client_path() {
    return core::self_executable().parent_path() / SHIPPED_CLIENT_FILE;
}

// The text of a file as JSON, or the reason it could not be read.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::string& reason) {
    const core::Result<std::string> read = core::read_file_limited(path, MAX_CLIENT_FILE);
    if (!read) {
        reason = read.error().message();
        return std::nullopt;
    }
    auto json = core::json::parse(*read, JSON_DEPTH);
    if (!json)
        reason = "it is not JSON text";
    return json;
}

bool non_empty_text(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

// A missing member and one of the wrong type both give empty text, so callers have a single case
// to test.
std::string text_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Needs a client from client_config, which guarantees the "installed" object and, when a token_uri
// is given, that it is https.
std::string token_uri_of(const Json& client) {
    std::string uri = text_member(client["installed"], "token_uri");
    return uri.empty() ? connectors::endpoints().google_token : uri;
}

std::optional<Json> parse_object(const std::string& body) {
    auto json = core::json::parse(body, JSON_DEPTH);
    if (!json || !json->is_object())
        return std::nullopt;
    return json;
}

// Shared by the sign-in and the refresh. An HTTP error status comes back as a reply for the caller
// to judge; only a failed exchange throws HttpsError, which both callers turn into a SheetsError.
connectors::Reply post_token(const std::string& url, const connectors::Fields& fields,
                             std::vector<std::string> secrets) {
    connectors::Request request;
    request.method = "POST";
    request.url = url;
    request.form(fields).header("Accept", "application/json");
    request.secrets = std::move(secrets);
    request.max_reply_bytes = MAX_TOKEN_REPLY;
    request.timeout = std::chrono::seconds(30);
    return connectors::send(request);
}

// `scopes` may be empty for an entry that lists none; credentials() then asks for the standard
// SCOPES.
struct SavedSignIn {
    std::string refresh_token;
    std::vector<std::string> scopes;
};

// The saved entry; none when there is none. An entry that is not the JSON
// object this program writes counts as a sign-in Google no longer accepts.
std::optional<SavedSignIn> saved_sign_in(bool& unreadable) {
    unreadable = false;
    auto text = keychain::get(TOKEN_KEY);
    if (!text)
        return std::nullopt;
    auto json = core::json::parse(*text, JSON_DEPTH);
    if (!json || !json->is_object() || !non_empty_text(*json, "refresh_token")) {
        // Given back as present, not as none: disconnect() must still delete the damaged entry,
        // and credentials() must ask for a new sign-in instead of saying there never was one.
        unreadable = true;
        return SavedSignIn{};
    }
    SavedSignIn saved;
    saved.refresh_token = (*json)["refresh_token"].get<std::string>();
    core::logging::register_secret(saved.refresh_token);
    auto scopes = json->find("scopes");
    if (scopes != json->end() && scopes->is_array())
        for (const auto& s : *scopes)
            if (s.is_string())
                saved.scopes.push_back(s.get<std::string>());
    return saved;
}

}  // namespace

// Tells only that the shipped file is there and holds JSON. Whether it describes a desktop client
// is checked in client_config.
bool carries_client() {
    std::string reason;
    return read_json_file(shipped_client_path(), reason).has_value();
}

// A configured path counts without being opened; a wrong one is reported by client_config, which
// can say what the matter is.
bool available(const core::AppConfig& config) {
    return !config.google.client_file.empty() || carries_client();
}

// A configured file wins, and a broken one is an error rather than a reason to fall back to the
// shipped client. The result is known to have a non-empty client_id and client_secret, which later
// code uses without checking again.
Json client_config(const core::AppConfig& config) {
    std::optional<Json> json;
    if (!config.google.client_file.empty()) {
        std::filesystem::path path = expand_home(config.google.client_file);
        std::string reason;
        json = read_json_file(path, reason);
        if (!json)
            throw SheetsError("The Google client file " + path.string() +
                              " could not be read: " + reason);
    } else {
        std::string reason;
        json = read_json_file(shipped_client_path(), reason);
        if (!json)
            throw SheetsError(NO_SHIPPED_CLIENT);
    }
    if (!json->is_object())
        throw SheetsError(NOT_DESKTOP_CLIENT);
    auto installed = json->find("installed");
    if (installed == json->end() || !installed->is_object() ||
        !non_empty_text(*installed, "client_id") || !non_empty_text(*installed, "client_secret"))
        throw SheetsError(NOT_DESKTOP_CLIENT);
    core::logging::register_secret((*installed)["client_secret"].get<std::string>());
    // The refresh token and the secret travel to token_uri: never in clear.
    auto token_uri = installed->find("token_uri");
    if (token_uri != installed->end() &&
        (!token_uri->is_string() ||
         !core::text::ascii_lower(token_uri->get<std::string>()).starts_with("https://")))
        throw SheetsError(TOKEN_URI_NOT_HTTPS);
    // Keeps the "installed" object alone, so other top-level members of the file go no further.
    Json out = Json::object();
    out["installed"] = *installed;
    return out;
}

// The authorization code flow with PKCE: listen on a local port, send the user to Google with the
// challenge, receive a code on that port, then exchange code, secret and verifier for tokens.
// Nothing is saved here; connect() judges the grant and stores it.
Grant installed_app_flow(const Json& client, const std::vector<std::string>& scopes,
                         const SignInOptions& options) {
    const Json& installed = client["installed"];
    const std::string client_id = text_member(installed, "client_id");
    const std::string secret = text_member(installed, "client_secret");
    // A fresh value for each sign-in. It goes to the listener and into the address below, so that
    // the answer can be matched to this request.
    const std::string state = core::base64::encode_url(core::crypto::random_bytes(24));
    // 64 random bytes give 86 base64url characters before any padding, within the 43 to 128 that
    // PKCE allows.
    const std::string verifier = core::base64::encode_url(core::crypto::random_bytes(64));
    // Only this hash goes through the browser; the verifier follows in the direct exchange. A code
    // picked up on the way is of no use without it.
    const std::string challenge = core::base64::encode_url(core::crypto::sha256(verifier));
    core::logging::register_secret(verifier);
    core::logging::register_secret(secret);

    // Must be listening before the address is built, because its port is part of the redirect
    // address, and before the browser opens, because the answer may come at once.
    connectors::LoopbackListener listener(
        "/", state,
        {{"Signed in", SIGNED_IN_PAGE},
         {"The sign-in did not finish", "Go back to Veltrane to see why."},
         {"Not found", "This address is used only while Veltrane signs in to Google."}});
    // The token request must repeat this address exactly as the browser request gave it, so both
    // use this one value.
    const std::string redirect_uri = "http://localhost:" + std::to_string(listener.port()) + "/";
    std::string auth_uri = text_member(installed, "auth_uri");
    if (auth_uri.empty())
        auth_uri = connectors::endpoints().google_auth;
    // The client file's auth_uri may already have a query, and then the parameters join it with
    // "&". "offline" makes Google give a refresh token, without which connect() refuses the grant.
    const std::string url =
        auth_uri + (auth_uri.find('?') == std::string::npos ? "?" : "&") +
        connectors::form_encode({{"response_type", "code"},
                                 {"client_id", client_id},
                                 {"redirect_uri", redirect_uri},
                                 {"scope", fmt::to_string(fmt::join(scopes, " "))},
                                 {"state", state},
                                 {"code_challenge", challenge},
                                 {"code_challenge_method", "S256"},
                                 {"access_type", "offline"}});
    // The address is shown even when a browser is opened, so the user can still follow it by hand
    // if no window appears.
    const std::string message = std::string(OPENING_BROWSER) + "\n" + url;
    if (options.print)
        options.print(message);
    else
        std::cout << message << std::endl;
    if (options.open_browser && options.browser)
        options.browser(url);

    auto answer = listener.wait(options.timeout);
    // Closed before the answer is looked at, so the port is free again after a timeout or a
    // refusal too.
    listener.close();
    if (!answer)
        throw SheetsError(SIGN_IN_TIMED_OUT);
    // An error is looked for before the code. "access_denied" means the user said no; other errors
    // get the general sentence.
    if (answer->count("error"))
        throw SheetsError(answer->at("error") == "access_denied" ? SIGN_IN_DECLINED
                                                                 : SIGN_IN_NOT_EXCHANGED);
    auto code = answer->find("code");
    if (code == answer->end())
        throw SheetsError(SIGN_IN_NOT_SENT_BACK);
    // Until it is used, the code can be exchanged for tokens, so it is kept out of the logs like
    // them.
    core::logging::register_secret(code->second);

    connectors::Reply reply;
    try {
        reply = post_token(token_uri_of(client),
                           {{"code", code->second},
                            {"client_id", client_id},
                            {"client_secret", secret},
                            {"redirect_uri", redirect_uri},
                            {"grant_type", "authorization_code"},
                            {"code_verifier", verifier}},
                           {code->second, secret, verifier});
    } catch (const connectors::HttpsError& e) {
        throw SheetsError(std::string("Google could not be reached: ") + e.what());
    }
    if (!reply.ok())
        throw SheetsError(SIGN_IN_NOT_EXCHANGED);
    auto grant = read_token_reply(reply.body, scopes);
    if (!grant)
        throw SheetsError(UNREADABLE_ANSWER);
    return *grant;
}

// Reads the answers of both the first exchange and a refresh. Only the access token is required; a
// missing refresh token is left for connect() to judge, since a refresh normally returns none.
std::optional<Grant> read_token_reply(std::string_view body,
                                      const std::vector<std::string>& asked) {
    auto json = parse_object(std::string(body));
    if (!json || !non_empty_text(*json, "access_token"))
        return std::nullopt;
    Grant grant;
    grant.access_token = (*json)["access_token"].get<std::string>();
    core::logging::register_secret(grant.access_token);
    if (non_empty_text(*json, "refresh_token")) {
        grant.refresh_token = (*json)["refresh_token"].get<std::string>();
        core::logging::register_secret(*grant.refresh_token);
    }
    auto scope = json->find("scope");
    if (scope != json->end() && scope->is_string()) {
        // Double spaces would give empty names, so they are dropped: "a  b" gives "a" and "b".
        for (const auto& s : core::text::split(scope->get<std::string>(), ' '))
            if (!s.empty())
                grant.scopes.push_back(s);
    } else {
        // OAuth lets the server leave out the scope when it granted just what was asked.
        grant.scopes = asked;
    }
    return grant;
}

// Nothing is stored until the grant has passed both checks, so a failed attempt leaves an earlier
// sign-in as it was. An empty flow_factory means the real browser flow.
void connect(const core::AppConfig& config, const FlowFactory& flow_factory,
             const SignInOptions& options) {
    Json client = client_config(config);
    Grant grant =
        (flow_factory ? flow_factory : FlowFactory(installed_app_flow))(client, SCOPES, options);
    // Google's page lets the user withhold a permission and still finish, so a grant alone does
    // not show that files may be written.
    if (std::find(grant.scopes.begin(), grant.scopes.end(), DRIVE_FILE_SCOPE) == grant.scopes.end())
        throw SheetsError(NO_PERMISSION);
    if (!grant.refresh_token || grant.refresh_token->empty())
        throw SheetsError(NO_LASTING_SIGN_IN);
    // Registered here as well because a grant from another flow may not have come through
    // read_token_reply.
    core::logging::register_secret(*grant.refresh_token);
    std::vector<std::string> scopes = grant.scopes;
    std::sort(scopes.begin(), scopes.end());
    Json entry = Json::object();
    entry["refresh_token"] = *grant.refresh_token;
    entry["scopes"] = scopes;
    keychain::put(TOKEN_KEY, core::json::write(entry));
}

// Says only that an entry exists. A damaged or withdrawn sign-in still counts until credentials()
// finds out.
bool is_connected() {
    return keychain::get(TOKEN_KEY).has_value();
}

// The revocation disconnect() uses when given no other. It reports failure by throwing, which
// disconnect() logs and gets over.
void revoke_at_google(const std::string& refresh_token) {
    connectors::Request request;
    request.method = "POST";
    request.url = connectors::endpoints().google_revoke;
    request.form({{"token", refresh_token}});
    request.secrets = {refresh_token};
    request.max_reply_bytes = MAX_TOKEN_REPLY;
    request.timeout = std::chrono::seconds(20);
    connectors::Reply reply = connectors::send(request);
    if (!reply.ok())
        throw std::runtime_error("Google answered " + std::to_string(reply.status));
}

// The local entry is deleted even when Google cannot be told, so the user can always sign out on
// this computer. False means that there was nothing to remove.
bool disconnect(const Revoke& revoke) {
    bool unreadable = false;
    auto saved = saved_sign_in(unreadable);
    if (!saved)
        return false;
    try {
        // A damaged entry has no token to withdraw, so this takes the path of a failed revocation:
        // a warning, then the deletion.
        if (unreadable)
            throw std::runtime_error("the saved sign-in could not be read");
        (revoke ? revoke : Revoke(revoke_at_google))(saved->refresh_token);
    } catch (const std::exception& e) {
        log().warning("Google could not be told to withdraw the sign-in: {}", e.what());
    }
    keychain::delete_entry(TOKEN_KEY);
    return true;
}

// Asks Google for a new access token on every call and writes nothing back to the keychain. The
// saved sign-in is checked before the client file is read, so someone not signed in hears that
// first.
Credentials credentials(const core::AppConfig& config) {
    bool unreadable = false;
    auto saved = saved_sign_in(unreadable);
    if (!saved)
        throw SheetsError(NOT_SIGNED_IN);
    if (unreadable)
        throw SheetsError(NO_LONGER_ACCEPTED);
    Json client = client_config(config);
    const Json& installed = client["installed"];
    std::vector<std::string> scopes = saved->scopes.empty() ? SCOPES : saved->scopes;
    const std::string secret = text_member(installed, "client_secret");
    connectors::Reply reply;
    try {
        reply = post_token(token_uri_of(client),
                           {{"client_id", text_member(installed, "client_id")},
                            {"client_secret", secret},
                            {"refresh_token", saved->refresh_token},
                            {"grant_type", "refresh_token"},
                            {"scope", fmt::to_string(fmt::join(scopes, " "))}},
                           {saved->refresh_token, secret});
    } catch (const connectors::HttpsError& e) {
        throw SheetsError(std::string("Google could not be reached: ") + e.what());
    }
    // Only invalid_grant says the sign-in is gone; a busy or failing
    // service asks for patience, not a new sign-in.
    if (reply.status == 429 || reply.status >= 500)
        throw SheetsError(GOOGLE_BUSY);
    if (!reply.ok()) {
        auto answer = parse_object(reply.body);
        // With {"error": "invalid_grant"} the user is told to sign in again; "invalid_client"
        // points at the client rather than the sign-in and gets the other sentence.
        bool gone = answer && answer->is_object() && answer->contains("error") &&
                    (*answer)["error"] == "invalid_grant";
        throw SheetsError(gone ? NO_LONGER_ACCEPTED : SIGN_IN_UNUSABLE);
    }
    auto grant = read_token_reply(reply.body, scopes);
    if (!grant)
        throw SheetsError(UNREADABLE_ANSWER);
    return Credentials{grant->access_token};
}

std::string spreadsheet_url(std::string_view spreadsheet_id) {
    return "https://docs.google.com/spreadsheets/d/" + std::string(spreadsheet_id);
}

// ---- the Sheets client ----

struct SheetsClient::Impl {
    Credentials credentials;
    // Joined directly with paths that begin with "/v4/".
    std::string base;
    // One HTTPS client kept across the calls of this object.
    connectors::HttpsClient https;
};

// The token is registered before the first request can be made, so no log line or error can show
// it.
SheetsClient::SheetsClient(Credentials credentials) : m_impl(std::make_unique<Impl>()) {
    core::logging::register_secret(credentials.access_token);
    m_impl->credentials = std::move(credentials);
    m_impl->base = connectors::endpoints().google_sheets;
}
// The destructor and the moves are defined here because Impl is complete only in this file, and
// unique_ptr needs the complete type to delete it.
SheetsClient::~SheetsClient() = default;
SheetsClient::SheetsClient(SheetsClient&&) noexcept = default;
SheetsClient& SheetsClient::operator=(SheetsClient&&) noexcept = default;

namespace {

std::string status_sentence(long status) {
    if (status == 404)
        return NOT_FOUND;
    if (status == 401 || status == 403)
        return REFUSED;
    if (status == 429)
        return RATE_LIMITED;
    return "Google Sheets could not complete the request (error " + std::to_string(status) + ").";
}

// Statuses that may pass by themselves: too many requests, and failures on Google's side.
bool transient_status(long status) {
    return status == 429 || status >= 500;
}

std::string spreadsheet_path(const std::string& id) {
    return "/v4/spreadsheets/" + connectors::url_encode(id);
}

// `is` is the JSON type test the member must pass, such as &Json::is_array. The result refers into
// `object`, so callers keep the reply in a variable while they use it.
const Json& member(const Json& object, const char* name, bool (Json::*is)() const noexcept) {
    if (!object.is_object())
        throw SheetsError(SHEETS_UNREADABLE);
    auto it = object.find(name);
    if (it == object.end() || !((*it).*is)())
        throw SheetsError(SHEETS_UNREADABLE);
    return *it;
}

int64_t sheet_id_of(const Json& properties) {
    const Json& id = member(properties, "sheetId", &Json::is_number_integer);
    return id.get<int64_t>();
}

}  // namespace

// Every request to Sheets goes through here. `repeatable` says whether sending it twice would do
// no harm, and it governs only failures where no reply came. A successful reply must be a JSON
// object, or SheetsError is thrown.
Json SheetsClient::call(const std::string& method, const std::string& path, const Json* body,
                        bool repeatable) {
    connectors::Request request;
    request.method = method;
    request.url = m_impl->base + path;
    request.header("Authorization", "Bearer " + m_impl->credentials.access_token)
        .header("Accept", "application/json");
    if (body)
        request.json(*body);
    request.secrets = {m_impl->credentials.access_token};
    request.max_reply_bytes = MAX_SHEETS_REPLY;
    request.timeout = m_timeout;

    // Left only by returning or throwing. With RETRIES at 3, say, there are at most 4 attempts,
    // and `last` turns the fourth failure into an error.
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt == RETRIES;
        // The wait doubles each time: m_retry_wait times 1, then 2, then 4. The first attempt does
        // not wait.
        if (attempt > 0)
            std::this_thread::sleep_for(m_retry_wait * (1 << (attempt - 1)));
        connectors::Reply reply;
        try {
            reply = m_impl->https.send(request);
        } catch (const connectors::HttpsError& e) {
            // An answer that never came may still have been acted on: only
            // what can be done twice without harm is tried again.
            bool retry = repeatable && (e.kind() == connectors::HttpsErrorKind::connect ||
                                        e.kind() == connectors::HttpsErrorKind::timed_out ||
                                        e.kind() == connectors::HttpsErrorKind::transfer);
            if (retry && !last)
                continue;
            throw SheetsError(std::string("Google Sheets could not be reached: ") + e.what());
        }
        if (reply.ok()) {
            auto json = core::json::parse(reply.body, JSON_DEPTH);
            if (!json || !json->is_object())
                throw SheetsError(SHEETS_UNREADABLE);
            return *json;
        }
        if (transient_status(reply.status) && !last)
            continue;
        // Reached at once for a status such as 404, which another attempt would not change, and
        // for a passing one after the last attempt.
        throw SheetsError(status_sentence(reply.status));
    }
}

// Not repeatable, since a second request would leave a second spreadsheet in the user's Drive. The
// `fields` parameter limits the reply to what is read below.
Created SheetsClient::create(const std::string& title, const std::string& tab) {
    Json body = Json::object();
    body["properties"]["title"] = title;
    Json sheet = Json::object();
    sheet["properties"]["title"] = tab;
    body["sheets"] = Json::array({sheet});
    Json reply =
        call("POST",
             "/v4/spreadsheets?fields=" +
                 connectors::url_encode("spreadsheetId,spreadsheetUrl,sheets.properties.sheetId"),
             &body, false);
    Created out;
    out.spreadsheet.id = member(reply, "spreadsheetId", &Json::is_string).get<std::string>();
    // The id is saved in the settings, which refuse anything else on every later start.
    if (!core::is_sheet_id(out.spreadsheet.id))
        throw SheetsError(SHEETS_UNREADABLE);
    // The link comes from outside, so it is cleaned and limited to 2000. When it is missing, not
    // text or empty after that, one is built from the id.
    auto url = reply.find("spreadsheetUrl");
    std::string given = url != reply.end() && url->is_string()
                            ? core::text::clean_remote_text(url->get<std::string>(), 2000)
                            : std::string();
    out.spreadsheet.url = !given.empty() ? given : spreadsheet_url(out.spreadsheet.id);
    // One tab was asked for, so the first entry is that tab.
    const Json& sheets = member(reply, "sheets", &Json::is_array);
    if (sheets.empty())
        throw SheetsError(SHEETS_UNREADABLE);
    out.tab_id = sheet_id_of(member(sheets[0], "properties", &Json::is_object));
    return out;
}

std::map<int64_t, std::string> SheetsClient::tabs(const std::string& spreadsheet_id) {
    return read_tabs_reply(call("GET",
                                spreadsheet_path(spreadsheet_id) + "?fields=" +
                                    connectors::url_encode("sheets.properties(sheetId,title)"),
                                nullptr, true));
}

// A reply without "sheets" means no tabs, but one where it has the wrong type is an error: taking
// it for empty would make account_tab add tabs that already exist.
std::map<int64_t, std::string> read_tabs_reply(const Json& reply) {
    std::map<int64_t, std::string> out;
    if (!reply.is_object())
        throw SheetsError(SHEETS_UNREADABLE);
    auto sheets = reply.find("sheets");
    if (sheets == reply.end())
        return out;
    if (!sheets->is_array())
        throw SheetsError(SHEETS_UNREADABLE);
    for (const Json& sheet : *sheets) {
        const Json& properties = member(sheet, "properties", &Json::is_object);
        out[sheet_id_of(properties)] =
            member(properties, "title", &Json::is_string).get<std::string>();
    }
    return out;
}

// Not repeatable, because the first request may have added the tab although its answer was lost.
// Sheets answers a batch with one reply per request in the same order, so the only request has
// reply 0.
int64_t SheetsClient::add_tab(const std::string& spreadsheet_id, const std::string& title) {
    Json add = Json::object();
    add["addSheet"]["properties"]["title"] = title;
    Json body = Json::object();
    body["requests"] = Json::array({add});
    Json reply = call("POST", spreadsheet_path(spreadsheet_id) + ":batchUpdate", &body, false);
    const Json& replies = member(reply, "replies", &Json::is_array);
    if (replies.empty())
        throw SheetsError(SHEETS_UNREADABLE);
    const Json& added = member(replies[0], "addSheet", &Json::is_object);
    return sheet_id_of(member(added, "properties", &Json::is_object));
}

// UNFORMATTED_VALUE returns the stored value, not the text shown under the cell's number format,
// so a user's change of format does not alter what is compared.
SheetRows SheetsClient::read(const std::string& spreadsheet_id, const std::string& range) {
    return read_values_reply(call("GET",
                                  spreadsheet_path(spreadsheet_id) + "/values/" +
                                      connectors::url_encode(range) +
                                      "?valueRenderOption=UNFORMATTED_VALUE",
                                  nullptr, true));
}

// Sheets leaves "values" out for an empty range and drops empty cells at the end of a row. Rows
// therefore differ in length and may be empty, and callers check before they index.
SheetRows read_values_reply(const Json& reply) {
    SheetRows rows;
    if (!reply.is_object())
        throw SheetsError(SHEETS_UNREADABLE);
    auto values = reply.find("values");
    if (values == reply.end())
        return rows;
    if (!values->is_array())
        throw SheetsError(SHEETS_UNREADABLE);
    for (const Json& row : *values) {
        if (!row.is_array())
            throw SheetsError(SHEETS_UNREADABLE);
        rows.emplace_back(row.begin(), row.end());
    }
    return rows;
}

namespace {
// Shared by write() and append(). A null cell is skipped by Sheets, while "" empties the cell;
// append_to_tab and sheet_value rely on that difference.
Json values_body(const SheetRows& rows) {
    Json values = Json::array();
    for (const auto& row : rows)
        values.push_back(Json(row));
    Json body = Json::object();
    body["values"] = values;
    return body;
}
}  // namespace

// Repeatable, because the same values in the same cells give the same result. RAW stores text as
// it is, so a description such as "=1+2" stays text and does not become a formula.
void SheetsClient::write(const std::string& spreadsheet_id, const std::string& range,
                         const SheetRows& rows) {
    Json body = values_body(rows);
    call("PUT",
         spreadsheet_path(spreadsheet_id) + "/values/" + connectors::url_encode(range) +
             "?valueInputOption=RAW",
         &body, true);
}

// Not repeatable, since each request that gets through adds the rows again. INSERT_ROWS makes new
// rows for the data instead of writing over cells below the table.
void SheetsClient::append(const std::string& spreadsheet_id, const std::string& range,
                          const SheetRows& rows) {
    Json body = values_body(rows);
    call("POST",
         spreadsheet_path(spreadsheet_id) + "/values/" + connectors::url_encode(range) +
             ":append?valueInputOption=RAW&insertDataOption=INSERT_ROWS",
         &body, false);
}

// Builds the requests without sending them. For the kinds "date", "text", "money" there are five:
// freeze row 1, make it bold, format column 0, format column 2 and fit the widths. "text" has no
// format and adds none.
Json format_requests(int64_t tab_id, const std::vector<std::string>& kinds) {
    Json requests = Json::array();
    Json freeze = Json::object();
    freeze["updateSheetProperties"]["properties"]["sheetId"] = tab_id;
    freeze["updateSheetProperties"]["properties"]["gridProperties"]["frozenRowCount"] = 1;
    // `fields` names the one property to change; the tab's other properties stay as they are.
    freeze["updateSheetProperties"]["fields"] = "gridProperties.frozenRowCount";
    requests.push_back(freeze);
    Json bold = Json::object();
    bold["repeatCell"]["range"]["sheetId"] = tab_id;
    // Indexes count from 0 and the end is not included, so 0 to 1 is the heading row alone.
    bold["repeatCell"]["range"]["startRowIndex"] = 0;
    bold["repeatCell"]["range"]["endRowIndex"] = 1;
    bold["repeatCell"]["cell"]["userEnteredFormat"]["textFormat"]["bold"] = true;
    bold["repeatCell"]["fields"] = "userEnteredFormat.textFormat.bold";
    requests.push_back(bold);
    static const std::map<std::string, std::pair<const char*, const char*>> FORMATS = {
        {"date", {"DATE", "dd/mm/yyyy"}},
        {"datetime", {"DATE_TIME", "dd/mm/yyyy hh:mm"}},
        {"money", {"NUMBER", "#,##0.00"}},
        {"score", {"NUMBER", "0.00"}},
    };
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto format = FORMATS.find(kinds[i]);
        if (format == FORMATS.end())
            continue;
        // Starts at row index 1, below the heading, and gives no end row, so the format reaches
        // the bottom of the tab and also covers rows added later. The columns run from i up to,
        // not including, i + 1.
        Json cell = Json::object();
        cell["repeatCell"]["range"]["sheetId"] = tab_id;
        cell["repeatCell"]["range"]["startRowIndex"] = 1;
        cell["repeatCell"]["range"]["startColumnIndex"] = i;
        cell["repeatCell"]["range"]["endColumnIndex"] = i + 1;
        cell["repeatCell"]["cell"]["userEnteredFormat"]["numberFormat"]["type"] =
            format->second.first;
        cell["repeatCell"]["cell"]["userEnteredFormat"]["numberFormat"]["pattern"] =
            format->second.second;
        cell["repeatCell"]["fields"] = "userEnteredFormat.numberFormat";
        requests.push_back(cell);
    }
    // Last in the batch, because requests are applied in order and the widths should fit the
    // values as formatted.
    Json resize = Json::object();
    resize["autoResizeDimensions"]["dimensions"]["sheetId"] = tab_id;
    resize["autoResizeDimensions"]["dimensions"]["dimension"] = "COLUMNS";
    resize["autoResizeDimensions"]["dimensions"]["startIndex"] = 0;
    resize["autoResizeDimensions"]["dimensions"]["endIndex"] = kinds.size();
    requests.push_back(resize);
    return requests;
}

// Sheets applies a batch as a whole or not at all, so the tab is never left half formatted.
void SheetsClient::format_tab(const std::string& spreadsheet_id, int64_t tab_id,
                              const std::vector<std::string>& kinds) {
    Json body = Json::object();
    body["requests"] = format_requests(tab_id, kinds);
    call("POST", spreadsheet_path(spreadsheet_id) + ":batchUpdate", &body, false);
}

SheetsClient open_client(const core::AppConfig& config) {
    return SheetsClient(credentials(config));
}

// ---- values and transactions in Google Sheets ----

namespace {

// Day 0 of the serial dates in Sheets; 1 January 1900 is day 2.
const std::chrono::sys_days SHEETS_EPOCH = std::chrono::sys_days(
    Date{std::chrono::year(1899), std::chrono::month(12), std::chrono::day(30)});

std::string no_longer_has_headings(const std::string& title) {
    return "The tab '" + title +
           "' no longer has this tool's column headings, so nothing was added to it. Put the "
           "headings back, or "
           "delete the tab and a new one will be made.";
}

// Gives headings and refs one form to compare, whatever type the cell came back as: the number
// 12345678 matches the text "12345678". Null counts as empty; other types give their JSON text,
// such as true.
std::string cell_as_text(const Json& cell) {
    if (cell.is_string())
        return cell.get<std::string>();
    if (cell.is_null())
        return {};
    if (cell.is_number_integer())
        return std::to_string(cell.get<int64_t>());
    return core::json::write(cell);
}

// Empty text is not digits, so account_tab can hand what passes to std::stoll, which throws on
// text without a number.
bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Turns one cell into what Sheets stores. Dates become plain day numbers that format_requests
// makes readable, so both must agree on the column's kind. An empty cell becomes "", which clears
// the target; null would leave what is there.
Json sheet_value(const Cell& value, std::string_view kind) {
    struct Visitor {
        std::string_view kind;
        Json operator()(std::monostate) const { return ""; }
        Json operator()(const std::string& s) const { return s; }
        // Whole days since the epoch: 1 January 2024 gives 45292.
        Json operator()(const Date& d) const {
            return (std::chrono::sys_days(d) - SHEETS_EPOCH).count();
        }
        Json operator()(const LocalTime& t) const {
            // Noon on 1 January 2024 gives 45292.5: the time of day is the fraction. Local time is
            // used as it stands, with no time zone applied.
            auto seconds = (t - std::chrono::local_days(Date(SHEETS_EPOCH))).count();
            double days = static_cast<double>(seconds) / 86400.0;
            // Six decimals are steps of about 0.09 seconds, so whole seconds survive while the
            // noise of the division is removed.
            return std::round(days * 1e6) / 1e6;
        }
        // Sheets gets pounds: 1234 pence become 12.34.
        Json operator()(const Pence& p) const { return static_cast<double>(p.value) / 100.0; }
        Json operator()(const core::Decimal& d) const {
            return std::strtod(d.to_string().c_str(), nullptr);
        }
        Json operator()(const Score& s) const { return static_cast<double>(s.hundredths) / 100.0; }
    };
    return std::visit(Visitor{kind}, value);
}

// "money_in" becomes "Money in": only the first letter changes. A name of nothing but underscores
// is empty after trimming and returns before the first character is read.
std::string heading(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '_', ' ');
    s = core::text::trim(s);
    if (s.empty())
        return s;
    std::u32string u = core::text::to_u32(s);
    // Kept as text, because one letter may become two in upper case.
    std::string first = core::text::to_upper(core::text::from_code_point(u[0]));
    return first + core::text::from_u32(std::u32string_view(u).substr(1));
}

// Quoting the tab lets its title hold spaces. A quote inside is doubled, or it would end the title
// early: Year's end with A1 gives 'Year''s end'!A1.
std::string a1(std::string_view tab, std::string_view cells) {
    std::string out = "'";
    for (char c : tab) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out + "'!" + std::string(cells);
}

// Letters have no zero, so one is taken off before each division. Index 27 starts as 28, becomes
// 27, gives B and leaves 1; that becomes 0, gives A and stops: "AB". Index 25 is "Z" and 26 is
// "AA".
std::string column_letter(std::size_t index) {
    std::string out;
    std::size_t n = index + 1;
    while (n > 0) {
        --n;
        out.insert(out.begin(), static_cast<char>('A' + n % 26));
        n /= 26;
    }
    return out;
}

// The listed characters become spaces before whitespace is closed up, so "A / B" ends as "A B".
// Trimming comes after the cut, which may leave a space at the end. A title with nothing left
// becomes "Account".
std::string tab_title(std::string_view text) {
    std::string s(text);
    for (char& c : s)
        if (std::string_view("[]*?/\\:").find(c) != std::string_view::npos)
            c = ' ';
    s = core::text::trim(core::text::cut(core::text::collapse_whitespace(s), TAB_TITLE_LIMIT));
    return s.empty() ? "Account" : s;
}

// Titles that differ only in case count as the same. With "Savings" taken, "savings" becomes
// "savings (2)", then "(3)" and so on until one is free.
std::string unique_title(std::string_view title, const std::vector<std::string>& taken) {
    std::set<std::string> folded;
    for (const auto& t : taken)
        folded.insert(core::text::case_fold(t));
    if (!folded.count(core::text::case_fold(title)))
        return std::string(title);
    for (int n = 2;; ++n) {
        std::string suffix = " (" + std::to_string(n) + ")";
        // The title is shortened by the suffix's length before the suffix is added, so the limit
        // holds and the number is not cut off.
        std::string candidate = core::text::cut(title, TAB_TITLE_LIMIT - suffix.size()) + suffix;
        if (!folded.count(core::text::case_fold(candidate)))
            return candidate;
    }
}

int64_t AppendResult::added() const {
    int64_t sum = 0;
    for (const auto& a : accounts)
        sum += a.added;
    return sum;
}

// Creates the spreadsheet, writes headings and rows in one request, then formats. The spreadsheet
// exists from the first step on, so a later failure leaves it in the user's Drive. The count
// returned leaves out the heading row.
SheetResult export_to_new_sheet(SheetsClient& client, const Table& table, const std::string& title,
                                const std::string& tab) {
    Created made = client.create(title, tab);
    SheetRows rows;
    std::vector<Json> head;
    for (const auto& name : table.header)
        head.emplace_back(heading(name));
    rows.push_back(std::move(head));
    for (const auto& row : table.rows) {
        std::vector<Json> out;
        // A row wider than the list of kinds is written all the same, its extra cells as "text".
        for (std::size_t i = 0; i < row.size(); ++i)
            out.push_back(sheet_value(row[i], i < table.kinds.size() ? table.kinds[i] : "text"));
        rows.push_back(std::move(out));
    }
    // Only the top left cell is named; the rows spread right and down from it.
    client.write(made.spreadsheet.id, a1(tab, "A1"), rows);
    client.format_tab(made.spreadsheet.id, made.tab_id, table.kinds);
    return {made.spreadsheet.url, static_cast<int64_t>(table.rows.size()), table.left_out,
            table.repeated};
}

// The first tab explains the sheet; the tabs for accounts are added later, by account_tab, when
// there is something to append.
Spreadsheet create_transactions_sheet(SheetsClient& client) {
    Created made = client.create(RUNNING_TITLE, READ_ME_TAB);
    SheetRows rows;
    for (const auto& line : READ_ME_ROWS)
        rows.push_back({Json(line)});
    client.write(made.spreadsheet.id, a1(READ_ME_TAB, "A1"), rows);
    return made.spreadsheet;
}

namespace {

// The order must match APPEND_COLUMNS and APPEND_KINDS position by position, with the ref last,
// because append_to_tab takes the last column as the ref.
std::vector<Json> append_values(const TransactionRow& row) {
    // An amount in or out of zero leaves its cell empty, while a balance of zero is written as 0,
    // since only a missing balance is empty. The hash is shortened to REF_LENGTH, the same length
    // append_to_tab compares with.
    std::vector<Cell> cells = {
        row.date ? Cell(*row.date) : Cell(),
        row.description,
        row.type,
        row.category,
        row.money_in ? Cell(Pence{row.money_in}) : Cell(),
        row.money_out ? Cell(Pence{row.money_out}) : Cell(),
        row.balance ? Cell(Pence{*row.balance}) : Cell(),
        row.period,
        row.file,
        row.hash.substr(0, std::min(row.hash.size(), REF_LENGTH)),
    };
    std::vector<Json> out;
    for (std::size_t i = 0; i < cells.size(); ++i)
        out.push_back(sheet_value(cells[i], APPEND_KINDS[i]));
    return out;
}

struct AccountTab {
    int64_t id;
    std::string title;
};

// Finds the account's tab by its saved id, so a tab the user renamed is still found and its
// present title is returned. With no saved id, or one not among `known`, a tab is made with
// headings and formats.
AccountTab account_tab(const SessionFactory& sessions, SheetsClient& client,
                       const std::string& spreadsheet_id, int64_t account_id,
                       std::map<int64_t, std::string>& known) {
    Session session = sessions();
    auto account = session.get<Account>(account_id);
    if (!account)
        throw SheetsError(SHEETS_UNREADABLE);
    // At most 18 digits always fit a 64-bit number, so std::stoll cannot throw here. Any other
    // saved text is treated as no tab.
    if (account->sheet_id && all_digits(*account->sheet_id) && account->sheet_id->size() < 19) {
        int64_t id = std::stoll(*account->sheet_id);
        if (auto it = known.find(id); it != known.end())
            return {id, it->second};
    }
    std::vector<std::string> taken;
    for (const auto& [id, title] : known)
        taken.push_back(title);
    std::string title = unique_title(
        tab_title(account->bank + " " + account->last_four_digits.value_or("")), taken);
    int64_t id = client.add_tab(spreadsheet_id, title);
    // Recorded for the rest of the run, so that the next new tab in it gets a different title.
    known[id] = title;
    SheetRows headings{std::vector<Json>(APPEND_COLUMNS.begin(), APPEND_COLUMNS.end())};
    client.write(spreadsheet_id, a1(title, "A1"), headings);
    client.format_tab(spreadsheet_id, id, APPEND_KINDS);
    // Saved last, so an id in the database stands for a tab that has already received its headings
    // and formats.
    account->sheet_id = std::to_string(id);
    session.update(*account);
    session.commit();
    return {id, title};
}

// Sends the rows that are in neither the tab nor the database's record for it, placing each value
// under its heading wherever the user has moved it. Returns how many were sent and how many
// skipped.
AccountAppend append_to_tab(const SessionFactory& sessions, SheetsClient& client,
                            const std::string& spreadsheet_id, const AccountTab& tab,
                            int64_t account_id, const std::vector<const TransactionRow*>& rows) {
    SheetRows first = client.read(spreadsheet_id, a1(tab.title, "1:1"));
    // Sheets itself stops at column ZZZ: a heading row wider than that is
    // not a sheet's, and no width a reply gives sizes what is sent back.
    if (!first.empty() && first[0].size() > MAX_SHEET_COLUMNS)
        throw SheetsError(no_longer_has_headings(tab.title));
    std::vector<std::string> header;
    if (!first.empty())
        for (const Json& cell : first[0])
            header.push_back(cell_as_text(cell));
    // Also true when there is no first row at all, so a new or emptied heading row gets the
    // headings again instead of being refused.
    if (std::all_of(header.begin(), header.end(), [](const std::string& h) { return h.empty(); })) {
        header = APPEND_COLUMNS;
        client.write(spreadsheet_id, a1(tab.title, "A1"),
                     {std::vector<Json>(APPEND_COLUMNS.begin(), APPEND_COLUMNS.end())});
    }
    // Each heading at its rightmost place.
    std::vector<std::optional<std::size_t>> place(APPEND_COLUMNS.size());
    // The rightmost column found; it sets the width of each row sent and the range appended to.
    std::size_t last = 0;
    bool any = false;
    for (std::size_t col = 0; col < header.size(); ++col)
        for (std::size_t i = 0; i < APPEND_COLUMNS.size(); ++i)
            if (header[col] == APPEND_COLUMNS[i]) {
                place[i] = col;
                last = std::max(last, col);
                any = true;
            }
    // A filled first row with none of the known headings belongs to something else. A single match
    // is enough to go on; values whose heading is gone are left out.
    if (!any)
        throw SheetsError(no_longer_has_headings(tab.title));

    // The short refs now in the tab. With the ref in column index 9 the range is "J2:J", from row
    // 2 to the end. If the user removed that column the set stays empty and the database record
    // alone decides.
    std::set<std::string> refs;
    if (auto ref = place.back()) {
        std::string letter = column_letter(*ref);
        for (const auto& row : client.read(spreadsheet_id, a1(tab.title, letter + "2:" + letter)))
            if (!row.empty() && !cell_as_text(row[0]).empty())
                refs.insert(cell_as_text(row[0]));
    }
    // Full hashes recorded for this very tab. They keep a row that the user deleted from the tab
    // from being added again.
    std::set<std::string> recorded;
    {
        Session session = sessions.reading();
        for (const Row& r :
             session.query("SELECT {transaction_hash} FROM {sheet_rows} WHERE {spreadsheet_id} = ? "
                           "AND {tab_id} = ?",
                           {spreadsheet_id, tab.id}))
            recorded.insert(r.get<std::string>(0));
        session.commit();
    }
    // A transaction goes out only if both sets lack it: `recorded` by full hash, `refs` by the
    // shortened one.
    std::vector<const TransactionRow*> fresh;
    for (const TransactionRow* row : rows)
        if (!recorded.count(row->hash) &&
            !refs.count(row->hash.substr(0, std::min(row->hash.size(), REF_LENGTH))))
            fresh.push_back(row);
    if (!fresh.empty()) {
        SheetRows out;
        for (const TransactionRow* row : fresh) {
            // Only as wide as the rightmost of this tool's own columns.
            std::vector<Json> cells(last + 1, Json(nullptr));
            std::vector<Json> values = append_values(*row);
            for (std::size_t i = 0; i < values.size(); ++i)
                if (place[i])
                    cells[*place[i]] = values[i];
            out.push_back(std::move(cells));
        }
        client.append(spreadsheet_id, a1(tab.title, "A1:" + column_letter(last)), out);
        // What was sent is recorded in one unit; a clash means another
        // append recorded them, and the refs in the tab keep them from
        // being sent again.
        try {
            // Written only after the append succeeded. If the program stops in between, the refs
            // in the tab still prevent a second sending, whereas recording first could mark rows
            // that never arrived.
            Session session = sessions();
            for (const TransactionRow* row : fresh) {
                SheetRow sent;
                sent.spreadsheet_id = spreadsheet_id;
                sent.tab_id = tab.id;
                sent.transaction_hash = row->hash;
                sent.account_id = account_id;
                session.insert(sent);
            }
            session.commit();
        } catch (const UniqueViolation&) {
        }
    }
    return {tab.title, static_cast<int64_t>(fresh.size()),
            static_cast<int64_t>(rows.size() - fresh.size())};
}

}  // namespace

// Groups transactions by account, then brings each account's tab up to date in turn. An account is
// sent and recorded before the next begins, so a failure partway keeps the earlier ones and a new
// run goes on from there.
AppendResult append_new_transactions(const SessionFactory& sessions, SheetsClient& client,
                                     const std::string& spreadsheet_id) {
    // Must stay alive and unchanged until the end, because the groups below hold pointers to its
    // rows.
    TransactionRows all = transaction_rows(sessions);
    AppendResult result;
    result.url = spreadsheet_url(spreadsheet_id);
    result.left_out = all.left_out;
    // Remembers the accounts in the order they first appear; the map alone would sort them by id.
    // With rows for accounts 7, 3, 7 the order is 7, 3.
    std::vector<int64_t> order;
    std::map<int64_t, std::vector<const TransactionRow*>> by_account;
    for (const TransactionRow& row : all.rows) {
        if (!row.account_id) {
            // Counted for the result but not sent, as there is no tab it could belong to.
            ++result.without_account;
            continue;
        }
        auto [it, added] = by_account.try_emplace(*row.account_id);
        if (added)
            order.push_back(*row.account_id);
        it->second.push_back(&row);
    }
    // Returns before any request, so Google is not contacted when there is nothing to append.
    if (order.empty())
        return result;
    // Fetched once for all accounts; account_tab adds each tab it makes, which keeps the list
    // current.
    std::map<int64_t, std::string> known = client.tabs(spreadsheet_id);
    for (int64_t account_id : order) {
        AccountTab tab = account_tab(sessions, client, spreadsheet_id, account_id, known);
        result.accounts.push_back(append_to_tab(sessions, client, spreadsheet_id, tab, account_id,
                                                by_account[account_id]));
    }
    return result;
}

}  // namespace corvane::store::sheets
