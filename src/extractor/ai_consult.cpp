// Asking the AI about one document: the reuse of saved answers, the
// allowance and stopping rules of the session, and the record of every
// request that got a reply.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/text.hpp"
#include "extractor/ai.hpp"
#include "store/tables.hpp"

namespace corvane::extractor {

namespace {

namespace text = core::text;

// Built on the first call and kept, so no logger is made during static initialisation.
const core::logging::Logger& logger() {
    static const core::logging::Logger log = core::logging::logger("extractor.ai");
    return log;
}

// The width of the `ai_requests` model columns.
constexpr std::size_t MODEL_COLUMN = 100;
// Upper bound for the counts in a record, which are held as int.
constexpr int64_t COLUMN_MAX = std::numeric_limits<int32_t>::max();

// Tokens outside what the column holds are stored as 0 rather than
// failing the pass on a reply's odd figure.
int stored_tokens(int64_t tokens) {
    // For example 2,147,483,647 is kept, while 2,147,483,648 and -1 both become 0.
    return tokens >= 0 && tokens <= COLUMN_MAX ? static_cast<int>(tokens) : 0;
}

}  // namespace

// The tests run from cheapest to dearest: a stopped session, the text, its length, a saved answer,
// the allowance, then the request. The saved answer is looked for before the allowance is tested,
// so a pass that has used its allowance up can still reuse answers.
AiOutcome consult_ai(const store::SessionFactory& sessions, AiSession& ai,
                     const parser::ParsedDocument& document, const std::vector<AiField>& fields,
                     int64_t attachment_id, std::optional<int64_t> run_id, double review_below,
                     const core::bank_text::Hidden* hidden) {
    namespace claude = connectors::claude;
    const auto ask_next_time = [] {
        return AiOutcome{store::AiState::failed, std::nullopt, std::string(NOTE_ASK_NEXT_TIME)};
    };
    // Returns before the saved answers are searched, so a stopped session reuses none and its
    // counters stay as they are.
    if (ai.stopped)
        return ask_next_time();

    // The text after hiding is what gets measured, fingerprinted and sent, so page headings and
    // notes count towards the limit.
    const std::optional<std::string> sent = document_text(document, hidden);
    if (!sent) {
        logger().warning(
            "Attachment {} was not sent to the AI: its bank details could not all be found to "
            "hide.",
            attachment_id);
        return ask_next_time();
    }
    if (sent->empty())
        return {store::AiState::no_text, std::nullopt, std::string(NOTE_NO_TEXT)};
    const std::size_t characters = text::length(*sent);
    // A negative limit would turn into a huge unsigned number and let everything through; it is
    // taken as 0 instead, which makes every non-empty text too long.
    if (characters > static_cast<std::size_t>(std::max(ai.max_characters, 0))) {
        return {store::AiState::too_long, std::nullopt,
                "not sent to the AI, as its text is longer than the " +
                    text::with_commas(ai.max_characters) + " characters allowed"};
    }

    const std::string& model = ai.client.model();
    const std::string print = fingerprint(model, fields, *sent);
    {
        store::Session session = sessions.reading();
        const std::optional<store::AiRequest> saved = session.first<store::AiRequest>(
            "WHERE {fingerprint} = ? AND {outcome} = ? ORDER BY {id} DESC",
            {print, store::to_value(store::AiState::answered)});
        // A saved answer is read afresh against this document and the present `review_below`. If
        // it can no longer be read, control falls through and the question is asked again.
        if (saved && saved->answer) {
            const std::string by = saved->answered_by.value_or(saved->model);
            if (auto results = read_answer(*saved->answer, fields, document, review_below, by)) {
                ++ai.reused;
                return {store::AiState::answered, std::move(results), std::nullopt};
            }
        }
    }

    if (ai.full()) {
        ++ai.left;
        return ask_next_time();
    }
    // Counted before the call, so a request that throws still uses up allowance.
    ++ai.asked;
    claude::Reply reply;
    try {
        reply = ai.client.ask(SYSTEM_PROMPT, question(fields, *sent), answer_schema(fields));
    } catch (const claude::KeyRejected& e) {
        // A rejected key or an unavailable service stops the session at once; the general error
        // further down only counts towards STOP_AFTER_FAILURES.
        ai.failed(e.what(), true);
        logger().warning("AI extraction stopped for this run: {}", e.what());
        return ask_next_time();
    } catch (const claude::Unavailable& e) {
        ai.failed(e.what(), true);
        logger().warning("AI extraction stopped for this run: {}", e.what());
        return ask_next_time();
    } catch (const claude::ClaudeError& e) {
        ai.failed(e.what(), false);
        logger().warning("The AI could not be asked about attachment {}: {}", attachment_id,
                         e.what());
        return {store::AiState::failed, std::nullopt,
                std::string("the AI will be asked again next time, as ") + e.what()};
    }
    // The session adds up the same bounded figures as the record, so one odd count cannot distort
    // its totals.
    ai.replied(stored_tokens(reply.input_tokens), stored_tokens(reply.output_tokens));

    AiOutcome outcome;
    if (reply.declined()) {
        outcome = {store::AiState::declined, std::nullopt, std::string(NOTE_DECLINED)};
    } else if (!reply.text || reply.stop_reason == "max_tokens") {
        outcome = {store::AiState::unusable, std::nullopt, std::string(NOTE_CUT_SHORT)};
    } else if (auto results =
                   read_answer(*reply.text, fields, document, review_below, reply.model)) {
        outcome = {store::AiState::answered, std::move(results), std::nullopt};
    } else {
        outcome = {store::AiState::unusable, std::nullopt, std::string(NOTE_UNREADABLE)};
    }

    store::AiRequest row;
    row.attachment_id = attachment_id;
    row.fingerprint = print;
    row.model = text::cut(model, MODEL_COLUMN);
    // Mended before it is cut, so the cut works on whole characters.
    row.answered_by = text::cut(text::make_valid_utf8(reply.model), MODEL_COLUMN);
    row.outcome = outcome.state;
    if (outcome.state == store::AiState::answered)
        row.answer = reply.text;
    row.characters = static_cast<int>(std::min<std::size_t>(characters, COLUMN_MAX));
    row.input_tokens = stored_tokens(reply.input_tokens);
    row.output_tokens = stored_tokens(reply.output_tokens);
    row.run_id = run_id;
    {
        // Opened only after the reply has come, so no writing session is held during the network
        // call.
        store::Session session = sessions();
        session.insert(row);
        session.commit();
    }
    logger().info("Sent attachment {} to {}: {} characters, {} tokens in, {} out, {}",
                  attachment_id, model, characters, reply.input_tokens, reply.output_tokens,
                  core::word(outcome.state));
    return outcome;
}

}  // namespace corvane::extractor
