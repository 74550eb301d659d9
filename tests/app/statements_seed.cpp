#include "app/statements_seed.hpp"

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "extractor/categories.hpp"
#include "fetcher/folder_import.hpp"
#include "support/pdf_builder.hpp"
#include "support/worker_hooks.hpp"
#include "work/steps.hpp"

namespace corvane::test {

namespace {

namespace fs = std::filesystem;

// Courier's every glyph is 0.6 of the size wide, so right-aligned figures
// need no font metrics.
constexpr double SIZE = 9;
constexpr double LEAD = 13;
constexpr double LEFT = 48;
constexpr double DETAILS = 110;
constexpr double OUT_RIGHT = 380;
constexpr double IN_RIGHT = 450;
constexpr double BALANCE_RIGHT = 547;

std::string pounds(int64_t pence) {
    std::string whole = std::to_string(pence / 100);
    for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3)
        whole.insert(static_cast<std::size_t>(i), ",");
    return fmt::format("{}.{:02}", whole, pence % 100);
}

void at(PdfBuilder& pdf, double x, double y, const std::string& text, bool bold = false) {
    TextStyle style;
    style.size = SIZE;
    style.font = bold ? "Courier-Bold" : "Courier";
    pdf.text(x, y, text, style);
}
void right_at(PdfBuilder& pdf, double right, double y, const std::string& text, bool bold = false) {
    at(pdf, right - 0.6 * SIZE * static_cast<double>(text.size()), y, text, bold);
}

}  // namespace

std::string hsbc_statement_pdf(const SeedStatement& st) {
    PdfBuilder pdf;
    pdf.page();
    double y = 40;
    at(pdf, LEFT, y, "HSBC UK Bank plc", true);
    right_at(pdf, BALANCE_RIGHT, y, "Your Statement   Page 1 of 1");
    y += LEAD * 2;
    at(pdf, LEFT, y, "Account name " + st.name);
    y += LEAD;
    if (st.period) {
        at(pdf, LEFT, y, *st.period);
        y += LEAD;
    }
    at(pdf, LEFT, y, "Sort Code " + st.sort_code + "   Account Number " + st.account);
    y += LEAD * 2;
    at(pdf, LEFT, y, "Date", true);
    at(pdf, DETAILS, y, "Payment type and details", true);
    right_at(pdf, OUT_RIGHT, y, "Paid out", true);
    right_at(pdf, IN_RIGHT, y, "Paid in", true);
    right_at(pdf, BALANCE_RIGHT, y, "Balance", true);
    y += LEAD * 1.3;
    int64_t balance = st.opening;
    if (!st.rows.empty())
        at(pdf, LEFT, y, st.rows.front().date);
    at(pdf, DETAILS, y, "BALANCE BROUGHT FORWARD");
    right_at(pdf, BALANCE_RIGHT, y, pounds(balance));
    y += LEAD;
    for (const SeedRow& row : st.rows) {
        balance += row.in - row.out;
        at(pdf, LEFT, y, row.date);
        at(pdf, DETAILS, y, row.details);
        if (row.out)
            right_at(pdf, OUT_RIGHT, y, pounds(row.out));
        if (row.in)
            right_at(pdf, IN_RIGHT, y, pounds(row.in));
        right_at(pdf, BALANCE_RIGHT, y, pounds(row.printed_balance.value_or(balance)));
        y += LEAD;
    }
    at(pdf, DETAILS, y, "BALANCE CARRIED FORWARD");
    right_at(pdf, BALANCE_RIGHT, y, pounds(balance));
    return pdf.bytes();
}

std::vector<SeedStatement> seed_statements() {
    return {
        {"hsbc-january.pdf",
         "BRIGHTWATER CAFE LTD",
         "1 January to 31 January 2026",
         "40-11-22",
         "31926819",
         500000,
         {{"05 Jan 26", "DD LANDLORD RENT", 100000, 0, std::nullopt},
          {"12 Jan 26", "SHELL HEADINGLEY", 5000, 0, std::nullopt},
          {"20 Jan 26", "CR CARD SALES", 0, 25000, std::nullopt}}},
        {"hsbc-february.pdf",
         "BRIGHTWATER CAFE LTD",
         "1 February to 28 February 2026",
         "40-11-22",
         "31926819",
         420000,
         {{"03 Feb 26", "DD LANDLORD RENT", 100000, 0, std::nullopt},
          {"16 Feb 26", "CR CARD SALES", 0, 30000, 999999}}},
        {"hsbc-undated.pdf",
         "HARBOUR STORES LTD",
         std::nullopt,
         "40-33-44",
         "55501234",
         120000,
         {{"07 Mar 26", "SHELL MARINA", 4000, 0, std::nullopt}}},
    };
}

void seed(const store::SessionFactory& sessions, const core::Home& home,
          const core::AppConfig& config, const fs::path& folder,
          const std::vector<SeedStatement>& statements, bool rules) {
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    for (const SeedStatement& st : statements) {
        paths.push_back(folder / st.file);
        std::ofstream(paths.back(), std::ios::binary) << hsbc_statement_pdf(st);
    }
    const fetcher::ImportResult imported =
        fetcher::import_files(sessions, home, config.limits, paths);
    if (!imported.errors.empty() || imported.imported != static_cast<int>(paths.size()))
        throw std::runtime_error("the seed statements were not imported");
    if (rules)
        std::ofstream(extractor::categories::rules_path(home)) << SEED_RULES;
    auto [templates, notes] = work::templates_for(home);
    const work::ParserFactory workers = [] {
        return parser::ParserWorker(parser::WorkerLimits(60, worker_test_memory_mb()));
    };
    const work::Worked worked =
        work::read_and_extract(sessions, home, config, std::nullopt, templates, workers);
    if (!worked.errors.empty())
        throw std::runtime_error("the seed statements were not read: " + worked.errors.front());
}

}  // namespace corvane::test
