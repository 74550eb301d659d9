#pragma once
// The window: a GTK 3 window holding one WebKitGTK 4.1 view of the
// loopback server's pages, served from inside this process. Declared
// without GTK; defined in window_gtk.cpp (the corvane_window library).

#include <optional>
#include <string_view>

#include "app/launch.hpp"
#include "core/home.hpp"
#include "office/office.hpp"

namespace corvane::app {

// Opens the window and returns when it has been closed; see
// work::WindowOpener. In this order: the display, the window lock at the
// office's root (or the data folder's) without waiting, the pages'
// server, the web view and window, the event loop on the calling thread
// (which must be the main thread); then, however the loop ends, the server
// stopped and the lock released. Throws AppError with NO_DESKTOP when no
// display can be opened, ALREADY_OPEN when the window lock is held, and
// no_engine() when the web view's engine does not start; other failures
// while opening (a page's file, the port) pass on as they are.
void open_window(const core::Home& home, const std::optional<office::Client>& client,
                 const std::optional<office::Office>& office);

// The launcher's desktop on GTK: a warning box when a display can be
// opened, the platform's Yes/No box, and open_window.
class GtkDesktop : public Desktop {
public:
    bool warn(std::string_view message) override;
    void open_window(const core::Home& home, const std::optional<office::Client>& client,
                     const std::optional<office::Office>& office) override;
};

}  // namespace corvane::app
