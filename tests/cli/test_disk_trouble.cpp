// The console on disks that refuse what it writes: standard output on a
// full device, a file-size limit (ulimit -f) while importing, a full disk,
// files and folders standing where the data folder's should be, and a data
// folder that cannot be written.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>

#include "cli/console_process.hpp"
#include "support/pdf_builder.hpp"
#include "support/read_only_folder.hpp"
#include "support/small_disk.hpp"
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
    // /dev/full can be opened like any file but fails every write with "no space left", so the
    // failure shows up only once output is written or flushed. The exit code is 1, whereas the
    // refusals in the tests further down end with 2.
    const Case cases[] = {
        {{"--help"}, "/dev/full", 1, full},
        {{"about"}, "/dev/full", 1, full},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run_writing_to(c.args, c.out);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " > " << c.out;
        // Comparing the whole of standard error also shows that the failure is reported once, with
        // nothing after it.
        EXPECT_EQ(r.err, c.err) << c.args[0] << " > " << c.out;
    }
}

// Under a file-size limit the import says which file could not be saved
// instead of ending by SIGXFSZ, and the next import removes what a write
// cut short left behind.
TEST(DiskTrouble, AFileSizeLimitFailsTheImportWithASentence) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    // Run first so that the limit set later meets the import's copy of the big file and not the
    // making of the data folder.
    ASSERT_EQ(corvane.run({"status"}).code, 0) << "the data folder is made without a limit";
    std::string bytes = PdfBuilder().page().text(72, 100, "Invoice 77").bytes();
    // A line starting with "%" is a comment in a PDF, so the padding adds size and no content.
    // With 3u << 20, or 3,145,728 bytes, the file is about three times the limit set below.
    bytes += "\n%" + std::string(3u << 20, 'x') + "\n";
    const fs::path big = dir.path() / "big.pdf";
    write_bytes(big, bytes);
    const fs::path attachments = corvane.home() / "attachments";
    // The name has both marks that the clean-up goes by, a leading dot and the ending ".part". Its
    // neighbour "kept.part" has only the ending and must survive.
    const fs::path leftover = attachments / "2026" / "01" / ".old.pdf.0123abcd.part";
    fs::create_directories(leftover.parent_path());
    write_bytes(leftover, "cut short");
    write_bytes(leftover.parent_path() / "kept.part", "not of our naming");

    // The limit belongs to this process and is inherited by the program it starts, so the old
    // value is kept to be put back.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    // Only the soft limit is lowered, to 1,048,576 bytes. Lowering the hard limit too could not be
    // undone by a process without privileges.
    limited.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    ConsoleResult r = corvane.run({"import", "--no-extract", big.string()});
    // Put back before any check, so that a failing one cannot leave the remaining tests under the
    // limit.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);

    // `run` gives -1 when the program was ended by a signal. SIGXFSZ ends a process by default, so
    // any other code shows that the write failed as an ordinary error.
    EXPECT_NE(r.code, -1) << "ended by a signal";
    // Both streams are searched together, since the test asks that the sentence is said, not
    // where.
    EXPECT_NE(
        (r.out + r.err)
            .find("big.pdf: could not be saved to " + attachments.string() + ": File too large"),
        std::string::npos)
        << r.out << r.err;
    // This covers the old leftover planted above as well as anything that the failed copy itself
    // could have left.
    for (const auto& entry : fs::recursive_directory_iterator(attachments))
        EXPECT_FALSE(entry.path().extension() == ".part" &&
                     entry.path().filename().string().front() == '.')
            << entry.path();
    EXPECT_TRUE(fs::exists(leftover.parent_path() / "kept.part"));
}

