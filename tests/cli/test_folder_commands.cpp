// The `folder` group: watched folders kept in the settings file, and a
// refused change that leaves the file exactly as it was.
#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(FolderCommands, AddedReplacedListedAndRemoved) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    fs::create_directories(dir.path() / "bank" / "inner");
    fs::create_directories(dir.path() / "scans");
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
    EXPECT_EQ(corvane.run({"folder", "add", "statements", scans, "--recursive"}).code, 0);
    EXPECT_EQ(corvane.run({"folder", "list"}).out,
              "statements: " + scans + ", and the folders inside it\nscans: " + scans + "\n")
        << "a name already watched keeps its place";

    const fs::path settings = corvane.home() / "config.toml";
    const std::string before = file_text(settings);
    const std::vector<std::vector<std::string>> refused = {
        {"folder", "add", "import", bank},  // the name kept for files imported by hand
        {"folder", "add", "", bank},
        {"folder", "add", "bank", (dir.path() / "missing").string()},
        {"folder", "remove", "nothing"},
    };
    for (const auto& args : refused) {
        ConsoleResult r = corvane.run(args);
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
}  // namespace corvane::testing
