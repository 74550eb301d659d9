// Reading every waiting PDF and extracting everything read, as one step of
// a run.

#include "core/interrupt.hpp"
#include "extractor/categories.hpp"
#include "parser/document.hpp"
#include "work/checks.hpp"
#include "work/steps.hpp"

namespace corvane::work {

parser::ParseOutcome InterruptibleParser::parse(const parser::ParseRequest& request) {
    core::interrupt::check();
    parser::ParseOutcome outcome = m_worker.parse(request);
    // An interrupt that came during the parse is met here, and the outcome just read is then
    // dropped rather than returned.
    core::interrupt::check();
    return outcome;
}

void InterruptibleParser::read_ahead(const parser::ParseRequest& request) {
    core::interrupt::check();
    m_worker.send_parse(request);
}

Worked read_and_extract(const store::SessionFactory& sessions, const core::Home& home,
                        const core::AppConfig& config, std::optional<int64_t> run_id,
                        const extractor::TemplateSet& templates, const ParserFactory& parser,
                        extractor::AiSession* ai, const std::set<int64_t>& redo) {
    Worked worked;
    // The readings just made go on to the extract pass in memory.
    parser::ReadingsInHand hand;
    {
        // The worker lives only in this block, so it is gone before the extract pass begins, while
        // the readings stay in hand outside it.
        parser::ParserWorker worker = parser();
        try {
            InterruptibleParser reading(worker);
            worked.parsed =
                parser::parse_pending(sessions, home, config, reading, false, std::nullopt, &hand);
        } catch (...) {
            // Closed on this path too, so a failure or an interrupt does not leave the worker open
            // while the exception travels up.
            worker.close();
            throw;
        }
        worker.close();
    }
    worked.summary = extract_pending(sessions, home, config, templates, run_id, redo, ai, &hand);
    worked.errors = worked.parsed.errors;
    worked.errors.insert(worked.errors.end(), worked.summary.errors.begin(),
                         worked.summary.errors.end());
    // Rules come after the extract pass so that the transactions it adds are categorised too. When
    // the rules cannot be used, categorised stays 0 and the results gathered so far are kept.
    try {
        worked.categorised = apply_categories(sessions, home);
    } catch (const extractor::categories::CategoryError& e) {
        worked.category_problem = std::string(CATEGORIES_NOT_APPLIED) + e.what();
        worked.errors.push_back(*worked.category_problem);
    }
    if (ai && ai->stopped) {
        worked.ai_stopped = std::string(AI_STOPPED) + *ai->stopped;
        worked.errors.push_back(*worked.ai_stopped);
    }
    return worked;
}

}  // namespace corvane::work
