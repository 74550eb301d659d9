/*
 * Takes the window program from its command line to its exit code, with the desktop passed in as
 * an interface. main first lets a parser worker take over the process, then settles which data
 * folder to use, offering the upgrade when there is no office, and only then prepares the folder,
 * sets up the log inside it and opens the window. Failures on that path are told through tell and
 * give exit code 1. The other functions work out the file names, titles, theme and dropped paths
 * that the window needs.
 */
#include "app/launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "parser/worker.hpp"
#include "upgrade/run.hpp"

namespace corvane::app {

namespace {

const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("app.launch");
    return logger;
}

// Compares ranges directly, so the locale plays no part and the bytes of a non-ASCII UTF-8
// character simply give false.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The path of a file: URI of this computer, percent-decoded; none for any
// other URI, a bad escape, or a decoded NUL.
std::optional<std::string> local_file_path(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), uri.begin(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); }))
        return std::nullopt;
    uri.remove_prefix(scheme.size());
    const std::size_t slash = uri.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    if (!host.empty() && host != "localhost")
        return std::nullopt;
    uri.remove_prefix(slash);
    // Cut before decoding, so an escaped mark stays in the name: "/a%23b" becomes "/a#b", but
    // "/a#b" becomes "/a". When neither mark is found both searches give npos, and the whole path
    // is kept.
    uri = uri.substr(0, std::min(uri.find('?'), uri.find('#')));
    std::optional<std::string> path = core::text::percent_decode(uri);
    // System calls would end the path at a NUL and so reach a different file.
    if (!path || path->find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

// The sentence of a failure to open the data folder.
std::string folder_sentence(const std::exception& error) {
    // Built from the path and the system's message, giving for example "/data: Permission denied."
    // in place of the library's longer what() text.
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string sentence = fs->code().message();
        if (!fs->path1().empty())
            sentence = fs->path1().string() + ": " + sentence;
        return sentence + ".";
    }
    return error.what();
}

}  // namespace

std::string_view background(std::string_view theme) {
    for (const auto& [name, colour] : BACKGROUNDS)
        if (name == theme)
            return colour;
    // The fallback is the first entry, so light must stay first in BACKGROUNDS.
    return BACKGROUNDS[0].second;
}

std::string_view no_engine(core::Platform platform) {
    return platform == core::Platform::windows ? NO_ENGINE : NO_ENGINE_HERE;
}

std::string could_not_open(const std::filesystem::path& logs) {
    return "Veltrane could not open. The log in " + logs.string() + " says why.";
}

std::string declined_marker(std::chrono::year_month_day day) {
    // The widths pad with zeros, so month 3 and day 7 are written 03-07.
    return fmt::format(
        "Keeping clients apart was declined on {:04}-{:02}-{:02}. 'corvane clients upgrade' starts "
        "it at any time.\n",
        static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
        static_cast<unsigned>(day.day()));
}

std::string upgrade_question(const upgrade::Plan& plan) {
    return "Veltrane can now keep a separate register for each client you look after.\n\n"
           "To start, it will back up everything to:\n" +
           plan.backup.string() +
           "\n\n"
           "and make your register the first client, called " +
           plan.name +
           ". You can rename it, and add your other clients, once the window opens.\n\n"
           "Nothing is deleted, and the upgrade can be undone. Upgrade now?";
}

std::string key_file_name(const office::Client& client) {
    if (!client.id())
        return "corvane-register.key";
    std::string reduced;
    // A run of other characters is remembered as one gap and written as a hyphen only when another
    // letter or digit follows, so none leads or trails: " A & B (UK)" gives "A-B-UK".
    bool gap = false;
    for (char c : client.name()) {
        if (ascii_alnum(c)) {
            if (gap && !reduced.empty())
                reduced += '-';
            reduced += c;
            gap = false;
        } else {
            gap = true;
        }
    }
    return "corvane-register-" + (reduced.empty() ? std::string("client") : reduced) + ".key";
}

std::string window_title(const office::Client& client) {
    if (!client.id())
        return TITLE;
    return client.name() + " | " + TITLE;
}

std::string key_file_name(const AppContext& context) {
    return key_file_name(context.client());
}

std::string window_title(const AppContext& context) {
    return window_title(context.client());
}

std::string starting_theme(const AppContext& context) {
    return starting_theme([&context] { return context.config(); });
}

std::string starting_theme(const std::function<core::AppConfig()>& read_config) {
    // Starting from system lets a failed read fall through to the system's own setting below.
    core::Theme theme = core::Theme::system;
    try {
        theme = read_config().appearance.theme;
    } catch (const std::exception& e) {
        log().info("The settings could not be read for the window's theme: {}", e.what());
    }
    if (theme == core::Theme::system)
        theme = system_prefers_dark() ? core::Theme::dark : core::Theme::light;
    return theme == core::Theme::dark ? "dark" : "light";
}

bool display_named(const core::EnvLookup& env) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const std::optional<std::string> value = env(name);
        if (value && !value->empty())
            return true;
    }
    return false;
}

