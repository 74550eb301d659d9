#pragma once
// The console's `app` command and the window: joined here, above both.

#include <optional>
#include <string>

#include "core/home.hpp"
#include "office/office.hpp"

namespace corvane::release {

// Gives the console the window to open, when this build holds one
// (console_window.cpp); a build without it leaves the console's refusal
// (console_no_window.cpp).
void install_window();

// The console does not link GTK and WebKit, which would load some 170
// libraries for every command: the window is a module beside the
// executable that `corvane app` loads the first time it opens.
inline constexpr const char* WINDOW_MODULE_FILE = "libcorvane-window.so";
inline constexpr const char* WINDOW_MODULE_ENTRY = "corvane_open_window";

// Said when the window module cannot be loaded, with the loader's reason.
std::string window_not_loaded(const std::string& reason);

}  // namespace corvane::release

// The window module's one entry (window_module.cpp): app::open_window.
// The module calls into the console's own code, which the console
// exports for it (console.dynamic-list).
extern "C" void corvane_open_window(const corvane::core::Home& home,
                                    const std::optional<corvane::office::Client>& client,
                                    const std::optional<corvane::office::Office>& office);
