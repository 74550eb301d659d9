/*
 * Turns a request for one page of a saved attachment into the path of a PNG or one sentence of
 * refusal. page_picture copies what it needs from the database into a PictureSubject, lets the
 * session go, and hands over to subject_picture. That looks in the cache folder first, asks the
 * drawer on a miss, checks the returned bytes, saves them and then trims the folder. The folder is
 * the state that calls share: a file's modification time is its place in the removal order, so a
 * hit has to refresh it and trimming has to follow the save.
 */
#include "parser/pictures.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/logging.hpp"
#include "parser/document.hpp"
#include "parser/passwords.hpp"
#include "parser/service.hpp"
#include "store/tables.hpp"

namespace corvane::parser {
namespace {

namespace fs = std::filesystem;

// Made at the first call and kept; the language makes that first construction sound with several
// threads.
const core::logging::Logger& log() {
    static const core::logging::Logger logger = core::logging::logger("parser.pictures");
    return logger;
}

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// The pixel limit of a drawn page, and 1% for its rounding to whole pixels.
constexpr std::uint64_t MAX_PNG_PIXELS = 8'080'000;

// The caller must have checked that four bytes exist from `at`. Bytes 00 00 04 D8 give 1240.
std::uint32_t big_endian(std::string_view data, std::size_t at) {
    auto byte = [&](std::size_t i) {
        // Through unsigned char first: a signed 0x89 would widen to 0xFFFFFF89 and spoil the other
        // three bytes.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
    };
    return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

std::string pages_text(int count) {
    return fmt::format("{} {}", count, count == 1 ? "page" : "pages");
}

bool drawable(store::AttachmentStatus status) {
    return std::find(std::begin(DRAWABLE), std::end(DRAWABLE), status) != std::end(DRAWABLE);
}

}  // namespace

fs::path picture_path(const core::Home& home, std::string_view sha256, int page) {
    if (!is_sha256_hex(sha256))
        throw std::invalid_argument("a picture is named by a SHA-256 in lower-case hex");
    return home.pictures_dir() / fmt::format("{}-{}-{}.png", sha256, page, PICTURE_DPI);
}

bool looks_like_picture(std::string_view data) {
    // 33 bytes are the 8 of the signature and the 25 of a whole IHDR chunk, so the fixed offsets
    // read below are in range.
    if (data.size() < 33)
        return false;
    if (!std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE),
                    reinterpret_cast<const unsigned char*>(data.data())))
        return false;
    // The chunk's type follows the signature and a 4-byte length, hence offset 12; width and
    // height come next, at 16 and 20.
    if (data.substr(12, 4) != "IHDR")
        return false;
    // Held in 64 bits so the product cannot wrap: 65536 by 65536 would be 0 in 32 bits and pass
    // the limit.
    const std::uint64_t width = big_endian(data, 16);
    const std::uint64_t height = big_endian(data, 20);
    return width > 0 && height > 0 && width * height <= MAX_PNG_PIXELS;
}

void touch_picture(const fs::path& path) {
    // Now, to the nanosecond, so the trimming order follows the looks.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

void save_picture(const fs::path& target, std::string_view data) {
    const fs::path folder = target.parent_path();
    fs::create_directories(folder);
    // In the target's own folder, so the rename stays within one file system. The ".tmp" ending
    // also keeps trim_pictures from counting a half-written file.
    std::string pattern = (folder / ".picture-XXXXXX.tmp").string();
    // The 4 is the length of ".tmp". The call writes the chosen name into `pattern`, which the
    // rename and the clean-up then use.
    const int fd = ::mkostemps(pattern.data(), 4, O_CLOEXEC);  // owner-only, made new
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(),
                                "create temporary file for " + target.string());
    core::FileDescriptor file(fd);
    try {
        core::write_all(file.get(), data, target);
        file.reset();
        fs::rename(pattern, target);
    } catch (...) {
        file.reset();
        // The clean-up reports into `ignored`, so a failed removal cannot replace the error being
        // rethrown.
        std::error_code ignored;
        fs::remove(pattern, ignored);
        throw;
    }
}

void trim_pictures(const fs::path& directory, std::uint64_t limit_bytes, const fs::path& keep) {
    struct Entry {
        struct timespec time;
        std::uint64_t size;
        fs::path path;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    // A folder that is missing or cannot be opened leaves nothing to trim and is no error.
    fs::directory_iterator it(directory, ec);
    if (ec)
        return;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::path& path = it->path();
        if (path.extension() != ".png")
            continue;
        struct stat st {};
        // lstat does not follow links, so a link named like a picture is neither counted nor
        // removed. A file that has vanished since the listing fails here and is skipped.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        entries.push_back(Entry{st.st_mtim, static_cast<std::uint64_t>(st.st_size), path});
        total += static_cast<std::uint64_t>(st.st_size);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.time.tv_sec, a.time.tv_nsec, a.size, a.path) <
               std::tie(b.time.tv_sec, b.time.tv_nsec, b.size, b.path);
    });
    std::error_code same;
    for (const Entry& entry : entries) {
        // With a limit of 100 and sizes 40, 50 and 30 from oldest to newest, the total of 120
        // falls to 80 after the first removal and the loop stops.
        if (total <= limit_bytes)
            break;
        // The second test catches the same file under another spelling of its path. The kept
        // picture still counts in the total, so the folder may stay over the limit.
        if (entry.path == keep || fs::equivalent(entry.path, keep, same))
            continue;
        // A file already gone has freed its bytes too. After any other failure the total stands,
        // and the next oldest file is tried instead.
        if (::unlink(entry.path.c_str()) == 0 || errno == ENOENT)
            total -= entry.size;
    }
}

