// The `ai` group through the built program, against the Claude double, with
// the real Secret Service. The Claude key is one office-wide entry of the
// shared keyring, so every case that saves or deletes it is in this one
// test, in order.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/console_process.hpp"
#include "core/text.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> PARAGRAPHS = {
    "AI extraction sends document text to Anthropic.",
    "When the templates cannot read a document fully, the text read from it is sent to "
    "Anthropic's Claude API, which suggests the missing values. The PDF itself is not sent, and "
    "nor is the email it came in. Bank statements are never sent. Every value the AI suggests is "
    "checked against the document, and anything uncertain goes to the review list.",
    "An invoice's text can include the supplier's bank details. The sort code, account number and "
    "IBAN the bank detail checks recognise, wherever they appear on the document, are replaced "
    "with a note before anything is sent. The bank's BIC and the name on the account are still "
    "sent, and so is a bank detail printed with no label the program knows beside it and not in "
    "IBAN form.",
    "Requests use your own Anthropic API key and are billed to your Anthropic account. What "
    "Anthropic keeps, and for how long, is set by that account's terms.",
};

const std::string GOOD_KEY = "sk-ant-good-5d1e";
const std::string QUESTION = "Type yes to turn it on: ";

// One document left for the AI, and one request already sent.
void add_backlog(const fs::path& database) {
    store::SessionFactory sessions = store::open_sqlite_file(database);
    store::Session s = sessions();
    store::Attachment a;
    a.source = store::Source::folder;
    a.filename = "invoice.pdf";
    a.sha256 = "aa";
    a.status = store::AttachmentStatus::parsed;
    s.insert(a);
    store::Extraction e;
    e.attachment_id = a.id;
    e.template_fingerprint = "fp";
    e.status = store::ExtractionStatus::no_template;
    s.insert(e);
    store::AiRequest r;
    r.attachment_id = a.id;
    r.fingerprint = "f1";
    r.model = "claude-haiku-5";
    r.outcome = store::AiState::answered;
    r.characters = 900;
    r.input_tokens = 12345;
    r.output_tokens = 678;
    s.insert(r);
    s.commit();
    sessions.dispose();
}

