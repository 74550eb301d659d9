/*
 * Opens a PostgreSQL or MySQL connection by dialect and, when TLS is asked for, hands it over only
 * if the session reports itself encrypted.
 */
#include "store/server_connect.hpp"

#include "core/error.hpp"
#include "store/mysql.hpp"
#include "store/postgres.hpp"
#include "store/servers.hpp"

namespace corvane::store {

void require_encryption(std::unique_ptr<Connection>& connection) {
    // Stays false for a null pointer or another connection class, so those are refused too.
    bool encrypted = false;
    if (auto* pg = dynamic_cast<PostgresConnection*>(connection.get()))
        encrypted = pg->encrypted();
    else if (auto* my = dynamic_cast<MysqlConnection*>(connection.get()))
        encrypted = my->encrypted();
    if (!encrypted) {
        connection.reset();
        throw core::ConfigError(NOT_ENCRYPTED);
    }
}

}  // namespace corvane::store

corvane::store::Connection* corvane_connect_server(const corvane::store::ServerParams& params) {
    using corvane::store::Dialect;
    std::unique_ptr<corvane::store::Connection> connection;
    if (params.dialect == Dialect::postgresql)
        connection = corvane::store::connect_postgres(params);
    else
        connection = corvane::store::connect_mysql(params);
    if (params.tls)
        corvane::store::require_encryption(connection);
    // Ownership passes to the caller, who must delete the connection.
    return connection.release();
}
