// The console on disks that refuse what it writes: standard output on a
// full device, and a file-size limit (ulimit -f) while importing.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "cli/console_process.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// A report cut short by a full disk must not end as though it were whole.
TEST(DiskTrouble, StandardOutputThatCannotBeWritten) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    struct Case {
        std::vector<std::string> args;
        fs::path out;
        int code;
        std::string err;
    };
    const std::string full =
        "Error: Could not write to standard output: No space left on device.\n";
    const Case cases[] = {
        {{"--help"}, "/dev/full", 1, full},
        {{"about"}, "/dev/full", 1, full},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run_writing_to(c.args, c.out);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " > " << c.out;
        EXPECT_EQ(r.err, c.err) << c.args[0] << " > " << c.out;
    }
}

// Under a file-size limit the import says which file could not be saved
// instead of ending by SIGXFSZ, and the next import removes what a write
// cut short left behind.
TEST(DiskTrouble, AFileSizeLimitFailsTheImportWithASentence) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    ASSERT_EQ(corvane.run({"status"}).code, 0) << "the data folder is made without a limit";
    std::string bytes = PdfBuilder().page().text(72, 100, "Invoice 77").bytes();
    bytes += "\n%" + std::string(3u << 20, 'x') + "\n";
    const fs::path big = dir.path() / "big.pdf";
    write_bytes(big, bytes);
    const fs::path attachments = corvane.home() / "attachments";
    const fs::path leftover = attachments / "2026" / "01" / ".old.pdf.0123abcd.part";
    fs::create_directories(leftover.parent_path());
    write_bytes(leftover, "cut short");
    write_bytes(leftover.parent_path() / "kept.part", "not of our naming");

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    limited.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ConsoleResult r = corvane.run({"import", "--no-extract", big.string()});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);

    EXPECT_NE(r.code, -1) << "ended by a signal";
    EXPECT_NE(
        (r.out + r.err)
            .find("big.pdf: could not be saved to " + attachments.string() + ": File too large"),
        std::string::npos)
        << r.out << r.err;
    for (const auto& entry : fs::recursive_directory_iterator(attachments))
        EXPECT_FALSE(entry.path().extension() == ".part" &&
                     entry.path().filename().string().front() == '.')
            << entry.path();
    EXPECT_TRUE(fs::exists(leftover.parent_path() / "kept.part"));
}

}  // namespace
}  // namespace corvane::test
