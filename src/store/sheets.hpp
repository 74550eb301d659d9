#pragma once
// Google Sheets: whether it can be offered, the sign-in in the person's own
// browser (asking only for drive.file, which lets the program see and change
// the spreadsheets it made and nothing else), the refresh token kept in the
// keychain ("google:token"), fresh access tokens held in memory only,
// withdrawing the sign-in, and SheetsClient, the narrow client of the Sheets
// API v4: one request per operation, every refusal a SheetsError sentence.
//
// Everything runs on the caller's thread; connect() blocks it for up to
// SIGN_IN_TIMEOUT_SECONDS. Keychain calls need the client's scope set, and
// their KeychainError passes on unchanged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/browser.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "store/database.hpp"
#include "store/export.hpp"

namespace corvane::store::sheets {

// Anything about Google Sheets that stops the work; one plain sentence.
class SheetsError : public core::UserError {
public:
    explicit SheetsError(const std::string& sentence) : core::UserError(sentence) {}
};

inline constexpr const char* DRIVE_FILE_SCOPE = "https://www.googleapis.com/auth/drive.file";
inline const std::vector<std::string> SCOPES{DRIVE_FILE_SCOPE};
inline constexpr const char* TOKEN_KEY = "google:token";
inline constexpr const char* SHIPPED_CLIENT_FILE = "google_client.json";
inline constexpr int SIGN_IN_TIMEOUT_SECONDS = 300;
inline constexpr int RETRIES = 3;
inline constexpr std::size_t MAX_SHEETS_REPLY = 64u << 20;
inline constexpr std::size_t MAX_TOKEN_REPLY = 1u << 20;
inline constexpr std::size_t MAX_SHEET_COLUMNS = 18278;  // A to ZZZ

// Sentences.
inline constexpr const char* NOT_SIGNED_IN =
    "Not signed in to Google. Run 'corvane google connect' first.";
inline constexpr const char* NO_LONGER_ACCEPTED =
    "Google no longer accepts the saved sign-in. It may have been withdrawn or expired. Run "
    "'corvane google "
    "connect' again.";
inline constexpr const char* GOOGLE_BUSY =
    "Google's sign-in service is busy just now, so nothing was sent. Try again later.";
inline constexpr const char* SIGN_IN_UNUSABLE =
    "Google's sign-in service gave an answer that could not be used, so nothing was sent. Try "
    "again later.";
inline constexpr const char* NOT_DESKTOP_CLIENT =
    "The Google client file must be for a Desktop app, with a client ID and client secret.";
inline constexpr const char* NO_SHIPPED_CLIENT =
    "This copy of the tool was built without its Google client file, so it cannot sign in to "
    "Google. Please tell "
    "Brimtol. To use a client file of your own, set client_file in the [google] section of the "
    "settings file.";
inline constexpr const char* NO_PERMISSION =
    "Google did not grant permission to create spreadsheets, so nothing was saved.";
inline constexpr const char* NO_LASTING_SIGN_IN =
    "Google did not return a lasting sign-in. Run 'corvane google connect' again.";
inline constexpr const char* SIGN_IN_TIMED_OUT =
    "The Google sign-in was not finished within five minutes, so nothing was saved. Try again.";
inline constexpr const char* SIGN_IN_DECLINED =
    "The Google sign-in was declined in the browser, so nothing was saved.";
inline constexpr const char* SIGN_IN_NOT_SENT_BACK =
    "Google did not send the sign-in back, so nothing was saved. Try again.";
inline constexpr const char* SIGN_IN_NOT_EXCHANGED =
    "Google would not complete the sign-in, so nothing was saved. Try again.";
inline constexpr const char* TOKEN_URI_NOT_HTTPS =
    "The Google client file's token_uri must be an https:// address.";
inline constexpr const char* UNREADABLE_ANSWER =
    "Google gave an answer that could not be read. Try again later.";
inline constexpr const char* NOT_FOUND =
    "The spreadsheet could not be found. It may have been deleted.";
inline constexpr const char* REFUSED =
    "Google refused. This tool can only use spreadsheets it created itself, and the sign-in may "
    "have been "
    "withdrawn. Run 'corvane google connect' again if this goes on.";
inline constexpr const char* RATE_LIMITED =
    "Google Sheets is limiting how fast this tool can write. Try again in a minute.";
inline constexpr const char* SHEETS_UNREADABLE =
    "Google Sheets gave an answer that could not be read.";
inline constexpr const char* SIGNED_IN_PAGE =
    "Signed in. You can close this window and return to Veltrane.";
inline constexpr const char* OPENING_BROWSER =
    "Opening your browser to sign in to Google. If it does not open, visit:";

// Whether the program ships a client file readable as UTF-8 JSON (beside
// the running program).
bool carries_client();
// Whether Google Sheets can be offered: client_file is set, or one ships.
bool available(const core::AppConfig& config);
// The client as an object whose one member is `installed`. SheetsError.
core::json::Json client_config(const core::AppConfig& config);

// What a finished sign-in gave.
struct Grant {
    std::optional<std::string> refresh_token;
    std::string access_token;
    std::vector<std::string> scopes;  // as Google granted them
};

struct SignInOptions {
    bool open_browser = true;
    connectors::BrowserOpener browser = connectors::system_browser();
    // Where the sign-in address is told; standard output unless given.
    std::function<void(const std::string&)> print;
    std::chrono::milliseconds timeout = std::chrono::seconds(SIGN_IN_TIMEOUT_SECONDS);
};

// Runs a sign-in flow for `client` (client_config's object) and `scopes`.
using FlowFactory =
    std::function<Grant(const core::json::Json& client, const std::vector<std::string>& scopes,
                        const SignInOptions& options)>;

// Google's sign-in for installed programs: PKCE (S256) with a random state,
// the browser sent back to the shared loopback listener at
// "http://localhost:{port}/", the code exchanged at the client's token_uri
// with the verifier. SheetsError for every way it can fail.
Grant installed_app_flow(const core::json::Json& client, const std::vector<std::string>& scopes,
                         const SignInOptions& options);

// Signs in and saves the refresh token and granted scopes (sorted) as
// TOKEN_KEY; nothing is saved when it fails.
void connect(const core::AppConfig& config, const FlowFactory& flow_factory = installed_app_flow,
             const SignInOptions& options = {});
bool is_connected();
// Tells Google to withdraw the saved token (a failure only logged, as a
// warning), then deletes the entry. False when there was none (Google is
// not asked).
using Revoke = std::function<void(const std::string& refresh_token)>;
void revoke_at_google(const std::string& refresh_token);
bool disconnect(const Revoke& revoke = revoke_at_google);

struct Credentials {
    std::string access_token;
};
// A fresh access token from the saved sign-in. SheetsError, KeychainError.
Credentials credentials(const core::AppConfig& config);

// Google's spreadsheets site, "/spreadsheets/d/" and the id.
std::string spreadsheet_url(std::string_view spreadsheet_id);

struct Spreadsheet {
    std::string id;
    std::string url;
};
struct Created {
    Spreadsheet spreadsheet;
    int64_t tab_id = 0;
};

// Cells sent or read: JSON strings, numbers or null (null leaves a cell).
using SheetRows = std::vector<std::vector<core::json::Json>>;

// The Sheets API v4 over one signed-in connection. Each operation is one
// request, retried up to RETRIES times after a transient failure; one that
// could make something twice (create, add_tab, append, format_tab) only when
// Google answered 429 or 5xx, so it did not happen. One thread at a time.
class SheetsClient {
public:
    explicit SheetsClient(Credentials credentials);
    ~SheetsClient();
    SheetsClient(SheetsClient&&) noexcept;
    SheetsClient& operator=(SheetsClient&&) noexcept;

