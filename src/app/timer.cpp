/*
 * Starts runs by itself while the program is open, from a thread that looks at fixed intervals
 * whether one is due. A look compares the settings' interval with the latest known start and hands
 * a due run to the job list. The thread and its owner share one State, whose mutex guards the two
 * flags used for stopping.
 */
#include "app/timer.hpp"

#include "app/job_bodies.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "store/runs.hpp"

namespace corvane::app {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("app.timer");
    return logger;
}

}  // namespace

// Held through a shared_ptr by both AutoRuns and the thread, so it outlives AutoRuns if stop has
// to detach the thread.
struct AutoRuns::State {
    State(AppContext& c, Clock n, std::chrono::milliseconds every)
        : context(c), now(std::move(n)), check_every(every) {}

    bool due() {
        const core::AppConfig config = context.config();
        if (!config.schedule.while_open)
            return false;
        std::optional<core::TimePoint> from;
        if (const auto newest = store::runs::latest_of(context.sessions(), {store::RunKind::run}))
            from = newest->started_at;
        // The later start counts. With a stored run at 9:00, a start from here at 9:20 and an
        // interval of 30 minutes, the next is due at 9:50. With neither, it is due at once.
        if (last_start && (!from || *last_start > *from))
            from = last_start;
        return !from || now() - *from >= std::chrono::minutes(config.schedule.every_minutes);
    }

    std::shared_ptr<const Job> check() {
        try {
            if (!due())
                return nullptr;
            AppContext& c = context;
            std::shared_ptr<const Job> job =
                c.jobs().start("run", [&c](const Report& report) { return run_now(c, report); });
            // Set only once start has returned, so a Busy leaves the run due.
            last_start = now();
            last_problem.reset();
            return job;
        } catch (const Busy&) {
            // Tried again at the next look; the last start stays as it was.
            return nullptr;
        } catch (const core::ConfigError& e) {
            // The same problem is logged once, not at each look, until it changes or a run starts.
            if (last_problem != e.what()) {
                log().warning("{}{}", NO_RUN_STARTED, e.what());
                last_problem = e.what();
            }
            return nullptr;
        }
    }

    void loop() {
        core::MutexLock lock(mutex);
        while (!stopping) {
            const auto next = std::chrono::steady_clock::now() + check_every;
            // Waiting again until the deadline guards against spurious wake-ups.
            while (!stopping && std::chrono::steady_clock::now() < next)
                lock.wait_until(wake, next);
            if (stopping)
                break;
            // Released during the look, so that stop can set its flag meanwhile.
            lock.unlock();
            try {
                context.in_use([this](const office::Client&) { check(); });
            } catch (const std::exception& e) {
                log().exception(LOOK_FAILED, e);
            }
            lock.lock();
        }
        ended = true;
        wake.notify_all();
    }

    AppContext& context;
    const Clock now;
    const std::chrono::milliseconds check_every;
    // Written only by whoever looks: the timer's thread while it runs.
    std::optional<core::TimePoint> last_start;
    std::optional<std::string> last_problem;

    core::Mutex mutex;
    std::condition_variable wake;
    bool stopping GUARDED_BY(mutex) = false;
    bool ended GUARDED_BY(mutex) = false;
};

AutoRuns::AutoRuns(AppContext& context, Clock now, std::chrono::milliseconds check_every)
    : m_state(std::make_shared<State>(context, std::move(now), check_every)) {}

AutoRuns::~AutoRuns() {
    stop();
}

void AutoRuns::start() {
    // Never reset, so a start after stop does nothing.
    if (m_started)
        return;
    m_started = true;
    m_thread = std::thread([state = m_state] {
        core::keychain::set_thread_name("corvane-timer");
        state->loop();
    });
}

void AutoRuns::stop() {
    if (!m_thread.joinable())
        return;
    bool ended = false;
    {
        core::MutexLock lock(m_state->mutex);
        m_state->stopping = true;
        m_state->wake.notify_all();
        const auto until = std::chrono::steady_clock::now() + TIMER_STOP_WAIT;
        // Limited in time, as a look may still be under way.
        while (!m_state->ended && std::chrono::steady_clock::now() < until)
            lock.wait_until(m_state->wake, until);
        ended = m_state->ended;
    }
    if (ended)
        m_thread.join();
    else
        m_thread.detach();
}

bool AutoRuns::due() {
    return m_state->due();
}

std::shared_ptr<const Job> AutoRuns::check() {
    return m_state->check();
}

}  // namespace corvane::app
