// The review views as printed.
#include "cli/review.hpp"

#include <gtest/gtest.h>

#include "cli/console_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli {
namespace {

namespace review = extractor::review;
using namespace std::chrono;

review::ExtractionView statement_view(std::vector<std::string> problems) {
    review::ExtractionView v;
    v.id = 4;
    v.filename = "statement.pdf";
    v.template_name = "Bank statement (any bank)";
    v.status = store::ExtractionStatus::needs_review;
    review::StatementView s;
    s.bank = "Any bank";
    s.account = "Brightwater, 40-12-76, account ending 8523";
    s.period_start = year{2026} / September / 1d;
    s.period_end = year{2026} / September / 30d;
    s.opening_balance = 523412;
    s.total_in = 1250;
    s.total_out = 99;
    s.passed = false;
    s.problems = std::move(problems);
    s.transactions = {
        {year{2026} / September / 2d, "CARD PAYMENT TESCO", 0, 99, 523313, true},
        {std::nullopt, std::string(60, 'x'), 1250, 0, 524000, false},
    };
    v.statement = s;
    return v;
}

TEST(ReviewLines, AStatementListsThreeProblemsAtMost) {
    std::vector<std::string> lines = review_list_lines(
        {statement_view({"one", "two", "three", "four", "five"}), statement_view({})});
    std::vector<std::string> expected{
        "2 document(s) need review:",
        "",
        "  #4  statement.pdf  (Bank statement (any bank))",
        "      one",
        "      two",
        "      three",
        "      and 2 more",
        "",
        "  #4  statement.pdf  (Bank statement (any bank))",
        "      The bank has no template of its own, so check it once.",
        "",
        "See one in full with 'corvane review show NUMBER'.",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(review_list_lines({}), std::vector<std::string>{"Nothing needs review."});
}

TEST(ReviewLines, AStatementShownInFull) {
    std::vector<std::string> lines = show_lines(statement_view({"Row 2: it does not add up."}));
    std::vector<std::string> expected{
        "#4  statement.pdf",
        "Template:  Bank statement (any bank)",
        "Status:    need review",
        "Account:   Any bank, Brightwater, 40-12-76, account ending 8523",
        "Period:    01 Sep 2026 to 30 Sep 2026",
        "Opening:   \xc2\xa3"
        "5,234.12",
        "In:        \xc2\xa3"
        "12.50",
        "Out:       \xc2\xa3"
        "0.99",
        "Closing:   not found",
        "Check:     some balances do not agree",
        "  - Row 2: it does not add up.",
        "",
        "    1  02 Sep 2026  CARD PAYMENT TESCO                                      -\xc2\xa3"
        "0.99  "
        "balance \xc2\xa3"
        "5,233.13",
        "    2  no date  " + std::string(48, 'x') +
            "       +\xc2\xa3"
            "12.50  balance \xc2\xa3"
            "5,240.00  DOES NOT AGREE",
        "",
        "Accept it as it is:  corvane review approve 4",
        "Leave it out:        corvane review dismiss 4",
    };
    EXPECT_EQ(lines, expected);
}

TEST(ReviewLines, AnInvoiceShownWithItsFlaggedValuesAndHints) {
    review::ExtractionView v;
    v.id = 12;
    v.filename = "inv.pdf";
    v.sender = "accounts@harbour.co.uk";
    v.subject = "Invoice 2401";
    v.received_at = sys_days(year{2026} / October / 26d) + 23h + 30min;
    v.status = store::ExtractionStatus::needs_review;
    v.ai_state = store::AiState::failed;
    v.fields = {
        {"total", "money", "114.10", true, 0.5, true, store::Method::template_,
         "right of 'Total due' on page 1", "£114.10"},
        {"invoice_number", "text", "INV-2401", true, 0.9, false, store::Method::template_,
         "right of 'Invoice number' on page 1", "INV-2401"},
        {"due_date", "date", std::nullopt, false, 0, false, store::Method::template_, "not found",
         std::nullopt},
    };
    std::vector<std::string> expected{
        "#12  inv.pdf",
        "From:      accounts@harbour.co.uk",
        "Subject:   Invoice 2401",
        "Received:  2026-10-26 23:30 UTC",
        "Template:  no template fits",
        "Status:    need review",
        "AI:        not reached yet; it is asked on the next run",
        "",
        "  total           114.10  confidence 0.50  CHECK",
        "                  right of 'Total due' on page 1, from \"£114.10\"",
        "  invoice_number  INV-2401  confidence 0.90",
        "                  right of 'Invoice number' on page 1",
        "  due_date        (not found)  confidence 0.00",
        "                  not found",
        "",
        "Correct a value:  corvane review set 12 total \"...\"",
        "Accept as it is:  corvane review approve 12",
        "Leave it out:     corvane review dismiss 12",
    };
    EXPECT_EQ(show_lines(v), expected);

    std::vector<std::string> listed = review_list_lines({v});
    EXPECT_EQ(listed[2],
              "  #12  inv.pdf from accounts@harbour.co.uk, 2026-10-26  (no template fits)");
    EXPECT_EQ(listed[3], "      total: 114.10, confidence 0.50");

    review::ExtractionView bare;
    bare.id = 3;
    bare.filename = "x.pdf";
    bare.status = store::ExtractionStatus::approved;
    EXPECT_EQ(show_lines(bare),
              (std::vector<std::string>{"#3  x.pdf", "Template:  no template fits",
                                        "Status:    approved"}));
}

TEST(ReviewCommands, NothingToReviewAndAnUnknownNumber) {
    test::TempDir dir;
    test::ConsoleProcess corvane(dir.path());
    test::ConsoleResult alone = corvane.run({"review"});
    EXPECT_EQ(alone.code, 0) << alone.err;
    EXPECT_EQ(alone.out, "Nothing needs review.\n");
    EXPECT_EQ(corvane.run({"review", "list"}).out, alone.out);
    test::ConsoleResult missing = corvane.run({"review", "show", "99"});
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "Error: There is no extraction number 99.\n");
}

}  // namespace
}  // namespace corvane::cli
