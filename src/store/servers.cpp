/*
 * Turns the details of a PostgreSQL or MySQL server into a checked URL, and a URL into connection
 * parameters and a pool. server_params reads the URL, registers its password for scrubbing and
 * gets the TLS options from connect_arguments; ServerEngine keeps the result and opens each
 * connection from it. try_server follows that same path with a throwaway pool, while keep_server
 * and forget_server change the settings file and the keychain entry as a pair. Two separate
 * server-side locks cover a whole run and a schema migration. Driver messages pass through
 * failure_reason, then failure, before a user sees them.
 */
#include "store/servers.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/error.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/openssl.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "store/connection.hpp"
#include "store/migrations.hpp"
#include "store/server_connect.hpp"

namespace corvane::store {

namespace {

// Begins with the full stop that ends the driver's reason, because failure() appends it straight
// after that text.
constexpr const char* CERTIFICATE_ADVICE =
    ". If the server's certificate is its own or names no host, give the certificate of the "
    "authority that signed it, or check the certificate only. For a server on your own network "
    "without encryption, turn encryption off.";
// MySQL servers are always checked by name as well (see connect_mysql).
constexpr const char* MYSQL_NAME_ADVICE =
    " A MySQL or MariaDB server's certificate is always checked against its address too, so it "
    "must name the address given.";
// The run lock's own refusal; the holder may be on another computer, so it
// cannot be named.
constexpr const char* SERVER_BUSY =
    "Another command (unknown) is working in this home folder. Wait for it to finish, then try "
    "again.";
constexpr std::size_t REASON_LIMIT = 300;
// Everyday connections wait longer than a try, but never the system's
// minutes for a server that does not answer.
constexpr int EVERYDAY_CONNECT_SECONDS = 30;

// Keys of the PostgreSQL advisory locks ("corvane" and a number); the lock
// space is per database already.
constexpr int64_t PG_RUN_LOCK = 0x636f7276616e6501;
// Must differ from the run lock's key: the run lock sits on a connection of its own, so with one
// shared key a program holding it would block its own migration on another connection.
constexpr int64_t PG_MIGRATION_LOCK = 0x636f7276616e6502;
// MySQL's locks are server-wide: named after the database (at most 64
// characters).
constexpr const char* MYSQL_RUN_LOCK_NAME =
    "CONCAT('corvane-run-', LEFT(SHA2(DATABASE(), 256), 40))";
// The prefix has 16 characters and the hash part 40, so this name is 56 long; the run lock's is 12
// + 40 = 52. Both stay within the 64, however long the database's name is.
constexpr const char* MYSQL_MIGRATION_LOCK_NAME =
    "CONCAT('corvane-migrate-', LEFT(SHA2(DATABASE(), 256), 40))";

// Matches the key exactly, case included, and returns a pointer into the constant SERVERS table,
// so nobody frees it. "mariadb" is not a key and gives null, which is why server_params settles
// the dialect before it looks here.
const ServerKind* kind_named(std::string_view kind) {
    for (const ServerKind& k : SERVERS) {
        if (k.kind == kind)
            return &k;
    }
    return nullptr;
}

// Comparing single bytes is enough for ASCII characters, since no byte of a longer UTF-8 sequence
// equals one of them.
bool holds_any(std::string_view text, std::string_view characters) {
    for (char c : text) {
        if (characters.find(c) != std::string_view::npos)
            return true;
    }
    return false;
}

// Decodes to code points first: a space outside ASCII takes several bytes in UTF-8, and no single
// byte would show it.
bool holds_space(std::string_view text) {
    for (char32_t c : core::text::to_u32(text)) {
        if (core::text::is_space(c))
            return true;
    }
    return false;
}

// Takes the port as a JSON number or as text and brings both to one range check. Text is trimmed
// and read digit by digit: " 5432 " goes 5, 54, 543, 5432. A sign, a decimal point or an inner
// space in the text gives none.
std::optional<int> port_number(const nlohmann::json& port) {
    if (port.is_boolean())
        return std::nullopt;
    int64_t value = 0;
    if (port.is_number_integer()) {
        value = port.get<int64_t>();
    } else if (port.is_number_float()) {
        double d = port.get<double>();
        if (d != static_cast<double>(static_cast<int64_t>(d)))
            return std::nullopt;
        value = static_cast<int64_t>(d);
    } else if (port.is_string()) {
        std::string text = core::text::trim(port.get<std::string>());
        // Five digits hold at most 99999, so the sum below cannot overflow. Leading zeros count
        // towards the length: "05432" is read as 5432, but "005432" is refused.
        if (text.empty() || text.size() > 5)
            return std::nullopt;
        for (char c : text) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
    } else {
        return std::nullopt;
    }
    if (!core::PORT_RANGE.holds(value))
        return std::nullopt;
    return static_cast<int>(value);
}

bool is_local(std::string_view host) {
    std::string lower = core::text::ascii_lower(host);
    for (std::string_view local : LOCAL_HOSTS) {
        if (lower == local)
            return true;
    }
    return false;
}

// One sentence for a missing file, a failed read and a file without a certificate;
// connect_arguments uses it for PostgreSQL's file too.
[[noreturn]] void unreadable(const std::string& path) {
    throw core::ConfigError("The certificate file " + path + " could not be read.");
}

// At least one certificate in PEM form, or refused.
void check_certificates(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        unreadable(path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        unreadable(path.string());
    std::string pem = text.str();
    // The BIO reads straight from the memory of `pem` and makes no copy, so `pem` must stay
    // unchanged and outlive it. Declaring it first ensures that.
    std::unique_ptr<BIO, core::openssl::Deleter<BIO, BIO_free_all>> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        unreadable(path.string());
    // Reads the first certificate only, skipping any text before it; later ones in a bundle are
    // not parsed here. An empty file ends here as well, since no certificate is found in it.
    core::openssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
        unreadable(path.string());
}

// A PostgreSQL or MySQL server's pool; its connections are opened by the
// servers' part (server_connect.hpp).
class ServerEngine final : public Engine {
public:
    // The base class is initialised before m_params, so the dialect is read while `params` is
    // still whole; the move comes after.
    ServerEngine(std::string url, ServerParams params)
        : Engine(std::move(url), params.dialect), m_params(std::move(params)) {}
    const ServerParams& params() const { return m_params; }

protected:
    // The C-linkage function returns a raw pointer that the caller owns, so it is wrapped at once.
    std::unique_ptr<Connection> open_connection() override {
        return std::unique_ptr<Connection>(corvane_connect_server(m_params));
    }

private:
    // Kept with the password for as long as the engine lives, as each new connection of the pool
    // signs in again.
    ServerParams m_params;
};

// Opens a connection outside the pool. A lock tied to a database session must not sit on a
// connection that the pool could hand to other work. Any other kind of engine here is a
// programming mistake, hence logic_error rather than a message for the user.
std::unique_ptr<Connection> own_connection(const Engine& engine) {
    const auto* server = dynamic_cast<const ServerEngine*>(&engine);
    if (!server)
        throw std::logic_error("not a database server's engine");
    return std::unique_ptr<Connection>(corvane_connect_server(server->params()));
}

// Builds the pool without connecting. A bad URL or certificate file already fails here, but an
// unreachable server shows only when the first connection is opened.
std::shared_ptr<Engine> server_engine(std::string_view url, const core::DatabaseConfig& database,
                                      const core::Home& home, int connect_seconds) {
    ServerParams params = server_params(url, database, home, connect_seconds);
    return std::make_shared<ServerEngine>(std::string(url), std::move(params));
}

}  // namespace

std::string server_url(std::string_view kind, std::string_view host, const nlohmann::json& port,
                       std::string_view name, std::string_view user) {
    const ServerKind* server = kind_named(kind);
    if (!server)
        throw core::ConfigError(UNKNOWN_KIND);
    std::string h = core::text::trim(host);
    std::string n = core::text::trim(name);
    std::string u = core::text::trim(user);
    // Each of these characters would end or move the host part when the URL is read back: "db/x"
    // would become host "db" and database "x". A colon is let through, since IPv6 addresses
    // contain it.
    if (h.empty() || holds_space(h) || holds_any(h, "/@?#"))
        throw core::ConfigError(
            "Give the server's address, such as db.example.com or 192.168.1.20.");
    std::optional<int> number = port_number(port);
    if (!number)
        throw core::ConfigError("The port is a number from " +
                                std::to_string(core::PORT_RANGE.least) + " to " +
                                std::to_string(core::PORT_RANGE.most) + ".");
    if (n.empty() || holds_space(n) || holds_any(n, "/?#"))
        throw core::ConfigError("Give the name of the database to use on the server.");
    if (u.empty() || holds_space(u))
        throw core::ConfigError("Give the user name to connect as.");
    DatabaseUrl url;
    // Kind and driver come from the table entry, so server_kind recognises the scheme again. The
    // password is left unset, which keeps it out of the text.
    url.kind = std::string(server->kind);
    url.driver = std::string(server->driver);
    url.user = u;
    url.host = h;
    url.port = *number;
    url.database = n;
    return url.text();
}

std::optional<std::string> server_kind(std::string_view url) {
    std::size_t end = url.find("://");
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view scheme = url.substr(0, end);
    for (const ServerKind& k : SERVERS) {
        if (scheme == std::string(k.kind) + "+" + std::string(k.driver))
            return std::string(k.kind);
    }
    return std::nullopt;
}

// The setting is looked at before the address: with encryption off even a distant host is
// unprotected, and with it on a local host still is.
bool is_protected(std::string_view url, const core::DatabaseConfig& database) {
    if (database.encryption == core::Encryption::off)
        return false;
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && (parsed->is(core::Backend::sqlite) || is_local(parsed->host)))
        return false;
    return true;  // a URL that cannot be read is never taken as this computer
}

std::optional<TlsOptions> connect_arguments(std::string_view url,
                                            const core::DatabaseConfig& database,
                                            const core::Home& home) {
    if (!is_protected(url, database))
        return std::nullopt;
    std::optional<DatabaseUrl> parsed = parse_url(url);
    TlsOptions tls;
    // False for the `certificate` setting alone. This value stands for PostgreSQL; the other
    // branch overrides it.
    tls.check_host = database.encryption != core::Encryption::certificate;
    bool postgres = parsed && parsed->is(core::Backend::postgresql);
    if (postgres) {
        if (!database.ca_file.empty()) {
            // With an error code, a path that cannot be examined counts as not a regular file and
            // gets the usual sentence, where the other overload would throw a filesystem error.
            // PostgreSQL's file is checked for existence only, not for what it holds.
            std::error_code ec;
            if (!std::filesystem::is_regular_file(database.ca_file, ec))
                unreadable(database.ca_file);
            tls.roots_file = database.ca_file;
        } else {
            // libpq has no word for the system's store: its bundle is named.
            tls.roots_file = system_roots_file(home).string();
        }
    } else {
        // Unlike the PostgreSQL branch, this one also parses the system's bundle, so a missing or
        // empty one is refused before any connection is tried. A URL that could not be parsed
        // comes this way too.
        std::filesystem::path roots = database.ca_file.empty()
                                          ? system_roots_file(home)
                                          : std::filesystem::path(database.ca_file);
        check_certificates(roots);
        tls.roots_file = roots.string();
        tls.check_host = true;  // always, for MySQL (see connect_mysql)
    }
    return tls;
}

std::string failure(std::string_view reason, const core::DatabaseConfig& database) {
    std::string out = std::string(FAILURE_LEAD) + std::string(reason);
    if (database.encryption != core::Encryption::off) {
        // The lower-case copy serves the search only; the user sees the reason in its own
        // spelling. "SSL error: certificate verify failed" matches and gets the advice,
        // "connection refused" does not.
        std::string lower = core::text::ascii_lower(reason);
        if (lower.find("ssl") != std::string::npos || lower.find("tls") != std::string::npos ||
            lower.find("certificate") != std::string::npos) {
            out += CERTIFICATE_ADVICE;
            // Reads the URL inside `database`, so the extra sentence depends on callers passing
            // settings that name the server in question.
            std::optional<DatabaseUrl> parsed = parse_url(database.url);
            if (parsed && (parsed->is(core::Backend::mysql) || parsed->is(core::Backend::mariadb)))
                out += MYSQL_NAME_ADVICE;
        }
    }
    return out;
}

// Scrubbing must come before the cut: a secret cut in half would no longer match its registered
// form, and its first part would stay readable.
std::string failure_reason(std::string_view message) {
    std::string text = core::text::collapse_whitespace(message);
    text = core::logging::redact(text);
    return core::text::cut(text, REASON_LIMIT);
}

ServerParams server_params(std::string_view url, const core::DatabaseConfig& database,
                           const core::Home& home, int connect_seconds) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (!parsed)
        throw std::invalid_argument("not a database URL");
    ServerParams params;
    if (parsed->is(core::Backend::postgresql)) {
        params.dialect = Dialect::postgresql;
    } else if (parsed->is(core::Backend::mysql) || parsed->is(core::Backend::mariadb)) {
        params.dialect = Dialect::mysql;
    } else {
        throw core::ConfigError(MISSING_DRIVER);
    }
    // Never null, because both keys passed here are in SERVERS; that is why it is used below
    // without a check.
    const ServerKind* kind = kind_named(params.dialect == Dialect::mysql ? "mysql" : "postgresql");
    params.host = parsed->host;
    // A URL without a port gets the table's default: 3306 for MySQL and MariaDB, 5432 for
    // PostgreSQL.
    params.port = parsed->port.value_or(kind->default_port);
    params.user = parsed->user;
    params.password = parsed->password;
    params.database = parsed->database;
    params.connect_seconds = connect_seconds;
    // Done before anything connects, so that a driver message repeating the password, plain or as
    // it stands in a URL, is already scrubbed by failure_reason.
    if (params.password) {
        core::logging::register_secret(*params.password);
        core::logging::register_secret(core::text::percent_encode(*params.password));
    }
    params.tls = connect_arguments(url, database, home);
    return params;
}

