#include "core/runlock.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

using corvane::test::file_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string busy_sentence(const std::string& holder) {
    return "Another command (" + holder +
           ") is working in this home folder. Wait for it to finish, then try again.";
}

// Another process holding a lock file (util-linux flock, which writes
// nothing into it), until killed. With -o only flock itself holds it, not
// the command it runs, so the lock is free once that one process is reaped.
Child outside_holder(const fs::path& path) {
    fs::create_directories(path.parent_path());
    SpawnOptions o;
    o.argv = {"/usr/bin/flock", "-o", path.string(), "/bin/sh", "-c", "echo locked; exec sleep 30"};
    o.pipe_stdout = true;
    Child child(o);
    char buf[16] = {};
    EXPECT_EQ(::read(child.stdout_fd().get(), buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "locked\n");
    return child;
}

// Exit status of another process's one try at the lock: 0 taken, 75 held.
int outside_try(const fs::path& path) {
    SpawnOptions o;
    o.argv = {"/usr/bin/flock", "-n", "-E", "75", path.string(), "/bin/true"};
    return run_process(o, 10s).status.code;
}

class RunLock : public test::TempHome {
protected:
    fs::path lock_path() const { return root() / "run.lock"; }
};

TEST_F(RunLock, HoldWritesTheHolderLineAndClearsItOnRelease) {
    ASSERT_FALSE(fs::exists(root()));
    {
        HeldLock lock = hold(home(), "fetch");
        EXPECT_EQ(lock.path(), lock_path());
        std::string line = file_text(lock_path());
        EXPECT_TRUE(std::regex_match(
            line, std::regex("fetch, started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d, process " +
                             std::to_string(::getpid()))))
            << line;
        EXPECT_EQ(outside_try(lock_path()), 75);
    }
    EXPECT_TRUE(fs::exists(lock_path()));
    EXPECT_EQ(file_text(lock_path()), "");
    EXPECT_EQ(outside_try(lock_path()), 0);
}

TEST_F(RunLock, SecondTakerInThisProcessIsRefusedAtOnce) {
    HeldLock first = hold(home(), "scheduled run", "app.lock");
    std::string holder = file_text(root() / "app.lock");
    auto start = Clock::now();
    // The same thread opening it again...
    try {
        (void)hold(home(), "run", "app.lock");
        FAIL() << "taken twice";
    } catch (const Busy& e) {
        EXPECT_EQ(e.what(), busy_sentence(holder));
        EXPECT_EQ(e.holder, "");
    }
    // One try, no wait; the bound leaves room for a loaded, sanitized run.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // ...and another thread.
    std::string other;
    std::thread([&] {
        try {
            (void)hold(home(), "run", "app.lock");
        } catch (const Busy& e) {
            other = e.what();
        }
    }).join();
    EXPECT_EQ(other, busy_sentence(holder));
    // The refusals left the holder's line alone.
    EXPECT_EQ(file_text(root() / "app.lock"), holder);
}

TEST_F(RunLock, WaitKeepsTryingUntilTheDeadline) {
    std::optional<HeldLock> first = hold(home(), "run");
    auto start = Clock::now();
    EXPECT_THROW((void)hold(home(), "run", LOCK_FILE_NAME, 300ms), Busy);
    EXPECT_GE(Clock::now() - start, 300ms);

    std::thread releaser([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    start = Clock::now();
    HeldLock second = hold(home(), "scheduled run", LOCK_FILE_NAME, 10s);
    auto waited = Clock::now() - start;
    releaser.join();
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);
    EXPECT_TRUE(file_text(lock_path()).starts_with("scheduled run, started "));
}

TEST_F(RunLock, UnnamedHolderIsUnknownAndAKilledHolderFreesTheLock) {
    // Text left by an earlier holder that died stays until replaced...
    put(lock_path(), "  \n");
    Child outside = outside_holder(lock_path());
    EXPECT_SENTENCE(Busy, (void)hold(home(), "parse"), busy_sentence("unknown"));
    put(lock_path(), "import, started 2026-10-26 09:05, process 4242\n");
    EXPECT_SENTENCE(Busy, (void)hold(home(), "parse"),
                    busy_sentence("import, started 2026-10-26 09:05, process 4242"));
    // ...and once the holder is killed the next taker gets it on its one
    // try (no wait was asked for, so a refusal would throw).
    outside.kill();
    HeldLock lock = hold(home(), "parse");
    EXPECT_TRUE(file_text(lock_path()).starts_with("parse, started "));
}

TEST_F(RunLock, StartedChildNeverKeepsTheLock) {
    SpawnOptions sleeper;
    sleeper.argv = {"/bin/sleep", "30"};
    std::optional<Child> child;
    {
        HeldLock lock = hold(home(), "parse");
        child.emplace(sleeper);
    }
    ASSERT_FALSE(child->poll());  // still running
    EXPECT_EQ(outside_try(lock_path()), 0);
    HeldLock again = hold(home(), "extract");
    child->kill();
}

TEST_F(RunLock, FailureInsideTheWorkStillReleases) {
    try {
        HeldLock lock = hold(home(), "extract");
        throw std::runtime_error("the work failed");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the work failed");
    }
    EXPECT_EQ(file_text(lock_path()), "");
    HeldLock lock = hold(home(), "extract");
}

TEST_F(RunLock, HolderTextIsUtf8CutAndTrimmed) {
    {
        HeldLock lock = hold(home(), "prüfung – café");
        EXPECT_SENTENCE(Busy, (void)hold(home(), "x"), busy_sentence(file_text(lock_path())));
        EXPECT_TRUE(file_text(lock_path()).starts_with("prüfung – café, started "));
    }
    Child outside = outside_holder(lock_path());
    struct Case {
        std::string file;
        std::string holder;
    } cases[] = {
        {"\t fetch \n", "fetch"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        // Only the first 1024 bytes count; a letter cut in two is replaced.
        {std::string(1023, 'a') + "é" + "tail", std::string(1023, 'a') + "\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        put(lock_path(), c.file);
        try {
            (void)waiting(lock_path(), 0ms);
            ADD_FAILURE() << "not refused";
        } catch (const Busy& e) {
            EXPECT_EQ(e.holder, c.holder);
        }
    }
}

TEST_F(RunLock, WaitingBehindOtherWorkGivesUpAtOnce) {
    const std::string refresh = "bringing the payment checks up to date";
    HeldLock run = hold(home(), "run");
    auto start = Clock::now();
    try {
        (void)waiting(lock_path(), 5s, refresh, refresh);
        FAIL() << "taken";
    } catch (const Busy& e) {
        EXPECT_STREQ(e.what(), "run.lock is held by another window or command.");
        EXPECT_TRUE(e.holder.starts_with("run, started ")) << e.holder;
    }
    EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(RunLock, WaitingBehindAnEmptyTextWaitsUntilItsDeadline) {
    const std::string refresh = "bringing the payment checks up to date";
    Child outside = outside_holder(lock_path());
    auto start = Clock::now();
    EXPECT_THROW((void)waiting(lock_path(), 300ms, refresh, refresh), Busy);
    EXPECT_GE(Clock::now() - start, 300ms);
    outside.kill();
    {
        // Behind the same work it waits, then writes its own line.
        HeldLock lock = waiting(lock_path(), 1s, refresh, refresh);
        EXPECT_TRUE(file_text(lock_path()).starts_with(refresh + ", started "));
    }
    EXPECT_EQ(file_text(lock_path()), "");
}

TEST_F(RunLock, OfficeLockWithoutDescription) {
    fs::path office = temp() / "office" / "office.lock";
    {
        HeldLock lock = waiting(office, 10s);
        EXPECT_EQ(file_text(office), "");
        try {
            (void)waiting(office, 100ms);
            FAIL() << "taken twice";
        } catch (const Busy& e) {
            EXPECT_STREQ(e.what(), "office.lock is held by another window or command.");
            EXPECT_EQ(e.holder, "");
        }
    }
    // Without a description the file is left as it was.
    put(office, "stale text");
    { HeldLock lock = waiting(office, 1s); }
    EXPECT_EQ(file_text(office), "stale text");
}

TEST_F(RunLock, UnopenableFileIsTheSystemErrorNotBusy) {
    put(root(), "a file where the data folder belongs");
    EXPECT_THROW((void)hold(home(), "run"), std::system_error);
    try {
        (void)hold(home(), "run");
    } catch (const Busy&) {
        FAIL() << "reported as busy";
    } catch (const std::system_error&) {
    }
    static_assert(std::is_base_of_v<UserError, Busy>);
}

}  // namespace
}  // namespace corvane::core
