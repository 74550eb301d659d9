#pragma once
// Automatic runs while the window is open: once the settings' `[schedule]`
// `while_open` is on, a timer looks every CHECK_SECONDS and starts a run
// job (run_now, as Run now does) when `every_minutes` have passed since the
// start of the newest run of kind "run", whichever program made it, or
// since its own last start, whichever is later.
//
// Threads: start() and stop() belong to the window's thread. The timer's
// own thread, "corvane-timer", makes every look inside the context's
// in_use. due() and check() may also be called directly (tests), but not
// while the thread runs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/context.hpp"
#include "app/jobs.hpp"
#include "core/clock.hpp"
#include "core/mutex.hpp"

namespace corvane::app {

// The seconds between the timer's looks.
inline constexpr int CHECK_SECONDS = 30;
// How long stop() waits for the timer's thread.
inline constexpr std::chrono::seconds TIMER_STOP_WAIT{5};
// Logged (with the trace) when a look fails for any reason but the settings.
inline constexpr const char* LOOK_FAILED = "The app could not check whether a run was due";
// Logged once per distinct sentence of settings that cannot be read.
inline constexpr const char* NO_RUN_STARTED = "No run was started: ";

class AutoRuns {
public:
    // The current time in UTC, as stored times are.
    using Clock = std::function<core::TimePoint()>;

    // Nothing starts. `context` outlives the timer and its thread.
    explicit AutoRuns(AppContext& context, Clock now = core::utcnow,
                      std::chrono::milliseconds check_every = std::chrono::seconds(CHECK_SECONDS));
    // Stops the thread (as stop()).
    ~AutoRuns();
    AutoRuns(const AutoRuns&) = delete;
    AutoRuns& operator=(const AutoRuns&) = delete;

    // Starts the timer's thread; its first look comes one interval later.
    // A timer starts once: later calls do nothing.
    void start();
    // Sets the stop signal and waits for the thread at most TIMER_STOP_WAIT;
    // a thread still inside a look then is left to end by itself.
    void stop();

    // Whether a run should begin now: the settings read afresh (ConfigError
    // passes), `while_open` on, and none of the newest "run" record's start
    // and the timer's own last start, or `every_minutes` since the later.
    bool due();
    // Starts a "run" job when one is due and gives it; none when none is
    // due, when a job is running (the window's Busy, silently) or when the
    // settings cannot be read (a warning, once per distinct sentence). Any
    // other failure passes to the caller.
    std::shared_ptr<const Job> check();

private:
    // Everything a look uses, kept alive by the timer and its thread alike,
    // so a thread left inside a look outlives a timer that stopped waiting.
    struct State;

    std::shared_ptr<State> m_state;
    bool m_started = false;
    std::thread m_thread;
};

}  // namespace corvane::app
