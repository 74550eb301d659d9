#include "connectors/claude.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "support/fake_claude.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/secret_service.hpp"
#include "support/sentences.hpp"

namespace corvane::connectors::claude {
namespace {

using core::json::Json;
using Kind = Failure::Kind;

Failure status(int code, std::string body = {}) {
    return Failure{Kind::status, code, std::move(body),
                   "the API answered with status " + std::to_string(code)};
}

enum class Is { claude, key_rejected, unavailable, no_such_model };

Is kind_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const KeyRejected&) {
        return Is::key_rejected;
    } catch (const Unavailable&) {
        return Is::unavailable;
    } catch (const NoSuchModel&) {
        return Is::no_such_model;
    } catch (const ClaudeError&) {
        return Is::claude;
    }
}

std::string sentence_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

TEST(ClaudeErrors, EveryFailureHasItsKindAndSentence) {
    const std::string unreachable =
        "the Claude API could not be reached. Documents not read yet are tried next time.";
    struct Case {
        const char* what;
        Failure failure;
        Is kind;
        std::string sentence;
    } cases[] = {
        {"401", status(401, R"({"error":{"message":"invalid x-api-key"}})"), Is::key_rejected,
         "the Claude API did not accept the API key. Check it in the Anthropic Console, then run "
         "'corvane ai enable' again."},
        {"403 whatever its body", status(403, "<html>Forbidden</html>"), Is::key_rejected,
         "the Claude API did not accept the API key. Check it in the Anthropic Console, then run "
         "'corvane ai enable' again."},
        {"404", status(404), Is::no_such_model,
         "the Claude API has no model called 'claude-opus-5'. Change 'model' in the [ai] section "
         "of the settings file."},
        {"429", status(429), Is::unavailable,
         "the Claude API is limiting requests from this key. Documents not read yet are tried "
         "next time."},
        {"no connection", Failure{Kind::no_connection, 0, {}, "could not connect"}, Is::unavailable,
         unreachable},
        {"time-out", Failure{Kind::timed_out, 0, {}, "timed out"}, Is::unavailable, unreachable},
        {"500", status(500), Is::unavailable,
         "the Claude API had a problem (error 500). Documents not read yet are tried next time."},
        {"529 with an error body", status(529, R"({"error":{"message":"Overloaded"}})"),
         Is::unavailable,
         "the Claude API had a problem (error 529). Documents not read yet are tried next time."},
        {"400 with the API's message",
         status(400, R"({"type":"error","error":{"type":"invalid_request_error",)"
                     R"("message":"Your credit balance is too low."}})"),
         Is::claude, "the Claude API refused the request: Your credit balance is too low."},
        {"400 with a body that is not JSON", status(400, "<html>Bad</html>"), Is::claude,
         "the Claude API refused the request: the API answered with status 400"},
        {"409 whose message is not text", status(409, R"({"error":{"message":12}})"), Is::claude,
         "the Claude API refused the request: the API answered with status 409"},
        {"any other failure", Failure{Kind::other, 0, {}, "the certificate was not trusted"},
         Is::claude, "the Claude API could not be used: the certificate was not trusted"},
    };
    for (const Case& c : cases) {
        const std::exception_ptr e = plain(c.failure, "claude-opus-5");
        EXPECT_EQ(kind_of(e), c.kind) << c.what;
        EXPECT_EQ(sentence_of(e), c.sentence) << c.what;
    }
}

TEST(ClaudeErrors, TheExplanationIsCutAndScrubbed) {
    const std::string key = "sk-ant-test-key-that-must-not-show";
    core::logging::register_secret(key);
    const std::string echoed = R"({"error":{"message":"bad key )" + key + R"("}})";
    EXPECT_EQ(detail(status(400, echoed)), "bad key [redacted]");
    const std::string long_message = R"({"error":{"message":")" + std::string(400, 'x') + R"("}})";
    EXPECT_EQ(detail(status(400, long_message)), std::string(300, 'x'));
}

