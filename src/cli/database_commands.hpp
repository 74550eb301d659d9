#pragma once
// The `database` and `categories` groups' shared pieces that tests reach.

#include <optional>
#include <string_view>

namespace corvane::cli {

// The port `database use` connects to: the one given, or for none or 0 the
// usual port of the kind (3306 for mysql, 5432 for postgresql; 0 for any
// other kind, which server_url then refuses by its kind).
int server_port(std::string_view kind, std::optional<int> given);

}  // namespace corvane::cli
