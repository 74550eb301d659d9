#include "extractor/statements/reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <limits>

#include "core/crypto.hpp"
#include "core/regex.hpp"
#include "extractor/statement_lines.hpp"
#include "support/doc_builder.hpp"

namespace corvane::extractor::statements {
namespace {

using std::chrono::year_month_day;
using test::Cell;
using test::DocBuilder;
using test::grid_line;
using test::PageBuilder;
using test::right_at;
using test::STATEMENT_HEADING;
using test::statement_row;

year_month_day ymd(int y, unsigned m, unsigned d) {
    return year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

StatementProfile profile(bool generic = false) {
    StatementProfile p;
    p.bank = "Test Bank";
    p.generic = generic;
    return p;
}

PageBuilder& header_area(PageBuilder& page) {
    return page.line("Your statement 01 Jan 2025 to 31 Jan 2025")
        .line("Account name Mr A Smith")
        .line("Sort code 12-34-56   Account number ****1234")
        .skip();
}

// The worked example: opening 100.00, +50.00 to 150.00, -20.00 printed
// as 135.00, closing 130.00.
StatementResult worked_example(bool closing_line) {
    DocBuilder doc;
    PageBuilder& page = header_area(doc.page());
    page.line(STATEMENT_HEADING)
        .line(statement_row("", "Opening balance", "", "", "100.00"))
        .line(statement_row("05 Jan", "SALARY", "", "50.00", "150.00"))
        .line(statement_row("06 Jan", "CARD PAYMENT", "20.00", "", "135.00"));
    if (closing_line)
        page.line(statement_row("", "Closing balance", "", "", "130.00"));
    return read_statement(doc.build(), profile());
}

TEST(ReadStatement, WorkedExample) {
    const StatementResult r = worked_example(true);
    EXPECT_TRUE(r.found_table);
    EXPECT_EQ(r.bank, "Test Bank");
    EXPECT_EQ(r.account_name, "Mr A Smith");
    EXPECT_EQ(r.sort_code, "12-34-56");
    EXPECT_EQ(r.last_four, "1234");
    EXPECT_EQ(r.account_key(), "Test Bank|12-34-56|1234");
    ASSERT_TRUE(r.period);
    EXPECT_EQ(r.period->start, ymd(2025, 1, 1));
    EXPECT_EQ(r.period->end, ymd(2025, 1, 31));
    EXPECT_EQ(r.opening_balance, 10000);
    EXPECT_EQ(r.closing_balance, 13000);
    ASSERT_EQ(r.transactions.size(), 2u);
    EXPECT_EQ(r.transactions[0].date, ymd(2025, 1, 5));
    EXPECT_EQ(r.transactions[0].balance_ok, true);
    EXPECT_EQ(r.transactions[1].balance_ok, false);
    EXPECT_EQ(r.total_in(), 5000);
    EXPECT_EQ(r.total_out(), 2000);
    EXPECT_EQ(r.problems,
              (std::vector<std::string>{"Row 2 (06 Jan 2025, CARD PAYMENT): the balance printed is "
                                        "£135.00, but the rows before it come to £130.00."}));
    EXPECT_EQ(r.passed, false);
    EXPECT_FALSE(r.ready());
}

TEST(ReadStatement, WorkedExampleWithoutAClosingFigure) {
    const StatementResult r = worked_example(false);
    EXPECT_EQ(r.closing_balance, 13500) << "the running total took the printed balance";
    ASSERT_EQ(r.problems.size(), 2u);
    EXPECT_EQ(r.problems[1],
              "The opening balance of £100.00, plus £50.00 in and minus £20.00 out, comes to "
              "£130.00, but the closing balance is £135.00.");
    EXPECT_EQ(r.passed, false);
}

TEST(ReadStatement, AgreeingStatementIsReadyUnlessGeneric) {
    DocBuilder doc;
    header_area(doc.page())
        .line(STATEMENT_HEADING)
        .line(statement_row("", "Opening balance", "", "", "100.00"))
        .line(statement_row("05 Jan", "SALARY", "", "50.00", "150.00"))
        .line(statement_row("06 Jan", "CARD PAYMENT", "20.00", "", "130.00"))
        .line(statement_row("", "Closing balance", "", "", "130.00"));
    const parser::ParsedDocument built = doc.build();
    const StatementResult r = read_statement(built, profile());
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    EXPECT_EQ(r.passed, true);
    EXPECT_TRUE(r.ready());
    const StatementResult generic = read_statement(built, profile(true));
    EXPECT_EQ(generic.passed, true);
    EXPECT_FALSE(generic.ready());
}

TEST(ReadStatement, NoHeadingLineReadsNothing) {
    DocBuilder doc;
    header_area(doc.page()).line("Thank you for banking with us");
    const StatementResult r = read_statement(doc.build(), profile());
    EXPECT_FALSE(r.found_table);
    EXPECT_TRUE(r.account_name.empty());
    EXPECT_FALSE(r.period);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_FALSE(r.passed);
}

TEST(ReadStatement, NoBalancesToCheck) {
    DocBuilder doc;
    doc.page()
        .line(STATEMENT_HEADING)
        .line(statement_row("05 Jan 2025", "SALARY", "", "50.00", ""))
        .line(statement_row("06 Jan 2025", "CARD PAYMENT", "20.00", "", ""));
    const StatementResult r = read_statement(doc.build(), profile());
    EXPECT_EQ(r.transactions.size(), 2u);
    EXPECT_EQ(r.passed, std::nullopt);
    EXPECT_EQ(
        r.problems,
        (std::vector<std::string>{"There were no balances to check the transactions against."}));
    EXPECT_FALSE(r.ready());
    EXPECT_EQ(r.account_key(), std::nullopt);
}

TEST(ReadStatement, SummaryFiguresAndTheirChecks) {
    // Only the summary's money in can be checked, and it agrees.
    DocBuilder agrees;
    agrees.page()
        .line("Total money in   £70.00")
        .skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("05 Jan 2025", "SALARY", "", "50.00", ""))
        .line(statement_row("06 Jan 2025", "REFUND", "", "20.00", ""));
    StatementResult r = read_statement(agrees.build(), profile());
    EXPECT_EQ(r.summary_in, 7000);
    EXPECT_EQ(r.closing_balance, std::nullopt);
    EXPECT_EQ(r.passed, true);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(r.ready());

    // Money out printed as a negative figure never agrees; "Balance on"
    // gives the opening figure first and the closing figure last.
    DocBuilder summary;
    summary.page()
        .line("Balance on 1 January 2025     £100.00")
        .line("Money in    £50.00      Money out   -£20.00")
        .line("Balance on 31 January 2025    £130.00")
        .skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("05 Jan 2025", "SALARY", "", "50.00", ""))
        .line(statement_row("06 Jan 2025", "CARD PAYMENT", "20.00", "", ""));
    r = read_statement(summary.build(), profile());
    EXPECT_EQ(r.summary_opening, 10000);
    EXPECT_EQ(r.summary_closing, 13000);
    EXPECT_EQ(r.summary_in, 5000);
    EXPECT_EQ(r.summary_out, -2000);
    EXPECT_EQ(r.opening_balance, 10000);
    EXPECT_EQ(r.closing_balance, 13000);
    EXPECT_EQ(r.problems, (std::vector<std::string>{"The statement says -£20.00 went out, but the "
                                                    "transactions add up to £20.00."}));
    EXPECT_EQ(r.passed, false);
}

TEST(ReadStatement, HeadingOnALaterPage) {
    DocBuilder doc;
    doc.page()
        .line("Dear customer, statement for 01 Feb 2025 to 28 Feb 2025")
        .line("Account name Someone Else")
        .line("Sort code 99-88-77");
    header_area(doc.page())
        .line(STATEMENT_HEADING)
        .line(statement_row("05 Feb", "SALARY", "", "50.00", "150.00"));
    const StatementResult r = read_statement(doc.build(), profile());
    EXPECT_EQ(r.account_name, "Mr A Smith");
    EXPECT_EQ(r.sort_code, "12-34-56");
    ASSERT_TRUE(r.period);
    EXPECT_EQ(r.period->start, ymd(2025, 1, 1)) << "page 2's header area comes first";

    // Without a period above the heading, the whole document's text gives one.
    DocBuilder later;
    later.page().line("Statement period 01 Feb 2025 to 28 Feb 2025");
    later.page()
        .line(STATEMENT_HEADING)
        .line(statement_row("05 Feb", "SALARY", "", "50.00", "150.00"));
    const StatementResult other = read_statement(later.build(), profile());
    ASSERT_TRUE(other.period);
    EXPECT_EQ(other.period->end, ymd(2025, 2, 28));
    ASSERT_EQ(other.transactions.size(), 1u);
    EXPECT_EQ(other.transactions[0].date, ymd(2025, 2, 5));
}

TEST(ReadStatement, DecemberIntoJanuary) {
    DocBuilder doc;
    doc.page()
        .line("Statement 15 Dec 2024 to 14 Jan 2025")
        .skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("30 Dec", "CARD PAYMENT", "20.00", "", "80.00"))
        .line(statement_row("", "SHOP", "5.00", "", "75.00"))
        .line(statement_row("02 Jan", "SALARY", "", "50.00", "125.00"));
    const StatementResult r = read_statement(doc.build(), profile());
    ASSERT_EQ(r.transactions.size(), 3u);
    EXPECT_EQ(r.transactions[0].date, ymd(2024, 12, 30));
    EXPECT_EQ(r.transactions[1].date, ymd(2024, 12, 30)) << "the date written last above it";
    EXPECT_EQ(r.transactions[2].date, ymd(2025, 1, 2));
    // Worked back from the first printed balance, which therefore agrees.
    EXPECT_EQ(r.opening_balance, 10000);
    EXPECT_EQ(r.closing_balance, 12500);
    EXPECT_EQ(r.passed, true);
    EXPECT_TRUE(r.problems.empty());
}

