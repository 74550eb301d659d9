/*
 * Lets the inbox fetch use the register's checks through an interface. A private adapter passes
 * each call to the namespace function of the same name, and the factory hands it out as the
 * interface type. The adapter has no fields, so the seal and session travel in the arguments.
 */
#include "quilden/email_checks.hpp"

#include "quilden/checks.hpp"
#include "quilden/mail.hpp"

namespace corvane::quilden {

namespace {

class RegisterEmailChecks final : public EmailChecks {
public:
    bool worth_reading(store::Session& session, std::string_view sender,
                       std::string_view subject) override {
        // The namespace must be spelled out here and below, since the bare name would find this
        // member instead.
        return quilden::worth_reading(session, sender, subject);
    }
    EmailEvidence read_message(const core::MimeMessage& message) override {
        return quilden::read_message(message);
    }
    Seal open_seal(const store::SessionFactory& sessions) override {
        return quilden::open_seal(sessions);
    }
    void store(store::Session& session, const Seal* seal, const store::Email& email,
               const EmailEvidence& evidence) override {
        quilden::store(session, seal, email, evidence);
    }
    std::optional<std::string> keep_if_flagged(store::Session& session, const Seal* seal,
                                               int64_t email_id) override {
        return quilden::keep_if_flagged(session, seal, email_id);
    }
};

}  // namespace

std::unique_ptr<EmailChecks> register_email_checks() {
    return std::make_unique<RegisterEmailChecks>();
}

}  // namespace corvane::quilden
