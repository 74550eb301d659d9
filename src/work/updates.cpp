/*
 * Finds out whether a newer release exists, keeps what was learned and words the result. check()
 * changes the settings object it is given; check_and_record() passes it the context's own, then
 * carries what was learned into the saved settings. The answer goes on to sentence(), which gives
 * empty text unless the version is newer. With checking off, or no usable reply, the last version
 * seen still serves as the answer.
 */
#include "work/updates.hpp"

#include "connectors/endpoints.hpp"
#include "core/clock.hpp"

namespace corvane::work::updates {

const std::string UPDATES_DISCLOSURE =
    "Checking for updates asks Brimtol's website one question: what the current\n"
    "version is.\n"
    "\n"
    "It sends nothing else. It does not send the version you have, or a word\n"
    "about your documents, suppliers or inboxes. The comparison happens on this\n"
    "computer, so Brimtol is never told what you are running or that you are\n"
    "running anything.\n"
    "\n"
    "It stays off until you turn it on, so no question goes to Brimtol that\n"
    "nobody chose to send.";

std::string product_page() {
    return std::string(CORVANE_MAKER_URL) + "/veltrane";
}

std::string download_page() {
    return product_page() + "/download";
}

Answer check(core::AppConfig& config, std::string_view installed,
             std::chrono::milliseconds timeout) {
    core::UpdatesConfig& updates = config.updates;
    // Worked out before the settings change, so a failed ask can still tell of a version seen
    // earlier. Its reached is false, which keeps check_and_record() from saving.
    Answer earlier{updates.latest_seen,
                   connectors::updates::is_newer(updates.latest_seen, installed), false};
    if (!updates.enabled)
        return earlier;
    std::string version = connectors::updates::fetch(connectors::endpoints().update_feed, timeout);
    if (version.empty())
        return earlier;
    updates.latest_seen = version;
    updates.last_checked = core::local_date_today();
    return {version, connectors::updates::is_newer(version, installed), true};
}

Answer check_and_record(Context& context, std::string_view installed) {
    Answer answer = check(context.config(), installed);
    if (answer.reached) {
        // Taken as a copy, so the callback does not read from settings that are being changed. It
        // sets two fields and leaves the others as it finds them.
        const core::UpdatesConfig learned = context.config().updates;
        context.change_settings([&learned](core::AppConfig& config) {
            config.updates.latest_seen = learned.latest_seen;
            config.updates.last_checked = learned.last_checked;
        });
    }
    return answer;
}

std::string sentence(const Answer& answer, std::string_view installed, bool windows) {
    if (!answer.newer)
        return {};
    std::string said = "Version " + answer.latest + " is out, and you have " +
                       std::string(installed) + ". Download it only from " + download_page();
    if (windows)
        said += ", and before running it check that Windows names Brimtol Ltd as its publisher";
    return said + ".";
}

std::string sentence(const Answer& answer, std::string_view installed) {
#ifdef _WIN32
    return sentence(answer, installed, true);
#else
    return sentence(answer, installed, false);
#endif
}

}  // namespace corvane::work::updates