TEST(ReadStatement, UndatedRowsAtTheStart) {
    DocBuilder doc;
    doc.page()
        .line(STATEMENT_HEADING)
        .line(statement_row("", "INTEREST", "", "1.00", "101.00"))
        .line(statement_row("", "FEE", "2.00", "", "99.00"))
        .line(statement_row("03 Jan 2025", "SALARY", "", "50.00", "149.00"));
    const StatementResult r = read_statement(doc.build(), profile());
    EXPECT_EQ(r.transactions[0].date, std::nullopt);
    EXPECT_EQ(
        r.problems,
        (std::vector<std::string>{"2 transaction(s) at the start of the table have no date."}));
    EXPECT_EQ(r.passed, true);
    EXPECT_FALSE(r.ready());
}

TEST(ReadStatement, BalanceLinesBetweenPages) {
    DocBuilder doc;
    doc.page()
        .line("Opening balance   £90.00")
        .skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("", "Opening balance", "", "", "100.00"))
        .line(statement_row("05 Jan 2025", "SALARY", "", "50.00", ""))
        .line(statement_row("", "Balance carried forward", "", "", "160.00"));
    doc.page()
        .line(STATEMENT_HEADING)
        .line(statement_row("", "Balance brought forward", "", "", "150.00"))
        .line(statement_row("06 Jan 2025", "CARD PAYMENT", "20.00", "", ""))
        .line(statement_row("", "Closing balance", "", "", "130.00"));
    const StatementResult r = read_statement(doc.build(), profile());
    EXPECT_EQ(r.summary_opening, 9000);
    EXPECT_EQ(r.opening_balance, 10000) << "the table's own opening line wins";
    EXPECT_EQ(r.closing_balance, 13000);
    // Brought forward after the first transaction is checked, and agrees.
    EXPECT_EQ(r.problems, (std::vector<std::string>{
                              "The line \"balance carried forward\" on page 1 shows £160.00, but "
                              "the transactions before it come to £150.00."}));
    EXPECT_EQ(r.passed, false);
}

