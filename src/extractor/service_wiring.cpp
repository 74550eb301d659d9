// The extract pass over the real bank detail checks (the adapter behind
// its checks seam), and the calls that use them with the AI of a pass.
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

}  // namespace

std::unique_ptr<PassChecks> register_checks() {
    return std::make_unique<RegisterChecks>();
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
