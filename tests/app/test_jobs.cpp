/*
 * Checks how Jobs runs one background body at a time on a thread of its own, and what the Job it
 * hands back says while running, when done and when failed. The tests start a body, often hold it
 * at a Latch to look at the running state, then open the latch and call wait before reading the
 * outcome. Bodies capture locals by reference, so that wait is also what keeps those locals alive
 * long enough. Refused starts, recorded refusals, the wording of failures and the keychain scope
 * seen by a body are covered too.
 */
#include "app/jobs.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/frame.hpp"
#include "connectors/imap.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "extractor/review.hpp"
#include "quilden/sealing.hpp"
#include "store/errors.hpp"
#include "store/sheets.hpp"
#include "support/log_capture.hpp"

namespace corvane::app {
namespace {

using core::json::Json;
using namespace std::chrono_literals;

// A gate a job body waits at until the test opens it (boundedly, so a
// failing test cannot hang).
class Latch {
public:
    void open() {
        {
            // Setting the flag under the mutex means a waiter cannot test it, find it false and
            // then miss the notification before it sleeps.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_mutex);
        // The predicate also covers an open that came before the wait. The result is ignored, so
        // after 60 seconds the body simply goes on.
        m_changed.wait_for(lock, 60s, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;  // guarded by m_mutex
};

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(Jobs, AJobRunsOnItsOwnNamedThreadAndIsDescribedWhileItRuns) {
    Jobs jobs;
    Latch latch;
    std::string seen_name;
    const std::shared_ptr<const Job> job = jobs.start("run", [&](const Report& report) {
        seen_name = thread_name();
        report("Checking main for new mail");
        latch.wait();
        report("Reading 2 files");
        return Json{{"emails", 3}, {"pdfs", 2}};
    });
    EXPECT_EQ(job->number(), 1);
    EXPECT_EQ(jobs.latest(), job);
    Json running = job->describe();
    EXPECT_EQ(running["state"], "running");
    EXPECT_EQ(running["result"], Json::object());
    EXPECT_EQ(running["error"], nullptr);
    EXPECT_EQ(running["finished"], nullptr);
    EXPECT_THROW(jobs.check_free(), Busy);

    latch.open();
    // The body writes seen_name on its own thread, so the test reads it only after this wait has
    // returned.
    EXPECT_EQ(jobs.wait(std::nullopt), job);
    EXPECT_EQ(seen_name, "corvane-run");
    const Json done = job->describe();
    std::vector<std::string> keys;
    for (const auto& [key, value] : done.items())
        keys.push_back(key);
    // The keys are compared as a list, so their order in the description is held to as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"number", "kind", "state", "lines", "result", "error",
                                              "started", "finished"}));
    EXPECT_EQ(done["kind"], "run");
    EXPECT_EQ(done["state"], "done");
    EXPECT_EQ(done["lines"], Json({"Checking main for new mail", "Reading 2 files"}));
    // Comparing the written text, not the value, also holds the order of the result's keys.
    EXPECT_EQ(core::json::write(done["result"]), R"({"emails":3,"pdfs":2})");
    // The fraction is optional but has exactly six digits when present, and the offset must be
    // UTC.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    EXPECT_TRUE(std::regex_match(done["started"].get<std::string>(), iso)) << done["started"];
    EXPECT_TRUE(std::regex_match(done["finished"].get<std::string>(), iso)) << done["finished"];
    EXPECT_LE(job->started(), *job->finished());
    EXPECT_NO_THROW(jobs.check_free());
}

TEST(Jobs, ASecondStartWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    Jobs jobs;
    Latch latch;
    const auto first = jobs.start("run", [&](const Report&) {
        latch.wait();
        return Json(nullptr);
    });
    // Atomic because a second body, if it ever ran, would write this from another thread.
    std::atomic<bool> second_ran{false};
    try {
        jobs.start("run", [&](const Report&) {
            second_ran = true;
            return Json::object();
        });
        ADD_FAILURE() << "the second start was not refused";
    } catch (const Busy& e) {
        EXPECT_STREQ(e.what(),
                     "Veltrane is already working on something. Wait for it to finish, then try "
                     "again.");
    }
    EXPECT_EQ(jobs.latest(), first);
    latch.open();
    jobs.wait(std::nullopt);
    EXPECT_EQ(first->state(), JobState::done);
    EXPECT_EQ(first->result(), Json::object()) << "a body giving null counts as an empty result";
    EXPECT_FALSE(second_ran);
    EXPECT_EQ(jobs.start("run", [](const Report&) { return Json::object(); })->number(), 2)
        << "a refused start takes no number";
    jobs.wait(std::nullopt);
}

TEST(Jobs, ARefusalWhileAJobRunsIsNotTheLatestAndItsNumberIsSkipped) {
    Jobs jobs;
    Latch latch;
    const auto running = jobs.start("import", [&](const Report&) {
        latch.wait();
        return Json::object();
    });
    // Unlike a start that throws Busy, a refusal makes a failed job and uses up a number: this one
    // takes 2, so the next start gets 3.
    const auto refused = jobs.refuse("import", BUSY_SENTENCE);
    EXPECT_EQ(refused->number(), 2);
    EXPECT_EQ(refused->state(), JobState::failed);
    EXPECT_EQ(refused->error(), BUSY_SENTENCE);
    EXPECT_EQ(refused->finished(), refused->started());
    EXPECT_EQ(jobs.latest(), running);
    latch.open();
    jobs.wait(std::nullopt);

    const auto next = jobs.start("import", [](const Report&) { return Json::object(); });
    EXPECT_EQ(next->number(), 3);
    jobs.wait(std::nullopt);
    // With nothing running, a refusal becomes the latest.
    const auto later = jobs.refuse("run", "Now, ça ne va pas.");
    EXPECT_EQ(jobs.latest(), later);
    // The time comes from the job itself, so the whole text can be compared without controlling
    // the clock.
    const std::string at = json_time(later->started());
    EXPECT_EQ(core::json::write(later->describe()),
              R"({"number":4,"kind":"run","state":"failed","lines":[],"result":{},)"
              R"("error":"Now, ça ne va pas.","started":")" +
                  at + R"(","finished":")" + at + R"("})");
    EXPECT_THROW(jobs.refuse("sleep", "x"), std::invalid_argument);
    EXPECT_THROW(jobs.start("sleep", [](const Report&) { return Json(); }), std::invalid_argument);
}

