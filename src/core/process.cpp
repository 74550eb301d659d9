#include "core/process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// A descriptor that turns readable when the child `pid` ends; none where
// the kernel offers none (before Linux 5.3) or it cannot be had.
FileDescriptor process_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0)
        return FileDescriptor(static_cast<int>(fd));
#else
    (void)pid;
#endif
    return FileDescriptor();
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw_errno(errno, "pipe");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// A close-on-exec copy of `fd` numbered at least `min`.
FileDescriptor dup_above(int fd, int min) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, min);
    if (copy < 0)
        throw_errno(errno, "dup");
    return FileDescriptor(copy);
}

ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// Everything the child needs, built before it starts so that the child side
// of a fork only makes system calls.
struct Plan {
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    std::vector<char*> argv;
    // Close-on-exec copies numbered above every target, so that putting one
    // in place never overwrites another still to be placed.
    std::vector<std::pair<int, int>> moves;  // (source, target)
    std::vector<FileDescriptor> sources;
    std::vector<int> unused;  // numbers in 3..last_target to close
    int last_target = 2;
};

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0)
            continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& [name, value] : changes) {
        if (name.empty() || name.find('=') != std::string::npos) {
            throw std::invalid_argument("bad environment variable name: " + name);
        }
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

Plan make_plan(const SpawnOptions& options, const std::map<int, int>& placed) {
    Plan plan;
    if (options.argv.empty() || options.argv[0].empty()) {
        throw std::invalid_argument("a child process needs a program");
    }
    for (const std::string& arg : options.argv) {
        if (arg.find('\0') != std::string::npos) {
            throw std::invalid_argument("a child process argument holds a NUL byte");
        }
        plan.argv.push_back(const_cast<char*>(arg.c_str()));
    }
    plan.argv.push_back(nullptr);
    plan.env_strings = child_environment(options.env);
    for (std::string& entry : plan.env_strings)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);

    for (const auto& [target, source] : placed)
        plan.last_target = std::max(plan.last_target, target);
    for (const auto& [target, source] : placed) {
        if (target < 0)
            throw std::invalid_argument("negative descriptor number for a child");
        plan.sources.push_back(dup_above(source, plan.last_target + 1));
        plan.moves.emplace_back(plan.sources.back().get(), target);
    }
    for (int fd = 3; fd <= plan.last_target; ++fd) {
        if (placed.count(fd) == 0)
            plan.unused.push_back(fd);
    }
    return plan;
}

// The posix_spawn road, used whenever no resource limit is asked for.
int spawn_child(const SpawnOptions& options, const Plan& plan) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        throw_errno(rc, "spawn");
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        throw_errno(rc, "spawn");
    }
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    int rc = 0;
    for (const auto& [source, target] : plan.moves) {
        if (rc == 0)
            rc = posix_spawn_file_actions_adddup2(&actions, source, target);
    }
    for (int fd : plan.unused) {
        if (rc == 0)
            rc = posix_spawn_file_actions_addclose(&actions, fd);
    }
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, plan.last_target + 1);
    if (rc == 0 && options.cwd) {
        rc = posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_process_group)
        flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, flags);
    if (rc != 0)
        throw_errno(rc, "spawn " + options.argv[0]);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, options.argv[0].c_str(), &actions, &attr, plan.argv.data(),
                       plan.envp.data());
    if (rc != 0)
        throw_errno(rc, "spawn " + options.argv[0]);
    return pid;
}

