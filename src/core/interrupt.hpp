#pragma once
// Ctrl+C for the console program. SIGINT is blocked in every thread and
// taken by one thread of its own, so no code is ever cut short inside a
// signal handler: the first Ctrl+C raises a flag that work meets at its
// check points (check() throws Interrupted), the caller's own stop is
// called instead when one is installed (watch, schedule), and a second
// Ctrl+C ends the process at once with exit code 1.
//
// Work that must never be left half done (a new file written, the office
// upgrade and its undo, a switch of database) holds a DeferInterrupts for
// its length: while any is held, Ctrl+C only raises the flag, which that
// work meets at its own check points, and no exit happens before the last
// guard goes. Outside a guard, a command that has not reached a check point
// within GRACE_SECONDS of Ctrl+C is ended by the signal thread: the
// terminal's echo put back, the abort message written, every child process
// (the PDF workers, which run in sessions of their own so the terminal's
// Ctrl+C never reaches them) killed, exit code 1.

#include <termios.h>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace corvane::core::interrupt {

// What the console writes when a command is ended by Ctrl+C or by the end
// of its input.
inline constexpr std::string_view ABORTED = "Aborted!";
// How long an interrupted command has to reach a check point by itself.
inline constexpr double GRACE_SECONDS = 2.0;

// Thrown at a check point after Ctrl+C. Not a UserError: no front end
// shows it as a sentence; the console ends with the abort message and 1.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("Interrupted by Ctrl+C.") {}
};

// Blocks SIGINT in the calling thread (and so in every thread started from
// it afterwards) and starts the thread that takes it; a SIGINT that reaches
// a thread started before (by a library, at load) is handed on to it. Call
// once, first thing in main. Later calls do nothing.
void install();

// True once Ctrl+C has been pressed (and not cleared). Signal-safe.
bool requested() noexcept;
// Throws Interrupted when requested().
void check();
// Forgets an earlier Ctrl+C (tests, and a stop that has been handled).
void clear() noexcept;
// A file descriptor that polls readable once Ctrl+C has been pressed, for
// waits that must wake at once (prompts, sleeps).
int wake_fd() noexcept;
// Raises the flag as Ctrl+C does, without a signal (tests).
void raise_for_test() noexcept;

// While alive, Ctrl+C never ends the process; see above. Nests; any thread.
class DeferInterrupts {
public:
    DeferInterrupts() noexcept;
    ~DeferInterrupts();
    DeferInterrupts(const DeferInterrupts&) = delete;
    DeferInterrupts& operator=(const DeferInterrupts&) = delete;
};

// While alive, the first Ctrl+C calls `stop` (on the signal thread; it must
// be quick and may not throw) instead of ending the command, and raises no
// flag, so the work in hand runs to its end; a second one still ends the
// process at once. One at a time.
class OnInterrupt {
public:
    explicit OnInterrupt(std::function<void()> stop);
    ~OnInterrupt();
    OnInterrupt(const OnInterrupt&) = delete;
    OnInterrupt& operator=(const OnInterrupt&) = delete;
};

// Terminal settings to put back if the process is ended while they are
// changed (echo turned off for a hidden answer). One at a time.
class RestoreTerminal {
public:
    RestoreTerminal(int fd, const termios& saved);
    ~RestoreTerminal();
    RestoreTerminal(const RestoreTerminal&) = delete;
    RestoreTerminal& operator=(const RestoreTerminal&) = delete;
};

// Kills every child process of this process, each with its process group.
// Used on the way out; safe to call at any time.
void kill_children() noexcept;

}  // namespace corvane::core::interrupt
