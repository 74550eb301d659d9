#pragma once
// A virtual X server (Xvfb) for one test, and what the test sees of the
// windows shown on it: the tests of the real window look and close the way
// a window manager would. X11's own header stays inside x_display.cpp (its
// macros clash with everything).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class VirtualDisplay {
public:
    // Starts Xvfb on a free display number; ready() says whether it came up.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool ready() const;
    // ":N", for DISPLAY.
    const std::string& name() const;

    struct Shown {
        unsigned long id = 0;
        std::string title;
        int width = 0;
        int height = 0;
    };
    // The top-level windows of process `pid` that are on the screen.
    std::vector<Shown> windows_of(int pid) const;
    // Waits up to `wait` for process `pid` to show a window whose title is
    // `title`; the first such, or none.
    std::optional<Shown> wait_for_window(int pid, const std::string& title,
                                         std::chrono::milliseconds wait) const;
    // A click of mouse button `button` (1 the first, 3 the one that opens a
    // context menu) at the middle of the window, as a person's (XTest, not a
    // synthetic event).
    void click(unsigned long id, unsigned int button = 1) const;
    // Keys held down together in order and let go, as a person presses a
    // shortcut on the focused window `id` (X key names: "Control_L", "I").
    void press_keys(unsigned long id, const std::vector<std::string>& keys) const;
    // Asks the window to close, as a window manager's close button does
    // (WM_DELETE_WINDOW).
    void close(unsigned long id) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace corvane::test
