/*
 * Turns the database settings into a pool of connections wrapped in a SessionFactory. The URL is
 * settled first, with a server's password joined to it from the keychain; it is then parsed again
 * to choose the SQLite or the server engine. open_database and open_database_for_reading hand out
 * a factory only after the schema has been brought up to date or found current. Parsing a URL and
 * writing it back are two halves of one form, which lets the password be set on the parsed parts.
 * Backup and journal changes lease a raw connection, because a session would open a transaction on
 * it first.
 */
#include "store/connection.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"
#include "store/migrations.hpp"
#include "store/servers.hpp"
#include "store/sqlite_engine.hpp"

namespace corvane::store {

std::string DatabaseUrl::text() const {
    std::string scheme = kind + (driver.empty() ? "" : "+" + driver);
    if (is(core::Backend::sqlite))
        return scheme + ":///" + database;
    std::string out = scheme + "://";
    // Either one calls for the part before "@": a password without a user still gives
    // ":secret@host".
    if (!user.empty() || password) {
        // Encoded so that an "@" or ":" inside the user name or password is not read as the end of
        // that part.
        out += core::text::percent_encode(user);
        if (password) {
            out += ':';
            out += core::text::percent_encode(*password);
        }
        out += '@';
    }
    // An IPv6 address is bracketed, so its colons are not read as the port's.
    if (host.find(':') != std::string::npos)
        out += fmt::format("[{}]", host);
    else
        out += host;
    if (port)
        out += fmt::format(":{}", *port);
    if (!database.empty())
        out += fmt::format("/{}", database);
    if (options)
        out += fmt::format("?{}", *options);
    return out;
}

std::optional<DatabaseUrl> parse_url(std::string_view url) {
    core::Result<core::DatabaseUrl> parsed = core::parse_database_url(url);
    if (!parsed)
        return std::nullopt;
    DatabaseUrl out;
    out.kind = std::move(parsed->backend);
    out.driver = std::move(parsed->driver);
    if (out.is(core::Backend::sqlite)) {
        // "sqlite:///relative.db" and "sqlite:////absolute.db": the path
        // follows the third slash as it is, "?" and all.
        if (!parsed->host.empty() || !parsed->username.empty() || parsed->port || !parsed->database)
            return std::nullopt;
        out.database = std::move(*parsed->database);
        if (parsed->options)
            out.database += "?" + *parsed->options;
        return out;
    }
    out.user = std::move(parsed->username);
    if (!parsed->password.empty())
        out.password = std::move(parsed->password);
    out.host = std::move(parsed->host);
    out.port = parsed->port;
    // A missing name is held as the empty string, for which text() writes no slash.
    out.database = parsed->database.value_or("");
    out.options = std::move(parsed->options);
    return out;
}

std::string sqlite_url(const std::filesystem::path& path) {
    return "sqlite:///" + path.string();
}

std::string database_url(const core::AppConfig& config, const core::Home& home) {
    const std::string& url = config.database.url;
    if (url.empty())
        return sqlite_url(home.database_path());
    // Text that cannot be parsed is returned unchanged further down; make_engine then passes it on
    // to make_server_engine.
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && parsed->password) {
        throw core::ConfigError(URL_HAS_PASSWORD);
    }
    if (!parsed || parsed->is(core::Backend::sqlite))
        return url;
    // The keychain is asked only for a server URL, so a SQLite database opens even where no
    // credential store can be reached.
    std::optional<std::string> password =
        core::keychain::get(core::keychain::database_password_key());
    if (!password || password->empty())
        return url;
    parsed->password = *password;
    return parsed->text();
}

std::string describe(std::string_view url) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && parsed->is(core::Backend::sqlite))
        return parsed->database;
    // Unparsable text comes this way too, so it is not shown to people as it stands.
    return core::hide_url_secrets(url);
}

namespace {

// A folder or device in the file's place is the person's to move.
void refuse_what_is_no_file(const std::filesystem::path& file) {
    // With the error code, a missing path does not throw here and passes the check, so that a new
    // file can still be made there. Links are followed: a link to a regular file passes as well.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw core::ConfigError(file.string() + " could not be opened as the database: " +
                                (std::filesystem::is_directory(status)
                                     ? "it is a folder."
                                     : "it is not a regular file."));
}

}  // namespace

std::shared_ptr<Engine> make_engine(std::string_view url, const core::DatabaseConfig* database,
                                    const core::Home* home) {
    std::optional<DatabaseUrl> parsed = parse_url(url);
    if (parsed && parsed->is(core::Backend::sqlite)) {
        // SQLite takes an empty name for a private temporary database, so each pooled connection
        // would see its own empty one.
        if (parsed->database.empty())
            throw std::invalid_argument("a SQLite database URL must name a file");
        const std::filesystem::path file(parsed->database);
        refuse_what_is_no_file(file);
        return std::make_shared<SqliteEngine>(file, sqlite::OpenMode::create);
    }
    // SQLite URLs have returned by now, which is why their callers may leave both pointers null.
    if (!database || !home)
        throw std::logic_error("a server database needs its [database] settings and data folder");
    return make_server_engine(url, *database, *home);
}