bool same_origin(std::string_view uri, std::string_view origin) {
    if (origin.empty() || uri.substr(0, origin.size()) != origin)
        return false;
    // The character after the prefix must end the origin. Otherwise an origin with port 80 would
    // also accept port 8080, where the next character is "8".
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

std::vector<std::filesystem::path> dropped_paths(const std::vector<std::string>& uris) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& uri : uris) {
        const std::optional<std::string> text = local_file_path(uri);
        if (!text)
            continue;
        std::filesystem::path path = std::filesystem::path(*text).lexically_normal();
        // "/a/b/" has no file name after normalising, so its parent "/a/b" is taken and compares
        // equal to the same folder dropped without the slash. The root is left alone.
        if (!path.has_filename() && path.has_parent_path() && path != path.root_path())
            path = path.parent_path();  // a folder named with its trailing slash
        std::error_code error;
        // With an error code the test does not throw, and a path that cannot be examined is
        // skipped like a missing one.
        if (!std::filesystem::exists(path, error) || error)
            continue;
        if (std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(path);
    }
    return paths;
}

void import_dropped(AppContext& context, const std::vector<std::filesystem::path>& paths) {
    if (paths.empty())
        return;
    try {
        // Busy is caught inside in_use, so the refusal is recorded while the same client is still
        // in use; the outer catch takes every other standard exception.
        context.in_use([&](const office::Client&) {
            try {
                context.start_import(paths);
            } catch (const Busy& busy) {
                context.jobs().refuse("import", busy.what());
            }
        });
    } catch (const std::exception& e) {
        log().exception("The dropped files could not be imported", e);
    }
}

void tell(Desktop& desktop, std::string_view message) {
    if (core::logging::has_standard_error()) {
        // A string_view need not end in a NUL, so its length is passed along.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
    }
    desktop.warn(message);
}

void offer_clients(const core::Home& home, Desktop& desktop) {
    // The marker's presence alone settles it; its text is not read.
    if (std::filesystem::exists(home.clients_declined_path()))
        return;
    upgrade::Plan plan;
    try {
        plan = upgrade::plan(home.root());
    } catch (const core::ConfigError& e) {
        log().info("The upgrade to clients was not offered: {}", e.what());
        return;
    } catch (const core::keychain::KeychainError& e) {
        log().info("The upgrade to clients was not offered: {}", e.what());
        return;
    }
    // Returns without writing the marker, so a later start can make the offer again.
    if (plan.problem)
        return;
    if (!desktop.ask(upgrade_question(plan))) {
        // Failing to keep the answer is only logged, and start-up goes on.
        try {
            core::write_file_atomic(home.clients_declined_path(),
                                    declined_marker(upgrade::local_today()));
        } catch (const std::exception& e) {
            log().warning("{}: {}", DECLINE_NOT_KEPT, e.what());
        }
        return;
    }
    try {
        // A failure caught here is told and then returns to main, which looks again for an office
        // and carries on with what it finds.
        upgrade::run(home.root(), plan.name);
    } catch (const core::UserError& e) {
        tell(desktop, UPGRADE_FAILED + std::string(e.what()));
    } catch (const std::system_error& e) {
        tell(desktop, UPGRADE_FAILED + std::string(e.what()));
    }
}

int main(int argc, char** argv, Desktop& desktop) {
    // Comes before all else, so a worker process neither opens the data folder nor shows a window.
    if (int code = 0; parser::serve_if_worker(argc, argv, code))
        return code;

    // Declared outside the first try because the second one still needs them.
    std::optional<core::Home> home;
    std::optional<office::Client> client;
    std::optional<office::Office> office;
    try {
        const core::Home base = core::Home::resolve();
        office::Office found(base.root());
        if (!found.exists())
            offer_clients(base, desktop);
        // Asked again because the offer above may just have made the office.
        if (found.exists()) {
            client = found.active();
            office = found;
        } else {
            client = office::Client::single_folder(base);
        }
        home = client->home();
        // The folder must be ready before the log is configured inside it.
        home->ensure();
        // Started from its icon there is no console: the log file alone.
        core::logging::configure(home->logs_dir(), false, false);
    } catch (const office::OfficeError& e) {
        tell(desktop, DATA_FOLDER_FAILED + folder_sentence(e));
        return 1;
    } catch (const core::ConfigError& e) {
        // Something other than a folder where the data folder must be.
        tell(desktop, DATA_FOLDER_FAILED + folder_sentence(e));
        return 1;
    } catch (const std::system_error& e) {
        tell(desktop, DATA_FOLDER_FAILED + folder_sentence(e));
        return 1;
    }

    try {
        // An office passes its client and itself; a single data folder passes neither.
        if (office)
            desktop.open_window(*home, client, office);
        else
            desktop.open_window(*home, std::nullopt, std::nullopt);
    } catch (const AppError& e) {
        tell(desktop, e.what());
        return 1;
    } catch (const std::exception& e) {
        // An AppError carries a sentence fit to show; any other failure goes to the log, and the
        // box names the log's folder.
        log().exception(OPEN_FAILED, e);
        tell(desktop, could_not_open(home->logs_dir()));
        return 1;
    }
    return 0;
}

}  // namespace corvane::app
