// The `folder` group: watched folders kept in the settings file, and a
// refused change that leaves the file exactly as it was.
#include <gtest/gtest.h>
#include <unistd.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Runs the built console program in a temporary home and compares its exit codes, output and
// settings text after each step. The folder test builds up state over successive runs: two names
// are added, one is pointed elsewhere, and four changes are refused against a saved copy of the
// settings before a removal. The Google test writes an office with one client by hand, then goes
// through the commands that must still answer sensibly when no sign-in has been made.
TEST(FolderCommands, AddedReplacedListedAndRemoved) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    fs::create_directories(dir.path() / "bank" / "inner");
    fs::create_directories(dir.path() / "scans");
    // The directories have to exist before this, since fs::canonical throws on a missing path. It
    // resolves links and `..`, so `bank/inner/..` given to the program below must come back as
    // this same path.
    const std::string bank = fs::canonical(dir.path() / "bank").string();
    const std::string scans = fs::canonical(dir.path() / "scans").string();
    EXPECT_EQ(corvane.run({"folder", "list"}).out,
              "No folders are watched. Add one with 'corvane folder add NAME PATH'.\n");
    ConsoleResult added = corvane.run(
        {"folder", "add", "statements", (dir.path() / "bank" / "inner" / "..").string()});
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "Watching " + bank +
                             " as 'statements'.\nRun 'corvane import' to read "
                             "what is there now, or 'corvane watch' to keep "
                             "watching.\n");
    EXPECT_EQ(corvane.run({"folder", "add", "scans", scans}).code, 0);
    // After this both names point at the scans folder, so the list below tells a replacement in
    // place from a removal followed by an append: `statements` must still come first.
    EXPECT_EQ(corvane.run({"folder", "add", "statements", scans, "--recursive"}).code, 0);
    EXPECT_EQ(corvane.run({"folder", "list"}).out,
              "statements: " + scans + ", and the folders inside it\nscans: " + scans + "\n")
        << "a name already watched keeps its place";

    const fs::path settings = corvane.home() / "config.toml";
    // Taken after the last accepted change, so the loop compares the whole text of the file, not
    // just the folders in it.
    const std::string before = file_text(settings);
    const std::vector<std::vector<std::string>> refused = {
        {"folder", "add", "import", bank},  // the name kept for files imported by hand
        {"folder", "add", "", bank},
        {"folder", "add", "bank", (dir.path() / "missing").string()},
        {"folder", "remove", "nothing"},
    };
    for (const auto& args : refused) {
        ConsoleResult r = corvane.run(args);
        // The `remove` case has three words, so 3 % 3 = 0 picks "folder" instead of reading past
        // the end; the four-word cases give 3, their path.
        EXPECT_EQ(r.code, 2) << args[2] << " " << args[3 % args.size()];
        EXPECT_EQ(file_text(settings), before) << "a refused change wrote the settings";
    }
    EXPECT_EQ(corvane.run({"folder", "remove", "nothing"}).err,
              "Error: There is no watched folder called 'nothing'.\n");
    EXPECT_EQ(corvane.run({"folder", "remove", "scans"}).out, "No longer watching 'scans'.\n");
    EXPECT_TRUE(fs::exists(scans)) << "the folder itself is untouched";
    EXPECT_EQ(corvane.run({"folder", "list"}).out,
              "statements: " + scans + ", and the folders inside it\n");
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

TEST(GoogleCommands, StatusAndAppendWithoutASignIn) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    // A process number of 4321 gives 104321, hence the id "9a104321". Adding 100000 keeps at least
    // six digits.
    const std::string id = "9a" + std::to_string(::getpid() % 1000000 + 100000);
    std::filesystem::create_directories(corvane.home() / "clients" / id);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program starts.
    std::ofstream(corvane.home() / "office.toml")
        << "active = \"" << id << "\"\n\n[[clients]]\nid = \"" << id
        << "\"\nname = \"Google Test\"\nadded = 2026-10-01\n";
    ConsoleResult status = corvane.run({"google", "status"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(status.out,
              "Google:       not connected\nTransactions: no spreadsheet yet\n"
              "After runs:   nothing is added\n");
    ConsoleResult bad = corvane.run({"google", "append", "maybe"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err,
              "Client: Google Test\nError: Say on or off, as in 'corvane google append on'.\n");
    // Spaces and capitals around the word are accepted, and the status asked for next is a new
    // process, so the choice must have been saved.
    EXPECT_EQ(corvane.run({"google", "append", " ON "}).code, 0);
    EXPECT_NE(
        corvane.run({"google", "status"}).out.find("After runs:   new transactions are added\n"),
        std::string::npos);
    EXPECT_EQ(corvane.run({"google", "disconnect"}).out, "Not connected to Google.\n");
    EXPECT_EQ(corvane.run({"google", "sheet"}).code, 2) << "no sign-in to make one with";
}

}  // namespace
}  // namespace corvane::test