TEST(ReadStatement, ProblemsInTheOrderTheyAreFound) {
    DocBuilder doc;
    doc.page()
        .line("Total money in   £99.00")
        .skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("", "INTEREST", "", "1.00", ""))
        .line(statement_row("03 Jan 2025", "SALARY", "", "50.00", ""))
        .line(statement_row("", "SEE OVERLEAF", "", "", ""));
    StatementProfile before = profile();
    before.wrap = "before";  // so the last line waits for a transaction that never comes
    const StatementResult r = read_statement(doc.build(), before);
    ASSERT_EQ(r.problems.size(), 3u);
    EXPECT_EQ(r.problems[0].rfind("Text at the end of the table", 0), 0u) << r.problems[0];
    EXPECT_EQ(r.problems[1], "1 transaction(s) at the start of the table have no date.");
    EXPECT_EQ(r.problems[2],
              "The statement says £99.00 came in, but the transactions add up to £51.00.");
    EXPECT_EQ(r.passed, false);
}

StatementTransaction transaction(int64_t in, int64_t out, std::optional<int64_t> balance,
                                 std::string description = "ROW") {
    StatementTransaction t;
    t.date = ymd(2025, 1, 5);
    t.description = std::move(description);
    t.money_in = in;
    t.money_out = out;
    t.balance = balance;
    return t;
}

