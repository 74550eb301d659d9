#pragma once
// Fetching an inbox: what reading one inbox did.

#include <string>
#include <vector>

namespace corvane::fetcher {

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

}  // namespace corvane::fetcher
