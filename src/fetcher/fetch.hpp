#pragma once
// Fetching an inbox: searching its folder from where the last reading
// stopped, downloading what may hold a PDF, saving each new PDF once and
// recording the message, keeping what the email shows for the bank detail
// checks, and marking recorded messages when the settings ask.
//
// Callers hold the run lock and the client's keychain scope; everything runs
// on the caller's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connectors/imap.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/home.hpp"
#include "fetcher/email_checks.hpp"
#include "store/database.hpp"

namespace corvane::fetcher {

// The most UIDs whose summaries are asked for at once, and the step by
// which the folder position moves.
inline constexpr std::size_t SUMMARY_BATCH = 50;

// A plain record filled in while one inbox is read. Every count starts at 0.
struct FetchResult {
    std::string inbox;                // the inbox's name
    int emails_checked = 0;           // UIDs found at or after the saved position
    int emails_recorded = 0;          // messages recorded as email rows
    int pdfs_saved = 0;               // PDF files written and recorded
    int duplicates = 0;               // messages and PDFs already recorded
    int rejected = 0;                 // refused parts, and messages over the size limit
    int stops = 0;                    // emails without a PDF kept for a Stop verdict
    int checks = 0;                   // emails without a PDF kept for a Check verdict
    std::vector<std::string> errors;  // the error lines, in order
    bool failed = false;              // ended early, or could not be read at all

    bool operator==(const FetchResult&) const = default;
};

// A failure on this computer that stops files being saved (a full disk, a
// folder that cannot be written): "a PDF could not be saved to {folder}:
// {reason}". It ends the inbox.
class FetchAborted : public core::UserError {
public:
    explicit FetchAborted(const std::string& sentence) : core::UserError(sentence) {}
};

// Makes the (not yet connected) connection of an inbox.
using ConnectionFactory = std::function<std::unique_ptr<connectors::ImapConnection>(
    const core::InboxConfig& inbox, const std::string& secret)>;

// Reads one inbox with its app password or access token (`secret`, not
// empty). A failure of the connection, the folder or the disk ends the
// inbox: `failed`, and the line "{inbox}: {sentence}" in `errors`.
// Everything recorded before stays. Database failures pass to the caller,
// always before the position passes an unfinished batch. `checks` is what
// the fetch asks of the bank detail checks; an empty `connect` makes a
// plain ImapConnection.
FetchResult fetch_inbox(const store::SessionFactory& sessions, const core::Home& home,
                        const core::InboxConfig& inbox, const core::Limits& limits,
                        const std::string& secret, EmailChecks& checks,
                        const ConnectionFactory& connect = {});

// The result of an inbox that could not be read at all: `failed`, with
// `why` (a whole error line) as its one error, also logged as an error.
// Writes nothing to the database.
FetchResult not_read(const core::InboxConfig& inbox, const std::string& why);

}  // namespace corvane::fetcher
