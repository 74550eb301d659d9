/*
 * Carries values between records and the database, lends out pooled connections and runs units of
 * work on them. A session leases a connection and opens a transaction at its first statement, and
 * renders each template for the engine's dialect before running it. When the lease ends, the
 * connection goes back to the pool, or is closed if the pool is full or has been disposed of
 * since. Threads share the pool's idle list and generation number, both under the engine's mutex.
 * The row layer rests on a shape built once for each record type, which proves that the record
 * matches the registry and holds its ready-made statements.
 */
#include "store/database.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"

namespace corvane::store {

// ---- values -----------------------------------------------------------------

Value to_value(int v) {
    // Value has no 32-bit alternative, so the number is widened; from_value for int checks the
    // range on the way back.
    return Value{static_cast<int64_t>(v)};
}
Value to_value(int64_t v) {
    return Value{v};
}
Value to_value(double v) {
    return Value{v};
}
Value to_value(bool v) {
    return Value{v};
}
Value to_value(const std::string& v) {
    return Value{v};
}
Value to_value(const Date& v) {
    return Value{v};
}
Value to_value(const TimePoint& v) {
    return Value{v};
}

namespace {

[[noreturn]] void wrong_type(std::string_view wanted) {
    throw DataError(fmt::format("the database gave a value that is not {}", wanted));
}

}  // namespace

namespace detail {
void unknown_word(std::string_view word) {
    // A damaged or foreign database; the word is shown cut, as it may be anything.
    throw DataError(
        fmt::format("the database gave a value that is not one of its column's words: \"{}\"",
                    core::text::cut(word, 40)));
}
}  // namespace detail

// A bool counts as 0 or 1, but a double is refused even when it is whole. Null is refused here and
// in the other plain readers; the std::optional form in the header is the one that takes it.
void from_value(const Value& v, int64_t& out) {
    if (const auto* i = std::get_if<int64_t>(&v)) {
        out = *i;
    } else if (const auto* b = std::get_if<bool>(&v)) {
        out = *b ? 1 : 0;
    } else {
        wrong_type("a whole number");
    }
}

void from_value(const Value& v, int& out) {
    int64_t wide = 0;
    from_value(v, wide);
    // Checked before narrowing: 2147483648 is refused instead of turning into a negative number.
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        wrong_type("a 32-bit whole number");
    out = static_cast<int>(wide);
}

void from_value(const Value& v, double& out) {
    if (const auto* d = std::get_if<double>(&v)) {
        // Whole numbers are taken too, though beyond 2^53 a double cannot hold each of them
        // exactly.
        out = *d;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
        out = static_cast<double>(*i);
    } else {
        wrong_type("a number");
    }
}

void from_value(const Value& v, bool& out) {
    if (const auto* b = std::get_if<bool>(&v)) {
        out = *b;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
        // SQLite has no boolean type of its own and keeps such values as integers; anything but 0
        // reads as true.
        out = *i != 0;
    } else {
        wrong_type("true or false");
    }
}

void from_value(const Value& v, std::string& out) {
    if (const auto* s = std::get_if<std::string>(&v)) {
        out = *s;
    } else {
        wrong_type("text");
    }
}

void from_value(const Value& v, Date& out) {
    if (const auto* d = std::get_if<Date>(&v)) {
        out = *d;
        return;
    }
    // Text that is no valid day falls through to the same error as a value of the wrong type.
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto parsed = parse_date(*s)) {
            out = *parsed;
            return;
        }
    }
    wrong_type("a day");
}

void from_value(const Value& v, TimePoint& out) {
    if (const auto* t = std::get_if<TimePoint>(&v)) {
        out = *t;
        return;
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
        if (auto parsed = core::parse_stored_time(*s)) {
            out = *parsed;
            return;
        }
    }
    wrong_type("a time");
}

std::string format_date(const Date& d) {
    return core::iso_date(d);
}

