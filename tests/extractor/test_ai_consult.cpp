// Asking the AI about one document, against the fake Claude API.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "extractor/ai.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_claude.hpp"
#include "support/log_capture.hpp"

namespace corvane::extractor {
namespace {

using core::json::Json;
using test::FakeClaude;

AiSession session(int max_characters = 100000, int max_requests = 50,
                  const std::string& model = "claude-haiku-4") {
    return AiSession(connectors::claude::client_for_key("sk-ant-test-consult", model),
                     max_characters, max_requests);
}

TEST(AiSessionRules, StoppingAndAllowance) {
    struct Event {
        char kind;  // 'f' a failure, 's' a stopping failure, 'r' a reply
        const char* reason;
    };
    struct Case {
        const char* what;
        std::vector<Event> events;
        std::optional<std::string> stopped;
    } cases[] = {
        {"two, a reply, two",
         {{'f', "1"}, {'f', "2"}, {'r', ""}, {'f', "3"}, {'f', "4"}},
         std::nullopt},
        {"three in a row", {{'f', "1"}, {'f', "2"}, {'f', "3"}, {'f', "4"}}, "3"},
        {"a stopping failure at once", {{'s', "key"}, {'f', "later"}, {'s', "again"}}, "key"},
        {"a stop after a reply", {{'r', ""}, {'s', "busy"}}, "busy"},
    };
    for (const Case& c : cases) {
        AiSession s = session(1000, 2);
        int replies = 0;
        for (const Event& e : c.events) {
            if (e.kind == 'r') {
                s.replied(10, 3);
                ++replies;
            } else {
                s.failed(e.reason, e.kind == 's');
            }
        }
        EXPECT_EQ(s.stopped, c.stopped) << c.what;
        EXPECT_EQ(s.sent, replies) << c.what;
        EXPECT_EQ(s.input_tokens, 10 * replies) << c.what;
    }
    AiSession s = session(1000, 2);
    EXPECT_FALSE(s.full());
    s.asked = 2;
    EXPECT_TRUE(s.full());
}

const std::vector<AiField> FIELDS{{"total", "money", true, "dmy", ""},
                                  {"reference", "text", false, "dmy", ""}};

parser::ParsedDocument invoice(const std::string& text) {
    return parser::ParsedDocument(std::string(64, 'b'), 1,
                                  {parser::ParsedPage(1, 595, 842, "text", text)});
}

std::string answer(const std::string& total) {
    return Json{{"total", {{"text", total}, {"page", 1}, {"certainty", "certain"}}},
                {"reference", nullptr}}
        .dump();
}

class AiConsult : public test::StoreOnEachDatabase {
protected:
    int64_t attachment_id(const std::string& sha = "1") {
        store::Session s = sessions()();
        store::Attachment a = attachment(sha);
        s.insert(a);
        s.commit();
        return a.id;
    }
    std::vector<store::AiRequest> rows() {
        store::Session s = sessions().reading();
        return s.all<store::AiRequest>("ORDER BY {id}");
    }
    AiOutcome ask(AiSession& ai, const parser::ParsedDocument& doc, int64_t id,
                  const core::bank_text::Hidden* hidden = nullptr) {
        return consult_ai(sessions(), ai, doc, FIELDS, id, std::nullopt, 0.7, hidden);
    }
    FakeClaude fake;
};

TEST_P(AiConsult, EachReplyIsAnOutcomeAndARow) {
    const int64_t id = attachment_id();
    test::Scripted no_text;
    no_text.body = R"({"content":[{"type":"tool_use","id":"t"}],"stop_reason":"end_turn",)"
                   R"("model":"claude-haiku-4","usage":{"input_tokens":5,"output_tokens":1}})";
    struct Case {
        const char* what;
        test::Scripted reply;
        std::string state;
        std::optional<std::string> note;
    } cases[] = {
        {"answered", FakeClaude::message(answer("£12.50")), "answered", std::nullopt},
        {"declined", FakeClaude::message("I cannot", "claude-haiku-4", "refusal"), "declined",
         "the AI declined to read it"},
        {"no text", no_text, "unusable", "the AI's answer was cut short"},
        {"cut short", FakeClaude::message(R"({"total":)", "claude-haiku-4", "max_tokens"),
         "unusable", "the AI's answer was cut short"},
        {"unreadable", FakeClaude::message("[1, 2]"), "unusable",
         "the AI's answer could not be read"},
    };
    AiSession ai = session();
    int n = 0;
    for (const Case& c : cases) {
        fake.queue(c.reply);
        // A text of its own each time, so no saved answer serves it.
        const std::string text = "Total £12.50 " + std::to_string(++n);
        const AiOutcome outcome = ask(ai, invoice(text), id);
        EXPECT_EQ(core::word(outcome.state), c.state) << c.what;
        EXPECT_EQ(outcome.note, c.note) << c.what;
        EXPECT_EQ(outcome.results.has_value(), c.state == "answered") << c.what;
        const std::vector<store::AiRequest> written = rows();
        ASSERT_FALSE(written.empty()) << c.what;
        const store::AiRequest row = written.back();
        EXPECT_EQ(core::word(row.outcome), c.state) << c.what;
        EXPECT_EQ(row.answer.has_value(), c.state == "answered") << c.what;
        EXPECT_EQ(row.attachment_id, id) << c.what;
        EXPECT_EQ(row.characters, static_cast<int>(core::text::length("[Page 1]\n" + text)))
            << c.what;
    }
    EXPECT_EQ(rows().size(), 5u);
    EXPECT_EQ(ai.sent, 5);
    EXPECT_EQ(ai.asked, 5);
    const AiOutcome first = ask(ai, invoice("Total £12.50 1"), id);
    EXPECT_EQ(first.results->at(0).value, "12.50");
}

TEST_P(AiConsult, OddFiguresOfAReplyAreStoredSafely) {
    const int64_t id = attachment_id();
    fake.queue(FakeClaude::message(answer("£12.50"), std::string(150, 'm'), "end_turn",
                                   int64_t{1} << 40, -5));
    AiSession ai = session();
    EXPECT_EQ(core::word(ask(ai, invoice("Total £12.50"), id).state), "answered");
    const store::AiRequest row = rows().at(0);
    EXPECT_EQ(row.input_tokens, 0);
    EXPECT_EQ(row.output_tokens, 0);
    EXPECT_EQ(row.answered_by, std::string(100, 'm'));
    EXPECT_EQ(row.model, "claude-haiku-4");
}

TEST_P(AiConsult, TextsNotSent) {
    const int64_t id = attachment_id();
    AiSession ai = session(1000);
    const AiOutcome blank = ask(ai, invoice(" \n "), id);
    EXPECT_EQ(core::word(blank.state), "no_text");
    EXPECT_EQ(blank.note, "not sent to the AI, as no text was read from it");

    // "[Page 1]\n" is 9 characters of the text sent.
    fake.otherwise(FakeClaude::message(answer("£12.50")));
    const AiOutcome over = ask(ai, invoice(std::string(992, 'x')), id);
    EXPECT_EQ(core::word(over.state), "too_long");
    EXPECT_EQ(over.note,
              "not sent to the AI, as its text is longer than the 1,000 characters "
              "allowed");
    EXPECT_TRUE(fake.messages().empty());
    EXPECT_EQ(core::word(ask(ai, invoice(std::string(991, 'x')), id).state), "answered");
    EXPECT_EQ(fake.messages().size(), 1u);
}

TEST_P(AiConsult, ASavedAnswerIsReusedWithoutARequest) {
    const int64_t one = attachment_id("1");
    const int64_t two = attachment_id("2");
    fake.queue(FakeClaude::message(answer("£12.50")));
    AiSession ai = session(100000, 1);
    EXPECT_EQ(core::word(ask(ai, invoice("Total £12.50"), one).state), "answered");
    // Another document with the same text, and the allowance used up.
    const AiOutcome again = ask(ai, invoice("Total £12.50"), two);
    EXPECT_EQ(core::word(again.state), "answered");
    EXPECT_EQ(again.results->at(0).rule, "read by the AI (claude-opus-5), certain");
    EXPECT_EQ(ai.reused, 1);
    EXPECT_EQ(ai.left, 0);
    EXPECT_EQ(fake.messages().size(), 1u);
    EXPECT_EQ(rows().size(), 1u);

    const AiOutcome left = ask(ai, invoice("Total £99.00"), two);
    EXPECT_EQ(core::word(left.state), "failed");
    EXPECT_EQ(left.note, "the AI will be asked next time");
    EXPECT_EQ(ai.left, 1);
    EXPECT_EQ(fake.messages().size(), 1u);
}

TEST_P(AiConsult, FailuresAndStopping) {
    test::LogCapture log(core::logging::Level::warning);
    const int64_t id = attachment_id();
    AiSession ai = session();
    fake.otherwise(FakeClaude::error(400, "Your credit balance is too low."));
    for (int i = 1; i <= 3; ++i) {
        const AiOutcome outcome = ask(ai, invoice("Total " + std::to_string(i)), id);
        EXPECT_EQ(core::word(outcome.state), "failed");
        EXPECT_EQ(outcome.note,
                  "the AI will be asked again next time, as the Claude API refused "
                  "the request: Your credit balance is too low.");
    }
    EXPECT_EQ(ai.stopped, "the Claude API refused the request: Your credit balance is too low.");
    EXPECT_EQ(log.lines().back(),
              "WARNING: The AI could not be asked about attachment " + std::to_string(id) +
                  ": the Claude API refused the request: Your credit balance is too low.");
    const std::size_t asked = fake.messages().size();
    EXPECT_EQ(ask(ai, invoice("Total 4"), id).note, "the AI will be asked next time");
    EXPECT_EQ(fake.messages().size(), asked);
    EXPECT_TRUE(rows().empty());

    AiSession other = session();
    fake.otherwise(FakeClaude::error(401, "invalid x-api-key", "authentication_error"));
    const AiOutcome rejected = ask(other, invoice("Total 5"), id);
    EXPECT_EQ(rejected.note, "the AI will be asked next time");
    EXPECT_EQ(other.stopped,
              "the Claude API did not accept the API key. Check it in the "
              "Anthropic Console, then run 'corvane ai enable' again.");
    EXPECT_EQ(log.lines().back(), "WARNING: AI extraction stopped for this run: " + *other.stopped);
}

TEST_P(AiConsult, HiddenDetailsNeverLeave) {
    const int64_t id = attachment_id();
    fake.queue(FakeClaude::message(answer("£12.50")));
    core::bank_text::Hidden hidden;
    hidden.sort_codes = {"601613"};
    hidden.account_numbers = {"31926819"};
    hidden.ibans = {"GB29NWBK60161331926819"};
    AiSession ai = session();
    ask(ai, invoice("Total £12.50\nIBAN GB29 NWBK 6016 1331 9268 19\nSort 60-16-13 Acc 31926819"),
        id, &hidden);
    ASSERT_EQ(fake.requests().size(), 1u);
    const std::string body = fake.requests()[0].body;
    for (const char* value : {"6016 1331", "60-16-13", "31926819", "GB29"})
        EXPECT_EQ(body.find(value), std::string::npos) << value;
    const std::string sent = fake.messages()[0]["messages"][0]["content"];
    EXPECT_NE(sent.find("IBAN [IBAN removed]\nSort [sort code removed] Acc [account number "
                        "removed]"),
              std::string::npos)
        << sent;
}

INSTANTIATE_TEST_SUITE_P(Databases, AiConsult, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::extractor
