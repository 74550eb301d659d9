#pragma once
// The frame every handler of the JSON interface runs in: reading the body
// and its fields, the value forms of answers, and the mapping of error
// kinds to HTTP answers.
//
// Answers are made with server.hpp's json_response and error_response
// (UTF-8 as it is, keys in the order they were added to the ordered Json).

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace corvane::app {

// ---- the body ----

// The body read as JSON: none for an empty body. A body that is not UTF-8
// JSON throws BadRequest(UNREADABLE).
std::optional<core::json::Json> body_json(const Request& request);

// Whether a JSON value counts as false: null, false, 0, an empty text, an
// empty list or an empty object.
bool is_false_value(const core::json::Json& value);

// The body as an object, an empty body or a false value counting as an
// empty object; any other value that is not an object throws
// BadRequest(UNREADABLE).
core::json::Json body_or_empty(const Request& request);

// The body as an object; an empty body, or JSON that is not an object,
// throws BadRequest(refusal). A body that is not JSON throws
// BadRequest(UNREADABLE).
core::json::Json body_object(const Request& request, std::string_view refusal);

// ---- fields of an object ----
// `object` may be any value: a field of something that is not an object is
// missing. Limits count code points.

// The field's value, or none when missing.
const core::json::Json* field(const core::json::Json& object, std::string_view key);

// A text field: missing or null is empty text; anything else that is not
// text, or text longer than `limit`, throws BadRequest(refusal). Leading and
// trailing whitespace is removed (after the limit is checked).
std::string text_field(const core::json::Json& object, std::string_view key,
                       std::string_view refusal, std::size_t limit);
// A password or passphrase: missing is empty text; null or anything else
// that is not text, or text longer than `limit`, throws BadRequest(refusal).
// Used exactly as typed, spaces included.
std::string password_field(const core::json::Json& object, std::string_view key,
                           std::string_view refusal, std::size_t limit);
// A flag: true only when the field is the JSON value true.
bool flag_field(const core::json::Json& object, std::string_view key);
// A whole number: a JSON integer (true and false are not numbers, nor is
// 2.0); none for anything else.
std::optional<int64_t> whole_number(const core::json::Json& value);
// The field as a whole number: none when missing or null; anything else that
// is not a whole number throws BadRequest(refusal).
std::optional<int64_t> number_field(const core::json::Json& object, std::string_view key,
                                    std::string_view refusal);
// Domains: a text field (as text_field) whose commas are read as spaces,
// split at runs of whitespace, empty pieces dropped, in the order given.
std::vector<std::string> domains_field(const core::json::Json& object, std::string_view key,
                                       std::string_view refusal, std::size_t limit);

// ---- value forms of answers ----

// ISO 8601 in UTC with the offset +00:00: seconds always, a six-digit
// fraction only when it is not zero (2026-03-02T09:15:07+00:00,
// 2026-03-02T09:15:07.250000+00:00).
std::string json_time(core::TimePoint time);
// The same, or null.
core::json::Json json_time(const std::optional<core::TimePoint>& time);

// A value, or null when none.
template <typename T>
core::json::Json json_or_null(const std::optional<T>& value) {
    return value ? core::json::Json(*value) : core::json::Json(nullptr);
}

// ---- error answers ----

// One row of the error mapping: the kind's name (for tests), the status,
// the text put before the error's sentence, and the test for the kind.
struct ErrorAnswer {
    std::string_view kind;
    int status;
    std::string_view prefix;
    bool (*matches)(const std::exception& error);
};

// The register's mapping, tried first on the register's routes: its
// refusals 400; a locked register and an unreachable credential store 409.
extern const std::array<ErrorAnswer, 7> REGISTER_ERRORS;
// The mapping of every route: settings, office, review, busy (the window's
// and the run lock's), category rules, Google Sheets and mailboxes.
extern const std::array<ErrorAnswer, 8> GENERAL_ERRORS;

// The answer for `error` when its kind is mapped (the register's mapping
// first when `register_route`), else none.
std::optional<Response> error_answer(const std::exception& error, bool register_route);

// Runs `handler`; an error of a mapped kind becomes its JSON answer, any
// other (BadRequest included) passes on to the pipeline, which answers
// BadRequest 400 and anything else 500 with the details to the log only.
Response answer_mapped(bool register_route, const std::function<Response()>& handler);

}  // namespace corvane::app
