// The console program `corvane`.
#include "cli/main.hpp"
#include "release/console_window.hpp"

int main(int argc, char** argv) {
    const bool had_standard_error = corvane::cli::claim_standard_descriptors();
    corvane::release::install_window();
    return corvane::cli::run(argc, argv, had_standard_error);
}