std::shared_ptr<Engine> make_server_engine(std::string_view url,
                                           const core::DatabaseConfig& database,
                                           const core::Home& home) {
    return server_engine(url, database, home, EVERYDAY_CONNECT_SECONDS);
}

int upgrade_server(Engine& engine, const core::DatabaseConfig& database) {
    try {
        return upgrade(engine);
    } catch (const DatabaseError& e) {
        throw core::ConfigError(failure(failure_reason(e.what()), database));
    }
}

void try_server(std::string_view url, const std::optional<std::string>& password, bool make_tables,
                const core::DatabaseConfig& database, const core::Home& home) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (!parsed)
        throw std::invalid_argument("not a database URL");
    if (password && !password->empty()) {
        core::logging::register_secret(*password);
        core::logging::register_secret(core::text::percent_encode(*password));
        // An empty or absent password leaves one that is already in the URL in place. The text
        // built from `parsed` below carries the password, so it goes to the engine and nowhere
        // else.
        parsed->password = *password;
    }
    std::shared_ptr<Engine> engine = server_engine(parsed->text(), database, home, CONNECT_SECONDS);
    // Its destructor closes the pool on success and on any exception. It is declared after the
    // engine and outside the session's block, so the session ends first, then the pool is disposed
    // of, then the engine is released.
    struct Closer {
        Engine& engine;
        ~Closer() { engine.dispose(); }
    } closer{*engine};
    try {
        if (make_tables) {
            upgrade(*engine);
        } else {
            // Signing in and answering one constant query proves that the server is usable without
            // needing any table; the rollback ends the transaction with nothing changed.
            Session session(engine, Session::Access::read);
            session.query("SELECT 1");
            session.rollback();
        }
    } catch (const DatabaseError& e) {
        throw core::ConfigError(failure(failure_reason(e.what()), database));
    }
}

