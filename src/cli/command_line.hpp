#pragma once
// The console's refusals of a bad command line: one "Error: " line that
// names the word not understood (with the nearest word the command knows,
// when one is close), then the usage lines of the command it was given to.
// Each refusal is written to standard error and gives exit code 2.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace corvane::cli {

// The candidate closest to `word` in spelling, when one is close enough to
// be what was meant: a few letters apart (more for longer words), or the
// only candidate that starts with it. The first of equally close ones.
std::optional<std::string> nearest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// The words after "corvane" that name `app` ("inbox test"); empty for the root.
std::string command_path(const CLI::App& app);

// Refusals of the words before the parser runs: the root options and the
// command name. `root` is the whole tree (for the root's own options and
// its commands).
int refuse_root_option(const CLI::App& root, std::string_view option);
int refuse_missing_value(std::string_view option);
int refuse_missing_command();
int refuse_command_name(const CLI::App& root, std::string_view name);

// A refusal of the parser: the leftover word of the command it was given
// to, or else the parser's own sentence, then that command's usage.
// `root` is the parsed tree, read for the commands chosen so far.
int refuse_parse(const CLI::App& root, const CLI::ParseError& error);

}  // namespace corvane::cli
