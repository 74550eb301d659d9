#pragma once
// Connections to database servers through their client libraries
// (libpq, MariaDB Connector/C), which bring LDAP, Kerberos and a second TLS
// stack with them: a part of its own (server_connect.cpp, postgres.cpp,
// mysql.cpp), which the console loads from a module beside itself on its
// first connection to a server and every other program links in.

#include "store/database.hpp"
#include "store/server_params.hpp"

namespace corvane::store {

inline constexpr const char* SERVERS_MODULE = "libcorvane-servers.so";

}  // namespace corvane::store

// A new connection with `params`, to PostgreSQL or MySQL by its dialect,
// which the caller owns. Throws DatabaseError when it cannot connect, and
// ConfigError NOT_ENCRYPTED when `params.tls` asks for encryption and the
// connection is not encrypted (see require_encryption).
extern "C" corvane::store::Connection* corvane_connect_server(
    const corvane::store::ServerParams& params);
