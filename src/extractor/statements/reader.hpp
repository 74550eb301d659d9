#pragma once
// Reading a whole bank statement with a statement template's profile: the
// transaction table over every page, the account the statement belongs
// to, its period and the figures of the summary box above the table; then
// checking that it adds up and saying in plain sentences whatever does
// not. Money is whole pence throughout, so every sum is exact.
//
// Pure functions of their arguments; any thread; nothing here throws for
// any document, touches the database or reads files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/statements/dates.hpp"
#include "extractor/statements/profile.hpp"
#include "extractor/statements/table.hpp"
#include "parser/document.hpp"

namespace corvane::extractor::statements {

inline constexpr std::size_t ACCOUNT_NAME_LIMIT = 200;  // code points
inline constexpr std::size_t SHORT_DESCRIPTION = 40;    // code points, in problem sentences

// The summary box's labels, each tried in this order without regard to case.
inline const std::vector<std::string> SUMMARY_OPENING = {"Opening balance", "Start balance",
                                                         "Previous balance",
                                                         "Balance brought forward", "Balance on"};
inline const std::vector<std::string> SUMMARY_CLOSING = {
    "Closing balance", "End balance", "New balance", "Balance carried forward", "Balance on"};
inline const std::vector<std::string> SUMMARY_IN = {
    "Total money in",    "Money in",    "Total paid in", "Paid in",
    "Total payments in", "Payments in", "Total credits"};
inline const std::vector<std::string> SUMMARY_OUT = {
    "Total money out",    "Money out",    "Total paid out", "Paid out",
    "Total payments out", "Payments out", "Withdrawn",      "Total debits"};

struct StatementResult {
    bool found_table = false;  // a page has the table's heading line
    std::string bank;
    bool generic = false;
    std::string account_name;  // at most ACCOUNT_NAME_LIMIT code points; empty when not found
    std::optional<std::string> sort_code;  // "12-34-56"
    std::optional<std::string> last_four;
    std::optional<Period> period;
    std::optional<int64_t> opening_balance;  // signed pence
    std::optional<int64_t> closing_balance;
    std::optional<int64_t> summary_opening;
    std::optional<int64_t> summary_closing;
    std::optional<int64_t> summary_in;
    std::optional<int64_t> summary_out;
    std::vector<StatementTransaction> transactions;  // in table order
    std::vector<std::string> problems;               // in the order found
    std::optional<bool> passed;                      // none: nothing could be checked

    int64_t total_in() const;
    int64_t total_out() const;
    // "{bank}|{sort code or empty}|{last four}", or none without the last four.
    std::optional<std::string> account_key() const;
    // At least one transaction, passed, no problem and the bank's own template.
    bool ready() const;
};

// The reading of one statement; a reading without a table (found_table
// false) holds nothing else.
StatementResult read_statement(const parser::ParsedDocument& document,
                               const StatementProfile& profile);

// Every balance check over a reading whose transactions, opening and
// closing balances and summary figures are in place; `page_markers` are
// the table's balance lines other than the ones chosen as opening and
// closing. Sets `passed` and each transaction's `balance_ok`, may fill in
// the opening balance (worked back from the first printed balance) and the
// closing balance (the running total), and appends problems.
void check_balances(StatementResult& result, const std::vector<BalanceMarker>& page_markers);

// 64 lower-case hex digits: SHA-256 of the account, the date, the folded
// description, money in, money out, the printed balance and the
// occurrence, joined by U+001F.
std::string transaction_hash(std::string_view account, const StatementTransaction& transaction,
                             int64_t occurrence);

}  // namespace corvane::extractor::statements
