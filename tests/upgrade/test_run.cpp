/*
 * Runs the whole upgrade on a data folder and checks both outcomes: the register becomes the first
 * client of an office, or everything is put back. The main test uses the platform's credential
 * store, follows the files, the stub, the record and the keychain entries, and then undoes the
 * upgrade on the same store. The roll-back tests use an in-memory keychain and stop run() at each
 * step through its hook, or make the keychain fail. They compare the folder, the database's row
 * counts and the raw keychain entries with what remember() recorded, so remember() has to follow
 * any change a test makes to the starting state.
 */
#include "upgrade/run.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "quilden/audit.hpp"
#include "store/connection.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"
#include "upgrade/undo.hpp"
#include "upgrade_fixture.hpp"

namespace corvane::upgrade {
namespace {

namespace fs = std::filesystem;
namespace keychain = core::keychain;
using test::make_data_folder;
using test::make_register;
using test::tree_of;

// Both the backup's name and the date in upgraded.toml come from this day, and both are compared
// as exact text.
constexpr std::chrono::year_month_day DAY{std::chrono::year{2026}, std::chrono::month{12},
                                          std::chrono::day{26}};

// Turns a whole database into one list that can be compared at a glance: the meta rows as
// "key=value" in key order, then a "table name" line for each table. A table too many is noticed
// as well as a wrong row.
std::vector<std::string> stub_rows(const fs::path& database) {
    const store::SessionFactory file = store::open_sqlite_file(database, true);
    std::vector<std::string> rows;
    {
        store::Session session = file.reading();
        for (const store::Row& row :
             session.query("SELECT {key}, {value} FROM {meta} ORDER BY {key}"))
            rows.push_back(row.get<std::string>(0) + "=" + row.get<std::string>(1));
        for (const std::string& table : store::existing_tables(file))
            rows.push_back("table " + table);
    }
    // The session ends with its block, before the file it came from is disposed of.
    file.dispose();
    return rows;
}

// Descriptors of this process that point under `folder`.
std::vector<std::string> open_under(const fs::path& folder) {
    std::vector<std::string> found;
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor can be closed between being listed and being read, so one that cannot be
        // read is passed over.
        const fs::path target = fs::read_symlink(fd.path(), ec);
        // The slash matters: the backup stands at "home backup before clients ...", which begins
        // with the path of "home" but is not inside it.
        if (!ec && target.string().starts_with(folder.string() + "/"))
            found.push_back(target.lexically_relative(folder).string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The main path, against the real Secret Service.
class UpgradeSecretService : public test::TempHome {
protected:
    // If the macro leaves early because there is no service, GoogleTest still calls TearDown.
    // m_installed is then still false, and TearDown returns without undoing a set-up that did not
    // happen.
    void SetUp() override {
        CORVANE_NEED_SECRET_SERVICE();
        TempHome::SetUp();
        m_previous = keychain::set_credential_store(keychain::make_platform_store());
        m_installed = true;
    }
    void TearDown() override {
        if (!m_installed)
            return;
        // The platform's store outlives the test, so the entries under the old names are deleted
        // by hand. Both kinds of delete are called because m_names does not say which values were
        // long.
        keychain::ScopeGuard none(keychain::Scope{});
        for (const std::string& name : m_names) {
            keychain::delete_entry(name);
            keychain::delete_long(name);
        }
        // The earlier store comes back only after the deletions, which would otherwise go to the
        // wrong store.
        keychain::set_credential_store(std::move(m_previous));
        TempHome::TearDown();
    }
    // Filled before the upgrade starts, so the clean-up knows the names even when the test stops
    // half way.
    std::vector<std::string> m_names;
    std::shared_ptr<keychain::CredentialStore> m_previous;
    bool m_installed = false;
};

TEST_F(UpgradeSecretService, TheRegisterBecomesTheFirstClientIsProvedAndUndone) {
    make_data_folder(home());
    make_register(home());
    // Logging goes into the folder that is about to be moved, so a log file still open at the
    // first move would appear in the list of open files.
    core::logging::configure(home().logs_dir(), false, false);
    const std::vector<Carried> before = legacy_values(home());
    for (const Carried& c : before)
        m_names.push_back(c.name);
    ASSERT_EQ(before.size(), 4u);  // key, imap, microsoft, audit head
    auto tree = tree_of(root());
    // The run lock stays at the root and does not move with the register, so it is not expected in
    // the client's folder.
    tree.erase("run.lock");

    std::vector<std::string> open_at_first_move;
    const Upgraded made = run(root(), std::string("  Smith  & Co "), DAY, [&](std::string_view s) {
        // The list is taken at the first "move" step and then kept, because by the later ones some
        // files have already gone.
        if (s.starts_with("move ") && open_at_first_move.empty())
            open_at_first_move = open_under(root());
    });
    // Nothing but the two locks is held open under the folder as it moves.
    EXPECT_EQ(open_at_first_move, (std::vector<std::string>{"app.lock", "run.lock"}));

    const std::string id = *made.client.id();
    EXPECT_EQ(made.client.name(), "Smith & Co");
    EXPECT_EQ(made.client.home().root(), root() / "clients" / id);
    EXPECT_EQ(made.backup, root().parent_path() / "home backup before clients 2026-12-26");
    EXPECT_TRUE(fs::exists(made.backup / "corvane.db"));

    std::vector<std::string> at_root;
    for (const fs::directory_entry& e : fs::directory_iterator(root()))
        at_root.push_back(e.path().filename().string());
    std::sort(at_root.begin(), at_root.end());
    EXPECT_EQ(at_root, (std::vector<std::string>{"app.lock", "clients", "corvane.db", "office.lock",
                                                 "office.toml", "run.lock", "upgraded.toml"}));
    EXPECT_EQ(stub_rows(root() / "corvane.db"),
              (std::vector<std::string>{"moved_to=clients", "schema_version=1000", "table meta"}));

    auto moved = tree_of(made.client.home().root());
    // The client's database now carries its owner mark and the log may have grown, so neither can
    // match byte for byte. Everything else must arrive unchanged.
    moved.erase("corvane.db");
    tree.erase("corvane.db");
    moved.erase("logs/corvane.log");
    tree.erase("logs/corvane.log");
    EXPECT_EQ(moved, tree);

    // legacy_values() gives the entries in the order they are gathered, while the record lists
    // them sorted, so the expected text is built from a sorted copy of the names.
    std::vector<std::string> names;
    for (const Carried& c : before)
        names.push_back(c.name);
    std::sort(names.begin(), names.end());
    std::string list;
    for (const std::string& n : names)
        list += (list.empty() ? "\"" : ", \"") + n + "\"";
    EXPECT_EQ(core::read_file(root() / "upgraded.toml"),
              "# What the upgrade to clients did, so it can be undone. Holds no credential.\n"
              "client = \"" +
                  id + "\"\nbackup = \"" + made.backup.string() +
                  "\"\nupgraded = 2026-12-26\nentries = [" + list + "]\n");

    // The entries are under the client's prefix, and still under their old names.
    {
        keychain::ScopeGuard scope(made.client.scope());
        // Carried compares name, value and kind, so this shows that the long sign-in arrived as a
        // long value and not just under the right name.
        EXPECT_EQ(values_now(made.client.home()), before);
    }
    // The upgrade copies the entries and leaves the old ones, which is why the same four can still
    // be read without the client's scope.
    EXPECT_EQ(legacy_values(made.client.home()).size(), 4u);
    {
        const store::SessionFactory sessions = made.client.sessions();
        store::Session session = sessions.reading();
        EXPECT_EQ(store::get_meta(session, "client_id"), id);
        sessions.dispose();
    }
    // A newly opened office reads its files from disk, so the new client being active does not
    // depend on anything kept in memory by run().
    EXPECT_EQ(office::Office(root()).active(), made.client);

    // Undone on the same store, with a password changed since.
    {
        keychain::ScopeGuard scope(made.client.scope());
        // Only the client's copy changes, so the old entry and the client's now disagree. Undo has
        // to bring back the newer value.
        keychain::put("imap:main", "changed since");
    }
    const Undone done = undo(root());
    EXPECT_EQ(done.entries, names);
    EXPECT_TRUE(done.left.empty());
    std::vector<Carried> now = before;
    for (Carried& c : now)
        if (c.name == "imap:main")
            c.value = "changed since";
    EXPECT_EQ(legacy_values(home()), now);
    {
        keychain::ScopeGuard scope(made.client.scope());
        for (const std::string& name : names) {
            // A name may be held as a plain or as a long value, so both are asked for before the
            // client's copy counts as gone.
            EXPECT_EQ(keychain::get(name), std::nullopt) << name;
            EXPECT_EQ(keychain::get_long(name), std::nullopt) << name;
        }
    }
    {
        const store::SessionFactory sessions =
            store::open_sqlite_file(home().database_path(), true);
        store::Session session = sessions.reading();
        EXPECT_EQ(store::get_meta(session, "client_id"), std::nullopt);
        sessions.dispose();
    }
    for (const char* gone : {"office.toml", "upgraded.toml", "clients"})
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    EXPECT_TRUE(fs::exists(made.backup));
}

// Roll-backs, on the memory keychain.
class UpgradeRollBack : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        make_data_folder(home());
        make_register(home());
        remember();
    }
    // The database is compared by its rows: marking it and taking the mark
    // off again changes its bytes (SQLite's change counter, free pages).
    void remember() {
        // The raw keychain entries are kept along with the tree, including names under a client's
        // prefix, so a copy left behind by a failed upgrade is found too.
        m_tree = tree_of(root());
        m_tree.erase("corvane.db");
        m_rows = counts(home().database_path());
        m_keys = m_keychain->entries();
    }
    // The folder and the keychain as they were.
    void expect_put_back() {
        auto tree = tree_of(root());
        // The lock files are made by taking the locks and stay.
        tree.erase("app.lock");
        tree.erase("corvane.db");
        // The trees are compared in both directions: this loop finds files that are gone or
        // altered, the next one finds files that were made and left.
        for (const auto& [path, what] : m_tree)
            EXPECT_EQ(tree.contains(path) ? tree[path] : "nothing", what) << path;
        for (const auto& [path, what] : tree)
            EXPECT_TRUE(m_tree.contains(path)) << path << " was made: " << what;
        EXPECT_EQ(counts(home().database_path()), m_rows);
        // One test upgrades a folder without a database, where there is no mark to look for.
        if (fs::exists(home().database_path())) {
            const store::SessionFactory file =
                store::open_sqlite_file(home().database_path(), true);
            {
                store::Session session = file.reading();
                EXPECT_EQ(store::get_meta(session, "client_id"), std::nullopt);
            }
            file.dispose();
        }
        EXPECT_EQ(m_keychain->entries(), m_keys);
    }
    std::vector<std::string> steps() {
        // The same steps on a copy of the folder, with a keychain of its own,
        // to learn their names.
        test::MemoryKeychainInstalled own;
        test::TempDir dir;
        const core::Home other(dir.path() / "data");
        make_data_folder(other);
        make_register(other);
        std::vector<std::string> seen;
        run(other.root(), std::nullopt, DAY, [&](std::string_view s) { seen.emplace_back(s); });
        return seen;
    }
    test::MemoryKeychainInstalled m_keychain;
    std::map<std::string, std::string> m_tree;
    std::map<std::string, std::string> m_keys;
    Counts m_rows;
};

TEST_F(UpgradeRollBack, AFailureOrAnInterruptAtEveryStepPutsEverythingBack) {
    const std::vector<std::string> names = steps();
    // Guards against a hook that is hardly called, with which the loops below would pass while
    // testing next to nothing.
    ASSERT_GT(names.size(), 12u);
    // The folder is not made anew between rounds. Each round starts from what the last roll-back
    // left, so a small leftover would also upset the rounds after it.
    for (const bool interrupt : {false, true}) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            SCOPED_TRACE(names[i] + (interrupt ? " (interrupted)" : " (failed)"));
            std::size_t n = 0;
            const auto hook = [&](std::string_view) {
                if (n++ != i)
                    return;
                if (interrupt)
                    core::interrupt::raise_for_test();
                else
                    throw std::system_error(std::make_error_code(std::errc::io_error));
            };
            // Three endings are right: an interrupt comes out as Interrupted, a failure outside
            // the backup as the very error thrown, and a failure inside the backup as a sentence.
            // A normal return is not.
            try {
                run(root(), std::nullopt, DAY, hook);
                ADD_FAILURE() << "not refused";
            } catch (const core::interrupt::Interrupted&) {
                EXPECT_TRUE(interrupt);
            } catch (const std::system_error&) {
                EXPECT_FALSE(interrupt);
            } catch (const office::OfficeError& e) {
                // Failures inside the backup say so.
                EXPECT_FALSE(interrupt);
                EXPECT_TRUE(std::string(e.what()).starts_with("The backup could not be made ("));
            }
            core::interrupt::clear();
            expect_put_back();
        }
    }
}

