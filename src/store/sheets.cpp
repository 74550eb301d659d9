#include "store/sheets.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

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

namespace corvane::store::sheets {

using core::json::Json;
namespace keychain = core::keychain;

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("store.sheets");
    return logger;
}

constexpr std::size_t MAX_CLIENT_FILE = 1u << 20;
constexpr std::size_t JSON_DEPTH = 64;

std::filesystem::path expand_home(const std::string& path) {
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && *home)
            return std::filesystem::path(home) / path.substr(path.size() > 1 ? 2 : 1);
    }
    return path;
}

std::filesystem::path shipped_client_path() {
    return core::self_executable().parent_path() / SHIPPED_CLIENT_FILE;
}

// The text of a file as JSON, or the reason it could not be read.
std::optional<Json> read_json_file(const std::filesystem::path& path, std::string& reason) {
    core::LimitedRead read;
    try {
        read = core::read_file_limited(path, MAX_CLIENT_FILE);
    } catch (const std::system_error& e) {
        reason = e.code().message();
        return std::nullopt;
    }
    if (!read.bytes) {
        reason = read.refused == core::ReadRefusal::too_large ? "it is too large"
                                                              : "it is not a regular file";
        return std::nullopt;
    }
    auto json = core::json::parse(*read.bytes, JSON_DEPTH);
    if (!json)
        reason = "it is not JSON text";
    return json;
}

bool non_empty_text(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() && !it->get<std::string>().empty();
}

std::string text_member(const Json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string token_uri_of(const Json& client) {
    std::string uri = text_member(client["installed"], "token_uri");
    return uri.empty() ? connectors::endpoints().google_token : uri;
}

std::string join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += sep;
        out += p;
    }
    return out;
}

std::optional<Json> parse_object(const std::string& body) {
    auto json = core::json::parse(body, JSON_DEPTH);
    if (!json || !json->is_object())
        return std::nullopt;
    return json;
}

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

bool carries_client() {
    std::string reason;
    return read_json_file(shipped_client_path(), reason).has_value();
}

bool available(const core::AppConfig& config) {
    return !config.google.client_file.empty() || carries_client();
}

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
    Json out = Json::object();
    out["installed"] = *installed;
    return out;
}

Grant installed_app_flow(const Json& client, const std::vector<std::string>& scopes,
                         const SignInOptions& options) {
    const Json& installed = client["installed"];
    const std::string client_id = text_member(installed, "client_id");
    const std::string secret = text_member(installed, "client_secret");
    const std::string state = core::base64::encode_url(core::crypto::random_bytes(24));
    const std::string verifier = core::base64::encode_url(core::crypto::random_bytes(64));
    const std::string challenge = core::base64::encode_url(core::crypto::sha256(verifier));
    core::logging::register_secret(verifier);
    core::logging::register_secret(secret);

    connectors::LoopbackListener listener(
        "/", state,
        {{"Signed in", SIGNED_IN_PAGE},
         {"The sign-in did not finish", "Go back to Veltrane to see why."},
         {"Not found", "This address is used only while Veltrane signs in to Google."}});
    const std::string redirect_uri = "http://localhost:" + std::to_string(listener.port()) + "/";
    std::string auth_uri = text_member(installed, "auth_uri");
    if (auth_uri.empty())
        auth_uri = connectors::endpoints().google_auth;
    const std::string url = auth_uri + (auth_uri.find('?') == std::string::npos ? "?" : "&") +
                            connectors::form_encode({{"response_type", "code"},
                                                     {"client_id", client_id},
                                                     {"redirect_uri", redirect_uri},
                                                     {"scope", join(scopes, ' ')},
                                                     {"state", state},
                                                     {"code_challenge", challenge},
                                                     {"code_challenge_method", "S256"},
                                                     {"access_type", "offline"}});
    const std::string message = std::string(OPENING_BROWSER) + "\n" + url;
    if (options.print)
        options.print(message);
    else
        std::cout << message << std::endl;
    if (options.open_browser && options.browser)
        options.browser(url);

    auto answer = listener.wait(options.timeout);
    listener.close();
    if (!answer)
        throw SheetsError(SIGN_IN_TIMED_OUT);
    if (answer->count("error"))
        throw SheetsError(answer->at("error") == "access_denied" ? SIGN_IN_DECLINED
                                                                 : SIGN_IN_NOT_EXCHANGED);
    auto code = answer->find("code");
    if (code == answer->end())
        throw SheetsError(SIGN_IN_NOT_SENT_BACK);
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
    auto json = parse_object(reply.body);
    if (!json || !non_empty_text(*json, "access_token"))
        throw SheetsError(UNREADABLE_ANSWER);
    Grant grant;
    grant.access_token = (*json)["access_token"].get<std::string>();
    core::logging::register_secret(grant.access_token);
    if (non_empty_text(*json, "refresh_token")) {
        grant.refresh_token = (*json)["refresh_token"].get<std::string>();
        core::logging::register_secret(*grant.refresh_token);
    }
    if (json->contains("scope") && (*json)["scope"].is_string()) {
        for (const auto& s : core::text::split((*json)["scope"].get<std::string>(), ' '))
            if (!s.empty())
                grant.scopes.push_back(s);
    } else {
        grant.scopes = scopes;
    }
    return grant;
}

