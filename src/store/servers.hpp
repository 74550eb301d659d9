#pragma once
// Database servers: building and recognising their URLs, protecting
// connections to a server elsewhere with TLS and a checked certificate,
// trying a server before the settings change to it, switching to it or
// back to the built-in file, and the server-side locks that stand beside
// the run lock when several computers share one database.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/home.hpp"
#include "store/database.hpp"
#include "store/server_params.hpp"

namespace corvane::store {

struct ServerKind {
    std::string_view kind;   // the key: "mysql", "postgresql"
    std::string_view label;  // for people
    int default_port;
    std::string_view driver;  // the driver word of the URLs written for it
};

// The servers that can be chosen, in this order. The driver words are the
// ones settings written by earlier versions carry, so those URLs are still
// recognised.
inline constexpr std::array<ServerKind, 2> SERVERS{{
    {"mysql", "MySQL", 3306, "pymysql"},
    {"postgresql", "PostgreSQL", 5432, "psycopg"},
}};
// The connect time limit when a server is tried.
inline constexpr int CONNECT_SECONDS = 10;
// Hosts taken as this computer; connections to them are never encrypted.
inline constexpr std::array<std::string_view, 4> LOCAL_HOSTS{"", "localhost", "::1", "127.0.0.1"};
// On Windows, the trusted roots written out for PostgreSQL in the data
// folder's root.
inline constexpr std::string_view ROOTS_FILE_NAME = "database-roots.pem";

inline constexpr const char* NOT_ENCRYPTED =
    "The connection to the database server is not encrypted, so it was not used.";
inline constexpr const char* UNKNOWN_KIND = "Choose MySQL or PostgreSQL.";
// What failure() puts before the reason.
inline constexpr std::string_view FAILURE_LEAD = "Could not use the database: ";
inline constexpr const char* MISSING_DRIVER =
    "This copy of the tool cannot connect to that kind of database: its driver is missing.";

// The URL of a server database, never with a password: kind "+" driver
// "://" user "@" host ":" port "/" name. Host, name and user are trimmed
// first. Refuses with ConfigError, in this order: an unknown kind
// (UNKNOWN_KIND); a host empty or holding whitespace, "/", "@", "?" or "#";
// a port that is not a whole number in core::PORT_RANGE (true and false are
// not numbers; a text of digits is taken as its number); a name empty or
// holding whitespace, "/", "?" or "#"; a user empty or holding whitespace.
std::string server_url(std::string_view kind, std::string_view host, const nlohmann::json& port,
                       std::string_view name, std::string_view user);

// "mysql" or "postgresql" when the URL's whole scheme is exactly that
// kind's scheme with its driver word; else none.
std::optional<std::string> server_kind(std::string_view url);

// True when `url` is not SQLite, its host is not in LOCAL_HOSTS and the
// encryption setting is not "off".
bool is_protected(std::string_view url, const core::DatabaseConfig& database);

// The TLS options for `url`; none when it is not protected. MySQL and
// MariaDB: the roots in ca_file, else the system's bundle; a file that
// cannot be read or holds no certificate is refused with ConfigError "The
// certificate file {path} could not be read.". PostgreSQL: ca_file, which
// must be an existing file (the same sentence), else the system's bundle.
// The host name is checked only for "full" (MySQL checks it always; see
// connect_mysql).
std::optional<TlsOptions> connect_arguments(std::string_view url,
                                            const core::DatabaseConfig& database,
                                            const core::Home& home);

// The platform's trusted roots as a file the client libraries can read:
// on Linux, OpenSSL's default bundle (SSL_CERT_FILE when set). A Windows
// form would write ROOTS_FILE_NAME in home's root through a temporary file.
std::filesystem::path system_roots_file(const core::Home& home);

// Checks that a new connection to a protected server is encrypted, looking
// only at this end of it. When it is not, the connection is closed (reset)
// and ConfigError NOT_ENCRYPTED is thrown.
void require_encryption(std::unique_ptr<Connection>& connection);

// FAILURE_LEAD and the reason, with the certificate advice when encryption
// is not "off" and the reason mentions ssl, tls or certificate in any case.
// When database.url is a MySQL or MariaDB server the advice also says that
// its certificate must name its address: those are checked by name even for
// "certificate" (connect_mysql).
std::string failure(std::string_view reason, const core::DatabaseConfig& database);

// A driver's message made fit to stand in failure(): runs of whitespace
// closed up to one space, every registered secret replaced by
// "[redacted]", then cut to 300 characters.
std::string failure_reason(std::string_view message);

// The parameters a server URL connects with (its password percent-decoded
// and registered for scrubbing, in both forms). ConfigError MISSING_DRIVER
// for a kind this build cannot reach; std::invalid_argument for text that
// is not a URL.
ServerParams server_params(std::string_view url, const core::DatabaseConfig& database,
                           const core::Home& home, int connect_seconds = 0);

// The pool for a server URL ("mysql", "mariadb" or "postgresql", any
// driver word). Connections are made when first used, each within 30
// seconds.
std::shared_ptr<Engine> make_server_engine(std::string_view url,
                                           const core::DatabaseConfig& database,
                                           const core::Home& home);

// upgrade() (migrations.hpp) of a server's pool for opening it: a database
// failure, such as a server that cannot be reached, becomes ConfigError
// with failure() of its scrubbed message; other errors pass on.
int upgrade_server(Engine& engine, const core::DatabaseConfig& database);

// Tries one server before it is kept: `password` (if any) added to the URL
// in memory, a connect limit of CONNECT_SECONDS, the TLS options, the
// encryption check; with `make_tables` the schema brought up to date, else
// "SELECT 1". A database failure becomes ConfigError with failure() of the
// driver's message (whitespace closed up, secrets scrubbed, at most 300
// characters); a ConfigError of the options, the encryption check or the
// migration passes on as it is. Every connection is closed afterwards.
void try_server(std::string_view url, const std::optional<std::string>& password, bool make_tables,
                const core::DatabaseConfig& database, const core::Home& home);

// Uses the server from now on: stores `password` as the credential
// `database` (deletes any when none or empty), then sets config's
// [database] to the URL's text without a password, the encryption and the
// certificate file of `database`, and saves the settings file. When saving
// fails the stored credential and config's [database] are put back as
// they were and the failure passes on. KeychainError passes on unchanged.
void keep_server(core::AppConfig& config, const core::Home& home, std::string_view url,
                 const std::optional<std::string>& password, const core::DatabaseConfig& database);

// Back to the built-in file: [database] reset to its defaults and saved,
// then the credential `database` deleted. A failure to save leaves config
// and the credential as they were.
void forget_server(core::AppConfig& config, const core::Home& home);

// ---- locks held on the server ------------------------------------------------

// A lock held on the database server for as long as it lives, on a
// connection of its own (it dies with that connection, so a holder that
// ends without releasing it frees it too). Empty on the built-in file.
class ServerLock {
public:
    ServerLock() = default;
    explicit ServerLock(std::unique_ptr<Connection> connection)
        : m_connection(std::move(connection)) {}
    ServerLock(ServerLock&&) noexcept = default;
    ServerLock& operator=(ServerLock&&) noexcept = default;
    ~ServerLock();