PagePicture subject_picture(const core::Home& home, Drawer& drawer, const PictureSubject& subject,
                            int page, std::uint64_t limit_bytes) {
    if (!drawable(subject.status) || !subject.page_count || *subject.page_count == 0) {
        return PagePicture::refused(
            fmt::format("The pages of {} are shown once it has been read.", subject.filename));
    }
    if (page < 1 || page > *subject.page_count) {
        return PagePicture::refused(fmt::format("{} has {}, so there is no page {}.",
                                                subject.filename, pages_text(*subject.page_count),
                                                page));
    }
    const fs::path cached = picture_path(home, subject.sha256, page);
    std::error_code ec;
    // A hit returns before either callback or the drawer is used, so a cached page is given even
    // when the saved copy has since gone.
    if (fs::is_regular_file(cached, ec)) {
        touch_picture(cached);
        return PagePicture::at(cached);
    }
    if (subject.saved_problem) {
        if (std::optional<std::string> problem = subject.saved_problem())
            return PagePicture::refused(*problem);
    }

    // The first try carries no passwords; the saved ones are fetched only when the answer is that
    // the file is encrypted.
    DrawOutcome outcome = drawer.draw(DrawRequest(subject.pdf.string(), page));
    if (outcome.status == DRAW_ENCRYPTED && subject.saved_passwords) {
        std::vector<std::string> passwords = subject.saved_passwords();
        // With no saved passwords the first outcome stands, and its error becomes the refusal
        // below.
        if (!passwords.empty())
            outcome = drawer.draw(DrawRequest(subject.pdf.string(), page, std::move(passwords)));
    }
    if (outcome.status != DRAW_DRAWN || !outcome.png) {
        const std::string error = outcome.error.value_or("The page could not be drawn.");
        log().warning("Page {} of {} was not drawn: {}", page, subject.filename, error);
        return PagePicture::refused(error);
    }
    // Checked before saving, because a later hit asks no more of a cached file than that it is a
    // regular file.
    if (!looks_like_picture(*outcome.png)) {
        log().warning("Page {} of {} came back from the parser as something other than a picture",
                      page, subject.filename);
        return PagePicture::refused("The page could not be drawn.");
    }
    save_picture(cached, *outcome.png);
    // After the save, so the new picture's size is in the total, and named as the one to keep.
    trim_pictures(cached.parent_path(), limit_bytes, cached);
    return PagePicture::at(cached);
}

PagePicture page_picture(const store::SessionFactory& sessions, const core::Home& home,
                         Drawer& drawer, int64_t attachment_id, int page,
                         std::uint64_t max_file_bytes, std::uint64_t limit_bytes) {
    PictureSubject subject;
    std::optional<std::string> stored_path;
    std::optional<std::string> sender, inbox, folder;
    {
        // The session lives only in this block, so it is not held open while a page is drawn.
        store::Session session = sessions.reading();
        std::optional<store::Attachment> attachment = session.get<store::Attachment>(attachment_id);
        if (!attachment)
            return PagePicture::refused(NO_SUCH_FILE);
        subject.filename = attachment->filename;
        subject.status = attachment->status;
        subject.page_count = attachment->page_count;
        subject.sha256 = attachment->sha256;
        stored_path = attachment->stored_path;
        // A file from an email is offered its sender's and inbox's
        // passwords, one from a folder only its folder's.
        if (attachment->email_id) {
            if (std::optional<store::Email> email =
                    session.get<store::Email>(*attachment->email_id)) {
                sender = email->sender;
                inbox = email->inbox;
            }
        } else {
            folder = attachment->origin;
        }
    }
    if (stored_path)
        subject.pdf = home.root() / *stored_path;
    // Both callbacks capture this function's locals by reference, so they must not be kept beyond
    // the subject_picture call below.
    subject.saved_problem = [&] {
        return saved_file_problem(home, stored_path, subject.sha256, max_file_bytes);
    };
    subject.saved_passwords = [&] {
        std::vector<std::string> out;
        for (auto& [scope, password] :
             passwords::passwords_for(passwords::scopes_for(sender, inbox, folder)))
            out.push_back(std::move(password));
        return out;
    };
    return subject_picture(home, drawer, subject, page, limit_bytes);
}

}  // namespace corvane::parser