// What the service says reaches logs, terminals and stored values: cleaned
// where it is read, whatever it holds.
TEST(ClaudeErrors, TheServersWordsAreCleanedWhereTheyAreRead) {
    struct Case {
        const char* holds;
        std::string json;  // the text as the reply's JSON writes it
        std::string cleaned;
    };
    const Case cases[] = {
        {"a forged log line", R"(bad\r\n2026-12-27 10:00:00,000 ERROR corvane: forged)",
         "bad  2026-12-27 10:00:00,000 ERROR corvane: forged"},
        {"terminal escapes", R"(\u001b]0;owned\u0007\u001b[2Jgone)", "]0;owned  [2Jgone"},
        {"a NUL", R"(a\u0000b)", "a b"},
        {"10,000 characters", std::string(10000, 'y'), std::string(300, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holds);
        EXPECT_EQ(detail(status(400, R"({"error":{"message":")" + c.json + R"("}})")), c.cleaned);
        EXPECT_EQ(
            read_reply(R"({"content":[],"model":")" + c.json + R"("})", "claude-opus-5").model,
            c.cleaned);
    }
}

TEST(ClaudeReply, ReadsTheFirstTextBlockAndToleratesWrongTypes) {
    const Reply full = read_reply(
        R"({"content":[{"type":"thinking","thinking":"x"},{"type":"text","text":"{\"a\":1}"},)"
        R"({"type":"text","text":"second"}],"stop_reason":"end_turn","model":"claude-fable-5-1",)"
        R"("usage":{"input_tokens":120,"output_tokens":30}})",
        "claude-opus-5");
    EXPECT_EQ(full.text, R"({"a":1})");
    EXPECT_EQ(full.stop_reason, "end_turn");
    EXPECT_EQ(full.model, "claude-fable-5-1");
    EXPECT_EQ(full.input_tokens, 120);
    EXPECT_EQ(full.output_tokens, 30);
    EXPECT_FALSE(full.declined());

    // Members of the wrong type count as missing.
    const Reply odd =
        read_reply(R"({"content":[{"type":"tool_use","id":"x"}],"stop_reason":"refusal","model":7,)"
                   R"("usage":{"input_tokens":"many","output_tokens":-3}})",
                   "claude-opus-5");
    EXPECT_EQ(odd.text, std::nullopt);
    EXPECT_TRUE(odd.declined());
    EXPECT_EQ(odd.model, "claude-opus-5");
    EXPECT_EQ(odd.input_tokens, 0);
    EXPECT_EQ(odd.output_tokens, 0);  // a count below nothing is none, as it is stored

    const Reply bare = read_reply(R"({"content":"text","usage":[]})", "claude-opus-5");
    EXPECT_EQ(bare.text, std::nullopt);
    EXPECT_EQ(bare.stop_reason, "");
    EXPECT_EQ(bare.input_tokens, 0);
}

TEST(ClaudeReply, ABodyThatIsNoJsonObjectIsAClaudeError) {
    const std::string sentence = "the Claude API could not be used: its answer could not be read.";
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    for (const std::string& body :
         {std::string(R"({"content":[{"type":"text","te)"), std::string("<html>busy</html>"),
          std::string("[1,2]"), std::string(""), deep}) {
        EXPECT_SENTENCE(ClaudeError, read_reply(body, "claude-opus-5"), sentence) << body;
    }
}

TEST(ClaudeKey, NoKeySavedMeansNoClient) {
    test::MemoryKeychainInstalled keychain;
    EXPECT_FALSE(has_key());
    EXPECT_SENTENCE(ClaudeError, open_client(core::AppConfig{}),
                    "no Claude API key is saved. Run 'corvane ai enable' to add one.");
    keychain->set_entry(std::string(KEY), "");
    EXPECT_FALSE(has_key());
    keychain->set_entry(std::string(KEY), "sk-ant-saved");
    EXPECT_TRUE(has_key());
    core::AppConfig config;
    config.ai.model = "claude-fable-5-1";
    const ClaudeClient client = open_client(config);
    EXPECT_EQ(client.model(), "claude-fable-5-1");
    EXPECT_TRUE(client.tries_fallback());
    EXPECT_FALSE(client_for_key("sk-ant-other", "claude-haiku-4").tries_fallback());
    // The key reaches no log line.
    EXPECT_EQ(core::logging::redact("key sk-ant-other"), "key [redacted]");
}

TEST(ClaudeKey, AnUnreachableStoreIsNotAClaudeError) {
    test::MemoryKeychainInstalled keychain;
    keychain->set_unreachable("the store is locked");
    EXPECT_THROW(has_key(), core::keychain::KeychainError);
    EXPECT_THROW(open_client(core::AppConfig{}), core::keychain::KeychainError);
}

