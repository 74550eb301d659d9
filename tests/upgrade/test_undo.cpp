/*
 * Takes an upgraded office back to a single data folder and checks what undo() moves, refuses and
 * restores. The fixture runs a real upgrade first, so each test starts from the record, the stub
 * and the client's folder that run() leaves. Undo first checks that nothing stands in its way,
 * then writes the keychain entries back and moves the files, and on a failure it reverses what it
 * did or names what it could not. expect_unchanged() compares the office with the last remember().
 * The last test covers forgetting the old entries, the other way to finish after an upgrade.
 */
#include "upgrade/undo.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "quilden/audit.hpp"
#include "store/connection.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"
#include "upgrade/run.hpp"
#include "upgrade_fixture.hpp"

namespace corvane::upgrade {
namespace {

namespace fs = std::filesystem;
namespace keychain = core::keychain;
using test::make_data_folder;
using test::make_register;
using test::tree_of;
using test::write_text;

// Holds one finished upgrade and a record of the office after it. m_made is optional because the
// result exists only once SetUp has prepared the folder and run the upgrade.
class UndoTest : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        make_data_folder(home());
        make_register(home());
        m_made.emplace(run(root()));
        // The rows are counted once, right after the upgrade, and remember() does not count them
        // again. A test that adds rows to the client's register has to allow for that itself.
        m_rows = counts(client_home().database_path());
        remember();
    }
    const core::Home& client_home() const { return m_made->client.home(); }
    void remember() {
        m_tree = tree_of(root());
        m_keys = m_keychain->entries();
    }
    // The office as it was: its tree (the client's database by its rows) and
    // the keychain.
    void expect_unchanged() {
        auto tree = tree_of(root());
        auto was = m_tree;
        const std::string db = "clients/" + *m_made->client.id() + "/corvane.db";
        tree.erase(db);
        was.erase(db);
        // Taking the client's run lock makes its file, which stays.
        tree.erase("clients/" + *m_made->client.id() + "/run.lock");
        // Checked in both directions: first for files that are gone or altered, then for files
        // that should not be there.
        for (const auto& [path, what] : was)
            EXPECT_EQ(tree.contains(path) ? tree[path] : "nothing", what) << path;
        for (const auto& [path, what] : tree)
            EXPECT_TRUE(was.contains(path)) << path << " was made: " << what;
        EXPECT_EQ(counts(client_home().database_path()), m_rows);
        EXPECT_EQ(m_keychain->entries(), m_keys);
    }
    // Reads an entry by its plain name whatever scope is in force, which is where the entries
    // belong once the upgrade is undone.
    std::optional<std::string> old_value(const std::string& name) {
        return keychain::scoped(keychain::Scope{}, [&] { return keychain::get(name); });
    }

    test::MemoryKeychainInstalled m_keychain;
    std::optional<Upgraded> m_made;
    Counts m_rows;
    std::map<std::string, std::string> m_tree;
    std::map<std::string, std::string> m_keys;
};

TEST_F(UndoTest, TheRegisterGoesBackWithTheWorkDoneSince) {
    {
        keychain::ScopeGuard scope(m_made->client.scope());
        keychain::put("imap:main", "changed since");
    }
    // Work done after the upgrade exists only in the client's folder and not in the backup.
    // Finding this file at the root shows that undo moves the live folder back and does not
    // restore the old copy.
    write_text(client_home().attachments_dir() / "2026" / "12" / "new.pdf", "%PDF new");
    const Undone done = undo(root());

    EXPECT_EQ(done.root, root());
    EXPECT_EQ(done.backup, m_made->backup);
    EXPECT_EQ(done.entries.size(), 4u);
    EXPECT_TRUE(std::is_sorted(done.entries.begin(), done.entries.end()));
    EXPECT_TRUE(done.left.empty());
    for (const char* gone : {"office.toml", "office.lock", "upgraded.toml", "clients"})
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
    EXPECT_TRUE(fs::exists(root() / "attachments" / "2026" / "12" / "new.pdf"));
    EXPECT_TRUE(fs::exists(m_made->backup));
    EXPECT_EQ(old_value("imap:main"), "changed since");
    const auto client_entries = m_keychain->entries();
    // Looks at the raw names in the store, so a copy left under a client's prefix is found
    // whichever client it belongs to.
    for (const auto& [name, value] : client_entries)
        EXPECT_FALSE(name.starts_with("client/")) << name;
    // The counts were taken while the register carried its owner mark, one row in meta. Undo
    // removes that row, so meta must have one fewer and the other tables the same.
    Counts rows = m_rows;
    for (auto& [table, count] : rows)
        if (table == "meta")
            --count;  // the owner mark
    EXPECT_EQ(counts(home().database_path()), rows);
    // A data folder on its own again, so it can be upgraded again.
    EXPECT_EQ(plan(root()).problem, std::nullopt);
}

