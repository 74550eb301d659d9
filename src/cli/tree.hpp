#pragma once
// The shape of the `corvane` command: top-level commands, then groups, each
// listed in the order it is added here, with the help texts people see; and
// the label tables that turn stored status words into console words.
//
// Each command module adds its commands with add_command/add_group from
// its own add_*_commands function; build_tree calls them in the order of
// the listing. A command's body runs after the root steps and gives its
// exit code.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace corvane::cli {

using Body = std::function<int()>;

// What a group named without a command does.
enum class Alone {
    help,     // shows its help and runs nothing
    listing,  // runs its own listing
    refused,  // the parser refuses the command line as missing its command
};

struct Tree {
    std::unique_ptr<CLI::App> app;
    std::map<const CLI::App*, Body> bodies;  // commands, and groups that list
    std::map<const CLI::App*, Alone> groups;
    std::vector<std::string> top_level;  // names accepted after the root options
};

// A command under `parent` (the root or a group). `more` is the further
// paragraph of its own help, if any.
CLI::App* add_command(Tree& tree, CLI::App& parent, std::string name, std::string help, Body body,
                      const std::string& more = {});
// A group at the top level; `listing` is its body for Alone::listing.
CLI::App* add_group(Tree& tree, std::string name, std::string help, Alone alone, Body listing = {});
// Leaves an entry out of help listings; it is still accepted by name.
void hide(CLI::App* entry);

// The whole tree with every command whose libraries this build holds.
Tree build_tree();
// The tree a command line needs, `words` being what follows the root
// options: the root and only the part its first word names, as the whole
// tree has it, for building every part costs a millisecond of each command.
// The whole tree when a later word names another top-level command, which
// the parser may read as one.
Tree build_tree_for(const std::vector<std::string>& words);

// The command modules' parts of the tree.
void add_app_command(Tree& tree);
void add_setup_command(Tree& tree);
void add_fetch_command(Tree& tree);
void add_status_command(Tree& tree);
void add_about_command(Tree& tree);
void add_parse_command(Tree& tree);
void add_extract_command(Tree& tree);
void add_import_command(Tree& tree);
void add_watch_command(Tree& tree);
void add_run_command(Tree& tree);
void add_schedule_command(Tree& tree);
void add_logs_command(Tree& tree);
void add_statements_command(Tree& tree);
void add_inspect_command(Tree& tree);
void add_inbox_group(Tree& tree);
void add_password_group(Tree& tree);
void add_templates_group(Tree& tree);
void add_runs_group(Tree& tree);
void add_export_group(Tree& tree);
void add_folder_group(Tree& tree);
void add_google_group(Tree& tree);
void add_ai_group(Tree& tree);
void add_updates_group(Tree& tree);
void add_database_group(Tree& tree);
void add_categories_group(Tree& tree);
void add_clients_group(Tree& tree);
// The upgrade's commands, under the `clients` group.
void add_upgrade_commands(Tree& tree, CLI::App& clients);
void add_suppliers_group(Tree& tree);
void add_checks_group(Tree& tree);
void add_payments_group(Tree& tree);

// ---- labels ----

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;
const Labels& extraction_labels();
const Labels& status_labels();
const Labels& run_status_labels();
const Labels& run_detail_labels();
const Labels& ai_state_labels();
// The label of `word` in `labels`, or the word itself when it has none.
std::string label(const Labels& labels, std::string_view word);

}  // namespace corvane::cli
