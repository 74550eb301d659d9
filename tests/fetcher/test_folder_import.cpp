#include "fetcher/folder_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fetcher/attachments.hpp"
#include "store/store_fixture.hpp"
#include "support/eml.hpp"

namespace corvane::fetcher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Strings = std::vector<std::string>;

struct Stamp {
    int64_t seconds;
    long nanoseconds;
};

Stamp stamp_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void set_stamp(const fs::path& path, Stamp stamp) {
    struct timespec times[2];
    times[0].tv_sec = stamp.seconds;
    times[0].tv_nsec = stamp.nanoseconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A modification time `seconds` from now (negative: in the past).
void set_age(const fs::path& path, double seconds_from_now) {
    auto when = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(seconds_from_now));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    set_stamp(path, Stamp{ns / 1'000'000'000, static_cast<long>(ns % 1'000'000'000)});
}

class FolderImport : public corvane::test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        home().ensure();
        m_folder = temp() / "Statements";
        fs::create_directories(m_folder);
    }

    const fs::path& folder() const { return m_folder; }

    // A file written long enough ago to have settled.
    fs::path write(const fs::path& relative, const std::string& bytes) {
        fs::path path = m_folder / relative;
        fs::create_directories(path.parent_path());
        core::write_file_new(path, bytes);
        set_age(path, -3600);
        return path;
    }

    core::WatchFolder watched(bool recursive = false) const {
        return core::WatchFolder{"bank", m_folder.string(), recursive};
    }

    ImportResult scan(const core::Limits& limits = {}) {
        return scan_folder(sessions(), home(), limits, watched());
    }

    std::vector<store::Attachment> attachments() {
        return sessions().reading().all<store::Attachment>("ORDER BY {id}");
    }
    std::vector<store::ImportedFile> remembered() {
        return sessions().reading().all<store::ImportedFile>("ORDER BY {id}");
    }

private:
    fs::path m_folder;
};

std::string counts(const ImportResult& r) {
    return fmt::format("checked {} imported {} duplicates {} unchanged {} waiting {} rejected {}",
                       r.checked, r.imported, r.duplicates, r.unchanged, r.waiting, r.rejected);
}

TEST_F(FolderImport, HandImportOfAFolderTakesItsOwnPdfsInNameOrderAndLeavesThemAsTheyWere) {
    const std::string first = corvane::test::pdf_bytes("first");
    const std::string second = corvane::test::pdf_bytes("second");
    fs::path b = write("b.pdf", second);
    fs::path a = write("A Statement.PDF", first);
    write("notes.txt", corvane::test::pdf_bytes("text"));
    write("2023/old.pdf", corvane::test::pdf_bytes("old"));
    Stamp a_before = stamp_of(a);

    ImportResult r = import_files(sessions(), home(), core::Limits{}, {folder()});
    EXPECT_EQ(counts(r), "checked 2 imported 2 duplicates 0 unchanged 0 waiting 0 rejected 0");
    EXPECT_THAT(r.lines, ElementsAre("A Statement.PDF: imported", "b.pdf: imported"));
    EXPECT_TRUE(r.errors.empty());

    auto rows = attachments();
    ASSERT_EQ(rows.size(), 2u);
    const store::Attachment& row = rows[0];
    EXPECT_EQ(row.email_id, std::nullopt);
    EXPECT_EQ(core::word(row.source), "folder");
    EXPECT_EQ(row.filename, "A Statement.pdf");
    EXPECT_EQ(row.sha256, core::crypto::sha256_hex(first));
    EXPECT_EQ(row.size, static_cast<int64_t>(first.size()));
    EXPECT_EQ(core::word(row.status), "fetched");
    EXPECT_EQ(row.source_path, a.string());
    EXPECT_EQ(row.origin, "import");
    auto modified = core::TimePoint(std::chrono::seconds(a_before.seconds));
    EXPECT_EQ(row.stored_path, stored_relative_path(modified, row.sha256, "A Statement.pdf"));
    EXPECT_EQ(core::read_file(root() / *row.stored_path), first);

    // The files in the folder are untouched, and hand imports are not
    // remembered for scans.
    EXPECT_EQ(core::read_file(a), first);
    EXPECT_EQ(core::read_file(b), second);
    EXPECT_EQ(stamp_of(a).seconds, a_before.seconds);
    EXPECT_EQ(stamp_of(a).nanoseconds, a_before.nanoseconds);
    EXPECT_TRUE(remembered().empty());
}

