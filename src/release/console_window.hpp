#pragma once
// The console's `app` command and the window: joined here, above both.

namespace corvane::release {

// Gives the console the window to open, when this build holds one
// (console_window.cpp); a build without it leaves the console's refusal
// (console_no_window.cpp).
void install_window();

}  // namespace corvane::release