    Created create(const std::string& title, const std::string& tab);
    std::map<int64_t, std::string> tabs(const std::string& spreadsheet_id);
    int64_t add_tab(const std::string& spreadsheet_id, const std::string& title);
    SheetRows read(const std::string& spreadsheet_id, const std::string& range);
    void write(const std::string& spreadsheet_id, const std::string& range, const SheetRows& rows);
    void append(const std::string& spreadsheet_id, const std::string& range, const SheetRows& rows);
    void format_tab(const std::string& spreadsheet_id, int64_t tab_id,
                    const std::vector<std::string>& kinds);

    // The wait before retry `n` (from 1); tests shorten it.
    void set_retry_wait(std::chrono::milliseconds first) { m_retry_wait = first; }
    // The time-out of each request (60 seconds unless set).
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    struct Impl;
    core::json::Json call(const std::string& method, const std::string& path,
                          const core::json::Json* body, bool repeatable);
    std::unique_ptr<Impl> m_impl;
    std::chrono::milliseconds m_retry_wait{500};
    std::chrono::milliseconds m_timeout{60000};
};

// Google's replies as this client reads them (also for their fuzz
// targets). A token reply: none unless a JSON object with a non-empty
// access_token; scopes from "scope" (space-separated), else `asked`.
std::optional<Grant> read_token_reply(std::string_view body, const std::vector<std::string>& asked);
// A values reply's rows (none held: empty); a tabs reply's ids and titles.
// SheetsError SHEETS_UNREADABLE for anything mistyped.
SheetRows read_values_reply(const core::json::Json& reply);
std::map<int64_t, std::string> read_tabs_reply(const core::json::Json& reply);

// A SheetsClient signed in with fresh credentials.
SheetsClient open_client(const core::AppConfig& config);

// The format_tab requests for `kinds` (exposed for its tests and the fake).
core::json::Json format_requests(int64_t tab_id, const std::vector<std::string>& kinds);

// ---- values and transactions in Google Sheets ----

inline constexpr std::size_t REF_LENGTH = 12;
inline constexpr std::size_t TAB_TITLE_LIMIT = 100;
inline constexpr const char* RUNNING_TITLE = "Veltrane transactions";
inline constexpr const char* READ_ME_TAB = "Read me";
inline const std::vector<std::string> READ_ME_ROWS{
    "Veltrane adds each account's new transactions to a tab of its own.",
    "Columns you add, and your formatting, are left alone. A row you delete is not put back."};
inline const std::vector<std::string> APPEND_COLUMNS{
    "Date",    "Description",      "Type", "Category", "Money in", "Money out",
    "Balance", "Statement period", "File", "Ref"};
inline const std::vector<std::string> APPEND_KINDS{"date",  "text",  "text", "text", "money",
                                                   "money", "money", "text", "text", "text"};

// A cell's value for Sheets by its column's kind: a date as the day number
// since 30 December 1899, a local date-time as that with the day's fraction
// (6 places), pence as pounds, a decimal or score as a number, text as it
// is; a stored text in a typed column as that text; none as "".
core::json::Json sheet_value(const Cell& value, std::string_view kind);
// "money_in" -> "Money in": underscores as spaces, ends trimmed, the first
// character upper case.
std::string heading(std::string_view name);
// "'{tab with apostrophes doubled}'!{cells}".
std::string a1(std::string_view tab, std::string_view cells);
// 0 "A", 25 "Z", 26 "AA", 702 "AAA".
std::string column_letter(std::size_t index);
// A text made fit for a tab title: forbidden characters ([ ] * ? / \ :) as
// spaces, whitespace runs one space, at most TAB_TITLE_LIMIT characters,
// trimmed; "Account" when nothing is left.
std::string tab_title(std::string_view text);
// `title`, or with " (2)", " (3)" ... (cut to fit TAB_TITLE_LIMIT
// characters) until no title in `taken` equals it ignoring case.
std::string unique_title(std::string_view title, const std::vector<std::string>& taken);

struct SheetResult {
    std::string url;
    int64_t rows = 0;
    int64_t left_out = 0;
    int64_t repeated = 0;
};

struct AccountAppend {
    std::string tab;
    int64_t added = 0;
    int64_t already_there = 0;
};
struct AppendResult {
    std::string url;
    std::vector<AccountAppend> accounts;
    int64_t without_account = 0;
    int64_t left_out = 0;
    int64_t added() const;
};

// A spreadsheet made for `table` alone: headings, then every row as
// values, the tab formatted by the table's kinds.
SheetResult export_to_new_sheet(SheetsClient& client, const Table& table, const std::string& title,
                                const std::string& tab);
// The running transactions spreadsheet, RUNNING_TITLE, with its READ_ME_TAB
// tab; the caller saves its id in the settings.
Spreadsheet create_transactions_sheet(SheetsClient& client);
// Each account's transactions not yet sent go to the end of the account's
// tab (made when missing), under the program's own ten headings wherever
// they stand; what was sent is recorded in sheet_rows. SheetsError stops
// it; accounts handled before keep what they got.
AppendResult append_new_transactions(const SessionFactory& sessions, SheetsClient& client,
                                     const std::string& spreadsheet_id);

}  // namespace corvane::store::sheets
