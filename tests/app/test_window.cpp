// The real window program, `Veltrane`, and `corvane app`, on a virtual X
// server: the window maps with its title and draws the server's page, a
// second window on the same folder or office is refused with a box, and
// closing the window through the window system stops everything in order
// and frees the window lock.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/launch.hpp"
#include "app/webdriver.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/runlock.hpp"
#include "office/office.hpp"
#include "support/memory_keychain.hpp"
#include "support/seeded_documents.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;

// Generous: WebKit's processes start slowly on a loaded machine running
// sanitizer builds in parallel.
constexpr auto WINDOW_WAIT = 120s;

bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

#define MISSING(what)                                                     \
    do {                                                                  \
        if (under_ci())                                                   \
            FAIL() << what << " is missing; CI needs it";                 \
        GTEST_SKIP() << what << " is missing; scripts/setup installs it"; \
    } while (false)

// Every log file's text under `logs`.
std::string logs_text(const fs::path& logs) {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error))
        if (entry.path().extension() == ".log")
            text += file_text(entry.path());
    return text;
}

// Waits until `logs` holds `line`.
bool wait_for_log(const fs::path& logs, const std::string& line, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (logs_text(logs).find(line) != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef CORVANE_VELTRANE
        MISSING("the window program (a build with CORVANE_BUILD_WINDOW)");
#else
        if (!m_display.ready())
            MISSING("Xvfb");
        m_user = m_dir.path() / "user";
        fs::create_directories(m_user);
        fs::permissions(m_user, fs::perms::owner_all);
#endif
    }

    // A program run on the virtual display with `home` as its data folder;
    // its standard error goes to `err`.
    core::Child start(std::vector<std::string> argv, const fs::path& home, const fs::path& err,
                      bool display = true) {
        core::SpawnOptions options;
        options.argv = std::move(argv);
        options.discard_stdin = true;
        options.discard_stdout = true;
        core::FileDescriptor out(
            ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        options.pass_fds = {{2, out.get()}};
        options.env[core::HOME_ENV] = home.string();
        options.env["DISPLAY"] = display ? std::optional(m_display.name()) : std::nullopt;
        options.env["WAYLAND_DISPLAY"] = std::nullopt;
        options.env["GDK_BACKEND"] = "x11";
        options.env["HOME"] = m_user.string();
        options.env["XDG_RUNTIME_DIR"] = m_user.string();
        options.env["XDG_CONFIG_HOME"] = (m_user / ".config").string();
        options.env["XDG_DATA_HOME"] = (m_user / ".local" / "share").string();
        options.env["XDG_CACHE_HOME"] = (m_user / ".cache").string();
        options.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
        options.env["NO_AT_BRIDGE"] = "1";
        options.env["LANG"] = "C";
        options.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
        options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
        options.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
        options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        for (const auto& [name, value] : m_env)
            options.env[name] = value;
        return core::Child(options);
    }

    core::Child veltrane(const fs::path& home, const fs::path& err, bool display = true) {
#ifdef CORVANE_VELTRANE
        return start({CORVANE_VELTRANE}, home, err, display);
#else
        return start({"false"}, home, err, display);
#endif
    }

    core::Child console(std::vector<std::string> args, const fs::path& home, const fs::path& err,
                        bool display = true) {
#ifdef CORVANE_CONSOLE
        args.insert(args.begin(), CORVANE_CONSOLE);
#endif
        return start(std::move(args), home, err, display);
    }

    // The window of `child` titled `title`, drawn from the server.
    test::VirtualDisplay::Shown opened(core::Child& child, const std::string& title,
                                       const fs::path& logs) {
        return opened_by(child.pid(), title, logs);
    }

    test::VirtualDisplay::Shown opened_by(int pid, const std::string& title, const fs::path& logs) {
        const auto window = m_display.wait_for_window(pid, title, WINDOW_WAIT);
        EXPECT_TRUE(window) << "no window titled " << title << "\n" << logs_text(logs);
        EXPECT_TRUE(wait_for_log(logs, "The window's first page was drawn", 60s))
            << logs_text(logs);
        return window.value_or(test::VirtualDisplay::Shown{});
    }

    // A second program that must be refused with `sentence` in a box of its
    // own (closed here, as a person would) and on standard error.
    void expect_refused_with_box(core::Child& second, const fs::path& err) {
        const auto box = m_display.wait_for_window(second.pid(), TITLE, WINDOW_WAIT);
        ASSERT_TRUE(box) << "the refusal was not shown in a box";
        EXPECT_EQ(file_text(err), std::string(ALREADY_OPEN) + "\n");
        m_display.close(box->id);
        const auto status = second.wait(60s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited && status->code == 1);
    }

    // Closes `window` of `child` through the window system; the program
    // must stop everything in order and end with 0.
    void close_in_order(core::Child& child, const test::VirtualDisplay::Shown& window,
                        const fs::path& logs) {
        m_display.close(window.id);
        const auto status = child.wait(60s);
        ASSERT_TRUE(status) << "the window did not close";
        EXPECT_TRUE(status->exited && status->code == 0) << logs_text(logs);
        expect_stopped_in_order(logs);
    }

    // The log of a window closed: window, server, lock, in that order.
    static void expect_stopped_in_order(const fs::path& logs) {
        const std::string text = logs_text(logs);
        std::size_t at = 0;
        for (const char* line :
             {"The window closed", "The window's server stopped", "The window lock was released"}) {
            const std::size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " not after the earlier lines\n" << text;
            if (found != std::string::npos)
                at = found;
        }
    }

    test::TempDir m_dir;
    test::VirtualDisplay m_display;
    fs::path m_user;
    // Further changes to the programs' environment.
    std::map<std::string, std::optional<std::string>> m_env;
};

TEST_F(WindowTest, OneWindowPerFolderAndClosingStopsInOrder) {
    const fs::path home = m_dir.path() / "home";
    core::Child first = veltrane(home, m_dir.path() / "first.err");
    const auto window = opened(first, TITLE, home / "logs");
    EXPECT_EQ(window.width, SIZE.width);
    EXPECT_EQ(window.height, SIZE.height);

    core::Child second = veltrane(home, m_dir.path() / "second.err");
    expect_refused_with_box(second, m_dir.path() / "second.err");
    // The first window is left as it was.
    EXPECT_FALSE(first.poll());
    EXPECT_EQ(m_display.windows_of(first.pid()).size(), 1U);

    close_in_order(first, window, home / "logs");
    EXPECT_NO_THROW(core::hold(core::Home(home), "a test", APP_LOCK_FILE_NAME));
}

TEST_F(WindowTest, InAnOfficeTheLockIsAtTheRoot) {
    test::MemoryKeychainInstalled keychain;
    const fs::path root = m_dir.path() / "office";
    const office::Office office(root);
    const office::Client alpha = office.add("Alpha & Co");
    office.add("Beta");
    core::Child first = veltrane(root, m_dir.path() / "first.err");
    const auto window = opened(first, "Alpha & Co | Veltrane", alpha.home().logs_dir());

    // Another client of the same office, through the console.
    const fs::path err = m_dir.path() / "second.err";
    core::Child second = console({"--client", "Beta", "app"}, root, err);
    const auto status = second.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 2);
    EXPECT_NE(file_text(err).find(std::string("Error: ") + ALREADY_OPEN + "\n"), std::string::npos)
        << file_text(err);
    EXPECT_FALSE(first.poll());

    close_in_order(first, window, alpha.home().logs_dir());
    EXPECT_NO_THROW(core::hold(core::Home(root), "a test", APP_LOCK_FILE_NAME));
}