// Trouble with the data folder, its settings file or its database file that
// the program can see coming is refused by name, before anything is made in
// its place.
TEST(DiskTrouble, WhatStandsWhereAFolderOrSettingsFileShouldIsRefusedByName) {
    // Paths are known only once a case has its own folder, so each case holds functions instead of
    // values. `given` puts the obstacle in place and returns the arguments; `said` builds the
    // expected error from the same folder.
    struct Case {
        const char* what;
        std::function<std::vector<std::string>(const ConsoleProcess&, const fs::path& dir)> given;
        std::function<std::string(const ConsoleProcess&, const fs::path& dir)> said;
    };
    // Returns the path of the file it has just written, so a case can create the obstacle and name
    // it in one expression.
    auto a_file = [](const fs::path& dir) {
        write_bytes(dir / "notes.txt", "not a folder");
        return dir / "notes.txt";
    };
    const std::string empty_home =
        "Error: --home names no folder. Name one, or leave --home out to use the usual data "
        "folder.\n";
    const Case cases[] = {
        {"--home naming a file",
         [&](const ConsoleProcess&, const fs::path& dir) {
             return std::vector<std::string>{"--home", a_file(dir).string(), "status"};
         },
         [](const ConsoleProcess&, const fs::path& dir) {
             return "Error: " + (dir / "notes.txt").string() + " is not a folder.\n";
         }},
        {"--home below a file",
         [&](const ConsoleProcess&, const fs::path& dir) {
             // The argument names "notes.txt/data", but the error has to name "notes.txt", the
             // part of the path that is really in the way.
             return std::vector<std::string>{"--home", (a_file(dir) / "data").string(), "status"};
         },
         [](const ConsoleProcess&, const fs::path& dir) {
             return "Error: " + (dir / "notes.txt").string() + " is not a folder.\n";
         }},
        {"--home with nothing in it",
         [](const ConsoleProcess&, const fs::path&) {
             return std::vector<std::string>{"--home", "", "status"};
         },
         [&](const ConsoleProcess&, const fs::path&) { return empty_home; }},
        {"--home= with nothing after it",
         [](const ConsoleProcess&, const fs::path&) {
             // The joined and the separate spelling of an empty value must lead to the same
             // refusal, and not to the usual data folder.
             return std::vector<std::string>{"--home=", "status"};
         },
         [&](const ConsoleProcess&, const fs::path&) { return empty_home; }},
        {"a settings file that is a folder",
         [](const ConsoleProcess& corvane, const fs::path&) {
             fs::create_directories(corvane.home() / "config.toml");
             return std::vector<std::string>{"status"};
         },
         [](const ConsoleProcess& corvane, const fs::path&) {
             return "Error: " + (corvane.home() / "config.toml").string() +
                    " could not be read as settings: it is a folder.\n";
         }},
        {"a settings file that is a device",
         [](const ConsoleProcess& corvane, const fs::path&) {
             fs::create_directories(corvane.home());
             // /dev/zero never ends, so a program that simply read its settings from here would
             // not come back. The link has to be followed to see that it leads to a device.
             fs::create_symlink("/dev/zero", corvane.home() / "config.toml");
             return std::vector<std::string>{"status"};
         },
         [](const ConsoleProcess& corvane, const fs::path&) {
             return "Error: " + (corvane.home() / "config.toml").string() +
                    " could not be read as settings: it is not a regular file.\n";
         }},
        {"a database file that is a folder",
         [](const ConsoleProcess& corvane, const fs::path&) {
             fs::create_directories(corvane.home() / "corvane.db");
             // `runs` needs the database, so it meets the folder standing in its place.
             return std::vector<std::string>{"runs"};
         },
         [](const ConsoleProcess& corvane, const fs::path&) {
             return "Error: " + (corvane.home() / "corvane.db").string() +
                    " could not be opened as the database: it is a folder.\n";
         }},
    };
    for (const Case& c : cases) {
        // A fresh folder for each case, because the obstacles stay behind and would be met by the
        // next one.
        TempDir dir;
        ConsoleProcess corvane(dir.path());
        // This call must come before `run`: it creates the obstacle as well as returning the
        // arguments.
        const std::vector<std::string> args = c.given(corvane, dir.path());
        ConsoleResult r = corvane.run(args);
        EXPECT_EQ(r.code, 2) << c.what;
        EXPECT_EQ(r.err, c.said(corvane, dir.path())) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // The test is for a regular file and not for mere existence, because in the last case a
        // folder of that name is there on purpose.
        EXPECT_FALSE(fs::is_regular_file(corvane.home() / "corvane.db")) << c.what;
    }
}

