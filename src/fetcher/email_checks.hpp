#pragma once
// What the fetch of an inbox calls of the bank detail checks, and nothing
// more. The fetch owns no checks: work::register_email_checks() gives the
// one over the register; tests give a recording double.
//
// Every call runs on the fetch's thread inside its units of work.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/mime.hpp"
#include "quilden/mail.hpp"
#include "quilden/sealing.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::fetcher {

// An email whose structure rules out a PDF and whose size is greater than
// this is never downloaded for the checks.
inline constexpr int64_t PLAIN_LIMIT = 2097152;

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
    virtual quilden::EmailEvidence read_message(const core::MimeMessage& message) = 0;
    // The register's seal, opened afresh (RegisterLocked and its kinds,
    // KeychainError and database errors pass on).
    virtual quilden::Seal open_seal(const store::SessionFactory& sessions) = 0;
    // Adds the email's reading (and, with a seal, its sets sealed) to
    // `session`, whose email row is already added. A null seal: the
    // register would not open, so sets found are left out and the reading
    // says so. Does not commit.
    virtual void store(store::Session& session, const quilden::Seal* seal,
                       const store::Email& email, const quilden::EmailEvidence& evidence) = 0;
    // For an email with no PDF whose row and reading are added and flushed
    // in `session`: adds its check and gives the verdict when it is stop
    // or check; else adds nothing and gives none (the fetch then rolls
    // the email back). A null seal: the register would not open; sender
    // and wording alerts are still raised. Does not commit.
    virtual std::optional<store::Verdict> keep_if_flagged(store::Session& session,
                                                          const quilden::Seal* seal,
                                                          int64_t email_id) = 0;
};

}  // namespace corvane::fetcher