TEST_F(FolderImport, FilesNamedByHandAreJudgedByTheirBytes) {
    fs::path disguised = write("scan.dat", corvane::test::pdf_bytes("scan"));
    fs::path fake = write("fake.pdf", "GIF89a not a pdf at all");
    ImportResult r = import_files(sessions(), home(), core::Limits{}, {disguised, fake}, "import");
    EXPECT_EQ(counts(r), "checked 2 imported 1 duplicates 0 unchanged 0 waiting 0 rejected 1");
    EXPECT_THAT(r.lines,
                ElementsAre("scan.dat: imported", "fake.pdf: skipped, it is not really a PDF"));
    auto rows = attachments();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].filename, "scan.dat.pdf");
    EXPECT_EQ(core::word(rows[1].status), "not_pdf");
    EXPECT_EQ(rows[1].stored_path, std::nullopt);
    EXPECT_EQ(rows[1].sha256, core::crypto::sha256_hex("GIF89a not a pdf at all"));

    // A relative path is recorded as the absolute path it named.
    fs::path here = fs::current_path();
    fs::current_path(folder());
    fs::path relative = fs::path("..") / folder().filename() / "scan.dat";
    write("renamed.pdf", corvane::test::pdf_bytes("relative"));
    ImportResult again =
        import_files(sessions(), home(), core::Limits{}, {fs::path("renamed.pdf"), relative});
    fs::current_path(here);
    EXPECT_THAT(again.lines, ElementsAre("renamed.pdf: imported"));
    EXPECT_EQ(again.duplicates, 1);
    EXPECT_EQ(attachments().back().source_path, (folder() / "renamed.pdf").string());
}

TEST_F(FolderImport, SizeLimitIsInclusiveAndLargerFilesAreNotRead) {
    std::string exact = corvane::test::pdf_bytes("x");
    exact.resize(1024, ' ');
    fs::path at_limit = write("at-limit.pdf", exact);
    fs::path over = write("over.pdf", exact + " ");
    core::Limits limits;
    limits.max_attachment_mb = 1024.0 / 1048576.0;

    ImportResult r = import_files(sessions(), home(), limits, {at_limit, over});
    EXPECT_EQ(counts(r), "checked 2 imported 1 duplicates 0 unchanged 0 waiting 0 rejected 1");
    EXPECT_THAT(r.lines, ElementsAre("at-limit.pdf: imported",
                                     "over.pdf: skipped, larger than the 0.0009765625 MB limit"));
    EXPECT_EQ(attachments().size(), 1u);

    // The default limit, as the settings hold it, on a sparse file one byte
    // over 25 MiB.
    fs::path big = folder() / "big.pdf";
    {
        core::FileDescriptor fd = core::open_file(big, O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_EQ(::ftruncate(fd.get(), 25 * 1048576 + 1), 0);
    }
    r = import_files(sessions(), home(), core::Limits{}, {big});
    EXPECT_THAT(r.lines, ElementsAre("big.pdf: skipped, larger than the 25 MB limit"));
    EXPECT_EQ(attachments().size(), 1u);
}

TEST_F(FolderImport, TheSameContentUnderTwoNamesIsOneAttachment) {
    const std::string pdf = corvane::test::pdf_bytes("same");
    write("one.pdf", pdf);
    write("two.pdf", pdf);
    ImportResult r = scan();
    EXPECT_EQ(counts(r), "checked 2 imported 1 duplicates 1 unchanged 0 waiting 0 rejected 0");
    EXPECT_THAT(r.lines, ElementsAre("one.pdf: imported"));
    auto files = remembered();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].attachment_id, files[1].attachment_id);
    EXPECT_EQ(files[1].sha256, core::crypto::sha256_hex(pdf));
    EXPECT_EQ(files[1].folder, "bank");
}

