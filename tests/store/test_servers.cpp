#include "store/servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "store/connection.hpp"
#include "store/mysql.hpp"
#include "store/postgres.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::store {
namespace {

using core::Encryption;
using nlohmann::json;
using test::Backend;

const std::string ADDRESS = "Give the server's address, such as db.example.com or 192.168.1.20.";
const std::string PORT = "The port is a number from 1 to 65535.";
const std::string NAME = "Give the name of the database to use on the server.";
const std::string USER = "Give the user name to connect as.";
const std::string ADVICE =
    ". If the server's certificate is its own or names no host, give the certificate of the "
    "authority that signed it, or check the certificate only. For a server on your own network "
    "without encryption, turn encryption off.";
const std::string BUSY =
    "Another command (unknown) is working in this home folder. Wait for it to finish, then try "
    "again.";

core::DatabaseConfig encryption(Encryption mode, const std::string& ca_file = {}) {
    core::DatabaseConfig d;
    d.encryption = mode;
    d.ca_file = ca_file;
    return d;
}

// ---- settings and URLs, no server needed ---------------------------------------

TEST(ServerUrlTest, BuildsTheUrlWithTheKindsDriverWordAndNoPassword) {
    EXPECT_EQ(server_url("postgresql", " db.example.com ", json(5432), " ledger ", " books "),
              "postgresql+psycopg://books@db.example.com:5432/ledger");
    EXPECT_EQ(server_url("mysql", "::1", json("3306"), "ledger", "a@b:c"),
              "mysql+pymysql://a%40b%3Ac@[::1]:3306/ledger");
    EXPECT_EQ(server_kind(server_url("mysql", "h", json(1), "n", "u")), "mysql");
    EXPECT_EQ(server_kind(server_url("postgresql", "h", json(65535), "n", "u")), "postgresql");
}

TEST(ServerUrlTest, RefusalsInTheirOrder) {
    struct Case {
        std::string kind, host;
        json port;
        std::string name, user, sentence;
    };
    const Case cases[] = {
        {"sqlite", "h", json(1), "n", "u", "Choose MySQL or PostgreSQL."},
        {"mariadb", "h", json(1), "n", "u", "Choose MySQL or PostgreSQL."},
        {"mysql", "  ", json(0), "", "", ADDRESS},  // the host is checked first
        {"mysql", "db host", json(1), "n", "u", ADDRESS},
        {"mysql", "db/x", json(1), "n", "u", ADDRESS},
        {"mysql", "me@db", json(1), "n", "u", ADDRESS},
        {"mysql", "db?x", json(1), "n", "u", ADDRESS},
        {"mysql", "db#x", json(1), "n", "u", ADDRESS},
        {"mysql", "h", json(0), "", "", PORT},
        {"mysql", "h", json(65536), "n", "u", PORT},
        {"mysql", "h", json(true), "n", "u", PORT},
        {"mysql", "h", json(false), "n", "u", PORT},
        {"mysql", "h", json(33.5), "n", "u", PORT},
        {"mysql", "h", json("port"), "n", "u", PORT},
        {"mysql", "h", json(nullptr), "n", "u", PORT},
        {"postgresql", "h", json(5432), " ", "", NAME},
        {"postgresql", "h", json(5432), "my db", "u", NAME},
        {"postgresql", "h", json(5432), "a/b", "u", NAME},
        {"postgresql", "h", json(5432), "a?b", "u", NAME},
        {"postgresql", "h", json(5432), "a#b", "u", NAME},
        {"postgresql", "h", json(5432), "n", "", USER},
        {"postgresql", "h", json(5432), "n", "my user", USER},
    };
    for (const Case& c : cases) {
        EXPECT_SENTENCE(core::ConfigError, server_url(c.kind, c.host, c.port, c.name, c.user),
                        c.sentence)
            << c.kind << " " << c.host << " " << c.port.dump() << " " << c.name << " " << c.user;
    }
}

TEST(ServerUrlTest, KindOnlyForTheExactSchemeWithItsDriverWord) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"mysql+pymysql://u@h:3306/db", "mysql"},
        {"postgresql+psycopg://u@h/db", "postgresql"},
        {"mysql://u@h/db", std::nullopt},
        {"mariadb://u@h/db", std::nullopt},
        {"mysql+mysqldb://u@h/db", std::nullopt},
        {"postgresql://u@h/db", std::nullopt},
        {"sqlite:////data/corvane.db", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& [url, kind] : cases)
        EXPECT_EQ(server_kind(url), kind) << url;
}