void keep_server(core::AppConfig& config, const core::Home& home, std::string_view url,
                 const std::optional<std::string>& password, const core::DatabaseConfig& database) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (!parsed)
        throw std::invalid_argument("not a database URL");
    // The password goes to the keychain alone; the settings file gets the URL without it.
    parsed->password.reset();
    const std::string key = core::keychain::database_password_key();
    // Read before it is overwritten, as the failure path below needs the old value. None means
    // there was no entry, and going back then means deleting the new one.
    std::optional<std::string> before = core::keychain::get(key);
    if (password && !password->empty()) {
        core::keychain::put(key, *password);
    } else {
        // A password left from an earlier server must not be used with this one.
        core::keychain::delete_entry(key);
    }
    core::DatabaseConfig old = config.database;
    config.database.url = parsed->text();
    config.database.encryption = database.encryption;
    config.database.ca_file = database.ca_file;
    try {
        core::config::save(config, home.config_path());
    } catch (...) {
        config.database = old;
        // The settings still name the old database: its password goes back.
        try {
            if (before) {
                core::keychain::put(key, *before);
            } else {
                core::keychain::delete_entry(key);
            }
        } catch (const core::keychain::KeychainError& e) {
            // Only logged, so that the failure to save, which is the cause the user must hear of,
            // is the one rethrown below.
            core::logging::logger("store.servers")
                .warning("The database password could not be put back: {}", e.what());
        }
        throw;
    }
}

