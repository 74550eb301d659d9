#pragma once
// The bank detail checks wired into the work that calls them: the fetch's
// and the extract pass's checks over the quilden register, the pass's AI
// with quilden's reading of what must be hidden, and the pass run with
// both. Each declares only what it calls (fetcher/email_checks.hpp,
// extractor/service_checks.hpp, PassAi in extractor/service.hpp); the
// checks never include the fetch, nor the pass the checks: they meet here,
// above both.
//
// The adapters keep nothing between calls and run on the calling thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "core/config.hpp"
#include "core/home.hpp"
#include "extractor/ai.hpp"
#include "extractor/service.hpp"
#include "extractor/service_checks.hpp"
#include "extractor/templates.hpp"
#include "fetcher/email_checks.hpp"
#include "store/database.hpp"

namespace corvane::work {

// The fetch's checks over the quilden register: its domains, the reading
// of each email and the register's seal. Keeps nothing between calls.
std::unique_ptr<fetcher::EmailChecks> register_email_checks();

// The extract pass's checks over the quilden register: its seal, reading
// and checks, each refusal of a register that will not open given on as
// extractor::RegisterUnavailable with its sentence.
std::unique_ptr<extractor::PassChecks> register_checks();

// The AI of a pass over its session (kept by reference: it must outlive
// the result), with every bank detail quilden's reading recognises in a
// document hidden from what is sent.
std::unique_ptr<extractor::PassAi> session_ai(extractor::AiSession& session);

// The pass with the checks over the register and the AI of `ai` (none: the
// AI is never asked and no AI state is stored). `redo` names extractions to
// replace even when a person reviewed them. A document the parse stage
// just read is taken from `hand`, when given.
extractor::ExtractSummary extract_pending(const store::SessionFactory& sessions,
                                          const core::Home& home, const core::AppConfig& config,
                                          const extractor::TemplateSet& templates,
                                          std::optional<int64_t> run_id = std::nullopt,
                                          const std::set<int64_t>& redo = {},
                                          extractor::AiSession* ai = nullptr,
                                          parser::ReadingsInHand* hand = nullptr);

}  // namespace corvane::work
