// The `clients` group: the clients of an office, what waits in each, and
// which one every command works with.
#include <algorithm>
#include <memory>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/tree.hpp"
#include "cli/views.hpp"
#include "core/text.hpp"
#include "office/office.hpp"
#include "work/overview.hpp"

namespace corvane::cli {

namespace {

// Every command of the group but the upgrade works on an office.
const office::Office& the_office() {
    const std::optional<office::Office>& office = state().office();
    if (!office)
        throw office::OfficeError(std::string(office::ONE_REGISTER));
    return *office;
}

// What waits in one client, as its line of the listing says it.
std::string waiting(const work::ClientOverview& row) {
    if (row.problem)
        return *row.problem;
    std::string text;
    if (row.stop.value_or(0) > 0)
        text = std::to_string(*row.stop) + " to stop";
    if (row.check.value_or(0) > 0)
        text += (text.empty() ? "" : ", ") + std::to_string(*row.check) + " to check";
    return text.empty() ? "nothing waiting" : text;
}

int list_clients() {
    const office::Office& office = the_office();
    const office::Client active = office.active();
    const std::vector<work::ClientOverview> rows = work::office_overview(office);
    std::size_t width = 0;
    for (const work::ClientOverview& row : rows)
        width = std::max(width, core::text::length(row.name));
    for (const work::ClientOverview& row : rows) {
        const bool is_active = active.id() && *active.id() == row.id;
        out(std::string(is_active ? "*" : " ") + " " + left(row.name, width) + "  " + waiting(row));
    }
    out();
    out(std::to_string(rows.size()) +
        " client(s). * is the active one; 'corvane clients switch NAME' changes it.");
    return 0;
}

int add_client(const std::string& name) {
    const office::Client client = the_office().add(name);
    out("Added " + client.name() + ". 'corvane clients switch \"" + client.name() +
        "\"' works with it from now on.");
    return 0;
}

int switch_client(const std::string& name) {
    const office::Office& office = the_office();
    const office::Client client = office.switch_to(*office.find(name).id());
    out("Now working with " + client.name() + ".");
    return 0;
}

int rename_client(const std::string& name, const std::string& new_name) {
    const office::Office& office = the_office();
    const office::Client before = office.find(name);
    const office::Client after = office.rename(*before.id(), new_name);
    out("Renamed " + before.name() + " to " + after.name() + ".");
    return 0;
}

}  // namespace

void add_clients_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "clients",
                  "The clients this install keeps apart, each with its own register, inboxes and "
                  "keys.",
                  Alone::help);
    add_command(tree, *group, "list", "List the clients, marking the one every command works with.",
                list_clients);

    auto name = std::make_shared<std::string>();
    CLI::App* c = add_command(tree, *group, "add",
                              "Add a client, with a register, inboxes and keys of its own",
                              [name] { return add_client(*name); });
    c->add_option("NAME", *name, "The client's name, as you call them.")->required();

    auto chosen = std::make_shared<std::string>();
    c = add_command(tree, *group, "switch",
                    "Choose the client every command works with from now on.",
                    [chosen] { return switch_client(*chosen); });
    c->add_option("NAME", *chosen, "The client to work with.")->required();

    auto names = std::make_shared<std::pair<std::string, std::string>>();
    c = add_command(
        tree, *group, "rename",
        "Rename a client. Their register, inboxes and keys stay exactly where they are.",
        [names] { return rename_client(names->first, names->second); });
    c->add_option("NAME", names->first, "The client's name now.")->required();
    c->add_option("NEW_NAME", names->second, "What to call them instead.")->required();

    add_upgrade_commands(tree, *group);
}

}  // namespace corvane::cli
