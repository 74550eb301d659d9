#pragma once
// PostgreSQL through libpq: one connection per PGconn, statements sent with
// their values as separate parameters, results turned into Values by the
// column's type.

#include <memory>
#include <string>

#include <libpq-fe.h>

#include "store/database.hpp"
#include "store/server_params.hpp"

namespace corvane::store {

namespace pg {
struct ConnDeleter {
    void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnDeleter>;
using ResultHandle = std::unique_ptr<PGresult, ResultDeleter>;
}  // namespace pg

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(pg::ConnHandle conn) : m_conn(std::move(conn)) {}

    Dialect dialect() const override { return Dialect::postgresql; }
    void begin(bool write) override;
    void commit() override;
    bool rollback() noexcept override;
    Rows query(const std::string& sql, std::span<const Value> params) override;
    int64_t execute(const std::string& sql, std::span<const Value> params) override;
    int64_t insert(const std::string& sql, std::span<const Value> params) override;
    std::vector<std::string> table_names() override;
    std::vector<std::string> column_names(std::string_view table) override;
    std::vector<std::string> index_names() override;

    // Whether this end of the connection speaks TLS (libpq's own state).
    bool encrypted() const { return PQsslInUse(m_conn.get()) == 1; }

private:
    pg::ResultHandle exec(const std::string& sql, std::span<const Value> params);
    pg::ResultHandle run(const std::string& sql, std::span<const Value> params);
    pg::ConnHandle m_conn;
    bool m_in_transaction = false;
};

// Opens a connection with `params`; a failure to connect throws
// DatabaseError with libpq's message. Does not check encryption.
std::unique_ptr<PostgresConnection> connect_postgres(const ServerParams& params);

}  // namespace corvane::store
