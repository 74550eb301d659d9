// Reading and extracting a run's files end to end: PDFs made here, saved as
// fetched attachments, read by the real PDF worker, extracted with the
// sample templates and the AI of the fake Claude API.

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "extractor/categories.hpp"
#include "fetcher/attachments.hpp"
#include "parser/passwords.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/fake_claude.hpp"
#include "support/memory_keychain.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_hooks.hpp"
#include "work/steps.hpp"

namespace corvane::work {
namespace {

using core::json::Json;
using test::FakeClaude;

// What the email and file of the invoice say; none of it may reach the AI.
const std::string FILE_NAME = "acme-zebra-file.pdf";
const std::string SENDER = "billing@zebra-sender.example";
const std::string SUBJECT = "Your invoice Zebra-Subject";

std::string invoice_pdf(const std::string& number) {
    test::PdfBuilder b;
    b.page()
        .text(72, 80, "Acme Supplies Ltd")
        .text(72, 140, "Invoice number " + number)
        .text(72, 170, "Total due \u00a3120.00")
        .text(72, 200, "Sort code 60-16-13 Account number 31926819")
        .text(72, 230, "Issued on 3 March 2026");
    return b.bytes();
}

// The children this process has now.
std::vector<std::string> children() {
    std::vector<std::string> out;
    const std::string dir = "/proc/self/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(task.path() / "children");
        std::string pid;
        while (in >> pid)
            out.push_back(pid);
    }
    return out;
}

class ReadAndExtract : public test::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        config.ocr.enabled = false;
        config.ai.enabled = true;
        config.ai.model = "claude-haiku-4";
        keychain->set_entry(std::string(connectors::claude::KEY), "sk-ant-run-steps-key");
        m_sessions.emplace(store::open_database(config, home()));
    }
    void TearDown() override {
        if (m_sessions)
            m_sessions->dispose();
        TempHome::TearDown();
    }
    const store::SessionFactory& sessions() const { return *m_sessions; }

    int64_t add_emailed(const std::string& filename, const std::string& bytes) {
        store::Session s = sessions()();
        store::Email email;
        email.inbox = "main";
        email.folder = "INBOX";
        email.message_id = "<" + std::to_string(++m_count) + "@zebra-sender.example>";
        email.message_id_hash = core::crypto::sha256_hex(email.message_id);
        email.sender = SENDER;
        email.subject = SUBJECT;
        email.status = store::EmailStatus::fetched;
        s.insert(email);
        store::Attachment a;
        a.email_id = email.id;
        a.source = store::Source::email;
        a.filename = filename;
        a.sha256 = core::crypto::sha256_hex(bytes);
        a.size = static_cast<int64_t>(bytes.size());
        a.status = store::AttachmentStatus::fetched;
        a.stored_path = fetcher::stored_relative_path(core::utcnow(), a.sha256, filename);
        fetcher::save_file(home(), *a.stored_path, bytes);
        s.insert(a);
        s.commit();
        return a.id;
    }

    Worked run(extractor::AiSession* ai) {
        auto [templates, notes] = templates_for(home());
        EXPECT_TRUE(notes.empty());
        return read_and_extract(sessions(), home(), config, std::nullopt, templates, workers, ai);
    }

    // Answers every question with the issue date only.
    static test::Scripted date_answer(const test::RecordedRequest&) {
        return FakeClaude::message(Json{
            {"invoice_date", {{"text", "3 March 2026"}, {"page", 1}, {"certainty", "certain"}}}}
                                       .dump());
    }

    FakeClaude fake;
    core::AppConfig config;
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard scope{core::keychain::Scope()};
    int workers_made = 0;
    ParserFactory workers = [this] {
        ++workers_made;
        return parser::ParserWorker(parser::WorkerLimits(60, test::worker_test_memory_mb()));
    };

private:
    std::optional<store::SessionFactory> m_sessions;
    int m_count = 0;
};