TEST(ServerUrlTest, OnlyServersElsewhereAreProtected) {
    struct Case {
        const char* url;
        Encryption encryption;
        bool expected;
    };
    const Case cases[] = {
        {"postgresql+psycopg://u@db.example.com/db", Encryption::full, true},
        {"mysql://u@db.example.com:3306/db", Encryption::certificate, true},
        {"mysql://u@db.example.com:3306/db", Encryption::off, false},
        {"postgresql+psycopg://u@localhost/db", Encryption::full, false},
        {"postgresql+psycopg://u@LocalHost/db", Encryption::full, false},
        {"postgresql+psycopg://u@127.0.0.1/db", Encryption::full, false},
        {"mysql://u@[::1]:3306/db", Encryption::full, false},
        {"mysql:///db", Encryption::full, false},  // no host
        {"postgresql+psycopg://u@127.0.0.2/db", Encryption::full, true},
        {"sqlite:////data/corvane.db", Encryption::full, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_protected(c.url, encryption(c.encryption)), c.expected) << c.url;
}

TEST(ServerUrlTest, FailureGivesCertificateAdviceOnlyWhenEncryptionIsOn) {
    EXPECT_EQ(failure("SSL connection error", encryption(Encryption::full)),
              "Could not use the database: SSL connection error" + ADVICE);
    EXPECT_EQ(failure("bad Certificate", encryption(Encryption::certificate)),
              "Could not use the database: bad Certificate" + ADVICE);
    EXPECT_EQ(failure("TLS/SSL error", encryption(Encryption::off)),
              "Could not use the database: TLS/SSL error");
    EXPECT_EQ(failure("Connection refused", encryption(Encryption::full)),
              "Could not use the database: Connection refused");
    core::DatabaseConfig mysql = encryption(Encryption::certificate);
    mysql.url = "mariadb://u@db.example.com/books";
    EXPECT_EQ(failure("TLS/SSL error: Validation of SSL server certificate failed", mysql),
              "Could not use the database: TLS/SSL error: Validation of SSL server certificate "
              "failed" +
                  ADVICE +
                  " A MySQL or MariaDB server's certificate is always checked against its address "
                  "too, so it must name the address given.");
}

TEST(ServerUrlTest, ReasonsAreScrubbedClosedUpAndCut) {
    const std::string secret = "Sup3r-secret-Pa55";
    core::logging::register_secret(secret);
    // The secret falls across the cut at 300 characters.
    std::string message = std::string(150, 'a') + " \n\t " + std::string(140, 'b') + secret +
                          std::string(500 - 150 - 4 - 140 - secret.size(), 'c');
    std::string reason = failure_reason(message);
    EXPECT_LE(core::text::length(reason), 300u);
    EXPECT_EQ(reason.find("Sup3r"), std::string::npos);
    EXPECT_EQ(reason.substr(0, 152), std::string(150, 'a') + " b");
    EXPECT_EQ(reason.substr(291), "[redacted");

    std::string inside = failure_reason("login failed:  " + secret + " was refused");
    EXPECT_EQ(inside, "login failed: [redacted] was refused");
}

class ServerOptionsTest : public test::TempHome {};

TEST_F(ServerOptionsTest, CertificateFilesAndTheSystemsRoots) {
    std::filesystem::create_directories(temp());
    const auto junk = temp() / "junk.pem";
    std::ofstream(junk) << "not a certificate\n";
    const auto missing = temp() / "missing.pem";
    core::Home h = home();

    const std::string pg = "postgresql+psycopg://u@db.example.com/db";
    const std::string my = "mysql+pymysql://u@db.example.com/db";
    EXPECT_FALSE(
        connect_arguments("postgresql+psycopg://u@localhost/db", encryption(Encryption::full), h));
    EXPECT_FALSE(connect_arguments(pg, encryption(Encryption::off, missing.string()), h));

    auto full = connect_arguments(pg, encryption(Encryption::full), h);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->roots_file, system_roots_file(h).string());  // never libpq's unchecked modes
    EXPECT_TRUE(full->check_host);
    auto chain_only = connect_arguments(pg, encryption(Encryption::certificate), h);
    ASSERT_TRUE(chain_only);
    EXPECT_FALSE(chain_only->check_host);
    // MySQL is checked by name too: otherwise Connector/C would answer a
    // server offering no TLS with the password response in the clear.
    auto mysql = connect_arguments(my, encryption(Encryption::certificate), h);
    ASSERT_TRUE(mysql);
    EXPECT_EQ(mysql->roots_file, system_roots_file(h).string());
    EXPECT_TRUE(mysql->check_host);

    for (const std::string& url : {pg, my}) {
        EXPECT_SENTENCE(core::ConfigError,
                        connect_arguments(url, encryption(Encryption::full, missing.string()), h),
                        "The certificate file " + missing.string() + " could not be read.");
    }
    // MySQL reads the file itself: one without a certificate is refused too.
    EXPECT_SENTENCE(core::ConfigError,
                    connect_arguments(my, encryption(Encryption::full, junk.string()), h),
                    "The certificate file " + junk.string() + " could not be read.");
}

