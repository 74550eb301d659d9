#include "cli/window.hpp"

#include "cli/main.hpp"
#include "cli/tree.hpp"

namespace corvane::cli {

namespace {

work::WindowOpener& window_opener() {
    static work::WindowOpener opener;
    return opener;
}

}  // namespace

void set_window_opener(work::WindowOpener opener) {
    window_opener() = std::move(opener);
}

int open_app() {
    const work::WindowOpener& opener = window_opener();
    if (!opener)
        throw AppError(WINDOW_NOT_BUILT);
    State& s = state();
    if (s.office())
        opener(s.home(), s.client(), s.office());
    else
        opener(s.home(), std::nullopt, std::nullopt);
    return 0;
}

void add_app_command(Tree& tree) {
    add_command(tree, *tree.app, "app", "Open Veltrane in its own window.", open_app);
}

}  // namespace corvane::cli
