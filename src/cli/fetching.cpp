// `fetch`, and reading inboxes for it and for `run`.
#include "cli/fetching.hpp"

#include <memory>

#include "cli/console.hpp"
#include "cli/tree.hpp"
#include "connectors/imap.hpp"
#include "connectors/login.hpp"
#include "core/interrupt.hpp"
#include "core/logging.hpp"
#include "core/notify.hpp"
#include "core/runlock.hpp"
#include "quilden/email_checks.hpp"
#include "store/runs.hpp"
#include "work/steps.hpp"

namespace corvane::cli {

std::vector<core::InboxConfig> select_inboxes(const core::AppConfig& config,
                                              const std::vector<std::string>& names) {
    if (config.inboxes.empty())
        throw core::ConfigError(NO_INBOXES);
    if (names.empty())
        return config.inboxes;
    std::vector<core::InboxConfig> chosen;
    for (const std::string& name : names)
        chosen.push_back(config.get_inbox(name));
    return chosen;
}

std::vector<fetcher::FetchResult> fetch_all(State& s,
                                            const std::vector<core::InboxConfig>& inboxes) {
    std::vector<fetcher::FetchResult> results;
    std::unique_ptr<quilden::EmailChecks> checks;
    for (const core::InboxConfig& inbox : inboxes) {
        core::interrupt::check();
        std::optional<std::string> why;
        std::optional<std::string> secret;
        try {
            secret = connectors::login::secret(inbox);
        } catch (const connectors::SignInNeeded& e) {
            why = inbox.name + ": " + e.what() + " Run 'corvane inbox sign-in " + inbox.name + "'.";
        } catch (const connectors::ImapError& e) {
            why = inbox.name + ": " + e.what();
        }
        if (!why && !secret)
            why = inbox.auth == core::Auth::microsoft
                      ? inbox.name + ": not signed in to Microsoft. Run 'corvane inbox sign-in " +
                            inbox.name + "'."
                      : inbox.name +
                            ": no app password is stored. Run 'corvane setup' to add it again.";
        if (why) {
            results.push_back(fetcher::not_read(inbox, *why));
            out(inbox.name + ": could not be read");
            continue;
        }
        if (!checks)
            checks = quilden::register_email_checks();
        results.push_back(fetcher::fetch_inbox(s.sessions(), s.home(), inbox, s.config().limits,
                                               *secret, *checks));
        out(work::describe_fetch(results.back()));
    }
    return results;
}

core::json::Json result_details(const fetcher::FetchResult& r) {
    core::json::Json inbox = core::json::Json::object();
    inbox["inbox"] = r.inbox;
    inbox["emails_checked"] = r.emails_checked;
    inbox["emails_recorded"] = r.emails_recorded;
    inbox["pdfs_saved"] = r.pdfs_saved;
    inbox["duplicates"] = r.duplicates;
    inbox["rejected"] = r.rejected;
    inbox["failed"] = r.failed;
    return inbox;
}

namespace {

int fetch_command(const std::vector<std::string>& names) {
    State& s = state();
    std::vector<core::InboxConfig> inboxes = select_inboxes(s.config(), names);
    std::vector<fetcher::FetchResult> results;
    std::vector<std::string> errors;
    bool failed = false;
    {
        core::HeldLock lock = core::hold(s.home(), "fetch");
        int64_t run_id = store::runs::start(s.sessions(), "fetch");
        results = fetch_all(s, inboxes);
        store::runs::Finish finish;
        core::json::Json list = core::json::Json::array();
        for (const fetcher::FetchResult& r : results) {
            finish.emails_checked += r.emails_checked;
            finish.pdfs_processed += r.pdfs_saved;
            errors.insert(errors.end(), r.errors.begin(), r.errors.end());
            failed = failed || r.failed;
            list.push_back(result_details(r));
        }
        finish.errors = errors;
        finish.failed = failed;
        finish.details = core::json::Json::object({{"inboxes", list}});
        store::runs::finish(s.sessions(), run_id, finish);
    }
    long long stops = 0;
    for (const fetcher::FetchResult& r : results)
        stops += r.stops;
    core::stops_found(stops);
    for (const std::string& line : errors)
        err("  " + core::logging::redact(line));
    return failed ? 1 : 0;
}

}  // namespace

void add_fetch_command(Tree& tree) {
    auto names = std::make_shared<std::vector<std::string>>();
    CLI::App* fetch =
        add_command(tree, *tree.app, "fetch", "Download new PDF attachments from your inboxes.",
                    [names] { return fetch_command(*names); });
    fetch->add_option("-i,--inbox", *names, "Only this inbox. Repeat for more than one.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace corvane::cli