// ---- keeping and forgetting a server -------------------------------------------

class KeepServerTest : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(root());
    }
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    const std::string url = "postgresql+psycopg://books@db.example.com:5432/ledger";
};

TEST_F(KeepServerTest, KeepsThePasswordInTheKeychainAndTheRestInTheSettings) {
    core::AppConfig config;
    keep_server(config, home(), "postgresql+psycopg://books:inline@db.example.com:5432/ledger",
                std::string("n3w-pa55"), encryption(Encryption::certificate, "/etc/ca.pem"));
    EXPECT_EQ(keychain->entry("database"), "n3w-pa55");
    core::AppConfig saved = core::config::load(home().config_path());
    EXPECT_EQ(saved.database.url, url);  // never a password
    EXPECT_EQ(saved.database.encryption, Encryption::certificate);
    EXPECT_EQ(saved.database.ca_file, "/etc/ca.pem");
    EXPECT_EQ(config, saved);

    keep_server(config, home(), url, std::nullopt, encryption(Encryption::full));
    EXPECT_FALSE(keychain->entry("database"));
}

TEST_F(KeepServerTest, AFailedSaveLosesNeitherTheOldPasswordNorTheSettings) {
    core::AppConfig config;
    config.database.url = "mysql+pymysql://old@old.example.com:3306/books";
    keychain->set_entry("database", "old-pa55word");
    // A folder where the settings file should be: it cannot be replaced.
    std::filesystem::create_directories(home().config_path());
    core::AppConfig before = config;
    EXPECT_ANY_THROW(
        keep_server(config, home(), url, std::string("n3w-pa55"), encryption(Encryption::full)));
    EXPECT_EQ(keychain->entry("database"), "old-pa55word");
    EXPECT_EQ(config, before);

    keychain->remove_entry("database");
    EXPECT_ANY_THROW(
        keep_server(config, home(), url, std::string("n3w-pa55"), encryption(Encryption::full)));
    EXPECT_FALSE(keychain->entry("database"));

    keychain->set_unreachable("no Secret Service");
    std::filesystem::remove(home().config_path());
    EXPECT_THROW(keep_server(config, home(), url, std::string("x"), encryption(Encryption::full)),
                 core::keychain::KeychainError);
    EXPECT_FALSE(std::filesystem::exists(home().config_path()));
}

TEST_F(KeepServerTest, ForgettingSavesFirstThenDeletesThePassword) {
    core::AppConfig config;
    keep_server(config, home(), url, std::string("pa55word"),
                encryption(Encryption::off, "/ca.pem"));

    std::filesystem::remove(home().config_path());
    std::filesystem::create_directories(home().config_path());
    EXPECT_ANY_THROW(forget_server(config, home()));
    EXPECT_EQ(keychain->entry("database"), "pa55word");
    EXPECT_EQ(config.database.url, url);

    std::filesystem::remove(home().config_path());
    forget_server(config, home());
    EXPECT_FALSE(keychain->entry("database"));
    EXPECT_EQ(config.database, core::DatabaseConfig{});
    EXPECT_EQ(core::config::load(home().config_path()).database, core::DatabaseConfig{});
}

// ---- real servers ------------------------------------------------------------------

