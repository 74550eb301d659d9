#pragma once
// The database layer every part of the program uses: values, rows, pooled
// connections (`Engine`), units of work (`Session`) and the factory that
// opens them (`SessionFactory`), the same on SQLite and the servers.
//
// Statements are written once with {identifier} for every name and "?" for
// every value (see render() in dialect.hpp); every value is bound, never
// put into the text.
//
// The row layer maps the record types of tables.hpp: every table's record
// has `TABLE` (its name) and `each(row, f)`, which hands f each column's
// name and field in the table's order. Text limits and 32-bit columns are
// checked here, in code points, so every database refuses the same values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/mutex.hpp"
#include "core/words.hpp"
#include "store/dialect.hpp"
#include "store/errors.hpp"
#include "store/schema.hpp"

namespace corvane::store {

using Date = std::chrono::year_month_day;
using TimePoint = core::TimePoint;

// One value bound to a statement or read from a row. A bool, a day and a
// time are kept apart so each database can store them in its own way.
using Value = std::variant<std::monostate, int64_t, double, std::string, bool, Date, TimePoint>;
using Params = std::vector<Value>;

// Conversions between field types and values. Reading a value that cannot
// be the field's type (text where a number is wanted, a badly written time,
// a word its set does not have) throws DataError. A closed word set
// (core/words.hpp) is held as its word.
Value to_value(int v);
Value to_value(int64_t v);
Value to_value(double v);
Value to_value(bool v);
Value to_value(const std::string& v);
Value to_value(const Date& v);
Value to_value(const TimePoint& v);
template <core::WordSet E>
Value to_value(E v) {
    return Value{std::string(core::word(v))};
}
template <typename T>
Value to_value(const std::optional<T>& v) {
    return v ? to_value(*v) : Value{};
}

void from_value(const Value& v, int& out);
void from_value(const Value& v, int64_t& out);
void from_value(const Value& v, double& out);
void from_value(const Value& v, bool& out);
void from_value(const Value& v, std::string& out);
void from_value(const Value& v, Date& out);
void from_value(const Value& v, TimePoint& out);
namespace detail {
[[noreturn]] void unknown_word(std::string_view word);
}
// The value of a stored word, in a column or in stored text (a run's
// details, the audit log): DataError when its set does not have it.
template <core::WordSet E>
E stored_word(std::string_view text) {
    std::optional<E> known = core::from_word<E>(text);
    if (!known)
        detail::unknown_word(text);
    return *known;
}
template <core::WordSet E>
void from_value(const Value& v, E& out) {
    std::string text;
    from_value(v, text);
    out = stored_word<E>(text);
}
template <typename T>
void from_value(const Value& v, std::optional<T>& out) {
    if (std::holds_alternative<std::monostate>(v)) {
        out.reset();
    } else {
        T inner{};
        from_value(v, inner);
        out = std::move(inner);
    }
}

// "YYYY-MM-DD", the stored form of a day on SQLite.
std::string format_date(const Date& d);
std::optional<Date> parse_date(std::string_view text);

// One row of a query's result.
struct Row {
    std::vector<Value> values;

    bool is_null(std::size_t i) const {
        return std::holds_alternative<std::monostate>(values.at(i));
    }
    template <typename T>
    T get(std::size_t i) const {
        T out{};
        from_value(values.at(i), out);
        return out;
    }
};
using Rows = std::vector<Row>;

// One open connection to a database. Used by one thread at a time (the
// session holding it); made by an Engine.
class Connection {
public:
    virtual ~Connection() = default;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    virtual Dialect dialect() const = 0;

    // Starts a transaction. A writing one takes the database's write lock
    // at once (BEGIN IMMEDIATE on SQLite), so a unit that reads and then
    // writes never finds its snapshot out of date at its first write; a
    // reading one refuses statements that change anything.
    virtual void begin(bool write) = 0;
    virtual void commit() = 0;
    // Never throws; false when the connection is no longer usable.
    virtual bool rollback() noexcept = 0;

