#pragma once
// The office upgrade itself: the data folder's contents move into the first
// client's folder `clients/{id}`, its keychain entries are copied under the
// client's prefix, a stub database takes the old one's place, the office
// file and the record `upgraded.toml` are written, and the result is
// proved against the backup. Any failure after the backup puts back what
// this upgrade changed, in reverse, and passes the failure on; the backup
// is kept.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "office/office.hpp"
#include "upgrade/plan.hpp"

namespace corvane::upgrade {

// The sentences of the upgrade.
inline constexpr std::string_view UPGRADE_LOCKED =
    "Close Veltrane's window, and wait for any command working in this folder to finish, then "
    "upgrade.";
inline constexpr std::string_view AUDIT_FAILED =
    "The register's audit log did not verify after the move, so the upgrade was undone.";
inline constexpr std::string_view ROWS_FAILED =
    "The register did not hold every row after the move, so the upgrade was undone.";
// The record's comment line.
inline constexpr std::string_view RECORD_HEADER =
    "What the upgrade to clients did, so it can be undone. Holds no credential.";

// What the upgrade made: the client the register became, and the backup.
struct Upgraded {
    office::Client client;
    std::filesystem::path backup;
};

// Upgrades the data folder at `root`, with the first client named `name`
// (made usable with checked(); DEFAULT_NAME when none). Holds the window
// and run locks for its whole length (UPGRADE_HOLDER), and defers
// Ctrl+C, which it meets at every check point and then puts everything
// back before throwing Interrupted. Refused with OfficeError: the lock
// sentence, a refusal of plan's, the backup's sentence, the keychain's
// read-back, begin_with's, the proof's. ConfigError, KeychainError,
// std::system_error, database errors and the seal's RegisterLocked pass on
// unchanged once everything is put back; a name moved that could not be
// moved back turns the failure into an OfficeError that says where it is.
// The log file is closed before the first move: the caller sets logging up
// again in the client's folder.
Upgraded run(const std::filesystem::path& root, std::optional<std::string> name = std::nullopt,
             std::chrono::year_month_day today = local_today());
// The same with a hook called at every check point (tests).
Upgraded run(const std::filesystem::path& root, std::optional<std::string> name,
             std::chrono::year_month_day today, const StepHook& hook);

// Writes the stub database at `path`, which must not exist: the one table
// `meta` holding only schema_version 1000 and moved_to "clients".
void write_stub(const std::filesystem::path& path);

}  // namespace corvane::upgrade
