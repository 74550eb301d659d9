#pragma once
// The built-in database: connections to one SQLite file.

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

#include "store/database.hpp"
#include "store/sqlite.hpp"

namespace corvane::store {

// One connection to a SQLite file. Keeps its prepared statements for reuse.
class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite::DbHandle db) : m_db(std::move(db)) {}

    Dialect dialect() const override { return Dialect::sqlite; }
    void begin(bool write) override;
    void commit() override;
    bool rollback() noexcept override;
    Rows query(const std::string& sql, std::span<const Value> params) override;
    void query_each(const std::string& sql, std::span<const Value> params,
                    const std::function<void(const Row&)>& each) override;
    int64_t execute(const std::string& sql, std::span<const Value> params) override;
    int64_t insert(const std::string& sql, std::span<const Value> params) override;
    std::vector<std::string> table_names() override;
    std::vector<std::string> column_names(std::string_view table) override;
    std::vector<std::string> index_names() override;

    sqlite3* handle() const { return m_db.get(); }

private:
    // A statement being run; reset when it ends.
    class Bound;
    // The prepared statement for `sql`, from the cache or made now.
    sqlite3_stmt* statement(const std::string& sql);
    void bind(Bound& bound, std::span<const Value> params);

    static constexpr std::size_t MAX_CACHED = 200;
    sqlite::DbHandle m_db;
    std::unordered_map<std::string, sqlite::StmtHandle> m_statements;
    bool m_write = true;
};

// How long a connection waits for another's lock before it is refused.
inline constexpr int BUSY_WAIT_MS = 5000;

// The pool of connections to one SQLite file. Each new connection gets, in
// this order, "PRAGMA foreign_keys=ON", "PRAGMA journal_mode=WAL" (not when
// only reading) and "PRAGMA busy_timeout" of BUSY_WAIT_MS; the busy wait is
// also set before the first pragma so that switching a new file to the
// write-ahead log waits for another process doing the same.
class SqliteEngine final : public Engine {
public:
    SqliteEngine(std::filesystem::path path, sqlite::OpenMode mode);
    const std::filesystem::path& path() const { return m_path; }
    sqlite::OpenMode mode() const { return m_mode; }

protected:
    std::unique_ptr<Connection> open_connection() override;

private:
    std::filesystem::path m_path;
    sqlite::OpenMode m_mode;
};

}  // namespace corvane::store
