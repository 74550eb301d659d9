// Automatic runs with an injected clock, on a real data folder and
// database: when a run is due, which runs count, a job in the way, broken
// settings logged once per sentence, and the timer's own thread.
#include "app/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/context.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "store/runs.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
namespace runs = store::runs;

class AutoRunsTest : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        m_context = std::make_unique<AppContext>(home());
        m_now = core::utcnow();
    }
    void TearDown() override {
        m_context->close();
        m_context.reset();
        TempHome::TearDown();
    }

    void settings(bool while_open, int every_minutes = 60) {
        core::AppConfig config;
        config.schedule.while_open = while_open;
        config.schedule.every_minutes = every_minutes;
        core::config::save(config, home().config_path());
    }
    // A finished run record of `kind`, started now by the real clock.
    core::TimePoint record(store::RunKind kind) {
        const store::SessionFactory sessions = m_context->sessions();
        const int64_t id = runs::start(sessions, kind);
        return runs::finish(sessions, id, {}).started_at;
    }
    AutoRuns timer() {
        return AutoRuns(*m_context, [this] { return m_now; });
    }
    // One look, inside the context's gate as the timer's thread makes it.
    std::shared_ptr<const Job> look(AutoRuns& t) {
        return m_context->in_use([&t](const office::Client&) { return t.check(); });
    }
    // Waits for the latest job to end and gives it.
    std::shared_ptr<const Job> finished_job() {
        std::shared_ptr<const Job> job = m_context->jobs().wait(std::chrono::milliseconds(60s));
        EXPECT_TRUE(job && !job->running());
        return job;
    }

    test::MemoryKeychainInstalled m_keychain;
    std::unique_ptr<AppContext> m_context;
    core::TimePoint m_now;
};

TEST_F(AutoRunsTest, WhenARunIsDue) {
    settings(true);
    AutoRuns t = timer();
    EXPECT_TRUE(t.due()) << "no run record at all";
    // Only runs of kind "run" count: other kinds are as if nothing ran.
    for (store::RunKind kind :
         {store::RunKind::import, store::RunKind::extract, store::RunKind::parse,
          store::RunKind::fetch, store::RunKind::watch})
        record(kind);
    EXPECT_TRUE(t.due()) << "runs of other kinds do not count";

    settings(false);
    EXPECT_FALSE(t.due()) << "while_open off: never, whatever the records say";
    EXPECT_EQ(look(t), nullptr);
    EXPECT_EQ(m_context->jobs().latest(), nullptr);

    settings(true);
    // A console run 10 minutes ago, every 60 minutes: 50 minutes to go.
    const core::TimePoint console_run = record(store::RunKind::run);
    record(store::RunKind::import);
    struct Case {
        std::chrono::microseconds after;
        bool due;
    };
    const Case cases[] = {{10min, false}, {59min + 59s, false}, {60min, true}, {3h, true}};
    for (const Case& c : cases) {
        m_now = console_run + c.after;
        EXPECT_EQ(t.due(), c.due) << std::chrono::duration_cast<std::chrono::seconds>(c.after);
    }
    settings(true, 15);
    m_now = console_run + 15min;
    EXPECT_TRUE(t.due()) << "the interval is read afresh";
}

// The timer's own start counts when it is later than the newest record,
// so a run it started puts the next one a whole interval away.
TEST_F(AutoRunsTest, ARunItStartsPutsTheNextOneAnIntervalAway) {
    settings(true, 30);
    m_now += 2h;  // later than the record the run itself makes
    AutoRuns t = timer();
    std::shared_ptr<const Job> job = look(t);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->kind(), "run");
    EXPECT_EQ(finished_job()->state(), JobState::done) << finished_job()->describe().dump();
    const core::TimePoint started = m_now;
    m_now = started + 29min;
    EXPECT_FALSE(t.due());
    EXPECT_EQ(look(t), nullptr);
    m_now = started + 30min;
    EXPECT_TRUE(t.due());

    // A new timer (a new launch) goes by the newest record alone.
    m_now = started + 1min;
    EXPECT_TRUE(timer().due());
}

