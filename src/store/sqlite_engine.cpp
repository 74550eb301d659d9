/*
 * Runs SQL for the store on one SQLite connection, reusing prepared statements from a cache keyed
 * by their text. Queries and changes take the same path: statement finds or prepares the SQL, bind
 * attaches the values, and a Bound steps it and readies it for its next use when the scope ends.
 * begin, commit and rollback set m_write, which statement checks to refuse changes inside a unit
 * of work opened for reading. SqliteEngine opens each connection and applies its settings before
 * handing it out.
 */
#include "store/sqlite_engine.hpp"

#include <chrono>
#include <stdexcept>

#include "core/clock.hpp"

namespace corvane::store {

namespace {

// Two programs switching one new file to the write-ahead log at once: each
// holds a shared lock while it asks for the exclusive one, so SQLite gives
// one of them "database is locked" at once rather than waiting (waiting
// could never end). No transaction is open yet, so trying again is safe.
void switch_to_wal(sqlite3* db) {
    // At least one attempt is made, and once the time is up the last BusyError passes on. A file
    // already in this mode is left as it is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(BUSY_WAIT_MS);
    for (;;) {
        try {
            sqlite::exec(db, "PRAGMA journal_mode=WAL");
            return;
        } catch (const BusyError&) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw;
            sqlite3_sleep(5);
        }
    }
}

}  // namespace

class SqliteConnection::Bound {
public:
    Bound(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    // The statement stays in the cache, so it must not keep a read open or hold on to values.
    // Bindings point into the caller's values and into scratch; this body runs before scratch is
    // destroyed, so they are cleared while the texts still exist. It runs on exceptions too.
    ~Bound() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

    // True while a row is ready.
    bool step() {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        sqlite::fail(m_db, rc);
    }
    sqlite3_stmt* get() const { return m_stmt; }
    // Texts made for days and times must live until the statement has run.
    std::vector<std::string> scratch;

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
};

// The cache owns the returned statement, so the pointer lasts only until the cache is next
// emptied.
sqlite3_stmt* SqliteConnection::statement(const std::string& sql) {
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        // A full cache is emptied whole, with no record of which statements are used most; the
        // next use of each prepares it again.
        if (m_statements.size() >= MAX_CACHED)
            m_statements.clear();
        found = m_statements.emplace(sql, sqlite::prepare(m_db.get(), sql)).first;
    }
    sqlite3_stmt* stmt = found->second.get();
    // SQLite itself judges whether the compiled statement writes, so the SQL text is not
    // inspected. BEGIN, COMMIT and ROLLBACK go straight to SQLite and do not pass this check.
    if (!m_write && !sqlite3_stmt_readonly(stmt))
        throw std::logic_error("a unit of work opened for reading cannot change the database");
    return stmt;
}

void SqliteConnection::bind(Bound& bound, std::span<const Value> params) {
    sqlite3_stmt* stmt = bound.get();
    // SQLite would treat a value left unbound as NULL without complaint, so a wrong count is
    // stopped here as a programming error.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt)) != params.size())
        throw std::logic_error(std::string("the statement takes another number of values: ") +
                               sqlite3_sql(stmt));
    // Space for the largest possible number of texts is taken at once. If the vector grew later,
    // short strings would move with their characters inside them, and addresses already bound
    // would dangle.
    bound.scratch.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1, while params starts at 0.
        int at = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    return sqlite3_bind_null(stmt, at);
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    return sqlite3_bind_int64(stmt, at, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    return sqlite3_bind_double(stmt, at, v);
                } else if constexpr (std::is_same_v<V, bool>) {
                    // SQLite has no boolean type, so a bool is stored as 1 or 0 and read_row gives
                    // it back as int64_t.
                    return sqlite3_bind_int(stmt, at, v ? 1 : 0);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    // STATIC means SQLite makes no copy, so params must outlive the Bound. An
                    // empty string still has a non-null address and is therefore bound as empty
                    // text, not NULL.
                    return sqlite3_bind_text64(stmt, at, v.data(), v.size(), SQLITE_STATIC,
                                               SQLITE_UTF8);
                } else {
                    if constexpr (std::is_same_v<V, Date>) {
                        bound.scratch.push_back(format_date(v));
                    } else {
                        bound.scratch.push_back(core::format_stored_time(v));
                    }
                    const std::string& text = bound.scratch.back();
                    return sqlite3_bind_text64(stmt, at, text.data(), text.size(), SQLITE_STATIC,
                                               SQLITE_UTF8);
                }
            },
            params[i]);
        if (rc != SQLITE_OK)
            sqlite::fail(m_db.get(), rc);
    }
}

void SqliteConnection::begin(bool write) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through, when a read would have to turn into a write. m_write changes only once
    // BEGIN has succeeded.
    sqlite::exec(m_db.get(), write ? "BEGIN IMMEDIATE" : "BEGIN");
    m_write = write;
}

void SqliteConnection::commit() {
    // A COMMIT that fails throws before m_write is touched, leaving the unit's mode in place for
    // the rollback.
    sqlite::exec(m_db.get(), "COMMIT");
    m_write = true;
}

