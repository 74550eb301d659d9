#pragma once
// Child processes: posix_spawn with an argv array (never a shell string),
// every descriptor of ours close-on-exec, each child in its own process
// group, optional pipes, deadlines and killing of the whole group.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace corvane::core {

struct SpawnOptions {
    std::vector<std::string> argv;  // argv[0] is the program path (not searched on PATH)
    // Environment changes on top of the parent's: a value sets, none removes.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;     // else stderr goes to /dev/null when discard_stderr
    bool discard_stdin = false;   // stdin from /dev/null (when not piped)
    bool discard_stdout = false;  // stdout to /dev/null (when not piped)
    bool discard_stderr = false;
    // Standard streams neither piped nor discarded are the parent's own.
    // Further descriptors for the child: child's number -> parent's
    // descriptor, which is duplicated there (the parent keeps and closes its
    // own). Every other descriptor is closed in the child, whether or not
    // the code that opened it asked for close-on-exec.
    std::map<int, int> pass_fds;
    bool own_process_group = true;
    // Address-space ceiling (RLIMIT_AS) for the child, in bytes; lowered to
    // the present hard limit when that is lower. Children it starts inherit
    // it.
    std::optional<uint64_t> address_space_limit;
};

// How a child ended.
struct ExitStatus {
    bool exited = false;  // exited normally
    int code = -1;        // exit code when exited
    int signal = 0;       // terminating signal otherwise
    bool success() const { return exited && code == 0; }
};

// A running child. Destroying a Child that is still running kills its
// process group and reaps it.
class Child {
public:
    // Throws std::system_error when the program cannot be started.
    explicit Child(const SpawnOptions& options);
    ~Child();
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return m_pid; }
    // Parent ends of the pipes asked for (invalid otherwise); the caller may
    // take them with release().
    FileDescriptor& stdin_fd() { return m_stdin; }
    FileDescriptor& stdout_fd() { return m_stdout; }
    FileDescriptor& stderr_fd() { return m_stderr; }

    // Non-blocking check; the status once the child has ended.
    std::optional<ExitStatus> poll();
    // Waits for the end, at most `timeout` when given; none on time-out.
    // A child reaped elsewhere counts as ended with an unknown status.
    std::optional<ExitStatus> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // SIGKILL to the child's process group (or the child), then reaps it.
    ExitStatus kill();
    // SIGTERM, then SIGKILL after `grace`.
    ExitStatus terminate(std::chrono::milliseconds grace);
    // Lets the child run on its own (a browser opener, say): it is no
    // longer killed when this object goes, and a background thread reaps
    // it when it ends. The object is left empty.
    void detach();

private:
    void signal_group(int sig);

    int m_pid = -1;
    bool m_group = false;
    std::optional<ExitStatus> m_status;
    FileDescriptor m_stdin, m_stdout, m_stderr;
};

// Runs a program to the end with a deadline, collecting its output.
struct RunResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the deadline
};
// `input` is written to its standard input (closed afterwards). Standard
// output and error are collected unless discarded in `options`; output
// beyond `output_limit` bytes per stream is read and dropped. At the
// deadline the process group is killed. Safe to call from any thread; a
// child that stops reading its input raises no SIGPIPE in the caller.
// Throws std::system_error when the program cannot be started.
RunResult run_process(const SpawnOptions& options, std::chrono::milliseconds deadline,
                      const std::string& input = {}, std::size_t output_limit = 64u << 20);

// Looks a program name up on PATH, skipping empty and relative entries;
// the first regular, executable file wins. A name holding "/" is never
// looked up.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

// The running program's own executable (/proc/self/exe).
std::filesystem::path self_executable();

}  // namespace corvane::core
