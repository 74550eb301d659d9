#pragma once
// The built `corvane` as a child process, the way a person or a script
// meets it: its own HOME and CORVANE_HOME under a test's folder, standard
// input piped (or a terminal, through a pseudo-terminal), and what it wrote
// and how it ended handed back. The environment is otherwise the test's, so
// the child reaches the same Secret Service and database servers.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace corvane::test {

struct ConsoleResult {
    int code = -1;  // exit code; -1 when it was ended by a signal
    std::string out;
    std::string err;
};

class ConsoleProcess {
public:
    // HOME is `folder`/user and CORVANE_HOME `folder`/home (neither made).
    explicit ConsoleProcess(std::filesystem::path folder);

    static std::filesystem::path program();
    const std::filesystem::path& home() const { return m_home; }
    const std::filesystem::path& user_home() const { return m_user; }
    // Variables set (a value) or removed (none) on top of the test's.
    std::map<std::string, std::optional<std::string>>& env() { return m_env; }

    // Runs to the end with `input` piped to standard input.
    ConsoleResult run(const std::vector<std::string>& args, const std::string& input = {},
                      std::chrono::seconds deadline = std::chrono::seconds(120)) const;
    // Runs with descriptor 2 closed from the start (as under cron);
    // standard output is collected.
    ConsoleResult run_without_stderr(const std::vector<std::string>& args) const;
    // Runs with standard output written to `file` (such as /dev/full);
    // standard error is collected.
    ConsoleResult run_writing_to(const std::vector<std::string>& args,
                                 const std::filesystem::path& file) const;

    // A running child with its standard output and error piped.
    class Running {
    public:
        Running(core::Child child) : m_child(std::move(child)) {}
        int pid() const { return m_child.pid(); }
        // Reads standard output until it holds `text` (true) or the time is up.
        bool wait_for_output(const std::string& text, std::chrono::seconds timeout);
        void send_signal(int signal);
        // Collects the rest and the exit code.
        ConsoleResult finish(std::chrono::seconds timeout = std::chrono::seconds(60));
        const std::string& out() const { return m_out; }

    private:
        void pump(std::chrono::milliseconds wait);
        core::Child m_child;
        std::string m_out, m_err;
    };
    Running start(const std::vector<std::string>& args) const;

    // Runs under a pseudo-terminal: `answers` are typed one line at a time,
    // each once the terminal shows `prompt_before[i]`; the terminal's output
    // (echo included) is given as `out`. When `interrupt_at` is given, the
    // terminal's Ctrl+C is typed once that text shows, instead of the rest.
    // `echo_after` is set to whether the terminal echoes once it has ended.
    struct TerminalRun {
        ConsoleResult result;
        bool echo_after = false;
    };
    TerminalRun run_on_terminal(
        const std::vector<std::string>& args,
        const std::vector<std::pair<std::string, std::string>>& answers,
        const std::optional<std::string>& interrupt_at = std::nullopt) const;

private:
    core::SpawnOptions options(const std::vector<std::string>& args) const;
    std::filesystem::path m_folder, m_home, m_user;
    std::map<std::string, std::optional<std::string>> m_env;
};

// Eight random hex digits: an office client id no other test run shares.
std::string random_client_id();

}  // namespace corvane::test
