/*
 * Exercises the file helpers against real files in a temporary folder: atomic replacement,
 * batches, bounded reads, path containment and owner-only modes. Writers are judged by what is on
 * disk at each stage, before commit, after it and after the object is gone, so most tests list a
 * folder to catch leftovers. The order under test for a batch is add, commit, finish; a batch
 * committed but not finished is what the sweep has to settle. Some calls report failure by
 * throwing std::system_error, while the limited read returns its error as a value.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// Masks off the file type and keeps the permission, set-id and sticky bits. If stat fails, that is
// recorded and the zeroed struct gives mode 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The mode is set by chmod after writing, because the mode a file is created with is cut down by
// the process's umask.
void put(const fs::path& p, const std::string& bytes, unsigned mode = 0644) {
    {
        // The inner scope closes the stream, so the bytes are flushed before the mode changes and
        // before a test reads the file.
        std::ofstream f(p, std::ios::binary);
        f << bytes;
    }
    ::chmod(p.c_str(), mode);
}

// Hidden names are included, so a forgotten temporary file shows up. The names are sorted because
// a directory iterator has no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture object for every test, so each one starts with its own folder.
class Files : public ::testing::Test {
protected:
    test::TempDir dir;
};

TEST_F(Files, AtomicFileReplacesWholeAndOwnerOnly) {
    fs::path p = dir.path() / "config.toml";
    // The old text is longer than the new one so that overwriting in place would leave its tail
    // behind, and its mode is wider so that a mode carried over from it would show.
    put(p, "old contents that are longer than the new ones", 0644);
    {
        AtomicFile file(p);
        file.write("new ");
        // The bytes go to a sibling in the same folder, not to the file.
        EXPECT_EQ(read_file(p), "old contents that are longer than the new ones");
        // The two names are the untouched target and the temporary file beside it. Being in the
        // same folder keeps both on one filesystem, which an atomic rename needs.
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
        file.write("text");
        file.commit();
    }
    EXPECT_EQ(read_file(p), "new text");
    // The mode is that of the new file, 0600, not the 0644 of the file it replaced.
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST_F(Files, AtomicFileWithoutCommitLeavesTheOldFile) {
    fs::path p = dir.path() / "settings.toml";
    put(p, "kept");
    try {
        AtomicFile file(p);
        file.write("half");
        // Leaves the block between write and commit, so the destructor runs during unwinding and
        // has to take the temporary file away.
        throw std::runtime_error("failure while writing");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(p), "kept");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.toml"});
}

TEST_F(Files, AtomicFileCreatesAndRefusesMissingFolder) {
    write_file_atomic(dir.path() / "new.txt", "");
    EXPECT_EQ(read_file(dir.path() / "new.txt"), "");
    // The parent folder is not created on demand; its absence comes back as the system's own error
    // code.
    try {
        write_file_atomic(dir.path() / "missing" / "x.txt", "x");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// Exclusive mode: the temporary name has the format's shape, and a name
// another writer holds is never opened, written or taken away.
TEST_F(Files, AtomicFileExclusiveNeverTouchesATakenTemporaryName) {
    fs::path p = dir.path() / "office.toml";
    // One random byte gives 256 names; all but one are taken.
    std::vector<std::string> taken;
    for (int i = 0; i < 256; ++i) {
        const char digits[] = "0123456789abcdef";
        // Spells the byte as two hex digits: i = 167 gives 167 / 16 = 10, 'a', and 167 % 16 = 7,
        // so ".office-a7.tmp", the one name left free.
        std::string name = std::string(".office-") + digits[i / 16] + digits[i % 16] + ".tmp";
        if (name != ".office-a7.tmp") {
            put(dir.path() / name, "another writer's");
            taken.push_back(name);
        }
    }
    {
        // The three parts are the prefix, the number of random bytes and the suffix. Nearly every
        // draw hits a taken name, so the writer has to draw again until it finds the free one.
        AtomicFile file(p, AtomicFile::Exclusive{".office-", 1, ".tmp"});
        file.write("active = \"\"\n");
        EXPECT_EQ(read_file(dir.path() / ".office-a7.tmp"), "active = \"\"\n");
        EXPECT_EQ(mode_of(dir.path() / ".office-a7.tmp"), 0600u);
        file.commit();
    }
    EXPECT_EQ(read_file(p), "active = \"\"\n");
    EXPECT_EQ(mode_of(p), 0600u);
    // The commit renamed the a7 file to the target, so the folder must hold exactly the taken
    // names and office.toml.
    std::vector<std::string> expected = taken;
    expected.push_back("office.toml");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    for (const std::string& name : taken)
        ASSERT_EQ(read_file(dir.path() / name), "another writer's") << name;
}

// Every file below `folder`, relative and sorted.
std::vector<std::string> tree_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            names.push_back(e.path().lexically_relative(folder).generic_string());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows one batch from add to finish, then one that is abandoned. The folders 2026/10 and
// 2026/11 do not exist beforehand, so the batch has to make them.
TEST_F(Files, FileBatchMovesEveryFileIntoPlaceOnlyAtCommit) {
    const fs::path root = dir.path() / "attachments";
    {
        FileBatch batch(root);
        batch.add(root / "2026/10/a.pdf", "first");
        batch.add(root / "2026/11/b.pdf", "second");
        batch.add(root / "2026/11/c.pdf", "dropped");
        // Keeps the first two files and discards those added later, so c.pdf must never reach its
        // target. The byte count falls with it: "first" and "second" are 5 + 6 = 11.
        batch.drop_after(2);
        EXPECT_EQ(batch.size(), 2u);
        EXPECT_EQ(batch.bytes(), 11u);
        // Nothing is at a target before the commit.
        EXPECT_FALSE(fs::exists(root / "2026/10/a.pdf"));
        // Targets must lie below the batch's root. The second one starts with the root as text but
        // leaves it through "..", so comparing prefixes would not be enough.
        EXPECT_THROW(batch.add(dir.path() / "outside.pdf", "x"), std::invalid_argument);
        EXPECT_THROW(batch.add(root / "../escape.pdf", "x"), std::invalid_argument);
        batch.commit();
        EXPECT_EQ(read_file(root / "2026/10/a.pdf"), "first");
        EXPECT_EQ(mode_of(root / "2026/11/b.pdf"), 0600u);
        batch.finish();
    }
    EXPECT_EQ(tree_of(root), (std::vector<std::string>{"2026/10/a.pdf", "2026/11/b.pdf"}));
    // finish() also removes the batch's own working folder, which until then sits in the root
    // beside the targets.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"2026"}));

    // A batch given up before its commit leaves no trace.
    {
        FileBatch batch(root);
        batch.add(root / "2026/10/d.pdf", "never");
    }
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"2026"}));
    EXPECT_FALSE(fs::exists(root / "2026/10/d.pdf"));
}

TEST_F(Files, SweepClearsWhatAnUnfinishedBatchLeft) {
    const fs::path root = dir.path() / "parsed";
    {
        // Committed, but its records never were: as after a crash.
        FileBatch batch(root);
        // Of these two only kept.gz will be claimed by the callback below, as if the program had
        // recorded one file and not the other.
        batch.add(root / "kept.gz", "recorded");
        batch.add(root / "orphan.gz", "never recorded");
        batch.commit();
    }
    // This batch stays open through the sweep. Its file is still in its batch folder, which is why
    // live.gz is not among the names counted next.
    FileBatch live(root);
    live.add(root / "live.gz", "still being written");
    ASSERT_EQ(names_in(root).size(), 4u);  // two targets, two batch folders

    std::vector<std::string> asked;
    // The callback is asked about each target of an abandoned batch: true keeps the file, false
    // removes it. It is never asked about live.gz, since that batch is still locked.
    sweep_batches(root, [&](const fs::path& target) {
        asked.push_back(target.filename());
        return target.filename() == "kept.gz";
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"kept.gz", "orphan.gz"}));
    // The live batch, whose writer holds its lock, is left alone.
    EXPECT_EQ(names_in(root).size(), 2u);
    EXPECT_TRUE(fs::exists(root / "kept.gz"));
    // The sweep must leave the live batch usable, so it can still commit and finish afterwards.
    live.commit();
    live.finish();
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"kept.gz", "live.gz"}));
    // A root that does not exist is nothing to sweep, not an error.
    sweep_batches(dir.path() / "missing", [](const fs::path&) { return false; });
}

TEST_F(Files, WriteFileNewNeverOverwrites) {
    fs::path p = dir.path() / "export.csv";
    ::umask(022);
    // With the umask at 022 a file asked for as 0644 loses no bits, so the mode check does not
    // depend on how the tests were started.
    write_file_new(p, "a,b\n", 0644);
    EXPECT_EQ(read_file(p), "a,b\n");
    EXPECT_EQ(mode_of(p), 0644u);
    try {
        // The name is taken now, so this must fail with file_exists and leave the first contents
        // as they were.
        write_file_new(p, "other");
        FAIL() << "overwrote";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
    EXPECT_EQ(read_file(p), "a,b\n");
}

TEST_F(Files, ReadFileRefusesWhatIsNotARegularFile) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test.
    fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Neither call may block waiting for a writer.
    EXPECT_THROW(read_file(fifo), std::system_error);
    EXPECT_THROW(read_file(dir.path()), std::system_error);
    EXPECT_EQ(read_file_limited(fifo, 10).error().code, ReadRefusal::not_regular);
    // This device never ends and has no size to go by, so it must be refused for its type rather
    // than measured.
    EXPECT_EQ(read_file_limited("/dev/zero", 10).error().code, ReadRefusal::not_regular);
    EXPECT_EQ(read_file_limited(dir.path(), 10).error().code, ReadRefusal::not_regular);
    EXPECT_EQ(read_file_limited(dir.path() / "missing.pdf", 10).error().code,
              std::errc::no_such_file_or_directory);
}

TEST_F(Files, ReadFileLimitedHonoursTheLimit) {
    fs::path p = dir.path() / "ten.bin";
    put(p, std::string("0123456789\0", 11).substr(0, 10));
    struct Case {
        // The limit is inclusive: ten bytes pass at 10 and fail at 9. UINT64_MAX is tried because
        // a reader that allowed for limit + 1 bytes would wrap round to 0.
        uint64_t limit;
        bool read;
    } cases[] = {{10, true}, {11, true}, {UINT64_MAX, true}, {9, false}, {0, false}};
    for (const Case& c : cases) {
        Result<std::string> r = read_file_limited(p, c.limit);
        EXPECT_EQ(r.has_value(), c.read) << c.limit;
        if (c.read)
            EXPECT_EQ(*r, "0123456789");
        else
            EXPECT_EQ(r.error().code, ReadRefusal::too_large) << c.limit;
    }
    put(dir.path() / "empty", "");
    // A limit of 0 still admits an empty file, which gives an empty string and not an error.
    EXPECT_EQ(read_file_limited(dir.path() / "empty", 0).value(), std::string());
    // Binary bytes come back unchanged.
    std::string binary("\0\xff\x01", 3);
    put(dir.path() / "bin", binary);
    EXPECT_EQ(read_file(dir.path() / "bin"), binary);
}

TEST_F(Files, IsInside) {
    fs::path base = dir.path() / "attachments";
    fs::create_directories(base / "2026");
    fs::create_directories(dir.path() / "attachments-old");
    // One link leads out to the parent folder and the other stays within the base. Paths through
    // them look alike, so only resolving the links tells them apart.
    fs::create_symlink(dir.path(), base / "escape");
    fs::create_symlink(base / "2026", base / "alias");
    // Inside means strictly below: the base itself does not count. Parts that do not exist yet are
    // allowed, but ".." among them is still worked out, so not-yet/../../x ends up beside the
    // base. attachments-old shares the base's leading characters without being below it, so whole
    // path components have to be compared.
    struct Case {
        fs::path candidate;
        bool inside;
    } cases[] = {
        {base / "2026" / "a.pdf", true},
        {base / "not-yet" / "made" / "a.pdf", true},
        {base / "alias" / "a.pdf", true},
        {base / "2026" / ".." / "b.pdf", true},
        {base, false},
        {base / ".", false},
        {base / "2026" / ".." / "..", false},
        {base / ".." / "attachments-old" / "a.pdf", false},
        {dir.path() / "attachments-old" / "a.pdf", false},
        {base / "escape" / "a.pdf", false},
        {base / "not-yet" / ".." / ".." / "x", false},
        {"/etc/passwd", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_inside(base, c.candidate), c.inside) << c.candidate;
    EXPECT_TRUE(is_inside(base.string() + "/", base / "x"));
    // Relative candidates are taken against the working folder.
    fs::path saved = fs::current_path();
    // The working folder belongs to the whole process, so it is put back below before other tests
    // run and before the temporary folder is removed.
    fs::current_path(base);
    EXPECT_TRUE(is_inside(base, "2026/a.pdf"));
    EXPECT_FALSE(is_inside(base, "../a.pdf"));
    fs::current_path(saved);
}

TEST_F(Files, MakeOwnerOnly) {
    fs::path folder = dir.path() / "logs";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    put(folder / "corvane.log", "x", 0664);
    make_owner_only(folder);
    make_owner_only(folder / "corvane.log");
    // A folder needs the execute bit to be entered, so it gets 0700 where a file gets 0600.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "corvane.log"), 0600u);
    EXPECT_THROW(make_owner_only(dir.path() / "missing"), std::system_error);

    // Modes already right need no change, so a read-only disk refuses nothing;
    // one that is not still fails there.
    fs::path wide = dir.path() / "wide";
    fs::create_directory(wide);
    ::chmod(wide.c_str(), 0755);
    EXPECT_TRUE(can_write_in(dir.path()));
    // A folder not made yet is judged by what exists above it: true here, and false for the same
    // path once the parent is read-only.
    EXPECT_TRUE(can_write_in(dir.path() / "not" / "made" / "yet"));
    // Applies until this object goes out of scope. If the environment does not permit it, the rest
    // of the test is skipped with the reason given.
    test::ReadOnlyFolder read_only(dir.path());
    if (read_only.refused())
        GTEST_SKIP() << *read_only.refused();
    EXPECT_FALSE(can_write_in(dir.path()));
    EXPECT_FALSE(can_write_in(dir.path() / "not" / "made" / "yet"));
    // A mode that is already right must not be set again, as even an unchanged chmod fails on a
    // read-only filesystem.
    EXPECT_NO_THROW(make_owner_only(folder));
    EXPECT_NO_THROW(make_owner_only(folder / "corvane.log"));
    if (::geteuid() == 0) {  // elsewhere only the permissions stop writes, and they may change
        EXPECT_THROW(make_owner_only(wide), std::system_error);
    }
}

TEST_F(Files, DescriptorsAreCloseOnExec) {
    fs::path p = dir.path() / "f";
    put(p, "x");
    FileDescriptor fd = open_file(p, O_RDONLY);
    // Without this flag a program started by exec would inherit the open file.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    int raw = fd.get();
    // The move hands over the descriptor and leaves the source invalid, so the two objects do not
    // both close the same number.
    FileDescriptor moved = std::move(fd);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    moved.reset();
    // The number is asked about directly: fcntl fails on a closed descriptor, which shows that
    // reset() really closed it and did not just forget it.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace corvane::core
