#include "core/interrupt.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/keychain.hpp"
#include "core/mutex.hpp"

namespace corvane::core::interrupt {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<int> g_deferred{0};
std::atomic<bool> g_installed{false};
std::atomic<pthread_t> g_signal_thread{};
std::atomic<bool> g_signal_thread_set{false};

int event_fd() noexcept {
    // Made on first use and kept for the life of the process.
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

struct Shared {
    core::Mutex mutex;
    std::function<void()> stop GUARDED_BY(mutex);
    std::optional<int> terminal_fd GUARDED_BY(mutex);
    termios terminal_saved GUARDED_BY(mutex){};
    int presses GUARDED_BY(mutex) = 0;
    bool exit_pending GUARDED_BY(mutex) = false;
    std::chrono::steady_clock::time_point deadline GUARDED_BY(mutex){};
};

Shared& shared() {
    static Shared* s = new Shared;  // never destroyed: the signal thread outlives main
    return *s;
}

void raise_flag() noexcept {
    g_requested.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event_fd(), &one, sizeof one);
}

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends the process from the signal thread: nothing on the main thread is
// unwound, so everything that must not be left behind is done here.
[[noreturn]] void end_now() {
    {
        core::MutexLock lock(shared().mutex);
        if (shared().terminal_fd)
            ::tcsetattr(*shared().terminal_fd, TCSANOW, &shared().terminal_saved);
    }
    std::fflush(stdout);
    write_all(STDERR_FILENO, "\n");
    write_all(STDERR_FILENO, ABORTED);
    write_all(STDERR_FILENO, "\n");
    kill_children();
    // Nothing is unwound or destroyed, but what the program keeps for an
    // abrupt end still runs: the PDF workers' scratch folders go, with any
    // page picture a killed worker's OCR was reading.
    std::quick_exit(1);
}

void on_press() {
    Shared& s = shared();
    std::function<void()> stop;
    {
        core::MutexLock lock(s.mutex);
        ++s.presses;
        if (s.presses >= 2) {
            s.exit_pending = true;
            s.deadline = std::chrono::steady_clock::now();
        } else if (s.stop) {
            stop = s.stop;
        } else {
            s.exit_pending = true;
            s.deadline = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(GRACE_SECONDS));
        }
    }
    if (stop) {
        // The caller's own stop: the work in hand goes on to its end, so
        // the flag its check points meet stays down.
        stop();
        return;
    }
    raise_flag();
}

// A thread that libraries started before install() (a web engine's, when
// the window is linked in) does not block SIGINT and may be the one the
// system hands it to: it goes on to the signal thread, which waits for it.
void forward_to_signal_thread(int) {
    if (g_signal_thread_set.load())
        ::pthread_kill(g_signal_thread.load(), SIGINT);
}

void signal_loop() {
    keychain::set_thread_name("corvane-signals");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    const timespec slice{0, 50'000'000};
    for (;;) {
        int sig = ::sigtimedwait(&set, nullptr, &slice);
        if (sig == SIGINT)
            on_press();
        Shared& s = shared();
        bool end = false;
        {
            core::MutexLock lock(s.mutex);
            auto now = std::chrono::steady_clock::now();
            if (g_deferred.load() > 0 && s.exit_pending && s.presses < 2) {
                // The guarded work gets its own time to reach a check point.
                s.deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(GRACE_SECONDS));
            }
            end = s.exit_pending && g_deferred.load() == 0 && now >= s.deadline;
        }
        if (end)
            end_now();
    }
}

}  // namespace

void install() {
    if (g_installed.exchange(true))
        return;
    event_fd();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread loop(signal_loop);
    g_signal_thread.store(loop.native_handle());
    g_signal_thread_set.store(true);
    loop.detach();
    struct sigaction forward {};
    forward.sa_handler = forward_to_signal_thread;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &forward, nullptr);
}

bool requested() noexcept {
    return g_requested.load();
}

void check() {
    if (g_requested.load())
        throw Interrupted();
}

void clear() noexcept {
    g_requested.store(false);
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(event_fd(), &value, sizeof value);
    core::MutexLock lock(shared().mutex);
    shared().presses = 0;
    shared().exit_pending = false;
}

int wake_fd() noexcept {
    return event_fd();
}

void raise_for_test() noexcept {
    raise_flag();
}

DeferInterrupts::DeferInterrupts() noexcept {
    g_deferred.fetch_add(1);
}
DeferInterrupts::~DeferInterrupts() {
    g_deferred.fetch_sub(1);
}

OnInterrupt::OnInterrupt(std::function<void()> stop) {
    core::MutexLock lock(shared().mutex);
    shared().stop = std::move(stop);
}

OnInterrupt::~OnInterrupt() {
    core::MutexLock lock(shared().mutex);
    shared().stop = nullptr;
}

RestoreTerminal::RestoreTerminal(int fd, const termios& saved) {
    core::MutexLock lock(shared().mutex);
    shared().terminal_fd = fd;
    shared().terminal_saved = saved;
}

RestoreTerminal::~RestoreTerminal() {
    core::MutexLock lock(shared().mutex);
    shared().terminal_fd.reset();
}

void kill_children() noexcept {
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[512];
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buffer[n] = '\0';
        // "pid (name) state ppid ...": the name may hold anything, so read
        // after its last parenthesis.
        const char* close_paren = std::strrchr(buffer, ')');
        if (!close_paren)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2 || ppid != self)
            continue;
        if (::getpgid(static_cast<pid_t>(pid)) == pid)
            ::kill(-static_cast<pid_t>(pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::closedir(proc);
}

}  // namespace corvane::core::interrupt
