// The loopback server as the window's engines meet it: Debian's Chromium,
// headless, and WebKitGTK (the window's own engine on Linux) under a
// virtual X server. Each opens the start address on a small page set and
// must: follow the redirect that sets the session cookie, keep that cookie
// from page scripts, refuse the page's inline script by the content policy
// (the engine's own violation report reaching the page, and for Chromium
// its console error), and carry a form posted from a second origin to a
// refusal.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/assets.hpp"
#include "app/server.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::app {
namespace {

using corvane::test::file_text;

using core::json::Json;
using namespace std::chrono_literals;

// Generous for a loaded machine running sanitizer builds in parallel.
constexpr auto BROWSER_WAIT = 150s;

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

#define MISSING_BROWSER(what)                                             \
    do {                                                                  \
        if (under_ci())                                                   \
            FAIL() << what << " is missing; CI needs it";                 \
        GTEST_SKIP() << what << " is missing; scripts/setup installs it"; \
    } while (false)

class BrowserCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The other site: a page whose form posts a change to our server.
        m_other.Get("/attack.html", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(m_mutex);
                m_attack_served = true;
            }
            res.set_content(
                "<!DOCTYPE html><html><body>"
                "<form id=\"f\" method=\"POST\" action=\"" +
                    m_origin +
                    "/api/change\"><input name=\"a\" value=\"b\"></form>"
                    "<script>document.getElementById('f').submit();</script>"
                    "</body></html>",
                "text/html");
        });
        m_other_port = m_other.bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_other_port, 0);
        m_other_thread = std::thread([this] { m_other.listen_after_bind(); });

        Application::Parts parts;
        parts.files = load_assets(std::filesystem::path(CORVANE_TEST_SOURCE_DIR) / "app" / "pages");
        parts.routes = {
            route("POST", "/api/report",
                  [this](const Request& request, const core::RegexMatch&) {
                      std::lock_guard lock(m_mutex);
                      m_report = request.json();
                      m_changed.notify_all();
                      return json_response(
                          Json{{"next", "http://127.0.0.1:" + std::to_string(m_other_port) +
                                            "/attack.html"}});
                  }),
            route("POST", "/api/change",
                  [this](const Request&, const core::RegexMatch&) {
                      std::lock_guard lock(m_mutex);
                      m_change_ran = true;
                      return json_response(Json("changed"));
                  }),
            // Engines ask for it on their own; counted so it is not taken
            // for the other site's post.
            route("GET", "/favicon.ico",
                  [this](const Request&, const core::RegexMatch&) {
                      std::lock_guard lock(m_mutex);
                      if (m_attack_served)
                          ++m_icons_after_attack;
                      return Response{404, "", PLAIN_TEXT, {}};
                  }),
        };
        // Every request our server answers after the other site's page was
        // served; all but the icon requests are that page's post.
        parts.around = [this](const std::function<void()>& work) {
            work();
            std::lock_guard lock(m_mutex);
            if (m_attack_served)
                ++m_answered_after_attack;
            m_changed.notify_all();
        };
        m_app = std::make_shared<Application>(std::move(parts));
        m_server = std::make_unique<AppServer>(m_app);
        m_origin = m_app->origin();
        m_server->start();
    }

    void TearDown() override {
        if (m_server)
            m_server->stop();
        m_other.stop();
        if (m_other_thread.joinable())
            m_other_thread.join();
    }

    // Runs the browser until the page has reported and the other site's
    // post was answered (or BROWSER_WAIT passed) and, when `ends_itself`,
    // until it has ended; gives its output.
    std::string run(core::SpawnOptions options, bool ends_itself = false) {
        const auto log_path = m_dir.path() / "browser.log";
        core::FileDescriptor log(
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        options.discard_stdin = true;
        options.pass_fds = {{1, log.get()}, {2, log.get()}};
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        core::Child browser(options);
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, BROWSER_WAIT, [&] {
                return m_report.has_value() && m_answered_after_attack > m_icons_after_attack;
            });
        }
        if (ends_itself)
            browser.wait(std::chrono::duration_cast<std::chrono::milliseconds>(BROWSER_WAIT));
        browser.terminate(5s);
        return file_text(log_path);
    }

    // The three checks, whatever the engine; `console` is the engine's
    // console line for the refused inline script, when it has one here.
    void expect_checks(const std::string& output, std::optional<std::string> console) {
        std::lock_guard lock(m_mutex);
        ASSERT_TRUE(m_report.has_value()) << "the page never reported; browser output:\n" << output;
        // The start exchange was made (the key is used up) and its cookie
        // let the page's own post in, yet the page's script cannot see it.
        EXPECT_FALSE(m_app->start_key().has_value());
        EXPECT_EQ((*m_report)["cookie"], "");
        // The inline script was refused, and the engine said why.
        EXPECT_EQ((*m_report)["inline_ran"], false);
        bool script_violation = false;
        for (const auto& directive : (*m_report)["violations"])
            script_violation =
                script_violation || directive.get<std::string>().rfind("script-src", 0) == 0;
        EXPECT_TRUE(script_violation) << (*m_report).dump();
        if (console) {
            EXPECT_NE(output.find(*console), std::string::npos) << output;
        }
        // The other site's form post reached the server and was refused.
        EXPECT_GT(m_answered_after_attack, m_icons_after_attack)
            << "the other site's post never came\n"
            << output;
        EXPECT_FALSE(m_change_ran);
    }

    test::TempDir m_dir;
    std::shared_ptr<Application> m_app;
    std::unique_ptr<AppServer> m_server;
    std::string m_origin;
    httplib::Server m_other;
    int m_other_port = 0;
    std::thread m_other_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Json> m_report;     // guarded by m_mutex
    bool m_attack_served = false;     // guarded by m_mutex
    int m_answered_after_attack = 0;  // guarded by m_mutex
    int m_icons_after_attack = 0;     // guarded by m_mutex
    bool m_change_ran = false;        // guarded by m_mutex
};

