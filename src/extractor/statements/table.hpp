#pragma once
// The transaction table of a bank statement: its heading line on a page,
// each later line read into date, type, description and amounts by where
// its words sit under the headings, the table gathered over every page,
// and its lines assembled into transactions and balance lines.
//
// Positions are points from the page's top-left corner (parser::Word).
// Everything here is a pure function of its arguments; nothing fails.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/statements/amounts.hpp"
#include "extractor/statements/profile.hpp"
#include "parser/layout.hpp"

namespace corvane::extractor::statements {

inline constexpr std::size_t LONGEST_HEADING = 5;  // words
inline constexpr std::size_t HEADER_STRAY_WORDS = 1;
inline constexpr double HEADER_STRAY_SHARE = 0.2;
inline constexpr double AMOUNT_REACH = 24.0;     // points, at least
inline constexpr double SUFFIX_GAP_CHARS = 2.0;  // character widths
inline constexpr double TEXT_SLACK_CHARS = 2.0;  // character widths
inline constexpr double TABLE_END_GAP_LINES = 3.0;

struct Column {
    Column() = default;
    Column(std::string role, double x0, double x1) : role(std::move(role)), x0(x0), x1(x1) {}

    std::string role;
    double x0 = 0;  // the left edge of its heading's first word
    double x1 = 0;  // the right edge of its heading's last word

    bool operator==(const Column&) const = default;
};

struct Header {
    std::size_t line_index = 0;   // the heading line among the page's lines
    std::vector<Column> columns;  // by x0

    bool operator==(const Header&) const = default;

    // Left to right.
    std::vector<Column> amount_columns() const;
    std::vector<Column> text_columns() const;
};

// One line read into columns.
struct Row {
    int page = 0;
    std::string text;  // the line's words joined by single spaces
    std::string date_text;
    std::string type_text;
    std::string description;
    std::map<std::string, Amount, std::less<>> amounts;  // by role

    bool has(std::string_view role) const { return amounts.find(role) != amounts.end(); }
    // money_in, money_out or amount; a balance alone is not money.
    bool has_money() const { return has("money_in") || has("money_out") || has("amount"); }
};

// One transaction as the table gives it; the statement reader places
// dates and checks balances.
struct StatementTransaction {
    std::optional<std::chrono::year_month_day> date;
    std::string description;
    std::optional<std::string> type;
    int64_t money_in = 0;  // pence, never negative
    int64_t money_out = 0;
    std::optional<int64_t> balance;  // signed pence as printed
    std::optional<bool> balance_ok;

    bool operator==(const StatementTransaction&) const = default;
};

// A balance line inside the table, such as a start balance or a balance
// carried forward.
struct BalanceMarker {
    std::string label;  // the label found, in normal label form
    std::string kind;   // "opening" or "closing"
    int64_t balance = 0;
    std::size_t after = 0;  // transactions standing before it
    int page = 0;

    bool operator==(const BalanceMarker&) const = default;
};

// One page prepared once for the table: its number, its lines
// (parser::group_lines of its words) and its character width
// (parser::estimate_char_width of its words).
struct TablePage {
    TablePage() = default;
    TablePage(int number, std::vector<parser::Line> lines, double char_width)
        : number(number), lines(std::move(lines)), char_width(char_width) {}
    // Prepared from a page's words.
    static TablePage of(int number, const std::vector<parser::Word>& words);

    int number = 0;
    std::vector<parser::Line> lines;
    double char_width = parser::DEFAULT_CHAR_WIDTH;
};

// What assembling the rows gives, in table order.
struct Assembly {
    std::vector<StatementTransaction> transactions;
    std::vector<BalanceMarker> markers;
    // One per transaction: the text of its date column, empty when none.
    std::vector<std::string> date_texts;
    // At most one: the text that belonged to no transaction at the end.
    std::vector<std::string> problems;
};

// The first of a page's lines, from the top, that makes the table's
// heading line, or none.
std::optional<Header> find_header(const std::vector<parser::Line>& lines,
                                  const StatementProfile& profile);

// One line of the table read with the header's columns.
Row read_row(const parser::Line& line, const Header& header, int page, double char_width);

// The table's rows over every page in order; `headers` holds each page's
// header (find_header) or none, one per page.
std::vector<Row> table_rows(const std::vector<TablePage>& pages,
                            const std::vector<std::optional<Header>>& headers,
                            const StatementProfile& profile);

// "before" when more rows carry a date and no money than a date and
// money, else "after".
std::string guess_wrap(const std::vector<Row>& rows);

// The rows made into transactions and balance lines; `wrap` is "before"
// or "after".
Assembly assemble(const std::vector<Row>& rows, const StatementProfile& profile,
                  std::string_view wrap);

// The first of `labels` (tried in order) that occurs in `text` with no
// letter a to z directly before or after it, or none.
std::optional<std::string> find_label(std::string_view text,
                                      const std::vector<std::string>& labels);

}  // namespace corvane::extractor::statements