bool SqliteConnection::rollback() noexcept {
    m_write = true;
    // Autocommit is on exactly when no transaction is open; a ROLLBACK sent then would be an
    // error.
    if (sqlite3_get_autocommit(m_db.get()))
        return true;  // SQLite already rolled back after an error
    return sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
}

namespace {

// The statement's current row into `row`, its texts' buffers reused.
void read_row(sqlite3_stmt* stmt, int columns, Row& row) {
    row.values.resize(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        Value& value = row.values[static_cast<std::size_t>(i)];
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                value = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
                break;
            case SQLITE_FLOAT:
                value = sqlite3_column_double(stmt, i);
                break;
            case SQLITE_NULL:
                value = std::monostate{};
                break;
            default: {
                // Text and blobs both land here. The text is asked for before its size, because
                // fetching it may convert the value and change the byte count. An empty blob gives
                // a null pointer, replaced below. Taking the size from SQLite keeps zero bytes
                // inside a value.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
                if (!text)
                    text = "";
                if (auto* kept = std::get_if<std::string>(&value))
                    kept->assign(text, size);
                else
                    value = std::string(text, size);
            }
        }
    }
}

}  // namespace

Rows SqliteConnection::query(const std::string& sql, std::span<const Value> params) {
    Bound bound(m_db.get(), statement(sql));
    bind(bound, params);
    sqlite3_stmt* stmt = bound.get();
    Rows rows;
    int columns = sqlite3_column_count(stmt);
    while (bound.step()) {
        Row row;
        read_row(stmt, columns, row);
        rows.push_back(std::move(row));
    }
    return rows;
}

// One Row serves the whole result, so memory does not grow with the number of rows. `each` must
// copy whatever it wants to keep, as the next step overwrites it; an exception from it ends the
// query.
void SqliteConnection::query_each(const std::string& sql, std::span<const Value> params,
                                  const std::function<void(const Row&)>& each) {
    Bound bound(m_db.get(), statement(sql));
    bind(bound, params);
    sqlite3_stmt* stmt = bound.get();
    int columns = sqlite3_column_count(stmt);
    Row row;
    while (bound.step()) {
        read_row(stmt, columns, row);
        each(row);
    }
}

int64_t SqliteConnection::execute(const std::string& sql, std::span<const Value> params) {
    Bound bound(m_db.get(), statement(sql));
    bind(bound, params);
    // Stepping to the end completes the statement; rows it returns are dropped. The count below is
    // that of the latest INSERT, UPDATE or DELETE, so other kinds of statement leave the earlier
    // number standing.
    while (bound.step()) {
    }
    return sqlite3_changes64(m_db.get());
}

int64_t SqliteConnection::insert(const std::string& sql, std::span<const Value> params) {
    execute(sql, params);
    // The id belongs to the connection, not to the statement: when nothing was inserted, it is
    // still that of an earlier insert.
    return sqlite3_last_insert_rowid(m_db.get());
}

std::vector<std::string> SqliteConnection::table_names() {
    Rows rows = query("SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\" = ? ORDER BY \"name\"",
                      std::vector<Value>{Value{std::string("table")}});
    std::vector<std::string> names;
    for (const Row& r : rows) {
        auto name = r.get<std::string>(0);
        // Leaves out SQLite's own tables, such as sqlite_sequence.
        if (name.rfind("sqlite_", 0) != 0)
            names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> SqliteConnection::column_names(std::string_view table) {
    Rows rows = query("SELECT \"name\" FROM pragma_table_info(?) ORDER BY \"cid\"",
                      std::vector<Value>{Value{std::string(table)}});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    return names;
}

std::vector<std::string> SqliteConnection::index_names() {
    // Unlike table_names, this keeps SQLite's own entries, such as the sqlite_autoindex_ ones made
    // for unique constraints.
    Rows rows = query("SELECT \"name\" FROM \"sqlite_master\" WHERE \"type\" = ?",
                      std::vector<Value>{Value{std::string("index")}});
    std::vector<std::string> names;
    for (const Row& r : rows)
        names.push_back(r.get<std::string>(0));
    return names;
}

// The base is initialised first, so `path` is read for the address before it is moved into m_path.
SqliteEngine::SqliteEngine(std::filesystem::path path, sqlite::OpenMode mode)
    : Engine("sqlite:///" + path.string(), Dialect::sqlite),
      m_path(std::move(path)),
      m_mode(mode) {}

std::unique_ptr<Connection> SqliteEngine::open_connection() {
    sqlite::DbHandle db = sqlite::open(m_path, m_mode);
    // Set before the first statement, so that the settings below already wait for a lock.
    sqlite3_busy_timeout(db.get(), BUSY_WAIT_MS);
    // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
    // it is made on each new connection before any begin.
    sqlite::exec(db.get(), "PRAGMA foreign_keys=ON");
    // Changing the journal mode writes to the file, so the two modes that only read skip it.
    if (m_mode == sqlite::OpenMode::create || m_mode == sqlite::OpenMode::existing)
        switch_to_wal(db.get());
    sqlite::exec(db.get(), "PRAGMA busy_timeout=" + std::to_string(BUSY_WAIT_MS));
    return std::make_unique<SqliteConnection>(std::move(db));
}

}  // namespace corvane::store
