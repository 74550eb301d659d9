#pragma once
// Page pictures of saved attachments for the window, cached in the data
// folder's `pictures` folder as "{sha256}-{page}-150.png". A file's
// content never changes for its SHA-256, so a cached picture never goes
// stale; the cache is held under its limit by removing the pictures looked
// at longest ago (each one's modification time is set whenever it is
// given), and a removed picture is simply drawn again when next wanted.
//
// May run on several threads at once: each save goes through its own
// temporary file and a one-step move, so the cache file is always whole,
// and trimming passes over files that vanish under it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home.hpp"
#include "parser/drawing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::parser {

inline constexpr std::uint64_t PICTURES_LIMIT_BYTES = 268'435'456;
// The attachment statuses whose pages are drawn.
inline constexpr store::AttachmentStatus DRAWABLE[] = {store::AttachmentStatus::parsed,
                                                       store::AttachmentStatus::needs_ocr};
inline constexpr const char* NO_SUCH_FILE = "There is no such file.";

// The result of asking for a page's picture: exactly one of the two is
// set.
struct PagePicture {
    static PagePicture at(std::filesystem::path path) {
        PagePicture p;
        p.path = std::move(path);
        return p;
    }
    static PagePicture refused(std::string sentence) {
        PagePicture p;
        p.error = std::move(sentence);
        return p;
    }

    std::optional<std::filesystem::path> path;  // the cached PNG
    std::optional<std::string> error;           // one sentence for the person
};

// What page pictures need to know of one saved attachment.
struct PictureSubject {
    std::string filename;
    store::AttachmentStatus status = store::AttachmentStatus::fetched;
    std::optional<int> page_count;  // none or 0 until it has been read
    std::string sha256;             // lower-case hex
    std::filesystem::path pdf;      // the saved copy, in the data folder
    // Why the saved copy cannot be used (missing, unreadable, changed), or
    // none; asked only when the picture is not cached.
    std::function<std::optional<std::string>()> saved_problem;
    // The saved passwords for the file's scopes, most specific first; asked
    // only when the file turns out to be protected.
    std::function<std::vector<std::string>()> saved_passwords;
};

// The picture of one page of a saved attachment, for the window's review
// screens: read from the database in one unit of work, then as
// subject_picture. Refuses with NO_SUCH_FILE for an unknown id, and with
// the parse stage's sentence when the saved copy (checked against
// `max_file_bytes`, the attachment limit) cannot be used. A protected file
// is drawn again with the passwords saved for its sender, inbox or folder.
// A failure to reach the credential store or to write the picture is
// thrown.
PagePicture page_picture(const store::SessionFactory& sessions, const core::Home& home,
                         Drawer& drawer, int64_t attachment_id, int page,
                         std::uint64_t max_file_bytes,
                         std::uint64_t limit_bytes = PICTURES_LIMIT_BYTES);

// The picture of one page: from the cache (its time refreshed), else drawn
// by `drawer`, saved and the cache trimmed (never of the new picture).
// Every foreseen problem is an error sentence, and each problem after the
// drawer was asked is logged as a warning; a failure to write the picture
// is thrown (std::system_error).
PagePicture subject_picture(const core::Home& home, Drawer& drawer, const PictureSubject& subject,
                            int page, std::uint64_t limit_bytes = PICTURES_LIMIT_BYTES);

// The cache file of a page; touches nothing. Throws std::invalid_argument
// when `sha256` is not 64 lower-case hex digits, so no other text ever
// becomes part of a path.
std::filesystem::path picture_path(const core::Home& home, std::string_view sha256, int page);

// Whether bytes start as a PNG of a size the worker can have drawn: the
// signature, an IHDR chunk, and a width and height above 0 whose product
// is at most 8,080,000 (the pixel limit and an allowance for rounding to
// whole pixels). Nothing is decoded.
bool looks_like_picture(std::string_view data);

// Sets the file's modification time to now; a failure is ignored.
void touch_picture(const std::filesystem::path& path);

// Writes the picture whole through an owner-only temporary file
// ".picture-*.tmp" in the same folder (made when missing), moved over
// `target` in one step. On failure the temporary file is removed and the
// failure thrown (std::system_error).
void save_picture(const std::filesystem::path& target, std::string_view data);

// Removes the ".png" files of `directory` looked at longest ago (oldest
// modification time first; equal times smaller file first, then by path)
// until their total size is at most `limit_bytes`, never removing `keep`.
// Files that cannot be read or removed are passed over.
void trim_pictures(const std::filesystem::path& directory, std::uint64_t limit_bytes,
                   const std::filesystem::path& keep);

}  // namespace corvane::parser
