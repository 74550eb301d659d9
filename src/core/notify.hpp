#pragma once
// Desktop notification of invoices whose bank detail check says Stop. Shown
// only on Windows, through a separate Windows PowerShell process that is
// never waited for; macOS and Linux get none. The notice holds only a
// number and a pointer to the program: no document is named, and no text
// from any email or document goes to another program.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"

namespace corvane::core {

// The identity the notification is shown under (the window program takes
// the same one when installed).
inline constexpr const char* APP_ID = "Brimtol.Corvane";
// Windows PowerShell's own identity, used when running unpackaged.
inline constexpr const char* POWERSHELL_APP_ID =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
// Set for the child only: the notification document and the identity.
inline constexpr const char* TOAST_ENV = "CORVANE_TOAST";
inline constexpr const char* TOAST_APP_ID_ENV = "CORVANE_APP_ID";

// The fixed script the child runs. The title and text reach it only through
// the environment, never through its command line.
extern const char* const TOAST_SCRIPT;

struct Notice {
    std::string title;
    std::string text;
};

// The notice for `count` undecided Stop verdicts; none when count <= 0.
std::optional<Notice> stop_notice(long long count);

// The toast document: toast > visual > binding template="ToastGeneric" >
// two text elements (title, text), with only &, < and > escaped.
std::string toast_xml(std::string_view title, std::string_view text);

// Windows PowerShell under %SystemRoot% (C:\Windows when unset), in
// Windows path form.
std::string powershell_path(const EnvLookup& env);

// Everything needed to start the notification's child.
struct ToastLaunch {
    std::string program;
    std::vector<std::string> arguments;  // after the program itself
    // Set on top of a copy of the program's own environment.
    std::map<std::string, std::string> environment;
};
ToastLaunch toast_launch(std::string_view title, std::string_view text, const EnvLookup& env,
                         bool packaged);

// Starts the notification's child on the platform that shows them.
class ToastLauncher {
public:
    virtual ~ToastLauncher() = default;
    // Whether the program runs installed under APP_ID.
    virtual bool packaged() const = 0;
    // Starts the program detached, with its standard streams going nowhere
    // and no console window, and returns at once. Throws std::system_error
    // when it cannot be started.
    virtual void launch(const ToastLaunch& launch) = 0;
};

// The platform's launcher, or none where notifications are not shown.
ToastLauncher* platform_toast_launcher();

// Shows title and text through `launcher` (nothing when none). Never
// fails: a child that cannot be started is one warning in the log.
void show_through(ToastLauncher* launcher, const EnvLookup& env, std::string_view title,
                  std::string_view text);

// show_through with the platform's launcher and the process's environment.
// Returns at once; never fails. Any thread.
void show(std::string_view title, std::string_view text);

// Shows the notice for `count` undecided Stop verdicts; nothing when
// count <= 0.
void stops_found(long long count);

}  // namespace corvane::core
