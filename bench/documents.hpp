#pragma once
// Documents the benchmarks read: built invoices and HSBC statements, each
// document's figures its own, on the tests' character grid.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "parser/document.hpp"
#include "support/doc_builder.hpp"

namespace corvane::bench {

using corvane::parser::ParsedDocument;
using corvane::test::Cell;
using corvane::test::DocBuilder;
using corvane::test::grid_line;
using corvane::test::right_at;

inline constexpr int STATEMENT_ROWS = 200;
inline constexpr int ROWS_PER_PAGE = 50;

// An invoice of one page: supplier, numbers, dates, ten item lines,
// totals and bank details, each document's figures its own.
inline ParsedDocument invoice(int n) {
    DocBuilder doc;
    auto& page = doc.page();
    page.line(fmt::format("Supplier {} Ltd", n % 97))
        .line("1 High Street, Leeds LS1 1AA")
        .skip(6)
        .line(fmt::format("Invoice number: INV-{:05}        Invoice date: {:02}/03/2026", n,
                          n % 28 + 1))
        .line(fmt::format("VAT number GB{:09}             Due date: {:02}/04/2026", 100000000 + n,
                          n % 28 + 1))
        .line("Customer account number 99887766")
        .skip();
    int net = 0;
    for (int i = 0; i < 10; ++i) {
        const int pence = 1000 + (n * 37 + i * 113) % 90000;
        net += pence;
        page.line(grid_line({{0, fmt::format("Item {} description of goods", i + 1)},
                             right_at(60, fmt::format("£{}.{:02}", pence / 100, pence % 100))}));
    }
    const int vat = net / 5;
    const auto money = [](int p) { return fmt::format("£{}.{:02}", p / 100, p % 100); };
    page.skip()
        .line(grid_line({{30, "Subtotal"}, right_at(60, money(net))}))
        .line(grid_line({{30, "VAT"}, right_at(60, money(vat))}))
        .line(grid_line({{30, "Total"}, right_at(60, money(net + vat))}))
        .skip()
        .line("Please pay to: Account name  Supplier Ltd")
        .line(
            fmt::format("Sort code  20-00-{:02}     Account number  {:08}", n % 100, 55000000 + n));
    return doc.build();
}

inline std::string paid_line(const std::string& date, const std::string& details, int out, int in,
                             int balance) {
    const auto money = [](int p) { return fmt::format("{}.{:02}", p / 100, p % 100); };
    std::vector<Cell> cells;
    if (!date.empty())
        cells.emplace_back(0, date);
    cells.emplace_back(10, details);
    if (out)
        cells.push_back(right_at(62, money(out)));
    if (in)
        cells.push_back(right_at(73, money(in)));
    cells.push_back(right_at(85, money(balance)));
    return grid_line(cells);
}

// An HSBC statement of 200 rows over four pages, with brought and
// carried forward lines at each page break.
inline ParsedDocument statement(int n) {
    const std::string heading = grid_line({{0, "Date"},
                                           {10, "Payment type and details"},
                                           {54, "Paid out"},
                                           {66, "Paid in"},
                                           {78, "Balance"}});
    DocBuilder doc;
    int balance = 100000 + n * 100;
    for (int p = 0; p < STATEMENT_ROWS / ROWS_PER_PAGE; ++p) {
        auto& page = doc.page();
        page.line("HSBC UK Bank plc")
            .line("Your statement 01 Jan 2025 to 31 Jan 2025")
            .line("Account name Mr A Smith")
            .line("Sort code 40-11-22   Account number 12345678")
            .skip()
            .line(heading)
            .line(paid_line("", "BALANCE BROUGHT FORWARD", 0, 0, balance));
        for (int r = 0; r < ROWS_PER_PAGE; ++r) {
            const int i = p * ROWS_PER_PAGE + r;
            const bool in = i % 5 == 0;
            const int pence = 100 + (i * 271 + n) % 5000;
            balance += in ? pence : -pence;
            page.line(paid_line(fmt::format("{:02} Jan", i / 8 + 1),
                                fmt::format("CARD PAYMENT SHOP {}", i), in ? 0 : pence,
                                in ? pence : 0, balance));
        }
        page.line(paid_line("", "BALANCE CARRIED FORWARD", 0, 0, balance));
    }
    return doc.build();
}

}  // namespace corvane::bench