// In the child of a fork: reports why the program could not be started and
// ends. Only async-signal-safe calls.
[[noreturn]] void fail_in_child(int report_fd) {
    int err = errno;
    ssize_t ignored = ::write(report_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

void close_from(unsigned first, unsigned last, int fallback_max) {
    if (first > last)
        return;
    if (::close_range(first, last, 0) == 0)
        return;
    for (int fd = static_cast<int>(first); fd <= fallback_max && static_cast<unsigned>(fd) <= last;
         ++fd) {
        ::close(fd);
    }
}

// The fork road, for a child that needs a resource limit set before its
// program starts (posix_spawn cannot set one). The parent may have other
// threads: between fork and exec the child only makes async-signal-safe
// calls on data prepared here.
int fork_child(const SpawnOptions& options, const Plan& plan) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0)
        throw_errno(errno, "getrlimit");
    rlim_t ceiling = static_cast<rlim_t>(*options.address_space_limit);
    if (limit.rlim_max != RLIM_INFINITY && ceiling > limit.rlim_max)
        ceiling = limit.rlim_max;
    const rlimit wanted{ceiling, ceiling};

    int fallback_max = 65536;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536) {
        fallback_max = static_cast<int>(limit.rlim_cur);
    }
    Pipe report = make_pipe();
    FileDescriptor report_write = dup_above(report.write.get(), plan.last_target + 1);
    report.write.reset();
    const int report_fd = report_write.get();
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const bool group = options.own_process_group;

    // No signal handler of the parent may run in the child before exec.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::fork();
    if (pid == 0) {
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigaction(sig, &action, nullptr);
        }
        if (group)
            ::setpgid(0, 0);
        if (::setrlimit(RLIMIT_AS, &wanted) != 0)
            fail_in_child(report_fd);
        for (const auto& [source, target] : plan.moves) {
            if (::dup2(source, target) < 0)
                fail_in_child(report_fd);
        }
        for (int fd : plan.unused)
            ::close(fd);
        close_from(static_cast<unsigned>(plan.last_target) + 1,
                   static_cast<unsigned>(report_fd) - 1, fallback_max);
        close_from(static_cast<unsigned>(report_fd) + 1, UINT_MAX, fallback_max);
        if (cwd != nullptr && ::chdir(cwd) != 0)
            fail_in_child(report_fd);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
        fail_in_child(report_fd);
    }
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0)
        throw_errno(fork_errno, "fork");
    // Also from this side, so the group exists before anyone signals it.
    if (group)
        ::setpgid(pid, pid);
    report_write.reset();

    int err = 0;
    ssize_t n;
    do {
        n = ::read(report.read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        throw_errno(err, "spawn " + options.argv[0]);
    }
    return pid;
}

}  // namespace

Child::Child(const SpawnOptions& options) : m_group(options.own_process_group) {
    std::map<int, int> placed;
    Pipe in, out, err;
    FileDescriptor null;
    auto null_fd = [&]() {
        if (!null)
            null = open_file("/dev/null", O_RDWR);
        return null.get();
    };
    if (options.pipe_stdin) {
        in = make_pipe();
        placed[0] = in.read.get();
    } else if (options.discard_stdin) {
        placed[0] = null_fd();
    }
    if (options.pipe_stdout) {
        out = make_pipe();
        placed[1] = out.write.get();
    } else if (options.discard_stdout) {
        placed[1] = null_fd();
    }
    if (options.pipe_stderr) {
        err = make_pipe();
        placed[2] = err.write.get();
    } else if (options.discard_stderr) {
        placed[2] = null_fd();
    }
    for (const auto& [target, source] : options.pass_fds) {
        if (placed.count(target) != 0) {
            throw std::invalid_argument("a child descriptor is both piped and passed");
        }
        placed[target] = source;
    }
    Plan plan = make_plan(options, placed);
    m_pid = options.address_space_limit ? fork_child(options, plan) : spawn_child(options, plan);
    // The child has its own copies; ours of its ends go now, so that its end
    // of the pipes closes when it dies.
    m_stdin = std::move(in.write);
    m_stdout = std::move(out.read);
    m_stderr = std::move(err.read);
}

Child::~Child() {
    if (m_pid > 0 && !m_status)
        kill();
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_group(other.m_group),
      m_status(other.m_status),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        if (m_pid > 0 && !m_status)
            kill();
        m_pid = std::exchange(other.m_pid, -1);
        m_group = other.m_group;
        m_status = other.m_status;
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

std::optional<ExitStatus> Child::poll() {
    if (m_status || m_pid <= 0)
        return m_status;
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == m_pid) {
        m_status = decode(raw);
    } else if (r < 0) {
        m_status = ExitStatus{};  // reaped by someone else
    }
    return m_status;
}

std::optional<ExitStatus> Child::wait(std::optional<std::chrono::milliseconds> timeout) {
    if (m_status || m_pid <= 0)
        return m_status;
    if (!timeout) {
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(m_pid, &raw, 0);
        } while (r < 0 && errno == EINTR);
        m_status = r == m_pid ? decode(raw) : ExitStatus{};
        return m_status;
    }
    const auto deadline = Clock::now() + *timeout;
    // A process descriptor turns readable the moment the child ends, so the
    // wait ends then too, not at the next look.
    if (FileDescriptor ended = process_descriptor(m_pid)) {
        for (;;) {
            if (poll())
                return m_status;
            const int left = remaining_ms(deadline);
            if (left == 0)
                return std::nullopt;
            pollfd fd{ended.get(), POLLIN, 0};
            if (::poll(&fd, 1, left) < 0 && errno != EINTR)
                break;
        }
    }
    // Where the kernel has none: look often at first, then less.
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (poll())
            return m_status;
        auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(step, std::chrono::ceil<Clock::duration>(deadline - now)));
        step = std::min(step * 2, std::chrono::milliseconds(20));
    }
}

