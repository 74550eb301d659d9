/*
 * Checks what comes before anything is moved: whether a folder may be upgraded, what the backup
 * and the client will be called, which keychain entries go along, and how the backup is made.
 * plan() answers with either a problem sentence or those details, and backup() then copies the
 * folder and reports its steps to a hook. Several tests take a tree_of() snapshot before the call
 * and compare it afterwards, so a stray write shows up as a difference. Keychain calls go to the
 * in-memory store the fixture installs, and under_way() is judged by which holder has the run
 * lock.
 */
#include "upgrade/plan.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"
#include "upgrade_fixture.hpp"

namespace corvane::upgrade {
namespace {

namespace fs = std::filesystem;
using test::make_data_folder;
using test::tree_of;
using test::write_text;

// The day becomes part of the backup folder's name, so it is pinned here for the expected paths to
// be written out in full.
constexpr std::chrono::year_month_day DAY{std::chrono::year{2026}, std::chrono::month{12},
                                          std::chrono::day{26}};

// Gives each test a fresh data folder and an in-memory keychain. The keychain is a member and not
// set up in SetUp, so it is in place before SetUp runs and stays until after TearDown.
class PlanTest : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        make_data_folder(home());
    }
    // Builds the path of a sibling of the data folder by adding the suffix to the folder's own
    // name: a root called "home" gives "home backup before clients 2026-12-26" in the same parent.
    fs::path beside(const std::string& suffix) const {
        return root().parent_path() / (root().filename().string() + suffix);
    }
    test::MemoryKeychainInstalled m_keychain;
};

