#include "support/fake_email_checks.hpp"

#include <stdexcept>

#include "core/keychain.hpp"

namespace corvane::test {

bool FakeEmailChecks::worth_reading(store::Session&, std::string_view sender,
                                    std::string_view subject) {
    calls.push_back("worth_reading " + std::string(sender) + "|" + std::string(subject));
    return worth;
}

quilden::EmailEvidence FakeEmailChecks::read_message(const core::MimeMessage& message) {
    auto subjects = message.header_values("Subject");
    calls.push_back("read_message " + (subjects.empty() ? std::string() : subjects.front()));
    if (throw_on_read)
        throw std::runtime_error("the reading broke");
    return evidence;
}

quilden::Seal FakeEmailChecks::open_seal(const store::SessionFactory&) {
    calls.push_back("open_seal");
    switch (seal_answer) {
        case SealAnswer::locked:
            throw quilden::RegisterLocked("The register is locked here.");
        case SealAnswer::keychain:
            throw core::keychain::KeychainError("the store is away");
        case SealAnswer::seal:
            break;
    }
    return quilden::Seal(std::string(32, 'k'));
}

void FakeEmailChecks::store(store::Session& session, const quilden::Seal* seal,
                            const store::Email& email, const quilden::EmailEvidence&) {
    // The email must already be in the unit it is stored with.
    bool present = session.get<store::Email>(email.id).has_value();
    calls.push_back("store " + std::string(core::word(email.status)) +
                    (seal ? " seal" : " no seal") + (present ? "" : " (email missing)"));
}

std::optional<store::Verdict> FakeEmailChecks::keep_if_flagged(store::Session& session,
                                                               const quilden::Seal* seal,
                                                               int64_t email_id) {
    bool present = session.get<store::Email>(email_id).has_value();
    calls.push_back(std::string("keep_if_flagged") + (seal ? " seal" : " no seal") +
                    (present ? "" : " (email missing)"));
    return verdict;
}

}  // namespace corvane::test
