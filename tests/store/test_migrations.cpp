/*
 * Builds databases at chosen schema versions, opens them the way the program does, and checks what
 * the upgrade did to their tables, rows, version mark and log. A test prepares its data through
 * old(), a factory that does no schema work, disposes of its connections, then calls open(), which
 * runs the upgrade and either returns a working factory or throws ConfigError. Log lines captured
 * around open() show which steps ran, and the database is then read back to compare. The last test
 * leaves this pattern and forks processes that open one new database together.
 */
#include "store/migrations.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "quilden/approval.hpp"
#include "store/store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::store {
namespace {

using test::build_old_database;

// On each database in turn: the data folder's file, or a new database on
// each test server.
class MigrationTest : public test::TempHome, public ::testing::WithParamInterface<test::Backend> {
protected:
    // For SQLite both server members stay empty, and the helpers below take that as the sign to
    // use the file in root(). The early return leaves m_database empty too, so m_server is
    // dereferenced only once it is known to hold a server.
    void SetUp() override {
        TempHome::SetUp();
        std::filesystem::create_directories(root());
        if (GetParam() != test::Backend::sqlite) {
            if (test::server_missing(GetParam(), m_server))
                return;
            m_database.emplace(*m_server);
        }
    }
    void TearDown() override {
        // The order matters: the factory lets go of its connections before the database they point
        // at is given up, and the home folder goes last because the SQLite file lives in it. A
        // test that never called old() has no factory to dispose of.
        if (m_old)
            m_old->dispose();
        m_old.reset();
        m_database.reset();
        TempHome::TearDown();
    }
    // A factory on the test's database with no schema work done.
    SessionFactory& old() {
        // Built at first use and then kept, even after dispose(). Tests rely on this: they dispose
        // of it before an upgrade and call old() again afterwards to look at the same database
        // without upgrading it.
        if (!m_old) {
            if (m_database)
                m_old.emplace(m_database->bare(core::Home(root())));
            else
                m_old.emplace(test::bare_sqlite(root() / "corvane.db"));
        }
        return *m_old;
    }
    SessionFactory open() { return open_at(root(), m_database ? &*m_database : nullptr); }
    // Opening as open_database does: the folder's file, or the server
    // database (its password given as the keychain would add it).
    static SessionFactory open_at(const std::filesystem::path& home,
                                  const test::ServerDatabase* server) {
        if (!server)
            return open_database(core::AppConfig{}, core::Home(home));
        // The upgrade runs on the bare engine before the factory takes ownership of it, so no
        // session can be handed out on a schema that is still being changed. If the upgrade
        // throws, the engine is released with the unwinding and the caller gets no factory.
        core::Home h(home);
        core::DatabaseConfig database = server->settings();
        auto engine = make_engine(server->url_with_password(), &database, &h);
        upgrade_server(*engine, database);
        return SessionFactory(std::move(engine));
    }

    // Collects the version numbers in the order they were logged, so a comparison also proves the
    // order of the steps. A line with "brought to version 6" adds 6; lines without the lead text
    // are passed over, and an empty result means that no step was logged.
    static std::vector<int> steps_logged(const test::LogCapture& capture) {
        std::vector<int> steps;
        const std::string lead = "Database schema brought to version ";
        for (const auto& line : capture.lines()) {
            auto at = line.find(lead);
            if (at != std::string::npos)
                steps.push_back(std::stoi(line.substr(at + lead.size())));
        }
        return steps;
    }

    // Adds a set of bank details by hand, with the columns a version-5
    // database has.
    static int64_t add_details(Session& s, int64_t supplier, std::string_view status) {
        // The verified columns are filled whatever the status, so that a test can tell a set whose
        // verification was cleared by the upgrade from one that had none to begin with.
        s.execute(
            "INSERT INTO {bank_details} ({supplier_id}, {sealed}, {shown}, {status}, {origin}, "
            "{verified_method}, {verified_on}, {verified_by}, {created_at}) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {Value{supplier}, Value{std::string("sealed")}, Value{std::string("12-34-56 ****5678")},
             Value{std::string(status)}, Value{std::string("typed")}, Value{std::string("phone")},
             Value{Date{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{1}}},
             Value{std::string("Sam")}, Value{core::utcnow()}});
        // The highest id is the row just inserted, as long as ids grow and nothing else writes to
        // the table at the same time.
        return s.query_one("SELECT MAX({id}) FROM {bank_details}")->get<int64_t>(0);
    }
    static int64_t add_supplier(Session& s) {
        Supplier supplier;
        supplier.name = "Acme";
        supplier.name_hash = "acme";
        s.insert(supplier);
        return supplier.id;
    }

