// The extract pass over the real bank detail checks: what the recording
// double stands for.
#include <gtest/gtest.h>

#include "core/keychain.hpp"
#include "extractor/pass_fixture.hpp"
#include "extractor/service.hpp"
#include "quilden/checks.hpp"
#include "quilden/sealing.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"
#include "work/checks.hpp"

namespace corvane::extractor {
namespace {

using corvane::test::DocBuilder;

const std::string ACME = R"(name = "Acme invoices"
[match]
text_contains = ["acme"]
[[fields]]
name = "total"
type = "money"
required = true
kind = "keyword"
keywords = ["Total"]
[[fields]]
name = "sort_code"
type = "sort_code"
kind = "keyword"
keywords = ["Sort code"]
[[fields]]
name = "account_number"
type = "account_number"
kind = "keyword"
keywords = ["Account number"]
)";

class RealPass : public corvane::test::PassTest {
protected:
    corvane::test::Backend backend() const override { return corvane::test::Backend::sqlite; }
    void SetUp() override {
        PassTest::SetUp();
        m_scope.emplace(core::keychain::Scope());
    }
    void TearDown() override {
        m_scope.reset();
        PassTest::TearDown();
    }
    int64_t count(std::string_view table) {
        store::Session s = sessions().reading();
        return store::count_rows(s, table);
    }

    corvane::test::MemoryKeychainInstalled keychain;

private:
    std::optional<core::keychain::ScopeGuard> m_scope;
};
INSTANTIATE_TEST_SUITE_P(Databases, RealPass, ::testing::Values(corvane::test::Backend::sqlite),
                         corvane::test::backend_name);

parser::ParsedDocument acme_invoice() {
    DocBuilder doc;
    doc.page()
        .line("ACME LTD")
        .line("Total £120.00")
        .line("Sort code 12-34-56")
        .line("Account number 12345678");
    return doc.build();
}

TEST_P(RealPass, EachDocumentsBankDetailsAreSealedAndItsVerdictWorkedOut) {
    write_template("acme.toml", ACME);
    const int64_t id = add_document(acme_invoice(), "acme.pdf");
    const ExtractSummary summary = work::extract_pending(sessions(), home(), config, templates());
    EXPECT_FALSE(summary.bank_problem) << *summary.bank_problem;
    EXPECT_EQ(count("bank_readings"), 1);
    EXPECT_EQ(count("found_bank_details"), 1);
    const auto check = quilden::check_for(sessions(), id);
    ASSERT_TRUE(check);
    std::string titles;
    for (const auto& alert : check->alerts)
        if (titles.find(alert.title) == std::string::npos)
            titles += (titles.empty() ? "" : "; ") + alert.title;
    std::vector<std::string> expected{"acme.pdf: Acme invoices, 1 of 1 value(s) found"};
    if (check->verdict == store::Verdict::stop)
        expected.push_back("acme.pdf: STOP, do not pay yet: " + titles + ".");
    else if (check->verdict == store::Verdict::check)
        expected.push_back("acme.pdf: check before paying: " + titles + ".");
    EXPECT_EQ(summary.lines, expected);
    EXPECT_EQ(check->verdict, store::Verdict::check)
        << "new details from a supplier the register does not know";
    EXPECT_EQ(summary.stops, check->verdict == store::Verdict::stop ? 1 : 0);
    EXPECT_EQ(summary.checks, check->verdict == store::Verdict::check ? 1 : 0);
}

TEST_P(RealPass, ARegisterSealedWithAKeyThisComputerLacksIsSaidOnce) {
    write_template("acme.toml", ACME);
    {
        store::Session s = sessions()();
        store::set_meta(s, quilden::CHECK_KEY, std::string(64, 'a'));
        s.commit();
    }
    const int64_t first = add_document(acme_invoice(), "a.pdf");
    add_document(acme_invoice(), "b.pdf");
    const ExtractSummary summary = work::extract_pending(sessions(), home(), config, templates());
    const std::string sentence =
        std::string(quilden::NO_KEY_SAID) + " " + std::string(quilden::MOVE_KEY);
    EXPECT_EQ(summary.lines,
              (std::vector<std::string>{
                  "a.pdf: Acme invoices, 1 of 1 value(s) found",
                  "Bank details were not read from documents for the checks: " + sentence,
                  "b.pdf: Acme invoices, 1 of 1 value(s) found"}));
    EXPECT_EQ(summary.bank_problem, sentence);
    EXPECT_EQ(core::word(extraction_for(first)->status), "extracted");
    EXPECT_EQ(count("bank_readings"), 0);
}

}  // namespace
}  // namespace corvane::extractor
