#include "work/steps.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "extractor/categories.hpp"
#include "fetcher/fetch.hpp"
#include "store/store_fixture.hpp"
#include "support/memory_keychain.hpp"

namespace corvane::work {
namespace {

fetcher::FetchResult fetched(std::string inbox, int checked, int recorded, int saved,
                             int duplicates = 0, int rejected = 0, int errors = 0, int stops = 0,
                             int checks = 0, bool failed = false) {
    fetcher::FetchResult r;
    r.inbox = std::move(inbox);
    r.emails_checked = checked;
    r.emails_recorded = recorded;
    r.pdfs_saved = saved;
    r.duplicates = duplicates;
    r.rejected = rejected;
    r.errors.assign(static_cast<std::size_t>(errors), "main: a message could not be read");
    r.stops = stops;
    r.checks = checks;
    r.failed = failed;
    return r;
}

TEST(DescribeFetch, OneLinePerInbox) {
    struct Case {
        fetcher::FetchResult result;
        std::string line;
    } cases[] = {
        {fetched("main", 0, 0, 0, 0, 0, 1, 0, 0, true), "main: could not be read"},
        // Failed after looking at some messages: its counts.
        {fetched("main", 3, 1, 1, 0, 0, 1, 0, 0, true),
         "main: 3 new message(s) checked, 1 with PDFs, 1 PDF(s) saved, 1 error(s)"},
        {fetched("Accounts", 0, 0, 0),
         "Accounts: 0 new message(s) checked, 0 with PDFs, 0 PDF(s) saved"},
        {fetched("main", 12, 4, 5, 2, 1, 3, 1, 2),
         "main: 12 new message(s) checked, 4 with PDFs, 5 PDF(s) saved, 2 already collected, 1 "
         "skipped, 3 error(s), 3 email(s) with no PDF to look at before paying"},
        {fetched("main", 7, 0, 0, 0, 0, 0, 0, 1),
         "main: 7 new message(s) checked, 0 with PDFs, 0 PDF(s) saved, 1 email(s) with no PDF to "
         "look at before paying"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe_fetch(c.result), c.line);

    // An inbox the fetch could not read at all, as it reports one.
    core::InboxConfig inbox;
    inbox.name = "Accounts";
    EXPECT_EQ(describe_fetch(fetcher::not_read(inbox, "Accounts: no app password is saved.")),
              "Accounts: could not be read");
}

TEST(RunDetails, KeysInTheirOrder) {
    extractor::ExtractSummary summary;
    summary.documents = 9;
    summary.extracted = 4;
    summary.needs_review = 3;
    summary.no_template = 2;
    summary.statements = 1;
    summary.transactions = 40;
    summary.ai_values = 5;
    summary.fields = 30;
    EXPECT_EQ(run_details(summary, nullptr).dump(),
              R"({"documents":9,"extracted":4,"needs_review":3,"no_template":2,"statements":1,)"
              R"("transactions":40,"ai_sent":0,"ai_reused":0,"ai_left":0,"ai_values":5})");
    extractor::AiSession ai(connectors::claude::client_for_key("sk-ant-steps", "claude-opus-5"),
                            100000, 50);
    ai.sent = 6;
    ai.reused = 2;
    ai.left = 1;
    EXPECT_EQ(run_details(summary, &ai).dump(),
              R"({"documents":9,"extracted":4,"needs_review":3,"no_template":2,"statements":1,)"
              R"("transactions":40,"ai_sent":6,"ai_reused":2,"ai_left":1,"ai_values":5})");
}

TEST(AiSessionStep, OnlyWhenAiIsOnAndAClientCanBeMade) {
    int made = 0;
    const ClientMaker maker = [&](const core::AppConfig& config) {
        ++made;
        return connectors::claude::client_for_key("sk-ant-steps", config.ai.model);
    };
    core::AppConfig config;
    auto [off, off_problem] = ai_session(config, maker);
    EXPECT_FALSE(off);
    EXPECT_FALSE(off_problem);
    EXPECT_EQ(made, 0);

    config.ai.enabled = true;
    config.ai.max_characters = 5000;
    config.ai.max_requests = 7;
    auto [on, on_problem] = ai_session(config, maker);
    ASSERT_TRUE(on);
    EXPECT_FALSE(on_problem);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(on->max_characters, 5000);
    EXPECT_EQ(on->max_requests, 7);
    EXPECT_EQ(on->client.model(), "claude-opus-5");

    const ClientMaker no_key = [](const core::AppConfig& c) {
        return connectors::claude::open_client(c);
    };
    test::MemoryKeychainInstalled keychain;
    auto [none, problem] = ai_session(config, no_key);
    EXPECT_FALSE(none);
    EXPECT_EQ(problem,
              "AI extraction is on, but no Claude API key is saved. Run 'corvane ai "
              "enable' to add one.");
    keychain->set_unreachable("locked");
    EXPECT_THROW(ai_session(config, no_key), core::keychain::KeychainError);
}

class StepsStore : public test::StoreTest {};

TEST_F(StepsStore, TemplatesAndCategoryRulesOfTheDataFolder) {
    std::filesystem::create_directories(home().templates_dir());
    std::ofstream(home().templates_dir() / "broken.toml") << "name = \n";
    auto [templates, notes] = templates_for(home());
    EXPECT_FALSE(templates.templates().empty());  // the samples
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("Template skipped: broken.toml: ")) << notes[0];
    EXPECT_EQ(notes[0].substr(std::string("Template skipped: ").size()),
              templates.problems().at(0));

    // No rules file: nothing applied, no error.
    EXPECT_EQ(apply_categories(sessions(), home()), 0);
    std::ofstream(root() / "categories.toml") << "rules = 5\n";
    EXPECT_THROW(apply_categories(sessions(), home()), extractor::categories::CategoryError);
}

}  // namespace
}  // namespace corvane::work
