#pragma once
// AI extraction: asking the Claude API for the values a template did not
// find. Only the text read from a PDF is sent, with every sort code,
// account number and IBAN the bank detail checks recognised in it
// replaced by a note; every value the model gives is tested here before it
// is used. Saved answers are reused by the question's fingerprint, and
// every request that got a reply is recorded in `ai_requests`.
//
// Everything runs on the extract pass's thread; a session belongs to one
// pass.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/claude.hpp"
#include "core/bank_text.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "extractor/engine.hpp"
#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "store/database.hpp"

namespace corvane::extractor {

inline constexpr double AI_CONFIDENCE = 0.8;
struct CertaintyFactor {
    std::string_view word;
    double factor;
};
inline constexpr std::array<CertaintyFactor, 3> CERTAINTY_FACTORS{
    {{"certain", 1.0}, {"likely", 0.9}, {"unsure", 0.6}}};
inline constexpr double NOT_IN_DOCUMENT = 0.3;
inline constexpr std::size_t WHOLE_WORD_BELOW = 4;
inline constexpr int STOP_AFTER_FAILURES = 3;
struct TypeWords {
    std::string_view type;
    std::string_view words;
};
inline constexpr std::array<TypeWords, 5> TYPE_WORDS{{{"text", "text"},
                                                      {"date", "a date"},
                                                      {"money", "an amount of money"},
                                                      {"number", "a number"},
                                                      {"integer", "a whole number"}}};
inline constexpr std::string_view SORT_CODE_NOTE = "[sort code removed]";
inline constexpr std::string_view ACCOUNT_NOTE = "[account number removed]";
inline constexpr std::string_view IBAN_NOTE = "[IBAN removed]";
// What a field's hint starts with, before its keywords.
inline constexpr std::string_view HINT_LEAD = "Labels the document may use: ";
inline constexpr std::size_t HINT_KEYWORDS = 8;  // the most keywords a hint names

// The outcome notes of one document's run-log line.
inline constexpr std::string_view NOTE_ASK_NEXT_TIME = "the AI will be asked next time";
inline constexpr std::string_view NOTE_NO_TEXT = "not sent to the AI, as no text was read from it";
inline constexpr std::string_view NOTE_DECLINED = "the AI declined to read it";
inline constexpr std::string_view NOTE_CUT_SHORT = "the AI's answer was cut short";
inline constexpr std::string_view NOTE_UNREADABLE = "the AI's answer could not be read";

// The system text sent with every question.
extern const std::string_view SYSTEM_PROMPT;

// One value to ask for.
struct AiField {
    std::string name;
    std::string type;  // a value type word
    bool required = false;
    std::string date_order = "dmy";  // or "mdy"
    std::string hint;

    bool operator==(const AiField&) const = default;
};

// The four fields asked about a document no template fits, in this order.
extern const std::array<AiField, 4> GENERAL_FIELDS;

// What came of asking about one document.
struct AiOutcome {
    store::AiState state = store::AiState::failed;
    std::optional<std::vector<FieldResult>> results;  // one per field asked, for "answered"
    std::optional<std::string> note;                  // for the document's run-log line
};

// The Claude client of one extract pass and what the pass sent. Made only
// by the run steps' ai_session (so never when AI extraction is off).
struct AiSession {
    AiSession(connectors::claude::ClaudeClient client, int max_characters, int max_requests = 50)
        : client(std::move(client)), max_characters(max_characters), max_requests(max_requests) {}

    connectors::claude::ClaudeClient client;
    int max_characters;
    int max_requests;
    std::optional<std::string> stopped;  // why AI use stopped for the rest of the pass
    int failures_in_a_row = 0;
    int asked = 0;   // requests tried, failed ones included
    int left = 0;    // documents not asked for want of allowance
    int sent = 0;    // requests that got a reply
    int reused = 0;  // saved answers used instead of asking
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;

    // The allowance is used up.
    bool full() const { return asked >= max_requests; }
    // One more failure; stops the session when `stop` or at
    // STOP_AFTER_FAILURES in a row. `stopped` is set once and never changes.
    void failed(const std::string& reason, bool stop);
    // A reply, whatever it said: ends a run of failures.
    void replied(int64_t input, int64_t output);
};

// Everything sent to the Claude API so far.
struct AiUsage {
    int64_t requests = 0;
    int64_t documents = 0;  // distinct
    int64_t characters = 0;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;

    bool operator==(const AiUsage&) const = default;
};

// The fields to ask about a document: GENERAL_FIELDS with `date_order`
// when there is no template; else every field of the template not of a
// bank type, in template order, with its own date order or else the given
// one, and its hint.
std::vector<AiField> fields_for(const Template* tmpl, std::string_view date_order = "dmy");

// HINT_LEAD and the field's keyword rules (at most HINT_KEYWORDS keywords,
// each once), quoted and separated by commas, then "."; or empty when it
// has none.
std::string hint(const FieldSpec& field);

// The text with every printed form of the recognised bank details
// replaced by their notes (IBANs, then account numbers, then sort codes).
// None when a search hit the regex engine's limits, so a detail might be
// left in: such a text must not be sent. With no set (or an empty one) the
// text is unchanged. `limits` are the regex engine's (lowered only by tests).
std::optional<std::string> hide_bank_details(std::string_view text,
                                             const core::bank_text::Hidden* hidden,
                                             const core::RegexLimits& limits = {});

// The text sent about a document: its pages holding text, each "[Page N]"
// and its text, hidden, with no closing document tag left; pages joined by
// a blank line. None as hide_bank_details gives none.
std::optional<std::string> document_text(const parser::ParsedDocument& document,
                                         const core::bank_text::Hidden* hidden = nullptr);

// The user message.
std::string question(const std::vector<AiField>& fields, std::string_view text);

// The JSON schema of the answer.
core::json::Json answer_schema(const std::vector<AiField>& fields);

// 64 lower-case hex digits naming the question: model, instructions,
// field names and types, and the text sent; not the hints.
std::string fingerprint(std::string_view model, const std::vector<AiField>& fields,
                        std::string_view text);

// One result per field, or none when the answer is not a JSON object.
// `model` is the model named in the accounts.
std::optional<std::vector<FieldResult>> read_answer(std::string_view answer,
                                                    const std::vector<AiField>& fields,
                                                    const parser::ParsedDocument& document,
                                                    double review_below, std::string_view model);

// A template's results with the AI's suggestions used where it fell
// short, field by field in the template's order.
std::vector<FieldResult> merge(const std::vector<FieldResult>& results,
                               const std::vector<FieldResult>& suggestions, double review_below);

// Asks about one document, or reuses a saved answer, keeping the session's
// counters and the `ai_requests` record. Failures of the Claude API become
// "failed" outcomes; a database failure (store::DatabaseError) goes to the
// caller. `hidden` is the document's values_to_hide, or null for none.
AiOutcome consult_ai(const store::SessionFactory& sessions, AiSession& ai,
                     const parser::ParsedDocument& document, const std::vector<AiField>& fields,
                     int64_t attachment_id, std::optional<int64_t> run_id, double review_below,
                     const core::bank_text::Hidden* hidden = nullptr);

// Documents already extracted that wait for the AI: status needs_review or
// no_template, not a statement, not reviewed, AI state none or "failed".
int64_t ai_backlog(const store::SessionFactory& sessions);

// Over the whole `ai_requests` table; zeros when it is empty.
AiUsage ai_usage(const store::SessionFactory& sessions);

}  // namespace corvane::extractor
