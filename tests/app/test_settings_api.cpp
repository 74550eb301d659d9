// The Templates and Settings screens' interface, and the context's default
// openers and key check.
#include "app/settings_api.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "connectors/claude.hpp"
#include "support/fake_claude.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace claude = connectors::claude;

TEST(Openers, EachDesktopsProgramTakesThePathWholeAsItsLastArgument) {
    const fs::path path = "/home/pat/My Data/templates/acme; rm -rf ~.toml";
    struct Case {
        app::Desktop desktop;
        bool edit;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {app::Desktop::other, false, {"xdg-open", path.string()}},
        {app::Desktop::other, true, {"xdg-open", path.string()}},
        {app::Desktop::macos, false, {"open", path.string()}},
        {app::Desktop::macos, true, {"open", "-t", path.string()}},
        {app::Desktop::windows, true, {"notepad.exe", path.string()}},
        // Windows reveals through the shell's open call, not a program.
        {app::Desktop::windows, false, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::opener_argv(c.desktop, c.edit, path), c.argv)
            << static_cast<int>(c.desktop) << " edit " << c.edit;
    EXPECT_EQ(app::this_desktop(), app::Desktop::other);
}

// A stand-in xdg-open first on PATH that writes how many arguments it was
// given and each of them, one a line.
class FakeOpener : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        const fs::path script = dir.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$@\"; } > '"
                              << (dir.path() / "args.tmp").string() << "'\nmv '"
                              << (dir.path() / "args.tmp").string() << "' '"
                              << (dir.path() / "args").string() << "'\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir.path().string() + ":" + m_saved).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_saved.c_str(), 1); }

    // What the opener was given, once it has run.
    std::string received() const {
        const fs::path args = dir.path() / "args";
        for (int i = 0; i < 200 && !fs::exists(args); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return file_text(args);
    }

    TempDir dir;

private:
    std::string m_saved;
};

TEST_F(FakeOpener, RevealAndEditHandOverExactlyOneArgumentAndNeverWait) {
    const fs::path odd = dir.path() / "a folder; touch pwned $(id) 'x'";
    fs::create_directories(odd);
    const auto started = std::chrono::steady_clock::now();
    app::default_reveal(odd);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(received(), "1\n" + odd.string() + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));

    fs::remove(dir.path() / "args");
    const fs::path file = odd / "acme.toml";
    std::ofstream(file) << "name = \"Acme\"\n";
    app::default_edit(file);
    EXPECT_EQ(received(), "1\n" + file.string() + "\n");
}

TEST_F(FakeOpener, NoOpenerInstalledIsAFailureNotASilentSuccess) {
    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    EXPECT_THROW(app::default_reveal(dir.path()), std::system_error);
    EXPECT_THROW(app::default_edit(dir.path() / "x.toml"), std::system_error);
}

TEST(CheckAi, AGivenKeyIsCheckedForTheSettingsModelAndElseTheKeptOne) {
    MemoryKeychainInstalled keychain;
    FakeClaude api;
    api.know_models({"claude-opus-5"});
    core::AppConfig config;

    app::default_check_ai(config, std::string("sk-given"));
    config.ai.model = "claude-nothing-9";
    EXPECT_THROW(app::default_check_ai(config, std::string("sk-given")), claude::NoSuchModel);
    config.ai.model = "claude-opus-5";
    EXPECT_THROW(app::default_check_ai(config, std::nullopt), claude::ClaudeError) << "no key kept";
    core::keychain::put(claude::KEY, "sk-kept");
    app::default_check_ai(config, std::nullopt);

    const std::vector<RecordedRequest> asked = api.requests();
    ASSERT_EQ(asked.size(), 3u);
    for (const RecordedRequest& r : asked)
        EXPECT_EQ(r.method, "GET") << "only the model is asked about";
    EXPECT_EQ(asked[0].header("x-api-key"), std::optional<std::string>("sk-given"));
    EXPECT_EQ(asked[2].header("x-api-key"), std::optional<std::string>("sk-kept"));
}

}  // namespace
}  // namespace corvane::test
