#pragma once
// Start check of the test executable: when this process was started as the
// PDF worker it serves and returns true with the exit code set, exactly as
// both programs do. Before that it registers the test-only child
// behaviours, each by name as both a reading and a drawing routine:
//
//   sleep_per_page    path "{pages} {milliseconds}": reports each page after
//                     sleeping, then a valid result (a drawn 1 x 1 picture
//                     for a draw job)
//   hang              never answers
//   bad_progress      path is a JSON list sent as progress values, then a
//                     valid result
//   malformed_frames  path names the fault: "not_utf8", "not_json",
//                     "too_deep", "not_array", "one_element",
//                     "number_first"
//   oversized_header  announces a frame one byte over the ceiling
//   half_frame        announces 100 bytes, sends 10, and waits
//   long_error        an "error" message of {path} characters
//   abort             ends the process by abort()
//   memory_hog        allocates until memory runs out (stops at 16 GiB
//                     without a ceiling, answering "not_limited")
//   reply             path is the JSON text of the result object sent
//   throw             fails with a message holding the request's passwords
//   close_pipe        answers, then shuts its end of the pipe and waits
//   inspect           answers with how the child was set up: "cloexec"
//                     (its pipe end), "group_leader", "name", "memory_limit"
//   pid_then_hang     writes its process id to the file named by path, then
//                     never answers

#include <string>

namespace corvane::test {

bool serve_if_worker(int argc, char** argv, int& exit_code);

// The memory ceiling tests give workers: the default, or far above it in a
// sanitizer build, whose shadow memory no small address-space ceiling holds.
int worker_test_memory_mb();
// Whether this build runs under AddressSanitizer or ThreadSanitizer.
bool sanitized_build();
// Built with ThreadSanitizer.
bool thread_sanitized_build();

// The path of a sleep_per_page job.
std::string sleep_path(int pages, int milliseconds);

}  // namespace corvane::test
