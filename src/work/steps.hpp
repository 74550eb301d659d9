#pragma once
// The steps of a run that the window program and the console program
// share, so a file read from either is read, extracted and reported the
// same way. Nothing here prints, shows or logs: each front end reports the
// results its own way.
//
// Everything runs on the caller's thread; the caller holds the run lock
// for as long as these steps work, and has started the run record whose id
// it passes in.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "connectors/claude.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/json.hpp"
#include "extractor/ai.hpp"
#include "extractor/service.hpp"
#include "extractor/templates.hpp"
#include "fetcher/fetch.hpp"
#include "parser/service.hpp"
#include "parser/worker.hpp"
#include "store/database.hpp"

namespace corvane::work {

inline constexpr std::string_view TEMPLATE_SKIPPED = "Template skipped: ";
inline constexpr std::string_view AI_ON_BUT = "AI extraction is on, but ";
inline constexpr std::string_view CATEGORIES_NOT_APPLIED = "Categories were not applied: ";
inline constexpr std::string_view AI_STOPPED = "AI extraction stopped for this run: ";

// What reading and extracting did in one run.
struct Worked {
    parser::ParseSummary parsed;
    extractor::ExtractSummary summary;
    // The parse stage's error lines, then the extract pass's, then the
    // category line and the AI line when there are any.
    std::vector<std::string> errors;
    int categorised = 0;  // transactions whose category changed
    std::optional<std::string> category_problem;
    std::optional<std::string> ai_stopped;
};

// The templates in use (the samples and the data folder's own), and one
// note per template that failed to load (TEMPLATE_SKIPPED and its problem),
// in the set's order of problems. Refuses nothing.
std::pair<extractor::TemplateSet, std::vector<std::string>> templates_for(const core::Home& home);

// Makes a Claude client from the settings; the front ends pass one that
// calls connectors::claude::open_client.
using ClientMaker = std::function<connectors::claude::ClaudeClient(const core::AppConfig&)>;

// The AI session of one pass and a problem sentence. AI off: (none, none)
// and `make_client` is not called. The maker fails with ClaudeError: (none,
// AI_ON_BUT and its sentence). Otherwise a session with `[ai]`'s limits and
// no problem. Any other failure of the maker (KeychainError) goes to the
// caller. The only way to an AiSession.
std::pair<std::optional<extractor::AiSession>, std::optional<std::string>> ai_session(
    const core::AppConfig& config, const ClientMaker& make_client);

// 0 when the category rules file does not exist; otherwise the rules are
// loaded and applied to every stored transaction, giving how many changed.
// CategoryError goes to the caller.
int apply_categories(const store::SessionFactory& sessions, const core::Home& home);

// Opens a PDF worker; the front ends pass one that calls parser::worker_for.
using ParserFactory = std::function<parser::ParserWorker()>;

// The PDF worker as the parse stage's reader, meeting Ctrl+C before and
// after each file, so an interrupted pass ends before it starts another.
class InterruptibleParser final : public parser::Parser {
public:
    explicit InterruptibleParser(parser::ParserWorker& worker) : m_worker(worker) {}
    parser::ParseOutcome parse(const parser::ParseRequest& request) override;
    // Ctrl+C met first, so no file is started after it.
    void read_ahead(const parser::ParseRequest& request) override;

private:
    parser::ParserWorker& m_worker;
};

// Reads every waiting PDF with a worker from `parser` (closed as soon as
// the parse stage returns or fails), runs the extract pass (with `ai` when
// given, and the extraction numbers in `redo` taken again even when
// reviewed), then applies the category rules. Unusable category rules and
// a stopped AI session are error lines; any other failure (Ctrl+C met
// between two files) reaches the caller.
Worked read_and_extract(const store::SessionFactory& sessions, const core::Home& home,
                        const core::AppConfig& config, std::optional<int64_t> run_id,
                        const extractor::TemplateSet& templates, const ParserFactory& parser,
                        extractor::AiSession* ai = nullptr, const std::set<int64_t>& redo = {});

// The run record's details of a reading pass, in this order: documents,
// extracted, needs_review, no_template, statements, transactions,
// ai_sent, ai_reused, ai_left (0 without a session), ai_values.
core::json::Json run_details(const extractor::ExtractSummary& summary,
                             const extractor::AiSession* ai);

// One line saying what reading one inbox did.
std::string describe_fetch(const fetcher::FetchResult& result);

}  // namespace corvane::work
