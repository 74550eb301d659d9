// The command frame, through the built program: root options, root steps,
// known errors and exit codes.
#include "cli/main.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <map>

#include "app/launch.hpp"
#include "cli/console.hpp"
#include "cli/console_process.hpp"
#include "cli/tree.hpp"
#include "cli/window.hpp"
#include "connectors/claude.hpp"
#include "connectors/imap.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "extractor/categories.hpp"
#include "extractor/review.hpp"
#include "extractor/templates.hpp"
#include "office/office.hpp"
#include "quilden/sealing.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// An office with one client, "Acme Ltd", written as the office keeps it.
void make_office(const fs::path& root) {
    write_file(root / "office.toml",
               "active = \"1a2b3c4d\"\n\n[[clients]]\nid = \"1a2b3c4d\"\nname = \"Acme Ltd\"\n"
               "added = 2026-10-01\n");
    fs::create_directories(root / "clients" / "1a2b3c4d");
}

const std::string ONE_REGISTER_REFUSAL =
    "Error: " + std::string(office::ONE_REGISTER) + " So --client does not apply here.\n";

class FrameTest : public ::testing::Test {
protected:
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
};

TEST_F(FrameTest, RootOptionsAndNamesThatRefuseOrStopBeforeTheRootSteps) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out_has;  // empty: nothing on standard output
        std::string err_has;
    };
    const Case cases[] = {
        // --version is acted on at once.
        {{"--version"}, 0, "Veltrane 0.4.0\n", ""},
        {{"--home", "elsewhere", "--version", "parse"}, 0, "Veltrane 0.4.0\n", ""},
        // No arguments at all shows the help and runs nothing.
        {{}, 0, "Veltrane: pulls PDF attachments out of an inbox and turns them into data.", ""},
        {{"--help"}, 0, "parse", ""},
        // Root options with no command, unknown names and options: bad command lines.
        {{"--verbose"}, 2, "", "Error: Missing command."},
        {{"bogus"}, 2, "", "Error: No such command 'bogus'."},
        {{"--bogus", "parse"}, 2, "", "Error: No such option '--bogus'."},
        {{"--home"}, 2, "", "Error: Option '--home' requires an argument."},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run(c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, c.code) << line << r.err;
        if (c.out_has.empty())
            EXPECT_EQ(r.out, "") << line;
        else
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << line << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << line << r.err;
        EXPECT_FALSE(fs::exists(corvane.home())) << line << ": the data folder was made";
    }
}

// A mistyped word is named, with the nearest word the command knows when
// one is close, and the usage of the command it was given to follows.
TEST_F(FrameTest, AMistypedWordIsNamedThenTheUsageLines) {
    const std::string root_usage =
        "Usage: corvane [OPTIONS] COMMAND [ARGS]...\nTry 'corvane --help' for help.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;  // all of standard error
    };
    const Case cases[] = {
        // Before the root steps: the command's name and the root options.
        {{"stat"}, "Error: No such command 'stat'. Did you mean 'status'?\n" + root_usage},
        {{"sup"}, "Error: No such command 'sup'. Did you mean 'suppliers'?\n" + root_usage},
        {{"zzzz"}, "Error: No such command 'zzzz'.\n" + root_usage},
        {{"--verbos", "status"},
         "Error: No such option '--verbos'. Did you mean '--verbose'?\n" + root_usage},
        {{"-x", "status"}, "Error: No such option '-x'.\n" + root_usage},
        // Inside a group and a command, after the root steps.
        {{"inbox", "tset"},
         "Error: No such command 'inbox tset'. Did you mean 'inbox test'?\n"
         "Usage: corvane inbox [OPTIONS] [SUBCOMMAND]\nTry 'corvane inbox --help' for help.\n"},
        {{"payments", "chek"},
         "Error: No such command 'payments chek'. Did you mean 'payments check'?\n"
         "Usage: corvane payments [OPTIONS] SUBCOMMAND\n"
         "Try 'corvane payments --help' for help.\n"},
        {{"payments"},
         "Error: 'payments' needs a command: check, list, show.\n"
         "Usage: corvane payments [OPTIONS] SUBCOMMAND\n"
         "Try 'corvane payments --help' for help.\n"},
        {{"export", "fields", "--templat=Acme"},
         "Error: No such option '--templat' for 'export fields'. Did you mean '--template'?\n"
         "Usage: corvane export fields [OPTIONS]\n"
         "Try 'corvane export fields --help' for help.\n"},
        {{"status", "--frobnicate"},
         "Error: No such option '--frobnicate' for 'status'.\n"
         "Usage: corvane status [OPTIONS]\nTry 'corvane status --help' for help.\n"},
        {{"inbox", "test", "main", "other"},
         "Error: Unexpected argument 'other' for 'inbox test'.\n"
         "Usage: corvane inbox test [OPTIONS] NAME\n"
         "Try 'corvane inbox test --help' for help.\n"},
        {{"inspect"},
         "Error: FILE is required.\nUsage: corvane inspect [OPTIONS] FILE\n"
         "Try 'corvane inspect --help' for help.\n"},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run(c.args);
        EXPECT_EQ(r.code, 2) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

// Every command's help says what it does and what its options are for,
// and a group's help lists its commands, also when the group itself is
// hidden from the root's list.
TEST_F(FrameTest, HelpPagesSayWhatEachCommandAndOptionDoes) {
    struct Case {
        std::vector<std::string> args;
        std::string shows;
    };
    const Case cases[] = {
        {{"checks", "decide", "--help"},
         "Record what you decided about a document's alerts. It goes into the audit log.\n"},
        {{"password", "remove", "--help"}, "--sender TEXT               PDFs from this email"},
        {{"password", "remove", "--help"}, "or 'import' for any imported by hand."},
        {{"google", "--help"}, "  status                      Whether Google is connected"},
        {{"google", "--help"}, "  append                      Add new transactions"},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0] << " " << c.args[1];
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.shows << "\n" << r.out;
    }
}

