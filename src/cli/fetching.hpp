#pragma once
// Choosing and reading inboxes, for `fetch` and `run`. The callers hold
// the run lock.

#include <string>
#include <vector>

#include "cli/main.hpp"
#include "core/json.hpp"
#include "fetcher/fetch.hpp"

namespace corvane::cli {

inline constexpr const char* NO_INBOXES = "No inboxes are set up yet. Run 'corvane setup' first.";

// The inboxes to read: every one in the settings' order, or the one of
// each name in the order given (a name given twice is read twice).
// ConfigError NO_INBOXES, and AppConfig::get_inbox's for a name not set
// up.
std::vector<core::InboxConfig> select_inboxes(const core::AppConfig& config,
                                              const std::vector<std::string>& names);

// Reads each inbox in turn with what it signs in with now, printing its
// line as each is done; an inbox with nothing to sign in with, or whose
// sign-in is refused, is not read and says how to sign in again.
std::vector<fetcher::FetchResult> fetch_all(State& state,
                                            const std::vector<core::InboxConfig>& inboxes);

// One inbox's object in a run record's `inboxes` list.
core::json::Json result_details(const fetcher::FetchResult& result);

}  // namespace corvane::cli
