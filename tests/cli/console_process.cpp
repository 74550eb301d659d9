#include "cli/console_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>

namespace corvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// The child's environment: the test's, with the changes applied.
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            all[name] = *value;
        else
            all.erase(name);
    }
    std::vector<std::string> list;
    for (const auto& [name, value] : all)
        list.push_back(name + "=" + value);
    return list;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env) {
    std::vector<char*> args, vars;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& v : env)
        vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
}

bool read_some(int fd, std::string& into) {
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

int code_of(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ConsoleProcess::ConsoleProcess(std::filesystem::path folder)
    : m_folder(std::move(folder)), m_home(m_folder / "home"), m_user(m_folder / "user") {
    std::filesystem::create_directories(m_user);
    m_env["HOME"] = m_user.string();
    m_env["CORVANE_HOME"] = m_home.string();
    m_env["XDG_CONFIG_HOME"] = (m_user / ".config").string();
    m_env["XDG_DATA_HOME"] = (m_user / ".local/share").string();
    m_env["LANG"] = "C.UTF-8";
    m_env["LC_ALL"] = std::nullopt;
    m_env["TZ"] = "UTC";
}

std::filesystem::path ConsoleProcess::program() {
    return std::filesystem::path(CORVANE_BUILD_DIR) / "src" / "release" / "corvane";
}

core::SpawnOptions ConsoleProcess::options(const std::vector<std::string>& args) const {
    core::SpawnOptions o;
    o.argv.push_back(program().string());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = m_env;
    o.cwd = m_folder;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    return o;
}

ConsoleResult ConsoleProcess::run(const std::vector<std::string>& args, const std::string& input,
                                  std::chrono::seconds deadline) const {
    core::RunResult r = core::run_process(options(args), deadline, input);
    if (r.timed_out)
        throw std::runtime_error("corvane did not end in time: " + r.err);
    return {r.status.exited ? r.status.code : -1, r.out, r.err};
}

ConsoleResult ConsoleProcess::run_writing_to(const std::vector<std::string>& args,
                                             const std::filesystem::path& file) const {
    // The shell only redirects: the file and the arguments reach it as
    // arguments, never as part of its script.
    core::SpawnOptions o = options(args);
    o.argv.insert(o.argv.begin(),
                  {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", file.string()});
    core::RunResult r = core::run_process(o, std::chrono::seconds(120));
    return {r.status.exited ? r.status.code : -1, r.out, r.err};
}

ConsoleResult ConsoleProcess::run_without_stderr(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(m_env);
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::close(2);
        if (::chdir(m_folder.c_str()) != 0)
            ::_exit(126);
        exec_child(argv, env);
    }
    ::close(out_pipe[1]);
    ConsoleResult result;
    while (read_some(out_pipe[0], result.out)) {
    }
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.code = code_of(status);
    return result;
}

ConsoleProcess::Running ConsoleProcess::start(const std::vector<std::string>& args) const {
    core::SpawnOptions o = options(args);
    Running running{core::Child(o)};
    return running;
}

void ConsoleProcess::Running::pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{m_child.stdout_fd().get(), POLLIN, 0},
                     {m_child.stderr_fd().get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0)
        return;
    if (fds[0].revents & (POLLIN | POLLHUP))
        read_some(fds[0].fd, m_out);
    if (fds[1].revents & (POLLIN | POLLHUP))
        read_some(fds[1].fd, m_err);
}

bool ConsoleProcess::Running::wait_for_output(const std::string& text,
                                              std::chrono::seconds timeout) {
    auto until = Clock::now() + timeout;
    while (m_out.find(text) == std::string::npos) {
        if (Clock::now() > until || m_child.poll())
            return m_out.find(text) != std::string::npos;
        pump(std::chrono::milliseconds(50));
    }
    return true;
}

void ConsoleProcess::Running::send_signal(int signal) {
    ::kill(m_child.pid(), signal);
}

ConsoleResult ConsoleProcess::Running::finish(std::chrono::seconds timeout) {
    auto until = Clock::now() + timeout;
    std::optional<core::ExitStatus> status;
    while (!(status = m_child.poll())) {
        if (Clock::now() > until) {
            m_child.kill();
            throw std::runtime_error("corvane did not end in time: " + m_err);
        }
        pump(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < 20; ++i)
        pump(std::chrono::milliseconds(5));
    return {status->exited ? status->code : -1, m_out, m_err};
}

ConsoleProcess::TerminalRun ConsoleProcess::run_on_terminal(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& answers,
    const std::optional<std::string>& interrupt_at) const {
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(m_env);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty");
    if (pid == 0) {
        if (::chdir(m_folder.c_str()) != 0)
            ::_exit(126);
        exec_child(argv, env);
    }
    TerminalRun run;
    std::string& shown = run.result.out;
    std::size_t next = 0, looked_from = 0;
    bool interrupted = false;
    int status = 0;
    auto until = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 50) > 0 && !read_some(master, shown)) {
            // The terminal's other end is gone once the child has ended.
        }
        if (interrupt_at && !interrupted && shown.find(*interrupt_at) != std::string::npos) {
            char intr = '\x03';
            [[maybe_unused]] ssize_t n = ::write(master, &intr, 1);
            interrupted = true;
        }
        if (!interrupted && next < answers.size()) {
            auto at = shown.find(answers[next].first, looked_from);
            if (at != std::string::npos) {
                looked_from = at + answers[next].first.size();
                std::string line = answers[next].second + "\r";
                [[maybe_unused]] ssize_t n = ::write(master, line.data(), line.size());
                ++next;
            }
        }
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (Clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    termios after{};
    if (::tcgetattr(master, &after) == 0)
        run.echo_after = (after.c_lflag & ECHO) != 0;
    while (true) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 20) <= 0 || !read_some(master, shown))
            break;
    }
    ::close(master);
    run.result.code = code_of(status);
    return run;
}

std::string random_client_id() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i)
        id += "0123456789abcdef"[digit(device)];
    return id;
}

}  // namespace corvane::test