// On a full disk the first line says what could not be written, which file
// and why, in plain words; the trace of the failure follows it.
TEST(DiskTrouble, AFullDiskIsSaidPlainly) {
    struct Case {
        const char* what;
        std::function<void(const ConsoleProcess&)> before;  // with room to spare
        std::vector<std::string> args;
        std::string file;  // in the data folder
    };
    // `status` is run beforehand where a later write is the one to fail: it makes the database
    // while there is still room. Without it, `parse` and `folder add` would stop at corvane.db and
    // never reach run.lock or config.toml. The first case leaves it out, as the database is its
    // subject.
    const Case cases[] = {
        {"the database, made by the first command",
         [](const ConsoleProcess&) {},
         {"status"},
         "corvane.db"},
        {"the run lock's line",
         [](const ConsoleProcess& corvane) { ASSERT_EQ(corvane.run({"status"}).code, 0); },
         {"parse"},
         "run.lock"},
        {"the settings, written whole",
         [](const ConsoleProcess& corvane) { ASSERT_EQ(corvane.run({"status"}).code, 0); },
         {"folder", "add", "Bank", "/tmp"},
         "config.toml"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ConsoleProcess corvane(dir.path());
        // The disk of 4u << 20 bytes, 4 MiB, takes the place of the data folder, so it has to be
        // there before the first command writes anything.
        SmallDisk disk(corvane.home(), 4u << 20);
        // Skipping returns from the whole test and not just from this case, as the other cases
        // need the same kind of disk.
        if (disk.refused())
            GTEST_SKIP() << *disk.refused();
        c.before(corvane);
        // Filled only after `before` has run, so that the command under test is the first to find
        // no room.
        disk.fill("filler");
        ConsoleResult r = corvane.run(c.args);
        // Running out of room while working ends with 1. Trouble refused before the work starts
        // ends with 2.
        EXPECT_EQ(r.code, 1) << c.what << "\n" << r.err;
        const std::string said =
            "Error: Could not write " + (corvane.home() / c.file).string() + ": the disk is full.";
        std::vector<std::string> lines;
        // Splits the text at line breaks. For "a\nb" the first pass takes "a" and moves `at` to 2;
        // the second finds no break, takes "b" up to the end and stops. A final line break adds no
        // empty line, but empty lines in between are kept.
        for (std::size_t at = 0, end = 0; at < r.err.size(); at = end + 1) {
            end = r.err.find('\n', at);
            if (end == std::string::npos)
                end = r.err.size();
            lines.push_back(r.err.substr(at, end - at));
        }
        // The next step reads `lines[0]`, so an empty standard error has to stop the test here.
        ASSERT_FALSE(lines.empty()) << c.what;
        // The log file cannot be written either, and says so once, plainly.
        std::size_t first = 0;
        // The log's line is optional. When it is there, `first` moves on to 1 and the error is
        // expected on the second line; otherwise it stays 0 and the error must come first.
        if (lines[0].starts_with("corvane: ")) {
            EXPECT_EQ(lines[first++], "corvane: Could not write " +
                                          (corvane.home() / "logs" / "corvane.log").string() +
                                          ": the disk is full. The work goes on without the log.")
                << c.what;
        }
        // Both the error and at least one line after it must exist before they are indexed. With
        // the log's line present, that means three lines or more.
        ASSERT_GT(lines.size(), first + 1) << c.what << "\n" << r.err;
        EXPECT_EQ(lines[first], said) << c.what << "\n" << r.err;
        EXPECT_FALSE(lines[first + 1].empty()) << c.what << ": the trace stays\n" << r.err;
    }
}

// On a read-only disk the views show what is kept, as they do on a disk
// that can be written, and a command that must write says so.
TEST(DiskTrouble, AReadOnlyDataFolderIsStillShown) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    const fs::path invoice = dir.path() / "invoice.pdf";
    write_bytes(invoice, PdfBuilder()
                             .page()
                             .text(72, 100, "INVOICE")
                             .text(72, 130, "Invoice number: INV-2041")
                             .text(72, 160, "Total due: 1,250.00")
                             .text(72, 190, "Sort code: 20-00-00  Account number: 55779911")
                             .bytes());
    // Imported with extraction, unlike in the file-size test, so that the views have more than a
    // saved file to show.
    ASSERT_EQ(corvane.run({"import", invoice.string()}).code, 0);

    // Each view is compared with its own earlier result and not with fixed text, so one that ends
    // with an error is fine as long as it does so both times.
    const std::vector<std::vector<std::string>> views = {
        {"status"},
        {"about"},
        {"runs"},
        {"runs", "show", "1"},
        {"statements"},
        {"checks", "--all"},
        {"checks", "show", "1"},
        {"review"},
        {"review", "show", "1"},
        {"categories", "show"},
        {"logs"},
    };
    // All results are gathered before the folder becomes read-only, in the order of `views`, so
    // the same index finds the matching pair below.
    std::vector<ConsoleResult> writable;
    for (const auto& args : views)
        writable.push_back(corvane.run(args));

    ReadOnlyFolder read_only(corvane.home());
    if (read_only.refused())
        GTEST_SKIP() << *read_only.refused();
    const std::string folder = corvane.home().string();
    for (std::size_t i = 0; i < views.size(); ++i) {
        const std::string named = ::testing::PrintToString(views[i]);
        ConsoleResult r = corvane.run(views[i]);
        EXPECT_EQ(r.code, writable[i].code) << named << r.err;
        EXPECT_EQ(r.out, writable[i].out) << named;
        // Both `checks` views must begin with this notice, as the first word alone decides; for
        // the others it is empty. What remains of the error after the notice must be the end of
        // what the writable run said. The start is tested first, so `substr` is never asked to
        // begin past the end of a shorter text.
        const std::string said =
            views[i][0] == "checks"
                ? "The data folder " + folder +
                      " is read-only, so the checks are shown as they were last worked out.\n"
                : "";
        // A refresh that could not run on the writable folder said why there.
        EXPECT_TRUE(r.err.starts_with(said) && writable[i].err.ends_with(r.err.substr(said.size())))
            << named << r.err;
    }

    // The second value is the command as the error names it: "checks decide" keeps its subcommand
    // but drops the arguments.
    for (const auto& [args, words] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"import", invoice.string()}, "import"},
             {{"checks", "decide", "1", "confirmed"}, "checks decide"},
         }) {
        ConsoleResult r = corvane.run(args);
        EXPECT_EQ(r.code, 2) << words;
        EXPECT_EQ(r.err, "Error: The data folder " + folder + " is read-only, and 'corvane " +
                             words + "' needs to write to it.\n");
        // Nothing on standard output shows that the refusal came before any progress was reported.
        EXPECT_EQ(r.out, "") << words;
    }
}

}  // namespace
}  // namespace corvane::test
