#pragma once
// Named points at which a test build ends the process at once, as a power
// cut or a kill would, so tests can prove that work interrupted there loses
// nothing. Only a build with CORVANE_TEST_SEAMS reads CORVANE_TEST_KILL_AT
// ("name", or "name:n" for the n-th time the point is passed); in every
// other build the call does nothing.

#include <string_view>

namespace corvane::core {

// Ends the process with SIGKILL when the test seam names this point.
// Callable from any thread.
void kill_point(std::string_view name);

}  // namespace corvane::core
