#pragma once
// What one downloaded email shows for the bank detail checks: the sender
// checks its receiving provider recorded, where replies and bounces go,
// wording that asks to change bank details or to pay at once, and bank
// details in its own text; and whether an email with no PDF is worth
// downloading at all. The message itself is never kept.
//
// Every message is hostile: nothing here throws for any parsed message.
// Functions run on the fetch's thread, inside its unit of work.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime.hpp"
#include "parser/document.hpp"
#include "quilden/banking.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

// The sender checks of the topmost Authentication-Results header, each
// the method's result word in lower case (at most 16 characters), or none.
struct Authentication {
    std::optional<std::string> dmarc;
    std::optional<std::string> spf;
    std::optional<std::string> dkim;
    std::optional<std::string> compauth;

    friend bool operator==(const Authentication&, const Authentication&) = default;
};

// What one email shows for the checks.
struct EmailEvidence {
    Authentication authentication;
    std::vector<std::string> reply_to;  // at most 5 distinct domains, first seen first
    std::optional<std::string> return_path;
    std::optional<std::string> change_said;
    std::optional<std::string> pressure_said;
    std::vector<BankDetails> found;  // the sets in the email's own text

    friend bool operator==(const EmailEvidence&, const EmailEvidence&) = default;
};

inline constexpr std::size_t TEXT_LIMIT = 200000;  // characters of body text
inline constexpr std::size_t LINE_LIMIT = 2000;    // lines of body text
inline constexpr std::size_t REPLY_DOMAINS = 5;
inline constexpr std::size_t RESULT_LIMIT = 16;  // characters of a result word
inline constexpr std::size_t REPLY_DOMAIN_LIMIT = 255;
// The grid of an email laid out as a page, in points.
inline constexpr double MAIL_CHAR_WIDTH = 6;
inline constexpr double MAIL_LINE_HEIGHT = 14;
inline constexpr double MAIL_WORD_HEIGHT = 10;

// True when the subject is about paying or bank details; false for a
// sender with no domain or one that says nothing; true for a sender at or
// under a register domain; else true only when the domain imitates one.
// Reads `supplier_domains`; writes nothing.
bool worth_reading(store::Session& session, std::string_view sender, std::string_view subject);

// The topmost Authentication-Results header's results; all none without one.
Authentication authentication(const core::MimeMessage& message);
// The same read from one header value (comments removed three deep).
Authentication authentication_of(std::string_view header_value);

// The message's plain body (else its HTML made plain): at most TEXT_LIMIT
// characters and LINE_LIMIT lines, trailing whitespace gone, lines joined
// by line feeds; empty when there is none or it cannot be decoded.
std::string body_text(const core::MimeMessage& message);

// HTML as plain lines: head, style, title and script left out, a line per
// paragraph, list item, table row and the like, cells side by side.
// Never recurses into the tree, so any depth of nesting is safe.
std::string html_plain(std::string_view html);

// The text as one page set on a monospaced grid, for the label finder.
parser::ParsedDocument as_document(std::string_view text);

// Everything the checks use of one message. Never throws for a parsed
// message.
EmailEvidence read_message(const core::MimeMessage& message);

// Adds the email's `email_readings` row and, with a seal, one
// `email_bank_details` row per set found; a null seal drops the sets and
// records that they were not kept. Does not commit.
void store(store::Session& session, const Seal* seal, const store::Email& email,
           const EmailEvidence& evidence);

}  // namespace corvane::quilden
