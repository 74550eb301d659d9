#include "connectors/browser.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace corvane::connectors {
namespace {

// Puts a stand-in xdg-open first on PATH that writes its arguments, one a
// line, to a file.
class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::ofstream script(dir.path() / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir.path() / "args.tmp").string()
               << "'\nmv '" << (dir.path() / "args.tmp").string() << "' '" << out().string()
               << "'\n";
        script.close();
        ::chmod((dir.path() / "xdg-open").c_str(), 0755);
        ::setenv("PATH", (dir.path().string() + ":" + m_saved).c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_saved.c_str(), 1); }

    std::filesystem::path out() const { return dir.path() / "args"; }

    std::string arguments() const {
        for (int i = 0; i < 100 && !std::filesystem::exists(out()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(out());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    test::TempDir dir;

private:
    std::string m_saved;
};

TEST_F(BrowserTest, TheAddressIsTheOneArgumentNeverAShellLine) {
    const std::string url = "https://accounts.example/auth?a=1&b=2;touch x $(id) `id` 'q'";
    EXPECT_TRUE(system_browser()(url));
    EXPECT_EQ(arguments(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

TEST_F(BrowserTest, OnlyWebAddressesAreOpened) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-h", ""})
        EXPECT_FALSE(open_in_browser(url)) << url;
    EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(BrowserTest, NoOpenerInstalledIsNotOpened) {
    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    EXPECT_FALSE(open_in_browser("https://example.com/"));
}

}  // namespace
}  // namespace corvane::connectors
