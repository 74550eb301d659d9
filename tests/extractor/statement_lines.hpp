#pragma once
// Lines of a Test Bank statement on the tests' character grid: the column
// headings, and a transaction row under them.

#include <string>
#include <vector>

#include "support/doc_builder.hpp"

namespace corvane::test {

// Date, Description, Paid out, Paid in, Balance.
inline const std::string STATEMENT_HEADING = grid_line(
    {{0, "Date"}, {14, "Description"}, {44, "Paid out"}, {56, "Paid in"}, {68, "Balance"}});

// One row under STATEMENT_HEADING; empty cells are left out.
inline std::string statement_row(const std::string& date, const std::string& details,
                                 const std::string& out, const std::string& in,
                                 const std::string& balance) {
    std::vector<Cell> cells;
    if (!date.empty())
        cells.emplace_back(0, date);
    if (!details.empty())
        cells.emplace_back(14, details);
    if (!out.empty())
        cells.push_back(right_at(52, out));
    if (!in.empty())
        cells.push_back(right_at(63, in));
    if (!balance.empty())
        cells.push_back(right_at(75, balance));
    return grid_line(cells);
}

}  // namespace corvane::test
