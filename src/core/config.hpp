#pragma once
// The settings of one data folder (`config.toml`): the records with their
// defaults, the checks of one inbox and one watched folder, and reading and
// writing the file. The settings never hold a credential.
//
// All records are plain values; front ends change fields and save the whole.
// Names (inboxes, watched folders) are compared exactly, case included.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/result.hpp"
#include "core/words.hpp"

#include <toml++/impl/forward_declarations.h>  // toml::table, without the whole reader

namespace corvane::core {

namespace tomlwrite {
class Table;
}

// ---- Constants other parts check input against ---------------------------

// The whole numbers a setting, or the length of a name, may take, both
// ends included.
struct Range {
    int64_t least;
    int64_t most;
    constexpr bool holds(int64_t value) const { return value >= least && value <= most; }
};

inline constexpr std::size_t INBOX_NAME_LIMIT = 40;
inline constexpr std::size_t KEYWORD_LIMIT = 60;
inline constexpr Range OCR_CODE_LENGTH{2, 20};
inline constexpr Range AI_MODEL_LENGTH{2, 100};
inline constexpr Range SHEET_ID_LENGTH{10, 200};

// Each pattern must match the whole value.
// INBOX_NAME_RE: 1 to INBOX_NAME_LIMIT characters, the first an ASCII letter
// or digit, the others ASCII letters, digits, "_", "." or "-".
bool matches_inbox_name(std::string_view s);
// KEYWORD_RE: an optional "$", then 1 to KEYWORD_LIMIT ASCII letters,
// digits, "_", "." or "-".
bool matches_keyword(std::string_view s);
// OCR_LANGUAGE_RE: codes of OCR_CODE_LENGTH ASCII letters or "_", joined by
// "+".
bool matches_ocr_language(std::string_view s);
// AI_MODEL_RE: AI_MODEL_LENGTH characters, the first a lowercase ASCII
// letter or digit, the others lowercase ASCII letters, digits, "." or "-".
bool matches_ai_model(std::string_view s);
// A Google spreadsheet id: SHEET_ID_LENGTH ASCII letters, digits, "_" or
// "-".
bool is_sheet_id(std::string_view s);

inline constexpr Range PORT_RANGE{1, 65535};
inline constexpr Range MAX_PAGES_RANGE{1, 10000};
inline constexpr Range PARSE_TIMEOUT_RANGE{5, 3600};
inline constexpr Range PARSE_MEMORY_RANGE{256, 65536};
inline constexpr Range AI_CHARACTERS_RANGE{1000, 1000000};
inline constexpr Range AI_REQUESTS_RANGE{1, 10000};
inline constexpr Range SCHEDULE_MINUTES_RANGE{5, 1440};
// The origin recorded for files imported by hand; no watched folder may be
// called so.
inline constexpr std::string_view HAND_IMPORT = "import";

// ---- Closed word sets ------------------------------------------------------
//
// Each setting that takes one of a few words is an enum class (see
// core/words.hpp); its one table below gives each value the word the
// settings file holds, in the order refusals list them.

// How an inbox's connection is encrypted.
enum class Security { tls, starttls };
inline constexpr std::array SECURITY_WORDS{Word<Security>{Security::tls, "tls"},
                                           Word<Security>{Security::starttls, "starttls"}};

// How an inbox signs in.
enum class Auth { password, microsoft };
inline constexpr std::array AUTH_WORDS{Word<Auth>{Auth::password, "password"},
                                       Word<Auth>{Auth::microsoft, "microsoft"}};

// What is set on a message once it is processed.
enum class MarkAs { none, flagged, seen, keyword, label };
inline constexpr std::array MARK_AS_WORDS{
    Word<MarkAs>{MarkAs::none, "none"}, Word<MarkAs>{MarkAs::flagged, "flagged"},
    Word<MarkAs>{MarkAs::seen, "seen"}, Word<MarkAs>{MarkAs::keyword, "keyword"},
    Word<MarkAs>{MarkAs::label, "label"}};

// A database server's connection: "full", encrypted with the certificate
// and host name checked; "certificate", encrypted with the certificate
// checked but not the host name; "off", plain.
enum class Encryption { full, certificate, off };
inline constexpr std::array ENCRYPTION_WORDS{
    Word<Encryption>{Encryption::full, "full"},
    Word<Encryption>{Encryption::certificate, "certificate"},
    Word<Encryption>{Encryption::off, "off"}};

// The window's colours; "system" follows the desktop's choice.
enum class Theme { light, dark, system };
inline constexpr std::array THEME_WORDS{Word<Theme>{Theme::light, "light"},
                                        Word<Theme>{Theme::dark, "dark"},
                                        Word<Theme>{Theme::system, "system"}};

// The kind of database a [database] url names, by its scheme's first word.
enum class Backend { sqlite, mysql, mariadb, postgresql };
inline constexpr std::array BACKEND_WORDS{
    Word<Backend>{Backend::sqlite, "sqlite"}, Word<Backend>{Backend::mysql, "mysql"},
    Word<Backend>{Backend::mariadb, "mariadb"}, Word<Backend>{Backend::postgresql, "postgresql"}};

static_assert(is_word_table(SECURITY_WORDS) && is_word_table(AUTH_WORDS) &&
              is_word_table(MARK_AS_WORDS) && is_word_table(ENCRYPTION_WORDS) &&
              is_word_table(THEME_WORDS) && is_word_table(BACKEND_WORDS));

constexpr const auto& words_of(Security) {
    return SECURITY_WORDS;
}
constexpr const auto& words_of(Auth) {
    return AUTH_WORDS;
}
constexpr const auto& words_of(MarkAs) {
    return MARK_AS_WORDS;
}
constexpr const auto& words_of(Encryption) {
    return ENCRYPTION_WORDS;
}
constexpr const auto& words_of(Theme) {
    return THEME_WORDS;
}
constexpr const auto& words_of(Backend) {
    return BACKEND_WORDS;
}

// The words of a set in table order for a refusal, each between `quote`s,
// joined by `between`: listed_words<Security>("'", " or ") is "'tls' or
// 'starttls'".
template <WordSet E>
std::string listed_words(std::string_view quote, std::string_view between) {
    std::string out;
    for (const Word<E>& w : words_of(E{})) {
        if (!out.empty())
            out += between;
        out.append(quote).append(w.word).append(quote);
    }
    return out;
}

// ---- Records --------------------------------------------------------------

using Date = std::chrono::year_month_day;

// Which messages of an inbox are read.
struct Filters {
    std::vector<std::string> senders;           // addresses or domains (check_sender)
    std::vector<std::string> subject_contains;  // none blank
    std::optional<Date> since;                  // received on or after this day
    std::optional<Date> before;                 // received before this day

