// The window module `corvane app` loads (libcorvane-window.so).
#include "app/window.hpp"
#include "release/console_window.hpp"

extern "C" void corvane_open_window(const corvane::core::Home& home,
                                    const std::optional<corvane::office::Client>& client,
                                    const std::optional<corvane::office::Office>& office) {
    corvane::app::open_window(home, client, office);
}
