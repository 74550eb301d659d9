// The `password` group: passwords that open protected PDFs, kept in the
// keychain; the database keeps only what each is for.
#include <algorithm>
#include <memory>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "core/logging.hpp"
#include "parser/passwords.hpp"

namespace corvane::cli {

namespace {

namespace passwords = parser::passwords;

// An option left out stays empty, so scope_of can tell which were given.
struct ScopeOptions {
    std::optional<std::string> sender, domain, inbox, folder;
};

// `check_settings` is true for adding only. Removing skips the lookup, so a password saved for an
// inbox or folder no longer in the settings can still be deleted.
passwords::Scope scope_of(const ScopeOptions& o, bool check_settings) {
    std::vector<std::pair<std::string, std::string>> given;
    // An option with an empty value counts as not given: an empty --sender with --domain
    // example.com leaves one entry, the domain. The pairs hold pointers, hence the double
    // dereference.
    for (const auto& [kind, value] :
         {std::pair{"sender", &o.sender}, std::pair{"domain", &o.domain},
          std::pair{"inbox", &o.inbox}, std::pair{"folder", &o.folder}})
        if (*value && !(*value)->empty())
            given.emplace_back(kind, **value);
    // Refuses none as well as two or more.
    if (given.size() != 1)
        throw core::ConfigError("Give exactly one of --sender, --domain, --inbox or --folder.");
    passwords::Scope scope = passwords::make_scope(given[0].first, given[0].second);
    if (check_settings) {
        State& s = state();
        if (scope.kind() == "inbox")
            s.config().get_inbox(scope.value());
        else if (scope.kind() == "folder" && scope.value() != core::HAND_IMPORT)
            s.config().get_watch_folder(scope.value());
    }
    return scope;
}

int add_password(const ScopeOptions& o) {
    State& s = state();
    // Made before the password is asked for, so a wrong option is refused before anything secret
    // is typed.
    passwords::Scope scope = scope_of(o, true);
    std::string password = ask_secret("Password for PDFs from " + scope.text(), true);
    // Comes before saving, so an error on the way to the keychain can be logged with the password
    // redacted.
    core::logging::register_secret(password);
    passwords::save(s.sessions(), scope, password);
    out("Saved in the system keychain for " + scope.text() +
        ". Run 'corvane parse --retry' to open any files that were skipped.");
    return 0;
}

int list_passwords() {
    std::vector<passwords::Scope> scopes = passwords::saved_scopes(state().sessions());
    if (scopes.empty()) {
        out("No PDF passwords are saved.");
        return 0;
    }
    // Sorted by label while text() is printed, so the printed lines need not look alphabetical.
    std::sort(scopes.begin(), scopes.end(),
              [](const auto& a, const auto& b) { return a.label() < b.label(); });
    for (const passwords::Scope& scope : scopes)
        out(scope.text());
    return 0;
}

// Gives 0 whether or not a password was there, so a script can repeat the removal.
int remove_password(const ScopeOptions& o) {
    passwords::Scope scope = scope_of(o, false);
    if (passwords::remove(state().sessions(), scope))
        out("Removed the password saved for " + scope.text() + ".");
    else
        out("No password was saved for " + scope.text() + ".");
    return 0;
}

// The options are bound to the fields of `o` by reference and filled in while parsing, so `o` must
// live until the command has run.
void scope_options(CLI::App* command, ScopeOptions& o) {
    command->add_option("--sender", o.sender, "PDFs from this email address.");
    command->add_option("--domain", o.domain, "PDFs from any address at this domain.");
    command->add_option("--inbox", o.inbox, "PDFs arriving in this inbox.");
    command->add_option(
        "--folder", o.folder,
        "PDFs imported from this watched folder, or 'import' for any imported by hand.");
}

}  // namespace

void add_password_group(Tree& tree) {
    CLI::App* group = add_group(tree, "password",
                                "Save, list or remove passwords for protected PDFs.", Alone::help);
    // The lambda shares ownership, which keeps the bound fields alive after this function returns.
    // `remove` gets a separate set below.
    auto added = std::make_shared<ScopeOptions>();
    CLI::App* add = add_command(
        tree, *group, "add",
        "Save the password that opens protected PDFs from a sender, a domain, an inbox or a "
        "folder.",
        [added] { return add_password(*added); });
    scope_options(add, *added);
    add_command(tree, *group, "list",
                "List what PDF passwords are saved for. The passwords themselves are never shown.",
                list_passwords);
    auto removed = std::make_shared<ScopeOptions>();
    CLI::App* remove =
        add_command(tree, *group, "remove", "Delete a saved PDF password from the keychain.",
                    [removed] { return remove_password(*removed); });
    scope_options(remove, *removed);
}

}  // namespace corvane::cli
