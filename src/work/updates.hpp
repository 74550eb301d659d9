#pragma once
// The opt-in check for a newer release as both front ends make it: the ask
// itself is connectors/updates.hpp; the comparison, what is recorded in the
// settings and the sentence told about a newer version are here.

#include <chrono>
#include <string>
#include <string_view>

#include "connectors/updates.hpp"
#include "core/config.hpp"
#include "work/context.hpp"

namespace corvane::work::updates {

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

// One check: asks only while `config.updates.enabled`; a version learned
// is recorded in `config` (latest_seen, last_checked today); the caller
// saves the settings.
Answer check(
    core::AppConfig& config, std::string_view installed,
    std::chrono::milliseconds timeout = std::chrono::seconds(connectors::updates::TIMEOUT_SECONDS));
// check() on the context's settings, the version learned saved in the
// settings file (change_settings) when the site answered.
Answer check_and_record(Context& context, std::string_view installed);
// What to tell a person about a newer version, or empty text. The clause
// on the publisher only where the system names one (`windows`).
std::string sentence(const Answer& answer, std::string_view installed, bool windows);
// sentence() for the platform this program was built for.
std::string sentence(const Answer& answer, std::string_view installed);

}  // namespace corvane::work::updates
