/*
 * Checks how page pictures are named, recognised, saved, trimmed and handed out. The first group
 * builds a PictureSubject by hand and passes it to subject_picture with a FakeDrawer, so a test
 * can count the draws and see what a request carried. The second group stores an email and its
 * attachment in a database and goes through page_picture by id, with a real ParserWorker where a
 * password has to open a file. The cache is a folder trimmed by modification time, so the tests
 * set file times by hand instead of waiting.
 */
#include "parser/pictures.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/keychain.hpp"
#include "fetcher/attachments.hpp"
#include "parser/passwords.hpp"
#include "parser/service.hpp"
#include "parser/worker.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_hooks.hpp"

namespace corvane::parser {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Has the form picture_path accepts, 64 lower-case hex digits, without being the hash of real
// bytes.
const std::string SHA = std::string(64, 'c');

// A PNG header of the given size; all the tests look at.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t size = 33) {
    // The lengths are given because the literals hold zero bytes or are counted by hand: without
    // the 4, the length field would end at its first zero and come out empty.
    std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0d", 4) + "IHDR";
    for (std::uint32_t v : {width, height}) {
        // PNG stores numbers with the highest byte first, so 1240 (0x04D8) goes in as 00 00 04 D8.
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((v >> shift) & 0xFF);
    }
    // The parts above make 8 + 4 + 4 + 8 = 24 bytes. The rest is zeros, and a size below 33 is
    // raised to 33, so a shorter header has to be cut by the caller.
    bytes.resize(std::max<std::size_t>(size, 33), '\0');
    return bytes;
}

// Records every request; answers from a queue, then with the last answer.
class FakeDrawer : public Drawer {
public:
    // Needs at least one answer, because draw() takes one away from the smaller of two counts.
    explicit FakeDrawer(std::vector<DrawOutcome> answers) : m_answers(std::move(answers)) {}
    DrawOutcome draw(const DrawRequest& request) override {
        requests.push_back(request);
        // The request is already recorded, so the count starts at 1: with two answers, calls one,
        // two and three get indexes 0, 1 and 1.
        const std::size_t at = std::min(requests.size(), m_answers.size()) - 1;
        return m_answers[at];
    }
    // Public so that tests can check how often the drawer was asked, and with which page and
    // passwords.
    std::vector<DrawRequest> requests;

private:
    std::vector<DrawOutcome> m_answers;
};

// The bytes are passed on unchecked, so a test can also claim success with something that is no
// picture.
DrawOutcome drawn(std::string bytes = png(10, 10)) {
    return DrawOutcome(std::string(DRAW_DRAWN), std::nullopt, 3, std::move(bytes));
}

void set_age(const fs::path& path, int seconds_ago) {
    // Times are cut to whole seconds, so two files given the same age within one clock second get
    // exactly equal times. The test of equal times relies on this.
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(seconds_ago);
    const auto since = when.time_since_epoch();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec =
        std::chrono::duration_cast<std::chrono::seconds>(since).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file of `bytes` apparent size without writing them.
void sparse(const fs::path& path, std::uint64_t bytes, int seconds_ago) {
    core::FileDescriptor fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes)), 0);
    // The age comes last because ftruncate sets the modification time to now and would undo it.
    fd.reset();
    set_age(path, seconds_ago);
}

// A directory is listed in no fixed order, so the names are sorted before they are compared.
// Subfolders are listed by name but not entered.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The subject's callbacks read `problem` and `passwords` when they are called, not when the
// subject is built, and count their calls in the fixture. They hold a pointer to the fixture, so a
// subject must not outlive its test.
class PicturesTest : public test::TempHome {
protected:
    PictureSubject subject(std::string status = "parsed", std::optional<int> pages = 3) {
        PictureSubject s;
        s.filename = "invoice.pdf";
        s.status = core::from_word<store::AttachmentStatus>(status).value();
        s.page_count = pages;
        s.sha256 = SHA;
        // This is only a path, with no file behind it. That is enough for FakeDrawer; the test
        // with the real worker saves a PDF here first.
        s.pdf = root() / "attachments" / "invoice.pdf";
        s.saved_problem = [this] {
            ++problem_checks;
            return problem;
        };
        s.saved_passwords = [this] {
            ++password_looks;
            return passwords;
        };
        return s;
    }

    // Left unset, it means the saved copy can be used; a text is the reason why it cannot.
    std::optional<std::string> problem;
    std::vector<std::string> passwords;
    int problem_checks = 0;
    int password_looks = 0;
};

