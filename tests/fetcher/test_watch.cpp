#include "fetcher/watch.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "support/log_capture.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::fetcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the passes and when each ran.
class Passes {
public:
    void operator()() {
        std::lock_guard lock(m_mutex);
        m_times.push_back(Clock::now());
        m_cv.notify_all();
    }
    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_times.size();
    }
    // Waits until at least `n` passes ran; false when `timeout` passed first.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_times.size() >= n; });
    }
    Clock::time_point at(std::size_t i) const {
        std::lock_guard lock(m_mutex);
        return m_times.at(i);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_cv;
    std::vector<Clock::time_point> m_times;  // guarded by m_mutex
};

void touch(const fs::path& path, const std::string& bytes = "%PDF-1.4\n") {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Threads of this process named "corvane-watch".
int watcher_threads() {
    int count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "corvane-watch")
            ++count;
    }
    return count;
}

class Watch : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = m_dir.path() / "in";
        fs::create_directories(m_folder);
    }
    void TearDown() override {
        m_stop.raise();
        if (m_run.valid())
            m_run.wait();
    }

    // Starts run_watch on a thread of its own with the given intervals.
    void start(std::vector<core::WatchFolder> folders, double rescan, double settle,
               double poll = 0.05) {
        m_run = std::async(std::launch::async,
                           [this, folders = std::move(folders), rescan, settle, poll] {
                               run_watch(folders, std::ref(m_passes), m_stop, rescan, settle, poll);
                           });
        ASSERT_TRUE(m_passes.wait_for(1, 5s)) << "no first pass";
        // The first pass runs once the watches are in place.
    }
    void start(double rescan, double settle) {
        start({core::WatchFolder{"in", m_folder.string(), false}}, rescan, settle);
    }
    // Stops the watch and gives how long it took to return.
    std::chrono::milliseconds stop() {
        auto begun = Clock::now();
        m_stop.raise();
        m_run.get();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
    }

    corvane::test::TempDir m_dir;
    fs::path m_folder;
    Passes m_passes;
    WatchFlag m_stop;
    std::future<void> m_run;
};

TEST_F(Watch, WithoutNotificationsPassesRunAtTheStartAndAfterEachQuietSpell) {
    start(0.4, 10);
    ASSERT_TRUE(m_passes.wait_for(3, 5s));
    // Each pass waits a whole quiet spell after the one before.
    EXPECT_GE(m_passes.at(1) - m_passes.at(0), 380ms);
    EXPECT_GE(m_passes.at(2) - m_passes.at(1), 380ms);
    stop();
}

TEST_F(Watch, OnlyPdfNamesWakeAPassAndOnlyAfterTheSettleWait) {
    start(1000, 0.3);
    touch(m_folder / "notes.txt", "words");
    EXPECT_FALSE(m_passes.wait_for(2, 800ms)) << "a text file woke a pass";

    // A rename from .txt to .pdf is a change to a PDF.
    auto renamed = Clock::now();
    fs::rename(m_folder / "notes.txt", m_folder / "notes.pdf");
    ASSERT_TRUE(m_passes.wait_for(2, 5s));
    EXPECT_GE(m_passes.at(1) - renamed, 280ms);

    // Capital letters count too.
    touch(m_folder / "SCAN.PDF");
    ASSERT_TRUE(m_passes.wait_for(3, 5s));
    stop();
    EXPECT_EQ(m_passes.count(), 3u);
}