TEST_F(UndoTest, RefusalsChangeNothing) {
    const std::string id = *m_made->client.id();
    // The cases build on each other and must stay in this order. The first puts the real record
    // aside as kept.toml and the third brings it back. The third puts the stub aside as stub.db
    // and the fourth brings that back.
    const struct {
        const char* rule;
        std::function<void()> arrange;
        std::function<std::string()> sentence;
    } cases[] = {
        {"a record that is not TOML",
         [&] {
             fs::rename(root() / RECORD, root() / "kept.toml");
             write_text(root() / RECORD, "client = ");
         },
         [&] {
             return (root() / RECORD).string() + " could not be read, so nothing was changed.";
         }},
        {"no record", [&] { fs::remove(root() / RECORD); },
         [] { return std::string(NOT_UPGRADED); }},
        {"a register placed at the root",
         [&] {
             fs::rename(root() / "kept.toml", root() / RECORD);
             fs::rename(root() / "corvane.db", root() / "stub.db");
             // A copy of the client's real register takes the stub's place. Undo would overwrite
             // the root's database, so it must refuse when it finds anything there but its own
             // stub.
             fs::copy_file(client_home().database_path(), root() / "corvane.db");
         },
         [&] {
             return (root() / "corvane.db").string() +
                    " is not the stub the upgrade left, so nothing was moved.";
         }},
        {"non-empty leftovers at the root",
         [&] {
             fs::remove(root() / "corvane.db");
             fs::rename(root() / "stub.db", root() / "corvane.db");
             // One byte in exports is enough to count as not empty. The logs folder made next is
             // empty, and the sentence must not name it.
             write_text(root() / "exports" / "a.csv", "x");
             fs::create_directories(root() / "logs");
         },
         [] {
             return std::string(
                 "exports is beside the office and not empty, where undo has to put the "
                 "register's own. Move it somewhere else, then undo again. Nothing was changed.");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        c.arrange();
        // Recorded after arrange, so the changes the case makes itself are part of the expected
        // state.
        remember();
        EXPECT_SENTENCE(office::OfficeError, undo(root()), c.sentence());
        expect_unchanged();
    }
    // The leftovers are checked before the office's other refusals can be reached on their own, so
    // they are cleared away first.
    fs::remove_all(root() / "exports");
    {
        core::HeldLock window = core::hold(core::Home(root()), "the window", APP_LOCK);
        EXPECT_SENTENCE(office::OfficeError, undo(root()), std::string(UNDO_LOCKED));
    }
    // Undo can put just one register at the root, so a second client has to stop it. The sentence
    // names that client.
    office::Office(root()).add("Second Ltd");
    EXPECT_SENTENCE(office::OfficeError, undo(root()),
                    "This office also holds Second Ltd, added since the upgrade. Undoing it would "
                    "leave their registers where no version can open them, so nothing was "
                    "changed.");
}

TEST_F(UndoTest, EmptyLeftoversAtTheRootAreClearedFirst) {
    fs::create_directories(root() / "attachments");
    // A folder holding nothing but an empty file counts as empty. The text read below comes from
    // the register's own log, so the empty one was cleared and not kept in its place.
    write_text(root() / "logs" / "corvane.log", "");
    undo(root());
    EXPECT_EQ(core::read_file(root() / "logs" / "corvane.log"), "a line\n");
    EXPECT_TRUE(fs::exists(root() / "attachments" / "2026" / "10" / "abc-invoice.pdf"));
}

TEST_F(UndoTest, StubsAreRecognisedByTheirRows) {
    test::TempDir dir;
    const fs::path stub = dir.path() / "corvane.db";
    write_stub(stub);
    EXPECT_TRUE(is_stub(stub));
    // A version that opened it may have made its empty tables first.
    const fs::path with_tables = dir.path() / "tables.db";
    write_stub(with_tables);
    {
        const store::SessionFactory file = store::open_sqlite_file(with_tables);
        store::Session session = file();
        session.execute(
            "CREATE TABLE {saved_passwords} ({id} INTEGER PRIMARY KEY, {scope} TEXT, "
            "{created_at} TEXT)");
        session.commit();
        // The table is there but has no rows, so the database still counts as a stub. The single
        // row inserted next makes it one no longer, because there would then be data to lose.
        EXPECT_TRUE(is_stub(with_tables));
        session.execute("INSERT INTO {saved_passwords} ({scope}) VALUES (?)", {std::string("x")});
        session.commit();
        file.dispose();
    }
    EXPECT_FALSE(is_stub(with_tables));
    // The remaining checks must answer false and not throw: a missing file, a real register, and a
    // file that is not a database at all.
    EXPECT_FALSE(is_stub(dir.path() / "missing.db"));
    EXPECT_FALSE(is_stub(client_home().database_path()));
    write_text(dir.path() / "text.db", "not a database");
    EXPECT_FALSE(is_stub(dir.path() / "text.db"));
}

TEST_F(UndoTest, AFailureOrAnInterruptWhileMovingBackPutsTheOfficeBack) {
    // Learn the steps on a copy of the office with a keychain of its own.
    std::vector<std::string> steps;
    {
        // The steps are learnt with a separate keychain and folder, because a full undo on the
        // fixture's office would leave nothing to test.
        test::MemoryKeychainInstalled own;
        test::TempDir dir;
        const core::Home other(dir.path() / "data");
        make_data_folder(other);
        run(other.root());
        undo(other.root(), [&](std::string_view s) { steps.emplace_back(s); });
    }
    ASSERT_GT(steps.size(), 5u);
    for (const bool interrupt : {false, true}) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(steps[i] + (interrupt ? " (interrupted)" : " (failed)"));
            // Counts the calls of the hook, so exactly one step per round fails. The office is not
            // made anew, so each round relies on the one before having put it back.
            std::size_t n = 0;
            try {
                undo(root(), [&](std::string_view) {
                    if (n++ != i)
                        return;
                    if (interrupt)
                        core::interrupt::raise_for_test();
                    else
                        throw std::runtime_error("the disk went away.");
                });
                ADD_FAILURE() << "not refused";
            } catch (const core::interrupt::Interrupted&) {
                EXPECT_TRUE(interrupt);
            } catch (const office::OfficeError& e) {
                // Here a failure is wrapped in a sentence, unlike in the upgrade, where it comes
                // out as thrown. The error's closing full stop is dropped inside the brackets.
                EXPECT_FALSE(interrupt);
                EXPECT_EQ(std::string(e.what()),
                          "The undo could not finish (the disk went away), so the office was put "
                          "back as it was.");
            }
            core::interrupt::clear();
            expect_unchanged();
        }
    }
}

