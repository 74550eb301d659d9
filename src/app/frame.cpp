/*
 * Turns request bodies into checked values, and exceptions into HTTP answers. A handler takes the
 * body through one of the body functions and then pulls out fields; the typed readers build on
 * field and throw BadRequest with the caller's sentence when a value has the wrong form. On the
 * way out, json_time writes times, and answer_mapped runs a handler and has error_answer look up
 * what it throws in two constant tables. No state is kept between requests.
 */
#include "app/frame.hpp"

#include <fmt/format.h>
#include <chrono>

#include "app/jobs.hpp"
#include "connectors/imap.hpp"
#include "core/error.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
#include "core/text.hpp"
#include "extractor/categories.hpp"
#include "extractor/review.hpp"
#include "office/office.hpp"
#include "quilden/approval.hpp"
#include "quilden/banking.hpp"
#include "quilden/keyfile.hpp"
#include "quilden/payments.hpp"
#include "quilden/register.hpp"
#include "quilden/sealing.hpp"
#include "store/sheets.hpp"

namespace corvane::app {

using core::json::Json;

namespace {

// Each use makes a plain function that fits the matches pointer of a table row. The cast also
// accepts kinds derived from Kind, so a row for a base class catches its children too.
template <typename Kind>
bool is(const std::exception& error) {
    return dynamic_cast<const Kind*>(&error) != nullptr;
}

}  // namespace

// ---- the body ---------------------------------------------------------------

std::optional<Json> body_json(const Request& request) {
    return request.json();
}

bool is_false_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            // Compares by value for all three number forms, so 0, 0.0 and -0.0 count as false.
            return value == 0;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return value.empty();
        default:
            return false;
    }
}

Json body_or_empty(const Request& request) {
    std::optional<Json> body = request.json();
    // The false test comes before the object test, so bodies such as 0, "" or [] become an empty
    // object, while [1] or "x" is refused below.
    if (!body || is_false_value(*body))
        return Json::object();
    if (!body->is_object())
        throw BadRequest(UNREADABLE);
    return std::move(*body);
}

// Stricter than body_or_empty: null or an empty list is refused here, with the caller's own
// sentence.
Json body_object(const Request& request, std::string_view refusal) {
    std::optional<Json> body = request.json();
    if (!body || !body->is_object())
        throw BadRequest(std::string(refusal));
    return std::move(*body);
}

// ---- fields -----------------------------------------------------------------

const Json* field(const Json& object, std::string_view key) {
    // Makes the lookup safe to call on any value, since find by key is meant for objects. Callers
    // may therefore check for a missing field and a wrong body in one step.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    // The pointer leads into the object passed in, so it is good only while that object lives and
    // is not changed.
    return it == object.end() ? nullptr : &*it;
}

namespace {

// Returns a reference into value, not a copy; both callers turn it into a string of their own
// before returning.
const std::string& checked_text(const Json& value, std::string_view refusal, std::size_t limit) {
    if (!value.is_string())
        throw BadRequest(std::string(refusal));
    const std::string& text = value.get_ref<const std::string&>();
    if (core::text::length(text) > limit)
        throw BadRequest(std::string(refusal));
    return text;
}

}  // namespace

std::string text_field(const Json& object, std::string_view key, std::string_view refusal,
                       std::size_t limit) {
    const Json* value = field(object, key);
    if (value == nullptr || value->is_null())
        return {};
    return core::text::trim(checked_text(*value, refusal, limit));
}

std::string password_field(const Json& object, std::string_view key, std::string_view refusal,
                           std::size_t limit) {
    const Json* value = field(object, key);
    if (value == nullptr)
        return {};
    return checked_text(*value, refusal, limit);
}

