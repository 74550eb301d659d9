#pragma once
// Bank transactions laid out for bookkeeping programs to import (Xero,
// QuickBooks, FreeAgent): one account per file, dates as day/month/year and
// one amount per row, negative for money out. Meant for importing, not for
// spreadsheets: no byte order mark, and text a spreadsheet would run as a
// formula loses its leading symbols rather than gaining an apostrophe.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/export.hpp"

namespace corvane::store::accounting {

struct Layout {
    std::string key;   // how front ends and settings choose it
    std::string name;  // as shown to people
    std::optional<std::vector<std::string>> header;
    std::function<std::vector<std::string>(const TransactionRow&)> cells;
};

// "xero", "quickbooks", "freeagent", in the order front ends list them.
extern const std::vector<Layout> LAYOUTS;
// The layout of that key, or none.
const Layout* find_layout(std::string_view key);

struct AccountingResult {
    std::filesystem::path path;
    int64_t rows = 0;     // dated rows written
    int64_t undated = 0;  // rows left out for want of a date
};

// Writes the dated rows in the order given (missing folders made, written
// whole through a temporary file, UTF-8 without a byte order mark, CRLF
// rows); the heading row first when the layout has one. Throws
// std::system_error.
AccountingResult write(const std::vector<TransactionRow>& rows, const Layout& layout,
                       const std::filesystem::path& path);

// "transactions-{key}-YYYYmmdd-HHMMSS.csv" in `exports_folder`, by the local
// time now.
std::filesystem::path default_path(const std::filesystem::path& exports_folder,
                                   const Layout& layout);

// The cleaning every text cell gets: whitespace runs made one space and
// trimmed, then the leading run of "=", "+", "-", "@", tabs, CRs and
// whitespace removed.
std::string clean_text(std::string_view text);

}  // namespace corvane::store::accounting