// Works in the opposite order to keep_server: the file is saved first and the password deleted
// last, so a failed save still finds the password of the server it names. A keychain failure at
// the end passes on with the settings already changed.
void forget_server(core::AppConfig& config, const core::Home& home) {
    core::DatabaseConfig old = config.database;
    config.database = core::DatabaseConfig{};
    try {
        core::config::save(config, home.config_path());
    } catch (...) {
        config.database = old;
        throw;
    }
    core::keychain::delete_entry(core::keychain::database_password_key());
}

// ---- locks ---------------------------------------------------------------------

ServerLock::~ServerLock() = default;  // closing the connection frees the lock

ServerLock hold_server_run_lock(const SessionFactory& sessions) {
    if (sessions.dialect() == Dialect::sqlite)
        return ServerLock();
    // Both kinds of lock belong to the database session and outlast its transactions, so the
    // connection itself is the lock: while it stays open the lock is held.
    std::unique_ptr<Connection> connection = own_connection(sessions.engine());
    Rows rows;
    if (connection->dialect() == Dialect::postgresql) {
        rows = connection->query("SELECT pg_try_advisory_lock($1)",
                                 std::vector<Value>{Value{PG_RUN_LOCK}});
    } else {
        rows =
            connection->query(std::string("SELECT GET_LOCK(") + MYSQL_RUN_LOCK_NAME + ", 0)", {});
    }
    // Both functions return at once: true or 1 when taken, false or 0 when someone else holds it,
    // and GET_LOCK gives NULL on an error. Anything but success is reported as busy, and the new
    // connection closes on the way out.
    if (rows.empty() || rows.front().is_null(0) || !rows.front().get<bool>(0))
        throw core::Busy(SERVER_BUSY);
    return ServerLock(std::move(connection));
}