TEST_F(Watch, TenChangesWithinTheSettleWaitGiveOnePass) {
    start(1000, 0.6);
    for (int i = 0; i < 10; ++i) {
        touch(m_folder / ("statement-" + std::to_string(i) + ".pdf"));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(m_passes.wait_for(2, 5s));
    EXPECT_FALSE(m_passes.wait_for(3, 1500ms)) << "more than one pass";
    stop();
}

TEST_F(Watch, StopDuringTheSettleWaitEndsAtOnceWithoutAPass) {
    start(1000, 30);
    touch(m_folder / "new.pdf");
    std::this_thread::sleep_for(300ms);  // the loop is now in its settle wait
    EXPECT_LT(stop(), 1000ms);
    EXPECT_EQ(m_passes.count(), 1u);
    EXPECT_EQ(watcher_threads(), 0);
}

TEST_F(Watch, StopWakesTheQuietWait) {
    start({core::WatchFolder{"in", m_folder.string(), false}}, 1000, 1000, 5.0);
    EXPECT_LT(stop(), 1000ms);
}

TEST_F(Watch, AMissingFolderIsWarnedAboutOnceAndTheOthersAreWatched) {
    corvane::test::LogCapture log(core::logging::Level::warning);
    fs::path missing = m_dir.path() / "missing";
    start({core::WatchFolder{"gone", missing.string(), false},
           core::WatchFolder{"in", m_folder.string(), false}},
          1000, 0.1);
    touch(m_folder / "a.pdf");
    ASSERT_TRUE(m_passes.wait_for(2, 5s));
    stop();
    EXPECT_THAT(log.lines(),
                ::testing::ElementsAre("WARNING: gone: the folder " + missing.string() +
                                       " could not be found, so it is not being "
                                       "watched"));
}

TEST_F(Watch, RecursiveWatchesTakeInNewFolders) {
    fs::create_directories(m_folder / "2024");
    start({core::WatchFolder{"in", m_folder.string(), true}}, 1000, 0.1);

    touch(m_folder / "2024" / "jan.pdf");
    ASSERT_TRUE(m_passes.wait_for(2, 5s)) << "a folder below was not watched";

    // A folder made after the start is watched as soon as it appears.
    fs::create_directories(m_folder / "2025");
    std::this_thread::sleep_for(200ms);
    touch(m_folder / "2025" / "feb.pdf");
    ASSERT_TRUE(m_passes.wait_for(3, 5s)) << "a new folder was not watched";

    // A folder moved in with a PDF already inside brings no notification of
    // the file's own, and still wakes a pass.
    fs::path outside = m_dir.path() / "outside";
    fs::create_directories(outside);
    touch(outside / "mar.pdf");
    std::this_thread::sleep_for(300ms);
    auto before = m_passes.count();
    fs::rename(outside, m_folder / "moved");
    ASSERT_TRUE(m_passes.wait_for(before + 1, 5s)) << "a moved-in folder was not noticed";
    stop();
}

TEST_F(Watch, AFolderInsideAnotherWatchedOneStaysRecursive) {
    fs::create_directories(m_folder / "sub");
    start({core::WatchFolder{"all", m_folder.string(), true},
           core::WatchFolder{"sub", (m_folder / "sub").string(), false}},
          1000, 0.1);
    fs::create_directories(m_folder / "sub" / "new");
    std::this_thread::sleep_for(200ms);
    touch(m_folder / "sub" / "new" / "a.pdf");
    EXPECT_TRUE(m_passes.wait_for(2, 5s));
    stop();
}

TEST_F(Watch, AFailingPassEndsTheWatchAfterTheWatcherStopped) {
    int calls = 0;
    int threads_during_second = -1;
    auto process = [&] {
        if (++calls == 2) {
            threads_during_second = watcher_threads();
            throw std::runtime_error("the pass failed");
        }
    };
    auto run = std::async(std::launch::async, [&] {
        run_watch({core::WatchFolder{"in", m_folder.string(), false}}, process, m_stop, 0.2, 10,
                  0.05);
    });
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_SENTENCE(std::runtime_error, run.get(), "the pass failed");
    EXPECT_EQ(threads_during_second, 1);
    EXPECT_EQ(watcher_threads(), 0);
}

TEST(WatchFlag, RaisedLoweredAndWaitedFor) {
    WatchFlag flag;
    WatchFlag other;
    EXPECT_FALSE(flag.raised());
    EXPECT_FALSE(flag.wait_for(50ms));
    flag.raise();
    flag.raise();
    EXPECT_TRUE(flag.raised());
    EXPECT_TRUE(flag.wait_for(0s));
    flag.lower();
    EXPECT_FALSE(flag.raised());

    // Another flag ends the wait early.
    std::thread raiser([&] {
        std::this_thread::sleep_for(100ms);
        other.raise();
    });
    auto begun = Clock::now();
    EXPECT_FALSE(flag.wait_for(10s, &other));
    EXPECT_LT(Clock::now() - begun, 5s);
    raiser.join();
}

}  // namespace
}  // namespace corvane::fetcher
