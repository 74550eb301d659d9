// The extract pass over the real bank detail checks and the AI of a pass:
// the two adapters behind its seams, and the calls that use them.
#include "extractor/ai.hpp"
#include "extractor/service.hpp"
#include "extractor/service_checks.hpp"
#include "quilden/checks.hpp"
#include "quilden/reading.hpp"
#include "quilden/scan.hpp"
#include "quilden/sealing.hpp"

namespace corvane::extractor {

namespace {

class RegisterChecks final : public PassChecks {
public:
    quilden::Seal open_seal(const store::SessionFactory& sessions) override {
        return quilden::open_seal(sessions);
    }
    void store_reading(const store::SessionFactory& sessions, const quilden::Seal& seal,
                       int64_t attachment_id, const parser::ParsedDocument& document,
                       const std::optional<std::vector<FieldResult>>& bank_results) override {
        quilden::store(sessions, seal, attachment_id, quilden::read(document, bank_results),
                       document);
    }
    int refresh(const store::SessionFactory& sessions, const quilden::Seal& seal,
                const std::optional<std::set<int64_t>>& attachment_ids,
                const std::set<int64_t>& again) override {
        return quilden::refresh(sessions, seal, attachment_ids, again);
    }
    std::optional<CheckSeen> check_for(const store::SessionFactory& sessions,
                                       int64_t attachment_id) override {
        const auto view = quilden::check_for(sessions, attachment_id);
        if (!view)
            return std::nullopt;
        CheckSeen seen{view->verdict, {}, view->decision};
        for (const quilden::Alert& alert : view->alerts)
            seen.alert_titles.push_back(alert.title);
        return seen;
    }
    int read_again(const store::SessionFactory& sessions, const quilden::Seal& seal,
                   const core::Home& home, const TemplateSet& templates) override {
        return quilden::read_again(sessions, seal, home, templates);
    }
};

class SessionAi final : public PassAi {
public:
    explicit SessionAi(AiSession& session) : m_session(session) {}

    bool stopped() const override { return m_session.stopped.has_value(); }
    bool full() const override { return m_session.full(); }
    void count_left() override { ++m_session.left; }
    int left() const override { return m_session.left; }
    int max_requests() const override { return m_session.max_requests; }
    AiAnswer consult(const store::SessionFactory& sessions, const parser::ParsedDocument& document,
                     const Template* tmpl, std::string_view date_order,
                     const std::optional<std::vector<FieldResult>>& bank_results,
                     int64_t attachment_id, std::optional<int64_t> run_id,
                     double review_below) override {
        const quilden::Hidden hidden = quilden::values_to_hide(document, bank_results);
        AiOutcome outcome = consult_ai(sessions, m_session, document, fields_for(tmpl, date_order),
                                       attachment_id, run_id, review_below, &hidden);
        return AiAnswer{std::move(outcome.state), std::move(outcome.results),
                        std::move(outcome.note)};
    }
    std::vector<FieldResult> merge(const std::vector<FieldResult>& results,
                                   const std::vector<FieldResult>& suggestions,
                                   double review_below) override {
        return extractor::merge(results, suggestions, review_below);
    }

private:
    AiSession& m_session;
};

}  // namespace

std::unique_ptr<PassChecks> register_checks() {
    return std::make_unique<RegisterChecks>();
}

std::unique_ptr<PassAi> session_ai(AiSession& session) {
    return std::make_unique<SessionAi>(session);
}

ExtractSummary extract_pending(const store::SessionFactory& sessions, const core::Home& home,
                               const core::AppConfig& config, const TemplateSet& templates,
                               std::optional<int64_t> run_id, const std::set<int64_t>& redo,
                               AiSession* ai) {
    RegisterChecks checks;
    std::unique_ptr<PassAi> seam = ai ? session_ai(*ai) : nullptr;
    return extract_pending(sessions, home, config, templates, run_id, redo, seam.get(), checks);
}

std::optional<std::string> read_bank_details(
    const store::SessionFactory& sessions, int64_t attachment_id,
    const parser::ParsedDocument& document,
    const std::optional<std::vector<FieldResult>>& bank_results) {
    RegisterChecks checks;
    return read_bank_details(sessions, attachment_id, document, bank_results, checks);
}

}  // namespace corvane::extractor
