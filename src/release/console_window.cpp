#include "release/console_window.hpp"

#include "app/window.hpp"
#include "cli/window.hpp"

namespace corvane::release {

void install_window() {
    cli::set_window_opener(app::open_window);
}

}  // namespace corvane::release
