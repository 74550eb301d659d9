#pragma once
// A small TOML writer for exactly what this program writes: whole files of
// tables and arrays of tables (the settings file, the office file, the
// upgrade's record) and single values (put into the text of a new template).
//
// What TOML cannot hold exactly is refused, never written approximately;
// the refusals are program faults, not sentences for the person. Text and
// keys must be valid UTF-8, so a file the reader would refuse is never
// written.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::core::tomlwrite {

// A value that cannot be written (a non-finite fraction, a date-time, text
// that is not UTF-8...).
class InvalidValue : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A value of a kind that has no place where it stands (an absent value or a
// table inside an inline list, a table given as a single value).
class WrongType : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// TOML has no null: an absent value in a table is left out.
struct Absent {
    bool operator==(const Absent&) const = default;
};

// A date with a time of day. Only there to be refused: the program writes
// calendar days.
struct DateTime {
    std::chrono::year_month_day date;
    std::chrono::seconds time_of_day{0};
    bool operator==(const DateTime&) const = default;
};

class Value;
struct TableEntry;
using List = std::vector<Value>;

// An ordered map from text keys to values, in the order keys were first
// inserted; setting a key again replaces its value in place.
class Table {
public:
    using Entry = TableEntry;
    using const_iterator = std::vector<TableEntry>::const_iterator;

    Table();
    Table(std::initializer_list<TableEntry> entries);
    Table(const Table&);
    Table(Table&&) noexcept;
    Table& operator=(const Table&);
    Table& operator=(Table&&) noexcept;
    ~Table();

    // Inserts `key` at the end, or replaces its value where it stands.
    Table& set(std::string key, Value value);
    // The value of `key`, or nullptr.
    const Value* find(std::string_view key) const;

    bool empty() const;
    std::size_t size() const;
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const Table& other) const;

private:
    std::vector<TableEntry> m_entries;
};

class Value {
public:
    using Variant = std::variant<Absent, bool, int64_t, double, std::chrono::year_month_day,
                                 DateTime, std::string, List, Table>;

    Value() = default;  // absent
    Value(Absent) {}
    Value(bool b) : m_v(b) {}
    Value(int i) : m_v(int64_t{i}) {}
    Value(int64_t i) : m_v(i) {}
    Value(double d) : m_v(d) {}
    Value(std::chrono::year_month_day d) : m_v(d) {}
    Value(DateTime d) : m_v(d) {}
    Value(std::string s) : m_v(std::move(s)) {}
    Value(std::string_view s) : m_v(std::string(s)) {}
    Value(const char* s) : m_v(std::string(s)) {}
    Value(List l) : m_v(std::move(l)) {}
    Value(Table t) : m_v(std::move(t)) {}

    const Variant& get() const { return m_v; }
    bool is_absent() const { return std::holds_alternative<Absent>(m_v); }
    bool is_table() const { return std::holds_alternative<Table>(m_v); }
    // A list that is not empty and whose items are all tables: written as
    // an array of tables rather than inline.
    bool is_list_of_tables() const;

    bool operator==(const Value& other) const;

private:
    Variant m_v;
};

// One key of a table and its value.
struct TableEntry {
    std::string first;
    Value second;
    bool operator==(const TableEntry&) const = default;
};

// The whole document for `data`: each line of `header` as a comment line,
// then the plain values of each table before its sub-tables and arrays of
// tables, one empty line before every header, "\n" line ends and exactly
// one "\n" at the end. Throws InvalidValue or WrongType; nothing is
// returned then.
std::string dumps(const Table& data, std::string_view header = "");

// One value written as TOML (a basic string, a number, an inline list...).
// Throws InvalidValue or WrongType.
std::string value(const Value& item);

// A key as TOML writes it: bare when it is only ASCII letters, digits, "_"
// and "-", else a basic string.
std::string key(std::string_view k);

}  // namespace corvane::core::tomlwrite