TEST(CheckBalances, RowProblemsNameTheRangeSinceTheLastCheckedRow) {
    StatementResult r;
    r.opening_balance = 10000;
    r.transactions = {transaction(1000, 0, 11000),
                      transaction(0, 500, 10500),
                      transaction(0, 100, std::nullopt),
                      transaction(0, 100, std::nullopt),
                      transaction(0, 100, 99999),
                      transaction(0, 100, 99899),
                      transaction(0, 100, 1)};
    check_balances(r, {});
    // Then the opening-to-closing check against the running total.
    ASSERT_EQ(r.problems.size(), 3u);
    EXPECT_EQ(r.problems[0],
              "Row 5 (05 Jan 2025, ROW): the balance printed is £999.99, but the rows before it "
              "come to £102.00. The difference is in rows 3 to 5.");
    EXPECT_EQ(r.transactions[5].balance_ok, true) << "checked afresh after a mismatch";
    EXPECT_EQ(r.problems[1],
              "Row 7 (05 Jan 2025, ROW): the balance printed is £0.01, but the rows before it "
              "come to £997.99.");
    EXPECT_EQ(r.transactions[2].balance_ok, std::nullopt);
    EXPECT_EQ(r.passed, false);
}

TEST(CheckBalances, NoTransactionsAndShortenedDescriptions) {
    StatementResult empty;
    empty.opening_balance = 100;
    check_balances(empty, {});
    EXPECT_EQ(empty.problems,
              (std::vector<std::string>{"No transactions were found in the table."}));
    EXPECT_EQ(empty.passed, false);

    StatementResult r;
    r.opening_balance = 0;
    r.transactions = {
        transaction(100, 0, 200, "CARD PAYMENT TO A VERY LONG MERCHANT NAME LIMITED LONDON"),
        transaction(100, 0, 301, "EXACTLY FORTY CHARACTERS OF DESCRIPTION!"),
        transaction(100, 0, 500, "ONEWORDTHATISLONGERTHANFORTYCHARACTERSINALL")};
    r.transactions[0].date.reset();
    check_balances(r, {});
    ASSERT_EQ(r.problems.size(), 4u);
    EXPECT_EQ(r.problems[0].substr(0, 56),
              "Row 1 (no date, CARD PAYMENT TO A VERY LONG MERCHANT...)");
    EXPECT_EQ(r.problems[1].substr(0, 62),
              "Row 2 (05 Jan 2025, EXACTLY FORTY CHARACTERS OF DESCRIPTION!):");
    EXPECT_EQ(r.problems[2].substr(0, 65),
              "Row 3 (05 Jan 2025, ONEWORDTHATISLONGERTHANFORTYCHARACTERSIN...):");
}