// Files are recorded 50 at a time: what a scan shows, counts and remembers
// keeps the order of its files across batches, with a copy that could not
// be saved, and content met earlier in the same batch or in one before.
TEST_F(FolderImport, ManyFilesKeepTheirOrderAcrossBatches) {
    Strings expected;
    for (int n = 0; n < 60; ++n) {
        const std::string name = fmt::format("{:03}.pdf", n);
        std::string bytes = corvane::test::pdf_bytes(name);
        if (n == 10)
            bytes = corvane::test::pdf_bytes("005.pdf");  // same batch
        if (n == 55)
            bytes = corvane::test::pdf_bytes("003.pdf");  // a batch before
        if (n == 20)
            bytes = "not a pdf";
        fs::path path = write(name, bytes);
        if (n == 30)
            set_stamp(path, Stamp{1700000000, 0});  // its year's folder is blocked
        if (n == 20)
            expected.push_back(name + ": skipped, it is not really a PDF");
        else if (n == 30)
            expected.push_back(name + ": could not be saved to " +
                               home().attachments_dir().string() + ": ");
        else if (n != 10 && n != 55)
            expected.push_back(name + ": imported");
    }
    core::write_file_new(home().attachments_dir() / "2023", "in the way");

    ImportResult r = scan();
    EXPECT_EQ(counts(r), "checked 60 imported 56 duplicates 2 unchanged 0 waiting 0 rejected 1");
    ASSERT_EQ(r.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(r.lines[i].starts_with(expected[i])) << r.lines[i];
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], r.lines[29]);
    EXPECT_EQ(attachments().size(), 57u);
    for (const auto& a : attachments()) {
        if (a.stored_path) {
            EXPECT_TRUE(fs::exists(home().root() / *a.stored_path)) << *a.stored_path;
        }
    }

    auto files = remembered();
    ASSERT_EQ(files.size(), 59u);  // the one that failed is tried again
    auto of = [&](const std::string& name) {
        for (const auto& f : files)
            if (fs::path(f.path).filename() == name)
                return f.attachment_id;
        return std::optional<int64_t>{};
    };
    EXPECT_EQ(of("010.pdf"), of("005.pdf"));
    EXPECT_EQ(of("055.pdf"), of("003.pdf"));
    EXPECT_TRUE(of("020.pdf"));
    EXPECT_EQ(counts(scan()),
              "checked 60 imported 0 duplicates 0 unchanged 59 waiting 0 rejected 0");
}

TEST_F(FolderImport, RescansReadOnlyWhatChangedToTheNanosecond) {
    fs::path pdf = write("statement.pdf", corvane::test::pdf_bytes("a"));
    write("notes.pdf", "not a pdf");
    set_stamp(pdf, Stamp{1700000000, 123456789});
    EXPECT_EQ(counts(scan()), "checked 2 imported 1 duplicates 0 unchanged 0 waiting 0 rejected 1");

    ImportResult again = scan();
    EXPECT_EQ(counts(again), "checked 2 imported 0 duplicates 0 unchanged 2 waiting 0 rejected 0");
    EXPECT_TRUE(again.lines.empty());

    // A microsecond's change in the modification time is a change.
    set_stamp(pdf, Stamp{1700000000, 123457789});
    EXPECT_EQ(counts(scan()), "checked 2 imported 0 duplicates 1 unchanged 1 waiting 0 rejected 0");
    EXPECT_EQ(attachments().size(), 2u);

    // New content at the same path is a new attachment; the old one stays.
    fs::remove(pdf);
    write("statement.pdf", corvane::test::pdf_bytes("b"));
    ImportResult changed = scan();
    EXPECT_THAT(changed.lines, ElementsAre("statement.pdf: imported"));
    EXPECT_EQ(attachments().size(), 3u);
    EXPECT_EQ(remembered().size(), 2u);
}

TEST_F(FolderImport, AFileThatFailedIsTriedAgain) {
    fs::path pdf = write("statement.pdf", corvane::test::pdf_bytes("retry"));
    set_stamp(pdf, Stamp{1700000000, 0});  // November 2023
    // A file where the year's folder should be: the copy cannot be saved.
    core::write_file_new(home().attachments_dir() / "2023", "in the way");

    ImportResult r = scan();
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("statement.pdf: could not be saved to " +
                                        home().attachments_dir().string() + ": "))
        << r.errors[0];
    EXPECT_EQ(r.lines, r.errors);
    EXPECT_TRUE(attachments().empty());
    EXPECT_TRUE(remembered().empty());

    fs::remove(home().attachments_dir() / "2023");
    EXPECT_THAT(scan().lines, ElementsAre("statement.pdf: imported"));
}

TEST_F(FolderImport, RecentFilesWaitAndFutureOnesDoNot) {
    fs::path fresh = write("fresh.pdf", corvane::test::pdf_bytes("fresh"));
    fs::path future = write("future.pdf", corvane::test::pdf_bytes("future"));
    set_age(fresh, -1);
    set_age(future, 3600);

    ImportResult r = scan();
    EXPECT_EQ(counts(r), "checked 1 imported 1 duplicates 0 unchanged 0 waiting 1 rejected 0");
    EXPECT_THAT(r.lines, ElementsAre("future.pdf: imported"));

    set_age(fresh, -2.5);
    EXPECT_THAT(scan().lines, ElementsAre("fresh.pdf: imported"));

    // A time beyond what a nanosecond clock can hold is filed by its year.
    fs::path far = write("far.pdf", corvane::test::pdf_bytes("far"));
    set_stamp(far, Stamp{13574649600, 0});  // 1 March 2400
    EXPECT_THAT(scan().lines, ElementsAre("far.pdf: imported"));
    EXPECT_TRUE(attachments().back().stored_path.value_or("").starts_with("attachments/2400/03/"));
    // The settle wait is the caller's to choose.
    fs::path newer = write("newer.pdf", corvane::test::pdf_bytes("newer"));
    set_age(newer, -1);
    EXPECT_THAT(scan_folder(sessions(), home(), core::Limits{}, watched(), 0.5).lines,
                ElementsAre("newer.pdf: imported"));
}