void connect(const core::AppConfig& config, const FlowFactory& flow_factory,
             const SignInOptions& options) {
    Json client = client_config(config);
    Grant grant =
        (flow_factory ? flow_factory : FlowFactory(installed_app_flow))(client, SCOPES, options);
    if (std::find(grant.scopes.begin(), grant.scopes.end(), DRIVE_FILE_SCOPE) == grant.scopes.end())
        throw SheetsError(NO_PERMISSION);
    if (!grant.refresh_token || grant.refresh_token->empty())
        throw SheetsError(NO_LASTING_SIGN_IN);
    core::logging::register_secret(*grant.refresh_token);
    std::vector<std::string> scopes = grant.scopes;
    std::sort(scopes.begin(), scopes.end());
    Json entry = Json::object();
    entry["refresh_token"] = *grant.refresh_token;
    entry["scopes"] = scopes;
    keychain::put(TOKEN_KEY, core::json::write(entry));
}

bool is_connected() {
    return keychain::get(TOKEN_KEY).has_value();
}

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

bool disconnect(const Revoke& revoke) {
    bool unreadable = false;
    auto saved = saved_sign_in(unreadable);
    if (!saved)
        return false;
    try {
        if (unreadable)
            throw std::runtime_error("the saved sign-in could not be read");
        (revoke ? revoke : Revoke(revoke_at_google))(saved->refresh_token);
    } catch (const std::exception& e) {
        log().warning("Google could not be told to withdraw the sign-in: {}", e.what());
    }
    keychain::delete_entry(TOKEN_KEY);
    return true;
}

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
                            {"scope", join(scopes, ' ')}},
                           {saved->refresh_token, secret});
    } catch (const connectors::HttpsError& e) {
        throw SheetsError(std::string("Google could not be reached: ") + e.what());
    }
    if (reply.status >= 500)
        throw SheetsError("Google could not be reached: its sign-in service answered " +
                          std::to_string(reply.status));
    if (!reply.ok())
        throw SheetsError(NO_LONGER_ACCEPTED);
    auto json = parse_object(reply.body);
    if (!json || !non_empty_text(*json, "access_token"))
        throw SheetsError(UNREADABLE_ANSWER);
    Credentials out{(*json)["access_token"].get<std::string>()};
    core::logging::register_secret(out.access_token);
    return out;
}

std::string spreadsheet_url(std::string_view spreadsheet_id) {
    return "https://docs.google.com/spreadsheets/d/" + std::string(spreadsheet_id);
}

// ---- the Sheets client ----

struct SheetsClient::Impl {
    Credentials credentials;
    std::string base;
    connectors::HttpsClient https;
};

SheetsClient::SheetsClient(Credentials credentials) : m_impl(std::make_unique<Impl>()) {
    core::logging::register_secret(credentials.access_token);
    m_impl->credentials = std::move(credentials);
    m_impl->base = connectors::endpoints().google_sheets;
}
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