// A job of another kind at a look that finds a run due: nothing happens,
// nothing is logged, and the first look after it has finished starts the run.
TEST_F(AutoRunsTest, AJobOfAnotherKindDelaysTheRun) {
    settings(true);
    test::LogCapture log;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    m_context->in_use([&](const office::Client&) {
        return m_context->jobs().start("import", [&](const Report&) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
            return core::json::Json::object();
        });
    });
    AutoRuns t = timer();
    EXPECT_TRUE(t.due());
    EXPECT_EQ(look(t), nullptr);
    EXPECT_EQ(look(t), nullptr);
    EXPECT_EQ(m_context->jobs().latest()->kind(), "import");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    finished_job();
    std::shared_ptr<const Job> run = look(t);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->kind(), "run");
    finished_job();
    for (const core::logging::Record& r : log.records())
        EXPECT_LT(r.level, core::logging::Level::warning) << r.message;
}

// Settings broken for a long time: one warning per distinct sentence until
// a run starts again.
TEST_F(AutoRunsTest, BrokenSettingsAreLoggedOncePerSentence) {
    test::LogCapture log;
    auto warnings = [&log] {
        std::vector<std::string> found;
        for (const core::logging::Record& r : log.records())
            if (r.level == core::logging::Level::warning)
                found.push_back(r.message);
        return found;
    };
    auto write = [this](const std::string& text) { std::ofstream(home().config_path()) << text; };
    AutoRuns t = timer();
    write("[schedule\n");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(look(t), nullptr);
    ASSERT_EQ(warnings().size(), 1u);
    const std::string first = warnings()[0];
    EXPECT_TRUE(first.starts_with(NO_RUN_STARTED)) << first;
    write("[schedule]\nevery_minutes = 2\n");
    look(t);
    look(t);
    ASSERT_EQ(warnings().size(), 2u) << "a different sentence is logged once too";
    EXPECT_NE(warnings()[1], first);
    write("[schedule\n");
    look(t);
    EXPECT_EQ(warnings().size(), 3u) << "back to the first sentence: it differs from the last";

    settings(true);
    ASSERT_NE(look(t), nullptr);
    finished_job();
    write("[schedule\n");
    m_now += 2h;
    look(t);
    EXPECT_EQ(warnings().size(), 4u) << "a run forgets the last problem";
}

// The thread: its name, a look every interval inside the context's gate, a
// failure of a look logged with its trace at every look, and stop().
TEST_F(AutoRunsTest, TheTimersThreadLooksUntilStopped) {
    settings(true);
    // A database file that is no database: every look fails, and says so.
    std::ofstream(home().database_path(), std::ios::binary) << std::string(4096, 'x');
    test::LogCapture log;
    AutoRuns t(*m_context, core::utcnow, 40ms);
    t.start();
    auto failures = [&log] {
        int n = 0;
        for (const core::logging::Record& r : log.records())
            if (r.message == LOOK_FAILED && r.traceback)
                ++n;
        return n;
    };
    std::string name;
    for (int i = 0; i < 200 && failures() < 2; ++i) {
        std::this_thread::sleep_for(20ms);
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::string comm;
            std::ifstream(task.path() / "comm") >> comm;
            if (comm == "corvane-timer")
                name = comm;
        }
    }
    EXPECT_GE(failures(), 2);
    EXPECT_EQ(name, "corvane-timer");
    const auto before = std::chrono::steady_clock::now();
    t.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s)
        << "stopped without waiting out its 5 seconds";
    const int after_stop = failures();
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(failures(), after_stop) << "no look after stop()";
    EXPECT_EQ(m_context->jobs().latest(), nullptr);
    EXPECT_EQ(m_context->working_threads(), 0u);

    // With a database, the first look starts the run.
    m_context->reopen();
    std::filesystem::remove(home().database_path());
    AutoRuns running(*m_context, core::utcnow, 40ms);
    running.start();
    std::shared_ptr<const Job> job;
    for (int i = 0; i < 250 && !job; ++i) {
        std::this_thread::sleep_for(20ms);
        job = m_context->jobs().latest();
    }
    running.stop();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->kind(), "run");
    EXPECT_EQ(finished_job()->state(), JobState::done);
}

}  // namespace
}  // namespace corvane::app