    // Rendered statements (dialect.hpp) with their values.
    virtual Rows query(const std::string& sql, std::span<const Value> params) = 0;
    // query()'s rows handed to `each` one at a time, in order; a row holds
    // only during the call, which must run no statement on this
    // connection. This form reads them all first; a connection that can
    // step through a result reads each as it is handed on.
    virtual void query_each(const std::string& sql, std::span<const Value> params,
                            const std::function<void(const Row&)>& each);
    // The number of rows changed.
    virtual int64_t execute(const std::string& sql, std::span<const Value> params) = 0;
    // Runs an INSERT into a table with an `id` and gives the new row's id.
    virtual int64_t insert(const std::string& sql, std::span<const Value> params) = 0;

    // The names of the tables and of one table's columns as they stand.
    virtual std::vector<std::string> table_names() = 0;
    virtual std::vector<std::string> column_names(std::string_view table) = 0;
    // The names of every index of the database's tables (the current schema
    // on a server).
    virtual std::vector<std::string> index_names() = 0;
};

// A pool of connections to one database, shared by the threads of its
// owner. dispose() closes every idle connection at once, and every
// connection in use when it is handed back; the engine stays usable and
// opens new connections afterwards.
class Engine : public std::enable_shared_from_this<Engine> {
public:
    Engine(std::string url, Dialect dialect) : m_url(std::move(url)), m_dialect(dialect) {}
    virtual ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The URL it was made for; it may hold a password, so never log or show
    // it (describe() in connection.hpp gives the form for people).
    const std::string& url() const { return m_url; }
    Dialect dialect() const { return m_dialect; }

    // A connection lent from the pool (or newly opened); given back when the
    // lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        Connection& operator*() const { return *m_connection; }
        Connection* operator->() const { return m_connection.get(); }
        explicit operator bool() const { return m_connection != nullptr; }
        // Closes the connection instead of handing it back (after a failure
        // that may have left it in an unknown state).
        void discard() { m_connection.reset(); }

    private:
        friend class Engine;
        std::shared_ptr<Engine> m_engine;
        std::unique_ptr<Connection> m_connection;
        uint64_t m_generation = 0;
    };
    Lease acquire();

    void dispose();

protected:
    virtual std::unique_ptr<Connection> open_connection() = 0;

private:
    friend struct EngineTestAccess;  // the tests' view of the pool (tests/support)

    void give_back(std::unique_ptr<Connection> connection, uint64_t generation);

    static constexpr std::size_t MAX_IDLE = 8;
    std::string m_url;
    Dialect m_dialect;
    mutable core::Mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle GUARDED_BY(m_mutex);
    uint64_t m_generation GUARDED_BY(m_mutex) = 0;
};

namespace detail {
template <typename T>
struct RowInfo;
}

// One unit of work. Its transaction starts at its first statement and ends
// at commit() or rollback(); after a commit the next statement starts a new
// one. Destroying it without a commit rolls back. Every statement runs at
// once inside the transaction, so queries see the unit's own additions.
// Rows it returns are plain values and stay usable afterwards. A session
// belongs to one thread at a time. Database failures throw DatabaseError
// (or a kind of it).
class Session {
public:
    enum class Access { write, read };

    Session(std::shared_ptr<Engine> engine, Access access);
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Dialect dialect() const { return m_engine->dialect(); }

    // Commits, then runs the code attached with after_commit, in the order
    // attached, on this thread. Committing with no transaction open only
    // runs them. Code that throws stops the rest (which are dropped); its
    // exception passes on, the commit having been made.
    void commit();
    // Rolls back and drops the attached code.
    void rollback();
    // Code to run once after the next successful commit.
    void after_commit(std::function<void()> hook);

    // Statements written as render() expects.
    Rows query(std::string_view sql, const Params& params = {});
    std::optional<Row> query_one(std::string_view sql, const Params& params = {});
    // query() for reading once through many rows: each is handed to `each`
    // as it is read, holds only during the call, and `each` must not use
    // this session. What `each` throws ends the reading and passes on.
    void query_each(std::string_view sql, const Params& params,
                    const std::function<void(const Row&)>& each);
    int64_t execute(std::string_view sql, const Params& params = {});

    // The row layer. insert() fills the row's id and every unset default
    // time (a time column left at TimePoint{}) with the current time.
    template <typename T>
    void insert(T& row);
    // Inserts the row unless one like it is already there (a unique
    // constraint refuses it); false then, and the unit goes on unharmed on
    // every database (the attempt runs inside a savepoint).
    template <typename T>
    bool insert_new(T& row);
    // Writes every column of the row found by its key (id; `key` for meta).
    template <typename T>
    void update(const T& row);
    // Deletes the row by its key; true when one was deleted.
    template <typename T>
    bool remove(const T& row);
    template <typename T>
    std::optional<T> get(int64_t id);
    // Rows of T's table; `clause` (WHERE, ORDER BY, LIMIT ...) follows
    // "SELECT ... FROM table".
    template <typename T>
    std::vector<T> all(std::string_view clause = {}, const Params& params = {});
    template <typename T>
    std::optional<T> first(std::string_view clause = {}, const Params& params = {});