TEST_F(UndoTest, WhatCannotBePutBackIsNamedAndTheBackupPointedTo) {
    // Read before undo starts, in the order the entries are gathered. The expected sentence below
    // is built from this order reversed.
    const std::vector<Carried> values =
        keychain::scoped(m_made->client.scope(), [&] { return values_now(client_home()); });
    const std::string restore =
        " could not be put back. Restore the folder from the upgrade's backup at " +
        m_made->backup.string() + ".";
    // Spoils something at the named step and then fails there, so that the roll-back itself meets
    // the trouble. It returns the sentence, or "not refused" if undo finished, which no expected
    // sentence matches.
    auto refusal = [&](const std::string& at, const std::function<void()>& meanwhile) {
        try {
            undo(root(), [&](std::string_view step) {
                if (step != at)
                    return;
                meanwhile();
                throw std::runtime_error("the disk went away.");
            });
        } catch (const office::OfficeError& e) {
            return std::string(e.what());
        }
        return std::string("not refused");
    };

    // The credential store stops answering: every entry written back is
    // named, the last written first.
    std::string entries;
    // The roll-back works backwards, so the audit head, gathered last, is named first and the
    // register key last.
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        entries += (entries.empty() ? "" : ", ") + ("the keychain entry " + it->name);
    EXPECT_EQ(
        refusal("fold the journal", [&] { m_keychain->set_unreachable("the keyring is locked"); }),
        "The undo stopped part way (the disk went away), and " + entries + restore);
    // The store answers again from here on, or the second half of the test could not get as far as
    // its own step.
    m_keychain->set_unreachable(std::nullopt);
    EXPECT_TRUE(fs::exists(client_home().database_path()));

    // Something made in the client's folder where a moved folder goes back.
    EXPECT_EQ(
        refusal("replace the stub",
                [&] { write_text(client_home().root() / "attachments" / "new.pdf", "%PDF"); }),
        "The undo stopped part way (the disk went away), and attachments" + restore);
    // The register itself never left the client's folder.
    EXPECT_TRUE(fs::exists(client_home().database_path()));
    // The failure came at the step that replaces the stub, so the stub must still be the one at
    // the root.
    EXPECT_TRUE(is_stub(root() / "corvane.db"));
}

