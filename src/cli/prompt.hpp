#pragma once
// The console's questions. Every command that asks a person something asks
// it here, so every question looks the same and ends the same way:
// "text [default]: ", asked again until answered when there is no default;
// hidden answers typed with echo off; the end of input or Ctrl+C ends the
// command with the abort message and exit code 1 (Abort, Interrupted).
//
// Input is read from standard input one byte at a time (nothing is
// buffered past the answer's line), so tests can pipe several answers.
// When standard input is not a terminal an answer is read plainly, and a
// hidden answer is never shown.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvane::cli {

// The end of input met at a question.
class Abort : public std::runtime_error {
public:
    Abort() : std::runtime_error("The end of the input came before an answer.") {}
};

// A terminal that cannot turn its echo off, asked for a hidden answer.
inline constexpr std::string_view NO_HIDDEN_INPUT =
    "This terminal cannot hide what is typed, so the answer is not asked for here.";

struct Question {
    std::string text;
    std::optional<std::string> default_value{};  // shown in brackets, taken for an empty answer
    bool hidden = false;                         // typed with echo off
    bool twice = false;                          // asked again to confirm (new secrets)
    bool show_default = true;
    // The sentence refusing an answer, or none to take it: the sentence is
    // shown and the question asked again, before any repeat is asked for.
    std::function<std::optional<std::string>(const std::string&)> refuse{};
};

// The answer, without its line ending. Throws Abort, Interrupted, and
// core::ConfigError NO_HIDDEN_INPUT.
std::string ask(const Question& question);
// ask() with the text only.
std::string ask(std::string_view text, std::optional<std::string> default_value = std::nullopt);
// A hidden answer (passwords, keys), asked twice when `twice`, each first
// entry refused by `refuse` asked again at once.
std::string ask_secret(std::string_view text, bool twice = false,
                       std::function<std::optional<std::string>(const std::string&)> refuse = {});

// "text [y/N]: " (or "[Y/n]"), asked until the answer is y, yes, n or no
// in any case, or empty for the default.
bool confirm(std::string_view text, bool default_yes = false);

}  // namespace corvane::cli