TEST_F(WindowTest, ConsoleOpensTheSameWindow) {
    const fs::path home = m_dir.path() / "home";
    core::Child app = console({"app"}, home, m_dir.path() / "app.err");
    const auto window = opened(app, TITLE, home / "logs");
    close_in_order(app, window, home / "logs");
}

// The web view's rules in the real engine, on pages of the test's own
// (served in place of the shipped ones through the test seam): nothing a
// page stores outlives the launch, a file address and a download are
// refused, and a person's click on a link to another site goes to the
// system's browser while the window stays on its page.
TEST_F(WindowTest, WebViewKeepsNothingAndStaysOnItsOwnServer) {
#ifndef CORVANE_TEST_SEAMS
    GTEST_SKIP() << "the test pages are served only through the test seam";
#endif
    const fs::path home = m_dir.path() / "home";
    const fs::path bin = m_dir.path() / "bin";
    const fs::path opened_with = m_dir.path() / "browser.txt";
    fs::create_directories(bin);
    core::write_file_atomic(bin / "xdg-open",
                            "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_with.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    m_env["CORVANE_TEST_PAGES"] =
        (fs::path(CORVANE_TEST_SOURCE_DIR) / "app" / "window_pages").string();
    m_env["PATH"] = bin.string() + ":" + std::getenv("PATH");

    for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        fs::remove_all(home / "logs");
        core::Child window = veltrane(home, m_dir.path() / "window.err");
        const auto shown = opened(window, TITLE, home / "logs");
        ASSERT_TRUE(wait_for_log(home / "logs", "The window drew /fresh.html", 60s))
            << logs_text(home / "logs");
        const std::string drawn = logs_text(home / "logs");
        EXPECT_EQ(drawn.find("/kept.html"), std::string::npos) << drawn;
        EXPECT_EQ(drawn.find("The window drew file:"), std::string::npos) << drawn;
        EXPECT_NE(drawn.find("A download the page asked for was refused"), std::string::npos)
            << drawn;

        m_display.click(shown.id);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (file_text(opened_with).empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(file_text(opened_with), "https://outside.example/page\n");
        fs::remove(opened_with);
        std::this_thread::sleep_for(500ms);
        const std::string after = logs_text(home / "logs");
        EXPECT_EQ(after.substr(after.rfind("The window drew")), "The window drew /fresh.html\n");
        close_in_order(window, shown, home / "logs");
    }
    // The engine wrote nothing of its own under the user's folders.
    for (const fs::path& folder : {m_user / ".local" / "share", m_user / ".cache"}) {
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(folder, error))
            EXPECT_EQ(entry.path().string().find("webkit"), std::string::npos) << entry.path();
    }
}

