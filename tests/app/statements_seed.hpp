#pragma once
// Bank statements for the window's statements, categories and exports
// tests, made as real PDFs and taken in through the real import and run
// steps (the PDF worker, the HSBC sample template, the category rules):
//
//   hsbc-january.pdf   account ending 6819, 1 to 31 January 2026, adds up:
//                      rent out £1,000.00, Shell fuel out £50.00, a card
//                      sale in £250.00 (no category)
//   hsbc-february.pdf  the same account, February, a printed balance that
//                      does not follow, so it waits for review
//   hsbc-undated.pdf   account ending 1234, no period printed
//
// with category rules giving "Rent" and "Fuel".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "store/database.hpp"

namespace corvane::test {

struct SeedRow {
    std::string date;  // as HSBC prints it: "05 Jan 26"
    std::string details;
    int64_t out = 0;
    int64_t in = 0;
    // Printed in place of the running balance, so the check fails.
    std::optional<int64_t> printed_balance;
};

struct SeedStatement {
    std::string file;
    std::string name;                   // printed after "Account name"
    std::optional<std::string> period;  // "1 January to 31 January 2026"
    std::string sort_code;              // "40-11-22"
    std::string account;                // eight digits
    int64_t opening = 0;
    std::vector<SeedRow> rows;
};

// An HSBC UK statement as the sample HSBC template reads it.
std::string hsbc_statement_pdf(const SeedStatement& statement);

// The three statements above, in that order.
std::vector<SeedStatement> seed_statements();

// The rules giving "Rent" (out, "rent") and "Fuel" (out, "shell").
inline constexpr const char* SEED_RULES =
    "[[rules]]\ncategory = \"Rent\"\ncontains = [\"rent\"]\ndirection = \"out\"\n\n"
    "[[rules]]\ncategory = \"Fuel\"\ncontains = [\"shell\"]\ndirection = \"out\"\n";

// Writes `statements` as PDFs into `folder`, imports them into `home`,
// writes SEED_RULES as the category rules unless `rules` is false, and
// reads and extracts everything with a real PDF worker (the caller's
// keychain scope, no AI). The data folder must exist.
void seed(const store::SessionFactory& sessions, const core::Home& home,
          const core::AppConfig& config, const std::filesystem::path& folder,
          const std::vector<SeedStatement>& statements = seed_statements(), bool rules = true);

}  // namespace corvane::test