bool transient_status(long status) {
    return status == 429 || status >= 500;
}

std::string spreadsheet_path(const std::string& id) {
    return "/v4/spreadsheets/" + connectors::url_encode(id);
}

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

    for (int attempt = 0;; ++attempt) {
        const bool last = attempt == RETRIES;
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
        throw SheetsError(status_sentence(reply.status));
    }
}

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
    auto url = reply.find("spreadsheetUrl");
    out.spreadsheet.url = url != reply.end() && url->is_string()
                              ? url->get<std::string>()
                              : spreadsheet_url(out.spreadsheet.id);
    const Json& sheets = member(reply, "sheets", &Json::is_array);
    if (sheets.empty())
        throw SheetsError(SHEETS_UNREADABLE);
    out.tab_id = sheet_id_of(member(sheets[0], "properties", &Json::is_object));
    return out;
}

std::map<int64_t, std::string> SheetsClient::tabs(const std::string& spreadsheet_id) {
    Json reply = call("GET",
                      spreadsheet_path(spreadsheet_id) +
                          "?fields=" + connectors::url_encode("sheets.properties(sheetId,title)"),
                      nullptr, true);
    std::map<int64_t, std::string> out;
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

SheetRows SheetsClient::read(const std::string& spreadsheet_id, const std::string& range) {
    Json reply = call("GET",
                      spreadsheet_path(spreadsheet_id) + "/values/" +
                          connectors::url_encode(range) + "?valueRenderOption=UNFORMATTED_VALUE",
                      nullptr, true);
    SheetRows rows;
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
Json values_body(const SheetRows& rows) {
    Json values = Json::array();
    for (const auto& row : rows)
        values.push_back(Json(row));
    Json body = Json::object();
    body["values"] = values;
    return body;
}
}  // namespace

void SheetsClient::write(const std::string& spreadsheet_id, const std::string& range,
                         const SheetRows& rows) {
    Json body = values_body(rows);
    call("PUT",
         spreadsheet_path(spreadsheet_id) + "/values/" + connectors::url_encode(range) +
             "?valueInputOption=RAW",
         &body, true);
}

void SheetsClient::append(const std::string& spreadsheet_id, const std::string& range,
                          const SheetRows& rows) {
    Json body = values_body(rows);
    call("POST",
         spreadsheet_path(spreadsheet_id) + "/values/" + connectors::url_encode(range) +
             ":append?valueInputOption=RAW&insertDataOption=INSERT_ROWS",
         &body, false);
}

Json format_requests(int64_t tab_id, const std::vector<std::string>& kinds) {
    Json requests = Json::array();
    Json freeze = Json::object();
    freeze["updateSheetProperties"]["properties"]["sheetId"] = tab_id;
    freeze["updateSheetProperties"]["properties"]["gridProperties"]["frozenRowCount"] = 1;
    freeze["updateSheetProperties"]["fields"] = "gridProperties.frozenRowCount";
    requests.push_back(freeze);
    Json bold = Json::object();
    bold["repeatCell"]["range"]["sheetId"] = tab_id;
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
    Json resize = Json::object();
    resize["autoResizeDimensions"]["dimensions"]["sheetId"] = tab_id;
    resize["autoResizeDimensions"]["dimensions"]["dimension"] = "COLUMNS";
    resize["autoResizeDimensions"]["dimensions"]["startIndex"] = 0;
    resize["autoResizeDimensions"]["dimensions"]["endIndex"] = kinds.size();
    requests.push_back(resize);
    return requests;
}

void SheetsClient::format_tab(const std::string& spreadsheet_id, int64_t tab_id,
                              const std::vector<std::string>& kinds) {
    Json body = Json::object();
    body["requests"] = format_requests(tab_id, kinds);
    call("POST", spreadsheet_path(spreadsheet_id) + ":batchUpdate", &body, false);
}

SheetsClient open_client(const core::AppConfig& config) {
    return SheetsClient(credentials(config));
}

}  // namespace corvane::store::sheets
