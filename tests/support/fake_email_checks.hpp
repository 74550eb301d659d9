#pragma once
// A scripted stand-in for the bank detail checks the fetch calls: it gives
// the answers a test sets and records every call, with whether the unit of
// work it was handed had the email in it.

#include <optional>
#include <string>
#include <vector>

#include "fetcher/email_checks.hpp"

namespace corvane::test {

class FakeEmailChecks : public fetcher::EmailChecks {
public:
    enum class SealAnswer { seal, locked, keychain };

    // The script.
    bool worth = true;
    bool throw_on_read = false;
    quilden::EmailEvidence evidence;  // what read_message gives
    SealAnswer seal_answer = SealAnswer::seal;
    std::optional<store::Verdict> verdict;  // what keep_if_flagged gives

    // What was asked, in order: "worth_reading {sender}|{subject}",
    // "read_message {subject}", "open_seal", "store {email status} seal|no seal",
    // "keep_if_flagged {email id} seal|no seal".
    std::vector<std::string> calls;

    bool worth_reading(store::Session& session, std::string_view sender,
                       std::string_view subject) override;
    quilden::EmailEvidence read_message(const core::MimeMessage& message) override;
    quilden::Seal open_seal(const store::SessionFactory& sessions) override;
    void store(store::Session& session, const quilden::Seal* seal, const store::Email& email,
               const quilden::EmailEvidence& evidence) override;
    std::optional<store::Verdict> keep_if_flagged(store::Session& session,
                                                  const quilden::Seal* seal,
                                                  int64_t email_id) override;
};

}  // namespace corvane::test
