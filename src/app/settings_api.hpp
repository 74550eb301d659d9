#pragma once
// The window's Templates and Settings screens: their routes, and the
// defaults of three of the context's replaceable operations: handing a file
// or folder to the system (`reveal`), opening one of the program's own
// files in a plain text editor (`edit`), and asking the Claude API whether
// a key is accepted (`check_ai`).

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "extractor/templates.hpp"

namespace corvane::app {

class AppContext;
class RouteTable;

// The intervals offered for automatic runs, in minutes.
inline constexpr std::array<int, 5> EVERY_MINUTES{15, 30, 60, 120, 240};
inline constexpr int MIN_SCHEDULE_MINUTES = static_cast<int>(core::SCHEDULE_MINUTES_RANGE.least);
inline constexpr int MAX_SCHEDULE_MINUTES = static_cast<int>(core::SCHEDULE_MINUTES_RANGE.most);
// The most characters of a template's name typed in the window.
inline constexpr std::size_t TEMPLATE_NAME_LIMIT = 80;

inline constexpr const char* TEMPLATE_SHAPE =
    "Give the template a name, and choose one to start from.";
inline constexpr const char* TEMPLATE_NAME =
    "Give the template a name of up to 80 letters, such as the supplier's.";
inline constexpr const char* ONLY_TEMPLATES_FOLDER =
    "Only a template in the templates folder can be opened.";
inline constexpr const char* TEMPLATE_GONE = "That template is no longer in the templates folder.";
inline constexpr const char* SCHEDULE_SHAPE =
    "Say whether to run while the app is open, and how many minutes apart.";
inline constexpr const char* SCHEDULE_RANGE = "Runs can be from 5 minutes to a day apart.";
inline constexpr const char* TICK_TO_TURN_ON =
    "Tick the box to say you understand what is sent, then turn it on.";
inline constexpr const char* PASTE_KEY =
    "Paste your Anthropic API key. It is made in the Anthropic Console.";
inline constexpr const char* KEY_REFUSED =
    "Anthropic did not accept that API key. Check it in the Anthropic Console, then try again.";
inline constexpr const char* API_UNREACHABLE =
    "The Claude API could not be reached, so the key was not checked. Try again in a moment.";
inline constexpr const char* AI_NOT_ON = "AI extraction was not turned on: ";
inline constexpr const char* SERVER_SHAPE =
    "Give the server's address, the database's name and the user to connect as.";
inline constexpr const char* CHOOSE_ENCRYPTION = "Choose how the connection is protected.";
inline constexpr const char* SERVER_PORT = "The port is a number from 1 to 65535.";
inline constexpr const char* DATABASE_UNOPENED = "The database could not be opened.";
inline constexpr const char* CHANGING_DATABASE = "changing the database";

// A template as the Templates screen explains it: name, source, kind,
// description, file (null for a sample), match, fields with their rules.
core::json::Json describe_template(const extractor::Template& tmpl);

// Mounts the screens' routes on their rows of the route table.
void settings_routes(RouteTable& table, AppContext& context);

// The desktop a program hands files to.
enum class Desktop { windows, macos, other };

// The desktop this build runs on.
Desktop this_desktop();

// The program and its arguments that open `path` on `desktop`: for a
// reveal, the system's opener of files and folders; for an edit, a plain
// text editor. Empty for a reveal on Windows, which is the shell's own open
// call, not a program. The path is always the last argument, whole.
std::vector<std::string> opener_argv(Desktop desktop, bool edit, const std::filesystem::path& path);

// Start the opener of opener_argv for this desktop with the program's own
// environment, neither waited for nor killed. The path must be one the
// server chose. Throws std::system_error when the opener is not installed
// or cannot be started. Any thread.
void default_reveal(const std::filesystem::path& path);
void default_edit(const std::filesystem::path& path);

// Whether the Claude API accepts a key for the settings' model, asking
// about the model only and sending no document: with a key given, a client
// for it; with none, the client of the key kept in the credential store.
// Throws the Claude client's error kinds (KeyRejected, NoSuchModel,
// Unavailable, other ClaudeError); KeychainError passes on.
void default_check_ai(const core::AppConfig& config, const std::optional<std::string>& key);

}  // namespace corvane::app