SessionFactory open_database(const core::AppConfig& config, const core::Home& home) {
    std::shared_ptr<Engine> engine =
        make_engine(database_url(config, home), &config.database, &home);
    // The upgrade runs before the factory exists, so no session from it meets an older schema.
    // When it throws, the engine goes with the local pointer.
    if (engine->dialect() == Dialect::sqlite) {
        upgrade(*engine);
    } else {
        upgrade_server(*engine, config.database);
    }
    return SessionFactory(std::move(engine));
}

std::string no_database_yet(const std::filesystem::path& file) {
    return "There is no database at " + file.string() +
           " yet, and none can be made while the data folder is read-only.";
}

std::string not_brought_up_to_date(const std::filesystem::path& file) {
    return "The database " + file.string() +
           " needs bringing up to date for this version, which cannot be done while the data "
           "folder is read-only.";
}

namespace {

// SQLite reads a file in write-ahead-log mode through a -shm file beside
// it. Where none can be made, only an immutable open reads it, and that
// skips any -wal or -journal file: safe only when there is none, as the
// file alone then holds every committed change. Otherwise SQLite reads the
// log through the -shm file left with it.
sqlite::OpenMode reading_mode(const std::filesystem::path& file) {
    if (core::can_write_in(file.parent_path()))
        return sqlite::OpenMode::read_only;
    std::error_code ec;
    for (const char* beside : {"-wal", "-journal"}) {
        // A check that itself fails counts as a file found: an immutable open would silently pass
        // over changes held in a log that could not be seen.
        if (std::filesystem::exists(file.string() + beside, ec) || ec)
            return sqlite::OpenMode::read_only;
    }
    return sqlite::OpenMode::immutable;
}

}  // namespace

SessionFactory open_database_for_reading(const core::AppConfig& config, const core::Home& home) {
    const std::string url = database_url(config, home);
    std::optional<DatabaseUrl> parsed = parse_url(url);
    // An empty SQLite path goes to open_database as well, where make_engine refuses it with its
    // own message.
    if (!parsed || !parsed->is(core::Backend::sqlite) || parsed->database.empty())
        return open_database(config, home);
    const std::filesystem::path file = parsed->database;
    refuse_what_is_no_file(file);
    // Folders and devices were refused just above, so what is not a regular file here is missing,
    // and the message can say so.
    if (!std::filesystem::is_regular_file(file))
        throw core::ConfigError(no_database_yet(file));
    auto engine = std::make_shared<SqliteEngine>(file, reading_mode(file));
    if (!is_current(*engine))
        throw core::ConfigError(not_brought_up_to_date(file));
    return SessionFactory(std::move(engine));
}

// Neither the kind of file nor the age of the schema is checked here, unlike in the functions
// above; the caller must be ready for tables of another version.
SessionFactory open_sqlite_file(const std::filesystem::path& path, bool read_only) {
    return SessionFactory(std::make_shared<SqliteEngine>(
        path, read_only ? sqlite::OpenMode::read_only : sqlite::OpenMode::existing));
}

namespace {

// The reference points into the lease and is valid only while that lease holds its connection, so
// callers keep the lease in a variable beside it. A server's connection fails the cast and is
// reported as a fault of the program.
SqliteConnection& sqlite_connection(Engine::Lease& lease) {
    auto* connection = dynamic_cast<SqliteConnection*>(&*lease);
    if (!connection)
        throw std::logic_error("not a SQLite database");
    return *connection;
}

}  // namespace

void backup(const SessionFactory& from, const std::filesystem::path& to) {
    Engine::Lease lease = from.engine().acquire();
    SqliteConnection& source = sqlite_connection(lease);
    sqlite::DbHandle target = sqlite::open(to, sqlite::OpenMode::create);
    // The pages copied include the file header, which records write-ahead-log mode. The journal
    // mode is therefore set after the copy; set before, it would be overwritten.
    sqlite::backup(source.handle(), target.get());
    // A copy kept aside, not a database in use: with a rollback journal,
    // opening it to check it leaves no -wal or -shm file beside it.
    sqlite::exec(target.get(), "PRAGMA journal_mode = DELETE");
}

std::string set_journal_mode(const SessionFactory& factory, std::string_view mode) {
    static constexpr std::string_view MODES[] = {"delete", "truncate", "persist",
                                                 "memory", "wal",      "off"};
    // The comparison is exact, so "WAL" in capitals is refused.
    bool known = false;
    for (std::string_view m : MODES)
        known = known || m == mode;
    if (!known)
        throw std::invalid_argument("no journal mode called " + std::string(mode));
    // SQLite cannot leave write-ahead-log mode while another connection has the file open. This
    // closes the idle ones at once; one in use elsewhere closes only when it is handed back.
    factory.dispose();
    Engine::Lease lease = factory.engine().acquire();
    SqliteConnection& connection = sqlite_connection(lease);
    // The mode is one of the words above, so it may stand in the text.
    Rows rows = connection.query("PRAGMA journal_mode=" + std::string(mode), {});
    return rows.empty() ? std::string() : rows.front().get<std::string>(0);
}

std::vector<std::string> existing_tables(const SessionFactory& factory) {
    // The session is never committed; its destructor ends the reading transaction and hands the
    // connection back.
    Session session = factory.reading();
    return session.connection().table_names();
}

std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (const schema::Table& t : schema::tables())
        names.emplace_back(t.name);
    return names;
}

}  // namespace corvane::store