// One table per refusal: what makes it apply, and its sentence. Each is
// checked with every earlier refusal's condition absent, and changes nothing.
TEST_F(PlanTest, RefusalsInTheirOrderChangeNothing) {
    // arrange returns the home that plan() is then asked about, which need not be the one it was
    // given. sentence receives that same returned home, so a sentence that quotes a path quotes
    // the right one.
    struct Case {
        const char* rule;
        std::function<core::Home(const core::Home&)> arrange;
        std::function<std::string(const core::Home&)> sentence;
    };
    // The order of the rows is the order of the refusals. The first row also sets a server URL,
    // the condition of a later row, to show that the stray office file is reported first.
    const std::vector<Case> cases{
        {"a stray office file comes before all else",
         [](const core::Home& h) {
             write_text(h.root() / "office.toml", "rubbish");
             write_text(h.config_path(), "[database]\nurl = \"postgresql://u@127.0.0.1/db\"\n");
             return h;
         },
         [](const core::Home&) { return std::string(HOLDS_CLIENTS); }},
        {"a client's folder inside an office",
         [](const core::Home& h) {
             // The client's folder is a complete data folder, so what gets it refused is its place
             // under "clients" beside an office.toml. An empty office.toml is enough for that.
             const core::Home client(h.root() / "clients" / "1a2b3c4d");
             make_data_folder(client);
             write_text(h.root() / "office.toml", "");
             return client;
         },
         [](const core::Home&) { return std::string(IS_A_CLIENT); }},
        {"no folder", [](const core::Home& h) { return core::Home(h.root() / "missing"); },
         [](const core::Home& h) {
             return "There is no data folder at " + h.root().string() + ".";
         }},
        {"a database server",
         [](const core::Home& h) {
             write_text(h.config_path(), "[database]\nurl = \"postgresql://u@127.0.0.1/db\"\n");
             return h;
         },
         [](const core::Home&) { return std::string(ON_A_SERVER); }},
        {"a register already owned by a client",
         [](const core::Home& h) {
             // The owner mark is committed and the file disposed of before the loop takes its
             // snapshot, so the test's own writes are not counted as changes made by plan().
             const store::SessionFactory file = store::open_sqlite_file(h.database_path());
             store::Session session = file();
             store::set_meta(session, office::CLIENT_ID_META, "99aa88bb");
             session.commit();
             file.dispose();
             return h;
         },
         [](const core::Home&) { return std::string(ALREADY_OWNED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // A new directory for each case keeps one case's condition from reaching the next.
        test::TempDir dir;
        const core::Home h(dir.path() / "data");
        make_data_folder(h);
        const core::Home target = c.arrange(h);
        // Taken after arrange and over the whole temporary directory, not just the data folder, so
        // a backup folder made beside it would be noticed too.
        const auto before = tree_of(dir.path());
        const Plan p = plan(target.root(), DAY);
        ASSERT_TRUE(p.problem);
        EXPECT_EQ(*p.problem, c.sentence(target));
        EXPECT_TRUE(p.entries.empty());
        EXPECT_EQ(tree_of(dir.path()), before);
    }
}

TEST_F(PlanTest, TooLittleSpaceForTheBackupIsRefusedWithTheSizes) {
    // A sparse file as large as the free space: the folder's size plus the
    // spare cannot fit, though it takes no room itself.
    const std::uintmax_t free_bytes = fs::space(root().parent_path()).available;
    // resize_file needs an existing file, so an empty one is written first and then stretched.
    write_text(root() / "big", "");
    fs::resize_file(root() / "big", free_bytes);
    const std::optional<std::string> problem = refusal(home());
    ASSERT_TRUE(problem);
    // The two sizes depend on the disk the test runs on, so the sentence is checked by its start,
    // its middle and its end, and the numbers are left out.
    EXPECT_TRUE(problem->starts_with("The upgrade backs everything up first, which needs "));
    EXPECT_NE(problem->find(" MB free beside " + root().string() + ", and there is "),
              std::string::npos);
    EXPECT_TRUE(problem->ends_with(" MB. Free some space, then try again."));
}

TEST_F(PlanTest, EntriesAreTheFoldersOwnSortedWithTheAuditHead) {
    // The empty scope stores the entries under their plain names, as a folder that is not an
    // office's client has them.
    core::keychain::ScopeGuard none(core::keychain::Scope{});
    const std::string key = core::crypto::random_bytes(quilden::KEY_BYTES);
    // The audit head is stored under a name computed from the register key, so the key has to
    // exist first.
    const std::string head = quilden::head_name(quilden::Seal(key));
    const std::string long_token(2500, 't');
    core::keychain::put("register-key", core::base64::encode(key));
    core::keychain::put(head, "head-hash");
    core::keychain::put("imap:main", "app password");
    core::keychain::put_long("microsoft:main", long_token);  // three parts
    core::keychain::put("pdf-password:file:rates", "pw1");
    core::keychain::put("pdf-password:sender:bank.example", "pw2");
    // This entry and the next have plain names like the rest but are not the folder's own. Neither
    // may turn up in the six expected names, so plan() cannot simply take everything in the
    // keychain.
    core::keychain::put("anthropic:api-key", "office-wide");
    core::keychain::put("imap:other", "not an inbox of this folder");
    {
        // The inner guard ends with its block, so plan() below runs without a client's scope
        // again.
        core::keychain::ScopeGuard client(core::keychain::Scope{"1a2b3c4d"});
        core::keychain::put("google:token", "a client's, not this folder's");
    }

    const Plan p = plan(root(), DAY);
    EXPECT_EQ(p.problem, std::nullopt);
    EXPECT_EQ(p.root, root());
    EXPECT_EQ(p.name, "My business");
    EXPECT_EQ(p.backup, beside(" backup before clients 2026-12-26"));
    const std::vector<std::string> sorted{head,
                                          "imap:main",
                                          "microsoft:main",
                                          "pdf-password:file:rates",
                                          "pdf-password:sender:bank.example",
                                          "register-key"};
    // The head's name is computed at run time, so the list is sorted here rather than trusting the
    // place it was given above.
    std::vector<std::string> expected = sorted;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(p.entries, expected);

    // Gathered in their order, the long value whole, in row order of scopes.
    const std::vector<Carried> values = legacy_values(home());
    ASSERT_EQ(values.size(), 6u);
    // The last member of Carried is true for the value stored with put_long and false for plain
    // ones. It tells which way the value has to be written again, and the three stored parts come
    // back as one 2500 character value.
    EXPECT_EQ(values[0], (Carried{"register-key", core::base64::encode(key), false}));
    EXPECT_EQ(values[1], (Carried{"imap:main", "app password", false}));
    EXPECT_EQ(values[2], (Carried{"microsoft:main", long_token, true}));
    // The sender's password comes before the file's here, while the sorted names in the plan have
    // them the other way round.
    EXPECT_EQ(values[3].name, "pdf-password:sender:bank.example");
    EXPECT_EQ(values[4].name, "pdf-password:file:rates");
    EXPECT_EQ(values[5], (Carried{head, "head-hash", false}));
}

TEST_F(PlanTest, GivenNamesAreMadeUsable) {
    const std::string seventy(70, 'x');
    // White space runs become one space, the ends are trimmed and the name is cut to 60
    // characters, with a default for nothing left. In the last row 59 letters, one space and "b"
    // make 61 characters. The cut at 60 leaves a space at the end, which has to go as well, so 59
    // letters remain.
    const struct {
        std::string given, made;
    } cases[] = {
        {seventy, std::string(60, 'x')},
        {"   ", "My business"},
        {"", "My business"},
        {"  Smith \t &\n Co  ", "Smith & Co"},
        {std::string(59, 'a') + "  b", std::string(59, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checked(c.given), c.made) << "given '" << c.given << "'";
}

TEST_F(PlanTest, BackupCopiesTheTreeTheDatabaseAndTheManifestOnly) {
    // A link to a folder outside, and a loop: copied as links, never walked.
    test::TempDir outside;
    write_text(outside.path() / "huge", std::string(4096, 'h'));
    fs::create_directory_symlink(outside.path(), root() / "exports" / "elsewhere");
    fs::create_directory_symlink(root(), root() / "parsed" / "loop");
    // Following the link outside would add the 4096 bytes of "huge" to the size of the database
    // and break this bound. Following the loop would count the folder's own files again.
    EXPECT_LT(detail::folder_size(root()), fs::file_size(root() / "corvane.db") + 4096);

    const auto live = tree_of(root());
    // The names are passed in unsorted on purpose: the manifest checked below lists imap:main
    // before register-key.
    const fs::path made = backup(home(), DAY, {"register-key", "imap:main"});
    EXPECT_EQ(made, beside(" backup before clients 2026-12-26"));
    EXPECT_EQ(tree_of(root()), live);

    // Lock files and SQLite's journal files are left out of a backup, in subfolders too. The
    // database is taken out of both sides because its copy is compared by rows further down, not
    // by bytes.
    auto expected = live;
    for (const char* gone : {"run.lock", "templates/old.lock", "exports/corvane.db-wal",
                             "corvane.db", "corvane.db-wal", "corvane.db-shm"})
        expected.erase(gone);
    auto copied = tree_of(made);
    EXPECT_TRUE(copied.contains("corvane.db"));
    // The links keep their absolute targets, so the copied loop still points at the live folder
    // and not at the backup.
    EXPECT_EQ(copied["exports/elsewhere"], "link " + outside.path().string());
    EXPECT_EQ(copied["parsed/loop"], "link " + root().string());
    copied.erase("corvane.db");
    copied.erase(MANIFEST);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(counts(made / "corvane.db"), counts(home().database_path()));
    EXPECT_EQ(core::read_file(made / MANIFEST),
              "The keychain entries this data folder held when it was backed up, by name. Their "
              "values are not here.\nimap:main\nregister-key\n");

    // The next ones on the same day take " 2" and " 3".
    EXPECT_EQ(backup(home(), DAY, {}), beside(" backup before clients 2026-12-26 2"));
    // backup_path() gives the next free name. It says " 3" because the first name and " 2" are
    // both taken by now.
    EXPECT_EQ(backup_path(home(), DAY), beside(" backup before clients 2026-12-26 3"));
}

// The backup is as private as the data folder, and a database in use (its
// -wal and -shm beside it) is copied whole without journal files, however
// often the copy is opened to check it.
TEST_F(PlanTest, BackupAsPrivateAsTheFolderWithoutJournalFiles) {
    // The source is readable by its group here, and the copy must still come out as 0600, so the
    // mode cannot just be carried over.
    fs::permissions(home().database_path(), fs::perms(0640));
    const store::SessionFactory in_use =
        store::open_database(core::config::load(home().config_path()), home());
    {
        // Written through a connection that stays open, so the row may still be in the write-ahead
        // log alone. A copy of the main file by itself could miss it, and the row counts below
        // would differ.
        store::Session session = in_use();
        store::SavedPassword row;
        row.scope = "sender:another.example";
        session.insert(row);
        session.commit();
    }
    // Makes sure the database really is in use, without which the rest would prove little.
    ASSERT_TRUE(fs::exists(root() / "corvane.db-shm"));

    const fs::path made = backup(home(), DAY, {});
    // counts() opens the copy, and it does so before the journal files are looked for, so this
    // also covers files that opening it might leave behind.
    EXPECT_EQ(counts(made / "corvane.db"), counts(home().database_path()));
    in_use.dispose();
    EXPECT_EQ(fs::status(root()).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(made).permissions(), fs::perms(0700));
    EXPECT_EQ(fs::status(made / "corvane.db").permissions(), fs::perms(0600));
    for (const char* journal : {"corvane.db-wal", "corvane.db-shm", "corvane.db-journal"})
        EXPECT_FALSE(fs::exists(made / journal)) << journal;
}

TEST_F(PlanTest, FolderWithoutDatabaseIsBackedUpWithoutOne) {
    fs::remove(home().database_path());
    const Plan p = plan(root(), DAY);
    // A missing database is no reason to refuse, and the backup then holds the other files without
    // one.
    EXPECT_EQ(p.problem, std::nullopt);
    const fs::path made = backup(home(), DAY, {});
    EXPECT_FALSE(fs::exists(made / "corvane.db"));
    EXPECT_TRUE(fs::exists(made / "attachments" / "2026" / "10" / "abc-invoice.pdf"));
}

TEST_F(PlanTest, FailedOrInterruptedBackupLeavesNoFolder) {
    // The parent is recorded, because a half-made backup would stand beside the data folder and
    // not in it.
    const auto before = tree_of(root().parent_path());
    std::vector<std::string> steps;
    // A complete backup is made once to learn the steps and removed at once, so that the tree
    // matches "before" again. The minimum below keeps the loop from passing with next to nothing
    // to try.
    fs::remove_all(backup(home(), DAY, {}, [&](std::string_view s) { steps.emplace_back(s); }));
    ASSERT_GE(steps.size(), 5u);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i]);
        // Steps are counted rather than matched by name, so two steps with the same name would
        // still each get their turn.
        std::size_t n = 0;
        const auto fail_at = [&](bool interrupt) {
            // n and i are shared with the loop by reference. interrupt is copied, because it is a
            // parameter of fail_at and is gone by the time the hook is called.
            return [&, interrupt](std::string_view) {
                if (n++ != i)
                    return;
                if (interrupt)
                    core::interrupt::raise_for_test();
                else
                    throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
            };
        };
        EXPECT_SENTENCE(
            office::OfficeError, backup(home(), DAY, {}, fail_at(false)),
            "The backup could not be made (No space left on device). Close any program "
            "using the data folder, make room on the disk if it is full, and try again.");
        EXPECT_EQ(tree_of(root().parent_path()), before);
        // The failed attempt has already moved the counter on, so it starts again for the
        // interrupted one.
        n = 0;
        // An interrupt comes out as Interrupted, while a disk error is turned into a sentence for
        // the user. It is cleared afterwards so that it does not reach the next attempt.
        EXPECT_THROW(backup(home(), DAY, {}, fail_at(true)), core::interrupt::Interrupted);
        core::interrupt::clear();
        EXPECT_EQ(tree_of(root().parent_path()), before);
    }
}

TEST_F(PlanTest, UnderWayOnlyWhileTheUpgradeOrUndoHoldsTheRunLock) {
    EXPECT_EQ(under_way(home()), std::nullopt);
    {
        core::HeldLock other = core::hold(home(), "a run");
        // The lock is held, but by something else, so it is the holder's name that counts and not
        // merely that the lock is taken.
        EXPECT_EQ(under_way(home()), std::nullopt);
    }
    {
        core::HeldLock upgrade = core::hold(home(), UPGRADE_HOLDER);
        const std::optional<std::string> text = under_way(home());
        ASSERT_TRUE(text);
        // The rest of the text is the time the lock was taken, which differs from run to run.
        EXPECT_TRUE(text->starts_with("the upgrade to clients, started "));
    }
    EXPECT_EQ(under_way(home()), std::nullopt);

    // A client of an office is under way while its office's root is.
    const core::Home client(root() / "clients" / "1a2b3c4d");
    client.ensure();
    write_text(root() / "office.toml", "");
    // The lock is taken on the office's root while the question is asked of the client's folder,
    // so under_way() has to look up from the client to its office.
    core::HeldLock undo = core::hold(home(), UNDO_HOLDER);
    EXPECT_TRUE(under_way(client));
}

}  // namespace
}  // namespace corvane::upgrade