TEST_F(UpgradeRollBack, TheCredentialStoreFailingAtEachWritePutsEverythingBack) {
    // The key, the password, the three parts of the sign-in and the head.
    for (std::size_t after = 0; after < 6; ++after) {
        SCOPED_TRACE("write number " + std::to_string(after));
        // The number is how many writes succeed first: 0 fails on the register key, 1 on the
        // password, and 2 to 4 on the parts of the sign-in. With 3 or 4, part of a long value is
        // already stored and has to be removed again.
        m_keychain->fail_once(test::MemoryKeychain::Op::put, after);
        EXPECT_THROW(run(root(), std::nullopt, DAY), keychain::KeychainError);
        expect_put_back();
    }
}

// A store that gives back another value for one entry under a client.
class ChangingKeychain : public test::MemoryKeychain {
public:
    std::optional<std::string> get(std::string_view service, std::string_view name) override {
        std::optional<std::string> value = MemoryKeychain::get(service, name);
        // Only the client's copy reads back wrong. The old name still gives the real value, so the
        // upgrade gathers the right password and notices the difference when it checks what it
        // wrote.
        if (value && name.starts_with("client/") && name.ends_with("/imap:main"))
            return "changed";
        return value;
    }
};

TEST_F(UpgradeRollBack, AValueReadBackDifferentlyStopsTheUpgradeNamingIt) {
    // The entries are copied over first, so the upgrade starts from the same keychain contents as
    // in the other tests.
    auto changing = std::make_shared<ChangingKeychain>();
    for (const auto& [name, value] : m_keychain->entries())
        changing->set_entry(name, value);
    const auto previous = keychain::set_credential_store(changing);
    EXPECT_SENTENCE(
        office::OfficeError, run(root(), std::nullopt, DAY),
        "The keychain did not keep imap:main as it was given, so the upgrade was undone.");
    EXPECT_EQ(changing->entries(), m_keys);
    // expect_put_back() looks at m_keychain, so the changing store's final entries are written
    // back there. This can add or alter entries but not remove any, which is why the two sets are
    // compared directly first.
    keychain::set_credential_store(previous);
    for (const auto& [name, value] : changing->entries())
        m_keychain->set_entry(name, value);
    expect_put_back();
}

