#pragma once
// Choosing the inboxes `fetch` and `run` read.

#include <string>
#include <vector>

#include "cli/main.hpp"
#include "core/config.hpp"

namespace corvane::cli {

inline constexpr const char* NO_INBOXES = "No inboxes are set up yet. Run 'corvane setup' first.";

// The inboxes to read: every one in the settings' order, or the one of
// each name in the order given (a name given twice is read twice).
// ConfigError NO_INBOXES, and AppConfig::get_inbox's for a name not set
// up.
std::vector<core::InboxConfig> select_inboxes(const core::AppConfig& config,
                                              const std::vector<std::string>& names);

}  // namespace corvane::cli