    bool held() const { return m_connection != nullptr; }

private:
    std::unique_ptr<Connection> m_connection;
};

// The server-side half of the run lock: callers take core::hold() on the
// data folder first, then this on the database they work on, and keep both
// for the whole piece of work, so a run on another computer sharing the
// server is refused as a run on this one is. On PostgreSQL a session
// advisory lock in that database, on MySQL GET_LOCK named after the
// database. Refused at once with core::Busy and the run lock's sentence
// (the holder "unknown": it may be on another computer). Nothing is taken
// on the built-in file, whose run lock already covers it. Database
// failures pass on.
[[nodiscard]] ServerLock hold_server_run_lock(const SessionFactory& sessions);

// The lock the schema migration takes on its own connection (`session`'s,
// with its transaction open) before it changes anything, so two programs
// opening one new server database at once run one after the other. Waits
// up to MIGRATION_WAIT_SECONDS, then refuses with core::Busy and the run
// lock's sentence. On PostgreSQL it ends with the transaction; on MySQL the
// returned guard releases it. Does nothing on SQLite (its write lock does
// this).
inline constexpr int MIGRATION_WAIT_SECONDS = 60;
class MigrationLock {
public:
    MigrationLock() = default;
    explicit MigrationLock(Connection* mysql) : m_mysql(mysql) {}
    MigrationLock(MigrationLock&& other) noexcept : m_mysql(other.m_mysql) {
        other.m_mysql = nullptr;
    }
    MigrationLock& operator=(MigrationLock&&) = delete;
    ~MigrationLock();

private:
    Connection* m_mysql = nullptr;
};
[[nodiscard]] MigrationLock lock_for_migration(Session& session);

}  // namespace corvane::store
