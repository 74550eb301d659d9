/*
 * Adapts the quilden register's functions to the interfaces the fetch and the extract pass call
 * through, and runs the pass with those adapters in place. For the pass, open_seal wraps the seal
 * in an opaque Opened, which the calls that store, refresh or read again take back and unwrap. A
 * locked register reaches the pass as its own kind of exception, while the email adapter lets
 * quilden's exceptions through as they are. The AI adapter works on the caller's AiSession, so the
 * counts and the stopped state live there and outlast the adapter.
 */
#include "work/checks.hpp"

#include <string>
#include <utility>
#include <vector>

#include "quilden/checks.hpp"
#include "quilden/mail.hpp"
#include "quilden/reading.hpp"
#include "quilden/scan.hpp"
#include "quilden/sealing.hpp"

namespace corvane::work {

namespace {

using extractor::CheckSeen;
using extractor::FieldResult;
using extractor::PassChecks;

// The seal one piece of the pass's work opened.
struct OpenedSeal final : PassChecks::Opened {
    explicit OpenedSeal(quilden::Seal seal) : seal(std::move(seal)) {}
    quilden::Seal seal;
};

// The cast is to a reference, so an Opened of some other kind throws std::bad_cast instead of
// giving a null. The seal still belongs to `opened`, and the reference is good only as long as
// that object lives.
const quilden::Seal& seal_of(const PassChecks::Opened& opened) {
    return dynamic_cast<const OpenedSeal&>(opened).seal;
}

// The work, with a register that will not open told to the pass in its
// own kind.
template <typename F>
auto on_the_register(F&& work) {
    try {
        // Only RegisterLocked is translated, with its sentence kept; other exceptions pass through
        // untouched. Returning the call directly also works for a lambda that gives nothing, which
        // store_reading relies on.
        return work();
    } catch (const quilden::RegisterLocked& e) {
        throw extractor::RegisterUnavailable(e.what());
    }
}

class RegisterChecks final : public PassChecks {
public:
    std::unique_ptr<Opened> open_seal(const store::SessionFactory& sessions) override {
        return on_the_register(
            [&] { return std::make_unique<OpenedSeal>(quilden::open_seal(sessions)); });
    }
    void store_reading(store::Session& session, const Opened& opened, int64_t attachment_id,
                       const parser::ParsedDocument& document,
                       const std::optional<std::vector<FieldResult>>& bank_results) override {
        // The reading is made inside the wrapped work, so a locked register met while reading or
        // while storing is told in the same way. The document goes along twice: once to be read,
        // once to be stored with its reading.
        on_the_register([&] {
            quilden::store(session, seal_of(opened), attachment_id,
                           quilden::read(document, bank_results), document);
        });
    }
    int refresh(const store::SessionFactory& sessions, const Opened& opened,
                const std::optional<std::set<int64_t>>& attachment_ids,
                const std::set<int64_t>& again) override {
        return on_the_register(
            [&] { return quilden::refresh(sessions, seal_of(opened), attachment_ids, again); });
    }
    std::optional<CheckSeen> check_for(const store::SessionFactory& sessions,
                                       int64_t attachment_id) override {
        // Needs no seal and is not wrapped, so an exception from quilden reaches the caller in its
        // own kind.
        const auto view = quilden::check_for(sessions, attachment_id);
        if (!view)
            return std::nullopt;
        // The titles start empty and are filled in the order of the view's alerts: two alerts give
        // two titles. Only the title of an alert is passed on.
        CheckSeen seen{view->verdict, {}, view->decision};
        for (const quilden::Alert& alert : view->alerts)
            seen.alert_titles.push_back(alert.title);
        return seen;
    }
    int read_again(const store::SessionFactory& sessions, const Opened& opened,
                   const core::Home& home, const extractor::TemplateSet& templates) override {
        return on_the_register(
            [&] { return quilden::read_again(sessions, seal_of(opened), home, templates); });
    }
};

// Here the seal is handed over by value and comes back as a pointer, which is passed on as it is,
// null included. Each call names quilden in full because the members share the functions' names: a
// bare open_seal(sessions) would find the member itself and call it without end.
class RegisterEmailChecks final : public fetcher::EmailChecks {
public:
    bool worth_reading(store::Session& session, std::string_view sender,
                       std::string_view subject) override {
        return quilden::worth_reading(session, sender, subject);
    }
    quilden::EmailEvidence read_message(const core::MimeMessage& message) override {
        return quilden::read_message(message);
    }
    quilden::Seal open_seal(const store::SessionFactory& sessions) override {
        return quilden::open_seal(sessions);
    }
    void store(store::Session& session, const quilden::Seal* seal, const store::Email& email,
               const quilden::EmailEvidence& evidence) override {
        quilden::store(session, seal, email, evidence);
    }
    std::optional<store::Verdict> keep_if_flagged(store::Session& session,
                                                  const quilden::Seal* seal,
                                                  int64_t email_id) override {
        return quilden::keep_if_flagged(session, seal, email_id);
    }
};

class SessionAi final : public extractor::PassAi {
public:
    explicit SessionAi(extractor::AiSession& session) : m_session(session) {}

