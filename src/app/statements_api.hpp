#pragma once
// The window's interface for bank statements and what leaves the program:
// the Statements screen, the category rules (shown as written, started
// from the sample, opened for editing, applied under the run lock), the
// exports page, exporting to CSV, a bookkeeping file or a new Google
// spreadsheet, opening the exports folder or one export, the Google
// sign-in as a background job and its withdrawal, and the choice to add new
// transactions to Google Sheets after every run.
//
// Handlers run on the request's thread inside the context's in_use and the
// frame's error mapping; they keep nothing between requests.

#include <string_view>

#include "connectors/browser.hpp"
#include "store/sheets.hpp"

namespace corvane::app {

class AppContext;
class RouteTable;

// Sentences of this interface.
inline constexpr const char* NO_SUCH_STATEMENT = "There is no such statement.";
inline constexpr const char* NO_RULES_YET = "There are no rules yet. Start from the sample first.";
inline constexpr const char* RULES_EXIST = "The rules already exist. Change them instead.";
inline constexpr const char* CHOOSE_EXPORT = "Choose what to export, and where to.";
inline constexpr const char* CHOOSE_STATEMENT = "Choose a statement from the list.";
inline constexpr const char* VALUES_NOT_BOOKKEEPING =
    "Files for bookkeeping software hold bank transactions, not values from documents.";
inline constexpr const char* CHOOSE_LAYOUT = "Choose the bookkeeping software the file is for.";
inline constexpr const char* ONLY_EXPORTS = "Only a file in the exports folder can be opened.";
inline constexpr const char* EXPORT_GONE = "That export is no longer in the exports folder.";
inline constexpr const char* SAY_APPEND = "Say whether to add new transactions after every run.";
inline constexpr const char* GOOGLE_SIGN_IN_LINE =
    "Sign in to Google in your browser. The tool asks only to make spreadsheets of its own.";
// The run lock's description while the category rules are applied.
inline constexpr std::string_view CATEGORIES_LOCK = "categories";

// How the Google sign-in reaches Google and the person's browser: Google's
// flow for installed programs and the system's browser unless a test gives
// others.
struct GoogleSignIn {
    store::sheets::FlowFactory flow = store::sheets::installed_app_flow;
    connectors::BrowserOpener browser = connectors::system_browser();
};

// Mounts this interface's handlers on their rows of `table`. `context`
// outlives them.
void statements_routes(RouteTable& table, AppContext& context, const GoogleSignIn& google = {});

}  // namespace corvane::app
