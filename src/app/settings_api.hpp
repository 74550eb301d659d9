#pragma once
// The window's Templates and Settings screens: their routes, and the
// defaults of three of the context's replaceable operations: handing a file
// or folder to the system (`reveal`), opening one of the program's own
// files in a plain text editor (`edit`), and asking the Claude API whether
// a key is accepted (`check_ai`).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace corvane::app {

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