std::optional<Date> parse_date(std::string_view text) {
    // Exactly "YYYY-MM-DD"; a stored time's day part is accepted too, as
    // some databases give a day as a time at midnight.
    if (text.size() < 10)
        return std::nullopt;
    // Only the character after the day is looked at, not what follows it: "2024-05-01T00:00:00"
    // gives 1 May 2024. The length check above keeps the fixed positions below within the text.
    if (text.size() > 10 && text[10] != ' ' && text[10] != 'T')
        return std::nullopt;
    // Reads exactly n ASCII digits, so signs and spaces are refused. "2024" builds up as 2, 20,
    // 202, 2024.
    auto digits = [&](std::size_t from, std::size_t n, int& out) {
        out = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y = 0, m = 0, d = 0;
    if (!digits(0, 4, y) || text[4] != '-' || !digits(5, 2, m) || text[7] != '-' ||
        !digits(8, 2, d)) {
        return std::nullopt;
    }
    // The digits may still name no real day: 2023-02-29 is turned down by ok().
    Date date{std::chrono::year{y}, std::chrono::month{unsigned(m)}, std::chrono::day{unsigned(d)}};
    if (!date.ok())
        return std::nullopt;
    return date;
}

// ---- engine -----------------------------------------------------------------

void Connection::query_each(const std::string& sql, std::span<const Value> params,
                            const std::function<void(const Row&)>& each) {
    for (const Row& row : query(sql, params))
        each(row);
}

Engine::Lease& Engine::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The connection already held goes back to its pool first; a plain member-wise move would
        // close it instead. The lease moved from is left without a connection, so its destructor
        // hands nothing back.
        if (m_engine && m_connection)
            m_engine->give_back(std::move(m_connection), m_generation);
        m_engine = std::move(other.m_engine);
        m_connection = std::move(other.m_connection);
        m_generation = other.m_generation;
    }
    return *this;
}

Engine::Lease::~Lease() {
    if (m_engine && m_connection)
        m_engine->give_back(std::move(m_connection), m_generation);
}

// The engine must be owned by a shared_ptr, or shared_from_this() throws. The lease shares that
// ownership, so the engine outlives its lent connections. Nothing limits how many are lent at
// once; only the idle ones are capped.
Engine::Lease Engine::acquire() {
    Lease lease;
    lease.m_engine = shared_from_this();
    {
        core::MutexLock lock(m_mutex);
        // Noted before the connection is opened, so that a dispose() during a slow opening marks
        // this connection as old too.
        lease.m_generation = m_generation;
        if (!m_idle.empty()) {
            lease.m_connection = std::move(m_idle.back());
            m_idle.pop_back();
            return lease;
        }
    }
    // Opened outside the lock, so other threads can use the pool meanwhile. If this throws, the
    // lease is empty and gives nothing back.
    lease.m_connection = open_connection();
    return lease;
}

void Engine::give_back(std::unique_ptr<Connection> connection, uint64_t generation) {
    // Declared before the lock, hence destroyed after it: a connection turned away is closed with
    // the mutex already released.
    std::unique_ptr<Connection> closing;
    core::MutexLock lock(m_mutex);
    // A connection lent at generation 0 and returned after one dispose() finds generation 1 and is
    // closed. So is one that comes back when eight are already idle.
    if (generation == m_generation && m_idle.size() < MAX_IDLE) {
        m_idle.push_back(std::move(connection));
    } else {
        closing = std::move(connection);
    }
}

void Engine::dispose() {
    // As in give_back(), declared before the lock so that the connections close once it is
    // released.
    std::vector<std::unique_ptr<Connection>> closing;
    core::MutexLock lock(m_mutex);
    closing.swap(m_idle);
    ++m_generation;
}

// ---- session ----------------------------------------------------------------

Session::Session(std::shared_ptr<Engine> engine, Access access)
    : m_engine(std::move(engine)), m_access(access) {}

Session::Session(Session&& other) noexcept
    : m_engine(std::move(other.m_engine)),
      m_access(other.m_access),
      m_lease(std::move(other.m_lease)),
      m_in_transaction(other.m_in_transaction),
      m_hooks(std::move(other.m_hooks)) {
    // Moving a bool only copies it. Cleared here, the session moved from no longer claims a
    // transaction that now belongs to this one.
    other.m_in_transaction = false;
}

Session::~Session() {
    if (m_in_transaction && m_lease) {
        // A connection that could not roll back is closed, so the next user of the pool does not
        // inherit a half-finished transaction. Attached hooks are dropped without running.
        if (!m_lease->rollback())
            m_lease.discard();
    }
}

Connection& Session::connection() {
    // The lease is kept after a commit, so later transactions use the same connection; a new one
    // is taken only at first use or after a discard.
    if (!m_lease)
        m_lease = m_engine->acquire();
    if (!m_in_transaction) {
        m_lease->begin(m_access == Access::write);
        // Set only once begin() has succeeded; if it throws, the next call tries again.
        m_in_transaction = true;
    }
    return *m_lease;
}

