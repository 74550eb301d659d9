// The extract pass with the real AI of a pass, against the fake Claude API:
// what its scripted double stands for.
#include <gtest/gtest.h>

#include "connectors/claude.hpp"
#include "extractor/ai.hpp"
#include "extractor/pass_fixture.hpp"
#include "extractor/service.hpp"
#include "store/tables.hpp"
#include "support/fake_claude.hpp"
#include "work/checks.hpp"

namespace corvane::extractor {
namespace {

using corvane::test::DocBuilder;
using corvane::test::FakeClaude;

class PassWithAi : public corvane::test::PassTest {
protected:
    corvane::test::Backend backend() const override { return corvane::test::Backend::sqlite; }
};

TEST_F(PassWithAi, ADocumentNoTemplateFitsIsReadByTheAiWithItsBankDetailsHidden) {
    FakeClaude fake;
    fake.queue(FakeClaude::message(
        R"({"issued_by": {"text": "Northwind Ltd", "page": 1, "certainty": "certain"},)"
        R"( "reference": null, "date": null, "total": null})"));
    DocBuilder doc;
    doc.page()
        .line("Northwind Ltd")
        .line("Please pay")
        .line("Sort code 40-11-22   Account number 87654321");
    const int64_t id = add_document(doc.build(), "northwind.pdf");
    AiSession session(connectors::claude::client_for_key("sk-ant-test-pass", "claude-opus-5"),
                      100000, 5);
    const auto ai = work::session_ai(session);

    ExtractSummary summary = run(templates(), ai.get());
    EXPECT_EQ(summary.lines,
              std::vector<std::string>{
                  "northwind.pdf: read by the AI, 1 of 4 value(s) found; to review: date"});
    const auto e = *extraction_for(id);
    EXPECT_EQ(core::word(e.method), "ai");
    EXPECT_EQ(core::word(e.status), "needs_review");
    EXPECT_EQ(e.ai_state, store::AiState::answered);
    EXPECT_EQ(summary.ai_values, 1);
    EXPECT_EQ(session.sent, 1);
    {
        store::Session s = sessions().reading();
        EXPECT_EQ(store::count_rows(s, "ai_requests"), 1);
    }
    // The sort code and account number the checks recognise never left.
    ASSERT_EQ(fake.messages().size(), 1u);
    const std::string sent = fake.messages()[0].dump();
    EXPECT_EQ(sent.find("87654321"), std::string::npos);
    EXPECT_EQ(sent.find("40-11-22"), std::string::npos);
    EXPECT_NE(sent.find("[account number removed]"), std::string::npos);

    // Extracted again (the templates changed), the saved answer serves it.
    write_template("other.toml",
                   "name = \"Other\"\n[match]\ntext_contains = [\"zzz\"]\n"
                   "[[fields]]\nname = \"x\"\nkind = \"keyword\"\nkeywords = [\"X\"]\n");
    summary = run(templates(), ai.get());
    EXPECT_EQ(session.reused, 1);
    EXPECT_EQ(fake.messages().size(), 1u);
    EXPECT_EQ(core::word(extraction_for(id)->method), "ai");
}

}  // namespace
}  // namespace corvane::extractor
