#pragma once
// The `app` command: opens the window program in this process.

#include "work/window.hpp"

namespace corvane::cli {

using work::AppError;

// Said by a build without the window.
inline constexpr const char* WINDOW_NOT_BUILT =
    "The window is not part of this build yet, so 'corvane app' cannot open it. Every other "
    "command works.";

// The window the `app` command opens; the program's entry sets it once,
// before the command line runs, when the build holds the window.
void set_window_opener(work::WindowOpener opener);

// The `app` command's body: the window on the command's client (with its
// office in an office), exit 0 once it is closed. Without an opener it
// refuses with AppError WINDOW_NOT_BUILT.
int open_app();

}  // namespace corvane::cli
