#include "cli/main.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cli/command_line.hpp"
#include "cli/console.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "cli/window.hpp"
#include "core/branding.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "store/sheets.hpp"

namespace corvane::cli {

namespace {

State* g_state = nullptr;

// The commands that only show what is kept. On a data folder that cannot
// be written they run with nothing logged to a file and the database
// opened only for reading; every other command is refused there.
constexpr std::string_view VIEWS[] = {
    "status", "about",       "logs",   "statements",  "runs",        "runs list",      "runs show",
    "checks", "checks show", "review", "review list", "review show", "categories show"};

struct RootOptions {
    std::optional<std::string> home;
    bool verbose = false;
    std::optional<std::string> client;
};

// Runs the root steps, then the command, inside the client's keychain
// scope. The State is closed, and then the scope left, however the command
// ends.
int run_command(Tree& tree, const RootOptions& root, std::vector<std::string> rest,
                bool had_standard_error) {
    // 1-2: the data folder, and whether it is an office. An empty --home
    // (a variable of a script that was never set) must not quietly mean
    // the usual data folder.
    if (root.home && root.home->empty())
        throw core::ConfigError(
            "--home names no folder. Name one, or leave --home out to use the usual data "
            "folder.");
    std::optional<std::filesystem::path> given;
    if (root.home)
        given = *root.home;
    core::Home base = core::Home::resolve(given);
    if (root.client && !root.client->empty() && !office::Office(base.root()).exists())
        throw office::OfficeError(std::string(office::ONE_REGISTER) +
                                  " So --client does not apply here.");
    work::Chosen picked = work::choose(base, root.client);
    if (picked.office)
        err("Client: " + picked.client.name());

    std::optional<core::keychain::ScopeGuard> scope;
    State state(std::move(picked));
    const bool writable = core::can_write_in(state.home().root());
    if (writable) {
        state.home().ensure();
        core::logging::configure(state.home().logs_dir(), root.verbose, had_standard_error);
    } else {
        core::logging::configure_without_file(root.verbose, had_standard_error);
    }
    scope.emplace(state.client().scope());

    struct Current {
        explicit Current(State& s) { g_state = &s; }
        ~Current() { g_state = nullptr; }
    } current(state);

    std::reverse(rest.begin(), rest.end());  // the parser takes them last first
    try {
        tree.app->parse(rest);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() != 0)
            return refuse_parse(*tree.app, e);
        std::ostringstream shown;
        std::ostringstream problems;
        tree.app->exit(e, shown, problems);
        out_text(shown.str());
        err_text(problems.str());
        return 0;
    }

    CLI::App* chosen = tree.app.get();
    while (!chosen->get_subcommands().empty())
        chosen = chosen->get_subcommands().front();
    if (auto group = tree.groups.find(chosen);
        group != tree.groups.end() && group->second == Alone::help) {
        out_text(chosen->help());
        return 0;
    }
    if (!writable) {
        const std::string path = command_path(*chosen);
        if (std::find(std::begin(VIEWS), std::end(VIEWS), path) == std::end(VIEWS))
            throw core::ConfigError("The data folder " + state.home().root().string() +
                                    " is read-only, and 'corvane " + path +
                                    "' needs to write to it.");
        state.read_only();
    }
    auto body = tree.bodies.find(chosen);
    if (body == tree.bodies.end() || !body->second)
        throw std::logic_error("a command without a body was chosen");
    return body->second();
}

int run_line(const std::vector<std::string>& args, bool had_standard_error) {
    RootOptions root;
    std::size_t i = 0;
    auto value_of = [&](std::string_view option, std::optional<std::string>& into) -> bool {
        const std::string& arg = args[i];
        if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0 &&
            arg[option.size()] == '=') {
            into = arg.substr(option.size() + 1);
            return true;
        }
        if (i + 1 >= args.size())
            return false;
        into = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-' || arg == "-")
            break;
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--version") {
            out(std::string(core::PRODUCT_NAME) + " " + core::VERSION);
            return 0;
        }
        if (arg == "-h" || arg == "--help") {
            out_text(build_tree().app->help());
            return 0;
        }
        if (arg == "-v" || arg == "--verbose") {
            root.verbose = true;
        } else if (arg == "--home" || arg.rfind("--home=", 0) == 0) {
            if (!value_of("--home", root.home))
                return refuse_missing_value("--home");
        } else if (arg == "--client" || arg.rfind("--client=", 0) == 0) {
            if (!value_of("--client", root.client))
                return refuse_missing_value("--client");
        } else {
            return refuse_root_option(*build_tree().app, arg);
        }
    }
    if (args.empty()) {
        out_text(build_tree().app->help());
        return 0;
    }
    if (i >= args.size())
        return refuse_missing_command();
    const std::string& name = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    Tree tree = build_tree_for(rest);
    if (std::find(tree.top_level.begin(), tree.top_level.end(), name) == tree.top_level.end())
        return refuse_command_name(*build_tree().app, name);

    try {
        return run_command(tree, root, std::move(rest), had_standard_error);
    } catch (const core::interrupt::Interrupted&) {
        err();
        err(core::interrupt::ABORTED);
        return 1;
    } catch (const Abort&) {
        err(core::interrupt::ABORTED);
        return 1;
    } catch (const std::exception& e) {
        if (is_known_error(e)) {
            err("Error: " + core::logging::shown_sentence(e));
            return 2;
        }
        // Not a refusal: what failed, in plain words, then the trace.
        err("Error: " + core::logging::redact(core::plain_failure(e)));
        err(core::logging::redact(core::logging::describe_exception(e)));
        return 1;
    }
}

}  // namespace

std::string root_help_text() {
    return std::string(core::PRODUCT_NAME) +
           ": pulls PDF attachments out of an inbox and turns them into data.";
}

State& state() {
    if (!g_state)
        throw std::logic_error("no command is running");
    return *g_state;
}

bool google_in_build() {
    static const bool carried = store::sheets::carries_client();
    return carried;
}

bool is_known_error(const std::exception& error) {
    return work::is_refusal(error);
}

bool claim_standard_descriptors() {
    bool had_standard_error = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == 2)
            had_standard_error = false;
        // The lowest free descriptor is this one, as those below it are open.
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
    return had_standard_error;
}

int run(int argc, char** argv, bool had_standard_error) {
    if (int code = 0; parser::serve_if_worker(argc, argv, code))
        return code;
    set_console_locale();
    // A console or pipe that has gone away gives a failed write, never a
    // signal that ends the command.
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) gives a failed write (EFBIG) that the
    // command reports, never a signal that ends it without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    core::interrupt::install();
    std::vector<std::string> args(argv + 1, argv + argc);
    const int code = run_line(args, had_standard_error);
    // A report cut short by a full disk must not look like a whole one.
    if (const int why = standard_output_error()) {
        err("Error: Could not write to standard output: " + std::generic_category().message(why) +
            ".");
        return 1;
    }
    return code;
}

}  // namespace corvane::cli