class ServerTest : public test::TempHome, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(root());
        m_home.emplace(root());
        if (test::server_missing(GetParam(), m_server))
            return;
        m_database.emplace(*m_server);
    }
    const core::Home* folder() const { return &*m_home; }
    void TearDown() override {
        m_database.reset();
        TempHome::TearDown();
    }
    const test::ServerDatabase& database() const { return *m_database; }
    const test::TestServer& server() const { return *m_server; }

    // Whether the server says the session it serves is encrypted.
    static bool server_sees_tls(const SessionFactory& sessions) {
        Session s = sessions.reading();
        if (s.dialect() == Dialect::postgresql) {
            return s.query_one("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")
                ->get<bool>(0);
        }
        auto row = s.query_one("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
        return row && !row->get<std::string>(1).empty();
    }

    std::optional<core::Home> m_home;
    std::optional<test::TestServer> m_server;
    std::optional<test::ServerDatabase> m_database;
};
INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, test::server_backends(), test::backend_name);

// Another computer is 127.0.0.2, whose certificate is good, or 127.0.0.3,
// which the certificate does not name.
TEST_P(ServerTest, TlsRulesForThisComputerAndOthers) {
    struct Case {
        const char* host;
        Encryption encryption;
        bool with_ca;
        bool connects;
        bool encrypted;
    };
    const Case cases[] = {
        {test::OTHER_COMPUTER, Encryption::full, true, true, true},
        {test::OTHER_COMPUTER, Encryption::certificate, true, true, true},
        {test::WRONG_NAME, Encryption::full, true, false, false},
        // MySQL servers are checked by name for "certificate" too.
        {test::WRONG_NAME, Encryption::certificate, true, GetParam() == Backend::postgresql,
         GetParam() == Backend::postgresql},
        // The test authority is not among the system's roots.
        {test::OTHER_COMPUTER, Encryption::full, false, false, false},
        {test::OTHER_COMPUTER, Encryption::certificate, false, false, false},
        {test::WRONG_NAME, Encryption::off, true, true, false},
        {"localhost", Encryption::full, true, true, false},
        {test::THIS_COMPUTER, Encryption::certificate, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + std::string(core::word(c.encryption)) +
                     (c.with_ca ? " with" : " without") + " the authority");
        core::DatabaseConfig settings = database().settings(c.encryption);
        if (!c.with_ca)
            settings.ca_file.clear();
        std::string url = database().url(c.host);
        if (!c.connects) {
            try {
                try_server(url, server().password, false, settings, home());
                ADD_FAILURE() << "connected";
            } catch (const core::ConfigError& e) {
                std::string sentence = e.what();
                EXPECT_EQ(sentence.rfind("Could not use the database: ", 0), 0u) << sentence;
                EXPECT_NE(sentence.find(ADVICE), std::string::npos) << sentence;
            }
            continue;
        }
        EXPECT_NO_THROW(try_server(url, server().password, false, settings, home()));
        SessionFactory sessions(
            make_engine(database().url_with_password(c.host), &settings, folder()));
        EXPECT_EQ(server_sees_tls(sessions), c.encrypted);
        sessions.dispose();
    }
}

