#pragma once
// What a connection to a database server is made from: every parameter a
// value of its own, handed to the client library as its own keyword, never
// joined into a connection string.

#include <optional>
#include <string>

#include "store/dialect.hpp"

namespace corvane::store {

// TLS for a server elsewhere: the certificate must chain to a root in
// `roots_file`; with `check_host` it must also name the host connected to.
struct TlsOptions {
    std::string roots_file;
    bool check_host = true;

    bool operator==(const TlsOptions&) const = default;
};

struct ServerParams {
    Dialect dialect = Dialect::postgresql;  // postgresql or mysql
    std::string host;
    int port = 0;
    std::string user;
    std::optional<std::string> password;
    std::string database;
    int connect_seconds = 0;  // 0: the client library's own limit
    // None: not protected, connected without TLS. Set: TLS with a checked
    // certificate, and every new connection is checked to be encrypted.
    std::optional<TlsOptions> tls;
};

}  // namespace corvane::store