void Session::commit() {
    if (m_in_transaction) {
        // If this throws, the flag and the hooks stay as they are, and rollback() or the
        // destructor can still undo the unit.
        m_lease->commit();
        m_in_transaction = false;
    }
    std::vector<std::function<void()>> hooks;
    // Taken out before any runs, so a hook may use this session or attach another hook, which then
    // waits for the next commit.
    hooks.swap(m_hooks);
    for (auto& hook : hooks)
        hook();
}

void Session::rollback() {
    m_hooks.clear();
    if (m_in_transaction) {
        m_in_transaction = false;
        if (!m_lease->rollback())
            m_lease.discard();
    }
}

void Session::after_commit(std::function<void()> hook) {
    m_hooks.push_back(std::move(hook));
}

Rows Session::query(std::string_view sql, const Params& params) {
    Connection& c = connection();
    return c.query(render(dialect(), sql), params);
}

void Session::query_each(std::string_view sql, const Params& params,
                         const std::function<void(const Row&)>& each) {
    Connection& c = connection();
    c.query_each(render(dialect(), sql), params, each);
}

std::optional<Row> Session::query_one(std::string_view sql, const Params& params) {
    // The whole result is read even though one row is kept; a statement that may match many should
    // carry its own LIMIT.
    Rows rows = query(sql, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

int64_t Session::execute(std::string_view sql, const Params& params) {
    Connection& c = connection();
    return c.execute(render(dialect(), sql), params);
}

// The work must not commit or roll back this session: that would end the savepoint, and the
// release below would fail.
void Session::savepoint(const std::function<void()>& work) {
    // The counter gives nested savepoints different names, {savepoint_1} and then {savepoint_2};
    // the braces let render() quote them.
    std::string name = "{savepoint_" + std::to_string(++m_savepoints) + "}";
    execute("SAVEPOINT " + name);
    try {
        work();
    } catch (...) {
        try {
            // Rolling back to a savepoint undoes the changes but leaves it open, so it is released
            // as well.
            execute("ROLLBACK TO SAVEPOINT " + name);
            execute("RELEASE SAVEPOINT " + name);
        } catch (const DatabaseError&) {
            // The first failure is the one to report.
        }
        throw;
    }
    execute("RELEASE SAVEPOINT " + name);
}

int64_t count_rows(Session& session, std::string_view table) {
    const schema::Table& t = schema::table(table);  // only tables of the registry
    // COUNT(*) without grouping gives one row even for an empty table, so the result is used
    // without a check.
    return session.query_one("SELECT COUNT(*) FROM {" + std::string(t.name) + "}")->get<int64_t>(0);
}

SessionFactory::SessionFactory(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {
    if (!m_engine)
        throw std::logic_error("a session factory needs an engine");
}

// ---- meta -------------------------------------------------------------------

std::optional<std::string> get_meta(Session& session, std::string_view key) {
    auto row =
        session.query_one("SELECT {value} FROM {meta} WHERE {key} = ?", {Value{std::string(key)}});
    if (!row)
        return std::nullopt;
    return row->get<std::string>(0);
}

void set_meta(Session& session, std::string_view key, std::string_view value) {
    // Values bind by position: the UPDATE names the value first and the key second, the INSERT
    // below the other way round.
    Params params{Value{std::string(value)}, Value{std::string(key)}};
    if (session.execute("UPDATE {meta} SET {value} = ? WHERE {key} = ?", params) == 0) {
        session.execute("INSERT INTO {meta} ({key}, {value}) VALUES (?, ?)",
                        {Value{std::string(key)}, Value{std::string(value)}});
    }
}

bool delete_meta(Session& session, std::string_view key) {
    return session.execute("DELETE FROM {meta} WHERE {key} = ?", {Value{std::string(key)}}) > 0;
}

// ---- row layer --------------------------------------------------------------

namespace detail {

// std::get relies on make_shape() having matched each field's kind to its column: a value of
// another type would throw std::bad_variant_access, not DataError. Column types without a branch
// here have no limit checked.
void check_value(const schema::Table& table, const schema::Column& column, const Value& value) {
    using schema::Type;
    if (std::holds_alternative<std::monostate>(value)) {
        if (!column.nullable) {
            throw DataError(fmt::format("{}.{} may not be empty (null)", table.name, column.name));
        }
        return;
    }
    if (column.type == Type::text) {
        // With a limit of 10, a text of 9 bytes passes at once; six "é" take 12 bytes, are
        // counted, and pass as 6 characters.
        const auto& text = std::get<std::string>(value);
        // Bytes never number fewer than code points: most texts are
        // decided without counting.
        if (text.size() > static_cast<std::size_t>(column.length) &&
            core::text::length(text) > static_cast<std::size_t>(column.length)) {
            throw DataError(fmt::format("{}.{} holds at most {} characters; this value has {}",
                                        table.name, column.name, column.length,
                                        core::text::length(text)));
        }
    } else if (column.type == Type::integer) {
        // This matters most for 64-bit fields that refer to another table's id, since fits() lets
        // them stand on 32-bit columns.
        int64_t v = std::get<int64_t>(value);
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            throw DataError(fmt::format("{}.{} holds a 32-bit whole number; {} is out of range",
                                        table.name, column.name, v));
        }
    } else if (column.type == Type::real) {
        // Databases disagree on such numbers; SQLite, for one, stores a NaN as null.
        if (!std::isfinite(std::get<double>(value)))
            throw DataError(fmt::format("{}.{} cannot hold an infinite or undefined number",
                                        table.name, column.name));
    }
}

namespace {

bool fits(FieldKind kind, const schema::Column& c) {
    using schema::Type;
    switch (kind) {
        case FieldKind::int32:
            return c.type == Type::integer;
        case FieldKind::int64:
            // ids and the columns referring to them are held 64 bits wide
            return c.type == Type::big || (c.type == Type::integer && !c.references.empty());
        case FieldKind::real:
            return c.type == Type::real;
        case FieldKind::boolean:
            return c.type == Type::boolean;
        case FieldKind::text:
            return c.type == Type::text || c.type == Type::long_text;
        case FieldKind::date:
            return c.type == Type::date;
        case FieldKind::time:
            return c.type == Type::time;
    }
    return false;
}

// A name as the SQL templates mark it, for render() to quote per dialect.
std::string braced(std::string_view name) {
    // In a format string doubled braces stand for literal ones, so "name" becomes "{name}".
    return fmt::format("{{{}}}", name);
}

}  // namespace

// The shape keeps pointers into the registry's table and columns, which must stay in place as long
// as the shape is used. For a table without an id, Session::update() and remove() take the key
// from the first field, so the key column must come first.
RowShape make_shape(std::string_view table_name, const std::vector<FieldInfo>& fields) {
    RowShape shape;
    shape.table = &schema::table(table_name);
    const schema::Table& t = *shape.table;
    if (fields.size() != t.columns.size())
        throw std::logic_error("the record of " + std::string(table_name) +
                               " does not have the table's columns");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const schema::Column& c = t.columns[i];
        if (fields[i].name != c.name || fields[i].optional != c.nullable ||
            !fits(fields[i].kind, c)) {
            throw std::logic_error("the record of " + std::string(table_name) + " has " +
                                   std::string(fields[i].name) +
                                   " where the table has a different " + std::string(c.name));
        }
        shape.columns.push_back(&t.columns[i]);
        if (t.columns[i].is_key)
            shape.key = &t.columns[i];
    }
    // Without either, the UPDATE and DELETE below would have nothing to find their row by.
    if (!t.has_id && !shape.key)
        throw std::logic_error("the table " + std::string(table_name) + " has no key");

    for (Dialect d : {Dialect::sqlite, Dialect::postgresql, Dialect::mysql}) {
        // The dialect's enum value is the index into the statement arrays, and Session uses the
        // same cast to pick one; the values must stay within 0 to 2.
        int k = static_cast<int>(d);
        std::string names, marks, sets, select;
        // For columns a and b this builds "{a}, {b}", "?, ?" and "{a} = ?, {b} = ?", in field
        // order, the order in which row_params() lists the values.
        for (const schema::Column* c : shape.columns) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
                sets += ", ";
                select += ", ";
            }
            names += braced(c->name);
            marks += "?";
            sets += braced(c->name) + " = ?";
            select += braced(c->name);
        }
        std::string key = t.has_id ? "{id}" : braced(shape.key->name);
        std::string table = braced(t.name);
        shape.insert_sql[k] =
            render(d, "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")");
        // The key's mark comes last, which is why Session::update() appends the key after the
        // column values.
        shape.update_sql[k] =
            render(d, "UPDATE " + table + " SET " + sets + " WHERE " + key + " = ?");
        shape.delete_sql[k] = render(d, "DELETE FROM " + table + " WHERE " + key + " = ?");
        // The id is selected ahead of the columns because Session::all() reads it first and then
        // the fields in turn.
        shape.select_sql[k] = render(
            d, "SELECT " + (t.has_id ? "{id}, " : std::string()) + select + " FROM " + table);
    }
    return shape;
}

}  // namespace detail

}  // namespace corvane::store
