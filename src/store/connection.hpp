#pragma once
// Which database the settings name, opening it, and the operations on the
// built-in file that the office upgrade and the office overview need.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/home.hpp"
#include "store/database.hpp"

namespace corvane::store {

inline constexpr std::string_view DATABASE_FILE_NAME = "corvane.db";
inline constexpr const char* URL_HAS_PASSWORD =
    "The database URL must not contain a password; it belongs in the keychain.";

// A database URL as core::parse_database_url reads it, in the terms of the
// connection code: "kind[+driver]://user[:password]@host[:port]/name[?options]".
// User and password are held percent-decoded; an IPv6 host without its
// square brackets. A "sqlite" URL holds the file's path in `database`.
struct DatabaseUrl {
    std::string kind;    // "sqlite", "mysql", "mariadb", "postgresql", ...
    std::string driver;  // empty when none
    std::string user;
    std::optional<std::string> password;
    std::string host;
    std::optional<int> port;
    std::string database;
    std::optional<std::string> options;  // the text after "?", when given

    // Whether `kind` is that backend's word.
    bool is(core::Backend backend) const { return kind == core::word(backend); }
    // The URL's text again (user and password percent-encoded).
    std::string text() const;
};

// None when `url` is not of that form (core::parse_database_url refuses it,
// or a "sqlite" URL names a host or no path). An empty password counts as none.
std::optional<DatabaseUrl> parse_url(std::string_view url);

// The URL of a SQLite file: "sqlite:///" and the path as it is.
std::string sqlite_url(const std::filesystem::path& path);

// The database to connect to: with no [database] url, the built-in file
// `corvane.db` in the data folder's root; else the settings URL, refused
// with ConfigError URL_HAS_PASSWORD when it holds one, and, for a server,
// with the keychain's `database` entry (when kept and not empty) added as
// its password, in memory only. Throws KeychainError when the credential
// store cannot be reached.
std::string database_url(const core::AppConfig& config, const core::Home& home);

// For people: the file's path for SQLite; else the URL with any password
// and options shown as "***" (core::hide_url_secrets).
std::string describe(std::string_view url);

// The connection pool for `url`, without any schema upgrade; connections are
// made when first used. For a server URL the `[database]` settings and the
// data folder must be given (a fault of the program otherwise).
std::shared_ptr<Engine> make_engine(std::string_view url,
                                    const core::DatabaseConfig* database = nullptr,
                                    const core::Home* home = nullptr);

// make_engine for database_url, the schema brought up to date (upgrade(),
// migrations.hpp: may refuse a database made by a newer version), then a
// new SessionFactory on that pool.
SessionFactory open_database(const core::AppConfig& config, const core::Home& home);

// open_database for a data folder that cannot be written, where nothing is
// made, changed or migrated: the built-in file is opened only for reading
// (immutable, so SQLite needs no -shm file, only where none can be made and
// no -wal or -journal file holds changes the file lacks), and refused with ConfigError when it is
// missing (no_database_yet) or needs bringing up to date (not_brought_up_to_date), NEWER_DATABASE
// as ever; a server, which keeps nothing in the data folder, is opened as open_database opens it.
SessionFactory open_database_for_reading(const core::AppConfig& config, const core::Home& home);
std::string no_database_yet(const std::filesystem::path& file);
std::string not_brought_up_to_date(const std::filesystem::path& file);

// ---- the built-in file as it is ------------------------------------------------

// A SQLite file opened as it is: no migration, and no file made when it is
// missing (the first use then fails with DatabaseError). `read_only` opens it
// only for reading (no write-ahead-log switch either).
SessionFactory open_sqlite_file(const std::filesystem::path& path, bool read_only = false);

// Copies the whole database of `from` (a SQLite factory) into the file `to`
// with SQLite's online backup, while others may go on using it. `to` is
// made when missing and replaced when present, and left with a rollback
// journal, so opening it later makes no -wal or -shm file beside it.
void backup(const SessionFactory& from, const std::filesystem::path& to);

// Sets the journal mode ("delete", "truncate", "persist", "memory", "wal" or
// "off") of a SQLite factory's file on one of its connections, after closing
// the others; gives the mode SQLite reports. Connections opened afterwards
// switch to the write-ahead log again. Another word is a fault of the
// program (std::invalid_argument).
std::string set_journal_mode(const SessionFactory& factory, std::string_view mode);

// The names of the tables the database holds now, and those of the
// registry in definition order (parents first).
std::vector<std::string> existing_tables(const SessionFactory& factory);
std::vector<std::string> table_names();

}  // namespace corvane::store
