#include "cli/window.hpp"

#include "cli/main.hpp"
#include "cli/tree.hpp"

namespace corvane::cli {

void open_window(const core::Home&, const office::Client&, const std::optional<office::Office>&) {
    throw AppError(WINDOW_NOT_BUILT);
}

int open_app() {
    State& s = state();
    open_window(s.home(), s.client(), s.office());
    return 0;
}

void add_app_command(Tree& tree) {
    add_command(tree, *tree.app, "app", "Open Veltrane in its own window.", open_app);
}

}  // namespace corvane::cli
