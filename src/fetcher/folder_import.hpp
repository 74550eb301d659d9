#pragma once
// Importing PDFs from folders on this computer: files a person chose (by
// hand) and the new or changed files of watched folders. Each PDF is copied
// into the data folder's `attachments` folder and recorded once by its
// SHA-256, exactly as a PDF from an email is (attachments.hpp). The files
// in the folder are only ever read: never changed, moved or deleted.
//
// Files are recorded a batch at a time (up to 50 files, 32 MiB or 2
// seconds): the batch's copies are made lasting together before its rows
// commit in one transaction, so a crash loses at most the batch, which the
// next import reads again; copies it left without a row are swept first.
//
// Callers hold the run lock. A failure of the database is raised and ends
// the import (the files read before it recorded first, when the database
// allows); every other failure is one error line and the import goes on.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "store/database.hpp"

namespace corvane::fetcher {

// A file of a watched folder modified less than this long ago may still be
// being written, and waits for a later scan.
inline constexpr double SETTLE_SECONDS = 2.0;

// What one import or scan did.
struct ImportResult {
    int checked = 0;     // files looked at (a file still settling is not counted)
    int imported = 0;    // copied in and recorded as new attachments
    int duplicates = 0;  // content already recorded
    int unchanged = 0;   // files of a watched folder unchanged since last seen
    int waiting = 0;     // files of a watched folder modified too recently
    int rejected = 0;    // larger than the limit, or not really PDFs
    std::vector<std::string> errors;
    std::vector<std::string> lines;  // every line to show, errors included, in order
};

// Imports the paths a person chose, in the order given. A folder gives the
// PDFs directly inside it (not in its subfolders), in name order; any other
// path is taken as a file, whatever its name. Nothing is remembered for a
// later scan. `origin` is recorded with each attachment. The caller holds
// the run lock; partial files and copies without a row that an earlier
// write left are removed first.
ImportResult import_files(const store::SessionFactory& sessions, const core::Home& home,
                          const core::Limits& limits,
                          const std::vector<std::filesystem::path>& paths,
                          std::string_view origin = core::HAND_IMPORT);

// Imports the new and changed PDFs of one watched folder (with every folder
// below it when `recursive`), with the folder's name as their origin, and
// remembers every file it looks at so an unchanged file is not read again.
// Files modified less than `settle_seconds` ago wait; a modification time in
// the future counts as settled. Copies without a row that an earlier write
// left are removed first.
ImportResult scan_folder(const store::SessionFactory& sessions, const core::Home& home,
                         const core::Limits& limits, const core::WatchFolder& folder,
                         double settle_seconds = SETTLE_SECONDS);

// `path` with a leading "~" (alone or before "/") standing for the user's
// home folder.
std::filesystem::path expand_user(std::string_view path);

// The PDFs of a folder: its entries (at any depth below it when
// `recursive`, never following links to folders) whose names end in ".pdf"
// in any case and that are regular files or links to one, in path order.
// Entries that cannot be read are passed over.
std::vector<std::filesystem::path> pdfs_in_folder(const std::filesystem::path& folder,
                                                  bool recursive);

}  // namespace corvane::fetcher
