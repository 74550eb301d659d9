#include "extractor/statements/table.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/doc_builder.hpp"

namespace corvane::extractor::statements {
namespace {

using corvane::test::Cell;
using corvane::test::DocBuilder;
using corvane::test::grid_line;
using corvane::test::right_at;
using parser::Line;
using parser::Word;

StatementProfile profile_of(const std::string& section = "") {
    const toml::table data = toml::parse("[statement]\nbank = \"B\"\n" + section);
    return parse_profile(data.get("statement"), "[statement]");
}

std::vector<Line> lines_of(const std::string& text) {
    return parser::group_lines(corvane::test::words_of(text));
}

std::vector<std::string> roles(const Header& header) {
    std::vector<std::string> out;
    for (const Column& column : header.columns)
        out.push_back(column.role);
    return out;
}

using Roles = std::vector<std::string>;

TEST(FindHeader, HeadingLines) {
    const StatementProfile profile = profile_of();
    struct Case {
        std::string line;
        std::optional<Roles> roles;  // none: not a heading line
    };
    const std::vector<Case> cases = {
        {"Date  Payment type and details   Paid out   Paid in   Balance",
         Roles{"date", "description", "money_out", "money_in", "balance"}},
        // "transaction type" is tried before "transaction" alone
        {"Date  Transaction type  Description  Debit  Credit  Balance",
         Roles{"date", "type", "description", "money_out", "money_in", "balance"}},
        {"Date  Value date  Details  Money out  Money in  Balance", std::nullopt},
        {"Date  Details  Money out  Money in", std::nullopt},
        {"Date  Details  Balance", std::nullopt},
        {"Posting Date:  Narrative  Money In (£)  Money Out (£)  Balance (GBP)",
         Roles{"date", "description", "money_in", "money_out", "balance"}},
        // a lone "£" is no heading, and still counts among the line's words
        {"Date  Details  Amount £  Balance £", Roles{"date", "description", "amount", "balance"}},
        // ten words allow two strays, not three
        {"Date  Transaction details  Paid out  Paid in  Balance  X  Y",
         Roles{"date", "description", "money_out", "money_in", "balance"}},
        {"Date  Transaction details  Paid out  Paid in  Balance  X  Y  Z", std::nullopt},
        // four words allow one
        {"Date  Out  Balance  X", Roles{"date", "money_out", "balance"}},
        {"Date  X  Out  Y  Balance", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Header> header = find_header(lines_of(c.line), profile);
        if (!c.roles) {
            EXPECT_FALSE(header) << c.line;
            continue;
        }
        ASSERT_TRUE(header) << c.line;
        EXPECT_EQ(roles(*header), *c.roles) << c.line;
    }

    // The first qualifying line, its index among the page's lines, edges
    // from the heading's first and last words.
    const std::optional<Header> header = find_header(
        lines_of("Statement of account\nDate  Paid in  Balance\nDate  Out  Balance"), profile);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->line_index, 1u);
    ASSERT_EQ(header->columns.size(), 3u);
    EXPECT_EQ(header->columns[1], Column("money_in", 36.0 + 6 * 6, 36.0 + 13 * 6));
    EXPECT_EQ(header->amount_columns().size(), 2u);
    EXPECT_EQ(header->text_columns().size(), 1u);
}

TEST(FindHeader, ExtraHeadingsInNormalForm) {
    const StatementProfile profile =
        profile_of("[statement.columns]\nmoney_in = [\"Lodgements (GBP)\"]\ndate = [\"Day\"]\n");
    const std::optional<Header> header =
        find_header(lines_of("Day  Item  LODGEMENTS (GBP)  Balance"), profile);
    ASSERT_TRUE(header);
    EXPECT_EQ(roles(*header), (Roles{"date", "money_in", "balance"}));
    EXPECT_FALSE(find_header(lines_of("Day  Item  LODGEMENTS (GBP)  Balance"), profile_of()));
}

// A header with columns at fixed edges, for reading single lines.
Header header_of(std::vector<Column> columns) {
    Header header;
    header.columns = std::move(columns);
    return header;
}

Line line_of(std::vector<Word> words) {
    std::vector<Line> lines = parser::group_lines(words);
    EXPECT_EQ(lines.size(), 1u);
    return lines.front();
}

Word at(std::string text, double x0, double x1) {
    return Word{std::move(text), x0, x1, 100, 109};
}

TEST(ReadRow, FiguresGoToTheirNearestColumn) {
    const Header header = header_of({Column("date", 0, 24), Column("description", 60, 120),
                                     Column("money_out", 200, 230), Column("money_in", 260, 290),
                                     Column("balance", 340, 380)});
    const double cw = 6.0;

    // Equal distances to two columns: the left one.
    Row row = read_row(line_of({at("12.00", 230, 260)}), header, 1, cw);
    ASSERT_TRUE(row.has("money_out"));
    EXPECT_FALSE(row.has("money_in"));
    EXPECT_EQ(row.amounts.at("money_out").pence, 1200);

    // Outside every column's reach: text.
    row = read_row(line_of({at("9.99", 140, 164)}), header, 1, cw);
    EXPECT_TRUE(row.amounts.empty());
    EXPECT_EQ(row.description, "9.99");

    // CR within two character widths marks a credit; further away it is text.
    row = read_row(line_of({at("50.00", 350, 380), at("CR", 390, 402)}), header, 1, cw);
    EXPECT_TRUE(row.amounts.at("balance").credit);
    EXPECT_EQ(row.description, "");
    row = read_row(line_of({at("50.00", 350, 380), at("CR", 393, 405)}), header, 1, cw);
    EXPECT_FALSE(row.amounts.at("balance").credit);
    EXPECT_EQ(row.description, "CR");
    row = read_row(line_of({at("50.00", 350, 380), at("D", 384, 390)}), header, 1, cw);
    EXPECT_TRUE(row.amounts.at("balance").negative);

    // Two figures under one column: the nearer stays, the other is lost.
    row = read_row(line_of({at("1.00", 180, 204), at("2.00", 206, 230)}), header, 1, cw);
    EXPECT_EQ(row.amounts.at("money_out").pence, 200);
    EXPECT_EQ(row.description, "");
    EXPECT_EQ(row.text, "1.00 2.00");
}

TEST(ReadRow, TextFallsToTheColumnItStandsUnder) {
    const Header header =
        header_of({Column("date", 10, 34), Column("type", 50, 74), Column("description", 90, 150),
                   Column("amount", 200, 240), Column("balance", 260, 300)});
    const Row row = read_row(line_of({at("01", 0, 12), at("Jan", 16, 34), at("DD", 39, 51),
                                      at("GAS", 80, 98), at("CO", 102, 114), at("£", 170, 176),
                                      at("12.00-", 204, 240), at("note", 310, 334)}),
                             header, 3, 6.0);
    EXPECT_EQ(row.page, 3);
    // The leftmost column reaches without limit to the left; each text
    // column starts 2 character widths left of its heading.
    EXPECT_EQ(row.date_text, "01 Jan");
    EXPECT_EQ(row.type_text, "DD");
    // Words under amount headings and after the last column are description.
    EXPECT_EQ(row.description, "GAS CO note");
    EXPECT_TRUE(row.amounts.at("amount").negative);
    EXPECT_TRUE(row.has_money());
}

// The whole table of a built document, as the statement reader drives it.
struct Reading {
    std::vector<Row> rows;
    std::string wrap;
    Assembly assembly;
};

Reading read_table(const parser::ParsedDocument& document, const StatementProfile& profile) {
    std::vector<TablePage> pages;
    std::vector<std::optional<Header>> headers;
    for (const parser::ParsedPage& page : document.pages) {
        pages.push_back(TablePage::of(page.number, page.words));
        headers.push_back(find_header(pages.back().lines, profile));
    }
    Reading out;
    out.rows = table_rows(pages, headers, profile);
    out.wrap = profile.wrap == "auto" ? guess_wrap(out.rows) : profile.wrap;
    out.assembly = assemble(out.rows, profile, out.wrap);
    return out;
}

StatementTransaction transaction(std::string description, int64_t in, int64_t out,
                                 std::optional<int64_t> balance,
                                 std::optional<std::string> type = std::nullopt) {
    StatementTransaction t;
    t.description = std::move(description);
    t.type = std::move(type);
    t.money_in = in;
    t.money_out = out;
    t.balance = balance;
    return t;
}

BalanceMarker marker(std::string label, std::string kind, int64_t balance, std::size_t after,
                     int page) {
    BalanceMarker m;
    m.label = std::move(label);
    m.kind = std::move(kind);
    m.balance = balance;
    m.after = after;
    m.page = page;
    return m;
}

// Date, Payment type and details, Paid out, Paid in, Balance.
std::string paid_line(const std::string& date, const std::string& details, const std::string& out,
                      const std::string& in, const std::string& balance) {
    std::vector<Cell> cells;
    if (!date.empty())
        cells.emplace_back(0, date);
    if (!details.empty())
        cells.emplace_back(10, details);
    if (!out.empty())
        cells.push_back(right_at(52, out));
    if (!in.empty())
        cells.push_back(right_at(63, in));
    if (!balance.empty())
        cells.push_back(right_at(75, balance));
    return grid_line(cells);
}

const std::string PAID_HEADING = grid_line({{0, "Date"},
                                            {10, "Payment type and details"},
                                            {44, "Paid out"},
                                            {56, "Paid in"},
                                            {68, "Balance"}});

TEST(StatementTable, PaidOutPaidInBalanceWithDescriptionsRunningOn) {
    DocBuilder doc;
    doc.page()
        .line(grid_line({{50, "Your statement"}}))
        .line(grid_line({{0, "Account name Mr A Smith"}}))
        .skip()
        .line(PAID_HEADING)
        .line(paid_line("01 Jan", "BALANCE BROUGHT FORWARD", "", "", "1,000.00"))
        .line(paid_line("02 Jan", "CARD PAYMENT TESCO", "12.50", "", "987.50"))
        .line(paid_line("", "STORES 1234", "", "", ""))
        .line(paid_line("03 Jan", "SALARY ACME LTD", "", "2,000.00", "2,987.50"))
        .line(paid_line("04 Jan", "DD COUNCIL TAX", "150.00", "", "2,837.50"))
        .line(paid_line("", "Total", "162.50", "2,000.00", ""))
        .line(paid_line("04 Jan", "BALANCE CARRIED FORWARD", "", "", "2,837.50"))
        .line(paid_line("", "Money in", "", "2,000.00", "9,999.00"));
    const Reading r = read_table(doc.build(), profile_of());
    // Two dated lines without money against three with: descriptions run on after.
    EXPECT_EQ(r.wrap, "after");
    ASSERT_EQ(r.rows.size(), 6u)
        << "the totals line is skipped, the summary after the close unread";
    EXPECT_EQ(r.assembly.transactions,
              (std::vector<StatementTransaction>{
                  transaction("CARD PAYMENT TESCO STORES 1234", 0, 1250, 98750),
                  transaction("SALARY ACME LTD", 200000, 0, 298750),
                  transaction("DD COUNCIL TAX", 0, 15000, 283750)}));
    EXPECT_EQ(r.assembly.date_texts, (std::vector<std::string>{"02 Jan", "03 Jan", "04 Jan"}));
    EXPECT_EQ(r.assembly.markers, (std::vector<BalanceMarker>{
                                      marker("balance brought forward", "opening", 100000, 0, 1),
                                      marker("balance carried forward", "closing", 283750, 3, 1)}));
    EXPECT_TRUE(r.assembly.problems.empty());
}

// Date, Type, Description, Debit, Credit, Balance.
std::string debit_line(const std::string& date, const std::string& type, const std::string& text,
                       const std::string& debit, const std::string& credit,
                       const std::string& balance) {
    std::vector<Cell> cells;
    if (!date.empty())
        cells.emplace_back(0, date);
    if (!type.empty())
        cells.emplace_back(10, type);
    if (!text.empty())
        cells.emplace_back(16, text);
    if (!debit.empty())
        cells.push_back(right_at(50, debit));
    if (!credit.empty())
        cells.push_back(right_at(60, credit));
    if (!balance.empty())
        cells.push_back(right_at(72, balance));
    return grid_line(cells);
}

TEST(StatementTable, DebitCreditWithDescriptionsBeforeTheirAmounts) {
    DocBuilder doc;
    doc.page()
        .line(grid_line({{0, "Date"},
                         {10, "Type"},
                         {16, "Description"},
                         {45, "Debit"},
                         {54, "Credit"},
                         {65, "Balance"}}))
        .line(debit_line("", "", "Opening balance", "", "", "500.00"))
        .line(debit_line("05/01/25", "DD", "BRITISH GAS", "", "", ""))
        .line(debit_line("", "", "REF 99887766", "45.00", "", "455.00"))
        .line(debit_line("06/01/25", "BGC", "ACME LTD", "", "", ""))
        .line(debit_line("", "", "INVOICE 42", "", "120.00", "575.00"))
        .line(debit_line("07/01/25", "DEB", "COFFEE", "3.20", "", ""))
        .line(debit_line("", "", "", "", "", "571.80"))
        .line(debit_line("", "", "", "", "", "999.99"))
        .line(debit_line("", "", "Closing balance", "", "", "571.80"))
        .line(debit_line("08/01/25", "DEB", "AFTER THE CLOSE", "1.00", "", "570.80"));
    const Reading r = read_table(doc.build(), profile_of());
    EXPECT_EQ(r.wrap, "before");
    EXPECT_EQ(r.assembly.transactions,
              (std::vector<StatementTransaction>{
                  transaction("BRITISH GAS REF 99887766", 0, 4500, 45500, "DD"),
                  transaction("ACME LTD INVOICE 42", 12000, 0, 57500, "BGC"),
                  // the balance on its own line below belongs to it; a second is ignored
                  transaction("COFFEE", 0, 320, 57180, "DEB")}));
    EXPECT_EQ(r.assembly.date_texts,
              (std::vector<std::string>{"05/01/25", "06/01/25", "07/01/25"}));
    EXPECT_EQ(r.assembly.markers,
              (std::vector<BalanceMarker>{marker("opening balance", "opening", 50000, 0, 1),
                                          marker("closing balance", "closing", 57180, 3, 1)}));
    EXPECT_TRUE(r.assembly.problems.empty());
}

TEST(StatementTable, SeveralPagesWithBroughtAndCarriedForward) {
    DocBuilder doc;
    // A covering letter before the table is not part of it.
    doc.page()
        .line(grid_line({{0, "Dear customer"}}))
        .line(grid_line({{0, "01 Jan"}, {10, "Your balance is"}, right_at(75, "1,000.00")}));
    doc.page()
        .line(PAID_HEADING)
        .line(paid_line("01 Jan", "BALANCE BROUGHT FORWARD", "", "", "1,000.00"))
        .line(paid_line("02 Jan", "CARD PAYMENT", "100.00", "", "900.00"))
        .line(paid_line("03 Jan", "BALANCE CARRIED FORWARD", "", "", "900.00"))
        .line(grid_line({{30, "Page 1 of 2"}}))
        .skip(4)
        // Far below the table: never read.
        .line(paid_line("", "Interest paid this year", "", "12.00", ""));
    doc.page()
        .line(grid_line({{50, "HSBC UK Bank plc"}}))
        .line(grid_line({{44, "Sheet number 2"}}))
        .line(paid_line("03 Jan", "BALANCE BROUGHT FORWARD", "", "", "900.00"))
        .line(paid_line("04 Jan", "TRANSFER FROM SAVINGS", "", "50.00", "950.00"))
        .line(grid_line({{10, "(continued overleaf)"}}))
        .line(paid_line("05 Jan", "BALANCE CARRIED FORWARD", "", "", "950.00"))
        .line(paid_line("", "Payments in", "", "50.00", ""));
    const Reading r = read_table(doc.build(), profile_of());
    EXPECT_EQ(r.assembly.transactions, (std::vector<StatementTransaction>{
                                           transaction("CARD PAYMENT", 0, 10000, 90000),
                                           transaction("TRANSFER FROM SAVINGS", 5000, 0, 95000)}));
    EXPECT_EQ(r.assembly.markers, (std::vector<BalanceMarker>{
                                      marker("balance brought forward", "opening", 100000, 0, 2),
                                      // on an earlier page a closing line ends nothing
                                      marker("balance carried forward", "closing", 90000, 1, 2),
                                      marker("balance brought forward", "opening", 90000, 1, 3),
                                      marker("balance carried forward", "closing", 95000, 2, 3)}));
    EXPECT_TRUE(r.assembly.problems.empty());
    for (const Row& row : r.rows)
        EXPECT_NE(row.page, 1) << row.text;
}

Row text_row(std::string description, std::string date = "") {
    Row row;
    row.page = 1;
    row.description = std::move(description);
    row.date_text = std::move(date);
    row.text = row.description;
    return row;
}

Row money_row(std::string description, std::string role, Amount amount,
              std::optional<int64_t> balance = std::nullopt) {
    Row row = text_row(std::move(description));
    row.amounts[role] = amount;
    if (balance)
        row.amounts["balance"] = Amount{*balance, false, false};
    return row;
}

Row balance_row(int64_t pence, std::string description = "") {
    Row row = text_row(std::move(description));
    row.amounts["balance"] = Amount{pence, false, false};
    return row;
}

TEST(Assemble, AmountsBalancesAndLeftOverText) {
    const StatementProfile profile = profile_of("opening_labels = [\"Balance B/F\"]\n");
    // A signed amount column: money in when positive, out when negative.
    Assembly a = assemble({money_row("REFUND", "amount", Amount{500, false, false}),
                           money_row("CARD", "amount", Amount{700, true, false}, 0),
                           money_row("CHEQUE", "amount", Amount{900, true, true})},
                          profile, "after");
    EXPECT_EQ(a.transactions,
              (std::vector<StatementTransaction>{transaction("REFUND", 500, 0, std::nullopt),
                                                 transaction("CARD", 0, 700, 0),
                                                 transaction("CHEQUE", 900, 0, std::nullopt)}));
    // money_in and money_out figures count their size whatever their marks.
    a = assemble({money_row("X", "money_out", Amount{300, true, false})}, profile, "after");
    EXPECT_EQ(a.transactions.at(0).money_out, 300);

    // Text waiting before a balance line is dropped without a word, and
    // the balance line ends the current transaction.
    a = assemble(
        {money_row("A", "money_in", Amount{100, false, false}), text_row("A NOTE", "9 Jan"),
         balance_row(100, "Balance B/F"), balance_row(150), text_row("more")},
        profile, "after");
    EXPECT_EQ(a.transactions.size(), 1u);
    EXPECT_EQ(a.transactions[0].balance, std::nullopt);
    EXPECT_EQ(a.markers, (std::vector<BalanceMarker>{marker("balance b/f", "opening", 100, 1, 1)}));
    ASSERT_EQ(a.problems.size(), 1u);
    EXPECT_EQ(a.problems[0], "Text at the end of the table belonged to no transaction: \"more\".");

    // A line holding only text after a transaction runs on its description
    // with wrap "after", and waits for the next amount with "before".
    const std::vector<Row> rows = {money_row("SHOP", "money_out", Amount{100, false, false}),
                                   text_row("LONDON"),
                                   money_row("BAKERY", "money_out", Amount{200, false, false})};
    EXPECT_EQ(assemble(rows, profile, "after").transactions.at(0).description, "SHOP LONDON");
    EXPECT_EQ(assemble(rows, profile, "before").transactions.at(1).description, "LONDON BAKERY");

    // Left-over text is quoted, cut to its first 80 characters.
    a = assemble(
        {money_row("A", "money_in", Amount{100, false, false}),
         text_row(std::string(50, 'x'), "1 Feb"), text_row(""), text_row(std::string(50, 'y'))},
        profile, "before");
    ASSERT_EQ(a.problems.size(), 1u);
    EXPECT_EQ(a.problems[0], "Text at the end of the table belonged to no transaction: \"" +
                                 std::string(50, 'x') + " " + std::string(29, 'y') + "\".");
}

TEST(GuessWrap, DatesWithoutMoneyAgainstDatesWithMoney) {
    const Row dated_money = [] {
        Row r = money_row("A", "money_in", Amount{1, false, false});
        r.date_text = "1 Jan";
        return r;
    }();
    const Row dated_text = text_row("B", "2 Jan");
    EXPECT_EQ(guess_wrap({}), "after");
    EXPECT_EQ(guess_wrap({dated_money, dated_text}), "after");
    EXPECT_EQ(guess_wrap({dated_text, dated_text, dated_money, text_row("C")}), "before");
}

TEST(FindLabel, WholeWordsLongestFirst) {
    const std::vector<std::string> labels = {"balance brought forward", "brought forward"};
    EXPECT_EQ(find_label("balance brought forward 12", labels), "balance brought forward");
    EXPECT_EQ(find_label("(brought forward)", labels), "brought forward");
    EXPECT_EQ(find_label("broughtforward", labels), std::nullopt);
    EXPECT_EQ(find_label("xbrought forward brought forward", labels), "brought forward");
    EXPECT_EQ(find_label("brought forwards", labels), std::nullopt);
}

}  // namespace
}  // namespace corvane::extractor::statements
