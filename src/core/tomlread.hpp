#pragma once
// Helpers for reading TOML through toml++, shared by every reader of a TOML
// file: the keys in the order the file gives them, and the words that name
// keys and parse errors inside a reader's sentences.

#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace corvane::core::tomlread {

// The keys of `table` with their values, in the order they stand in the
// file; toml++ itself iterates them sorted. The nodes belong to `table`.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table);

// "'a', 'b'": the keys in code-point order, each in single quotes.
std::string quoted_keys(std::vector<std::string> keys);

// "{what toml++ says} (at line {line}, column {column})".
std::string error_text(const toml::parse_error& e);

}  // namespace corvane::core::tomlread
