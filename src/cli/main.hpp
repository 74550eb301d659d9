#pragma once
// The frame of the console program `corvane`: the entry run(), the root
// options and root steps, the State of one command, the factories through
// which commands get a PDF worker and a scheduler, the error kinds shown as
// one line, and the exit codes.
//
// Exit codes: 0 the command did its work (help and --version included);
// 1 an outcome a script should stop on, Ctrl+C or the end of input at a
// question (after "Aborted!"), or an unexpected failure (after "Error: "
// and what failed in plain words, and then its trace);
// 2 an error of a known kind ("Error: " and its sentence) or a command line
// the parser refuses.

#include <exception>
#include <string>

#include "cli/window.hpp"
#include "work/context.hpp"

namespace corvane::cli {

// The root command's help text.
std::string root_help_text();

// The context of one command, made by the root steps and kept for the
// command (see work::Context for who may call what).
using State = work::Context;

// The State of the running command. Only valid while a command runs (a
// fault of the program otherwise: std::logic_error).
State& state();

// Whether the program ships a readable Google client file: decided once,
// when the command table is built; a client file of the person's own named
// in the settings does not change it.
bool google_in_build();

// True for an error of a kind the console shows as one line: a person's
// refusal (work::is_refusal).
bool is_known_error(const std::exception& error);

// Opens /dev/null on every one of descriptors 0, 1 and 2 that is closed,
// so nothing opened later takes their place; gives whether standard error
// was open. Call first thing in main, before anything opens a file.
bool claim_standard_descriptors();

// The console program's entry: runs the command line and gives the exit
// code. A process started as the PDF worker serves as it and does nothing
// else. `had_standard_error` is claim_standard_descriptors()'s answer.
int run(int argc, char** argv, bool had_standard_error = true);

}  // namespace corvane::cli