    // The session's `stopped` is an optional, and holding a value at all is what counts as
    // stopped; what it holds is not looked at here.
    bool stopped() const override { return m_session.stopped.has_value(); }
    bool full() const override { return m_session.full(); }
    // Counts in the session itself, so adapters made one after another over the same session add
    // to one total: with 2 left before, left() gives 3 after this call.
    void count_left() override { ++m_session.left; }
    int left() const override { return m_session.left; }
    int max_requests() const override { return m_session.max_requests; }
    extractor::AiAnswer consult(const store::SessionFactory& sessions,
                                const parser::ParsedDocument& document,
                                const extractor::Template* tmpl, std::string_view date_order,
                                const std::optional<std::vector<FieldResult>>& bank_results,
                                int64_t attachment_id, std::optional<int64_t> run_id,
                                double review_below) override {
        // Worked out before the request, from the same document and bank results the request is
        // about. consult_ai gets only a pointer to it, so this local has to stay alive until that
        // call returns.
        const core::bank_text::Hidden hidden = quilden::values_to_hide(document, bank_results);
        extractor::AiOutcome outcome = extractor::consult_ai(
            sessions, m_session, document, extractor::fields_for(tmpl, date_order), attachment_id,
            run_id, review_below, &hidden);
        return extractor::AiAnswer{outcome.state, std::move(outcome.results),
                                   std::move(outcome.note)};
    }
    std::vector<FieldResult> merge(const std::vector<FieldResult>& results,
                                   const std::vector<FieldResult>& suggestions,
                                   double review_below) override {
        return extractor::merge(results, suggestions, review_below);
    }

private:
    extractor::AiSession& m_session;
};

}  // namespace

std::unique_ptr<fetcher::EmailChecks> register_email_checks() {
    return std::make_unique<RegisterEmailChecks>();
}

std::unique_ptr<PassChecks> register_checks() {
    return std::make_unique<RegisterChecks>();
}

std::unique_ptr<extractor::PassAi> session_ai(extractor::AiSession& session) {
    return std::make_unique<SessionAi>(session);
}

extractor::ExtractSummary extract_pending(const store::SessionFactory& sessions,
                                          const core::Home& home, const core::AppConfig& config,
                                          const extractor::TemplateSet& templates,
                                          std::optional<int64_t> run_id,
                                          const std::set<int64_t>& redo, extractor::AiSession* ai,
                                          parser::ReadingsInHand* hand) {
    // The pass borrows both adapters, as a reference and a raw pointer, so they are locals that
    // last until it returns. Without `ai` the seam stays empty and the pass gets a null pointer.
    RegisterChecks checks;
    std::unique_ptr<extractor::PassAi> seam = ai ? session_ai(*ai) : nullptr;
    // The namespace is needed: this function has the same name as the one it calls.
    return extractor::extract_pending(sessions, home, config, templates, run_id, redo, seam.get(),
                                      checks, hand);
}

}  // namespace corvane::work
