#pragma once
// Finding the PDFs inside a message, naming them safely and writing them
// into the data folder's `attachments` folder. Every part of a message is
// hostile: whether it is a PDF is decided by its first bytes alone, its name
// is made safe before a byte is written, and no part is handed to another
// program. Folder import names and stores its files through the same
// functions, so a PDF from a folder lands exactly where an attachment would.
//
// Every function here is safe to call from any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/imap.hpp"
#include "core/clock.hpp"
#include "core/home.hpp"
#include "core/mime.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::fetcher {

inline constexpr std::string_view PDF_MAGIC = "%PDF-";
// The magic must lie wholly within this many first bytes.
inline constexpr std::size_t MAGIC_WINDOW = 1024;
// At most this many PDFs are taken from one message.
inline constexpr std::size_t MAX_PDF_PARTS = 50;
// A safe name's stem is at most this many bytes of UTF-8.
inline constexpr std::size_t MAX_NAME_BYTES = 100;
inline constexpr std::string_view DEFAULT_FALLBACK_NAME = "attachment";

// Content types that claim a PDF.
inline constexpr std::array<std::string_view, 6> PDF_CONTENT_TYPES{
    "text/pdf",          "text/x-pdf",          "application/pdf",
    "application/x-pdf", "application/acrobat", "applications/vnd.pdf"};
// Content types that say nothing about the content, so it is looked into.
inline constexpr std::array<std::string_view, 7> GENERIC_CONTENT_TYPES{
    "application/binary",        "application/unknown",    "binary/octet-stream",
    "application/download",      "application/x-download", "application/octet-stream",
    "application/force-download"};
// Subtypes that make a message's structure worth downloading.
inline constexpr std::array<std::string_view, 10> STRUCTURE_SUBTYPES{
    "pdf",     "x-pdf",    "binary",     "acrobat",      "unknown",
    "vnd.pdf", "download", "x-download", "octet-stream", "force-download"};

// One PDF taken from a message.
struct PdfPart {
    std::string filename;  // its safe name
    std::string data;      // its bytes
    std::string sha256;    // 64 lower-case hex digits
};

// One part that claimed to be a PDF, or was looked into, and was refused.
struct RejectedPart {
    std::string filename;  // its safe name
    // unreadable (claimed a PDF, no content), not_pdf, too_large or
    // too_many_parts.
    store::AttachmentStatus reason = store::AttachmentStatus::unreadable;
    uint64_t size = 0;                  // 0 when there was no content
    std::optional<std::string> sha256;  // none when there was no content
};

struct ExtractedParts {
    std::vector<PdfPart> pdfs;
    std::vector<RejectedPart> rejected;
};

// True when "%PDF-" lies wholly within the first 1024 bytes. The only test
// of being a PDF anywhere in the program: names and declared types are never
// trusted.
bool looks_like_pdf(std::string_view data);

// The PDFs of a parsed message and the parts refused, each in the order the
// parts stand in the message (attached messages included). `max_bytes` is
// the attachment size limit. Never fails on a bad part: a name that cannot
// be read counts as empty and content that cannot be decoded as none.
ExtractedParts extract_pdf_parts(const core::MimeMessage& message, int64_t max_bytes);

// True when a message with this BODYSTRUCTURE could hold a PDF. Leans
// towards downloading: no structure, or one it cannot judge, gives true.
bool structure_may_hold_pdf(const std::optional<connectors::StructureValue>& structure);

// A safe file name ending in ".pdf": never empty, at most 104 bytes of
// UTF-8, free of path separators and of characters Windows refuses or that
// cannot be seen, and never a Windows device name. `name` may be none.
std::string sanitise_filename(const std::optional<std::string>& name,
                              std::string_view fallback = DEFAULT_FALLBACK_NAME);

// Where a saved PDF lives, relative to the data folder and written with "/":
// "attachments/{year}/{month}/{first 12 hex digits of digest}-{filename}",
// the year and month those of `received` in UTC.
std::string stored_relative_path(core::TimePoint received, std::string_view digest,
                                 std::string_view filename);

// The data folder's attachments folder with its links resolved once, for
// the many saves of one reading or import: each target then costs one
// resolution of its own.
class AttachmentsFolder {
public:
    explicit AttachmentsFolder(const core::Home& home);

    // The full path of `relative` (as stored_relative_path gives it) with
    // links and ".." resolved. Refuses with std::invalid_argument "refusing
    // to write outside the attachments folder: {relative}" a target that
    // does not resolve to a place inside the folder.
    std::filesystem::path target(std::string_view relative) const;
    // The resolved folder: where batches of saves keep their files.
    const std::filesystem::path& path() const { return m_path; }
    // `stored_path` of a file below the folder ("attachments/..." with "/").
    std::string stored_path(const std::filesystem::path& target) const;

private:
    std::filesystem::path m_root;
    std::filesystem::path m_path;
};

// Clears what an interrupted batch of saves left in the attachments
// folder: files no attachment row names, and files never moved into place.
// The caller holds the run lock. Throws store::DatabaseError.
void sweep_attachments(const store::SessionFactory& sessions, const AttachmentsFolder& folder);

// Removes each of `targets` (files below the folder) that no attachment row
// names: the copies of a batch whose rows were refused or rolled back.
// Throws store::DatabaseError.
void remove_unrecorded(const store::SessionFactory& sessions, const AttachmentsFolder& folder,
                       const std::vector<std::filesystem::path>& targets);

// Writes `data` at `relative` under the data folder's root and gives the
// file's full path. The bytes go to ".{name}.{8 hex digits}.part" in the same
// folder (created exclusively, owner-only), which then replaces the target in
// one step, so the target holds either the whole new file or what it held
// before. Folders are made as needed. A target that does not resolve to a
// place inside the attachments folder is refused with std::invalid_argument
// "refusing to write outside the attachments folder: {relative}" before
// anything is written; file-system failures reach the caller as
// std::system_error (or std::filesystem::filesystem_error).
std::filesystem::path save_file(const core::Home& home, std::string_view relative,
                                std::string_view data);

// Removes the temporary files of save_file's naming that a write cut short
// (the program ended by a signal, the machine switched off) left in the
// attachments folder. Call with the run lock held: every writer of
// attachments holds it, so none of these is in use. Refuses nothing.
void remove_partial_files(const core::Home& home);

}  // namespace corvane::fetcher
