/*
 * Runs one job repeatedly on a worker thread, timed by an injected clock. start() launches loop(),
 * which sleeps on m_wake until the due time, runs the job with the mutex released, then picks the
 * next due time. shutdown() sets m_stopping under that mutex and wakes the loop; nothing clears
 * the flag, so a stopped scheduler runs no further jobs.
 */
#include "core/scheduler.hpp"

#include <cmath>
#include <ctime>

#include "core/keychain.hpp"

namespace corvane::core {

double boot_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

Scheduler::Scheduler(Job job, double interval_seconds, Clock clock, std::chrono::milliseconds slice)
    : m_job(std::move(job)),
      m_interval(interval_seconds),
      m_clock(std::move(clock)),
      m_slice(slice) {}

Scheduler::~Scheduler() {
    shutdown();
}

void Scheduler::start() {
    MutexLock lock(m_mutex);
    if (m_running || m_thread.joinable())
        return;
    m_running = true;
    m_thread = std::thread([this] {
        keychain::set_thread_name("corvane-schedule");
        loop();
    });
}

bool Scheduler::running() const {
    MutexLock lock(m_mutex);
    return m_running;
}

void Scheduler::shutdown() {
    {
        MutexLock lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // A job may call shutdown() from the worker thread, which cannot join itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    MutexLock lock(m_mutex);
    m_running = false;
}

void Scheduler::loop() {
    const double first = m_clock();
    double due = first;
    MutexLock lock(m_mutex);
    while (!m_stopping) {
        double now = m_clock();
        if (now < due) {
            auto left = std::chrono::duration<double>(due - now);
            // The cast truncates, so 0.4 ms left would become a zero wait and spin; the extra
            // millisecond prevents that.
            auto wait = left < m_slice
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                  std::chrono::milliseconds(1)
                            : m_slice;
            lock.wait_for(m_wake, wait);
            continue;
        }
        lock.unlock();
        m_job();
        lock.lock();
        // The next due time on the grid after the run's end: due times that
        // passed during the run, or together while it waited, are one.
        double ended = m_clock();
        // With first 100, interval 10 and a run ending at 125, steps is floor(2.5) + 1 = 3 and due
        // is 130.
        double steps = std::floor((ended - first) / m_interval) + 1;
        due = first + steps * m_interval;
    }
    m_running = false;
}

}  // namespace corvane::core
