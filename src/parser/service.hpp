#pragma once
// The parse stage: every saved PDF not read yet is read once through a
// parser (the PDF worker), its reading saved as a parsed document, and the
// attachment's status set to what happened. A file that could not be read
// keeps a status that says why; a retry reads it again (after a password
// was saved for it, or Tesseract installed).
//
// It runs on the caller's thread, one file at a time; the caller holds the
// run lock, so nothing else changes the attachments meanwhile.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "parser/pdf.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::parser {

class ParserWorker;
class ReadingsInHand;

// The status of a file waiting to be read.
inline constexpr store::AttachmentStatus PENDING = store::AttachmentStatus::fetched;
// Statuses a retry reads again. too_many_pages is not among them: the file
// would only be refused again.
inline constexpr std::array<store::AttachmentStatus, 5> RETRYABLE{
    store::AttachmentStatus::needs_ocr, store::AttachmentStatus::encrypted,
    store::AttachmentStatus::timed_out, store::AttachmentStatus::parse_failed,
    store::AttachmentStatus::corrupt};
// Taken off the worker's page time limit to give one page's OCR its own.
inline constexpr double OCR_TIMEOUT_MARGIN = 5.0;
// The OCR time limit never goes below this many seconds.
inline constexpr double MIN_OCR_TIMEOUT = 1.0;

// The sentences of a saved copy that cannot be used.
inline constexpr std::string_view NO_SAVED_COPY = "No copy of this file was saved.";
inline constexpr std::string_view SAVED_COPY_UNREADABLE = "The saved file could not be read: ";
inline constexpr std::string_view SAVED_COPY_CHANGED =
    "The saved file has changed since it was fetched.";

// Whatever reads a PDF. The PDF worker is the one used (WorkerParser).
class Parser {
public:
    virtual ~Parser() = default;
    // Never throws for anything about the file: every problem is an
    // outcome with its status and sentence.
    virtual ParseOutcome parse(const ParseRequest& request) = 0;
    // The file the stage reads next, told while it records the one before,
    // so a reader of its own process can start on it; parse() of the same
    // request follows. Nothing starts early unless a reader says so.
    virtual void read_ahead(const ParseRequest& /*request*/) {}
};

// A ParserWorker as the stage's Parser; the worker stays the caller's.
class WorkerParser final : public Parser {
public:
    explicit WorkerParser(ParserWorker& worker) : m_worker(worker) {}
    ParseOutcome parse(const ParseRequest& request) override;
    void read_ahead(const ParseRequest& request) override;

private:
    ParserWorker& m_worker;
};

// What one pass did. Every count starts at 0.
struct ParseSummary {
    int documents = 0;                // files whose reading was recorded
    int parsed = 0;                   // read with status "parsed" or "needs_ocr"
    int pages = 0;                    // pages of those files
    int ocr_pages = 0;                // of those pages, read by OCR
    int needs_ocr = 0;                // files left "needs_ocr"
    int encrypted = 0;                // "encrypted"
    int corrupt = 0;                  // "corrupt"
    int too_many_pages = 0;           // "too_many_pages"
    int timed_out = 0;                // "timed_out"
    int failed = 0;                   // "parse_failed"
    std::vector<std::string> errors;  // lines of files that timed out, failed or were corrupt
    std::vector<std::string> lines;   // one per file recorded, in the order read

    bool operator==(const ParseSummary&) const = default;
};

// Reads every attachment waiting ("fetched"; with `retry` also the
// RETRYABLE statuses) in ascending id order, at most `limit` of them (a
// limit below 1 reads none), through `parser`, finding Tesseract once for
// the pass when the settings turn OCR on. One file never stops the pass;
// a failure of the credential store (core::keychain::KeychainError), of
// saving a reading (std::system_error) or of the database
// (store::DatabaseError) ends it, the file in hand keeping its status and
// the files before it their readings. The readings are saved and their
// statuses recorded a batch at a time, every reading lasting on the disk
// before its status commits. Each reading is also kept in `hand`, when
// given, for the step after the pass.
ParseSummary parse_pending(const store::SessionFactory& sessions, const core::Home& home,
                           const core::AppConfig& config, Parser& parser, bool retry = false,
                           std::optional<int> limit = std::nullopt, ReadingsInHand* hand = nullptr);

// Reads one attachment, records what happened and adds it to `summary`;
// gives the status word recorded. `tesseract_path` is the Tesseract
// program to use, none for no OCR. A protected file is read again with
// the passwords saved for its sender, its sender's domains, its inbox and
// its folder (passwords.hpp). Throws as parse_pending, and
// std::invalid_argument for an id that names no attachment.
std::string parse_attachment(const store::SessionFactory& sessions, const core::Home& home,
                             const core::AppConfig& config, Parser& parser, int64_t attachment_id,
                             const std::optional<std::filesystem::path>& tesseract_path,
                             ParseSummary& summary);

// Why the saved copy of a file cannot be used, or none when it can: no
// stored path; a stored path outside the data folder's attachments folder;
// a copy that is missing, not a regular file (a FIFO or device is never
// waited on), larger than `max_bytes` (the attachment limit) or not
// readable; or bytes whose SHA-256 is no longer `sha256`. The stored path
// comes from the database, which several computers may share, so nothing
// in it is trusted. Never throws for the file.
std::optional<std::string> saved_file_problem(const core::Home& home,
                                              const std::optional<std::string>& stored_path,
                                              std::string_view sha256, uint64_t max_bytes);

}  // namespace corvane::parser
