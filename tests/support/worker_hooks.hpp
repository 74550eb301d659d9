#pragma once
// Start check of the test executable: when this process was started as the
// PDF worker it serves and returns true with the exit code set. Filled in
// by the worker's own code; until then no process is ever a worker.

namespace corvane::testing {

bool serve_if_worker(int argc, char** argv, int& exit_code);

}  // namespace corvane::testing