// The hash becomes part of a file path, so anything but the plain lower-case form must throw:
// "../../etc/passwd" would otherwise lead out of the pictures folder, and upper-case letters would
// give one file a second name.
TEST(PictureFiles, AreNamedByTheFilesHashPageAndResolution) {
    core::Home home("/data");
    EXPECT_EQ(picture_path(home, SHA, 7), fs::path("/data/pictures") / (SHA + "-7-150.png"));
    EXPECT_THROW(picture_path(home, "../../etc/passwd", 1), std::invalid_argument);
    EXPECT_THROW(picture_path(home, std::string(64, 'C'), 1), std::invalid_argument);
}

TEST(PictureFiles, LookLikePicturesWithoutBeingDecoded) {
    struct Case {
        const char* why;
        std::string data;
        bool expected;
    };
    std::string no_ihdr = png(10, 10);
    no_ihdr[12] = 'X';
    std::string no_signature = png(10, 10);
    no_signature[1] = 'Q';
    // The pixel limit lies between 2000 x 4040 = 8,080,000, which passes, and 2000 x 4041 =
    // 8,082,000, which does not. The largest numbers guard the multiplication: in 32 bits
    // 0xFFFFFFFF squared wraps to 1 and would pass as a tiny picture.
    const Case cases[] = {
        {"32 bytes", png(10, 10).substr(0, 32), false},
        {"width 0", png(0, 10), false},
        {"height 0", png(10, 0), false},
        {"8,082,000 pixels", png(2000, 4041), false},
        {"8,080,000 pixels", png(2000, 4040), true},
        {"largest numbers", png(0xFFFFFFFF, 0xFFFFFFFF), false},
        {"no IHDR", no_ihdr, false},
        {"no signature", no_signature, false},
        {"a page", png(1240, 1754, 5000), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(looks_like_picture(c.data), c.expected);
    }
}

TEST_F(PicturesTest, SavingWritesTheWholeFileOwnerOnlyAndLeavesNoTemporaryFile) {
    const fs::path target = picture_path(home(), SHA, 1);
    save_picture(target, "first");
    save_picture(target, "second");
    EXPECT_EQ(core::read_file(target), "second");
    // One name after two saves shows that the second replaced the first and left nothing beside
    // it.
    EXPECT_THAT(names(target.parent_path()), ElementsAre(SHA + "-1-150.png"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A folder where the file should be: the failure reaches the caller and
    // no temporary file stays.
    const fs::path blocked = picture_path(home(), SHA, 2);
    fs::create_directories(blocked);
    EXPECT_THROW(save_picture(blocked, "x"), std::system_error);
    // The second name is the blocking folder itself, not a saved picture.
    EXPECT_THAT(names(target.parent_path()), ElementsAre(SHA + "-1-150.png", SHA + "-2-150.png"));
}

TEST_F(PicturesTest, TrimmingRemovesThePicturesLookedAtLongestAgo) {
    const fs::path dir = temp() / "pictures";
    fs::create_directories(dir / "older");
    constexpr std::uint64_t MiB = 1 << 20;
    // 300 MiB before the new one: six of 50 MiB, the oldest first.
    for (int i = 0; i < 6; ++i)
        sparse(dir / ("p" + std::to_string(i) + ".png"), 50 * MiB, 1000 - i);
    sparse(dir / "keep.png", 20 * MiB, 5000);  // the one just saved, oldest of all
    // Neither this file nor the one in the subfolder may count towards the total. With 500 MiB
    // more, removing all six pictures would still leave the folder over 256 MiB, and p2 to p5
    // would be gone too.
    sparse(dir / "notes.txt", 500 * MiB, 9000);
    sparse(dir / "older" / "x.png", 500 * MiB, 9000);
    trim_pictures(dir, 256 * MiB, dir / "keep.png");
    // 320 MiB: p0 and p1 go (220 MiB left), p2 onwards stay.
    EXPECT_THAT(names(dir), ElementsAre("keep.png", "notes.txt", "older", "p2.png", "p3.png",
                                        "p4.png", "p5.png"));

    // The new picture stays even when it alone is over the limit.
    trim_pictures(dir, 10 * MiB, dir / "keep.png");
    // Of the 220 MiB left, the four older pictures go, and the 20 MiB of keep.png stay although
    // the limit is 10.
    EXPECT_THAT(names(dir), ElementsAre("keep.png", "notes.txt", "older"));
}

TEST_F(PicturesTest, EqualTimesRemoveTheSmallerFileFirstThenByName) {
    const fs::path dir = temp() / "pictures";
    fs::create_directories(dir);
    sparse(dir / "b.png", 30, 100);
    sparse(dir / "a.png", 30, 100);
    sparse(dir / "big.png", 50, 100);
    sparse(dir / "new.png", 10, 1);
    // The four files make 120 bytes. Removing a.png gives 90, which is exactly the limit and
    // therefore enough, so b.png of the same size and time survives on its name.
    trim_pictures(dir, 90, dir / "new.png");
    EXPECT_THAT(names(dir), ElementsAre("b.png", "big.png", "new.png"));
    // From 90 bytes, b.png goes before the larger big.png, and 50 + 10 = 60 fits again.
    trim_pictures(dir, 60, dir / "new.png");
    EXPECT_THAT(names(dir), ElementsAre("big.png", "new.png"));
}

TEST_F(PicturesTest, OnlyReadFilesWithPagesAreDrawn) {
    FakeDrawer drawer({drawn()});
    struct Case {
        const char* status;
        std::optional<int> pages;
    };
    // A page count alone is not enough, as the first three cases have one, and neither is the
    // status "parsed" without pages.
    for (const Case& c : {Case{"fetched", 3}, Case{"encrypted", 3}, Case{"corrupt", 3},
                          Case{"parsed", std::nullopt}, Case{"parsed", 0}}) {
        SCOPED_TRACE(c.status);
        PagePicture p = subject_picture(home(), drawer, subject(c.status, c.pages), 1);
        EXPECT_EQ(p.error, "The pages of invoice.pdf are shown once it has been read.");
        EXPECT_FALSE(p.path);
    }
    EXPECT_TRUE(drawer.requests.empty());
    // A file that still needs OCR has been read and has pages, so it can be drawn.
    PagePicture needs_ocr = subject_picture(home(), drawer, subject("needs_ocr"), 1);
    ASSERT_TRUE(needs_ocr.path);
    EXPECT_EQ(drawer.requests.size(), 1u);
}

// Pages count from 1, so both 0 and one past the last are refused. The message follows the count,
// with "1 page" in the singular.
TEST_F(PicturesTest, PagesOutsideTheFileAreRefusedWithoutDrawing) {
    FakeDrawer drawer({drawn()});
    EXPECT_EQ(subject_picture(home(), drawer, subject(), 0).error,
              "invoice.pdf has 3 pages, so there is no page 0.");
    EXPECT_EQ(subject_picture(home(), drawer, subject(), 4).error,
              "invoice.pdf has 3 pages, so there is no page 4.");
    EXPECT_EQ(subject_picture(home(), drawer, subject("parsed", 1), 2).error,
              "invoice.pdf has 1 page, so there is no page 2.");
    EXPECT_TRUE(drawer.requests.empty());
}

TEST_F(PicturesTest, APageIsDrawnOnceAndThenGivenFromTheCache) {
    FakeDrawer drawer({drawn(png(20, 30, 100))});
    PagePicture first = subject_picture(home(), drawer, subject(), 2);
    ASSERT_TRUE(first.path) << first.error.value_or("");
    EXPECT_EQ(*first.path, picture_path(home(), SHA, 2));
    EXPECT_EQ(core::read_file(*first.path), png(20, 30, 100));
    ASSERT_EQ(drawer.requests.size(), 1u);
    EXPECT_EQ(drawer.requests[0].path, (root() / "attachments" / "invoice.pdf").string());
    EXPECT_EQ(drawer.requests[0].page, 2);
    // The first try carries no passwords; saved ones are sent after an answer that says the file
    // is protected.
    EXPECT_TRUE(drawer.requests[0].passwords.empty());

    // Looked at again: not drawn, not checked, and moved to the newest end.
    set_age(*first.path, 3600);
    const auto before = fs::last_write_time(*first.path);
    // Set only now, so a second check of the saved copy would turn the answer into this error. A
    // cached picture is given without that check, and problem_checks stays at 1.
    problem = "The saved copy is gone.";
    PagePicture second = subject_picture(home(), drawer, subject(), 2);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(drawer.requests.size(), 1u);
    EXPECT_EQ(problem_checks, 1);
    // Giving a picture from the cache renews its time, which is what keeps trimming from removing
    // pages still being looked at.
    EXPECT_GT(fs::last_write_time(*first.path), before);
}

TEST_F(PicturesTest, ASavedCopyThatCannotBeUsedIsNotDrawn) {
    FakeDrawer drawer({drawn()});
    problem = "The saved copy of invoice.pdf is missing.";
    EXPECT_EQ(subject_picture(home(), drawer, subject(), 1).error, problem);
    EXPECT_TRUE(drawer.requests.empty());
}

TEST_F(PicturesTest, AProtectedFileIsDrawnAgainWithItsSavedPasswords) {
    const DrawOutcome locked(std::string(DRAW_ENCRYPTED),
                             "The file is password protected and no password is saved for it.");
    FakeDrawer drawer({locked, drawn()});
    passwords = {"for-the-sender", "for-the-domain"};
    PagePicture p = subject_picture(home(), drawer, subject(), 1);
    ASSERT_TRUE(p.path) << p.error.value_or("");
    ASSERT_EQ(drawer.requests.size(), 2u);
    // The retry sends the saved passwords in the order they were given, the one for the sender
    // before the one for the domain.
    EXPECT_THAT(drawer.requests[1].passwords, ElementsAre("for-the-sender", "for-the-domain"));

    // None saved: the first answer stands.
    FakeDrawer alone({locked});
    passwords.clear();
    test::LogCapture log;
    EXPECT_EQ(subject_picture(home(), alone, subject(), 2).error, locked.error);
    EXPECT_EQ(alone.requests.size(), 1u);
    EXPECT_THAT(log.lines(),
                ElementsAre("WARNING: Page 2 of invoice.pdf was not drawn: The file is password "
                            "protected and no password is saved for it."));
}

TEST_F(PicturesTest, AnswersThatAreNotPicturesAreNotSaved) {
    struct Case {
        const char* why;
        DrawOutcome outcome;
        const char* warning;
    };
    // The last two answers say "drawn", so their bytes have to be checked. The GIF text is longer
    // than 33 bytes so that its length is not what fails, and 4000 x 4000 is 16,000,000 pixels,
    // over the limit.
    const Case cases[] = {
        {"drawn without a picture", DrawOutcome(std::string(DRAW_DRAWN), std::nullopt, 1),
         "WARNING: Page 1 of invoice.pdf was not drawn: The page could not be drawn."},
        {"timed out",
         DrawOutcome(std::string(DRAW_TIMED_OUT),
                     "Drawing stopped: the page was not finished within 60 seconds."),
         "WARNING: Page 1 of invoice.pdf was not drawn: Drawing stopped: the page was not "
         "finished within 60 seconds."},
        {"not a PNG", drawn("GIF89a and some more bytes to pass thirty-three"),
         "WARNING: Page 1 of invoice.pdf came back from the parser as something other than a "
         "picture"},
        {"too large", drawn(png(4000, 4000)),
         "WARNING: Page 1 of invoice.pdf came back from the parser as something other than a "
         "picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeDrawer drawer({c.outcome});
        test::LogCapture log;
        PagePicture p = subject_picture(home(), drawer, subject(), 1);
        // Only the time-out brings its own words to the caller; the other cases get the general
        // sentence, and the details go to the log.
        EXPECT_EQ(p.error, c.outcome.status == DRAW_TIMED_OUT ? *c.outcome.error
                                                              : "The page could not be drawn.");
        EXPECT_THAT(log.lines(), ElementsAre(c.warning));
        EXPECT_FALSE(fs::exists(picture_path(home(), SHA, 1)));
    }
}

TEST_F(PicturesTest, ANewPictureTrimsTheCache) {
    fs::create_directories(home().pictures_dir());
    const fs::path old = home().pictures_dir() / (std::string(64, 'd') + "-1-150.png");
    sparse(old, 1000, 100);
    FakeDrawer drawer({drawn(png(10, 10, 600))});
    // The last argument is the cache limit. The old picture fills it exactly; the new one makes
    // 1600 bytes, so the old one goes and 600 remain.
    PagePicture p = subject_picture(home(), drawer, subject(), 1, 1000);
    ASSERT_TRUE(p.path);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(*p.path));
}

TEST_F(PicturesTest, TheWorkerDrawsARealPageIntoTheCache) {
    test::PdfBuilder builder;
    builder.page().text(72, 100, "Remittance advice");
    PictureSubject s = subject("parsed", 1);
    // The folder has to exist before the builder can save into it, and the page count given above
    // has to match the one page built.
    fs::create_directories(s.pdf.parent_path());
    builder.save(s.pdf);
    ParserWorker worker(WorkerLimits(60.0, test::worker_test_memory_mb()));
    PagePicture p = subject_picture(home(), worker, s, 1);
    ASSERT_TRUE(p.path) << p.error.value_or("");
    EXPECT_TRUE(looks_like_picture(core::read_file(*p.path)));
}

// ---- pages of attachments in the database ----

class PageOfAttachment : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        // The database is opened inside the temporary home, so the home must be set up and its
        // folders made first. That is why the factory is an optional filled here and not in a
        // constructor.
        m_sessions.emplace(store::open_database(config, home()));
    }
    const store::SessionFactory& sessions() const { return *m_sessions; }

    int64_t add(const std::string& bytes, const std::string& sender = "ann@bank.example",
                int pages = 1) {
        store::Email email;
        email.inbox = "main";
        email.folder = "INBOX";
        // The counter gives each email its own message id, and so its own hash.
        email.message_id = "<" + std::to_string(++m_count) + "@test>";
        email.message_id_hash = core::crypto::sha256_hex(email.message_id);
        email.sender = sender;
        email.subject = "Invoice";
        email.status = store::EmailStatus::fetched;
        store::Attachment a;
        a.source = store::Source::email;
        a.filename = "invoice.pdf";
        a.sha256 = core::crypto::sha256_hex(bytes);
        a.size = static_cast<int64_t>(bytes.size());
        a.status = store::AttachmentStatus::parsed;
        a.page_count = pages;
        a.stored_path = fetcher::stored_relative_path(core::utcnow(), a.sha256, a.filename);
        // The row's hash and size are taken from the same bytes that are saved, so the stored copy
        // matches its row until a test changes it.
        fetcher::save_file(home(), *a.stored_path, bytes);
        store::Session s = sessions()();
        s.insert(email);
        // The email goes in first because its id is known only after the insert, and the
        // attachment points to it.
        a.email_id = email.id;
        s.insert(a);
        s.commit();
        return a.id;
    }
    std::string locked_pdf(const std::string& password) {
        test::PdfBuilder builder;
        // The counter changes the page's text, so two locked files do not share their content.
        builder.page().text(72, 100, "Statement " + std::to_string(++m_count));
        return builder.bytes(test::Encryption{password, password + "-owner"});
    }
    PagePicture picture(Drawer& drawer, int64_t id, int page = 1) {
        return page_picture(sessions(), home(), drawer, id, page,
                            static_cast<std::uint64_t>(config.limits.max_attachment_bytes()));
    }

    core::AppConfig config;
    // Members are built in this order and destroyed in reverse, so the keychain is in place before
    // the scope guard and outlasts it.
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard client{core::keychain::Scope()};

private:
    std::optional<store::SessionFactory> m_sessions;
    int m_count = 0;
};

TEST_F(PageOfAttachment, AProtectedFileIsDrawnWithThePasswordSavedForItsSendersDomain) {
    passwords::save(sessions(), passwords::make_scope("domain", "bank.example"), "domain-secret");
    const int64_t saved = add(locked_pdf("domain-secret"));
    // The password is saved for bank.example, the domain of add()'s default sender. This file
    // comes from another domain, so no saved password applies to it.
    const int64_t unsaved = add(locked_pdf("nobody-knows"), "bob@elsewhere.example");
    ParserWorker worker(WorkerLimits(60.0, test::worker_test_memory_mb()));

    PagePicture drawn = picture(worker, saved);
    ASSERT_TRUE(drawn.path) << drawn.error.value_or("");
    EXPECT_TRUE(looks_like_picture(core::read_file(*drawn.path)));

    EXPECT_EQ(picture(worker, unsaved).error,
              "The file is password protected and no password is saved for it.");
}

TEST_F(PageOfAttachment, UnknownFilesAndUnusableCopiesAreRefused) {
    FakeDrawer drawer({drawn()});
    EXPECT_EQ(picture(drawer, 999).error, "There is no such file.");

    const int64_t id = add("%PDF-1.7 not really drawn");
    store::Attachment a = [&] {
        store::Session s = sessions().reading();
        // Returns a copy, so the attachment can still be used after the session has closed.
        return *s.get<store::Attachment>(id);
    }();
    // The row keeps the hash of the old bytes, so the copy on disk no longer matches it.
    core::write_file_atomic(root() / *a.stored_path, "%PDF-1.7 changed since");
    EXPECT_EQ(picture(drawer, id).error, SAVED_COPY_CHANGED);
    EXPECT_TRUE(drawer.requests.empty());

    // The saved copy is still the changed one, yet the answer is about the page: the page number
    // is checked before the copy.
    EXPECT_EQ(picture(drawer, id, 2).error, "invoice.pdf has 1 page, so there is no page 2.");
}

}  // namespace
}  // namespace corvane::parser
