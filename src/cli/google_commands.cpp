// The `google` group: the Google sign-in Sheets exports use, the running
// transactions spreadsheet, and whether each run appends to it.
#include <memory>
#include <string>

#include "cli/console.hpp"
#include "cli/main.hpp"
#include "cli/reading.hpp"
#include "cli/tree.hpp"
#include "core/text.hpp"
#include "store/sheets.hpp"

namespace corvane::cli {

namespace {

namespace sheets = store::sheets;

// Both notices come before the sign-in starts, so the user has read what is asked for before
// Google's page opens.
int connect_google(bool no_browser) {
    State& s = state();
    out("The tool asks Google only to create and edit spreadsheets of its own. It cannot see "
        "anything else in your Google Drive.");
    out("Rows you export to Google Sheets are stored in your Google account. Nothing else leaves "
        "this computer.");
    sheets::SignInOptions options;
    options.open_browser = !no_browser;
    // The sign-in flow reports through this function, so its lines get the same character
    // conversion as other output.
    options.print = [](const std::string& line) { out(line); };
    sheets::connect(s.config(), sheets::installed_app_flow, options);
    out("Connected to Google. The sign-in is kept in your system keychain.");
    return 0;
}

// disconnect says whether there was a sign-in to remove. Having none is not an error, so the exit
// code is 0 either way.
int disconnect_google() {
    out(sheets::disconnect() ? "Disconnected from Google. Spreadsheets already made are still in "
                               "your Google Drive."
                             : "Not connected to Google.");
    return 0;
}

// Reads the settings and the sign-in state and changes neither. The labels are padded to one width
// so the values line up.
int google_status() {
    const core::GoogleConfig& google = state().config().google;
    out(std::string("Google:       ") + (sheets::is_connected() ? "connected" : "not connected"));
    out("Transactions: " + (google.transactions_sheet.empty()
                                ? std::string("no spreadsheet yet")
                                : sheets::spreadsheet_url(google.transactions_sheet)));
    out(std::string("After runs:   ") +
        (google.append_after_run ? "new transactions are added" : "nothing is added"));
    return 0;
}

// Shows the current spreadsheet unless there is none or a new one is asked for. Making one goes
// client, spreadsheet, settings, so an exception in the first two steps leaves the old spreadsheet
// in use.
int google_sheet(bool fresh) {
    State& s = state();
    // A reference into the settings, not a copy: after the assignment further down it would read
    // as the new id, so the old one must be used before that.
    const std::string& named = s.config().google.transactions_sheet;
    if (!named.empty() && !fresh) {
        out(sheets::spreadsheet_url(named));
        return 0;
    }
    sheets::SheetsClient client = make_sheets_client(s.config());
    sheets::Spreadsheet made = sheets::create_transactions_sheet(client);
    // Only the id is kept; the address is built from it again by spreadsheet_url whenever it is
    // shown.
    s.config().google.transactions_sheet = made.id;
    s.save_config();
    out("New transactions will be added to " + made.url);
    return 0;
}

// Refuses other words outright, because the comparison that sets the switch would take "yes" to
// mean off. Case and outer spaces do not matter, so " On " counts as "on".
int google_append(const std::string& choice) {
    State& s = state();
    const std::string said = core::text::to_lower(core::text::trim(choice));
    if (said != "on" && said != "off")
        throw core::ConfigError("Say on or off, as in 'corvane google append on'.");
    // Only the setting changes here; no transactions are added by this command itself.
    s.config().google.append_after_run = said == "on";
    s.save_config();
    out(said == "on" ? "New transactions will be added to Google Sheets at the end of every run, "
                       "including runs on a schedule. Turn it off with 'corvane google append off'."
                     : "New transactions will no longer be added to Google Sheets after runs.");
    return 0;
}

}  // namespace

void add_google_group(Tree& tree) {
    CLI::App* group =
        add_group(tree, "google",
                  "Connect Google Sheets, where exports and new transactions can go.", Alone::help);
    // Each option in this group has its own shared value, held by the callback that reads it,
    // since the commands run after this function returns.
    auto no_browser = std::make_shared<bool>(false);
    CLI::App* c = add_command(tree, *group, "connect",
                              "Sign in to Google, so exports can go to Google Sheets.",
                              [no_browser] { return connect_google(*no_browser); });
    c->add_flag("--no-browser", *no_browser,
                "Print the sign-in address instead of opening the browser.");
    add_command(tree, *group, "disconnect",
                "Withdraw the Google sign-in and delete it from this computer. Spreadsheets "
                "already made are kept.",
                disconnect_google);
    add_command(tree, *group, "status",
                "Whether Google is connected, and where new transactions are added.",
                google_status);
    auto fresh = std::make_shared<bool>(false);
    c = add_command(tree, *group, "sheet",
                    "Show, or make, the spreadsheet new transactions are added to.",
                    [fresh] { return google_sheet(*fresh); });
    // The flag only matters when a spreadsheet is already named; without one, google_sheet makes
    // one either way.
    c->add_flag("--new", *fresh, "Start a new spreadsheet even if there is one.");
    auto choice = std::make_shared<std::string>();
    c = add_command(tree, *group, "append",
                    "Add new transactions to Google Sheets at the end of every run, or stop doing "
                    "so.",
                    [choice] { return google_append(*choice); });
    // The type name is only help text and the parser does not check the word. google_append does
    // that after cleaning it, which is why "ON" is accepted.
    c->add_option("CHOICE", *choice, "on to add new transactions after every run, off to stop.")
        ->required()
        ->type_name("on|off");
    // Hidden last: a command added to a hidden group would be hidden too,
    // and its own help would list nothing.
    if (!google_in_build())
        hide(group);
}

}  // namespace corvane::cli
