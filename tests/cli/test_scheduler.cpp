#include "cli/scheduler.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, and a job that records when it ran.
struct Fixture {
    std::atomic<double> now{1000.0};
    std::mutex mutex;
    std::vector<double> ran;  // guarded by mutex
    std::function<void()> during;

    Scheduler make(double interval) {
        return Scheduler(
            [this] {
                {
                    std::lock_guard lock(mutex);
                    ran.push_back(now.load());
                }
                if (during)
                    during();
            },
            interval, [this] { return now.load(); }, 2ms);
    }
    std::size_t runs() {
        std::lock_guard lock(mutex);
        return ran.size();
    }
    bool wait_for_runs(std::size_t n) {
        for (int i = 0; i < 2000 && runs() < n; ++i)
            std::this_thread::sleep_for(1ms);
        return runs() >= n;
    }
};

TEST(Scheduler, FirstRunAtOnceThenOnTheInterval) {
    Fixture f;
    Scheduler s = f.make(300);
    s.start();
    ASSERT_TRUE(f.wait_for_runs(1));
    f.now = 1299;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.runs(), 1u);
    f.now = 1300;
    ASSERT_TRUE(f.wait_for_runs(2));
    s.shutdown();
    EXPECT_EQ(f.ran, (std::vector<double>{1000, 1300}));
}

TEST(Scheduler, DueTimesMissedTogetherGiveOneRunAndTheGridStays) {
    Fixture f;
    Scheduler s = f.make(300);
    s.start();
    ASSERT_TRUE(f.wait_for_runs(1));
    // As after a sleep of five intervals: one run, however late.
    f.now = 1000 + 5.3 * 300;
    ASSERT_TRUE(f.wait_for_runs(2));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.runs(), 2u);
    f.now = 1000 + 6 * 300;
    ASSERT_TRUE(f.wait_for_runs(3));
    s.shutdown();
    EXPECT_EQ(f.ran, (std::vector<double>{1000, 1000 + 5.3 * 300, 2800}));
}

TEST(Scheduler, ARunLongerThanTheIntervalSkipsTheDueTimeInsideIt) {
    Fixture f;
    std::atomic<int> calls{0};
    f.during = [&] {
        if (calls++ == 0)
            f.now = f.now + 450;  // the first run ends past the 1300 due time
    };
    Scheduler s = f.make(300);
    s.start();
    ASSERT_TRUE(f.wait_for_runs(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(f.runs(), 1u) << "the due time inside the run was not skipped";
    f.now = 1600;
    ASSERT_TRUE(f.wait_for_runs(2));
    s.shutdown();
    EXPECT_EQ(f.ran, (std::vector<double>{1000, 1600}));
}

TEST(Scheduler, ShutdownWaitsForTheRunInProgress) {
    Fixture f;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    f.during = [&] {
        entered.set_value();
        released.wait();
        finished = true;
    };
    Scheduler s = f.make(300);
    s.start();
    entered.get_future().wait();
    auto stopping = std::async(std::launch::async, [&] { s.shutdown(); });
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
    release.set_value();
    stopping.get();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(s.running());
    EXPECT_EQ(f.runs(), 1u);
}

TEST(Scheduler, TheBootClockCountsOn) {
    double a = boot_seconds();
    std::this_thread::sleep_for(5ms);
    EXPECT_GT(boot_seconds(), a);
}

}  // namespace
}  // namespace corvane::cli
