#include "release/console_window.hpp"

#include "cli/window.hpp"
#include "core/module.hpp"

namespace corvane::release {

std::string window_not_loaded(const std::string& reason) {
    return "The window could not be loaded (" + reason +
           "), so 'corvane app' cannot open it. Every other command works.";
}

void install_window() {
    cli::set_window_opener([](const core::Home& home, const std::optional<office::Client>& client,
                              const std::optional<office::Office>& office) {
        const core::ModuleEntry entry = core::module_entry(WINDOW_MODULE_FILE, WINDOW_MODULE_ENTRY);
        if (!entry.address)
            throw work::AppError(window_not_loaded(entry.failure));
        reinterpret_cast<decltype(&corvane_open_window)>(entry.address)(home, client, office);
    });
}

}  // namespace corvane::release
