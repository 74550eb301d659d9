#include "store/connection.hpp"

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::store {
namespace {

class ConnectionTest : public test::TempHome {
protected:
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
};

TEST_F(ConnectionTest, BuiltInFileByDefault) {
    core::AppConfig config;
    core::Home home(root());
    std::string url = database_url(config, home);
    EXPECT_EQ(url, "sqlite:///" + (root() / "corvane.db").string());
    EXPECT_EQ(describe(url), (root() / "corvane.db").string());
    EXPECT_TRUE(keychain->calls().empty());  // the built-in file needs no password
}

TEST_F(ConnectionTest, ServerUrlGetsTheKeychainPasswordAndNeverShowsIt) {
    core::AppConfig config;
    core::Home home(root());
    config.database.url = "postgresql+psycopg://books@db.example.com:5432/ledger";
    EXPECT_EQ(database_url(config, home), config.database.url);  // nothing kept

    keychain->set_entry("database", "p@ss:w/rd");
    std::string url = database_url(config, home);
    EXPECT_EQ(url, "postgresql+psycopg://books:p%40ss%3Aw%2Frd@db.example.com:5432/ledger");
    EXPECT_EQ(parse_url(url)->password, "p@ss:w/rd");
    EXPECT_EQ(describe(url), "postgresql+psycopg://books:***@db.example.com:5432/ledger");
    EXPECT_EQ(describe("mysql://u:secret@h:99999/x"),
              "mysql://u:***@h:99999/x");  // unreadable port

    config.database.url = "mysql+pymysql://books:secret@db.example.com/ledger";
    EXPECT_SENTENCE(core::ConfigError, database_url(config, home),
                    "The database URL must not contain a password; it belongs in the keychain.");

    keychain->set_unreachable("no Secret Service");
    config.database.url = "mysql+pymysql://books@db.example.com/ledger";
    EXPECT_THROW(database_url(config, home), core::keychain::KeychainError);
}

TEST_F(ConnectionTest, UrlsTakenApart) {
    struct Case {
        const char* url;
        bool ok;
        const char* kind = "";
        const char* driver = "";
        const char* host = "";
        std::optional<int> port{};
        const char* database = "";
    };
    const Case cases[] = {
        {"postgresql+psycopg://u@h:5432/db", true, "postgresql", "psycopg", "h", 5432, "db"},
        {"mysql://u@[::1]:3306/db", true, "mysql", "", "::1", 3306, "db"},
        {"mariadb://u@host/db", true, "mariadb", "", "host", std::nullopt, "db"},
        {"sqlite:////data/corvane.db", true, "sqlite", "", "", std::nullopt, "/data/corvane.db"},
        {"sqlite:///relative.db", true, "sqlite", "", "", std::nullopt, "relative.db"},
        {"mysql://u@h:0/db", false},
        {"mysql://u@h:65536/db", false},
        {"mysql://u@h:/db", false},
        {"mysql://u%zz@h/db", false},
        {"no scheme", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_url(c.url);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.url;
        if (!c.ok)
            continue;
        EXPECT_EQ(parsed->kind, c.kind) << c.url;
        EXPECT_EQ(parsed->driver, c.driver) << c.url;
        EXPECT_EQ(parsed->host, c.host) << c.url;
        EXPECT_EQ(parsed->port, c.port) << c.url;
        EXPECT_EQ(parsed->database, c.database) << c.url;
        EXPECT_EQ(parsed->text(), c.url);
    }
}

TEST_F(ConnectionTest, OpeningMakesTheFileAtTheCurrentSchema) {
    std::filesystem::create_directories(root());
    core::Home home(root());
    SessionFactory first = open_database(core::AppConfig{}, home);
    EXPECT_TRUE(std::filesystem::exists(home.database_path()));
    {
        Session s = first();
        store::Run r;
        r.kind = "run";
        s.insert(r);
        s.commit();
    }
    // Each call gives a new factory on the same file.
    SessionFactory second = open_database(core::AppConfig{}, home);
    EXPECT_NE(&first.engine(), &second.engine());
    Session s = second.reading();
    EXPECT_EQ(s.all<store::Run>().size(), 1u);
    s.rollback();
    first.dispose();
    second.dispose();
}

TEST_F(ConnectionTest, ServersNeedTheirSettingsAndADriver) {
    core::DatabaseConfig database;
    core::Home home(root());
    EXPECT_THROW(make_engine("postgresql+psycopg://u@h/db"), std::logic_error);
    EXPECT_SENTENCE(core::ConfigError, make_engine("oracle://u@h/db", &database, &home),
                    "This copy of the tool cannot connect to that kind of database: its driver is "
                    "missing.");
}

}  // namespace
}  // namespace corvane::store
