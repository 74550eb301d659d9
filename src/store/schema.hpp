#pragma once
// The registry of every table of the database, in definition order (a table
// comes after every table it refers to), and the statements that create
// them on each database. It is the one list the migration creates missing
// tables from and the office upgrade counts rows by. Each column is written
// once, in its row's list (tables.hpp); the registry is built from the rows.
//
// Conventions of every table: an auto-incremented integer `id` primary key
// (all but `meta`), NOT NULL unless a column says it may be null, no default
// clauses (the program fills defaults in), plain foreign keys to the other
// table's `id` with no action on delete or update.

#include <string>
#include <string_view>
#include <vector>

#include "store/dialect.hpp"

namespace corvane::store::schema {

// The number of the last migration step; a table made now has every column.
inline constexpr int SCHEMA_VERSION = 9;

enum class Type {
    integer,    // 32-bit signed
    big,        // 64-bit signed
    text,       // at most `length` code points
    long_text,  // any length
    boolean,
    real,  // double precision
    date,  // a calendar day
    time,  // a UTC date and time of day, no zone, to the microsecond
};

struct Column {
    constexpr Column(std::string_view column_name, Type column_type, int text_length = 0)
        : name(column_name), type(column_type), length(text_length) {}

    std::string_view name;
    Type type = Type::long_text;
    int length = 0;  // for Type::text
    bool nullable = false;
    std::string_view references;  // the table whose `id` it refers to, or empty
    bool is_unique = false;       // unique on its own
    bool is_indexed = false;      // a plain index of its own
    bool is_key = false;          // the primary key of a table without `id`
    bool default_now = false;     // filled with the current time at insert
    int since = 1;                // the migration step that added it (1: from the start)

    constexpr Column null() const {
        return with([](Column& c) { c.nullable = true; });
    }
    constexpr Column refers_to(std::string_view t) const {
        return with([t](Column& c) { c.references = t; });
    }
    constexpr Column unique() const {
        return with([](Column& c) { c.is_unique = true; });
    }
    constexpr Column indexed() const {
        return with([](Column& c) { c.is_indexed = true; });
    }
    constexpr Column key() const {
        return with([](Column& c) { c.is_key = true; });
    }
    constexpr Column now() const {
        return with([](Column& c) { c.default_now = true; });
    }
    constexpr Column added_by(int step) const {
        return with([step](Column& c) { c.since = step; });
    }
    // Stands for its name where only the name is wanted, as in a callback
    // over a row's fields that takes the column's name.
    constexpr operator std::string_view() const {  // NOLINT(google-explicit-constructor)
        return name;
    }

private:
    template <typename F>
    constexpr Column with(F f) const {
        Column c = *this;
        f(c);
        return c;
    }
};

// Makers of column definitions, one per type, for the rows' lists of
// their columns (tables.hpp), from which the registry is built.
namespace col {
constexpr Column integer(std::string_view name) {
    return {name, Type::integer};
}
constexpr Column big(std::string_view name) {
    return {name, Type::big};
}
constexpr Column text(std::string_view name, int length) {
    return {name, Type::text, length};
}
constexpr Column long_text(std::string_view name) {
    return {name, Type::long_text};
}
constexpr Column boolean(std::string_view name) {
    return {name, Type::boolean};
}
constexpr Column real(std::string_view name) {
    return {name, Type::real};
}
constexpr Column date(std::string_view name) {
    return {name, Type::date};
}
constexpr Column time(std::string_view name) {
    return {name, Type::time};
}
}  // namespace col

struct Table {
    std::string_view name;
    std::vector<Column> columns;                         // in order, `id` left out
    std::vector<std::vector<std::string_view>> uniques;  // unique over several columns
    bool has_id = true;

    // The column of that name, or nullptr.
    const Column* column(std::string_view column_name) const;
};

// Every table, parents first. The reference stays valid for the process.
const std::vector<Table>& tables();

// The table of that name; an unknown name is a fault of the program
// (std::logic_error).
const Table& table(std::string_view name);

// The column's type as `dialect` spells it (no NULL clause).
std::string type_name(Dialect dialect, const Column& column);

// The statements that create `table` as it stood at schema `version` (only
// the columns added by then): CREATE TABLE with its keys and constraints,
// then one CREATE INDEX per plain index.
std::vector<std::string> create_statements(Dialect dialect, const Table& table,
                                           int version = SCHEMA_VERSION);

// The plain indexes of `table` as it stood at schema `version`: each one's
// name and the CREATE INDEX that makes it.
struct Index {
    std::string name;
    std::string statement;
};
std::vector<Index> index_statements(Dialect dialect, const Table& table,
                                    int version = SCHEMA_VERSION);

// "ALTER TABLE t ADD COLUMN c type", nullable and without a default.
std::string add_column_statement(Dialect dialect, const Table& table, const Column& column);

}  // namespace corvane::store::schema