TEST_F(UpgradeRollBack, LockedOrRefusedFoldersAreLeftAsTheyWere) {
    {
        // This is the app lock and not the run lock, so an open window is enough to stop the
        // upgrade.
        core::HeldLock window = core::hold(home(), "the window", APP_LOCK);
        EXPECT_SENTENCE(office::OfficeError, run(root(), std::nullopt, DAY),
                        std::string(UPGRADE_LOCKED));
    }
    expect_put_back();
    // A missing folder is not made by taking the locks.
    const fs::path missing = root() / "nowhere";
    EXPECT_THROW(run(missing, std::nullopt, DAY), office::OfficeError);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(UpgradeRollBack, AFolderWithoutDatabaseGetsAMarkedOneAndLosesItOnFailure) {
    fs::remove(home().database_path());
    keychain::ScopeGuard none(keychain::Scope{});
    keychain::delete_entry("register-key");
    // The database and the register key were removed after SetUp took its record, so the starting
    // state is recorded again.
    remember();
    EXPECT_THROW(run(root(), std::nullopt, DAY,
                     [](std::string_view s) {
                         if (s == "write the stub")
                             throw std::system_error(std::make_error_code(std::errc::io_error));
                     }),
                 std::system_error);
    expect_put_back();
    // The same folder is upgraded after the failure, which also shows that the roll-back left
    // nothing in the way. The client gets a database with its own mark although there was none to
    // move.
    const Upgraded made = run(root(), std::nullopt, DAY);
    const store::SessionFactory sessions = made.client.sessions();
    {
        store::Session session = sessions.reading();
        EXPECT_EQ(store::get_meta(session, "client_id"), made.client.id());
    }
    sessions.dispose();
}

}  // namespace
}  // namespace corvane::upgrade
