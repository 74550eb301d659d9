#pragma once
// The window program from its entry to its exit, without the window
// system: the start-up steps, the one-time offer of the office upgrade,
// the launcher's message boxes, and the names and sentences the window
// shows. The window itself (GTK and WebKitGTK) is in window.hpp; it comes
// in through `Desktop`, so every step here runs in tests without a display.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "core/branding.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "office/office.hpp"
#include "upgrade/plan.hpp"
#include "work/window.hpp"

namespace corvane::app {

using work::AppError;

// The window's title and the caption of every box of the launcher.
inline constexpr const char* TITLE = core::PRODUCT_NAME;
inline constexpr const char* APP_LOCK_FILE_NAME = "app.lock";
// How the window lock describes its holder.
inline constexpr const char* APP_LOCK_HOLDER = "the app window";

struct WindowSize {
    int width;
    int height;
};
inline constexpr WindowSize SIZE{1280, 820};
inline constexpr WindowSize MIN_SIZE{1024, 680};

// The window's colour before the page is drawn, by theme.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> BACKGROUNDS{{
    {"light", "#f5f6f8"},
    {"dark", "#101218"},
}};
// BACKGROUNDS' colour for "light" or "dark" (light's for anything else).
std::string_view background(std::string_view theme);

// The window engine cannot start: Windows' sentence, and ours for the
// systems where the engine is WebKitGTK.
inline constexpr const char* NO_ENGINE =
    "The window could not be opened. On Windows it needs Microsoft Edge WebView2, which comes "
    "with Windows 11 and is on most Windows 10 computers. It can be installed free from "
    "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr const char* NO_ENGINE_HERE =
    "The window could not be opened. On Linux it needs WebKitGTK 4.1 (the libwebkit2gtk-4.1 "
    "package) and a desktop session to show it in.";
// NO_ENGINE or NO_ENGINE_HERE, by platform.
std::string_view no_engine(core::Platform platform);

inline constexpr const char* NO_WEB_VIEW =
    "The window could not be opened: it needs its web-view component, WebKitGTK 4.1, which is "
    "not installed.";
inline constexpr const char* NO_DESKTOP =
    "The window needs a desktop session to open in, and there is none here. Start Veltrane from "
    "the computer's desktop, or use the corvane commands.";
inline constexpr const char* ALREADY_OPEN = "The Veltrane is already open on this computer.";

inline constexpr const char* DATA_FOLDER_FAILED = "Veltrane could not open its data folder: ";
inline constexpr const char* UPGRADE_FAILED =
    "The upgrade to clients did not happen, and nothing was changed. ";
// Log lines.
inline constexpr const char* DECLINE_NOT_KEPT =
    "The answer No to keeping clients apart could not be kept, so it will be asked again";
inline constexpr const char* OPEN_FAILED = "The app could not open";
inline constexpr const char* ENGINE_FAILED = "The app's window could not be opened";

// "Veltrane could not open. The log in {logs} says why."
std::string could_not_open(const std::filesystem::path& logs);

// The declined marker's whole text for the local day `day`.
std::string declined_marker(std::chrono::year_month_day day);

// The upgrade's Yes/No question for a plan that names no problem.
std::string upgrade_question(const upgrade::Plan& plan);

// The key file's offered name: "corvane-register.key" for a data folder on
// its own; in an office the client's name reduced to ASCII letters and
// digits joined by hyphens ("client" when none are left).
std::string key_file_name(const office::Client& client);
std::string key_file_name(const AppContext& context);

// In an office the client's name, " | " and TITLE; otherwise TITLE.
std::string window_title(const office::Client& client);
// window_title of the context's client in use.
std::string window_title(const AppContext& context);

// "light" or "dark": the settings' theme, "system" when the settings
// cannot be read for any reason, and "system" as system_prefers_dark()
// says. `read_config` reads the settings afresh.
std::string starting_theme(const std::function<core::AppConfig()>& read_config);
std::string starting_theme(const AppContext& context);
// Whether the system is set to dark windows; always false off Windows.
bool system_prefers_dark();

// True only when the person answers Yes to `question` in a Yes/No box
// titled TITLE; off Windows false, without showing anything.
bool ask(std::string_view question);

// Whether a display server is named by the environment (DISPLAY or
// WAYLAND_DISPLAY set and not empty).
bool display_named(const core::EnvLookup& env);

// Whether `uri` is on `origin` ("http://127.0.0.1:PORT"): the origin
// itself, or it followed by "/", "?" or "#".
bool same_origin(std::string_view uri, std::string_view origin);

// The full paths of a drop's URI list that name files or folders that
// exist: only file: URIs of this computer (no host, or "localhost"),
// percent-decoded; everything else is left out. Order kept, repeats
// dropped.
std::vector<std::filesystem::path> dropped_paths(const std::vector<std::string>& uris);

// Imports files dropped on the window: inside the context's in_use (so it
// waits while a switch is under way, and the job carries the client's
// scope), the import job is started on `paths`; while another job runs the
// refusal is recorded with Jobs::refuse as a failed "import" job. Nothing
// escapes: a failure to start is logged. Empty `paths` do nothing.
void import_dropped(AppContext& context, const std::vector<std::filesystem::path>& paths);

// What the launcher needs of the desktop. The window program's is the GTK
// one (window.hpp); tests give their own, which records what it was asked.
class Desktop {
public:
    virtual ~Desktop() = default;
    // A warning box titled TITLE over nothing, waiting until it is closed;
    // false when no box could be shown (no display).
    virtual bool warn(std::string_view message) = 0;
    // The Yes/No box: app::ask unless replaced.
    virtual bool ask(std::string_view question) { return app::ask(question); }
    // The window; see work::WindowOpener.
    virtual void open_window(const core::Home& home, const std::optional<office::Client>& client,
                             const std::optional<office::Office>& office) = 0;
};

// `message` and a newline to standard error when the process has one, and
// in the desktop's warning box when it can show one.
void tell(Desktop& desktop, std::string_view message);

// Asks, once, whether to upgrade `home` (a data folder that is not an
// office) into an office, and does it on Yes; see the window program's
// start-up. A plan that cannot be made because the settings cannot be read
// or the credential store cannot be reached skips the offer: the window then
// shows the settings problem on its pages.
void offer_clients(const core::Home& home, Desktop& desktop);

// The window program's start-up, from the worker check to the exit code:
// 0 once the window has closed, 1 when it could not open (after telling
// why).
int main(int argc, char** argv, Desktop& desktop);

}  // namespace corvane::app
