#include "store/database.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "store/store_fixture.hpp"
#include "support/engine_access.hpp"

namespace corvane::store {
namespace {

using test::StoreTest;

// The built-in file's own behaviour.
using DatabaseTest = StoreTest;
// What every database does alike.
using EveryDatabaseTest = test::StoreOnEachDatabase;
INSTANTIATE_TEST_SUITE_P(Databases, EveryDatabaseTest, test::every_backend(), test::backend_name);

int64_t count(Session& s, std::string_view table) {
    return s.query_one("SELECT COUNT(*) FROM {" + std::string(table) + "}")->get<int64_t>(0);
}

TEST_P(EveryDatabaseTest, UnitSeesItsOwnAdditionsAndKeepsNothingWithoutCommit) {
    {
        Session s = sessions()();
        Attachment a = attachment("aa");
        s.insert(a);
        EXPECT_GT(a.id, 0);
        EXPECT_EQ(count(s, "attachments"), 1);
        auto again = s.get<Attachment>(a.id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->sha256, "aa");
    }  // closed without a commit
    Session s = sessions().reading();
    EXPECT_EQ(count(s, "attachments"), 0);
}

TEST_P(EveryDatabaseTest, CommittedRowsStayAndTheUnitGoesOn) {
    Attachment kept;
    {
        Session s = sessions()();
        kept = attachment("aa");
        s.insert(kept);
        s.commit();
        // A later statement starts a new transaction that is rolled back.
        Attachment dropped = attachment("bb");
        s.insert(dropped);
    }
    Session s = sessions().reading();
    auto rows = s.all<Attachment>("ORDER BY {id}");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, kept.id);
    EXPECT_EQ(rows[0].created_at, kept.created_at);
}

TEST_P(EveryDatabaseTest, AfterCommitRunsOnceOnTheCommittingThreadAndNotAfterRollback) {
    std::vector<std::thread::id> ran;
    Session s = sessions()();
    s.after_commit([&] { ran.push_back(std::this_thread::get_id()); });
    s.rollback();
    s.commit();
    EXPECT_TRUE(ran.empty());

    s.after_commit([&] { ran.push_back(std::this_thread::get_id()); });
    Attachment a = attachment("aa");
    s.insert(a);
    EXPECT_TRUE(ran.empty());
    std::thread other([&] { s.commit(); });
    std::thread::id committer = other.get_id();
    other.join();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], committer);
    s.commit();
    EXPECT_EQ(ran.size(), 1u);
}

TEST_P(EveryDatabaseTest, DefaultsAreFilledInAtInsert) {
    Session s = sessions()();
    store::Run run;
    run.kind = store::RunKind::fetch;
    core::TimePoint before = core::utcnow();
    s.insert(run);
    auto back = s.get<store::Run>(run.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, store::RunStatus::running);
    EXPECT_EQ(back->details, "{}");
    EXPECT_EQ(back->errors, 0);
    EXPECT_FALSE(back->finished_at);
    EXPECT_GE(back->started_at, before);
    EXPECT_EQ(back->started_at, run.started_at);
}

TEST_P(EveryDatabaseTest, ValuesComeBackExactly) {
    Session s = sessions()();
    Attachment a = attachment("aa");
    s.insert(a);
    ImportedFile f;
    f.folder = "scans";
    f.path = "/home/me/scans/ü.pdf";
    f.path_hash = "hash";
    f.size = int64_t{1} << 40;
    f.mtime = 1712345678.123456789;  // as the file system gives it
    f.attachment_id = a.id;
    s.insert(f);

    Account account;
    account.key = "Bank|12-34-56|1234";
    account.bank = "Bank";
    s.insert(account);
    Extraction e;
    e.attachment_id = a.id;
    e.template_fingerprint = "fp";
    e.status = ExtractionStatus::extracted;
    s.insert(e);
    Statement st;
    st.extraction_id = e.id;
    st.attachment_id = a.id;
    st.account_id = account.id;
    st.bank = "Bank";
    st.period_start = Date{std::chrono::year{2024}, std::chrono::month{2}, std::chrono::day{29}};
    st.opening_balance = -123456789012;
    st.balance_check_passed = false;
    s.insert(st);
    s.commit();

    auto file = s.get<ImportedFile>(f.id);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->mtime, f.mtime);
    EXPECT_EQ(file->size, f.size);
    EXPECT_EQ(file->path, f.path);
    EXPECT_FALSE(file->sha256);
    auto statement = s.get<Statement>(st.id);
    ASSERT_TRUE(statement);
    EXPECT_EQ(statement->period_start, st.period_start);
    EXPECT_FALSE(statement->period_end);
    EXPECT_EQ(statement->opening_balance, st.opening_balance);
    EXPECT_EQ(statement->balance_check_passed, std::optional<bool>(false));
    EXPECT_EQ(statement->currency, "GBP");
    EXPECT_EQ(statement->problems, "[]");
}

