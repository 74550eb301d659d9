#pragma once
// A std::mutex that Clang's thread-safety analysis can see, and the lock
// that holds it for a scope. Fields a Mutex guards say so with GUARDED_BY;
// Clang then checks every access is made with the mutex held.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.hpp"

namespace corvane::core {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds `mutex` from construction to destruction (std::unique_lock). It may
// be let go and taken again within its scope, and waits on a condition
// variable with the mutex released meanwhile, as std::condition_variable
// does. Belongs to the thread that made it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { m_lock.lock(); }
    void unlock() RELEASE() { m_lock.unlock(); }

    void wait(std::condition_variable& cv) { cv.wait(m_lock); }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable& cv,
                              const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(m_lock, deadline);
    }
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& cv,
                            const std::chrono::duration<Rep, Period>& time) {
        return cv.wait_for(m_lock, time);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace corvane::core