TEST(AiCommands, TurnedOnOnlyAfterTheDisclosureAYesAndAnAcceptedKey) {
    if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
    TempDir dir;
    FakeClaude fake;
    fake.https().route("GET", "/v1/models/claude-haiku-5", [](const RecordedRequest& r) {
        if (r.header("x-api-key") != GOOD_KEY)
            return FakeClaude::error(401, "invalid x-api-key", "authentication_error");
        return Scripted{200, {}, "{\"type\": \"model\", \"id\": \"claude-haiku-5\"}"};
    });
    ConsoleProcess corvane(dir.path());
    connectors::Endpoints e = connectors::public_endpoints();
    e.claude_api = fake.https().base_url();
    e.extra_ca = fake.https().ca_file();
    corvane.env()[connectors::TEST_ENDPOINTS_VARIABLE] = endpoints_environment(e);
    const fs::path settings = corvane.home() / "config.toml";
    const auto keys_sent = [&] {
        std::vector<std::string> keys;
        for (const RecordedRequest& r : fake.requests())
            keys.push_back(r.header("x-api-key").value_or("(none)"));
        fake.https().clear_requests();
        return keys;
    };

    // Refused before the disclosure: a capital letter or a blank inside.
    for (const std::string model : {"Claude 5", "claude-Opus-5", "claude opus"}) {
        ConsoleResult r = corvane.run({"ai", "enable", "--model", model});
        EXPECT_EQ(r.code, 2) << model;
        EXPECT_EQ(r.out, "") << model;
        EXPECT_EQ(r.err,
                  "Error: '" + model + "' is not a Claude model name such as claude-opus-5.\n");
    }

    ASSERT_EQ(corvane.run({"status"}).code, 0);  // makes the database
    add_backlog(corvane.home() / "corvane.db");

    // The disclosure word for word, each line shorter than 80 characters,
    // then the documents waiting; anything but yes keeps it off.
    for (const std::string answer : {"no\n", "\n", "yes please\n", "y\n"}) {
        ConsoleResult r = corvane.run({"ai", "enable", "--model", "claude-haiku-5"}, answer);
        EXPECT_EQ(r.code, 1) << answer;
        const std::string tail =
            "\n1 document(s) already collected would be sent, up to 50 each "
            "time values are extracted.\n\n" +
            QUESTION + "AI extraction stays off. Nothing was sent.\n";
        ASSERT_TRUE(r.out.ends_with(tail)) << r.out;
        std::vector<std::string> paragraphs(1);
        for (const std::string& line :
             core::text::split(r.out.substr(0, r.out.size() - tail.size() - 1), '\n')) {
            EXPECT_LT(core::text::length(line), 80u) << line;
            if (line.empty())
                paragraphs.emplace_back();
            else
                paragraphs.back() += (paragraphs.back().empty() ? "" : " ") + line;
        }
        EXPECT_EQ(paragraphs, PARAGRAPHS);
    }
    EXPECT_FALSE(fs::exists(settings)) << "nothing is saved, not even the model";
    EXPECT_TRUE(keys_sent().empty());

    // An empty key, then a key the API refuses: nothing saved either way.
    ConsoleResult empty = corvane.run({"ai", "enable"}, "yes\n   \n");
    EXPECT_EQ(empty.code, 2);
    EXPECT_EQ(empty.err, "Error: An API key is needed. Create one in the Anthropic Console.\n");
    ConsoleResult refused =
        corvane.run({"ai", "enable", "--model", " claude-haiku-5 "}, "yes\nsk-ant-wrong\n");
    EXPECT_EQ(refused.code, 2);
    EXPECT_TRUE(refused.err.starts_with("Error: ")) << refused.err;
    EXPECT_EQ(refused.out.find("sk-ant-wrong"), std::string::npos) << "the key is never shown";
    EXPECT_EQ(keys_sent(), std::vector<std::string>{"sk-ant-wrong"});
    EXPECT_FALSE(fs::exists(settings));

    // "YES " turns it on with the key trimmed and the model trimmed.
    ConsoleResult on = corvane.run({"ai", "enable", "--model", " claude-haiku-5 "},
                                   "YES \n  " + GOOD_KEY + "  \n");
    ASSERT_EQ(on.code, 0) << on.err;
    EXPECT_TRUE(on.out.ends_with(QUESTION + "Your Anthropic API key: \nAI extraction is on, using "
                                            "claude-haiku-5. The key is kept in your system "
                                            "keychain. Turn it off with 'corvane ai disable'.\n"))
        << on.out;
    EXPECT_EQ(on.out.find(GOOD_KEY), std::string::npos);
    EXPECT_EQ(keys_sent(), std::vector<std::string>{GOOD_KEY});
    EXPECT_EQ(file_text(settings).find(GOOD_KEY), std::string::npos) << "the key is not a setting";

    const std::string status_lines =
        "AI extraction:  on\n"
        "Model:          claude-haiku-5\n"
        "API key:        saved in the keychain\n"
        "Longest text:   100,000 characters\n"
        "Limit:          50 document(s) a run\n"
        "Sent so far:    1 document(s) in 1 request(s), 12,345 tokens in and 678 out\n";
    EXPECT_EQ(corvane.run({"ai", "status"}).out,
              status_lines +
                  "Waiting:        1 document(s), sent up to 50 each time values are extracted\n");

    // The saved key kept (the default), then a new one the API refuses: the
    // saved key is never rewritten.
    ConsoleResult kept = corvane.run({"ai", "enable"}, "yes\n\n");
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_NE(kept.out.find("Use the API key already saved? [Y/n]: AI extraction is on"),
              std::string::npos)
        << kept.out;
    EXPECT_EQ(keys_sent(), std::vector<std::string>{GOOD_KEY});
    EXPECT_EQ(corvane.run({"ai", "enable"}, "yes\nno\nsk-ant-other\n").code, 2);
    EXPECT_EQ(corvane.run({"ai", "enable"}, "yes\ny\n").code, 0);
    EXPECT_EQ(keys_sent(), (std::vector<std::string>{"sk-ant-other", GOOD_KEY}));

    ConsoleResult off = corvane.run({"ai", "disable"});
    EXPECT_EQ(off.code, 0) << off.err;
    EXPECT_EQ(off.out,
              "AI extraction is off. Nothing more is sent to Anthropic.\nYour API key is still in "
              "the keychain. Add --forget-key to delete it.\n");
    EXPECT_EQ(corvane.run({"ai", "status"}).out,
              "AI extraction:  off\nModel:          claude-haiku-5\nAPI key:        saved in the "
              "keychain\nLongest text:   100,000 characters\nLimit:          50 document(s) a "
              "run\nSent so far:    1 document(s) in 1 request(s), 12,345 tokens in and 678 out\n")
        << "no waiting line while it is off";
    EXPECT_EQ(corvane.run({"ai", "disable", "--forget-key"}).out,
              "AI extraction is off. Nothing more is sent to Anthropic.\nThe API key was deleted "
              "from the keychain.\n");
    EXPECT_EQ(corvane.run({"ai", "disable", "--forget-key"}).out,
              "AI extraction is off. Nothing more is sent to Anthropic.\nNo API key was saved.\n");
    EXPECT_NE(corvane.run({"ai", "status"}).out.find("API key:        not saved\n"),
              std::string::npos);
    EXPECT_TRUE(keys_sent().empty()) << "turning it off asks nothing";
}

}  // namespace
}  // namespace corvane::test
