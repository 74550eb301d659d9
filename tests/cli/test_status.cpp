// `status`, through the built program, and its OCR and AI lines.
#include "cli/status.hpp"

#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "core/config.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

TEST(Status, AFreshDataFolderAndARunStillGoing) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    fs::create_directories(corvane.home());
    std::ofstream(corvane.home() / "config.toml") << "[ocr]\nenabled = false\n";
    ConsoleResult fresh = corvane.run({"status"});
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    const std::string home = corvane.home().string();
    EXPECT_EQ(fresh.out,
              "Veltrane 0.4.0\n"
              "Home folder:  " +
                  home +
                  "\n"
                  "Settings:     " +
                  home +
                  "/config.toml\n"
                  "Database:     " +
                  home +
                  "/corvane.db\n"
                  "Saved PDFs:   " +
                  home +
                  "/attachments\n"
                  "Logs:         " +
                  home +
                  "/logs\n"
                  "OCR:          turned off in settings\n"
                  "AI:           off\n"
                  "\n"
                  "Inboxes:      0\n"
                  "Emails:       0\n"
                  "PDFs:         0\n"
                  "Extracted:    0\n"
                  "Templates:    3 (0 of your own)\n");
    EXPECT_TRUE(fs::exists(corvane.home() / "corvane.db"));

    {
        store::SessionFactory sessions =
            store::open_database(core::AppConfig{}, core::Home(corvane.home()));
        store::runs::start(sessions, store::RunKind::watch);
        sessions.dispose();
    }
    ConsoleResult running = corvane.run({"status"});
    EXPECT_NE(running.out.find("\nLast run:     watch, still running, running, 0 error(s)\n"),
              std::string::npos)
        << running.out;
}

TEST(Status, AboutSaysWhatLeavesTheComputer) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    ConsoleResult plain = corvane.run({"about"});
    EXPECT_EQ(plain.code, 0);
    EXPECT_EQ(plain.out.substr(0, plain.out.rfind("\n\n")),
              "Veltrane 0.4.0, released 26 October 2026\n\n"
              "Everything runs on this computer. Mail is read from your own mail server.\n"
              "Nothing else is sent anywhere unless you turn on AI extraction.");
    EXPECT_NE(plain.out.find("\n\nMade by Brimtol: https://"), std::string::npos);
    // A client file of the person's own offers Google Sheets too.
    fs::path client = dir.path() / "google.json";
    std::ofstream(client)
        << R"({"installed": {"client_id": "x.apps.googleusercontent.com", )"
           R"("client_secret": "s", "auth_uri": "https://accounts.google.com/o/oauth2/auth", )"
           R"("token_uri": "https://oauth2.googleapis.com/token"}})";
    std::ofstream(corvane.home() / "config.toml")
        << "[google]\nclient_file = \"" << client.string() << "\"\n";
    ConsoleResult google = corvane.run({"about"});
    EXPECT_NE(google.out.find("unless you turn on Google Sheets exports or AI extraction.\n"),
              std::string::npos)
        << google.out << google.err;
}

TEST(Status, OcrAndAiLines) {
    TempDir dir;
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
    core::OcrConfig off;
    off.enabled = false;
    EXPECT_EQ(cli::describe_ocr(off), "turned off in settings");
    core::OcrConfig missing;
    missing.tesseract_path = "/nowhere/tesseract";
    EXPECT_EQ(cli::describe_ocr(missing),
              "Tesseract not found at /nowhere/tesseract; pages that are pictures of text cannot "
              "be read until it is installed");
    core::OcrConfig found;
    EXPECT_NE(cli::describe_ocr(found).find(" (/"), std::string::npos);
    core::AiConfig ai;
    EXPECT_EQ(cli::describe_ai(ai), "off");
    ::unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace corvane::test
