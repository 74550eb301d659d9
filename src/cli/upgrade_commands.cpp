// The `clients` commands that turn a data folder keeping one register into
// an office and back: `upgrade`, `undo-upgrade` and `forget-old-keys`.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/prompt.hpp"
#include "cli/tree.hpp"
#include "core/logging.hpp"
#include "office/office.hpp"
#include "upgrade/plan.hpp"
#include "upgrade/run.hpp"
#include "upgrade/undo.hpp"

namespace corvane::cli {

namespace {

// The office's root; every command here but the upgrade works on one.
std::filesystem::path office_root() {
    const std::optional<office::Office>& office = state().office();
    if (!office)
        throw office::OfficeError(std::string(office::ONE_REGISTER));
    return office->root();
}

// The run and its undo closed the log file so its folder could move.
void log_to(const core::Home& home) {
    core::logging::configure(home.logs_dir(), false, core::logging::has_standard_error());
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

struct UpgradeOptions {
    std::string name;
    bool yes = false;
};

int upgrade_install(const UpgradeOptions& options) {
    if (state().office())
        throw office::OfficeError(std::string(upgrade::HOLDS_CLIENTS));
    const std::filesystem::path root = state().home().root();
    const upgrade::Plan plan = upgrade::plan(root);
    if (plan.problem)
        throw office::OfficeError(*plan.problem);
    std::optional<std::string> given;
    if (!options.name.empty())
        given = options.name;
    const std::string name = given ? upgrade::checked(*given) : plan.name;

    out("This keeps a separate register for each client. To start, the upgrade will:");
    out("  back up everything in " + root.string() + " to " + plan.backup.string());
    out("  make this register the first client, called " + name);
    out("  copy " + std::to_string(plan.entries.size()) +
        " saved password(s) and key(s) to that client's name in the keychain, leaving the "
        "originals");
    out("Nothing is deleted, and 'corvane clients undo-upgrade' puts it back.");
    if (!options.yes && !confirm("Upgrade now?")) {
        out("Nothing was changed.");
        return 0;
    }

    const upgrade::Upgraded made = upgrade::run(root, given);
    log_to(made.client.home());
    out("Done. This register is now the client " + made.client.name() +
        ". 'corvane clients rename' changes it.");
    out("The backup is in " + made.backup.string() +
        ". Delete it once you are happy everything is as it was.");
    return 0;
}

int undo_upgrade(bool yes) {
    const std::filesystem::path root = office_root();
    out("This puts the register back where it was before the upgrade, with everything done in it "
        "since, and its saved passwords and keys back under their earlier names.");
    if (!yes && !confirm("Undo the upgrade?")) {
        out("Nothing was changed.");
        return 0;
    }

    const upgrade::Undone done = upgrade::undo(root);
    log_to(core::Home(done.root));
    out("Done. The register is back in " + done.root.string() +
        ", where an earlier version reads it.");
    out("The backup made before the upgrade is still in " + done.backup.string() +
        ". Delete it once you are happy.");
    // Files written into the client's folder while the register moved are
    // kept there rather than deleted with it.
    if (!done.left.empty()) {
        std::vector<std::string> paths;
        for (const std::filesystem::path& path : done.left)
            paths.push_back(path.string());
        err("Kept, as they were written during the undo: " + joined(paths) + ".");
    }
    return 0;
}

int forget_old_keys(bool yes) {
    const std::filesystem::path root = office_root();
    const std::vector<std::string> names = upgrade::left_behind(root);
    if (names.empty()) {
        out("Nothing the upgrade copied is left under its earlier name.");
        return 0;
    }
    out("The upgrade copied " + std::to_string(names.size()) +
        " saved password(s) and key(s) to a client and left the originals, so the backup it made "
        "could still be opened on this computer. This deletes the originals:");
    for (const std::string& name : names)
        out("  " + name);
    out("Every client keeps its own copies. After this, opening that backup needs a saved copy of "
        "its register's key: 'corvane suppliers key-export' saves one.");
    if (!yes && !confirm("Delete them?")) {
        out("Nothing was deleted.");
        return 0;
    }

    const upgrade::Forgotten forgotten = upgrade::forget_old_entries(root);
    out("Deleted " + std::to_string(forgotten.deleted.size()) + " of them.");
    if (!forgotten.kept.empty())
        out("Kept " + joined(forgotten.kept) +
            ": no client holds a copy, so it is the only one. Set it up again in the client that "
            "uses it, then run this again.");
    return 0;
}

}  // namespace

void add_upgrade_commands(Tree& tree, CLI::App& clients) {
    auto upgrading = std::make_shared<UpgradeOptions>();
    CLI::App* c = add_command(
        tree, clients, "upgrade",
        "Make this install's register the first client of an office, so it can keep a register "
        "for each client.",
        [upgrading] { return upgrade_install(*upgrading); },
        "Everything is backed up first, beside the data folder, and 'corvane clients "
        "undo-upgrade' puts it back.");
    c->add_option("--name", upgrading->name, "The name of the client this register becomes.");
    c->add_flag("--yes", upgrading->yes, "Upgrade without asking first.");

    auto undo_yes = std::make_shared<bool>(false);
    c = add_command(tree, clients, "undo-upgrade",
                    "Put this install back as one register, as it was before the upgrade, with "
                    "the work done in it since.",
                    [undo_yes] { return undo_upgrade(*undo_yes); });
    c->add_flag("--yes", *undo_yes, "Undo without asking first.");

    auto forget_yes = std::make_shared<bool>(false);
    c = add_command(
        tree, clients, "forget-old-keys",
        "Delete the copies of saved passwords and keys the upgrade left under their earlier names.",
        [forget_yes] { return forget_old_keys(*forget_yes); },
        "The upgrade copied them to the first client and left the originals, so the backup it "
        "made could still be opened on this computer. Run this once you are happy with the "
        "upgrade and no longer want that way back.");
    c->add_flag("--yes", *forget_yes, "Delete them without asking first.");
}

}  // namespace corvane::cli
