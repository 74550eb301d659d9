#include "support/worker_hooks.hpp"

namespace corvane::testing {

bool serve_if_worker(int /*argc*/, char** /*argv*/, int& /*exit_code*/) { return false; }

}  // namespace corvane::testing
