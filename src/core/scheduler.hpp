#pragma once
// A background scheduler (the console's `schedule` runs on it): one job at a fixed interval on a
// thread of its own. The first run starts at once; runs never overlap (a
// due time that passes while a run is going is skipped); due times missed
// together, such as while the computer slept, give one run however late;
// shutdown waits for a run in progress.
//
// Due times are kept on the boot-time clock, which goes on counting while
// the computer sleeps (the monotonic clock stops then, so a run missed in
// sleep would come only after a further full interval). Waits are made in
// short slices against that clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "core/mutex.hpp"

namespace corvane::core {

// Seconds on the boot-time clock (CLOCK_BOOTTIME).
double boot_seconds();

class Scheduler {
public:
    using Job = std::function<void()>;
    using Clock = std::function<double()>;  // seconds, never going back

    // `slice` is the longest single wait before the clock is read again.
    Scheduler(Job job, double interval_seconds, Clock clock = boot_seconds,
              std::chrono::milliseconds slice = std::chrono::milliseconds(1000));
    // Shuts down (waiting for a run in progress).
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Starts the thread ("corvane-schedule"); the first run begins at once.
    void start();
    // True from start() until shutdown() or the job's thread has ended.
    bool running() const;
    // Refuses further runs, wakes the thread and waits for a run in
    // progress to end. Safe to call more than once.
    void shutdown();

private:
    void loop();

    Job m_job;
    double m_interval;
    Clock m_clock;
    std::chrono::milliseconds m_slice;
    mutable Mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    bool m_running GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};

}  // namespace corvane::core
