#include "cli/main.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sstream>
#include <stdexcept>

#include "cli/console.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "cli/window.hpp"
#include "connectors/claude.hpp"
#include "connectors/imap.hpp"
#include "core/branding.hpp"
#include "core/interrupt.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "extractor/categories.hpp"
#include "extractor/review.hpp"
#include "quilden/approval.hpp"
#include "quilden/banking.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/payments.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/migrations.hpp"
#include "store/sheets.hpp"
#include "upgrade/plan.hpp"

namespace corvane::cli {

namespace {

State* g_state = nullptr;

template <typename T>
bool is_kind(const std::exception& e) {
    return dynamic_cast<const T*>(&e) != nullptr;
}

struct KnownKind {
    std::string_view name;
    bool (*matches)(const std::exception&);
};

// The kinds a command reports as one line, in the order they are tried. A
// kind derived from one of them is known too. A plain UserError is not:
// ClientNotChosen, for one, is a fault of the program and shows its trace.
const std::vector<KnownKind>& known_kinds() {
    static const std::vector<KnownKind> kinds{
        {"ConfigError", is_kind<core::ConfigError>},
        {"KeychainError", is_kind<core::keychain::KeychainError>},
        {"ReviewError", is_kind<extractor::review::ReviewError>},
        {"SheetsError", is_kind<store::sheets::SheetsError>},
        {"ClaudeError", is_kind<connectors::claude::ClaudeError>},
        // The only kinds of ImapError on the list: a plain one is a fault.
        {"MicrosoftError", is_kind<connectors::MicrosoftError>},
        {"RegisterError", is_kind<quilden::RegisterError>},
        {"BankDetailsError", is_kind<quilden::BankDetailsError>},
        {"PaymentFileError", is_kind<quilden::payments::PaymentFileError>},
        {"ApprovalError", is_kind<quilden::ApprovalError>},
        {"KeyFileError", is_kind<quilden::KeyFileError>},
        {"RegisterLocked", is_kind<quilden::RegisterLocked>},
        {"OfficeError", is_kind<office::OfficeError>},
        {"Busy", is_kind<core::Busy>},
        {"CategoryError", is_kind<extractor::categories::CategoryError>},
        {"AppError", is_kind<AppError>},
    };
    return kinds;
}

// A bad command line, worded the way the parser words its own refusals.
int refuse_command_line(std::string_view sentence) {
    err("Usage: corvane [OPTIONS] COMMAND [ARGS]...");
    err("Try 'corvane --help' for help.");
    err();
    err("Error: " + std::string(sentence));
    return 2;
}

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
    // 1-2: the data folder, and whether it is an office.
    std::optional<std::filesystem::path> given;
    if (root.home && !root.home->empty())
        given = *root.home;
    core::Home base = core::Home::resolve(given);
    office::Office office(base.root());
    const bool client_given = root.client && !root.client->empty();
    std::optional<office::Client> client;
    std::optional<office::Office> in_office;
    if (office.exists()) {
        client = client_given ? office.find(*root.client) : office.active();
        in_office = office;
        err("Client: " + client->name());
    } else {
        if (client_given)
            throw office::OfficeError(std::string(office::ONE_REGISTER) +
                                      " So --client does not apply here.");
        client = office::Client::single_folder(base);
    }

    std::optional<core::keychain::ScopeGuard> scope;
    State state(client->home(), *client, in_office);
    state.home().ensure();
    core::logging::configure(state.home().logs_dir(), root.verbose, had_standard_error);
    scope.emplace(client->scope());

    struct Current {
        explicit Current(State& s) { g_state = &s; }
        ~Current() { g_state = nullptr; }
    } current(state);

    std::reverse(rest.begin(), rest.end());  // the parser takes them last first
    try {
        tree.app->parse(rest);
    } catch (const CLI::ParseError& e) {
        std::ostringstream shown;
        std::ostringstream problems;
        int code = tree.app->exit(e, shown, problems);
        out_text(shown.str());
        err_text(problems.str());
        return code == 0 ? 0 : 2;
    }

