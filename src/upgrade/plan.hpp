#pragma once
// The office upgrade, before anything moves: what it would do (`plan`), why
// a folder cannot be upgraded now, the keychain entries it carries, and the
// checked backup it makes first. A data folder on its own becomes an office
// whose first client is its register (run.hpp).
//
// Every refusal is office::OfficeError with one sentence. A settings file
// that cannot be read passes on as ConfigError and a credential store that
// cannot be reached as KeychainError.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/home.hpp"
#include "core/runlock.hpp"

namespace corvane::upgrade {

inline constexpr const char* DATABASE = "corvane.db";
inline constexpr std::array<std::string_view, 3> STUB_FILES{"corvane.db", "corvane.db-wal",
                                                            "corvane.db-shm"};
inline constexpr const char* APP_LOCK = "app.lock";
inline constexpr const char* RUN_LOCK = core::LOCK_FILE_NAME;
inline constexpr const char* RECORD = "upgraded.toml";
inline constexpr const char* MANIFEST = "keychain entries.txt";
// What stays at the root when the folder's contents move into the client's.
inline constexpr std::array<std::string_view, 6> STAYS{"office.toml",   "office.lock", "clients",
                                                       "upgraded.toml", "app.lock",    "run.lock"};
inline constexpr int STUB_VERSION = 1000;
inline constexpr const char* DEFAULT_NAME = "My business";
// Added to the folder's size for the space the backup needs.
inline constexpr std::uintmax_t SPARE_BYTES = 52'428'800;

// The holder descriptions of the locks the upgrade and its undo hold.
inline constexpr std::string_view UPGRADE_HOLDER = "the upgrade to clients";
inline constexpr std::string_view UNDO_HOLDER = "undoing the upgrade to clients";

// The manifest's first line.
inline constexpr std::string_view MANIFEST_HEADER =
    "The keychain entries this data folder held when it was backed up, by name. Their values are "
    "not here.";

// The refusals, in the order they are tried.
inline constexpr std::string_view HOLDS_CLIENTS = "This install already holds clients.";
inline constexpr std::string_view IS_A_CLIENT =
    "This folder is already one of an office's clients.";
inline constexpr std::string_view ON_A_SERVER =
    "This register is kept on a database server, which the upgrade does not move. Go back to the "
    "built-in database first ('corvane database built-in'), then upgrade.";
inline constexpr std::string_view ALREADY_OWNED =
    "This register already belongs to a client of an office, so it cannot become the first client "
    "of a new one.";
inline constexpr std::string_view BACKUP_ADVICE =
    "Close any program using the data folder, make room on the disk if it is full, and try again.";

// What the upgrade would do, said before it does it.
struct Plan {
    std::filesystem::path root;
    std::string name;
    std::filesystem::path backup;      // the path the backup would take today
    std::vector<std::string> entries;  // sorted; empty when there is a problem
    std::optional<std::string> problem;
};

// One keychain entry the upgrade carries: its name, its value and whether
// it is kept in parts (a Microsoft sign-in).
struct Carried {
    std::string name;
    std::string value;
    bool in_parts = false;
    bool operator==(const Carried&) const = default;
};

using core::local_today;

// What upgrading `root` would do. Changes nothing. Throws ConfigError,
// KeychainError and database errors; refusals go into `problem`.
Plan plan(const std::filesystem::path& root, std::chrono::year_month_day today = local_today());

// The sentence saying why the folder cannot be upgraded now, or none, the
// first that applies: the office file is there; the folder is a client's;
// no such folder; a database server; a register already owned by a client;
// too little free space beside the folder for the backup.
std::optional<std::string> refusal(const core::Home& home);

// The keychain entries the folder's register, inboxes and settings use,
// under the caller's keychain scope, in the order gathered: "register-key",
// "database", "google:token", "imap:" and "microsoft:" of each inbox, the
// saved PDF passwords' scopes (read from the database the settings name),
// then the audit head when the register key is kept. Only those holding a
// value; never the office-wide Claude key.
std::vector<Carried> values_now(const core::Home& home);
// The same under no client prefix.
std::vector<Carried> legacy_values(const core::Home& home);

// A client name given by the person made usable: whitespace runs made one
// space, cut to office::NAME_LENGTH characters, trimmed; DEFAULT_NAME when
// nothing is left.
std::string checked(std::string_view name);

// The backup folder's path today: beside the data folder, "{name} backup
// before clients {YYYY-MM-DD}", then " 2", " 3"... for the first free one.
std::filesystem::path backup_path(const core::Home& home, std::chrono::year_month_day today);

// Called at each check point of long work with the step's name; a test
// throws from it to fail that step. Ctrl+C is checked right after it.
using StepHook = std::function<void(std::string_view step)>;

// Makes the backup: a copy of the tree without database and lock files
// (links copied as links), the database through SQLite's online backup, the
// manifest of `entry_names`; then every file and folder synced, and the
// copy of the database checked (opened read-only, PRAGMA quick_check, its
// row counts against the live database's). Returns its path. Any failure
// removes the backup folder and refuses with detail::backup_failed's
// sentence; an interrupt passes on as it is after the removal.
std::filesystem::path backup(const core::Home& home, std::chrono::year_month_day today,
                             const std::vector<std::string>& entry_names,
                             const StepHook& hook = {});

// The rows in each of the program's own tables that the SQLite file holds,
// in their definition order, read with the file opened read-only; empty
// when the file does not exist. Database errors pass on.
using Counts = std::vector<std::pair<std::string, int64_t>>;
Counts counts(const std::filesystem::path& database);

// Deletes the owner mark (office::CLIENT_ID_META) from the SQLite file at
// `database`, so the file is no longer any client's. Database errors pass
// on.
void delete_owner_mark(const std::filesystem::path& database);

// The holder's text when the folder's run lock, or its office's, is held
// right now for the upgrade or its undo; none otherwise. Peeks, never
// waits. Commands that take no lock call it before they first open the
// database, so nothing is written into a register while it moves.
std::optional<std::string> under_way(const core::Home& home);

namespace detail {
// Calls the hook, then core::interrupt::check().
void step(const StepHook& hook, std::string_view name);
// "The backup could not be made ({reason}). " and BACKUP_ADVICE.
std::string backup_failed(std::string_view reason);
// The sum of the sizes of every file under `folder`, links not followed.
std::uintmax_t folder_size(const std::filesystem::path& folder);
}  // namespace detail

}  // namespace corvane::upgrade
