// `fetch`, and choosing the inboxes for it and for `run`.
#include "cli/fetching.hpp"

#include <memory>

#include "cli/console.hpp"
#include "cli/reading.hpp"
#include "cli/shown_by_log.hpp"
#include "cli/tree.hpp"
#include "core/logging.hpp"
#include "core/notify.hpp"
#include "core/runlock.hpp"
#include "work/run.hpp"

namespace corvane::cli {

std::vector<core::InboxConfig> select_inboxes(const core::AppConfig& config,
                                              const std::vector<std::string>& names) {
    // Comes before the names are looked at, so with no inboxes set up the advice to run the setup
    // is given even when a name was asked for.
    if (config.inboxes.empty())
        throw core::ConfigError(NO_INBOXES);
    if (names.empty())
        return config.inboxes;
    std::vector<core::InboxConfig> chosen;
    for (const std::string& name : names)
        chosen.push_back(config.get_inbox(name));
    return chosen;
}

namespace {

// Errors in single inboxes come back in the totals and are not thrown: they are listed on standard
// error, and `failed` alone decides between exit codes 1 and 0.
int fetch_command(const std::vector<std::string>& names) {
    State& s = state();
    std::vector<core::InboxConfig> inboxes = select_inboxes(s.config(), names);
    work::Fetched fetched;
    // Made before the fetch starts, so that it is in place while the fetch logs. An error line it
    // has already shown is not printed a second time.
    ShownByLog logged;
    {
        // The lock and the report end with this block, before the errors are printed.
        core::HeldLock lock = core::hold(s.home(), "fetch");
        ConsoleReport report;
        fetched = work::fetch_recorded(s, inboxes, report);
    }
    core::stops_found(fetched.totals.stops);
    for (const std::string& line : fetched.totals.errors)
        if (!logged.shown(line))
            err("  " + core::logging::redact(line));
    return fetched.totals.failed ? 1 : 0;
}

}  // namespace

void add_fetch_command(Tree& tree) {
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* fetch =
        add_command(tree, *tree.app, "fetch", "Download new PDF attachments from your inboxes.",
                    [names] { return fetch_command(*names); });
    // TakeAll keeps the value of every repeat, so "-i a -i b" gives both names, in that order.
    fetch->add_option("-i,--inbox", *names, "Only this inbox. Repeat for more than one.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace corvane::cli
