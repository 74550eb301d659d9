#pragma once
// Bringing a database to the current schema whenever it is opened: missing
// tables are made whole, then the numbered steps that alter older tables
// run once each, lowest first; the `meta` row `schema_version` records the
// number reached.

#include <string_view>

#include "store/database.hpp"
#include "store/schema.hpp"

namespace corvane::store {

inline constexpr std::string_view SCHEMA_KEY = "schema_version";
using schema::SCHEMA_VERSION;

inline constexpr const char* NEWER_DATABASE =
    "The database was created by a newer version of this tool. Update the tool before using it.";

inline constexpr const char* MIGRATION_STEP_MISSING =
    "The database could not be brought up to date by this program, so it was left as it was.";

// One step of the migration needs the layers above the store: sets confirmed
// before a sign-in was needed go back to "seen" (quilden's
// send_back_waiting). The programs hand that call in at start-up, before
// any database is opened; until then upgrade() refuses a database that
// still needs the step.
using SendBackWaiting = void (*)(Session& session);
void set_send_back_waiting(SendBackWaiting step);

// Brings the database of `engine` to SCHEMA_VERSION in one writing unit of
// work on one connection (on SQLite it takes the write lock first, so two
// programs opening one new database at once run one after the other; the
// second finds the work done). Returns the version afterwards. Refuses a
// database recorded at a higher version with ConfigError NEWER_DATABASE, and
// one that needs the step above while no call was handed in with
// ConfigError MIGRATION_STEP_MISSING, leaving it as it was. Any other failure rolls everything back
// and passes on unchanged.
int upgrade(Engine& engine);

// Whether the database of `engine` stands at SCHEMA_VERSION with every
// table, found in a reading unit of work that changes nothing (for a
// database that may not be written): false when upgrade() would have work
// to do; ConfigError NEWER_DATABASE when it is recorded at a higher version.
bool is_current(Engine& engine);

// Adds `column` to `table` unless the table already has a column of that
// name: "ALTER TABLE ... ADD COLUMN" with the column's type, no NOT NULL and
// no default. True when it was added.
bool add_column(Session& session, const schema::Table& table, const schema::Column& column);

}  // namespace corvane::store