    // Runs `work` inside a savepoint: when it throws, what it changed is
    // undone, the rest of the unit stays, and the exception passes on. (On
    // PostgreSQL a failed statement spoils the whole transaction otherwise.)
    void savepoint(const std::function<void()>& work);

    // The connection with this unit's transaction open (for the migration
    // and the database-specific operations of connection.hpp).
    Connection& connection();

private:
    template <typename T>
    Params row_params(const T& row);

    std::shared_ptr<Engine> m_engine;
    Access m_access;
    Engine::Lease m_lease;
    bool m_in_transaction = false;
    std::vector<std::function<void()>> m_hooks;
    int m_savepoints = 0;
};

// Opens units of work on one database whose tables stand at the current
// schema. Copies share one engine; safe to use from several threads.
class SessionFactory {
public:
    explicit SessionFactory(std::shared_ptr<Engine> engine);

    // A unit of work that may write (on SQLite its transaction begins with
    // BEGIN IMMEDIATE, waiting up to the busy wait for another writer).
    Session operator()() const { return Session(m_engine, Session::Access::write); }
    // A unit of work that only reads; it never waits for writers.
    Session reading() const { return Session(m_engine, Session::Access::read); }

    // Closes every pooled connection (see Engine::dispose).
    void dispose() const { m_engine->dispose(); }

    Engine& engine() const { return *m_engine; }
    const std::shared_ptr<Engine>& engine_ptr() const { return m_engine; }
    Dialect dialect() const { return m_engine->dialect(); }

private:
    std::shared_ptr<Engine> m_engine;
};

// The number of rows in a table of the registry.
int64_t count_rows(Session& session, std::string_view table);

// The `meta` table's values.
std::optional<std::string> get_meta(Session& session, std::string_view key);
// Inserts the row when absent, else updates its value.
void set_meta(Session& session, std::string_view key, std::string_view value);
// True when a row was deleted.
bool delete_meta(Session& session, std::string_view key);

// ---- the row layer ---------------------------------------------------------

namespace detail {

// Throws DataError when `value` does not fit `column` (text over its limit in
// code points, a 32-bit column out of range, null in a NOT NULL column).
void check_value(const schema::Table& table, const schema::Column& column, const Value& value);

// What the row layer knows of one record type, worked out once: its table,
// the column of each field (checked against the registry), and its
// statements on each dialect.
struct RowShape {
    const schema::Table* table = nullptr;
    std::vector<const schema::Column*> columns;  // in field order
    const schema::Column* key = nullptr;         // none: `id`
    std::string insert_sql[3];
    std::string update_sql[3];
    std::string delete_sql[3];
    std::string select_sql[3];  // "SELECT cols FROM table"
};
enum class FieldKind { int32, int64, real, boolean, text, date, time };
struct FieldInfo {
    std::string_view name;
    FieldKind kind;
    bool optional;
};
// Checks the fields against the registry's table (names, order, types and
// nullability); a record that differs is a fault of the program
// (std::logic_error).
RowShape make_shape(std::string_view table, const std::vector<FieldInfo>& fields);

template <typename F>
struct FieldTraits;
template <typename F>
struct FieldTraits<std::optional<F>> {
    static constexpr FieldKind kind = FieldTraits<F>::kind;
    static constexpr bool optional = true;
};
#define CORVANE_FIELD_KIND(T, K)                \
    template <>                                 \
    struct FieldTraits<T> {                     \
        static constexpr FieldKind kind = K;    \
        static constexpr bool optional = false; \
    };
CORVANE_FIELD_KIND(int, FieldKind::int32)
CORVANE_FIELD_KIND(int64_t, FieldKind::int64)
CORVANE_FIELD_KIND(double, FieldKind::real)
CORVANE_FIELD_KIND(bool, FieldKind::boolean)
CORVANE_FIELD_KIND(std::string, FieldKind::text)
CORVANE_FIELD_KIND(Date, FieldKind::date)
CORVANE_FIELD_KIND(TimePoint, FieldKind::time)
#undef CORVANE_FIELD_KIND
template <core::WordSet E>
struct FieldTraits<E> {
    static constexpr FieldKind kind = FieldKind::text;
    static constexpr bool optional = false;
};

template <typename T>
constexpr bool has_id = requires(T t) {
    t.id;
};

template <typename T>
struct RowInfo {
    static const RowShape& shape() {
        static const RowShape s = [] {
            std::vector<FieldInfo> fields;
            T probe{};
            T::each(probe, [&](std::string_view name, auto& field) {
                using Traits = FieldTraits<std::remove_cvref_t<decltype(field)>>;
                fields.push_back({name, Traits::kind, Traits::optional});
            });
            return make_shape(T::TABLE, fields);
        }();
        return s;
    }
};

template <typename F>
constexpr bool is_time = std::is_same_v<std::remove_cvref_t<F>, TimePoint>;

}  // namespace detail

