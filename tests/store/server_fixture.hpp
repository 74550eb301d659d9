#pragma once
// The database servers the test scripts start (scripts/services/postgres.sh
// and mariadb.sh), and a fresh database on one of them for each test. The
// servers listen on 127.0.0.1 (this computer, no TLS), 127.0.0.2 (another
// computer whose certificate names it) and 127.0.0.3 (another computer
// that its certificate does not name).
//
// A server that was not started skips the test, or fails it when CI=true.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "store/database.hpp"

namespace corvane::test {

enum class Backend { sqlite, postgresql, mysql };

// "sqlite", "postgresql", "mysql": the suffix of parametrised test names.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);
inline auto every_backend() {
    return ::testing::Values(Backend::sqlite, Backend::postgresql, Backend::mysql);
}
inline auto server_backends() {
    return ::testing::Values(Backend::postgresql, Backend::mysql);
}

inline constexpr const char* THIS_COMPUTER = "127.0.0.1";
inline constexpr const char* OTHER_COMPUTER = "127.0.0.2";
inline constexpr const char* WRONG_NAME = "127.0.0.3";

struct TestServer {
    Backend backend;
    int port = 0;
    std::string user;
    std::string password;
    std::string ca_file;  // the test authority's certificate

    // "postgresql" or "mysql".
    std::string kind() const;
};

// The server for `backend` from the environment the test scripts set, or
// none (never for sqlite).
std::optional<TestServer> test_server(Backend backend);

// True when the test must stop: the server is missing (the test is then
// skipped, or failed when CI=true). Use as
//   if (server_missing(backend, server)) return;
// in SetUp or at the top of a test.
bool server_missing(Backend backend, std::optional<TestServer>& server);

// A new, empty database on a test server, dropped again (with whatever
// still connects to it) when destroyed.
class ServerDatabase {
public:
    explicit ServerDatabase(TestServer server);
    ~ServerDatabase();
    ServerDatabase(const ServerDatabase&) = delete;
    ServerDatabase& operator=(const ServerDatabase&) = delete;

    const std::string& name() const { return m_name; }
    const TestServer& server() const { return m_server; }

    // Its URL as the settings would hold it: the kind's scheme and driver
    // word, no password.
    std::string url(const std::string& host = THIS_COMPUTER) const;
    // The same with the password, as database_url() would make it.
    std::string url_with_password(const std::string& host = THIS_COMPUTER) const;
    // [database] settings for reaching it from `host` with the test
    // authority as ca_file.
    core::DatabaseConfig settings(core::Encryption encryption = core::Encryption::full) const;

    // A factory on it with no schema work done, from this computer.
    store::SessionFactory bare(const core::Home& home) const;

private:
    TestServer m_server;
    std::string m_name;
};

}  // namespace corvane::test