    CLI::App* chosen = tree.app.get();
    while (!chosen->get_subcommands().empty())
        chosen = chosen->get_subcommands().front();
    if (auto group = tree.groups.find(chosen);
        group != tree.groups.end() && group->second == Alone::help) {
        out_text(chosen->help());
        return 0;
    }
    auto body = tree.bodies.find(chosen);
    if (body == tree.bodies.end() || !body->second)
        throw std::logic_error("a command without a body was chosen");
    return body->second();
}

int run_line(Tree& tree, const std::vector<std::string>& args, bool had_standard_error) {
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
            out_text(tree.app->help());
            return 0;
        }
        if (arg == "-v" || arg == "--verbose") {
            root.verbose = true;
        } else if (arg == "--home" || arg.rfind("--home=", 0) == 0) {
            if (!value_of("--home", root.home))
                return refuse_command_line("Option '--home' requires an argument.");
        } else if (arg == "--client" || arg.rfind("--client=", 0) == 0) {
            if (!value_of("--client", root.client))
                return refuse_command_line("Option '--client' requires an argument.");
        } else {
            return refuse_command_line("No such option: " + arg);
        }
    }
    if (args.empty()) {
        out_text(tree.app->help());
        return 0;
    }
    if (i >= args.size())
        return refuse_command_line("Missing command.");
    const std::string& name = args[i];
    if (std::find(tree.top_level.begin(), tree.top_level.end(), name) == tree.top_level.end())
        return refuse_command_line("No such command '" + name + "'.");

    std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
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
        err(core::logging::redact(core::logging::describe_exception(e)));
        return 1;
    }
}

}  // namespace

std::string root_help_text() {
    return std::string(core::PRODUCT_NAME) +
           ": pulls PDF attachments out of an inbox and turns them into data.";
}

// ---- State ----

State::State(core::Home home, office::Client client, std::optional<office::Office> office)
    : m_home(std::move(home)), m_client(std::move(client)), m_office(std::move(office)) {}

State::~State() {
    close();
}

core::AppConfig& State::config() {
    if (!m_config)
        m_config = core::config::load(m_home.config_path());
    return *m_config;
}

void State::save_config() {
    core::config::save(config(), m_home.config_path());
}

void State::reload() {
    m_config.reset();
}

const store::SessionFactory& State::sessions() {
    if (!m_sessions) {
        // Commands that take no lock would otherwise write into a register
        // while it moves, or make a fresh empty one where it was.
        if (std::optional<std::string> holder = upgrade::under_way(m_home))
            throw core::Busy(core::busy_sentence(*holder));
        m_sessions = store::open_database(config(), m_home);
    }
    return *m_sessions;
}

void State::close() {
    if (!m_sessions)
        return;
    try {
        m_sessions->dispose();
    } catch (const std::exception&) {
        // The process is ending the command; the connections go with it.
    }
    m_sessions.reset();
}

State& state() {
    if (!g_state)
        throw std::logic_error("no command is running");
    return *g_state;
}

parser::ParserWorker make_parser(const core::AppConfig& config) {
#ifdef CORVANE_SANITIZED
    // A sanitizer reserves terabytes of address space for its shadow memory,
    // so no child of a sanitized build starts under a ceiling of gigabytes:
    // such builds (the test runs) lift it above that reservation.
    return parser::ParserWorker(
        parser::WorkerLimits(config.limits.parse_timeout_seconds, 64 << 20));
#else
    return parser::worker_for(config);
#endif
}

bool google_in_build() {
    static const bool carried = store::sheets::carries_client();
    return carried;
}

bool is_known_error(const std::exception& error) {
    for (const KnownKind& kind : known_kinds())
        if (kind.matches(error))
            return true;
    return false;
}

std::vector<std::string_view> known_error_names() {
    std::vector<std::string_view> names;
    for (const KnownKind& kind : known_kinds())
        names.push_back(kind.name);
    return names;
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
    store::set_send_back_waiting(quilden::send_back_waiting);
    set_console_locale();
    // A console or pipe that has gone away gives a failed write, never a
    // signal that ends the command.
    std::signal(SIGPIPE, SIG_IGN);
    core::interrupt::install();
    Tree tree = build_tree();
    std::vector<std::string> args(argv + 1, argv + argc);
    return run_line(tree, args, had_standard_error);
}

}  // namespace corvane::cli
