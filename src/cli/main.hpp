#pragma once
// The frame of the console program `corvane`: the entry run(), the root
// options and root steps, the State of one command, the factories through
// which commands get a PDF worker and a scheduler, the error kinds shown as
// one line, and the exit codes.
//
// Exit codes: 0 the command did its work (help and --version included);
// 1 an outcome a script should stop on, Ctrl+C or the end of input at a
// question (after "Aborted!"), or an unexpected failure (after its trace);
// 2 an error of a known kind ("Error: " and its sentence) or a command line
// the parser refuses.

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "office/office.hpp"
#include "parser/worker.hpp"
#include "store/database.hpp"

namespace corvane::cli {

// The root command's help text.
std::string root_help_text();

// The context of one command: its data folder, client and office, and the
// settings and database, each opened on first use and kept for the command.
// Used by one thread at a time (the main thread, or the scheduler's while
// the main thread only waits).
class State {
public:
    State(core::Home home, office::Client client, std::optional<office::Office> office);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // In an office the chosen client's folder, else the data folder.
    const core::Home& home() const { return m_home; }
    const office::Client& client() const { return m_client; }
    const std::optional<office::Office>& office() const { return m_office; }

    // The settings, read on first use (ConfigError when they cannot be used);
    // changes made to it stay for the command.
    core::AppConfig& config();
    // Writes the settings back whole (read first when not read yet).
    void save_config();
    // Forgets the settings read; the database stays as it is.
    void reload();
    // The database, opened on first use as the settings name it, its schema
    // brought up to date (ConfigError for settings that cannot be used and a
    // database made by a newer version). Refused with the run lock's Busy
    // sentence while the office upgrade or its undo moves the folder.
    const store::SessionFactory& sessions();
    // Disposes of the database's connections, when it was opened.
    void close();

private:
    core::Home m_home;
    office::Client m_client;
    std::optional<office::Office> m_office;
    std::optional<core::AppConfig> m_config;
    std::optional<store::SessionFactory> m_sessions;
};

// The State of the running command. Only valid while a command runs (a
// fault of the program otherwise: std::logic_error).
State& state();

// A PDF worker with the settings' page time limit and memory ceiling; its
// process starts with the first file and ends when the worker is closed.
parser::ParserWorker make_parser(const core::AppConfig& config);

// Whether the program ships a readable Google client file: decided once,
// when the command table is built; a client file of the person's own named
// in the settings does not change it.
bool google_in_build();

// True for an error of a kind the console shows as one line.
bool is_known_error(const std::exception& error);
// The names of those kinds, in the order they are tried (for tests).
std::vector<std::string_view> known_error_names();

// Opens /dev/null on every one of descriptors 0, 1 and 2 that is closed,
// so nothing opened later takes their place; gives whether standard error
// was open. Call first thing in main, before anything opens a file.
bool claim_standard_descriptors();

// The console program's entry: runs the command line and gives the exit
// code. A process started as the PDF worker serves as it and does nothing
// else. `had_standard_error` is claim_standard_descriptors()'s answer.
int run(int argc, char** argv, bool had_standard_error = true);

}  // namespace corvane::cli
