#pragma once
// The SQL differences between the three databases this program can use:
// how identifiers are quoted, how parameters are written, and the type of
// each kind of column. Statements are written once, with identifiers in
// braces and values as "?", and rendered for the database in use.

#include <string>
#include <string_view>

namespace corvane::store {

enum class Dialect { sqlite, postgresql, mysql };

// The dialect's name as people read it: "SQLite", "PostgreSQL", "MySQL".
std::string_view dialect_name(Dialect dialect);

// `identifier` quoted for the dialect (a quote character inside it doubled):
// "name" on SQLite and PostgreSQL, `name` on MySQL.
std::string quote(Dialect dialect, std::string_view identifier);

// Renders a statement written with {identifier} (or {table.column}) for
// every name and "?" for every value: names are quoted, and on PostgreSQL
// the values become $1, $2 ... A statement holds no literal text values;
// every value is a bound parameter. A "{" without its "}" is a fault of the
// program (std::logic_error).
std::string render(Dialect dialect, std::string_view sql);

}  // namespace corvane::store
