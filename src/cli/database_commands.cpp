// The `database` group: the built-in database, or a MySQL or PostgreSQL
// server whose password is kept in the keychain.
#include "cli/database_commands.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "store/connection.hpp"
#include "store/servers.hpp"

namespace corvane::cli {

int server_port(std::string_view kind, std::optional<int> given) {
    if (given && *given != 0)
        return *given;
    for (const store::ServerKind& server : store::SERVERS) {
        if (server.kind == kind)
            return server.default_port;
    }
    return 0;
}

namespace {

// The two wordings depend only on whether server_kind recognises the address in use; nothing is
// connected to or changed here.
int which_database() {
    State& s = state();
    std::string url = store::database_url(s.config(), s.home());
    const bool server = store::server_kind(url).has_value();
    out((server ? "A database server: " : "The built-in database: ") + store::describe(url));
    return 0;
}

// The parser writes straight into these fields, so their initial values are the real defaults. An
// absent port stays empty and server_port fills it in.
struct UseOptions {
    std::string kind, host, name, user;
    std::optional<int> port;
    std::string encryption = std::string(core::word(core::Encryption::full));
    std::string ca_file;
};

// Works in an order that keeps a bad attempt from changing anything: check the words, build the
// address, ask for the password, try the server, and only then keep it. An exception at any step
// leaves the later ones undone.
int use_server(const UseOptions& o) {
    std::optional<core::Encryption> encryption = core::from_word<core::Encryption>(o.encryption);
    if (!encryption)
        throw core::ConfigError("--encryption is one of " +
                                core::listed_words<core::Encryption>("", ", ") + ".");
    State& s = state();
    // A copy of the settings, so the encryption and certificate choices reach the saved ones only
    // through keep_server.
    core::DatabaseConfig tried = s.config().database;
    tried.encryption = *encryption;
    tried.ca_file = core::text::trim(o.ca_file);
    // Trimmed and lowercased because server_port compares the kind exactly: " MySQL " becomes
    // "mysql" and finds its port.
    const std::string kind = core::text::to_lower(core::text::trim(o.kind));
    const std::string url =
        store::server_url(kind, o.host, server_port(kind, o.port), o.name, o.user);

    Question asked{"Password, or nothing if it has none", std::string()};
    asked.hidden = true;
    asked.show_default = false;
    std::string typed = ask(asked);
    std::optional<std::string> password;
    // An empty answer leaves `password` without a value, which is not the same as an empty
    // password. The typed text is registered as a secret before the move, because `typed` no
    // longer holds it afterwards.
    if (!typed.empty()) {
        core::logging::register_secret(typed);
        password = std::move(typed);
    }
    {
        // Taken only after the question is answered, so a prompt left waiting does not hold up
        // other commands that need the lock. It covers both the trial and the saving.
        core::HeldLock lock = core::hold(s.home(), "database use");
        // The return value is not looked at, so only an exception from here stops keep_server from
        // running.
        store::try_server(url, password, true, tried, s.home());
        store::keep_server(s.config(), s.home(), url, password, tried);
    }
    out("Using " + store::describe(url) + " from now on.");
    out("Documents already read are not copied there. They stay in the built-in database, which "
        "'corvane database built-in' goes back to.");
    return 0;
}

// Forgets the server while holding the same kind of lock as use_server, and lets go of it before
// reporting.
int built_in() {
    State& s = state();
    {
        core::HeldLock lock = core::hold(s.home(), "database built-in");
        store::forget_server(s.config(), s.home());
    }
    out("Using the built-in database again. Any saved database password was deleted from the "
        "keychain.");
    return 0;
}

}  // namespace

void add_database_group(Tree& tree) {
    CLI::App* group = add_group(
        tree, "database",
        "Use a MySQL or PostgreSQL server instead of the built-in database, or go back to it.",
        Alone::listing, which_database);
    // The options point into this object and the callback holds a share of it, so it outlives this
    // function. The parser fills it before use_server reads it.
    auto use = std::make_shared<UseOptions>();
    CLI::App* c = add_command(tree, *group, "use",
                              "Use a database server from now on. Its password is asked for, and "
                              "kept in the system keychain.",
                              [use] { return use_server(*use); });
    c->add_option("KIND", use->kind, "mysql or postgresql.")->required();
    c->add_option("HOST", use->host, "The server's address.")->required();
    c->add_option("NAME", use->name, "The database on the server.")->required();
    c->add_option("USER", use->user, "The user to connect as.")->required();
    c->add_option("--port", use->port, "Without it, the usual port for that kind of server.");
    // default_str only sets what the help page shows; the value used comes from UseOptions, so the
    // two have to be changed together.
    c->add_option("--encryption", use->encryption,
                  "full checks the server's certificate and its name, certificate the "
                  "certificate only, and off sends everything unencrypted. A server on this "
                  "computer is never encrypted.")
        ->default_str(std::string(core::word(core::Encryption::full)));
    c->add_option("--ca-file", use->ca_file,
                  "The certificate of the authority that signed the server's, if the system does "
                  "not trust it.")
        ->type_name("PATH");
    add_command(tree, *group, "built-in",
                "Go back to the built-in database, which still holds what it held before.",
                built_in);
}

}  // namespace corvane::cli
