// The console program `corvane`.
#include "cli/main.hpp"

int main(int argc, char** argv) {
    const bool had_standard_error = corvane::cli::claim_standard_descriptors();
    return corvane::cli::run(argc, argv, had_standard_error);
}
