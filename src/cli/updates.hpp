#pragma once
// The opt-in check for a newer release: one HTTPS GET of a fixed address on
// the maker's site (connectors::endpoints().update_feed, a build setting),
// carrying nothing about the person or the installed version; the
// comparison is made here. No redirect is followed, at most ANSWER_LIMIT
// bytes are read, and nothing is ever downloaded, installed or run. A
// check that gets no usable answer is never an error.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/https.hpp"
#include "core/config.hpp"

namespace corvane::cli::updates {

inline constexpr int TIMEOUT_SECONDS = 8;
inline constexpr std::size_t MAX_VERSION_LENGTH = 32;  // characters
inline constexpr std::size_t ANSWER_LIMIT = 4096;      // bytes
// The product's page and its download page on the maker's site (from the
// build setting CORVANE_MAKER_URL).
std::string product_page();
std::string download_page();

extern const std::string UPDATES_DISCLOSURE;

struct Answer {
    std::string latest;  // the newest version known; empty when none
    bool newer = false;
    bool reached = false;  // the site gave a usable answer this time
};

// A version's numbers: trimmed, 1 to MAX_VERSION_LENGTH characters of
// dot-separated runs of ASCII digits; none otherwise.
std::optional<std::vector<unsigned long long>> parts(std::string_view version);
// Whether `latest` is a higher version than `installed` (false when either
// is no version); missing trailing parts count as 0.
bool is_newer(std::string_view latest, std::string_view installed);
// Sends the request with every redirect refused: a 3xx answer is an
// HttpsError, its target never asked. Throws HttpsError.
connectors::Reply open_without_redirects(connectors::Request request,
                                         std::chrono::milliseconds timeout);
// The version the site names, or empty text for anything else (no answer,
// not https://, not 200, too long, not a JSON object with a "version" text
// that is a version). Never throws.
std::string fetch(const std::string& url,
                  std::chrono::milliseconds timeout = std::chrono::seconds(TIMEOUT_SECONDS));
// One check: asks only while `config.updates.enabled`; a version learned
// is recorded in `config` (latest_seen, last_checked today); the caller
// saves the settings.
Answer check(core::AppConfig& config, std::string_view installed,
             std::chrono::milliseconds timeout = std::chrono::seconds(TIMEOUT_SECONDS));
// What to tell a person about a newer version, or empty text. The clause
// on the publisher only where the system names one (`windows`).
std::string sentence(const Answer& answer, std::string_view installed, bool windows);
// sentence() for the platform this program was built for.
std::string sentence(const Answer& answer, std::string_view installed);

}  // namespace corvane::cli::updates
