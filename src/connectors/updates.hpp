#pragma once
// Asking the maker's site for its newest version: one HTTPS GET of a fixed
// address (endpoints().update_feed, a build setting), carrying nothing
// about the person or the installed version. No redirect is followed, at
// most ANSWER_LIMIT bytes are read, and nothing is ever downloaded,
// installed or run. An ask that gets no usable answer is never an error.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/https.hpp"

namespace corvane::connectors::updates {

inline constexpr int TIMEOUT_SECONDS = 8;
inline constexpr std::size_t MAX_VERSION_LENGTH = 32;  // characters
inline constexpr std::size_t ANSWER_LIMIT = 4096;      // bytes

// A version's numbers: trimmed, 1 to MAX_VERSION_LENGTH characters of
// dot-separated runs of ASCII digits; none otherwise.
std::optional<std::vector<unsigned long long>> parts(std::string_view version);
// Whether `latest` is a higher version than `installed` (false when either
// is no version); missing trailing parts count as 0.
bool is_newer(std::string_view latest, std::string_view installed);
// Sends the request with every redirect refused: a 3xx answer is an
// HttpsError, its target never asked. Throws HttpsError.
Reply open_without_redirects(Request request, std::chrono::milliseconds timeout);
// The version the site names, or empty text for anything else (no answer,
// not https://, not 200, too long, not a JSON object with a "version" text
// that is a version). Never throws.
std::string fetch(const std::string& url,
                  std::chrono::milliseconds timeout = std::chrono::seconds(TIMEOUT_SECONDS));

}  // namespace corvane::connectors::updates