    bool operator==(const Filters&) const = default;
};

// One IMAP inbox. `name`, `host` and `username` have no default.
struct InboxConfig {
    std::string name;
    std::string host;
    std::string username;
    int port = 993;  // PORT_RANGE
    Security security = Security::tls;
    std::string folder = "INBOX";
    MarkAs mark_as = MarkAs::none;
    std::string mark_name = "BrimtolExtracted";
    Filters filters;
    Auth auth = Auth::password;

    bool operator==(const InboxConfig&) const = default;
};

// One watched folder. `path` is kept exactly as given.
struct WatchFolder {
    std::string name;
    std::string path;
    bool recursive = false;

    bool operator==(const WatchFolder&) const = default;
};

struct Limits {
    double max_attachment_mb = 25;  // megabytes of 1024 x 1024 bytes
    double max_message_mb = 100;
    int max_pages = 300;             // MAX_PAGES_RANGE
    int parse_timeout_seconds = 60;  // PARSE_TIMEOUT_RANGE, per page
    int parse_memory_mb = 1536;      // PARSE_MEMORY_RANGE

    // The sizes in bytes, any fraction of a byte dropped. A size too large
    // for 64 bits gives the largest value; one that is not above 0 gives 0.
    int64_t max_attachment_bytes() const;
    int64_t max_message_bytes() const;

    bool operator==(const Limits&) const = default;
};

struct OcrConfig {
    bool enabled = true;
    std::string tesseract_path;  // empty: the program looks for one
    std::string language = "eng";

    bool operator==(const OcrConfig&) const = default;
};

struct ExtractionConfig {
    // A value found with a confidence below this needs review. Above 0 and
    // at most 1; always held as a fraction.
    double review_below = 0.7;

    bool operator==(const ExtractionConfig&) const = default;
};

struct AiConfig {
    bool enabled = false;
    std::string model = "claude-opus-5";
    int max_characters = 100000;  // AI_CHARACTERS_RANGE
    int max_requests = 50;        // AI_REQUESTS_RANGE, per pass

    bool operator==(const AiConfig&) const = default;
};

struct UpdatesConfig {
    bool enabled = false;
    std::string latest_seen;   // empty when none
    std::string last_checked;  // YYYY-MM-DD, empty when none

    bool operator==(const UpdatesConfig&) const = default;
};

struct GoogleConfig {
    std::string client_file;         // empty: the one that ships with the program
    std::string transactions_sheet;  // spreadsheet id, empty until one is made
    bool append_after_run = false;

    bool operator==(const GoogleConfig&) const = default;
};

struct ScheduleConfig {
    int every_minutes = 60;  // SCHEDULE_MINUTES_RANGE
    bool while_open = false;

    bool operator==(const ScheduleConfig&) const = default;
};

struct AppearanceConfig {
    Theme theme = Theme::system;

    bool operator==(const AppearanceConfig&) const = default;
};

struct DatabaseConfig {
    std::string url;  // empty: the built-in SQLite file; never a password
    Encryption encryption = Encryption::full;
    std::string ca_file;  // empty: the system's certificate authorities