// Developer tools are out of reach in the real engine: developer extras are
// off in the live view's settings, the inspector asked for (through the test
// seam) does not open, and the context menu a person opens with the other
// mouse button offers no Inspect Element.
TEST_F(WindowTest, DeveloperToolsAreOutOfReach) {
#ifndef CORVANE_TEST_SEAMS
    GTEST_SKIP() << "the developer tools are asked for only through the test seam";
#endif
    const fs::path home = m_dir.path() / "home";
    const fs::path logs = home / "logs";
    m_env["CORVANE_TEST_INSPECT"] = "1";
    core::Child window = veltrane(home, m_dir.path() / "window.err");
    const auto shown = opened(window, TITLE, logs);
    EXPECT_TRUE(wait_for_log(logs, "developer extras are off", 30s)) << logs_text(logs);

    m_display.click(shown.id, 3);
    ASSERT_TRUE(wait_for_log(logs, "The context menu offers: ", 30s)) << logs_text(logs);
    const std::string text = logs_text(logs);
    const std::size_t at = text.find("The context menu offers: ");
    const std::string offered = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(offered.find("inspect"), std::string::npos) << offered;
    m_display.press_keys(shown.id, {"Escape"});

    // The inspector was asked for at the first page; time for it to come.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(logs_text(logs).find("The developer tools opened"), std::string::npos)
        << logs_text(logs);
    EXPECT_EQ(m_display.windows_of(window.pid()).size(), 1U);
    close_in_order(window, shown, logs);
}

