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

namespace corvane::cli::updates {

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

std::optional<std::vector<unsigned long long>> parts(std::string_view version) {
    std::string trimmed = core::text::trim(version);
    if (trimmed.empty() || trimmed.size() > MAX_VERSION_LENGTH)
        return std::nullopt;
    std::vector<unsigned long long> numbers;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = trimmed.find('.', start);
        std::string_view part = std::string_view(trimmed).substr(
            start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty())
            return std::nullopt;
        unsigned long long n = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            // 32 characters of digits can pass 64 bits: such a part is
            // simply very large.
            n = n > (~0ULL - 9) / 10 ? ~0ULL : n * 10 + static_cast<unsigned>(c - '0');
        }
        numbers.push_back(n);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    return numbers;
}

bool is_newer(std::string_view latest, std::string_view installed) {
    auto a = parts(latest);
    auto b = parts(installed);
    if (!a || !b)
        return false;
    const std::size_t n = std::max(a->size(), b->size());
    a->resize(n, 0);
    b->resize(n, 0);
    return *a > *b;
}

connectors::Reply open_without_redirects(connectors::Request request,
                                         std::chrono::milliseconds timeout) {
    // The HTTPS client never follows a redirect: it ends the request as an
    // HttpsError of kind redirect, the target never asked.
    request.timeout = timeout;
    request.connect_timeout = timeout;
    return connectors::send(request);
}

std::string fetch(const std::string& url, std::chrono::milliseconds timeout) {
    if (url.rfind("https://", 0) != 0)
        return {};
    try {
        connectors::Request request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.max_reply_bytes = ANSWER_LIMIT;
        connectors::Reply reply = open_without_redirects(request, timeout);
        if (reply.status != 200)
            return {};
        core::json::Json answer = core::json::Json::parse(reply.body);
        if (!answer.is_object())
            return {};
        auto version = answer.find("version");
        if (version == answer.end() || !version->is_string())
            return {};
        std::string text = version->get<std::string>();
        return parts(text) ? core::text::trim(text) : std::string();
    } catch (const std::exception&) {
        // Every failure is the same as no answer.
        return {};
    }
}

namespace {

std::string local_date_today() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

}  // namespace

Answer check(core::AppConfig& config, std::string_view installed,
             std::chrono::milliseconds timeout) {
    core::UpdatesConfig& updates = config.updates;
    Answer earlier{updates.latest_seen, is_newer(updates.latest_seen, installed), false};
    if (!updates.enabled)
        return earlier;
    std::string version = fetch(connectors::endpoints().update_feed, timeout);
    if (version.empty())
        return earlier;
    updates.latest_seen = version;
    updates.last_checked = local_date_today();
    return {version, is_newer(version, installed), true};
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

}  // namespace corvane::cli::updates

namespace corvane::cli {

namespace {

namespace u = updates;

int report_update(State& s) {
    u::Answer answer = u::check(s.config(), core::VERSION);
    if (answer.reached)
        s.save_config();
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
