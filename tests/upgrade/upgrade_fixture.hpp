#pragma once
// A data folder with a register, inboxes and saved PDF passwords, and a
// picture of a folder tree (paths, kinds, sizes, hashes) to compare before
// and after an upgrade step that must leave everything as it was.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/home.hpp"

namespace corvane::test {

// Every path under `root` (relative), with its kind, size and the SHA-256
// of a file's bytes or a link's target. Links are not followed; the empty
// journal files SQLite makes beside a database being read are left out.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);

// Writes `text` to `path`, making its folders.
void write_text(const std::filesystem::path& path, const std::string& text);

// A data folder on its own under `root`: settings with the inbox "main",
// a migrated database holding two saved PDF password scopes (the second
// row first by id), a few files, lock files and a journal at two levels.
void make_data_folder(const core::Home& home);

// A register in that folder with its key, one audit entry and its head,
// and the inbox's password, all under no client prefix, in the keychain
// the test installed.
void make_register(const core::Home& home);

}  // namespace corvane::test
