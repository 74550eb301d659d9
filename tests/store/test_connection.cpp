#include "store/connection.hpp"

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "store/migrations.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"
#include "support/read_only_folder.hpp"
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
        r.kind = store::RunKind::run;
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

// A data folder on a read-only disk is read as it stands: nothing made or
// migrated, and a write-ahead log still held by a writer read too, where an
// immutable open would skip its changes.
TEST_F(ConnectionTest, ReadingAFolderThatCannotBeWritten) {
    namespace fs = std::filesystem;
    fs::create_directories(root());
    core::Home home(root());
    const fs::path file = home.database_path();
    auto read_probe = [&] {
        SessionFactory reading = open_database_for_reading(core::AppConfig{}, home);
        Session s = reading.reading();
        std::optional<std::string> probe = get_meta(s, "probe");
        s.rollback();
        EXPECT_THROW(reading().execute("DELETE FROM {meta}"), DatabaseError);
        reading.dispose();
        return probe.value_or("none");
    };
    {
        test::ReadOnlyFolder read_only(root());
        if (read_only.refused())
            GTEST_SKIP() << *read_only.refused();
        EXPECT_SENTENCE(core::ConfigError, open_database_for_reading(core::AppConfig{}, home),
                        no_database_yet(file));
        EXPECT_FALSE(fs::exists(file));
    }

    SessionFactory writer = open_database(core::AppConfig{}, home);
    auto write_probe = [&](const std::string& value) {
        Session s = writer();
        set_meta(s, "probe", value);
        s.commit();
    };
    write_probe("closed");
    writer.dispose();  // the log folded into the file and removed
    ASSERT_FALSE(fs::exists(file.string() + "-wal"));
    {
        test::ReadOnlyFolder read_only(root());
        EXPECT_EQ(read_probe(), "closed");
        EXPECT_FALSE(fs::exists(file.string() + "-wal"));
        EXPECT_FALSE(fs::exists(file.string() + "-shm"));
    }

    write_probe("in the log");  // the writer stays open, its change in the -wal
    ASSERT_TRUE(fs::exists(file.string() + "-wal"));
    {
        test::ReadOnlyFolder read_only(root());
        EXPECT_EQ(read_probe(), "in the log");
    }

    write_probe("older");
    {
        Session s = writer();
        set_meta(s, SCHEMA_KEY, std::to_string(SCHEMA_VERSION - 1));
        s.commit();
    }
    writer.dispose();
    {
        test::ReadOnlyFolder read_only(root());
        EXPECT_SENTENCE(core::ConfigError, open_database_for_reading(core::AppConfig{}, home),
                        not_brought_up_to_date(file));
    }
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
