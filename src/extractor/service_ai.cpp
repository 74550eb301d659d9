// The AI of a pass as the extract pass calls it: the adapter behind its AI
// seam, over an AiSession and the AI extraction of extractor/ai.hpp.
#include "extractor/ai.hpp"
#include "extractor/service.hpp"
#include "quilden/reading.hpp"

namespace corvane::extractor {

namespace {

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
        const core::bank_text::Hidden hidden = quilden::values_to_hide(document, bank_results);
        AiOutcome outcome = consult_ai(sessions, m_session, document, fields_for(tmpl, date_order),
                                       attachment_id, run_id, review_below, &hidden);
        return AiAnswer{outcome.state, std::move(outcome.results), std::move(outcome.note)};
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

std::unique_ptr<PassAi> session_ai(AiSession& session) {
    return std::make_unique<SessionAi>(session);
}

}  // namespace corvane::extractor