TEST_F(BrowserCheck, Chromium) {
    const auto chromium = core::find_on_path("chromium");
    if (!chromium)
        MISSING_BROWSER("chromium");
    const auto profile = m_dir.path() / "profile";
    std::filesystem::create_directory(profile);
    core::SpawnOptions options;
    options.argv = {chromium->string(),
                    "--headless",
                    "--disable-gpu",
                    "--no-first-run",
                    "--disable-background-networking",
                    "--disable-component-update",
                    "--disable-sync",
                    "--user-data-dir=" + profile.string(),
                    "--enable-logging=stderr",
                    "--v=0"};
    // Chromium's sandbox refuses to start as root.
    if (::geteuid() == 0)
        options.argv.push_back("--no-sandbox");
    options.argv.push_back(m_server->start_url());
    options.env["HOME"] = m_dir.path().string();
    const std::string output = run(options);
    expect_checks(output,
                  "inline script violates the following Content Security Policy directive "
                  "'script-src 'self''");
}

TEST_F(BrowserCheck, WebKitGtk) {
#ifndef CORVANE_WEBKIT_PAGES
    MISSING_BROWSER("the WebKitGTK test program (a build with CORVANE_BUILD_WINDOW)");
#else
    const auto xvfb_run = core::find_on_path("xvfb-run");
    if (!xvfb_run || !core::find_on_path("Xvfb"))
        MISSING_BROWSER("xvfb-run");
    // Parallel runs each look for a free display from a number of their own.
    std::random_device random;
    const int display = 100 + static_cast<int>(random() % 20000);
    core::SpawnOptions options;
    options.argv = {xvfb_run->string(),
                    "-a",
                    "-n",
                    std::to_string(display),
                    "-f",
                    (m_dir.path() / "Xauthority").string(),
                    "-e",
                    (m_dir.path() / "xvfb.log").string(),
                    "-s",
                    "-screen 0 1280x1024x24",
                    CORVANE_WEBKIT_PAGES,
                    m_server->start_url(),
                    m_origin + "/api/change",
                    std::to_string(BROWSER_WAIT.count())};
    options.env["HOME"] = m_dir.path().string();
    options.env["XDG_RUNTIME_DIR"] = m_dir.path().string();
    options.env["NO_AT_BRIDGE"] = "1";
    options.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    const std::string output = run(options, true);
    expect_checks(output, std::nullopt);
    // Where the other site's post ended: this server's refusal.
    EXPECT_NE(output.find("loaded 403 " + m_origin + "/api/change"), std::string::npos) << output;
#endif
}

}  // namespace
}  // namespace corvane::app