TEST_F(FolderImport, AMissingWatchedFolderGivesOneLine) {
    core::WatchFolder missing{"gone", (temp() / "no such folder").string(), true};
    ImportResult r = scan_folder(sessions(), home(), core::Limits{}, missing);
    std::string line =
        "gone: the folder " + (temp() / "no such folder").string() + " could not be found.";
    EXPECT_THAT(r.errors, ElementsAre(line));
    EXPECT_THAT(r.lines, ElementsAre(line));
    EXPECT_EQ(counts(r), "checked 0 imported 0 duplicates 0 unchanged 0 waiting 0 rejected 0");
}

TEST_F(FolderImport, RecursiveScansSkipLinkedFoldersAndFollowLinkedFiles) {
    write("top.pdf", corvane::test::pdf_bytes("top"));
    write("2024/05/deep.pdf", corvane::test::pdf_bytes("deep"));
    fs::path elsewhere = temp() / "elsewhere";
    fs::create_directories(elsewhere);
    core::write_file_new(elsewhere / "outside.pdf", corvane::test::pdf_bytes("outside"));
    set_age(elsewhere / "outside.pdf", -3600);
    fs::create_directory_symlink(elsewhere, folder() / "linked-folder");
    fs::create_symlink(elsewhere / "outside.pdf", folder() / "linked.pdf");
    ASSERT_EQ(::mkfifo((folder() / "pipe.pdf").c_str(), 0600), 0);

    ImportResult r = scan_folder(sessions(), home(), core::Limits{}, watched(true));
    EXPECT_THAT(r.lines,
                ElementsAre("deep.pdf: imported", "linked.pdf: imported", "top.pdf: imported"));
    auto files = remembered();
    ASSERT_EQ(files.size(), 3u);
    // A linked file is known by the path it leads to.
    EXPECT_EQ(files[1].path, (folder() / "linked.pdf").string());
    EXPECT_EQ(files[1].path_hash,
              core::crypto::sha256_hex(fs::canonical(elsewhere / "outside.pdf").string()));

    // Watched folders are scanned one level deep unless recursive.
    EXPECT_THAT(pdfs_in_folder(folder(), false),
                ElementsAre(folder() / "linked.pdf", folder() / "top.pdf"));
}

TEST_F(FolderImport, AFifoNamedByHandIsRefusedWithoutWaitingForAWriter) {
    fs::path fifo = folder() / "pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, folder() / "via-link.pdf");
    ImportResult r = import_files(sessions(), home(), core::Limits{},
                                  {fifo, folder() / "via-link.pdf", folder() / "absent.pdf"});
    EXPECT_THAT(r.errors, ElementsAre("pipe.pdf: could not be read: not a regular file",
                                      "via-link.pdf: could not be read: not a regular file",
                                      "absent.pdf: could not be read: No such file or directory"));
    EXPECT_EQ(r.checked, 3);
    EXPECT_TRUE(attachments().empty());
}

TEST_F(FolderImport, AHandImportLaterFoundByAScanIsADuplicate) {
    fs::path pdf = write("statement.pdf", corvane::test::pdf_bytes("both"));
    import_files(sessions(), home(), core::Limits{}, {pdf});
    ImportResult r = scan();
    EXPECT_EQ(counts(r), "checked 1 imported 0 duplicates 1 unchanged 0 waiting 0 rejected 0");
    EXPECT_EQ(attachments().size(), 1u);
    EXPECT_EQ(remembered().size(), 1u);
}

TEST(ExpandUser, LeadingTildeOnly) {
    EXPECT_EQ(expand_user("~"), core::user_home());
    EXPECT_EQ(expand_user("~/Bank"), core::user_home() / "Bank");
    EXPECT_EQ(expand_user("/srv/~/x"), fs::path("/srv/~/x"));
    EXPECT_EQ(expand_user("~other/x"), fs::path("~other/x"));
}

}  // namespace
}  // namespace corvane::fetcher
