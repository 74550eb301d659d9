#include "cli/prompt.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <optional>

#include "cli/console.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"

namespace corvane::cli {

namespace {

namespace interrupt = core::interrupt;

// One line from standard input, without its ending; none at the end of
// input. Wakes for Ctrl+C while it waits.
std::optional<std::string> read_line() {
    std::string line;
    for (;;) {
        interrupt::check();
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt::wake_fd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return line.empty() ? std::nullopt : std::optional(line);
        }
        interrupt::check();
        if (fds[0].revents == 0)
            continue;
        char c = 0;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        line += c;
    }
}

// Echo off on a terminal for as long as it lives, put back on every path
// (and by the signal thread if the process is ended meanwhile).
class HiddenInput {
public:
    HiddenInput() {
        if (!::isatty(STDIN_FILENO))
            return;
        termios current{};
        if (::tcgetattr(STDIN_FILENO, &current) != 0)
            throw core::ConfigError(std::string(NO_HIDDEN_INPUT));
        m_saved = current;
        termios quiet = current;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        m_restore.emplace(STDIN_FILENO, current);
        termios check{};
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0 ||
            ::tcgetattr(STDIN_FILENO, &check) != 0 || (check.c_lflag & ECHO) != 0) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &current);
            m_restore.reset();
            throw core::ConfigError(std::string(NO_HIDDEN_INPUT));
        }
        m_on_terminal = true;
    }
    ~HiddenInput() {
        if (m_on_terminal) {
            ::tcsetattr(STDIN_FILENO, TCSANOW, &*m_saved);
            // The Enter that ended the answer was not echoed.
            out();
        }
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    std::optional<termios> m_saved;
    std::optional<interrupt::RestoreTerminal> m_restore;
    bool m_on_terminal = false;
};

std::string ask_once(const std::string& shown, bool hidden) {
    std::optional<std::string> line;
    if (hidden) {
        // Echo goes off before the question shows: an answer typed as soon
        // as it shows is neither echoed nor flushed away.
        HiddenInput quiet;
        out_text(shown);
        line = read_line();
    } else {
        out_text(shown);
        line = read_line();
    }
    if (!line) {
        out();
        throw Abort();
    }
    if (hidden && !::isatty(STDIN_FILENO))
        out();  // the piped answer is never shown, but the line still ends
    return *line;
}

}  // namespace

std::string ask(const Question& q) {
    std::string shown = q.text;
    if (q.default_value && q.show_default)
        shown += " [" + *q.default_value + "]";
    shown += ": ";
    for (;;) {
        std::string answer = ask_once(shown, q.hidden);
        if (answer.empty()) {
            if (q.default_value)
                return *q.default_value;
            continue;
        }
        if (q.refuse) {
            if (std::optional<std::string> refused = q.refuse(answer)) {
                out(*refused);
                continue;
            }
        }
        if (!q.twice)
            return answer;
        std::string again = ask_once("Repeat for confirmation: ", q.hidden);
        if (again == answer)
            return answer;
        err("Error: The two entered values do not match.");
    }
}

std::string ask(std::string_view text, std::optional<std::string> default_value) {
    return ask(Question{std::string(text), std::move(default_value)});
}

std::string ask_secret(std::string_view text, bool twice,
                       std::function<std::optional<std::string>(const std::string&)> refuse) {
    Question q{std::string(text)};
    q.hidden = true;
    q.twice = twice;
    q.refuse = std::move(refuse);
    return ask(q);
}

bool confirm(std::string_view text, bool default_yes) {
    std::string shown = std::string(text) + (default_yes ? " [Y/n]: " : " [y/N]: ");
    for (;;) {
        std::string answer = core::text::case_fold(core::text::trim(ask_once(shown, false)));
        if (answer.empty())
            return default_yes;
        if (answer == "y" || answer == "yes")
            return true;
        if (answer == "n" || answer == "no")
            return false;
        err("Error: invalid input");
    }
}

}  // namespace corvane::cli
