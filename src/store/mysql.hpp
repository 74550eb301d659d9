#pragma once
// MySQL and MariaDB through MariaDB Connector/C: prepared statements with
// bound values, one MYSQL handle per connection, always over TCP.

#include <memory>
#include <string>
#include <unordered_map>

#include <mysql.h>

#include "store/database.hpp"
#include "store/server_params.hpp"

namespace corvane::store {

namespace my {
struct HandleDeleter {
    void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
struct StmtDeleter {
    void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
struct ResultDeleter {
    void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using Handle = std::unique_ptr<MYSQL, HandleDeleter>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtDeleter>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultDeleter>;
}  // namespace my

class MysqlConnection final : public Connection {
public:
    explicit MysqlConnection(my::Handle handle) : m_handle(std::move(handle)) {}
    ~MysqlConnection() override;

    Dialect dialect() const override { return Dialect::mysql; }
    void begin(bool write) override;
    void commit() override;
    bool rollback() noexcept override;
    Rows query(const std::string& sql, std::span<const Value> params) override;
    int64_t execute(const std::string& sql, std::span<const Value> params) override;
    int64_t insert(const std::string& sql, std::span<const Value> params) override;
    std::vector<std::string> table_names() override;
    std::vector<std::string> column_names(std::string_view table) override;
    std::vector<std::string> index_names() override;

    // Whether this end of the connection is a TLS socket (the client
    // library's own state, not what the server says).
    bool encrypted() const { return mysql_get_ssl_cipher(m_handle.get()) != nullptr; }

private:
    MYSQL_STMT* statement(const std::string& sql);
    // Runs the statement; gives its rows when `rows` is set.
    MYSQL_STMT* run(const std::string& sql, std::span<const Value> params, Rows* rows);
    void simple(const char* sql);

    static constexpr std::size_t MAX_CACHED = 200;
    my::Handle m_handle;
    std::unordered_map<std::string, my::StmtHandle> m_statements;
};

// Opens a connection with `params`; a failure to connect throws
// DatabaseError with the client library's message. Does not check
// encryption.
std::unique_ptr<MysqlConnection> connect_mysql(const ServerParams& params);

}  // namespace corvane::store
