#include "core/notify.hpp"

#include <system_error>

#include "core/logging.hpp"
#include "core/text.hpp"

namespace corvane::core {

const char* const TOAST_SCRIPT =
    "$ErrorActionPreference = 'Stop'\n"
    "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
    "ContentType = WindowsRuntime] | Out-Null\n"
    "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
    "ContentType = WindowsRuntime] | Out-Null\n"
    "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument\n"
    "$xml.LoadXml($env:CORVANE_TOAST)\n"
    "$notifier = [Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
    "$env:CORVANE_APP_ID)\n"
    "$notifier.Show([Windows.UI.Notifications.ToastNotification]::new($xml))\n";

std::optional<Notice> stop_notice(long long count) {
    if (count <= 0)
        return std::nullopt;
    const std::string rest =
        " checking with the supplier, on a number you already have, before paying. "
        "Open Veltrane to see why.";
    if (count == 1)
        return Notice{"Stop: do not pay yet", "An invoice needs" + rest};
    return Notice{"Stop: " + std::to_string(count) + " invoices not to pay yet",
                  "They need" + rest};
}

std::string toast_xml(std::string_view title, std::string_view text) {
    std::string out = "<toast><visual><binding template=\"ToastGeneric\"><text>";
    out += core::text::xml_text_escape(title);
    out += "</text><text>";
    out += core::text::xml_text_escape(text);
    out += "</text></binding></visual></toast>";
    return out;
}

std::string powershell_path(const EnvLookup& env) {
    std::string root = env("SystemRoot").value_or("C:\\Windows");
    if (root.empty())
        root = "C:\\Windows";
    if (root.back() != '\\' && root.back() != '/')
        root += '\\';
    return root + "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

ToastLaunch toast_launch(std::string_view title, std::string_view text, const EnvLookup& env,
                         bool packaged) {
    ToastLaunch launch;
    launch.program = powershell_path(env);
    launch.arguments = {"-NoProfile", "-NonInteractive", "-Command", TOAST_SCRIPT};
    launch.environment[TOAST_ENV] = toast_xml(title, text);
    launch.environment[TOAST_APP_ID_ENV] = packaged ? APP_ID : POWERSHELL_APP_ID;
    return launch;
}

void show_through(ToastLauncher* launcher, const EnvLookup& env, std::string_view title,
                  std::string_view text) {
    if (launcher == nullptr)
        return;
    try {
        launcher->launch(toast_launch(title, text, env, launcher->packaged()));
    } catch (const std::system_error& e) {
        logging::logger("core.notify")
            .warning("The notification could not be shown: {}", e.code().message());
    } catch (const std::exception& e) {
        logging::logger("core.notify").warning("The notification could not be shown: {}", e.what());
    }
}

void show(std::string_view title, std::string_view text) {
    show_through(platform_toast_launcher(), process_env, title, text);
}

void stops_found(long long count) {
    if (auto notice = stop_notice(count))
        show(notice->title, notice->text);
}

}  // namespace corvane::core
