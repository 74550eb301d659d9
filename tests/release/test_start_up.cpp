// What the console program loads at start: every command pays for each
// library loaded then, so the libraries only some commands need are left
// to those commands, in modules beside the program: the window's GTK and
// WebKit, the HTTPS client's libcurl, the Secret Service's libsecret, the
// mail reader's GMime (with GLib), the database servers' clients and the
// window's loopback server's cpp-httplib.

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "cli/console_process.hpp"
#include "core/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The libraries the dynamic loader loaded for `args`, by file name, from
// its own account of them (LD_DEBUG=files).
std::set<std::string> loaded_libraries(const std::vector<std::string>& args) {
    test::TempDir dir;
    test::ConsoleProcess corvane(dir.path());
    corvane.env()["LD_DEBUG"] = "files";
    const test::ConsoleResult result = corvane.run(args);
    EXPECT_EQ(result.code, 0) << result.err;
    std::set<std::string> names;
    std::size_t at = 0;
    while ((at = result.err.find("file=", at)) != std::string::npos) {
        at += 5;
        const std::size_t end = result.err.find_first_of(" \n", at);
        names.insert(fs::path(result.err.substr(at, end - at)).filename().string());
    }
    return names;
}

TEST(StartUp, VersionAndHelpLoadNoneOfWhatOnlySomeCommandsNeed) {
    // A stem per library, matched at the start of its file name.
    const char* const NOT_AT_START[] = {
        // The modules themselves.
        "libcorvane-",
        // The window's, for `corvane app`.
        "libgtk-3.so",
        "libgdk-3.so",
        "libwebkit2gtk-",
        "libjavascriptcoregtk-",
        // The HTTPS client's, and what it brings (a second TLS stack, LDAP).
        "libcurl.so",
        "libgnutls.so",
        "libldap-",
        // The Secret Service's and the mail reader's, and GLib under both.
        "libsecret-1.so",
        "libgmime-3.0.so",
        "libglib-2.0.so",
        "libgio-2.0.so",
        // The database servers' clients, and Kerberos under both.
        "libpq.so",
        "libmariadb.so",
        "libgssapi_krb5.so",
        // The window's loopback server's.
        "libcpp-httplib.so",
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"--help"}}) {
        SCOPED_TRACE(args.front());
        const std::set<std::string> loaded = loaded_libraries(args);
        // The loader's account was read: the C library is always there.
        ASSERT_TRUE(loaded.count("libc.so.6")) << "the loader listed nothing";
        for (const std::string& name : loaded)
            for (const char* stem : NOT_AT_START)
                EXPECT_NE(name.rfind(stem, 0), 0u) << name << " is loaded at start";
    }
}

#ifdef CORVANE_VELTRANE
// A console whose modules are missing (a partial copy of the program's
// folder) says so when a command needs one, naming it, and is otherwise
// whole.
TEST(StartUp, MissingModulesAreNamedWhenACommandNeedsThem) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "program";
    fs::create_directories(folder);
    const fs::path program = folder / "corvane";
    std::error_code linked;
    fs::create_hard_link(test::ConsoleProcess::program(), program, linked);
    if (linked)
        fs::copy_file(test::ConsoleProcess::program(), program);

    core::SpawnOptions options;
    options.argv = {program.string(), "app"};
    options.env["CORVANE_HOME"] = (dir.path() / "home").string();
    options.env["HOME"] = dir.path().string();
    options.discard_stdin = true;
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    core::RunResult app = core::run_process(options, 120s);
    EXPECT_EQ(app.status.code, 2);
    EXPECT_EQ(app.err, "Error: The window could not be loaded (" +
                           (folder / "libcorvane-window.so").string() +
                           ": cannot open shared object file: No such file or directory), so "
                           "'corvane app' cannot open it. Every other command works.\n");

    // A database server's client is a module of its own: asked for before
    // anything is sent.
    options.argv = {program.string(), "database", "use", "postgresql",   "127.0.0.1", "books",
                    "bookkeeper",     "--port",   "1",   "--encryption", "off"};
    options.discard_stdin = false;
    options.pipe_stdin = true;
    core::RunResult server = core::run_process(options, 120s, "\n");
    EXPECT_EQ(server.status.code, 1) << server.err;
    EXPECT_NE(server.err.find("A part of this program could not be loaded (" +
                              (folder / "libcorvane-servers.so").string() +
                              ": cannot open shared object file: No such file or directory). "
                              "Installing Veltrane again puts it back."),
              std::string::npos)
        << server.err;

    options.argv = {program.string(), "--version"};
    core::RunResult version = core::run_process(options, 120s);
    EXPECT_EQ(version.status.code, 0);
    EXPECT_EQ(version.out, "Veltrane 0.4.0\n");
}
#endif

}  // namespace
}  // namespace corvane
