#pragma once
// What the fetch of an inbox calls of the bank detail checks, and nothing
// more. The fetch owns no checks: `register_email_checks()` gives the one
// over the register; tests give a recording double.
//
// Every call runs on the fetch's thread inside its units of work.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mime.hpp"
#include "quilden/banking.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::quilden {

// An email whose structure rules out a PDF and whose size is greater than
// this is never downloaded for the checks.
inline constexpr int64_t PLAIN_LIMIT = 2097152;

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

class EmailChecks {
public:
    virtual ~EmailChecks() = default;

    // Whether an email with no PDF is worth downloading, from its sender
    // address and subject alone. Reads the register's domains through
    // `session`; writes nothing.
    virtual bool worth_reading(store::Session& session, std::string_view sender,
                               std::string_view subject) = 0;
    // Everything the checks use of one parsed message. May throw on a
    // message it cannot read; the fetch logs it and goes on without.
    virtual EmailEvidence read_message(const core::MimeMessage& message) = 0;
    // The register's seal, opened afresh (RegisterLocked and its kinds,
    // KeychainError and database errors pass on).
    virtual Seal open_seal(const store::SessionFactory& sessions) = 0;
    // Adds the email's reading (and, with a seal, its sets sealed) to
    // `session`, whose email row is already added. A null seal: the
    // register would not open, so sets found are left out and the reading
    // says so. Does not commit.
    virtual void store(store::Session& session, const Seal* seal, const store::Email& email,
                       const EmailEvidence& evidence) = 0;
    // For an email with no PDF whose row and reading are added and flushed
    // in `session`: adds its check and gives the verdict when it is "stop"
    // or "check"; else adds nothing and gives none (the fetch then rolls
    // the email back). A null seal: the register would not open; sender
    // and wording alerts are still raised. Does not commit.
    virtual std::optional<std::string> keep_if_flagged(store::Session& session, const Seal* seal,
                                                       int64_t email_id) = 0;
};

// The checks over the register. Keeps nothing between calls.
std::unique_ptr<EmailChecks> register_email_checks();

}  // namespace corvane::quilden
