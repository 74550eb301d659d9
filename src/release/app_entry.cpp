// The window program `Veltrane`, started from its icon with no console.
#include "app/launch.hpp"
#include "app/window.hpp"
#include "cli/main.hpp"

int main(int argc, char** argv) {
    // Before anything opens a file, so nothing opened later takes the place
    // of a missing standard stream (and receives what is meant for it).
    corvane::cli::claim_standard_descriptors();
    corvane::app::GtkDesktop desktop;
    return corvane::app::main(argc, argv, desktop);
}
