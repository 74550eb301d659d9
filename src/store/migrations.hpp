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

// Brings the database of `engine` to SCHEMA_VERSION in one writing unit of
// work on one connection (on SQLite it takes the write lock first, so two
// programs opening one new database at once run one after the other; the
// second finds the work done). Returns the version afterwards. Refuses a
// database recorded at a higher version with ConfigError NEWER_DATABASE,
// leaving it as it was. Any other failure rolls everything back and passes
// on unchanged.
int upgrade(Engine& engine);

// Adds `column` to `table` unless the table already has a column of that
// name: "ALTER TABLE ... ADD COLUMN" with the column's type, no NOT NULL and
// no default. True when it was added.
bool add_column(Session& session, const schema::Table& table, const schema::Column& column);

}  // namespace corvane::store
