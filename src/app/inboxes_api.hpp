#pragma once
// The window's Inboxes and folders screen: inboxes with suggested server
// settings, a connection test and saving (the app password in the
// credential store, or a Microsoft sign-in run as a background job),
// watched folders chosen in the window's dialog, passwords for protected
// PDFs, and Run now.
//
// Every route that changes the settings reads them afresh, changes one
// thing, and writes the whole file only once every check has passed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"

namespace corvane::app {

class AppContext;
class RouteTable;

inline constexpr const char* FILL_IN_INBOX = "Fill in the inbox's details.";
inline constexpr const char* PORT_USUALLY_993 = "The port is a number, usually 993.";
inline constexpr const char* SINCE_AS_DAY =
    "Give the date mail is read from as a day, month and year.";
inline constexpr const char* TYPE_APP_PASSWORD = "Type the app password.";
inline constexpr const char* SIGN_IN_FIRST = "Sign in with Microsoft first.";
inline constexpr const char* CHOOSE_MICROSOFT =
    "Choose Sign in with Microsoft to connect this inbox.";
inline constexpr const char* NO_MICROSOFT = "This copy of Veltrane cannot sign in with Microsoft.";
inline constexpr const char* TYPE_SIGN_IN_ADDRESS = "Type the email address to sign in with.";
inline constexpr const char* FOLDERS_IN_WINDOW =
    "Folders can be chosen only in the app's own window.";
inline constexpr const char* SAY_RECURSIVE = "Say whether to look in the folders inside it.";
inline constexpr const char* SAY_PDF_PASSWORD = "Say whose PDFs the password is for, and type it.";
inline constexpr const char* TYPE_PASSWORD = "Type the password.";
inline constexpr const char* SAY_WHICH_PASSWORD = "Say which password to remove.";
inline constexpr const char* SIGNED_IN_OPENING = "Signed in. Opening the mailbox.";

// The longest a watched folder's name is made from its folder's own name,
// in characters.
inline constexpr std::size_t FOLDER_NAME_CUT = 30;

// The inbox form as read from a request body.
struct InboxForm {
    core::InboxConfig inbox;  // with the defaults of everything the form does not carry
    std::string password;     // empty when none was typed
    bool save_anyway = false;
};

// Reads the body of a test or save into an inbox's settings. BadRequest for
// a field of the wrong kind, a bad port or day, or a password that is not
// text. A typed password is registered for scrubbing before anything else.
// The inbox is not yet checked against the settings' rules.
InboxForm read_inbox_form(const std::optional<core::json::Json>& body);

// The name a watched folder gets from its folder's own name: each character
// but an ASCII letter or digit, ".", "_" or "-" made "-", cut to
// FOLDER_NAME_CUT characters, ".", "_" and "-" taken off both ends,
// "folder" when nothing is left; then "-2", "-3" and so on while a watched
// folder has it (or it is the name kept for files imported by hand).
std::string watched_folder_name(const core::AppConfig& config, std::string_view folder_name);

// Mounts the screen's routes on their rows of the route table.
void inboxes_routes(RouteTable& table, AppContext& context);

}  // namespace corvane::app