// Known problems keep their own sentence; anything else is logged with what
// it was and shown as the one plain sentence.
TEST(Jobs, AFailureShowsItsSentenceOnlyWhenItIsAKnownProblem) {
    struct Case {
        const char* kind;
        std::function<void()> raise;
        const char* shown;
        bool logged;
    };
    // Two types are called Busy here: core::Busy, from the run lock, keeps its sentence, while the
    // unqualified one is this namespace's own and is treated as unknown. The last row throws an
    // int, which a handler for std::exception alone would not catch.
    const Case cases[] = {
        {"ConfigError", [] { throw core::ConfigError("Fix the settings."); }, "Fix the settings.",
         false},
        {"ReviewError", [] { throw extractor::review::ReviewError("Not that."); }, "Not that.",
         false},
        {"SheetsError", [] { throw store::sheets::SheetsError("No sheet."); }, "No sheet.", false},
        {"ImapError", [] { throw connectors::ImapError("Refused."); }, "Refused.", false},
        {"SignInNeeded", [] { throw connectors::SignInNeeded("Sign in."); }, "Sign in.", false},
        {"run lock Busy", [] { throw core::Busy("Held by run."); }, "Held by run.", false},
        {"window Busy", [] { throw Busy(); }, JOB_WENT_WRONG, true},
        {"KeychainError", [] { throw core::keychain::KeychainError("gone"); }, JOB_WENT_WRONG,
         true},
        {"RegisterLocked", [] { throw quilden::RegisterLocked("Locked."); }, JOB_WENT_WRONG, true},
        {"database", [] { throw store::DatabaseError("disk I/O error"); }, JOB_WENT_WRONG, true},
        {"other", [] { throw std::runtime_error("disk on fire"); }, JOB_WENT_WRONG, true},
        {"not an exception", [] { throw 42; }, JOB_WENT_WRONG, true},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a record logged by an earlier row from counting for
        // this one.
        const test::LogCapture log;
        Jobs jobs;
        const auto job = jobs.start("scan", [&](const Report& report) -> Json {
            report("begun");
            c.raise();
            return Json::object();
        });
        jobs.wait(std::nullopt);
        EXPECT_EQ(job->state(), JobState::failed) << c.kind;
        EXPECT_EQ(job->error(), c.shown) << c.kind;
        EXPECT_EQ(job->result(), Json::object()) << c.kind;
        EXPECT_EQ(job->lines(), std::vector<std::string>{"begun"}) << c.kind;
        EXPECT_TRUE(job->finished()) << c.kind;
        bool logged = false;
        for (const core::logging::Record& record : log.records())
            logged = logged || record.message.starts_with("The app's scan did not finish");
        EXPECT_EQ(logged, c.logged) << c.kind;
    }
}

// The body sees the scope of the thread that started it and nothing of the
// thread it runs on; a start from a thread with no scope has none.
TEST(Jobs, TheBodyRunsUnderACopyOfTheStartersScope) {
    Jobs jobs;
    // The outer optional tells whether the body ran and the inner one whether it saw a scope. If
    // the body never ran, value() throws instead of passing for "no scope".
    const auto scope_seen = [&] {
        std::optional<std::optional<core::keychain::Scope>> seen;
        jobs.start("extract", [&](const Report&) {
            seen = core::keychain::current_scope();
            return Json::object();
        });
        jobs.wait(std::nullopt);
        return seen.value();
    };
    {
        // The guard is set on the test's thread and the body runs on another, so an equal scope
        // must have been carried over by start.
        const core::keychain::ScopeGuard guard(core::keychain::Scope(std::string("0badc0de")));
        EXPECT_EQ(scope_seen(), core::keychain::Scope(std::string("0badc0de")));
    }
    {
        const core::keychain::ScopeGuard guard(core::keychain::Scope{});
        EXPECT_EQ(scope_seen(), core::keychain::Scope{}) << "a data folder on its own";
    }
    EXPECT_EQ(scope_seen(), std::nullopt);
}

TEST(Jobs, WaitGivesTheJobOfTheMomentFinishedOrNot) {
    Jobs jobs;
    EXPECT_EQ(jobs.wait(10ms), nullptr);
    Latch latch;
    const auto job = jobs.start("google", [&](const Report&) {
        latch.wait();
        return Json::object();
    });
    const auto began = std::chrono::steady_clock::now();
    // The job comes back even though the time ran out, so a non-null answer does not mean
    // finished; callers have to ask running().
    EXPECT_EQ(jobs.wait(100ms), job);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
    EXPECT_TRUE(job->running());
    latch.open();
    EXPECT_EQ(jobs.wait(60s), job);
    EXPECT_FALSE(job->running());
}

}  // namespace
}  // namespace corvane::app