TEST_F(FrameTest, ClientOutsideAnOfficeIsRefusedButAnEmptyOneIsNotGiven) {
    ConsoleResult refused = corvane.run({"--client", "Acme", "parse"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, ONE_REGISTER_REFUSAL);
    EXPECT_EQ(refused.out, "");

    ConsoleResult empty = corvane.run({"--client", "", "parse"});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(empty.out, "Nothing waiting to be read.\n");
    EXPECT_EQ(empty.err, "");
    // A data folder made by the first command, with its six folders.
    for (const char* folder : {"attachments", "parsed", "pictures", "templates", "exports", "logs"})
        EXPECT_TRUE(fs::is_directory(corvane.home() / folder)) << folder;
}

TEST_F(FrameTest, InAnOfficeTheClientIsNamedOnStandardErrorBeforeAnythingElse) {
    make_office(corvane.home());
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_starts;
    };
    const Case cases[] = {
        // The active client, and one named in other letter case.
        {{"parse"}, 0, "Client: Acme Ltd\n"},
        {{"--client", "ACME  ltd", "parse"}, 0, "Client: Acme Ltd\n"},
        {{"--client", "", "parse"}, 0, "Client: Acme Ltd\n"},
        // A command's own help comes after the root steps.
        {{"parse", "--help"}, 0, "Client: Acme Ltd\n"},
        // Unknown names inside a command are refused after them.
        {{"parse", "--bogus"}, 2, "Client: Acme Ltd\n"},
        {{"--client", "Nobody", "parse"},
         2,
         "Error: There is no client called Nobody. 'corvane clients list' names them.\n"},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back() << r.err;
        EXPECT_EQ(r.err.substr(0, c.err_starts.size()), c.err_starts) << r.err;
        EXPECT_EQ(r.out.find("Client:"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_directory(corvane.home() / "clients" / "1a2b3c4d" / "logs"));

    // A client's own folder is not a data folder on its own; --client is refused first.
    fs::path inside = corvane.home() / "clients" / "1a2b3c4d";
    ConsoleResult own = corvane.run({"--home", inside.string(), "parse"});
    EXPECT_EQ(own.code, 2);
    EXPECT_EQ(own.err, "Error: " + inside.string() +
                           " is a client's folder inside an office, so it is opened as that "
                           "client, not on its own.\n");
    ConsoleResult both = corvane.run({"--home", inside.string(), "--client", "Acme", "parse"});
    EXPECT_EQ(both.err, ONE_REGISTER_REFUSAL);
}

TEST_F(FrameTest, BrokenSettingsStopCommandsThatReadThemOnly) {
    write_file(corvane.home() / "config.toml", "[limits\n");
    ConsoleResult parse = corvane.run({"parse"});
    EXPECT_EQ(parse.code, 2);
    EXPECT_EQ(parse.err.rfind("Error: ", 0), 0u) << parse.err;
    EXPECT_EQ(corvane.run({"--version"}).code, 0);
    // The window needs no settings: its own refusal is what shows.
    corvane.env()["DISPLAY"] = std::nullopt;
    corvane.env()["WAYLAND_DISPLAY"] = std::nullopt;
    ConsoleResult app = corvane.run({"app"});
    EXPECT_EQ(app.code, 2);
    EXPECT_EQ(app.err, "Error: " + std::string(app::NO_DESKTOP) + "\n");
}

TEST_F(FrameTest, TheRunLockHeldElsewhereIsTheBusySentence) {
    core::Home home(corvane.home());
    home.ensure();
    core::HeldLock held = core::hold(home, "a test holding it");
    ConsoleResult r = corvane.run({"parse"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.rfind("Error: Another command (a test holding it, started ", 0), 0u) << r.err;
    EXPECT_NE(
        r.err.find(") is working in this home folder. Wait for it to finish, then try again."),
        std::string::npos);
}

TEST_F(FrameTest, WithStandardErrorClosedTheLogGetsOnlyLogLines) {
    ConsoleResult r = corvane.run_without_stderr({"parse"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Nothing waiting to be read.\n");
    std::ifstream log(corvane.home() / "logs" / "corvane.log");
    std::string line;
    int lines = 0;
    while (std::getline(log, line)) {
        ++lines;
        EXPECT_NE(line.find(" corvane"), std::string::npos) << "not a log line: " << line;
    }
    EXPECT_GT(lines, 0);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(corvane.home() / "logs"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"corvane.log"});
}

// Every help page under `app`, by its command path.
void collect_help(const CLI::App& app, const std::string& path,
                  std::map<std::string, std::string>& pages) {
    pages[path] = app.help();
    for (const CLI::App* sub : app.get_subcommands({}))
        collect_help(*sub, path + " " + sub->get_name(), pages);
}

// A command line builds only the part of the tree its command needs, and
// that part must be the whole tree's to the letter.
TEST(CommandTree, EachCommandAloneIsAsTheWholeTreeHasIt) {
    const cli::Tree whole = cli::build_tree();
    ASSERT_FALSE(whole.top_level.empty());
    for (const std::string& name : whole.top_level) {
        SCOPED_TRACE(name);
        const cli::Tree alone = cli::build_tree_for({name, "--flag", "value"});
        EXPECT_EQ(alone.top_level, std::vector<std::string>{name});
        std::map<std::string, std::string> expected, built;
        collect_help(*whole.app->get_subcommand(name), name, expected);
        collect_help(*alone.app->get_subcommand(name), name, built);
        EXPECT_EQ(built, expected);
        EXPECT_EQ(alone.bodies.size(),
                  std::count_if(whole.bodies.begin(), whole.bodies.end(), [&](const auto& body) {
                      for (const CLI::App* at = body.first; at; at = at->get_parent())
                          if (at->get_parent() == whole.app.get())
                              return at->get_name() == name;
                      return false;
                  }));
    }
    // A later word naming another command: the parser may read it as one.
    EXPECT_EQ(cli::build_tree_for({"status", "run"}).top_level, whole.top_level);
    EXPECT_TRUE(cli::build_tree_for({"stauts"}).top_level.empty());
}

TEST(KnownErrors, TheKindsShownAsOneLine) {
    EXPECT_TRUE(cli::is_known_error(core::ConfigError("x")));
    EXPECT_TRUE(cli::is_known_error(core::keychain::KeychainError("x")));
    EXPECT_TRUE(cli::is_known_error(office::OfficeError("x")));
    EXPECT_TRUE(cli::is_known_error(core::Busy("x")));
    EXPECT_TRUE(cli::is_known_error(cli::AppError("x")));
    EXPECT_TRUE(cli::is_known_error(extractor::review::ReviewError("x")));
    EXPECT_TRUE(cli::is_known_error(extractor::categories::CategoryError("x")));
    EXPECT_TRUE(cli::is_known_error(connectors::claude::NoSuchModel("x")));
    EXPECT_TRUE(cli::is_known_error(connectors::SignInNeeded("x")));
    EXPECT_TRUE(cli::is_known_error(quilden::ClientMismatch()));
    // Of the mailbox errors only the Microsoft sign-in's are refusals to show.
    EXPECT_FALSE(cli::is_known_error(connectors::ImapError("x")));
    EXPECT_FALSE(cli::is_known_error(connectors::ImapLoginError("x")));
    EXPECT_FALSE(cli::is_known_error(extractor::TemplateError("x")));
    // A fault of the program, not a refusal: its trace is shown.
    EXPECT_FALSE(cli::is_known_error(core::keychain::ClientNotChosen()));
    EXPECT_FALSE(cli::is_known_error(std::runtime_error("x")));
}

TEST(ConsoleText, CharactersTheConsoleCannotShowBecomeQuestionMarks) {
    struct Case {
        std::string text, codeset, shown;
    };
    const Case cases[] = {
        {"\xc2\xa3"
         "12.50",
         "UTF-8",
         "\xc2\xa3"
         "12.50"},
        {"\xc2\xa3"
         "12.50",
         "ANSI_X3.4-1968", "?12.50"},
        {"\xc2\xa3"
         "12.50",
         "ISO-8859-1",
         "\xa3"
         "12.50"},
        {"caf\xc3\xa9 \xe2\x82\xac", "ISO-8859-1", "caf\xe9 ?"},
        // Bytes that are not UTF-8 are shown as "?" under any set.
        {"a\xff"
         "b\xc3",
         "UTF-8", "a?b?"},
        {"\xed\xa0\x80", "UTF-8", "???"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::for_console(c.text, c.codeset), c.shown) << c.codeset << " " << c.text;
}

}  // namespace
}  // namespace corvane::test