bool flag_field(const Json& object, std::string_view key) {
    const Json* value = field(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<int64_t> whole_number(const Json& value) {
    // The library's is_number_integer is also true for unsigned numbers, so those are kept out
    // here and range-checked below.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        // A number above the signed range would turn negative in the cast, so it gives none:
        // 9223372036854775807 passes, 9223372036854775808 does not.
        if (n <= static_cast<uint64_t>(INT64_MAX))
            return static_cast<int64_t>(n);
    }
    return std::nullopt;
}

std::optional<int64_t> number_field(const Json& object, std::string_view key,
                                    std::string_view refusal) {
    const Json* value = field(object, key);
    if (value == nullptr || value->is_null())
        return std::nullopt;
    std::optional<int64_t> number = whole_number(*value);
    if (!number)
        throw BadRequest(std::string(refusal));
    return number;
}

std::vector<std::string> domains_field(const Json& object, std::string_view key,
                                       std::string_view refusal, std::size_t limit) {
    // The limit applies to the whole text, not to each domain.
    std::string text = text_field(object, key, refusal, limit);
    for (char& c : text)
        if (c == ',')
            c = ' ';
    std::vector<std::string> domains;
    const std::string spaced = core::text::collapse_whitespace(text);
    std::size_t start = 0;
    // With "a.com b.com", the first space is at 5, giving "a.com" and a new start of 6. No further
    // space is found, so end becomes 11, "b.com" is kept, and start 12 ends the loop.
    while (start < spaced.size()) {
        std::size_t end = spaced.find(' ', start);
        if (end == std::string::npos)
            end = spaced.size();
        if (end > start)
            domains.push_back(spaced.substr(start, end - start));
        start = end + 1;
    }
    return domains;
}

// ---- value forms ------------------------------------------------------------

std::string json_time(core::TimePoint time) {
    std::string text = core::format_iso_utc(time);
    const auto fraction =
        (time - std::chrono::floor<std::chrono::seconds>(time)).count();  // microseconds
    if (fraction != 0)
        text.insert(text.size() - 6, fmt::format(".{:06}", fraction));
    return text;
}

Json json_time(const std::optional<core::TimePoint>& time) {
    return time ? Json(json_time(*time)) : Json(nullptr);
}

// ---- error answers ----------------------------------------------------------

const std::array<ErrorAnswer, 7> REGISTER_ERRORS = {{
    {"RegisterError", 400, "", is<quilden::RegisterError>},
    {"BankDetailsError", 400, "", is<quilden::BankDetailsError>},
    {"PaymentFileError", 400, "", is<quilden::payments::PaymentFileError>},
    {"ApprovalError", 400, "", is<quilden::ApprovalError>},
    {"KeyFileError", 400, "", is<quilden::KeyFileError>},
    {"RegisterLocked", 409, "", is<quilden::RegisterLocked>},
    {"KeychainError", 409, "", is<core::keychain::KeychainError>},
}};

const std::array<ErrorAnswer, 8> GENERAL_ERRORS = {{
    {"ConfigError", 409, "", is<core::ConfigError>},
    {"OfficeError", 409, "", is<office::OfficeError>},
    {"ReviewError", 400, "", is<extractor::review::ReviewError>},
    {"Busy", 409, "", is<Busy>},
    {"run lock Busy", 409, "", is<core::Busy>},
    {"CategoryError", 409,
     "The category rules could not be used: ", is<extractor::categories::CategoryError>},
    {"SheetsError", 409, "", is<store::sheets::SheetsError>},
    {"ImapError", 409, "Could not connect: ", is<connectors::ImapError>},
}};

std::optional<Response> error_answer(const std::exception& error, bool register_route) {
    // The first matching row wins, so when one kind derives from another in the same table, the
    // derived one must stand above its base.
    const auto find = [&](std::span<const ErrorAnswer> table) -> std::optional<Response> {
        for (const ErrorAnswer& row : table)
            if (row.matches(error))
                return error_response(
                    row.status, std::string(row.prefix) + core::logging::shown_sentence(error));
        return std::nullopt;
    };
    // The register's table can only add answers: when none of its rows match, the general table is
    // still tried.
    if (register_route)
        if (std::optional<Response> answer = find(REGISTER_ERRORS))
            return answer;
    return find(GENERAL_ERRORS);
}

Response answer_mapped(bool register_route, const std::function<Response()>& handler) {
    try {
        return handler();
    } catch (const std::exception& e) {
        if (std::optional<Response> answer = error_answer(e, register_route))
            return std::move(*answer);
        // Rethrows the same exception with its full type, so the code further out can still tell
        // the kinds apart. Throwing e instead would cut it down to std::exception.
        throw;
    }
}

}  // namespace corvane::app
