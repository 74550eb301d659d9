#include "cli/updates.hpp"

#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "connectors/endpoints.hpp"
#include "core/branding.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace corvane::cli {

namespace {

namespace u = updates;

int report_update(State& s) {
    u::Answer answer = work::updates::check_and_record(s, core::VERSION);
    if (answer.newer) {
        out();
        out(u::sentence(answer, core::VERSION));
        out("Download it from " + u::product_page());
    } else if (answer.reached) {
        out();
        out("You have the current version, " + std::string(core::VERSION) + ".");
    } else {
        out();
        out("Brimtol could not be reached, so this changed nothing.");
    }
    return 0;
}

int enable_updates() {
    State& s = state();
    out(u::UPDATES_DISCLOSURE);
    out();
    Question asked{"Type yes to turn it on", std::string()};
    asked.show_default = false;
    if (core::text::to_lower(core::text::trim(ask(asked))) != "yes") {
        out("Update checks stay off. Nothing was sent.");
        return 1;
    }
    s.config().updates.enabled = true;
    s.save_config();
    out("Update checks are on.");
    return report_update(s);
}

int disable_updates() {
    State& s = state();
    s.config().updates.enabled = false;
    s.save_config();
    out("Update checks are off.");
    return 0;
}

int check_updates() {
    State& s = state();
    if (!s.config().updates.enabled) {
        out("Update checks are off. Turn them on with 'corvane updates enable'.");
        return 1;
    }
    return report_update(s);
}

std::string feed_host() {
    std::string url = connectors::public_endpoints().update_feed;
    std::size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    return url.substr(start, url.find_first_of(":/", start) - start);
}

}  // namespace

void add_updates_group(Tree& tree) {
    CLI::App* group = add_group(
        tree, "updates",
        "Whether to ask " + feed_host() + " about new versions. Off unless you turn it on.",
        Alone::help);
    add_command(tree, *group, "enable",
                "Let the tool ask whether a newer version has been released.", enable_updates);
    add_command(tree, *group, "disable", "Stop asking. Nothing further is sent.", disable_updates);
    add_command(tree, *group, "check", "Ask now, if checking is on.", check_updates);
}

}  // namespace corvane::cli
