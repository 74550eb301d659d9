// The `folder` group: the watched folders of the settings file.
#include <memory>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/tree.hpp"
#include "core/config.hpp"

namespace corvane::cli {

namespace {

namespace fs = std::filesystem;

// Filled by the parser; `recursive` stays false unless the flag is given.
struct AddOptions {
    std::string name, path;
    bool recursive = false;
};

int add_folder(const AddOptions& o) {
    State& s = state();
    // canonical makes the path absolute and resolves links, so the saved folder does not depend on
    // where the command was run: "../bank" given in /data/docs is stored as /data/bank. It throws
    // when the path does not exist.
    core::WatchFolder folder{o.name, fs::canonical(o.path).string(), o.recursive};
    // Checked by the settings before anything is written.
    s.config().upsert_watch_folder(folder);
    // The change above is only in memory until this call; without it the folder would be forgotten
    // when the command ends.
    s.save_config();
    out("Watching " + folder.path + " as '" + o.name + "'.");
    out("Run 'corvane import' to read what is there now, or 'corvane watch' to keep watching.");
    return 0;
}

int list_folders() {
    // A reference to the live settings, which is enough because nothing here changes them.
    const auto& folders = state().config().watch_folders;
    if (folders.empty()) {
        out("No folders are watched. Add one with 'corvane folder add NAME PATH'.");
        return 0;
    }
    for (const core::WatchFolder& f : folders)
        out(f.name + ": " + f.path + (f.recursive ? ", and the folders inside it" : ""));
    return 0;
}

// An exception from remove_watch_folder skips both the saving and the message, so the file keeps
// what it had.
int remove_folder(const std::string& name) {
    State& s = state();
    s.config().remove_watch_folder(name);
    s.save_config();
    out("No longer watching '" + name + "'.");
    return 0;
}

}  // namespace

void add_folder_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "folder",
                  "Folders watched for new PDFs, such as the one your bank statements download to.",
                  Alone::help);
    auto add = std::make_shared<AddOptions>();
    CLI::App* c = add_command(tree, *group, "add", "Watch a folder for new PDFs.",
                              [add] { return add_folder(*add); });
    c->add_option("NAME", add->name, "A short name for the folder, such as statements.")
        ->required();
    // The directory check runs during parsing, so a missing folder is refused as a bad command
    // line before add_folder is called.
    c->add_option("PATH", add->path, "The folder to watch.")
        ->required()
        ->check(CLI::ExistingDirectory);
    c->add_flag("--recursive", add->recursive, "Also look in the folders inside it.");
    add_command(tree, *group, "list", "List the watched folders.", list_folders);
    // A single shared string is enough for one option; the callback's share keeps it alive until
    // the command runs.
    auto name = std::make_shared<std::string>();
    c = add_command(tree, *group, "remove",
                    "Stop watching a folder. PDFs already imported from it are kept, and nothing "
                    "in the folder is touched.",
                    [name] { return remove_folder(*name); });
    c->add_option("NAME", *name, "The folder to stop watching.")->required();
}

}  // namespace corvane::cli
