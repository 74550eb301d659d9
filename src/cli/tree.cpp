/*
 * Builds the command tree of the program and holds the wording shown for stored status words. A
 * tree starts as a root with the global options, then each part in a fixed table adds its command
 * or group through the two helpers here, which also record the body to run and the top-level name.
 * When the first word of a command line is enough to tell which part is needed, only that part is
 * built; otherwise all of them are. The label tables are separate from the tree and are read
 * through one lookup that falls back to the stored word.
 */
#include "cli/tree.hpp"

#include <algorithm>
#include <iterator>

#include "cli/main.hpp"
#include "cli/review.hpp"

namespace corvane::cli {

namespace {

// Applied to the root and to every command and group made here, so the help flag has the same
// names and wording at each level.
void with_help_flag(CLI::App& app) {
    app.set_help_flag("-h,--help", "Show this message and exit.");
}

}  // namespace

// The returned pointer is for adding options; the app itself belongs to its parent. The body is
// only stored here, under that pointer, and is not run.
CLI::App* add_command(Tree& tree, CLI::App& parent, std::string name, std::string help, Body body,
                      const std::string& more) {
    CLI::App* command = parent.add_subcommand(name, std::move(help));
    with_help_flag(*command);
    if (!more.empty())
        command->footer("\n" + more);
    tree.bodies[command] = std::move(body);
    // Compared by address: a command inside a group has the group as its parent and is left out of
    // the top-level names. The name was copied for CLI11 above, so it can be moved now.
    if (&parent == tree.app.get())
        tree.top_level.push_back(std::move(name));
    return command;
}

CLI::App* add_group(Tree& tree, std::string name, std::string help, Alone alone, Body listing) {
    CLI::App* group = tree.app->add_subcommand(name, std::move(help));
    with_help_flag(*group);
    // A refused group needs exactly one subcommand, so CLI11 rejects the bare name. The other
    // kinds accept none or one, and tree.groups tells later code what the bare name should do.
    if (alone == Alone::refused)
        group->require_subcommand(1);
    else
        group->require_subcommand(0, 1);
    tree.groups[group] = alone;
    // Only a listing group gets a body of its own. For the other kinds the listing argument is
    // ignored.
    if (alone == Alone::listing)
        tree.bodies[group] = std::move(listing);
    tree.top_level.push_back(std::move(name));
    return group;
}

void hide(CLI::App* entry) {
    entry->group("");
}

namespace {

// Each part of the tree and the top-level name it adds, in the order the
// help lists them.
struct Part {
    // Must equal the name that the add function registers, because build_tree_for compares it with
    // the first word typed.
    std::string_view name;
    void (*add)(Tree&);
};
// Both builders read only this table, so a new command needs an entry here to be reachable.
const Part PARTS[] = {
    {"app", add_app_command},
    {"setup", add_setup_command},
    {"fetch", add_fetch_command},
    {"status", add_status_command},
    {"about", add_about_command},
    {"parse", add_parse_command},
    {"extract", add_extract_command},
    {"import", add_import_command},
    {"watch", add_watch_command},
    {"run", add_run_command},
    {"schedule", add_schedule_command},
    {"logs", add_logs_command},
    {"statements", add_statements_command},
    {"inspect", add_inspect_command},
    {"inbox", add_inbox_group},
    {"password", add_password_group},
    {"review", [](Tree& tree) { add_review_group(tree); }},
    {"templates", add_templates_group},
    {"export", add_export_group},
    {"folder", add_folder_group},
    {"google", add_google_group},
    {"ai", add_ai_group},
    {"updates", add_updates_group},
    {"runs", add_runs_group},
    {"database", add_database_group},
    {"categories", add_categories_group},
    {"clients", add_clients_group},
    {"suppliers", add_suppliers_group},
    {"checks", add_checks_group},
    {"payments", add_payments_group},
};

Tree root_of_tree() {
    Tree tree;
    // The app is held by pointer, so its address stays the same when the Tree is returned by
    // value. The maps keyed by app pointers and the commands' parents depend on that.
    tree.app = std::make_unique<CLI::App>(root_help_text(), "corvane");
    CLI::App& app = *tree.app;
    with_help_flag(app);
    // The root options are read by the frame before the parser sees the
    // command line; they are declared here so that the help lists them.
    app.add_option("--home", "Folder for settings, the database, saved PDFs and logs.")
        ->type_name("PATH");
    app.add_flag("-v,--verbose")->description("Show progress as well as problems.");
    app.add_flag("--version")->description("Show the version and stop.");
    app.add_option("--client",
                   "Work with this client for this one command, without changing which is "
                   "active.")
        ->type_name("NAME");
    return tree;
}

}  // namespace

Tree build_tree() {
    Tree tree = root_of_tree();
    for (const Part& part : PARTS)
        part.add(tree);
    return tree;
}

// Gives a smaller tree when only one part can matter. The words "inspect a.pdf" build the inspect
// part alone, while "inspect runs" builds everything, as "runs" is also a part's name.
Tree build_tree_for(const std::vector<std::string>& words) {
    auto named = [](std::string_view word) {
        return std::any_of(std::begin(PARTS), std::end(PARTS),
                           [&](const Part& part) { return part.name == word; });
    };
    // The empty test must come first, since begin() + 1 is not valid on an empty vector. The first
    // word is left out of the search because it is expected to be a part's name.
    if (words.empty() || std::any_of(words.begin() + 1, words.end(), named))
        return build_tree();
    Tree tree = root_of_tree();
    // A first word that names no part adds nothing, and the result is the root with its global
    // options.
    for (const Part& part : PARTS)
        if (part.name == words.front())
            part.add(tree);
    return tree;
}

// ---- labels ----

const Labels& extraction_labels() {
    // Built on the first call and shared afterwards, so the returned reference stays valid. The
    // left side must match the stored word exactly; the right side can be reworded freely.
    static const Labels labels{{"extracted", "ready to export"},
                               {"approved", "approved"},
                               {"needs_review", "need review"},
                               {"no_template", "no template fits"},
                               {"dismissed", "dismissed"}};
    return labels;
}

const Labels& status_labels() {
    static const Labels labels{{"fetched", "waiting to be read"},
                               {"parsed", "read"},
                               {"needs_ocr", "need OCR to finish reading"},
                               {"encrypted", "password protected"},
                               {"corrupt", "damaged or not readable"},
                               {"too_many_pages", "too many pages"},
                               {"timed_out", "took too long to read"},
                               {"parse_failed", "could not be read"},
                               {"too_large", "too large to save"},
                               {"not_pdf", "not really PDFs"},
                               {"too_many_parts", "one too many in a message"}};
    return labels;
}

const Labels& run_status_labels() {
    static const Labels labels{{"running", "running"},
                               {"ok", "finished"},
                               {"errors", "finished with problems"},
                               {"failed", "a source could not be used"},
                               {"interrupted", "stopped before it finished"}};
    return labels;
}

const Labels& run_detail_labels() {
    // These labels end in a colon and a space so that the value can follow directly, as in "Pages:
    // 12".
    static const Labels labels{
        {"imported", "Files imported: "},      {"documents", "Documents read: "},
        {"extracted", "Ready to export: "},    {"needs_review", "To review: "},
        {"no_template", "No template fits: "}, {"statements", "Statements: "},
        {"transactions", "Transactions: "},    {"ai_sent", "Sent to the AI: "},
        {"ai_values", "Values by the AI: "},   {"ai_left", "Left for the AI: "},
        {"sheets_added", "Added to Sheets: "}, {"pages", "Pages: "},
        {"ocr_pages", "Pages read by OCR: "}};
    return labels;
}

const Labels& ai_state_labels() {
    static const Labels labels{
        {"answered", "asked; the values it gave are marked 'read by the AI'"},
        {"declined", "asked, but it declined to read this document"},
        {"unusable", "asked, but its answer could not be used"},
        {"too_long",
         "not asked, as the document's text is longer than the limit in the [ai] settings"},
        {"no_text", "not asked, as no text was read from the document"},
        {"failed", "not reached yet; it is asked on the next run"}};
    return labels;
}

// Searches in order and returns the first match: "needs_ocr" in the status labels gives "need OCR
// to finish reading". A word without an entry comes back unchanged, so a new status still shows as
// something before it has a label.
std::string label(const Labels& labels, std::string_view word) {
    for (const auto& [stored, shown] : labels)
        if (stored == word)
            return std::string(shown);
    return std::string(word);
}

}  // namespace corvane::cli