    // Members are destroyed in reverse order, so a factory still held goes before its database,
    // and the database before the server settings.
    std::optional<test::TestServer> m_server;
    std::optional<test::ServerDatabase> m_database;
    std::optional<SessionFactory> m_old;
};
INSTANTIATE_TEST_SUITE_P(Databases, MigrationTest, test::every_backend(), test::backend_name);

// A new database is created whole at the current version instead of being walked through the
// steps, hence the empty step list. Column names are compared in order, with id first where the
// table has one.
TEST_P(MigrationTest, EmptyDatabaseGetsEveryTableAtTheCurrentVersion) {
    test::LogCapture capture;
    SessionFactory sessions = open();
    EXPECT_EQ(existing_tables(sessions).size(), 28u);
    Session s = sessions.reading();
    EXPECT_EQ(get_meta(s, SCHEMA_KEY), "9");
    EXPECT_TRUE(steps_logged(capture).empty());
    for (const schema::Table& t : schema::tables()) {
        std::vector<std::string> expected;
        if (t.has_id)
            expected.push_back("id");
        for (const auto& c : t.columns)
            expected.emplace_back(c.name);
        EXPECT_EQ(s.connection().column_names(t.name), expected) << t.name;
    }
    s.rollback();
    sessions.dispose();
}

TEST_P(MigrationTest, UnversionedDatabaseRunsEveryStepAndKeepsItsRows) {
    // Version 1 never had bank readings: they are made whole, and the steps
    // that add their columns then find nothing to do.
    build_old_database(old(), 1, {"bank_readings", "found_bank_details"});
    {
        Session s = old()();
        // The insert leaves out parsed_at and origin, which lets the checks below see that an
        // upgraded row reads back with both empty.
        s.execute(
            "INSERT INTO {attachments} ({source}, {filename}, {sha256}, {size}, {status}, "
            "{created_at}) VALUES (?, ?, ?, ?, ?, ?)",
            {Value{std::string("folder")}, Value{std::string("a.pdf")}, Value{std::string("aa")},
             Value{int64_t{10}}, Value{std::string("parsed")}, Value{core::utcnow()}});
        s.commit();
    }
    // Closes the connections used for the preparation, so that the upgrade does not meet a lock or
    // transaction still held by them.
    old().dispose();

    test::LogCapture capture;
    SessionFactory sessions = open();
    // A database with no version mark is treated as version 1, so the first step logged is 2.
    EXPECT_EQ(steps_logged(capture), (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    Session s = sessions.reading();
    EXPECT_EQ(get_meta(s, SCHEMA_KEY), "9");
    auto rows = s.all<Attachment>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].sha256, "aa");
    EXPECT_FALSE(rows[0].parsed_at);
    EXPECT_FALSE(rows[0].origin);
    // The exact count shows that the later steps did not add a second copy of a column to a table
    // that was made whole.
    auto columns = s.connection().column_names("bank_readings");
    EXPECT_EQ(columns.size(), 10u);
    EXPECT_EQ(columns.back(), "shown_sealed");
    s.rollback();
    sessions.dispose();
}

TEST_P(MigrationTest, VersionFiveRunsTheLaterStepsAndSendsWaitingDetailsBack) {
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope(core::keychain::Scope{});
    build_old_database(old(), 5);
    int64_t first = 0, second = 0, verified = 0;
    {
        Session s = old()();
        int64_t supplier = add_supplier(s);
        // The verified set is placed between the two waiting ones, so the upgrade has to choose by
        // status and cannot pass by taking a run of neighbouring ids.
        first = add_details(s, supplier, "awaiting");
        verified = add_details(s, supplier, "verified");
        second = add_details(s, supplier, "awaiting");
        // A check value is recorded but this computer has no key.
        set_meta(s, "register_key_check", std::string(64, 'a'));
        s.commit();
    }
    old().dispose();

    test::LogCapture capture;
    SessionFactory sessions = open();
    EXPECT_EQ(steps_logged(capture), (std::vector<int>{6, 7, 8, 9}));
    Session s = sessions.reading();
    for (int64_t id : {first, second}) {
        auto d = s.get<BankDetailsRecord>(id);
        ASSERT_TRUE(d);
        EXPECT_EQ(core::word(d->status), "seen");
        EXPECT_FALSE(d->verified_method);
        EXPECT_FALSE(d->verified_on);
        EXPECT_FALSE(d->verified_by);
        EXPECT_FALSE(d->approved_by);
    }
    auto kept = s.get<BankDetailsRecord>(verified);
    ASSERT_TRUE(kept);
    EXPECT_EQ(core::word(kept->status), "verified");
    EXPECT_EQ(kept->verified_by, "Sam");
    // The ids sent back are kept as a JSON list in id order: with ids 1, 2 and 3 for the rows
    // above, the value is "[1,3]". No audit entry is written during this upgrade, which the next
    // check confirms.
    EXPECT_EQ(get_meta(s, quilden::RESET_PENDING_KEY),
              "[" + std::to_string(first) + "," + std::to_string(second) + "]");
    EXPECT_EQ(s.query_one("SELECT COUNT(*) FROM {audit_log}")->get<int64_t>(0), 0);
    EXPECT_EQ(get_meta(s, SCHEMA_KEY), "9");
    s.rollback();
    sessions.dispose();
}