TEST_F(ReadAndExtract, ReadsExtractsAndAsksTheAiWithoutTheEmailOrTheBankDetails) {
    add_emailed(FILE_NAME, invoice_pdf("INV-1001"));
    std::ofstream(root() / "categories.toml") << extractor::categories::sample_text();
    fake.answer_with(date_answer);
    auto [ai, problem] = ai_session(config, connectors::claude::open_client);
    ASSERT_TRUE(ai);
    ASSERT_FALSE(problem);

    const Worked worked = run(&*ai);
    EXPECT_EQ(workers_made, 1);
    EXPECT_EQ(worked.parsed.documents, 1);
    EXPECT_EQ(worked.summary.documents, 1);
    EXPECT_EQ(worked.errors, std::vector<std::string>{});
    EXPECT_EQ(worked.categorised, 0);
    EXPECT_FALSE(worked.category_problem);
    EXPECT_FALSE(worked.ai_stopped);
    EXPECT_EQ(ai->sent, 1);
    EXPECT_GE(worked.summary.ai_values, 1);
    EXPECT_EQ(run_details(worked.summary, &*ai)["ai_sent"], 1);
    EXPECT_TRUE(children().empty());

    ASSERT_EQ(fake.requests().size(), 1u);
    const std::string body = fake.requests()[0].body;
    for (const std::string& never :
         {FILE_NAME, SENDER, SUBJECT, std::string("zebra"), std::string("Zebra"),
          std::string("60-16-13"), std::string("31926819")}) {
        EXPECT_EQ(body.find(never), std::string::npos) << never;
    }
    const std::string sent = fake.messages()[0]["messages"][0]["content"];
    EXPECT_NE(sent.find("Sort code [sort code removed] Account number [account number removed]"),
              std::string::npos)
        << sent;
    EXPECT_NE(sent.find("Invoice number INV-1001"), std::string::npos) << sent;
}

TEST_F(ReadAndExtract, WithAiOffNothingIsSent) {
    add_emailed(FILE_NAME, invoice_pdf("INV-1002"));
    config.ai.enabled = false;
    fake.answer_with(date_answer);
    bool made = false;
    auto [ai, problem] = ai_session(config, [&](const core::AppConfig& c) {
        made = true;
        return connectors::claude::open_client(c);
    });
    EXPECT_FALSE(made);
    ASSERT_FALSE(ai);
    const Worked worked = run(nullptr);
    EXPECT_EQ(worked.summary.documents, 1);
    EXPECT_EQ(worked.summary.ai_values, 0);
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(run_details(worked.summary, nullptr)["ai_sent"], 0);
}

TEST_F(ReadAndExtract, ErrorLinesInTheirOrder) {
    add_emailed(FILE_NAME, invoice_pdf("INV-1003"));
    add_emailed("broken.pdf", "%PDF-1.7 this is no PDF at all\n");
    std::ofstream(root() / "categories.toml") << "rules = \"not a list\"\n";
    fake.otherwise(FakeClaude::error(401, "invalid x-api-key", "authentication_error"));
    auto [ai, problem] = ai_session(config, connectors::claude::open_client);
    ASSERT_TRUE(ai);

    const Worked worked = run(&*ai);
    ASSERT_FALSE(worked.parsed.errors.empty());
    std::vector<std::string> expected = worked.parsed.errors;
    expected.insert(expected.end(), worked.summary.errors.begin(), worked.summary.errors.end());
    ASSERT_TRUE(worked.category_problem);
    EXPECT_TRUE(worked.category_problem->starts_with("Categories were not applied: "))
        << *worked.category_problem;
    expected.push_back(*worked.category_problem);
    expected.push_back(
        "AI extraction stopped for this run: the Claude API did not accept the API key. Check it "
        "in the Anthropic Console, then run 'corvane ai enable' again.");
    EXPECT_EQ(worked.errors, expected);
    EXPECT_EQ(worked.ai_stopped, expected.back());
}

TEST_F(ReadAndExtract, TheWorkerIsClosedWhenTheParseStageFails) {
    const int64_t first = add_emailed("first.pdf", invoice_pdf("INV-1004"));
    test::PdfBuilder locked;
    locked.page().text(72, 100, "Statement for May");
    add_emailed("locked.pdf", locked.bytes(test::Encryption{"user-secret", "owner-secret"}));
    parser::passwords::save(
        sessions(), parser::passwords::make_scope("domain", "zebra-sender.example"), "not-the-one");
    keychain->fail_once(test::MemoryKeychain::Op::get, 0, "the keyring is locked");

    EXPECT_THROW(run(nullptr), core::keychain::KeychainError);
    EXPECT_EQ(workers_made, 1);
    EXPECT_TRUE(children().empty());
    // It ended in the parse stage: the first file was read, nothing extracted.
    store::Session s = sessions().reading();
    EXPECT_EQ(core::word(s.get<store::Attachment>(first)->status), "parsed");
    EXPECT_TRUE(s.all<store::Extraction>().empty());
}

}  // namespace
}  // namespace corvane::work
