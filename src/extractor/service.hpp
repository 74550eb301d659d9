#pragma once
// The extract pass: takes values out of every document the parse stage has
// read. One query decides, before any document is touched, which documents
// to extract (anew or again), which to ask the AI about again in place, and
// which to leave alone; each chosen document is then read with the best
// template that fits (a statement template reads the statement and its
// transactions), asked of the AI when the pass has one and the document
// needs it, stored in its own unit of work, and handed to the bank detail
// checks, which give it its verdict at once.
//
// A person's correction, approval or dismissal is never replaced: only an
// extraction named in `redo` is replaced whatever its state, and a unit that
// finds its extraction reviewed since the pass chose it writes nothing.
//
// Runs on the caller's thread while the caller holds the run lock. Nothing
// here prints: the summary carries the run-log lines. A RegisterUnavailable
// or KeychainError from the checks is said once per pass and the pass goes on;
// any other failure (database, saving) ends the pass, each document before
// it staying stored.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "extractor/engine.hpp"
#include "extractor/service_checks.hpp"
#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::extractor {

struct AiSession;  // extractor/ai.hpp

// The attachment statuses a document must have to be considered.
inline constexpr std::array EXTRACTABLE = {store::AttachmentStatus::parsed,
                                           store::AttachmentStatus::needs_ocr};
// The extraction statuses the pass may replace on its own.
inline constexpr std::array REPLACEABLE = {store::ExtractionStatus::extracted,
                                           store::ExtractionStatus::needs_review,
                                           store::ExtractionStatus::no_template};
// The extraction statuses that send a document to the AI.
inline constexpr std::array WANTS_AI = {store::ExtractionStatus::needs_review,
                                        store::ExtractionStatus::no_template};
// The AI states after which a document is asked (again); none is asked too.
inline constexpr std::array AI_STATES_TO_ASK = {store::AiState::failed};
// A stored transaction's `type` is cut to this many code points.
inline constexpr std::size_t TRANSACTION_TYPE_LIMIT = 30;
// A stored value's `rule` is cut to this many code points.
inline constexpr std::size_t RULE_LIMIT = 300;

// The problem a statement whose money in or out cannot be summed exactly
// is stored with (it goes to review).
inline constexpr std::string_view TOTALS_TOO_LARGE =
    "Its money in or money out adds up to more than can be stored, so its totals were not kept.";

// What one pass did. Counts start at 0.
struct ExtractSummary {
    int documents = 0;     // extracted or asked about again (not those sent back to be read)
    int extracted = 0;     // of those, new status "extracted" (statements included)
    int needs_review = 0;  // new status "needs_review" (statements included)
    int no_template = 0;   // new status "no_template"
    int fields = 0;        // values found by fields templates or the AI
    int statements = 0;
    int transactions = 0;
    int ai_values = 0;                // of `fields`, those whose method is "ai"
    std::vector<std::string> errors;  // for the run record
    std::vector<std::string> lines;   // run-log lines, in order
    // The first reason in this pass that bank details were not read or a
    // check was not brought up to date.
    std::optional<std::string> bank_problem;
    int stops = 0;   // documents of this pass whose stored check is Stop and undecided
    int checks = 0;  // ... Check and undecided

    bool operator==(const ExtractSummary&) const = default;
};

// What came of asking the AI about one document (extractor/ai.hpp's
// AiOutcome as the pass uses it).
struct AiAnswer {
    store::AiState state = store::AiState::failed;
    std::optional<std::vector<FieldResult>> results;
    std::optional<std::string> note;  // for the document's line

    bool operator==(const AiAnswer&) const = default;
};

// What the pass calls of the AI of a pass. work::session_ai() gives the one
// over an AiSession; tests give a scripted one. Used on the pass's thread
// only.
class PassAi {
public:
    virtual ~PassAi() = default;

    // AI use stopped for the rest of the pass.
    virtual bool stopped() const = 0;
    // The allowance of requests is used up.
    virtual bool full() const = 0;
    // One more document not asked for want of allowance.
    virtual void count_left() = 0;
    virtual int left() const = 0;
    virtual int max_requests() const = 0;
    // Asks about one document (or reuses a saved answer): the fields for
    // `tmpl` (none: the general fields) with `date_order`, the bank details
    // to hide from the document and `bank_results`. Never throws for the
    // AI's own failures: they are the answer's state and note.
    virtual AiAnswer consult(const store::SessionFactory& sessions,
                             const parser::ParsedDocument& document, const Template* tmpl,
                             std::string_view date_order,
                             const std::optional<std::vector<FieldResult>>& bank_results,
                             int64_t attachment_id, std::optional<int64_t> run_id,
                             double review_below) = 0;
    // A template's results with the AI's readings used where it fell short.
    virtual std::vector<FieldResult> merge(const std::vector<FieldResult>& results,
                                           const std::vector<FieldResult>& suggestions,
                                           double review_below) = 0;
};

// Keeps the `templates` table in step with the set in one unit of work:
// adds a row per new name, rewrites a row whose fingerprint, path or kind
// differs or that is inactive, makes inactive every active row whose
// template is gone (never deletes). Gives every row's id by name
// (inactive ones included).
std::map<std::string, int64_t> sync_templates(const store::SessionFactory& sessions,
                                              const TemplateSet& templates);

// The pass through its two seams: the AI of `ai` (none: the AI is never
// asked and no AI state is stored) and `checks` (work::extract_pending()
// gives the pass with the register's). `redo` names extractions to replace
// even when a person reviewed them. A document read by the parse stage just
// before is taken from `hand`, when given, rather than read back from its
// saved file.
ExtractSummary extract_pending(const store::SessionFactory& sessions, const core::Home& home,
                               const core::AppConfig& config, const TemplateSet& templates,
                               std::optional<int64_t> run_id, const std::set<int64_t>& redo,
                               PassAi* ai, PassChecks& checks,
                               parser::ReadingsInHand* hand = nullptr);

// Hands one document's bank readings to the checks: opens the seal, stores
// the reading, works this document's check out again. None when all that
// was done, else the sentence of the RegisterUnavailable or KeychainError
// that stopped it. `bank_results` are the template's results of the bank
// value types, none when no template read the document.
std::optional<std::string> read_bank_details(
    const store::SessionFactory& sessions, int64_t attachment_id,
    const parser::ParsedDocument& document,
    const std::optional<std::vector<FieldResult>>& bank_results, PassChecks& checks);

}  // namespace corvane::extractor
