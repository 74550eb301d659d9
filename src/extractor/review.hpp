#pragma once
// The review list: read-only views of extractions as the review screens
// show them, and the three actions a person takes on one: correct a value,
// approve it unchanged, or dismiss it. Every action marks the extraction
// reviewed, which takes it out of the extract pass's hands until a person
// names it to be extracted again.
//
// Each call is one short unit of work on the caller's thread (the window's
// request threads, the console's command); no run lock is taken. Each
// action locks the extraction's row before it loads it and decides from
// what is stored, so two people (or two front ends) acting on one
// extraction at once are applied one after the other, never over each
// other. A refusal is a ReviewError raised before anything is written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"

namespace corvane::extractor::review {

using Date = std::chrono::year_month_day;

// One stored value.
struct FieldView {
    std::string name;
    std::string value_type;            // "text", "date", "money", "number", "integer"
    std::optional<std::string> value;  // stored text form
    bool required = false;
    double confidence = 0;  // 0 to 1
    bool needs_review = false;
    store::Method method = store::Method::template_;  // template, ai or manual
    std::string rule;                                 // how and where it was found, or why not
    std::optional<std::string> found_text;

    bool operator==(const FieldView&) const = default;
};

struct TransactionView {
    std::optional<Date> date;
    std::string description;
    int64_t money_in = 0;  // whole pence
    int64_t money_out = 0;
    std::optional<int64_t> balance;
    std::optional<bool> balance_ok;  // none when no balance was printed

    bool operator==(const TransactionView&) const = default;
};

struct StatementView {
    std::string bank;
    // Name, sort code and "account ending {last four}", joined by ", ",
    // empty parts left out; "account number not found" without an account.
    std::string account;
    std::optional<Date> period_start;
    std::optional<Date> period_end;
    std::optional<int64_t> opening_balance;
    std::optional<int64_t> closing_balance;
    int64_t total_in = 0;
    int64_t total_out = 0;
    std::optional<bool> passed;  // none: nothing to check against
    std::vector<std::string> problems;
    std::vector<TransactionView> transactions;  // statement order

    bool operator==(const StatementView&) const = default;
};

struct ExtractionView {
    int64_t id = 0;  // the number a person uses in the review list
    std::string filename;
    std::optional<std::string> sender;  // none for a file imported from a folder
    std::optional<std::string> subject;
    std::optional<core::TimePoint> received_at;  // UTC
    std::optional<std::string> template_name;    // the template that read it
    store::ExtractionStatus status = store::ExtractionStatus::extracted;
    std::vector<FieldView> fields;  // stored position order
    std::optional<StatementView> statement;
    store::Method method = store::Method::template_;
    std::optional<store::AiState> ai_state;
    std::optional<int> page_count;
    core::TimePoint imported_at{};  // the attachment's created_at

    bool operator==(const ExtractionView&) const = default;

    // The fields needing review, in field order.
    std::vector<FieldView> flagged() const;
    // The template's name; without one "no template, read by the AI" for
    // method "ai", else "no template fits".
    std::string read_by() const;
};

// A refused review action: one sentence, shown unchanged.
class ReviewError : public core::UserError {
public:
    explicit ReviewError(const std::string& sentence) : core::UserError(sentence) {}
};

// How a value of `value_type` is named when typed text is not one:
// "a date, such as 31/12/2026" and so on; "a usable value" for any other.
std::string_view words_for(std::string_view value_type);

// Every extraction whose status is "needs_review", oldest number first.
std::vector<ExtractionView> needing_review(const store::SessionFactory& sessions);
int64_t count_needing_review(const store::SessionFactory& sessions);

// Its view; ReviewError "There is no extraction number {id}.".
ExtractionView get(const store::SessionFactory& sessions, int64_t extraction_id);

// Replaces one value with what a person typed (`raw` empty or only
// whitespace clears it; dates read day first) and gives the changed view.
ExtractionView set_value(const store::SessionFactory& sessions, int64_t extraction_id,
                         std::string_view field_name, std::string_view raw);
// Accepts the extraction as it stands: every flag cleared, "approved".
ExtractionView approve(const store::SessionFactory& sessions, int64_t extraction_id);
// Leaves it out of every export: "dismissed".
ExtractionView dismiss(const store::SessionFactory& sessions, int64_t extraction_id);

namespace test {
// Code run by every action after it has loaded the extraction and before
// it writes, on the action's thread; none by default. For tests that race
// two actions. Not thread-safe to set while actions run.
void set_after_load(std::function<void()> hook);
}  // namespace test

}  // namespace corvane::extractor::review
