/*
 * Prepares what a reading pass needs and turns its results into something to store or show. A
 * template that fails to load, or a Claude client that cannot be made, comes back as a sentence
 * beside the result, so the pass can go on without it. Category rules work on the stored
 * transactions, and the counts of a pass or an inbox become JSON or one line of text. The
 * functions share no state.
 */
#include "work/steps.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "extractor/categories.hpp"

namespace corvane::work {

std::pair<extractor::TemplateSet, std::vector<std::string>> templates_for(const core::Home& home) {
    extractor::TemplateSet templates = extractor::load_templates(home.templates_dir());
    std::vector<std::string> notes;
    notes.reserve(templates.problems().size());
    for (const std::string& problem : templates.problems())
        notes.push_back(std::string(TEMPLATE_SKIPPED) + problem);
    // The notes are strings of their own by now, so moving the set out leaves them intact.
    return {std::move(templates), std::move(notes)};
}

std::pair<std::optional<extractor::AiSession>, std::optional<std::string>> ai_session(
    const core::AppConfig& config, const ClientMaker& make_client) {
    if (!config.ai.enabled)
        return {std::nullopt, std::nullopt};
    try {
        connectors::claude::ClaudeClient client = make_client(config);
        return {extractor::AiSession(std::move(client), config.ai.max_characters,
                                     config.ai.max_requests),
                std::nullopt};
    } catch (const connectors::claude::ClaudeError& e) {
        return {std::nullopt, std::string(AI_ON_BUT) + e.what()};
    }
}

int apply_categories(const store::SessionFactory& sessions, const core::Home& home) {
    namespace categories = extractor::categories;
    const std::filesystem::path path = categories::rules_path(home);
    std::error_code ec;
    // With the error code passed, a path that cannot be looked up counts as having no rules
    // instead of throwing.
    if (!std::filesystem::exists(path, ec))
        return 0;
    return static_cast<int>(categories::apply(sessions, categories::load_rules(path)));
}

core::json::Json run_details(const extractor::ExtractSummary& summary,
                             const extractor::AiSession* ai) {
    core::json::Json details = core::json::Json::object();
    details["documents"] = summary.documents;
    details["extracted"] = summary.extracted;
    details["needs_review"] = summary.needs_review;
    details["no_template"] = summary.no_template;
    details["statements"] = summary.statements;
    details["transactions"] = summary.transactions;
    // Without a session the three keys are still written, as 0, so the record keeps its shape.
    details["ai_sent"] = ai ? ai->sent : 0;
    details["ai_reused"] = ai ? ai->reused : 0;
    details["ai_left"] = ai ? ai->left : 0;
    details["ai_values"] = summary.ai_values;
    return details;
}

std::string describe_fetch(const fetcher::FetchResult& result) {
    // Only a failure before the first message was checked ends here. An inbox that failed after 3
    // messages goes on to the counts below.
    if (result.failed && result.emails_checked == 0)
        return result.inbox + ": could not be read";
    std::string line =
        fmt::format("{}: {} new message(s) checked, {} with PDFs, {} PDF(s) saved", result.inbox,
                    result.emails_checked, result.emails_recorded, result.pdfs_saved);
    if (result.duplicates != 0)
        line += fmt::format(", {} already collected", result.duplicates);
    if (result.rejected != 0)
        line += fmt::format(", {} skipped", result.rejected);
    if (!result.errors.empty())
        line += fmt::format(", {} error(s)", result.errors.size());
    // Stops and checks are told as one number: 1 stop and 2 checks give 3 email(s).
    if (const int flagged = result.stops + result.checks; flagged != 0)
        line += fmt::format(", {} email(s) with no PDF to look at before paying", flagged);
    return line;
}

}  // namespace corvane::work
