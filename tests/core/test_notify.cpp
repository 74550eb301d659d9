#include "core/notify.hpp"

#include <map>
#include <system_error>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace corvane::core {
namespace {

const std::string REST =
    " checking with the supplier, on a number you already have, before paying. Open Veltrane "
    "to see why.";

EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

// Records what it was asked to start, or fails as a missing program does.
class FakeLauncher : public ToastLauncher {
public:
    explicit FakeLauncher(bool packaged, bool missing = false)
        : m_packaged(packaged), m_missing(missing) {}
    bool packaged() const override { return m_packaged; }
    void launch(const ToastLaunch& launch) override {
        if (m_missing) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "start " + launch.program);
        }
        launched.push_back(launch);
    }
    std::vector<ToastLaunch> launched;

private:
    bool m_packaged;
    bool m_missing;
};

TEST(Notify, StopNoticeByCount) {
    EXPECT_EQ(stop_notice(0), std::nullopt);
    EXPECT_EQ(stop_notice(-2), std::nullopt);
    auto one = stop_notice(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->title, "Stop: do not pay yet");
    EXPECT_EQ(one->text, "An invoice needs" + REST);
    auto three = stop_notice(3);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->title, "Stop: 3 invoices not to pay yet");
    EXPECT_EQ(three->text, "They need" + REST);
}

TEST(Notify, ToastDocumentEscapesOnlyAmpersandAndAngles) {
    EXPECT_EQ(toast_xml("A & B <x>", "\"quoted\" 'single' café"),
              "<toast><visual><binding template=\"ToastGeneric\"><text>A &amp; B &lt;x&gt;</text>"
              "<text>\"quoted\" 'single' café</text></binding></visual></toast>");
}

TEST(Notify, PowerShellUnderSystemRoot) {
    EXPECT_EQ(powershell_path(env_of({})),
              "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    EXPECT_EQ(powershell_path(env_of({{"SystemRoot", "D:\\WINNT"}})),
              "D:\\WINNT\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

TEST(Notify, LaunchPassesTheTextOnlyThroughTheEnvironment) {
    for (bool packaged : {true, false}) {
        FakeLauncher launcher(packaged);
        show_through(&launcher, env_of({}), "Stop: 2 invoices not to pay yet", "They need & more");
        ASSERT_EQ(launcher.launched.size(), 1u);
        const ToastLaunch& l = launcher.launched[0];
        EXPECT_EQ(l.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
        EXPECT_EQ(l.arguments, (std::vector<std::string>{"-NoProfile", "-NonInteractive",
                                                         "-Command", TOAST_SCRIPT}));
        EXPECT_EQ(l.environment.at("CORVANE_TOAST"),
                  toast_xml("Stop: 2 invoices not to pay yet", "They need & more"));
        EXPECT_EQ(l.environment.at("CORVANE_APP_ID"),
                  packaged ? "Brimtol.Corvane"
                           : "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\"
                             "powershell.exe");
        EXPECT_EQ(l.environment.size(), 2u);
        for (const std::string& arg : l.arguments)
            EXPECT_EQ(arg.find("invoices"), std::string::npos);
    }
    // The script reads both values from the environment.
    EXPECT_NE(std::string(TOAST_SCRIPT).find("$env:CORVANE_TOAST"), std::string::npos);
    EXPECT_NE(std::string(TOAST_SCRIPT).find("$env:CORVANE_APP_ID"), std::string::npos);
}

TEST(Notify, MissingPowerShellIsOneWarning) {
    test::LogCapture capture;
    FakeLauncher launcher(true, true);
    EXPECT_NO_THROW(show_through(&launcher, env_of({}), "t", "x"));
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                   "WARNING: The notification could not be shown: No such file "
                                   "or directory"}));
}

TEST(Notify, NothingHereOnLinux) {
    test::LogCapture capture;
    EXPECT_EQ(platform_toast_launcher(), nullptr);
    stops_found(3);
    stops_found(1);
    stops_found(0);
    show("title", "text");
    EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace corvane::core