// A server without TLS: it answers that it cannot encrypt.
class PlainServer {
public:
    explicit PlainServer(Backend backend) : m_backend(backend) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        inet_pton(AF_INET, test::OTHER_COMPUTER, &at.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(m_fd, 4) != 0)
            throw std::runtime_error("the plain test server could not listen");
        socklen_t size = sizeof at;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &size);
        m_port = ntohs(at.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PlainServer() {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }
    // Every byte the client sent, over all connections.
    std::size_t received() const { return m_received; }

private:
    void serve() {
        for (;;) {
            int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            if (m_backend == Backend::postgresql) {
                char request[8];
                if (recv(client, request, sizeof request, MSG_WAITALL) == sizeof request) {
                    m_received += sizeof request;
                    (void)!send(client, "N", 1, MSG_NOSIGNAL);  // no SSL here
                }
            } else {
                std::string hello = mysql_greeting();
                (void)!send(client, hello.data(), hello.size(), MSG_NOSIGNAL);
            }
            timeval wait{2, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            char rest[256];
            ssize_t got = 0;
            while ((got = recv(client, rest, sizeof rest, 0)) > 0)
                m_received += static_cast<std::size_t>(got);
            close(client);
        }
    }
    // A protocol-10 greeting whose capabilities leave out CLIENT_SSL.
    static std::string mysql_greeting() {
        std::string p;
        p += '\x0a';
        p += std::string("5.5.5-10.11.0-plain") + '\0';
        p += std::string("\x01\x00\x00\x00", 4);  // connection id
        p += "abcdefgh";                          // first part of the scramble
        p += '\0';
        uint32_t caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x80000;
        p += static_cast<char>(caps & 0xff);
        p += static_cast<char>((caps >> 8) & 0xff);
        p += '\x2d';                      // utf8mb4
        p += std::string("\x02\x00", 2);  // status
        p += static_cast<char>((caps >> 16) & 0xff);
        p += static_cast<char>((caps >> 24) & 0xff);
        p += '\x15';                              // scramble length
        p += std::string(10, '\0');               // reserved
        p += std::string("ijklmnopqrst") + '\0';  // rest of the scramble
        p += std::string("mysql_native_password") + '\0';
        std::string packet;
        packet += static_cast<char>(p.size() & 0xff);
        packet += static_cast<char>((p.size() >> 8) & 0xff);
        packet += static_cast<char>((p.size() >> 16) & 0xff);
        packet += '\0';
        return packet + p;
    }

    Backend m_backend;
    std::atomic<std::size_t> m_received{0};
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST_P(ServerTest, AServerWithoutTlsIsRefusedBeforeAnyLogin) {
    for (Encryption mode : {Encryption::full, Encryption::certificate}) {
        SCOPED_TRACE(core::word(mode));
        std::size_t before = 0;
        {
            PlainServer plain(GetParam());
            auto parsed = parse_url(database().url(test::OTHER_COMPUTER));
            parsed->port = plain.port();
            try {
                try_server(parsed->text(), server().password, false, database().settings(mode),
                           home());
                ADD_FAILURE() << "connected without TLS";
            } catch (const core::ConfigError& e) {
                std::string sentence = e.what();
                EXPECT_EQ(sentence.rfind("Could not use the database: ", 0), 0u) << sentence;
                EXPECT_NE(sentence.find(ADVICE), std::string::npos) << sentence;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            before = plain.received();
        }
        // Only PostgreSQL's request for TLS was sent: no user name, no
        // password response.
        EXPECT_EQ(before, GetParam() == Backend::postgresql ? 8u : 0u);
    }

    // The check itself looks at this end of a connection: one made
    // without TLS is closed and refused.
    core::DatabaseConfig settings = database().settings(Encryption::off);
    auto engine =
        make_engine(database().url_with_password(test::OTHER_COMPUTER), &settings, folder());
    Engine::Lease lease = engine->acquire();
    std::unique_ptr<Connection> plain_connection;
    {
        ServerParams params = server_params(database().url_with_password(), settings, home());
        plain_connection = params.dialect == Dialect::postgresql
                               ? std::unique_ptr<Connection>(connect_postgres(params))
                               : std::unique_ptr<Connection>(connect_mysql(params));
    }
    EXPECT_SENTENCE(core::ConfigError, require_encryption(plain_connection),
                    "The connection to the database server is not encrypted, so it was not used.");
    EXPECT_FALSE(plain_connection);
}

TEST_P(ServerTest, TryingMakesTablesOnlyWhenAskedAndScrubsWhatTheServerSays) {
    core::DatabaseConfig settings = database().settings();
    try_server(database().url(), server().password, false, settings, home());
    {
        SessionFactory bare = database().bare(home());
        EXPECT_TRUE(existing_tables(bare).empty());
        bare.dispose();
    }
    try_server(database().url(), server().password, true, settings, home());
    {
        SessionFactory bare = database().bare(home());
        EXPECT_EQ(existing_tables(bare).size(), 28u);
        Session s = bare.reading();
        EXPECT_EQ(get_meta(s, "schema_version"), "9");
        s.rollback();
        bare.dispose();
    }

    // A wrong password is refused in the server's words, without the
    // password in them.
    const std::string wrong = "Wr0ng-pa55word-@:/";
    try {
        try_server(database().url(), wrong, false, settings, home());
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const core::ConfigError& e) {
        std::string sentence = e.what();
        EXPECT_EQ(sentence.rfind("Could not use the database: ", 0), 0u) << sentence;
        EXPECT_EQ(sentence.find("Wr0ng"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("\n"), std::string::npos) << sentence;
    }
    EXPECT_EQ(core::logging::redact("Wr0ng-pa55word-%40%3A%2F"), core::logging::REDACTED);

    EXPECT_SENTENCE(core::ConfigError,
                    try_server("oracle://u@127.0.0.1/db", std::nullopt, false, settings, home()),
                    "This copy of the tool cannot connect to that kind of database: its driver is "
                    "missing.");
}

TEST_P(ServerTest, OpeningTakesThePasswordFromTheKeychain) {
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    core::AppConfig config;
    config.database = database().settings();
    keychain->set_entry("database", server().password);
    SessionFactory sessions = open_database(config, home());
    {
        Session s = sessions.reading();
        EXPECT_EQ(get_meta(s, "schema_version"), "9");
    }
    sessions.dispose();
    // Both forms of the password are scrubbed from what is logged.
    EXPECT_EQ(core::logging::redact(server().password), core::logging::REDACTED);
    std::string encoded = parse_url(database().url_with_password())->text();
    encoded = encoded.substr(encoded.find(':', encoded.find("://") + 3) + 1);
    encoded = encoded.substr(0, encoded.find('@'));
    EXPECT_EQ(core::logging::redact(encoded), core::logging::REDACTED);

    keychain->set_entry("database", "not-the-password");
    try {
        open_database(config, home());
        ADD_FAILURE() << "opened with a wrong password";
    } catch (const core::ConfigError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not use the database: ", 0), 0u) << e.what();
    }
}

TEST_P(ServerTest, ChoosingTheBuiltInFileAgainFindsItAsItWas) {
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    core::AppConfig config;
    {
        SessionFactory file = open_database(config, home());
        Session s = file();
        set_meta(s, "kept", "yes");
        s.commit();
        file.dispose();
    }
    core::DatabaseConfig settings = database().settings();
    try_server(database().url(), server().password, true, settings, home());
    keep_server(config, home(), database().url(), server().password, settings);
    {
        SessionFactory on_server = open_database(core::config::load(home().config_path()), home());
        Session s = on_server.reading();
        EXPECT_FALSE(get_meta(s, "kept"));
        s.rollback();
        on_server.dispose();
    }
    forget_server(config, home());
    EXPECT_FALSE(keychain->entry("database"));
    SessionFactory file = open_database(core::config::load(home().config_path()), home());
    Session s = file.reading();
    EXPECT_EQ(get_meta(s, "kept"), "yes");
    s.rollback();
    file.dispose();
}

TEST_P(ServerTest, TheRunLockOnTheServerRefusesAnotherComputer) {
    core::DatabaseConfig settings = database().settings();
    SessionFactory here(make_engine(database().url_with_password(), &settings, folder()));
    SessionFactory there(
        make_engine(database().url_with_password(test::OTHER_COMPUTER), &settings, folder()));
    {
        ServerLock held = hold_server_run_lock(here);
        EXPECT_TRUE(held.held());
        EXPECT_SENTENCE(core::Busy, (void)hold_server_run_lock(there), BUSY);
        EXPECT_SENTENCE(core::Busy, (void)hold_server_run_lock(here), BUSY);

        // Another database on the same server is not held.
        test::ServerDatabase other(server());
        SessionFactory elsewhere(make_engine(other.url_with_password(), &settings, folder()));
        EXPECT_TRUE(hold_server_run_lock(elsewhere).held());
        elsewhere.dispose();
    }
    EXPECT_TRUE(hold_server_run_lock(there).held());  // released with its holder
    here.dispose();
    there.dispose();

    SessionFactory file = open_sqlite_file(root() / "corvane.db");
    EXPECT_FALSE(hold_server_run_lock(file).held());  // the run lock file covers it
}

TEST_P(ServerTest, AMigrationWaitsForOneThatHoldsTheLock) {
    core::DatabaseConfig settings = database().settings();
    SessionFactory first(make_engine(database().url_with_password(), &settings, folder()));
    SessionFactory second(make_engine(database().url_with_password(), &settings, folder()));
    std::atomic<bool> released{false};
    std::atomic<bool> migrated_early{false};
    std::thread other;
    {
        Session holder = first();
        MigrationLock lock = lock_for_migration(holder);
        other = std::thread([&] {
            upgrade(second.engine());
            migrated_early = !released;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        released = true;
        holder.rollback();
    }
    other.join();
    EXPECT_FALSE(migrated_early);
    Session s = second.reading();
    EXPECT_EQ(get_meta(s, "schema_version"), "9");
    s.rollback();
    first.dispose();
    second.dispose();
}

}  // namespace
}  // namespace corvane::store
