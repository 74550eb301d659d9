#pragma once
// Helpers for reading TOML through toml++, shared by every reader of a TOML
// file: the keys in the order the file gives them, and the words that name
// keys and parse errors inside a reader's sentences.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace corvane::core::tomlread {

// The keys of `table` with their values, in the order they stand in the
// file; toml++ itself iterates them sorted. The nodes belong to `table`.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& table);

// The texts of a list whose every item is a text, in the order written (an
// empty list is one); none for any other value.
std::optional<std::vector<std::string>> text_list(const toml::node& node);

// "'a', 'b'": the keys in code-point order, each in single quotes.
std::string quoted_keys(std::vector<std::string> keys);

// "{what toml++ says} (at line {line}, column {column})".
std::string error_text(const toml::parse_error& e);

}  // namespace corvane::core::tomlread
