/*
 * Exercises the request frame's helpers: turning a body into JSON, reading typed fields from it,
 * writing times, and turning a thrown error into an HTTP answer. The reader tests go through
 * outcome, which folds a returned string and a BadRequest into one comparable string, so accepted
 * and refused inputs can share a table. The error tests call answer_mapped with a callable that
 * throws, then compare the status and JSON body, or expect the exception to escape.
 */
#include "app/frame.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/jobs.hpp"
#include "connectors/imap.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/runlock.hpp"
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
namespace {

using core::json::Json;

// The readers take their refusal sentence as an argument, so finding this exact text in a result
// shows that the caller's own words came back.
constexpr const char* REFUSED = "One of the boxes holds something that could not be used.";

Request with_body(std::string body) {
    Request request;
    request.method = "POST";
    request.body = std::move(body);
    return request;
}

// What a reader gives, or the sentence it refused with.
template <typename F>
std::string outcome(F&& read) {
    // Only BadRequest counts as a refusal. An exception of another type leaves this function and
    // fails the test, so it can't pass for an ordinary refusal.
    try {
        return read();
    } catch (const BadRequest& e) {
        // The prefix keeps a refusal apart from a reader that merely returned the same words.
        return std::string("refused: ") + e.what();
    }
}

TEST(Frame, TheSwitchBodyReadsEmptyAndFalseValuesAsAnEmptyObject) {
    struct Case {
        const char* body;
        const char* read;
    };
    // Expected values are in the compact form json::write gives. The last row is a lone 0xff byte,
    // which can't occur in valid UTF-8, so bad encoding is refused with the same sentence as bad
    // syntax.
    const Case cases[] = {
        {"", "{}"},
        {"null", "{}"},
        {"false", "{}"},
        {"0", "{}"},
        {"\"\"", "{}"},
        {"[]", "{}"},
        {"{}", "{}"},
        {"{\"id\":\"0badc0de\"}", "{\"id\":\"0badc0de\"}"},
        // JSON that is neither an object nor a false value is the client's
        // bad input, not the server's fault.
        {"[1]", "refused: That request could not be read."},
        {"true", "refused: That request could not be read."},
        {"\"abc\"", "refused: That request could not be read."},
        {"7", "refused: That request could not be read."},
        {"{", "refused: That request could not be read."},
        {"\xff", "refused: That request could not be read."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome([&] { return core::json::write(body_or_empty(with_body(c.body))); }),
                  c.read)
            << c.body;
}

TEST(Frame, AnObjectBodyIsRequiredWhereTheRouteSaysSo) {
    // Differs from the parser's sentence, so the checks below can tell which of the two refusals
    // happened.
    const char* refusal = "The request was not understood.";
    EXPECT_EQ(outcome([&] { return core::json::write(body_object(with_body("{}"), refusal)); }),
              "{}");
    // The first three bodies are ones body_or_empty accepts as an empty object; here they are
    // refused, with the route's own sentence.
    for (const char* body : {"", "[]", "false", "3"})
        EXPECT_EQ(outcome([&] { return core::json::write(body_object(with_body(body), refusal)); }),
                  std::string("refused: ") + refusal)
            << body;
    // Malformed JSON keeps the parser's sentence even though the route supplied another.
    EXPECT_EQ(outcome([&] { return core::json::write(body_object(with_body("{x"), refusal)); }),
              "refused: That request could not be read.");
    // An empty body gives a false result instead of throwing, which separates "nothing sent" from
    // "sent but unreadable".
    EXPECT_FALSE(body_json(with_body("")));
}

TEST(Frame, FieldReadersFollowTheirRules) {
    // Some values sit on edges: "big" is 2^63-1, the largest signed 64-bit number, and "huge" is
    // 2^64-1, which fits only unsigned. "café" is four code points but five UTF-8 bytes, and
    // "pass" is ten characters with its spaces.
    const Json body = Json::parse(R"({
        "name": "  Acme Ltd  ", "none": null, "number": 5, "list": [], "long": "xxxx",
        "cafe": "café", "pass": "  secret  ", "yes": true, "one": 1, "text_true": "true",
        "domains": " acme.co.uk,, acme.com  example.org ,", "big": 9223372036854775807,
        "huge": 18446744073709551615, "float": 2.0, "neg": -3
    })");
    struct Case {
        const char* label;
        std::function<std::string()> read;
        const char* expected;
    };
    // Each factory returns a reader that runs later, in the loop. Key and limit are captured by
    // value because they are gone once the factory returns; body is captured by reference and must
    // outlive the table.
    const auto text = [&](const char* key, std::size_t limit = 300) {
        return [&body, key, limit] { return text_field(body, key, REFUSED, limit); };
    };
    const auto password = [&](const char* key, std::size_t limit = 300) {
        return [&body, key, limit] { return password_field(body, key, REFUSED, limit); };
    };
    // An absent number becomes "none", so it can't be confused with a number that was read.
    const auto number = [&](const char* key) {
        return [&body, key] {
            const auto n = number_field(body, key, "Choose a statement from the list.");
            return n ? std::to_string(*n) : std::string("none");
        };
    };
    // flag_field takes no refusal sentence: a value of the wrong type reads as false.
    const auto flag = [&](const char* key) {
        return [&body, key] { return std::string(flag_field(body, key) ? "true" : "false"); };
    };
    // Rows keep pointers into this string through c_str(), so it must stay alive and unchanged
    // until the loop ends.
    const std::string refused = std::string("refused: ") + REFUSED;
    // The password limit counts the untrimmed text: "  secret  " is ten characters and fails a
    // limit of 9, though its six letters alone would fit. The last row shows that a body which is
    // a list reads as having no such field.
    const Case cases[] = {
        // text: missing or null is empty, trimmed, anything else refused
        {"text", text("name"), "Acme Ltd"},
        {"text missing", text("absent"), ""},
        {"text null", text("none"), ""},
        {"text number", text("number"), refused.c_str()},
        {"text list", text("list"), refused.c_str()},
        {"text at its limit", text("long", 4), "xxxx"},
        {"text over its limit", text("long", 3), refused.c_str()},
        {"text limit counts code points", text("cafe", 4), "café"},
        // password: missing is empty, null refused, used as typed
        {"password", password("pass"), "  secret  "},
        {"password missing", password("absent"), ""},
        {"password null", password("none"), refused.c_str()},
        {"password number", password("number"), refused.c_str()},
        {"password over its limit", password("pass", 9), refused.c_str()},
        // flag: only the JSON value true
        {"flag true", flag("yes"), "true"},
        {"flag 1", flag("one"), "false"},
        {"flag text", flag("text_true"), "false"},
        {"flag missing", flag("absent"), "false"},
        // whole numbers: true, false and 2.0 are not numbers
        {"number", number("number"), "5"},
        {"number negative", number("neg"), "-3"},
        {"number largest", number("big"), "9223372036854775807"},
        {"number beyond", number("huge"), "refused: Choose a statement from the list."},
        {"number missing", number("absent"), "none"},
        {"number null", number("none"), "none"},
        {"number true", number("yes"), "refused: Choose a statement from the list."},
        {"number float", number("float"), "refused: Choose a statement from the list."},
        {"number text", number("name"), "refused: Choose a statement from the list."},
        {"field of a list", [] { return text_field(Json::array(), "name", REFUSED, 300); }, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(c.read), c.expected) << c.label;

    // Commas and spaces both separate, in runs of any mix, and empty pieces are dropped while the
    // order is kept.
    EXPECT_EQ(domains_field(body, "domains", REFUSED, 300),
              (std::vector<std::string>{"acme.co.uk", "acme.com", "example.org"}));
    // Text made only of separators is an empty list, not a refusal.
    EXPECT_TRUE(
        domains_field(Json::parse(R"({"domains": " , ,, "})"), "domains", REFUSED, 300).empty());
    EXPECT_THROW(domains_field(body, "number", REFUSED, 300), BadRequest);
    EXPECT_FALSE(whole_number(Json(false)));
}

TEST(Frame, TimesCarryTheOffsetAndAFractionOnlyWhenNotZero) {
    using namespace std::chrono;
    // Has no fraction, so the first check expects none; the next two expect six padded digits,
    // 250ms as .250000 and 1us as .000001.
    const core::TimePoint whole = sys_days{2026y / 3 / 2} + 9h + 15min + 7s;
    EXPECT_EQ(json_time(whole), "2026-03-02T09:15:07+00:00");
    EXPECT_EQ(json_time(whole + 250ms), "2026-03-02T09:15:07.250000+00:00");
    EXPECT_EQ(json_time(whole + 1us), "2026-03-02T09:15:07.000001+00:00");
    // An absent time is JSON null, not an empty string.
    EXPECT_EQ(json_time(std::optional<core::TimePoint>()), Json(nullptr));
}

// One row per mapped kind: the status and the sentence each is answered
// with, on an ordinary route and on a register route.
TEST(Frame, ErrorKindsMapToTheirAnswers) {
    struct Case {
        const char* kind;
        // Called more than once per row, so it must throw the same error with the same message
        // each time.
        std::function<void()> raise;
        int status;           // on an ordinary route; 0: not mapped (500 by the pipeline)
        int register_status;  // on a register route
        // Text the answer puts before the error's own message, on either kind of route.
        const char* prefix;
    };
    // Rows with 0 then a status are mapped on register routes only. BadRequest is 0 in both
    // columns: answer_mapped lets it through.
    const Case cases[] = {
        {"ConfigError", [] { throw core::ConfigError("Bad settings."); }, 409, 409, ""},
        {"OfficeError", [] { throw office::OfficeError("No office."); }, 409, 409, ""},
        {"ReviewError", [] { throw extractor::review::ReviewError("Not that."); }, 400, 400, ""},
        {"window Busy", [] { throw Busy(); }, 409, 409, ""},
        {"run lock Busy", [] { throw core::Busy("Held."); }, 409, 409, ""},
        {"CategoryError", [] { throw extractor::categories::CategoryError("Line 3 is wrong."); },
         409, 409, "The category rules could not be used: "},
        {"SheetsError", [] { throw store::sheets::SheetsError("No sign-in."); }, 409, 409, ""},
        {"ImapError", [] { throw connectors::ImapError("Refused."); }, 409, 409,
         "Could not connect: "},
        {"ImapLoginError", [] { throw connectors::ImapLoginError("Wrong password."); }, 409, 409,
         "Could not connect: "},
        {"SignInNeeded", [] { throw connectors::SignInNeeded("Sign in again."); }, 409, 409,
         "Could not connect: "},
        {"RegisterError", [] { throw quilden::RegisterError("No such supplier."); }, 0, 400, ""},
        {"BankDetailsError",
         [] { throw quilden::BankDetailsError(std::vector<std::string>{"Bad sort code."}); }, 0,
         400, ""},
        {"PaymentFileError", [] { throw quilden::payments::PaymentFileError("Bad file."); }, 0, 400,
         ""},
        {"ApprovalError", [] { throw quilden::ApprovalError("Not allowed."); }, 0, 400, ""},
        {"KeyFileError", [] { throw quilden::KeyFileError("Wrong passphrase."); }, 0, 400, ""},
        {"RegisterLocked", [] { throw quilden::RegisterLocked("Locked."); }, 0, 409, ""},
        {"ClientMismatch", [] { throw quilden::ClientMismatch(); }, 0, 409, ""},
        {"KeychainError", [] { throw core::keychain::KeychainError("gone"); }, 0, 409, ""},
        {"anything else", [] { throw std::runtime_error("disk on fire"); }, 0, 0, ""},
        {"BadRequest", [] { throw BadRequest("That request could not be read."); }, 0, 0, ""},
    };
    for (const Case& c : cases) {
        for (const bool register_route : {false, true}) {
            const int status = register_route ? c.register_status : c.status;
            std::string sentence;
            // Throws once outside the frame to learn the message, so errors built without
            // arguments, such as Busy and ClientMismatch, need no copy of their wording here.
            try {
                c.raise();
            } catch (const std::exception& e) {
                sentence = e.what();
            }
            // Wrapped in a lambda so the call happens inside EXPECT_ANY_THROW for unmapped kinds,
            // and in the open for mapped ones.
            const auto run = [&] {
                return answer_mapped(register_route, [&]() -> Response {
                    c.raise();
                    return {};
                });
            };
            // An unmapped error must escape answer_mapped; there is then no answer to compare, so
            // the rest of the pass is skipped.
            if (status == 0) {
                EXPECT_ANY_THROW(run()) << c.kind << " register " << register_route;
                continue;
            }
            const Response answered = run();
            EXPECT_EQ(answered.status, status) << c.kind << " register " << register_route;
            EXPECT_EQ(Json::parse(answered.body), Json({{"error", c.prefix + sentence}}))
                << c.kind << " register " << register_route;
        }
    }
}

TEST(Frame, ASecretInASentenceIsNeverShown) {
    // Registration has to come before the answer is built, and the text must match what the error
    // below carries, since that is how it is recognised.
    core::logging::register_secret(std::string_view("MCODE-0.frame-test-secret"));
    const Response answered = answer_mapped(false, []() -> Response {
        throw connectors::MicrosoftError("Microsoft did not take MCODE-0.frame-test-secret.");
    });
    // Only the secret is replaced: the prefix, the surrounding words and the closing full stop
    // survive.
    EXPECT_EQ(Json::parse(answered.body),
              Json({{"error", "Could not connect: Microsoft did not take [redacted]."}}));
}

}  // namespace
}  // namespace corvane::app