template <typename T>
Params Session::row_params(const T& row) {
    const detail::RowShape& shape = detail::RowInfo<T>::shape();
    Params params;
    params.reserve(shape.columns.size() + 1);
    std::size_t i = 0;
    T::each(row, [&](std::string_view, const auto& field) {
        Value v = to_value(field);
        detail::check_value(*shape.table, *shape.columns[i++], v);
        params.push_back(std::move(v));
    });
    return params;
}

template <typename T>
void Session::insert(T& row) {
    const detail::RowShape& shape = detail::RowInfo<T>::shape();
    std::size_t i = 0;
    T::each(row, [&](std::string_view, auto& field) {
        if constexpr (detail::is_time<decltype(field)>) {
            if (shape.columns[i]->default_now && field == TimePoint{})
                field = core::utcnow();
        }
        ++i;
    });
    Params params = row_params(row);
    const std::string& sql = shape.insert_sql[static_cast<int>(dialect())];
    if constexpr (detail::has_id<T>) {
        row.id = connection().insert(sql, params);
    } else {
        connection().execute(sql, params);
    }
}

template <typename T>
bool Session::insert_new(T& row) {
    try {
        savepoint([&] { insert(row); });
        return true;
    } catch (const UniqueViolation&) {
        return false;
    }
}

template <typename T>
void Session::update(const T& row) {
    const detail::RowShape& shape = detail::RowInfo<T>::shape();
    Params params = row_params(row);
    if constexpr (detail::has_id<T>) {
        params.push_back(to_value(row.id));
    } else {
        params.push_back(params.at(0));  // the key is the first column
    }
    connection().execute(shape.update_sql[static_cast<int>(dialect())], params);
}

template <typename T>
bool Session::remove(const T& row) {
    const detail::RowShape& shape = detail::RowInfo<T>::shape();
    Value key;
    if constexpr (detail::has_id<T>) {
        key = to_value(row.id);
    } else {
        key = row_params(row).at(0);
    }
    Params params{key};
    return connection().execute(shape.delete_sql[static_cast<int>(dialect())], params) > 0;
}

template <typename T>
std::vector<T> Session::all(std::string_view clause, const Params& params) {
    const detail::RowShape& shape = detail::RowInfo<T>::shape();
    std::string sql = shape.select_sql[static_cast<int>(dialect())];
    if (!clause.empty()) {
        sql += ' ';
        sql += render(dialect(), clause);
    }
    Rows rows = connection().query(sql, params);
    std::vector<T> out;
    out.reserve(rows.size());
    for (const Row& r : rows) {
        T item{};
        std::size_t i = 0;
        if constexpr (detail::has_id<T>)
            from_value(r.values.at(i++), item.id);
        T::each(item, [&](std::string_view, auto& field) { from_value(r.values.at(i++), field); });
        out.push_back(std::move(item));
    }
    return out;
}

template <typename T>
std::optional<T> Session::first(std::string_view clause, const Params& params) {
    std::string limited(clause);
    limited += " LIMIT 1";
    std::vector<T> rows = all<T>(limited, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

template <typename T>
std::optional<T> Session::get(int64_t id) {
    static_assert(detail::has_id<T>, "get() needs a table with an id");
    return first<T>("WHERE {id} = ?", {Value{id}});
}

}  // namespace corvane::store
