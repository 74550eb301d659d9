#pragma once
// A stand-in browser for the tests of a sign-in in the person's browser.

#include <filesystem>

namespace corvane::test {

// Writes an `xdg-open` into `bin` (made when missing) that adds each address
// it is given, one a line, to the file `opened`, and follows a sign-in
// address back to its loopback listener with the code "code-from-double"
// and the state it was given, as a person signing in would.
void write_sign_in_browser(const std::filesystem::path& bin, const std::filesystem::path& opened);

}  // namespace corvane::test