// The key as a person saves it: in the Secret Service, under the office-wide
// entry every client shares.
TEST(ClaudeKey, OnTheSecretService) {
    CORVANE_NEED_SECRET_SERVICE();
    auto previous = core::keychain::set_credential_store(core::keychain::make_platform_store());
    const std::optional<std::string> kept = core::keychain::get(KEY);
    core::keychain::delete_entry(KEY);
    EXPECT_FALSE(has_key());
    EXPECT_SENTENCE(ClaudeError, open_client(core::AppConfig{}), std::string(NO_KEY));
    core::keychain::put(KEY, "sk-ant-secret-service-key");
    EXPECT_TRUE(has_key());
    // The office-wide entry needs no client's scope.
    core::keychain::ScopeGuard client(core::keychain::Scope(std::string("0a1b2c3d")));
    EXPECT_TRUE(has_key());
    EXPECT_EQ(open_client(core::AppConfig{}).model(), "claude-opus-5");
    core::keychain::delete_entry(KEY);
    if (kept)
        core::keychain::put(KEY, *kept);
    core::keychain::set_credential_store(std::move(previous));
}

using test::FakeClaude;

const Json SCHEMA = Json::parse(R"({"type":"object","properties":{},"required":[],)"
                                R"("additionalProperties":false})");
const std::string KEY_TEXT = "sk-ant-api-test-0123456789";

TEST(ClaudeWire, TheRequestCarriesTheQuestionAndTheKeyOnlyInItsHeader) {
    FakeClaude fake;
    fake.queue(FakeClaude::message(R"({"total":null})", "claude-haiku-4-5", "end_turn", 321, 12));
    ClaudeClient client = client_for_key(KEY_TEXT, "claude-haiku-4");
    const Reply reply = client.ask("system text", "user text", SCHEMA);
    EXPECT_EQ(reply.text, R"({"total":null})");
    EXPECT_EQ(reply.model, "claude-haiku-4-5");
    EXPECT_EQ(reply.input_tokens, 321);
    EXPECT_EQ(reply.output_tokens, 12);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-api-key"), KEY_TEXT);
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("anthropic-beta"), std::nullopt);
    EXPECT_TRUE(requests[0].header("anthropic-version"));
    EXPECT_EQ(requests[0].body.find(KEY_TEXT), std::string::npos);
    const Json expected = {
        {"model", "claude-haiku-4"},
        {"max_tokens", 16000},
        {"system", "system text"},
        {"messages", Json::array({{{"role", "user"}, {"content", "user text"}}})},
        {"output_config", {{"format", {{"type", "json_schema"}, {"schema", SCHEMA}}}}},
    };
    EXPECT_EQ(Json::parse(requests[0].body), expected);
}

TEST(ClaudeWire, AFallbackRefusalIsAskedAgainWithoutTheBetaForGood) {
    test::LogCapture log(core::logging::Level::warning);
    FakeClaude fake;
    fake.queue(FakeClaude::error(400, "The Fallbacks feature is not available for this key."));
    fake.otherwise(FakeClaude::message("{}"));
    ClaudeClient client = client_for_key(KEY_TEXT, "claude-opus-5");
    ASSERT_TRUE(client.tries_fallback());
    EXPECT_EQ(client.ask("s", "u", SCHEMA).text, "{}");
    EXPECT_FALSE(client.tries_fallback());
    client.ask("s", "u", SCHEMA);

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("anthropic-beta"), std::string(FALLBACK_BETA));
    EXPECT_EQ(Json::parse(requests[0].body).value("fallbacks", ""), "default");
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(requests[i].header("anthropic-beta"), std::nullopt) << i;
        EXPECT_FALSE(Json::parse(requests[i].body).contains("fallbacks")) << i;
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARNING: Declined requests will not be passed to another "
                                       "model: The Fallbacks feature is not available for this "
                                       "key."});
}

TEST(ClaudeWire, OtherRefusalsAreNotSentAgain) {
    FakeClaude fake;
    fake.queue(FakeClaude::error(400, "messages: text content blocks must be non-empty"));
    ClaudeClient client = client_for_key(KEY_TEXT, "claude-fable-5-1");
    EXPECT_SENTENCE(
        ClaudeError, client.ask("s", "u", SCHEMA),
        "the Claude API refused the request: messages: text content blocks must be non-empty");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_TRUE(client.tries_fallback());
}