// Sending waiting sets back belongs to an upgrade step, so a database already at version 9 keeps
// its waiting set and gets no list of pending resets.
TEST_P(MigrationTest, CurrentDatabaseChangesNothingButItsVersionIsWrittenBack) {
    build_old_database(old(), 9);
    {
        Session s = old()();
        add_details(s, add_supplier(s), "awaiting");
        s.commit();
    }
    old().dispose();

    test::LogCapture capture;
    SessionFactory sessions = open();
    EXPECT_TRUE(steps_logged(capture).empty());
    Session s = sessions.reading();
    EXPECT_EQ(core::word(s.all<BankDetailsRecord>().at(0).status), "awaiting");
    EXPECT_FALSE(get_meta(s, quilden::RESET_PENDING_KEY));
    EXPECT_EQ(get_meta(s, SCHEMA_KEY), "9");
    s.rollback();
    sessions.dispose();
}

// Every plain index the schema names, on any database that lacks one: a
// database made before an index was added to its table gets it when
// opened, with its rows kept.
TEST_P(MigrationTest, EveryIndexIsMadeOnADatabaseThatLacksIt) {
    build_old_database(old(), 9);
    {
        Session s = old()();
        // MySQL needs the table in the statement, as in "DROP INDEX ix_attachments_status ON
        // attachments"; the other databases take the index name alone.
        const bool mysql = s.dialect() == Dialect::mysql;
        for (const char* table : {"attachments", "extractions"}) {
            const std::string name = std::string("ix_") + table + "_status";
            s.connection().execute(
                "DROP INDEX " + name + (mysql ? std::string(" ON ") + table : ""), {});
        }
        s.execute(
            "INSERT INTO {attachments} ({source}, {filename}, {sha256}, {size}, {status}, "
            "{created_at}) VALUES (?, ?, ?, ?, ?, ?)",
            {Value{std::string("folder")}, Value{std::string("a.pdf")}, Value{std::string("aa")},
             Value{int64_t{10}}, Value{std::string("parsed")}, Value{core::utcnow()}});
        s.commit();
    }
    old().dispose();

    test::LogCapture capture;
    SessionFactory sessions = open();
    // Missing indexes are made apart from the numbered steps, so the version is already current
    // and no step is logged while two indexes are.
    EXPECT_TRUE(steps_logged(capture).empty());
    std::vector<std::string> made;
    for (const std::string& line : capture.lines())
        if (line.find("Database index ") != std::string::npos)
            made.push_back(line);
    EXPECT_EQ(made, (std::vector<std::string>{"INFO: Database index ix_attachments_status made",
                                              "INFO: Database index ix_extractions_status made"}));
    Session s = sessions.reading();
    const std::vector<std::string> indexes = s.connection().index_names();
    // Looks for the wanted names in the full list instead of comparing the lists, because a
    // database may hold further indexes of its own, such as those behind keys.
    for (const schema::Table& t : schema::tables())
        for (const schema::Index& index : schema::index_statements(s.dialect(), t))
            EXPECT_NE(std::find(indexes.begin(), indexes.end(), index.name), indexes.end())
                << index.name;
    EXPECT_EQ(s.all<Attachment>().size(), 1u);
    s.rollback();
    sessions.dispose();
}

// Only the meta table is made by hand, so whatever other table is found afterwards must come from
// the refused opening.
TEST_P(MigrationTest, NewerDatabaseIsRefusedAndLeftAsItWas) {
    {
        Session s = old()();
        for (const auto& sql : schema::create_statements(old().dialect(), schema::table("meta")))
            s.connection().execute(sql, {});
        set_meta(s, SCHEMA_KEY, "10");
        // A second row beside the version, so that the count of two at the end shows meta was
        // neither emptied nor added to.
        set_meta(s, "moved_to", "clients");
        s.commit();
    }
    EXPECT_SENTENCE(core::ConfigError, open(),
                    "The database was created by a newer version of this tool. Update the tool "
                    "before using it.");
    // Read through old(), since open() would refuse this database again.
    Session s = old().reading();
    if (old().dialect() == Dialect::mysql) {
        // MySQL commits each table it creates at once: they stay, empty.
        EXPECT_EQ(existing_tables(old()).size(), 28u);
        for (const schema::Table& t : schema::tables()) {
            if (t.name == "meta")
                continue;
            EXPECT_EQ(
                s.query_one("SELECT COUNT(*) FROM {" + std::string(t.name) + "}")->get<int64_t>(0),
                0)
                << t.name;
        }
    } else {
        // Here the tables are created inside the transaction that the refusal rolls back, which
        // leaves meta alone.
        EXPECT_EQ(existing_tables(old()), std::vector<std::string>{"meta"});
    }
    EXPECT_EQ(s.all<Meta>("ORDER BY {key}").size(), 2u);
    EXPECT_EQ(get_meta(s, SCHEMA_KEY), "10");
}