TEST_F(UndoTest, AJournalThatWillNotFoldLeavesTheOfficeAsItWas) {
    // Another reader holding the write-ahead log open keeps it from folding.
    const store::SessionFactory reader = store::open_sqlite_file(client_home().database_path());
    store::Session session = reader.reading();
    // SQLite takes its read snapshot at the first query and not when a transaction is opened, so
    // without this line the reader would hold nothing back.
    session.query("SELECT COUNT(*) FROM {meta}");
    try {
        undo(root());
        ADD_FAILURE() << "not refused";
    } catch (const office::OfficeError& e) {
        // The reason in the brackets comes from below undo, so only the start of the sentence is
        // fixed.
        EXPECT_TRUE(std::string(e.what()).starts_with("The undo could not finish (")) << e.what();
    }
    // The reader lets go before the office is compared, so its open snapshot has no part in the
    // check.
    session.rollback();
    reader.dispose();
    expect_unchanged();
}

TEST_F(UndoTest, OldEntriesAreForgottenOnlyWhereTheClientHoldsACopy) {
    EXPECT_EQ(left_behind(root()).size(), 4u);
    {
        keychain::ScopeGuard scope(m_made->client.scope());
        // With the client's copy gone, the old entry is the last one holding this password. It
        // must be kept while the other three are deleted.
        keychain::delete_entry("imap:main");
    }
    const Forgotten first = forget_old_entries(root());
    EXPECT_EQ(first.kept, std::vector<std::string>{"imap:main"});
    EXPECT_EQ(first.deleted.size(), 3u);
    EXPECT_EQ(left_behind(root()), std::vector<std::string>{"imap:main"});
    // A second call finds nothing more to delete and reports the same entry as kept, so it can be
    // repeated without harm to that password.
    const Forgotten again = forget_old_entries(root());
    EXPECT_TRUE(again.deleted.empty());
    EXPECT_EQ(again.kept, std::vector<std::string>{"imap:main"});

    // The record lists which entries the upgrade copied. Without it there is no telling which old
    // names are its own, so the call is refused and no list is guessed.
    fs::remove(root() / RECORD);
    EXPECT_SENTENCE(office::OfficeError, left_behind(root()), std::string(NOT_MADE_BY_UPGRADE));
}

}  // namespace
}  // namespace corvane::upgrade