TEST(CheckBalances, HugeFiguresGoToReviewWithoutOverflowing) {
    // Each figure fits 64 bits; their sums do not. The check must still
    // disagree rather than wrap round (or stop the run under a sanitizer).
    constexpr int64_t big = std::numeric_limits<int64_t>::max() - 1;
    StatementResult r;
    r.opening_balance = big;
    r.closing_balance = 5;
    r.transactions = {transaction(big, 0, std::nullopt), transaction(big, 0, 5)};
    check_balances(r, {BalanceMarker{"balance carried forward", "closing", 7, 1, 1}});
    EXPECT_EQ(r.passed, false);
    EXPECT_EQ(r.total_in(), std::numeric_limits<int64_t>::max());
    EXPECT_FALSE(r.transactions[1].balance_ok.value_or(false));
    EXPECT_FALSE(r.problems.empty());
}

TEST(TransactionHash, SameTransactionSameHash) {
    StatementTransaction t = transaction(0, 1250, -4000, "Card  Payment TESCO");
    const std::string hash = transaction_hash("Test Bank|12-34-56|1234", t, 0);
    EXPECT_EQ(hash, core::crypto::sha256_hex("Test Bank|12-34-56|1234\x1f"
                                             "2025-01-05\x1f"
                                             "card payment tesco\x1f"
                                             "0\x1f"
                                             "1250\x1f"
                                             "-4000\x1f"
                                             "0"));
    StatementTransaction spaced = t;
    spaced.description = " card payment   Tesco ";
    EXPECT_EQ(transaction_hash("Test Bank|12-34-56|1234", spaced, 0), hash);
    EXPECT_NE(transaction_hash("Test Bank|12-34-56|1234", t, 1), hash);
    EXPECT_NE(transaction_hash("file:abc", t, 0), hash);
    StatementTransaction bare = t;
    bare.date.reset();
    bare.balance.reset();
    EXPECT_EQ(transaction_hash("a", bare, 2), core::crypto::sha256_hex("a\x1f\x1f"
                                                                       "card payment tesco\x1f"
                                                                       "0\x1f"
                                                                       "1250\x1f\x1f"
                                                                       "2"));
}

TEST(ReadStatement, AccountDetailsFromTheirLines) {
    struct Case {
        const char* line;
        std::optional<std::string> sort_code;
        std::optional<std::string> last_four;
        std::string name;
    };
    const Case cases[] = {
        {"Account number ****1234", std::nullopt, "1234", ""},
        {"A/C: 1234 5678", std::nullopt, "5678", ""},
        {"Account No. 12345678", std::nullopt, "5678", ""},
        {"Account no 12", std::nullopt, std::nullopt, ""},
        {"Branch 12-34-56", std::nullopt, std::nullopt, ""},  // no "sort" on its line
        {"SORT CODE 12 34 56", "12-34-56", std::nullopt, ""},
        {"Sort code 112-34-56", std::nullopt, std::nullopt, ""},
        {"Account name: Mrs   B Jones   Branch Leeds", std::nullopt, std::nullopt,
         "Mrs B Jones Branch Leeds"},
        {"Account name", std::nullopt, std::nullopt, ""},
        // Many banks call the name on the account its holder.
        {"Account holder: Mr J Smith", std::nullopt, std::nullopt, "Mr J Smith"},
        {"Account holders Mr J & Mrs K Smith", std::nullopt, std::nullopt, "Mr J & Mrs K Smith"},
        {"Account holder name. Smith Bros Ltd", std::nullopt, std::nullopt, "Smith Bros Ltd"},
    };
    for (const Case& c : cases) {
        DocBuilder doc;
        doc.page()
            .line(c.line)
            .skip()
            .line(STATEMENT_HEADING)
            .line(statement_row("05 Jan 2025", "X", "", "1.00", ""));
        const StatementResult r = read_statement(doc.build(), profile());
        EXPECT_EQ(r.sort_code, c.sort_code) << c.line;
        EXPECT_EQ(r.last_four, c.last_four) << c.line;
        EXPECT_EQ(r.account_name, c.name) << c.line;
    }
}