// The step that sends waiting sets back is the store's caller's to hand
// in; a database opened without it is refused, never migrated past it.
TEST_P(MigrationTest, WithoutTheSendingBackStepVersionSevenIsRefusedAndLeftAsItWas) {
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope(core::keychain::Scope{});
    build_old_database(old(), 7);
    {
        Session s = old()();
        add_details(s, add_supplier(s), "awaiting");
        s.commit();
    }
    old().dispose();

    // The step is held for the whole process. Restoring it in a destructor covers a failed
    // assertion or an exception as well; otherwise later tests that upgrade waiting sets would be
    // refused.
    struct Restore {
        ~Restore() { set_send_back_waiting(quilden::send_back_waiting); }
    } restore;
    set_send_back_waiting(nullptr);
    EXPECT_SENTENCE(core::ConfigError, open(),
                    "The database could not be brought up to date by this program, so it was "
                    "left as it was.");
    {
        Session s = old().reading();
        EXPECT_EQ(get_meta(s, SCHEMA_KEY), "7");
        EXPECT_EQ(core::word(s.all<BankDetailsRecord>().at(0).status), "awaiting");
        s.rollback();
    }
    old().dispose();

    // With the step back in place the same database upgrades to 9 and its waiting set becomes
    // "seen", which shows that the refusal left it in a state that can still be upgraded.
    set_send_back_waiting(quilden::send_back_waiting);
    SessionFactory sessions = open();
    Session s = sessions.reading();
    EXPECT_EQ(get_meta(s, SCHEMA_KEY), "9");
    EXPECT_EQ(core::word(s.all<BankDetailsRecord>().at(0).status), "seen");
    s.rollback();
    sessions.dispose();
}

// The result tells whether a column was really added. Version 3 lacks ai_state, so the first call
// returns true and the repeat false; status is there from the start, so it returns false at once.
TEST_P(MigrationTest, AddingAColumnThatIsThereDoesNothing) {
    build_old_database(old(), 3);
    Session s = old()();
    const schema::Table& t = schema::table("extractions");
    EXPECT_TRUE(add_column(s, t, *t.column("ai_state")));
    EXPECT_FALSE(add_column(s, t, *t.column("ai_state")));
    EXPECT_FALSE(add_column(s, t, *t.column("status")));
    s.commit();
}

// Several programs opening one new database at the same moment: each
// migration waits for the one before and then finds the work done.
TEST_P(MigrationTest, ProgramsOpeningOneNewDatabaseAtOnceAllSucceed) {
    constexpr int PROGRAMS = 4;
    // Each round takes a fresh folder and, on a server, a fresh database, because the race exists
    // only while the schema has not been made. Repeating it gives the programs more chances to
    // overlap.
    for (int round = 0; round < 5; ++round) {
        auto home = temp() / ("round" + std::to_string(round));
        std::filesystem::create_directories(home);
        std::optional<test::ServerDatabase> server;
        if (m_server)
            server.emplace(*m_server);
        const test::ServerDatabase* database = server ? &*server : nullptr;
        // The pipe is a starting gate: the children block in read until the parent has forked them
        // all and writes one byte for each.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < PROGRAMS; ++i) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Without closing its copy of the write end, a child would keep the pipe open
                // itself and could wait forever if the parent stopped before writing.
                close(gate[1]);
                char go = 0;
                // Exit code 0 means the gate opened and the database did too, 2 that no byte
                // arrived, and 1 that opening threw. The parent accepts only 0.
                int code = read(gate[0], &go, 1) == 1 ? 0 : 2;
                try {
                    SessionFactory s = open_at(home, database);
                    s.dispose();
                } catch (const std::exception& e) {
                    fprintf(stderr, "program %d: %s\n", i, e.what());
                    code = 1;
                }
                // Leaves without running destructors or the test framework's shutdown, since the
                // child holds copies of the parent's objects, among them the server database that
                // the parent still needs.
                _exit(code);
            }
            children.push_back(child);
        }
        close(gate[0]);
        char go[PROGRAMS] = {};
        ASSERT_EQ(write(gate[1], go, PROGRAMS), PROGRAMS);
        close(gate[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        // One more opening after the children are done checks that they left a complete schema
        // behind.
        SessionFactory s = open_at(home, database);
        EXPECT_EQ(existing_tables(s).size(), 28u);
        s.dispose();
    }
}

}  // namespace
}  // namespace corvane::store
