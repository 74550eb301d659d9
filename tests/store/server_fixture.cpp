#include "store/server_fixture.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "store/connection.hpp"
#include "store/dialect.hpp"
#include "store/mysql.hpp"
#include "store/postgres.hpp"
#include "store/servers.hpp"

namespace corvane::test {

namespace {

std::optional<std::string> env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

store::ServerParams admin_params(const TestServer& server) {
    store::ServerParams p;
    p.dialect =
        server.backend == Backend::postgresql ? store::Dialect::postgresql : store::Dialect::mysql;
    p.host = THIS_COMPUTER;
    p.port = server.port;
    p.user = server.user;
    p.password = server.password;
    p.database = server.backend == Backend::postgresql ? "postgres" : "";
    p.connect_seconds = 10;
    return p;
}

std::unique_ptr<store::Connection> admin(const TestServer& server) {
    store::ServerParams p = admin_params(server);
    if (p.dialect == store::Dialect::postgresql)
        return store::connect_postgres(p);
    return store::connect_mysql(p);
}

std::string unique_name() {
    static std::atomic<int> counter{0};
    std::random_device random;
    return "corvane_t" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(random() % 1000000);
}

}  // namespace

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    switch (info.param) {
        case Backend::sqlite:
            return "sqlite";
        case Backend::postgresql:
            return "postgresql";
        case Backend::mysql:
            return "mysql";
    }
    return "unknown";
}

std::string TestServer::kind() const {
    return backend == Backend::postgresql ? "postgresql" : "mysql";
}

std::optional<TestServer> test_server(Backend backend) {
    if (backend == Backend::sqlite)
        return std::nullopt;
    std::string prefix =
        backend == Backend::postgresql ? "CORVANE_TEST_POSTGRES_" : "CORVANE_TEST_MARIADB_";
    auto port = env(prefix + "PORT");
    auto user = env(prefix + "USER");
    auto password = env(prefix + "PASSWORD");
    auto ca = env(prefix + "CA");
    if (!port || !user || !password || !ca)
        return std::nullopt;
    return TestServer{backend, std::stoi(*port), *user, *password, *ca};
}

bool server_missing(Backend backend, std::optional<TestServer>& server) {
    server = test_server(backend);
    if (server)
        return false;
    std::string what = backend == Backend::postgresql ? "PostgreSQL" : "MariaDB";
    if (env("CI") == std::optional<std::string>("true")) {
        // A fatal failure, so the test body does not run without its database.
        [&] { FAIL() << what << " was not started for the tests (scripts/test starts it)"; }();
    } else {
        std::string why = "no " + what + " test server: run the tests through scripts/test";
        [&] { GTEST_SKIP_(why.c_str()); }();
    }
    return true;
}

ServerDatabase::ServerDatabase(TestServer server)
    : m_server(std::move(server)), m_name(unique_name()) {
    auto connection = admin(m_server);
    store::Dialect d = connection->dialect();
    connection->execute("CREATE DATABASE " + store::quote(d, m_name), {});
}

ServerDatabase::~ServerDatabase() {
    // A connection the test closed may still be going away on the server, and
    // the admin role may not end another role's session: try again briefly.
    for (int attempt = 1;; ++attempt) {
        try {
            auto connection = admin(m_server);
            store::Dialect d = connection->dialect();
            connection->execute("DROP DATABASE IF EXISTS " + store::quote(d, m_name) +
                                    (d == store::Dialect::postgresql ? " WITH (FORCE)" : ""),
                                {});
            return;
        } catch (const std::exception& e) {
            if (attempt == 30) {
                ADD_FAILURE() << "the test database " << m_name
                              << " could not be dropped: " << e.what();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string ServerDatabase::url(const std::string& host) const {
    store::DatabaseUrl u;
    u.kind = m_server.kind();
    u.driver = m_server.backend == Backend::postgresql ? "psycopg" : "pymysql";
    u.user = m_server.user;
    u.host = host;
    u.port = m_server.port;
    u.database = m_name;
    return u.text();
}

std::string ServerDatabase::url_with_password(const std::string& host) const {
    auto u = store::parse_url(url(host));
    u->password = m_server.password;
    return u->text();
}

core::DatabaseConfig ServerDatabase::settings(core::Encryption encryption) const {
    core::DatabaseConfig database;
    database.url = url();
    database.encryption = encryption;
    database.ca_file = m_server.ca_file;
    return database;
}

store::SessionFactory ServerDatabase::bare(const core::Home& home) const {
    core::DatabaseConfig database = settings();
    return store::SessionFactory(store::make_engine(url_with_password(), &database, &home));
}

}  // namespace corvane::test