// As HSBC prints them: a row of labels, each value on the line below it.
TEST(ReadStatement, AccountDetailsUnderTheirLabels) {
    struct Case {
        const char* rule;
        std::vector<Cell> labels;
        std::vector<Cell> values;
        std::optional<std::string> sort_code;
        std::optional<std::string> last_four;
        std::string name = "";
    };
    const Case cases[] = {
        {"each value under its label",
         {{0, "Account Name"}, {24, "Sortcode"}, {36, "Account Number"}, {54, "Sheet Number"}},
         {{0, "Mr Thomas Sample"}, {24, "04-12-99"}, {36, "12345678"}, {54, "530"}},
         "04-12-99",
         "5678",
         "Mr Thomas Sample"},
        {"two-word labels",
         {{0, "Sort Code"}, {16, "Account No."}},
         {{0, "40-11-62"}, {16, "****1234"}},
         "40-11-62",
         "1234"},
        {"a value under another label is not the label's",
         {{0, "Sort Code"}, {20, "Branch"}, {34, "Account Number"}},
         {{20, "12-34-56"}, {52, "12345678"}},
         std::nullopt,
         std::nullopt},
        {"a value must fill the detail's shape alone",
         {{0, "Sort Code"}, {16, "Account Number"}},
         {{0, "12-34-567"}, {16, "12"}},
         std::nullopt,
         std::nullopt},
        {"the holder's name runs up to the next label",
         {{0, "Account holder"}, {30, "Sort code"}},
         {{0, "Brightwater Cafe Ltd"}, {30, "40-11-62"}},
         "40-11-62",
         std::nullopt,
         "Brightwater Cafe Ltd"},
    };
    for (const Case& c : cases) {
        DocBuilder doc;
        doc.page()
            .line(grid_line(c.labels))
            .line(grid_line(c.values))
            .skip()
            .line(STATEMENT_HEADING)
            .line(statement_row("05 Jan 2025", "X", "", "1.00", ""));
        const StatementResult r = read_statement(doc.build(), profile());
        EXPECT_EQ(r.sort_code, c.sort_code) << c.rule;
        EXPECT_EQ(r.last_four, c.last_four) << c.rule;
        EXPECT_EQ(r.account_name, c.name) << c.rule;
    }
}

TEST(ReadStatement, AccountDetailsAfterThePatternCacheMovedOn) {
    const auto read = [] {
        DocBuilder doc;
        header_area(doc.page())
            .line(STATEMENT_HEADING)
            .line(statement_row("05 Jan", "SALARY", "", "50.00", "150.00"));
        return read_statement(doc.build(), profile());
    };
    EXPECT_EQ(read().sort_code, "12-34-56");
    // Templates' own patterns share one bounded cache; more of them than
    // it holds must not take the reader's patterns away.
    for (int i = 0; i < 600; ++i)
        core::cached_regex("pattern number " + std::to_string(i));
    const StatementResult r = read();
    EXPECT_EQ(r.sort_code, "12-34-56");
    EXPECT_EQ(r.last_four, "1234");
    EXPECT_EQ(r.account_name, "Mr A Smith");
}

}  // namespace
}  // namespace corvane::extractor::statements
