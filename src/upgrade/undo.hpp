#pragma once
// Undoing the office upgrade: the register goes back to the office's root
// as a data folder on its own, with the work done since, and its keychain
// entries go back under their earlier names with their values as they are
// now. And the entries the upgrade left under their earlier names, listed
// and, once the person no longer wants the way back to the backup, deleted.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/plan.hpp"

namespace corvane::upgrade {

inline constexpr std::string_view NOT_UPGRADED =
    "This install was not upgraded to clients by this program, so there is nothing to undo.";
inline constexpr std::string_view NOT_MADE_BY_UPGRADE =
    "This office was not made by the upgrade, so no passwords or keys were left behind by it.";
inline constexpr std::string_view UNDO_LOCKED =
    "Close Veltrane's window, and wait for any command working in this folder to finish, then "
    "undo the upgrade.";
inline constexpr std::string_view JOURNAL_NOT_FOLDED =
    "The register's journal could not be folded into it.";

// What undo did: the root (a data folder again), the backup the record
// names, the entries written back under their earlier names (sorted), and
// what was found left in the client's folder afterwards and kept there
// (written into it during the undo), by path.
struct Undone {
    std::filesystem::path root;
    std::filesystem::path backup;
    std::vector<std::string> entries;
    std::vector<std::filesystem::path> left;
};

// What forget_old_entries did, both in the record's order.
struct Forgotten {
    std::vector<std::string> deleted;
    std::vector<std::string> kept;  // the client holds no copy of these
};

// The upgrade's record as read back.
struct Record {
    std::string client;
    std::filesystem::path backup;
    std::vector<std::string> entries;
};

// Reads `root`/upgraded.toml. No file: OfficeError `missing`; a record
// that is not UTF-8 TOML holding `client` and `backup` as strings:
// "{path} could not be read, so nothing was changed." An `entries` that is
// not a list counts as empty; items that are not strings are ignored.
Record read_record(const std::filesystem::path& root, std::string_view missing);

// Whether the file is the stub the upgrade leaves: it opens read-only, its
// `meta` holds schema_version "1000" and moved_to "clients", and every other
// table of the program it holds is empty.
bool is_stub(const std::filesystem::path& database);

// Undoes the upgrade of the office at `root`. Holds the root's window and
// run locks and the client's run lock while it moves (UNDO_HOLDER), and
// defers Ctrl+C to its check points. Refused with OfficeError, nothing
// changed: the record's sentences, office::NOT_LISTED, other clients, a
// database at the root that is not the stub, non-empty leftovers at the
// root, the lock sentence. KeychainError and ConfigError before anything
// moves pass on. A failure while moving back is put back and told as "The
// undo could not finish (...)" (an interrupt passes on as it is) or, when
// something could not be put back, "The undo stopped part way (...)".
// Failures once the register is back at the root pass on unchanged. The
// caller sets logging up again at the root.
Undone undo(const std::filesystem::path& root);
Undone undo(const std::filesystem::path& root, const StepHook& hook);

// The recorded entry names still held under their earlier names.
std::vector<std::string> left_behind(const std::filesystem::path& root);

// Deletes, under their earlier names, the entries left behind that the
// client holds its own copy of; keeps the others. Takes no lock.
Forgotten forget_old_entries(const std::filesystem::path& root);

}  // namespace corvane::upgrade