// An engine whose web process ends before the first page is drawn (ended
// through the test seam) closes the window in order and is told with the
// sentence for this platform, in a box and on standard error.
TEST_F(WindowTest, EngineThatDoesNotStartIsTold) {
#ifndef CORVANE_TEST_SEAMS
    GTEST_SKIP() << "the engine is ended only through the test seam";
#endif
    const fs::path home = m_dir.path() / "home";
    const fs::path err = m_dir.path() / "window.err";
    m_env["CORVANE_TEST_END_ENGINE"] = "1";
    core::Child window = veltrane(home, err);
    // The window went, everything stopped, then the box came.
    ASSERT_TRUE(wait_for_log(home / "logs", "The window lock was released", WINDOW_WAIT))
        << logs_text(home / "logs");
    const auto box = m_display.wait_for_window(window.pid(), TITLE, WINDOW_WAIT);
    ASSERT_TRUE(box) << logs_text(home / "logs");
    m_display.close(box->id);
    const auto status = window.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1);
    EXPECT_EQ(file_text(err), std::string(NO_ENGINE_HERE) + "\n");
    const std::string logged = logs_text(home / "logs");
    EXPECT_NE(logged.find(std::string("ERROR corvane.app.window: ") + ENGINE_FAILED),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("The window's first page was drawn"), std::string::npos) << logged;
}

// WebKitGTK's own web and network programs missing (hidden in a mount
// namespace of the program's own, the rest of the computer untouched):
// WebKit would end the program without a word, so the window is not opened
// and the person is told, in a box and on standard error, before anything
// is started or locked.
TEST_F(WindowTest, MissingWebViewComponentIsTold) {
#ifndef CORVANE_WEBKIT_HELPERS
    MISSING("WebKitGTK's web process program (at build time)");
#else
    const fs::path empty = m_dir.path() / "empty";
    fs::create_directories(empty);
    const std::string hide = "mount --bind \"$0\" \"$1\" && exec \"$2\"";
    {
        core::Child probe = start({"/usr/bin/unshare", "-m", "/bin/sh", "-c", hide, empty.string(),
                                   empty.string(), "/bin/true"},
                                  m_dir.path(), m_dir.path() / "probe.err");
        const auto probed = probe.wait(30s);
        if (!probed || !probed->success())
            MISSING("a mount namespace of its own (unshare -m as root)");
    }
    const fs::path home = m_dir.path() / "home";
    const fs::path err = m_dir.path() / "window.err";
    core::Child window = start({"/usr/bin/unshare", "-m", "/bin/sh", "-c", hide, empty.string(),
                                CORVANE_WEBKIT_HELPERS, CORVANE_VELTRANE},
                               home, err);
    const auto box = m_display.wait_for_window(window.pid(), TITLE, WINDOW_WAIT);
    ASSERT_TRUE(box) << file_text(err) << logs_text(home / "logs");
    m_display.close(box->id);
    const auto status = window.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1) << status->code << " " << status->signal;
    EXPECT_EQ(file_text(err), std::string(NO_WEB_VIEW) + "\n");
    EXPECT_EQ(logs_text(home / "logs").find("The window's server started"), std::string::npos);
#endif
}

