#pragma once
// The screen summaries: the read-only queries behind the window's Home
// screen, its Documents list and a document's check, with the shapes those
// answers take. Each opens a short reading session of its own, takes no
// lock, and makes a fixed number of queries however many files there are.
//
// Answers use the interface's value forms: times as json_time (frame.hpp),
// days "YYYY-MM-DD", money whole pence, absent values null; keys in the
// order written below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/json.hpp"
#include "extractor/review.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::app::summaries {

// The rows in the Home screen's list of recent documents.
inline constexpr int RECENT = 6;

// The sentence shown for an extraction's AI state, or none when the AI
// played no part.
std::optional<std::string_view> ai_note(std::optional<store::AiState> state);

// One extraction with what its row is made from.
struct Loaded {
    store::Extraction extraction;
    store::Attachment file;
    std::optional<std::string> template_name;
    std::optional<store::Statement> statement;
};

// The document row: id, file, kind, read_by, pages, status, passed, imported.
core::json::Json line(const Loaded& loaded);

// The check summary of a stored check: id (the file's number), verdict,
// titles (each alert title once, in order of first appearance), decided.
core::json::Json check_summary(const store::PaymentCheck& check);

// The check summary of the file extraction `extraction_id` was read from,
// or null when that file has no check (or there is no such extraction).
core::json::Json check_of_reading(const store::SessionFactory& sessions, int64_t extraction_id);

// Why a document waits for a person: for a statement its balance check's
// words; for a document one phrase per field needing review ("Total not
// found", "Vat number uncertain"), joined by ", "; empty when none.
std::string reason(const extractor::review::ExtractionView& view);

// The document in full (without `check`): id, file, pages, imported, from,
// subject, received, read_by, kind, status, reason, ai, fields, statement.
core::json::Json describe(const extractor::review::ExtractionView& view);

// The Home screen's totals (documents, pages, ready, review, transactions,
// statements, to_confirm, recent, inboxes, folders).
core::json::Json home(const store::SessionFactory& sessions, const core::AppConfig& config);

// Every collected file as a row of the Documents screen, newest first by
// collection time, then by file number, highest first.
core::json::Json documents(const store::SessionFactory& sessions);

}  // namespace corvane::app::summaries