TEST(ClaudeWire, PassingFailuresAreTriedAgainThenReported) {
    FakeClaude fake;
    fake.queue(FakeClaude::error(529, "Overloaded", "overloaded_error"));
    fake.queue(FakeClaude::error(429, "Slow down", "rate_limit_error"));
    fake.queue(FakeClaude::message("{}"));
    ClaudeClient client = client_for_key(KEY_TEXT, "claude-haiku-4");
    EXPECT_EQ(client.ask("s", "u", SCHEMA).text, "{}");
    EXPECT_EQ(fake.requests().size(), 3u);

    fake.https().clear_requests();
    fake.otherwise(FakeClaude::error(429, "Slow down", "rate_limit_error"));
    EXPECT_SENTENCE(Unavailable, client.ask("s", "u", SCHEMA),
                    "the Claude API is limiting requests from this key. Documents not read yet are "
                    "tried next time.");
    EXPECT_EQ(fake.requests().size(), 1u + RETRIES);
}

TEST(ClaudeWire, BrokenAnswersAreFailuresOfTheirKind) {
    const std::string unreachable =
        "the Claude API could not be reached. Documents not read yet are tried next time.";
    {
        // A short time-out, for the stall alone.
        FakeClaude stalling(std::chrono::milliseconds(500));
        test::Scripted stall = FakeClaude::message("{}");
        stall.shape = test::Scripted::Shape::stall;
        stalling.otherwise(stall);
        EXPECT_SENTENCE(Unavailable,
                        client_for_key(KEY_TEXT, "claude-haiku-4").ask("s", "u", SCHEMA),
                        unreachable);
    }
    FakeClaude fake;
    ClaudeClient client = client_for_key(KEY_TEXT, "claude-haiku-4");

    test::Scripted cut = FakeClaude::message(std::string(5000, 'x'));
    cut.shape = test::Scripted::Shape::cut;
    fake.otherwise(cut);
    EXPECT_SENTENCE(Unavailable, client.ask("s", "u", SCHEMA), unreachable);

    test::Scripted html;
    html.body = "<html><body>Service busy</body></html>";
    html.content_type = "text/html";
    fake.otherwise(html);
    EXPECT_SENTENCE(ClaudeError, client.ask("s", "u", SCHEMA),
                    "the Claude API could not be used: its answer could not be read.");

    test::Scripted huge = FakeClaude::message(std::string(MAX_REPLY_BYTES, 'x'));
    fake.otherwise(huge);
    try {
        client.ask("s", "u", SCHEMA);
        FAIL() << "a reply over the cap was taken";
    } catch (const Unavailable& e) {
        FAIL() << e.what();
    } catch (const ClaudeError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("the Claude API could not be used: "))
            << e.what();
    }
}

TEST(ClaudeWire, CheckAsksForTheOneModel) {
    FakeClaude fake;
    fake.know_models({"claude-opus-5"});
    client_for_key(KEY_TEXT, "claude-opus-5").check();
    EXPECT_SENTENCE(NoSuchModel, client_for_key(KEY_TEXT, "claude-opus-9").check(),
                    "the Claude API has no model called 'claude-opus-9'. Change 'model' in the "
                    "[ai] section of the settings file.");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models/claude-opus-5");
    EXPECT_EQ(requests[1].path, "/v1/models/claude-opus-9");
    EXPECT_EQ(fake.messages().size(), 0u);  // no document sent

    fake.https().route("GET", "/v1/models/claude-opus-5",
                       FakeClaude::error(401, "invalid x-api-key", "authentication_error"));
    EXPECT_THROW(client_for_key("sk-ant-wrong-key", "claude-opus-5").check(), KeyRejected);
}

TEST(ClaudeWire, NoProxyFromTheEnvironment) {
    test::RecordingListener proxy;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, proxy.url().c_str(), 1);
    ::setenv("no_proxy", "", 1);
    FakeClaude fake;
    fake.queue(FakeClaude::message("{}"));
    const Reply reply = client_for_key(KEY_TEXT, "claude-haiku-4").ask("s", "u", SCHEMA);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"})
        ::unsetenv(name);
    EXPECT_EQ(reply.text, "{}");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.received(), "");
}

}  // namespace
}  // namespace corvane::connectors::claude