// What `cmake --install` puts in place starts from the desktop's menu: the
// entry names the installed program, which finds its pages beside itself.
TEST_F(WindowTest, InstalledProgramStartsFromItsDesktopEntry) {
    const fs::path prefix = m_dir.path() / "installed";
    core::SpawnOptions install;
    install.argv = {CORVANE_CMAKE, "--install", CORVANE_BUILD_DIR, "--prefix", prefix.string()};
    install.discard_stdin = true;
    install.discard_stdout = true;
    install.env["DESTDIR"] = std::nullopt;
    core::Child installing(install);
    const auto installed = installing.wait(120s);
    ASSERT_TRUE(installed && installed->success());

    const std::string entry = file_text(prefix / "share" / "applications" / "veltrane.desktop");
    EXPECT_NE(entry.find("\nName=Veltrane\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=veltrane\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nTerminal=false\n"), std::string::npos) << entry;
    EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                                    "veltrane.svg"));
    const std::size_t exec = entry.find("\nExec=");
    ASSERT_NE(exec, std::string::npos);
    const std::string program = entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6);
    EXPECT_EQ(program, (prefix / "bin" / "Veltrane").string());

    const fs::path home = m_dir.path() / "home";
    core::Child window = start({program}, home, m_dir.path() / "installed.err");
    const auto shown = opened(window, TITLE, home / "logs");
    close_in_order(window, shown, home / "logs");
}

TEST_F(WindowTest, WithoutADisplayTheSentenceSaysSo) {
    const fs::path home = m_dir.path() / "home";
    const fs::path err = m_dir.path() / "veltrane.err";
    core::Child window = veltrane(home, err, false);
    auto status = window.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 1);
    EXPECT_EQ(file_text(err), std::string(NO_DESKTOP) + "\n");

    const fs::path console_err = m_dir.path() / "console.err";
    core::Child app = console({"app"}, home, console_err, false);
    status = app.wait(60s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited && status->code == 2);
    EXPECT_EQ(file_text(console_err), std::string("Error: ") + NO_DESKTOP + "\n");
    EXPECT_FALSE(fs::exists(home / APP_LOCK_FILE_NAME) &&
                 !file_text(home / APP_LOCK_FILE_NAME).empty());
}

