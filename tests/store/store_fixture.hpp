#pragma once
// A fresh database at the current schema for each test, and helpers that
// build databases as older versions of the program left them.

#include <filesystem>
#include <optional>
#include <string>

#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/migrations.hpp"
#include "store/server_fixture.hpp"
#include "store/servers.hpp"
#include "store/sqlite_engine.hpp"
#include "store/tables.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {

class StoreTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(root());
        if (backend() == Backend::sqlite) {
            m_sessions.emplace(store::open_database(core::AppConfig{}, core::Home(root())));
            return;
        }
        std::optional<TestServer> server;
        if (server_missing(backend(), server))
            return;
        m_server_database.emplace(*server);
        core::Home home(root());
        core::DatabaseConfig database = m_server_database->settings();
        auto engine = store::make_engine(m_server_database->url_with_password(), &database, &home);
        store::upgrade_server(*engine, database);
        m_sessions.emplace(std::move(engine));
    }
    void TearDown() override {
        if (m_sessions)
            m_sessions->dispose();
        m_sessions.reset();
        m_server_database.reset();
        TempHome::TearDown();
    }
    // The database the test runs on: the built-in file unless a
    // parametrised fixture below says otherwise.
    virtual Backend backend() const { return Backend::sqlite; }
    const store::SessionFactory& sessions() const { return *m_sessions; }
    std::filesystem::path database_path() const { return root() / "corvane.db"; }

    // A minimal attachment row (a file from a folder) with a given content hash.
    static store::Attachment attachment(const std::string& sha256) {
        store::Attachment a;
        a.source = store::Source::folder;
        a.filename = "invoice.pdf";
        a.sha256 = sha256;
        a.size = 1234;
        a.status = store::AttachmentStatus::fetched;
        return a;
    }

private:
    std::optional<ServerDatabase> m_server_database;
    std::optional<store::SessionFactory> m_sessions;
};

// StoreTest on each database in turn: TEST_P with
// INSTANTIATE_TEST_SUITE_P(Databases, Fixture, every_backend(), backend_name).
class StoreOnEachDatabase : public StoreTest, public ::testing::WithParamInterface<Backend> {
protected:
    Backend backend() const override { return GetParam(); }
};

// An engine on a SQLite file with no schema at all.
inline store::SessionFactory bare_sqlite(const std::filesystem::path& path) {
    return store::SessionFactory(
        std::make_shared<store::SqliteEngine>(path, store::sqlite::OpenMode::create));
}

// Creates every table the registry has, as it stood at `version` (only the
// columns added by then), skipping the tables named in `leave_out`, and
// records `version` in meta unless it is 1 (a database from before versions
// were recorded).
void build_old_database(const store::SessionFactory& sessions, int version,
                        const std::vector<std::string>& leave_out = {});

}  // namespace corvane::test