// Rows handed on one at a time are the rows query() gives, a long text
// followed by none and a short one included; what the reader throws ends
// the reading, and the session goes on.
TEST_P(EveryDatabaseTest, RowsHandedOnOneAtATime) {
    Session s = sessions()();
    set_meta(s, "a", std::string(300, 'x'));
    set_meta(s, "b", "gone");
    set_meta(s, "c", "short");
    s.commit();
    const std::string sql =
        "SELECT {key}, CASE WHEN {key} = 'b' THEN NULL ELSE {value} END, 7 FROM {meta} "
        "WHERE {key} IN ('a', 'b', 'c') ORDER BY {key}";
    Rows whole = s.query(sql);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_TRUE(whole[1].is_null(1));
    Rows one_by_one;
    s.query_each(sql, {}, [&](const Row& row) { one_by_one.push_back(row); });
    ASSERT_EQ(one_by_one.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(one_by_one[i].values, whole[i].values) << i;

    int seen = 0;
    EXPECT_THROW(s.query_each(sql, {},
                              [&](const Row&) {
                                  if (++seen == 2)
                                      throw std::runtime_error("enough");
                              }),
                 std::runtime_error);
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(s.query(sql).size(), 3u);
}

TEST_P(EveryDatabaseTest, StoredTimesCompareAsTimes) {
    // Fixed-width text: a time with no fraction sorts where it belongs.
    Session s = sessions()();
    using namespace std::chrono;
    const core::TimePoint times[] = {
        core::TimePoint{sys_days{2024y / 1 / 2}} + hours{10},
        core::TimePoint{sys_days{2024y / 1 / 2}} + hours{9} + microseconds{999999},
        core::TimePoint{sys_days{2023y / 12 / 31}} + hours{23},
    };
    for (const auto& t : times) {
        store::Run r;
        r.kind = store::RunKind::run;
        r.started_at = t;
        s.insert(r);
    }
    auto ordered = s.all<store::Run>("WHERE {started_at} > ? ORDER BY {started_at}",
                                     {Value{core::TimePoint{sys_days{2024y / 1 / 1}}}});
    ASSERT_EQ(ordered.size(), 2u);
    EXPECT_EQ(ordered[0].started_at, times[1]);
    EXPECT_EQ(ordered[1].started_at, times[0]);
}

TEST_P(EveryDatabaseTest, TextLimitsCountCodePoints) {
    Session s = sessions()();
    auto email = [](std::string inbox) {
        Email e;
        e.inbox = std::move(inbox);
        e.folder = "INBOX";
        e.message_id = "<a@b>";
        e.message_id_hash = "h" + std::to_string(e.inbox.size());
        e.status = EmailStatus::fetched;
        return e;
    };
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "é";  // 80 bytes, 40 code points: fits text(40)
    Email fits = email(forty);
    EXPECT_NO_THROW(s.insert(fits));
    Email too_long = email(forty + "e");
    EXPECT_THROW(s.insert(too_long), DataError);
    fits.inbox = forty + "x";
    EXPECT_THROW(s.update(fits), DataError);

    Attachment a = attachment("aa");
    s.insert(a);
    Extraction e;
    e.attachment_id = a.id;
    e.template_fingerprint = "fp";
    e.status = ExtractionStatus::extracted;
    e.run_id = int64_t{1} << 31;  // ids are 32-bit columns on every database
    EXPECT_THROW(s.insert(e), DataError);
}

TEST_P(EveryDatabaseTest, ConstraintsAreEnforced) {
    Session s = sessions()();
    Attachment a = attachment("aa");
    s.insert(a);
    Attachment same = attachment("aa");
    EXPECT_THROW(s.insert(same), IntegrityError);

    Extraction e;
    e.attachment_id = a.id;
    e.template_fingerprint = "fp";
    e.status = ExtractionStatus::extracted;
    s.insert(e);
    Extraction second = e;
    EXPECT_THROW(s.insert(second), IntegrityError);  // one extraction per document
    EXPECT_THROW(s.remove(a), IntegrityError);       // still referred to
    Extraction orphan = e;
    orphan.attachment_id = a.id + 100;
    EXPECT_THROW(s.insert(orphan), IntegrityError);  // no such attachment
    EXPECT_TRUE(s.remove(e));
    EXPECT_TRUE(s.remove(a));
    EXPECT_FALSE(s.remove(a));
    s.commit();
}

TEST_P(EveryDatabaseTest, RowsAlreadyThereAreSkippedAndTheUnitGoesOn) {
    Session s = sessions()();
    Attachment first = attachment("aa");
    EXPECT_TRUE(s.insert_new(first));
    Attachment again = attachment("aa");
    EXPECT_FALSE(s.insert_new(again));
    Attachment other = attachment("bb");
    EXPECT_TRUE(s.insert_new(other));
    Extraction orphan;
    orphan.attachment_id = other.id + 100;  // no such document: a fault, not "already there"
    orphan.template_fingerprint = "fp";
    orphan.status = ExtractionStatus::extracted;
    EXPECT_THROW(s.insert_new(orphan), IntegrityError);

    // A savepoint undoes only its own work.
    EXPECT_THROW(s.savepoint([&] {
        Attachment inside = attachment("cc");
        s.insert(inside);
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    s.commit();
    Session check = sessions().reading();
    EXPECT_EQ(count_rows(check, "attachments"), 2);
}

TEST_P(EveryDatabaseTest, DeletedIdsAreNeverGivenAgain) {
    Session s = sessions()();
    Attachment a = attachment("a"), b = attachment("b");
    s.insert(a);
    s.insert(b);
    s.commit();
    s.remove(b);
    s.commit();
    Attachment c = attachment("c");
    s.insert(c);
    EXPECT_EQ(c.id, b.id + 1);
}

TEST_P(EveryDatabaseTest, ReadingUnitsRefuseToWrite) {
    Session s = sessions().reading();
    EXPECT_EQ(count(s, "runs"), 0);
    store::Run r;
    r.kind = store::RunKind::run;
    EXPECT_THROW(s.insert(r), std::logic_error);
}

TEST_P(EveryDatabaseTest, MetaValues) {
    Session s = sessions()();
    EXPECT_FALSE(get_meta(s, "approval_required"));
    set_meta(s, "approval_required", "1");
    set_meta(s, "approval_required", "1");
    EXPECT_EQ(get_meta(s, "approval_required"), "1");
    EXPECT_TRUE(delete_meta(s, "approval_required"));
    EXPECT_FALSE(delete_meta(s, "approval_required"));
    auto version = s.first<Meta>("WHERE {key} = ?", {Value{std::string("schema_version")}});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->value, "9");
}

TEST_P(EveryDatabaseTest, DisposeClosesEveryConnectionAndTheFactoryGoesOn) {
    {
        Session a = sessions().reading();
        Session b = sessions().reading();
        count(a, "runs");
        count(b, "runs");
        sessions().dispose();  // both in use: closed when handed back
    }
    EXPECT_EQ(EngineTestAccess::idle_count(sessions().engine()), 0u);
    {
        Session s = sessions().reading();
        count(s, "runs");
    }
    EXPECT_EQ(EngineTestAccess::idle_count(sessions().engine()), 1u);
    sessions().dispose();
    EXPECT_EQ(EngineTestAccess::idle_count(sessions().engine()), 0u);
}

TEST_F(DatabaseTest, EveryConnectionGetsThePragmas) {
    Session s = sessions()();
    EXPECT_EQ(s.query_one("PRAGMA foreign_keys")->get<int64_t>(0), 1);
    EXPECT_EQ(s.query_one("PRAGMA journal_mode")->get<std::string>(0), "wal");
    EXPECT_EQ(s.query_one("PRAGMA busy_timeout")->get<int64_t>(0), 5000);
}

TEST_F(DatabaseTest, BusyBeyondTheWaitSaysDatabaseIsLocked) {
    Session holder = sessions()();
    store::Run r;
    r.kind = store::RunKind::run;
    holder.insert(r);  // holds the write lock

    SessionFactory other = test::bare_sqlite(database_path());
    Session waiting = other();
    auto began = std::chrono::steady_clock::now();
    try {
        waiting.execute("DELETE FROM {runs}");
        FAIL() << "a second writer did not wait";
    } catch (const BusyError& e) {
        EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(4500));
}

// A unit that reads and then writes, in two processes at once: each adds
// one to a counter many times. Units that begin their writes late fail at
// once in write-ahead-log mode ("database is locked") or lose updates; with
// the write lock taken at the start every unit succeeds in turn.
TEST_F(DatabaseTest, TwoProcessesReadAndWriteOneFile) {
    constexpr int ROUNDS = 150;
    sessions().dispose();  // no connection may cross fork()

    auto work = [&]() -> int {
        SessionFactory mine = store::open_sqlite_file(database_path());
        for (int i = 0; i < ROUNDS; ++i) {
            Session s = mine();
            auto value = get_meta(s, "counter");
            int n = value ? std::stoi(*value) : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            set_meta(s, "counter", std::to_string(n + 1));
            s.commit();
        }
        mine.dispose();
        return 0;
    };

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        try {
            code = work();
        } catch (const std::exception& e) {
            fprintf(stderr, "child: %s\n", e.what());
        }
        _exit(code);
    }
    EXPECT_NO_THROW(work());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Session s = sessions().reading();
    EXPECT_EQ(get_meta(s, "counter"), std::to_string(2 * ROUNDS));
}

// The threads of one program share the factory's pool; each unit takes its
// own connection and the writers take turns.
TEST_F(DatabaseTest, ThreadsShareOneFactory) {
    constexpr int THREADS = 6, ROUNDS = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            try {
                for (int i = 0; i < ROUNDS; ++i) {
                    Session s = sessions()();
                    auto value = get_meta(s, "counter");
                    set_meta(s, "counter", std::to_string(value ? std::stoi(*value) + 1 : 1));
                    s.commit();
                    Session r = sessions().reading();
                    count(r, "runs");
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    Session s = sessions().reading();
    EXPECT_EQ(get_meta(s, "counter"), std::to_string(THREADS * ROUNDS));
}

TEST_F(DatabaseTest, FileOpenedAsItIsMakesNoFile) {
    auto missing = temp() / "missing.db";
    SessionFactory absent = store::open_sqlite_file(missing);
    EXPECT_THROW(absent.reading().query("SELECT 1"), DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(missing));

    SessionFactory read_only = store::open_sqlite_file(database_path(), true);
    Session s = read_only.reading();
    EXPECT_EQ(count(s, "runs"), 0);
    Session w = read_only();
    EXPECT_THROW(w.execute("DELETE FROM {runs}"), DatabaseError);
}

TEST_F(DatabaseTest, BackupAndJournalMode) {
    {
        Session s = sessions()();
        Attachment a = attachment("aa");
        s.insert(a);
        s.commit();
    }
    auto copy = temp() / "copy.db";
    store::backup(sessions(), copy);
    SessionFactory copied = store::open_sqlite_file(copy);
    {
        Session s = copied.reading();
        EXPECT_EQ(count(s, "attachments"), 1);
        EXPECT_EQ(get_meta(s, "schema_version"), "9");
    }
    copied.dispose();

    EXPECT_EQ(store::set_journal_mode(sessions(), "delete"), "delete");
    sessions().dispose();
    EXPECT_FALSE(std::filesystem::exists(database_path().string() + "-wal"));
    EXPECT_THROW(store::set_journal_mode(sessions(), "wal; DROP TABLE runs"),
                 std::invalid_argument);
}

TEST_P(EveryDatabaseTest, TablesInDefinitionOrder) {
    auto names = store::table_names();
    ASSERT_EQ(names.size(), 28u);
    EXPECT_EQ(names[0], "emails");
    EXPECT_EQ(names[1], "attachments");
    auto existing = store::existing_tables(sessions());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(existing, names);
}

}  // namespace
}  // namespace corvane::store
