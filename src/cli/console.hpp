#pragma once
// What the console program writes. Every line a command shows goes through
// here, so a console whose character set cannot show a character gets "?"
// in its place (and for bytes that are not UTF-8), and a console that has
// gone away never fails a command, while a full disk under a redirected
// standard output is remembered for the exit.

#include <string>
#include <string_view>

namespace corvane::cli {

// Takes the character set from the environment (LC_CTYPE); called once at
// the start, before anything is written.
void set_console_locale();

// `text` (UTF-8) as the console's character set can show it: unchanged
// under UTF-8 except that invalid bytes become "?"; under any other set,
// each character it cannot hold becomes "?". `codeset` is the character
// set's name as nl_langinfo(CODESET) gives it.
std::string for_console(std::string_view text, std::string_view codeset);

// A line on standard output or standard error (a newline is added).
void out(std::string_view line = {});
void err(std::string_view line = {});
// Text without a newline (prompts, help pages that end with their own).
void out_text(std::string_view text);
void err_text(std::string_view text);

// The error (errno) of the first write to standard output that failed for
// another reason than a reader that has gone (EPIPE); 0 when none did.
// What was written so far is not whole, so the command must not end as
// though it were.
int standard_output_error();

}  // namespace corvane::cli