    bool operator==(const DatabaseConfig&) const = default;
};

// The refusals of AppConfig's get_ and remove_ functions; "{}" stands for
// the name asked for, as given.
inline constexpr std::string_view NO_SUCH_INBOX = "There is no inbox called '{}'.";
inline constexpr std::string_view NO_SUCH_WATCH_FOLDER = "There is no watched folder called '{}'.";

// The settings of one data folder. A default-made AppConfig equals the
// settings read from a missing file.
struct AppConfig {
    std::vector<InboxConfig> inboxes;
    std::vector<WatchFolder> watch_folders;
    Limits limits;
    OcrConfig ocr;
    ExtractionConfig extraction;
    AiConfig ai;
    UpdatesConfig updates;
    GoogleConfig google;
    ScheduleConfig schedule;
    AppearanceConfig appearance;
    DatabaseConfig database;

    bool operator==(const AppConfig&) const = default;

    // The first inbox with exactly that name; ConfigError NO_SUCH_INBOX
    // when none. The reference lives as long as the list is not changed.
    const InboxConfig& get_inbox(std::string_view name) const;
    InboxConfig& get_inbox(std::string_view name);
    // Checks the inbox with validate_inbox first (nothing changes when that
    // refuses); replaces the first inbox of the same name in its place, else
    // appends it.
    void upsert_inbox(const InboxConfig& inbox);
    // Takes the inbox get_inbox finds out of the list (same refusal).
    InboxConfig remove_inbox(std::string_view name);

    // The same for watched folders: NO_SUCH_WATCH_FOLDER and
    // validate_watch_folder.
    const WatchFolder& get_watch_folder(std::string_view name) const;
    WatchFolder& get_watch_folder(std::string_view name);
    void upsert_watch_folder(const WatchFolder& folder);
    WatchFolder remove_watch_folder(std::string_view name);
};

// ---- Checks -----------------------------------------------------------------

// Refuses an inbox that breaks its rules with ConfigError; the first rule
// broken is the one reported.
void validate_inbox(const InboxConfig& inbox);
// Refuses a watched folder that breaks its rules with ConfigError.
void validate_watch_folder(const WatchFolder& folder);
// Refuses text that is neither an e-mail address nor a domain with
// ConfigError; `where` starts the sentence. Accepts without trimming or
// folding.
void check_sender(std::string_view sender, std::string_view where);
// A day written in ISO 8601 as the settings take it: YYYY-MM-DD, YYYYMMDD
// or a week date (YYYY-Www, YYYY-Www-D and their compact forms); none for
// anything else. Nothing is trimmed.
std::optional<Date> read_iso_date(std::string_view s);
// A name for a new inbox that no inbox has yet ("main" for the first one);
// it always matches INBOX_NAME_RE.
std::string suggest_inbox_name(const AppConfig& config, std::string_view address);

// ---- Database URLs -------------------------------------------------------------

// A database URL read by its form: backend["+"driver]"://"[user[":"password]"@"]
// host[":"port]["/"database]["?"options]. The host may be empty (a SQLite
// file) or an IPv6 address in square brackets (held without them); user
// name and password are percent-decoded.
struct DatabaseUrl {
    std::string backend;
    std::string driver;  // empty when none
    std::string username;
    std::string password;
    std::string host;
    std::optional<int> port;
    std::optional<std::string> database;  // the text after "/", when given
    std::optional<std::string> options;   // the text after "?", when given
};

// Fails with errc::invalid_argument, its context naming the part, when
// `url` does not have the form (a port must be in PORT_RANGE, and every "%"
// in user name and password starts an escape of two hex digits). Any
// backend word is read: the settings take only a Backend.
Result<DatabaseUrl> parse_database_url(std::string_view url);
// `url` with its password part and its options shown as "***", so it can be
// echoed; works on text that does not parse too.
std::string hide_url_secrets(std::string_view url);

// ---- The settings file ------------------------------------------------------

namespace config {

// The comment lines at the top of the file, joined by "\n".
std::string header();

// Reads the settings file at `path`: every default when no file exists.
// Bad settings, and a file that is not UTF-8 TOML, are refused with
// ConfigError (the first fault found); other failures to read pass on as
// std::system_error.
AppConfig load(const std::filesystem::path& path);
// Builds and checks settings from the tables the TOML reader gave.
AppConfig from_dict(const toml::table& data);
// The settings as tables and values in the order they are written.
tomlwrite::Table to_dict(const AppConfig& config);
// The whole text of the settings file for `config`.
std::string dumps(const AppConfig& config);
// Writes the settings file whole through a temporary file in the same
// folder (created with its parents), fsynced, owner-only, and renamed over
// `path`; on any failure the old file is unchanged and the failure passes on.
// Values are not checked again: callers check what they change.
void save(const AppConfig& config, const std::filesystem::path& path);

}  // namespace config

}  // namespace corvane::core
