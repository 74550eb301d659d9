#pragma once
// A fresh database at the current schema for each test, and helpers that
// build databases as older versions of the program left them.

#include <filesystem>
#include <optional>
#include <string>

#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/migrations.hpp"
#include "store/sqlite_engine.hpp"
#include "store/tables.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

class StoreTest : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(root());
        m_sessions.emplace(store::open_database(core::AppConfig{}, core::Home(root())));
    }
    void TearDown() override {
        if (m_sessions)
            m_sessions->dispose();
        m_sessions.reset();
        TempHome::TearDown();
    }
    const store::SessionFactory& sessions() const { return *m_sessions; }
    std::filesystem::path database_path() const { return root() / "corvane.db"; }

    // A minimal attachment row (a file from a folder) with a given content hash.
    static store::Attachment attachment(const std::string& sha256) {
        store::Attachment a;
        a.source = store::Source::FOLDER;
        a.filename = "invoice.pdf";
        a.sha256 = sha256;
        a.size = 1234;
        a.status = store::AttachmentStatus::FETCHED;
        return a;
    }

private:
    std::optional<store::SessionFactory> m_sessions;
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

}  // namespace corvane::testing