// A free port on the loopback for a program that must be told one.
int free_port() {
    const core::FileDescriptor socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// The process started by `parent` whose program is `name`, waited for.
std::optional<int> child_named(int parent, const std::string& name, std::chrono::seconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc", error)) {
            const std::string number = entry.path().filename().string();
            if (number.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const std::string stat = file_text(entry.path() / "stat");
            // pid (comm) state ppid ...
            const std::size_t open = stat.find('(');
            const std::size_t close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            int ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent && stat.substr(open + 1, close - open - 1) == name)
                return std::stoi(number);
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// Whether process `pid` is still running (neither gone nor a zombie).
bool running(int pid) {
    const std::string stat = file_text(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// The window's own pages driven end to end in the window's engine through
// WebKit's WebDriver: the driver starts `Veltrane` (automation is allowed
// only through the test seam), which opens Home; Documents; a real PDF
// invoice and two that wait for review imported through the window's file
// chooser (answered by the seam's list) and the job followed on its panel
// to the end; every file listed; a waiting one opened with its page
// picture, its missing values typed in and approved; the other approved on
// Review from the keyboard; then the window closed through the window
// system, stopping everything in order.
TEST_F(WindowTest, PagesWorkEndToEndInTheWindowsEngine) {
#ifndef CORVANE_TEST_SEAMS
    GTEST_SKIP() << "automation is allowed only through the test seam";
#endif
    const fs::path driver_program = "/usr/bin/WebKitWebDriver";
    if (!fs::exists(driver_program))
        MISSING("WebKitWebDriver (webkit2gtk-driver)");
    const fs::path home = m_dir.path() / "home";
    fs::create_directories(home);
    core::AppConfig config;
    config.ocr.enabled = false;
    core::config::save(config, core::Home(home).config_path());
    test::SeedPlan plan;
    plan.ready = 1;
    plan.waiting = 2;
    plan.statement = plan.refused = plan.protected_file = false;
    const std::vector<fs::path> files = test::write_seed_files(m_dir.path() / "scans", plan);
    const fs::path chosen = m_dir.path() / "chosen.txt";
    m_env["CORVANE_TEST_AUTOMATION"] = "1";
    m_env["CORVANE_TEST_CHOSEN"] = chosen.string();

    const int port = free_port();
    ASSERT_NE(port, 0);
    core::Child driver = start({driver_program.string(), "--port=" + std::to_string(port)}, home,
                               m_dir.path() / "driver.err");
    test::WebDriver web(port);
    ASSERT_TRUE(web.wait_ready(30s)) << file_text(m_dir.path() / "driver.err");
    ASSERT_NO_THROW(web.start(CORVANE_VELTRANE, {})) << file_text(m_dir.path() / "driver.err");
    const std::optional<int> pid = child_named(driver.pid(), "Veltrane", 30s);
    ASSERT_TRUE(pid);
    const auto window = opened_by(*pid, TITLE, home / "logs");
    const auto seen = [&web](const std::string& selector, const std::string& text = {}) {
        return web.wait_for(selector, text, 60s);
    };

    try {
        seen("#home-title", "Home");
        web.click(seen("a.rail-link[href='#/documents']"));
        seen("#documents-title", "Documents");

        {
            std::ofstream list(chosen);
            for (const fs::path& file : files)
                list << file.string() << '\n';
        }
        web.click(seen("button", "Import PDFs"));
        EXPECT_NE(web.text(seen(".job-result")).find("Done. 3 files imported"), std::string::npos);
        EXPECT_EQ(web.text(seen(".job-indicator")), "Importing and reading files: done");
        EXPECT_FALSE(fs::exists(chosen)) << "the chooser was not asked";

        for (const fs::path& file : files)
            seen("a[href^='#/documents/']", file.filename().string());
        web.click(seen("a[href^='#/documents/']", files[1].filename().string()));
        EXPECT_EQ(web.text(seen("#document-title", files[1].filename().string())),
                  files[1].filename().string());
        seen("#document-reason", "Why it waits:");
        // The engine draws the first page's picture from the server.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (web.script("const img = document.querySelector('.pages img');"
                          "return !!img && img.complete && img.naturalWidth > 0;") != true &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(web.script("return document.querySelector('.pages img').naturalWidth > 0;"),
                  true);

        // The values it waits for typed in place, each saved as it is left.
        const std::string tab = "\xee\x80\x84";  // the protocol's Tab key
        for (const auto& [field, value] : {std::pair{"#field-total", "250.00"},
                                           std::pair{"#field-invoice_date", "03/03/2026"}}) {
            SCOPED_TRACE(field);
            const std::string input = seen(field);
            web.clear(input);
            web.type(input, std::string(value) + tab);
        }
        // Saved (the page says so to a screen reader) before it is approved.
        const auto saved_until = std::chrono::steady_clock::now() + 30s;
        while (web.script("return document.querySelector('.document p[role=status]')"
                          ".textContent;") != "Invoice date saved." &&
               std::chrono::steady_clock::now() < saved_until)
            std::this_thread::sleep_for(100ms);
        EXPECT_EQ(web.script("return document.querySelector('.document p[role=status]')"
                             ".textContent;"),
                  "Invoice date saved.");
        web.click(seen("#approve", "Approve"));
        seen(".badge", "Approved");
        EXPECT_EQ(web.script("return document.querySelector('#field-total').value;"), "250.00");

        // The other one waiting, approved on Review from the keyboard.
        web.click(seen("a.rail-link[href='#/review']"));
        seen("#document-title", files[2].filename().string());
        web.script("document.querySelector('#review-area').focus();");
        web.press("a");
        seen("#review-empty", "Nothing waits for review.");
    } catch (const test::WebDriverError& error) {
        ADD_FAILURE() << error.what() << "\n" << logs_text(home / "logs");
    }

    m_display.close(window.id);
    const auto stop_until = std::chrono::steady_clock::now() + 60s;
    while (running(*pid) && std::chrono::steady_clock::now() < stop_until)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(running(*pid)) << "the window did not close";
    expect_stopped_in_order(home / "logs");
    EXPECT_NO_THROW(core::hold(core::Home(home), "a test", APP_LOCK_FILE_NAME));
    web.end();
    driver.terminate(5s);
}

}  // namespace
}  // namespace corvane::app