// Uses a borrowed connection, so the guard must end before its session does. The pointer is null
// for PostgreSQL, SQLite and a guard that was moved from, and then nothing is sent. Nothing may
// leave a destructor, hence the catch.
MigrationLock::~MigrationLock() {
    if (!m_mysql)
        return;
    try {
        m_mysql->query(std::string("SELECT RELEASE_LOCK(") + MYSQL_MIGRATION_LOCK_NAME + ")", {});
    } catch (const std::exception&) {
        // A connection that failed is closed by its session, which frees
        // the lock as well.
    }
}

MigrationLock lock_for_migration(Session& session) {
    switch (session.dialect()) {
        case Dialect::sqlite:
            return MigrationLock();
        case Dialect::postgresql:
            try {
                // Bounds the wait for the advisory lock below, which would otherwise have no
                // limit. The number is written into the text because SET takes no bound
                // parameters.
                session.execute("SET LOCAL lock_timeout = '" +
                                std::to_string(MIGRATION_WAIT_SECONDS) + "s'");
                // This form of the lock is freed by commit or rollback, so the empty guard
                // returned below has nothing to release.
                session.query("SELECT pg_advisory_xact_lock(?)", {Value{PG_MIGRATION_LOCK}});
                // The migration's own statements go back to the server's usual limit for the rest
                // of the transaction.
                session.execute("SET LOCAL lock_timeout = DEFAULT");
            } catch (const BusyError&) {
                throw core::Busy(SERVER_BUSY);
            }
            return MigrationLock();
        case Dialect::mysql: {
            // GET_LOCK is not tied to the transaction, so the implicit commits that MySQL makes
            // around schema changes do not free it. A guard has to.
            Rows rows =
                session.query(std::string("SELECT GET_LOCK(") + MYSQL_MIGRATION_LOCK_NAME + ", ?)",
                              {Value{int64_t{MIGRATION_WAIT_SECONDS}}});
            if (rows.empty() || rows.front().is_null(0) || !rows.front().get<bool>(0))
                throw core::Busy(SERVER_BUSY);
            return MigrationLock(&session.connection());
        }
    }
    return MigrationLock();
}

}  // namespace corvane::store