void Child::signal_group(int sig) {
    if (m_pid <= 0 || m_status)
        return;
    // The group outlives a leader that has ended but is not yet reaped, so
    // programs the child started are reached too.
    if (m_group && ::kill(-m_pid, sig) == 0)
        return;
    ::kill(m_pid, sig);
}

ExitStatus Child::kill() {
    if (m_pid <= 0)
        return m_status.value_or(ExitStatus{});
    signal_group(SIGKILL);
    return *wait();
}

void Child::detach() {
    if (m_pid <= 0 || m_status) {
        m_pid = -1;
        return;
    }
    int pid = std::exchange(m_pid, -1);
    std::thread([pid] {
        pthread_setname_np(pthread_self(), "child-reaper");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
}

ExitStatus Child::terminate(std::chrono::milliseconds grace) {
    if (m_pid <= 0)
        return m_status.value_or(ExitStatus{});
    signal_group(SIGTERM);
    if (auto status = wait(grace))
        return *status;
    return kill();
}

namespace {

// Keeps a write to a pipe whose reader is gone from raising SIGPIPE in the
// process: blocked in this thread, and a SIGPIPE this thread caused is taken
// off again before the mask is restored.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved);
    }
    ~SigpipeGuard() {
        if (!m_was_pending) {
            timespec zero{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t m_pipe, m_saved;
    bool m_was_pending = false;
};

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw_errno(errno, "fcntl");
}

}  // namespace

RunResult run_process(const SpawnOptions& options, std::chrono::milliseconds deadline,
                      const std::string& input, std::size_t output_limit) {
    SpawnOptions o = options;
    o.pipe_stdin = true;
    o.pipe_stdout = !options.discard_stdout;
    o.pipe_stderr = !options.discard_stderr;
    const auto end = Clock::now() + deadline;

    SigpipeGuard guard;
    Child child(o);
    RunResult result;
    FileDescriptor in = std::move(child.stdin_fd());
    FileDescriptor out = std::move(child.stdout_fd());
    FileDescriptor err = std::move(child.stderr_fd());
    std::string_view pending(input);
    if (pending.empty()) {
        in.reset();
    } else {
        set_nonblocking(in.get());
    }

    char buffer[65536];
    while (in || out || err) {
        pollfd fds[3];
        int count = 0;
        if (in)
            fds[count++] = {in.get(), POLLOUT, 0};
        if (out)
            fds[count++] = {out.get(), POLLIN, 0};
        if (err)
            fds[count++] = {err.get(), POLLIN, 0};
        int timeout = remaining_ms(end);
        if (timeout == 0) {
            result.timed_out = true;
            break;
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw_errno(errno, "poll");
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (in && fds[i].fd == in.get()) {
                ssize_t n =
                    ::write(in.get(), pending.data(), std::min<std::size_t>(pending.size(), 65536));
                if (n > 0)
                    pending.remove_prefix(static_cast<std::size_t>(n));
                // A reader that went away simply gets no more.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty())
                    in.reset();
                continue;
            }
            FileDescriptor& stream = (out && fds[i].fd == out.get()) ? out : err;
            std::string& sink = (&stream == &out) ? result.out : result.err;
            ssize_t n = ::read(stream.get(), buffer, sizeof buffer);
            if (n > 0) {
                std::size_t room = output_limit > sink.size() ? output_limit - sink.size() : 0;
                sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                stream.reset();
            }
        }
    }
    if (!result.timed_out) {
        if (auto status = child.wait(std::chrono::milliseconds(remaining_ms(end)))) {
            result.status = *status;
            return result;
        }
        result.timed_out = true;
    }
    result.status = child.kill();
    return result;
}

std::optional<fs::path> find_on_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    const char* path = std::getenv("PATH");
    if (path == nullptr)
        return std::nullopt;
    std::string_view rest(path);
    while (true) {
        std::size_t colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        // An empty or relative entry means the current folder, which a
        // program may not pick its tools from.
        if (!entry.empty() && entry.front() == '/') {
            fs::path candidate = fs::path(entry) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

fs::path self_executable() {
    return fs::read_symlink("/proc/self/exe");
}

}  // namespace corvane::core
