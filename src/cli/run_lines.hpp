#pragma once
// The lines the run commands print about what a pass did. Pure: each
// gives the text, the caller prints it.

#include <string>
#include <vector>

#include "fetcher/folder_import.hpp"
#include "parser/service.hpp"

namespace corvane::cli {

// Seconds rounded to a whole number (halves to even, never below 0):
// "<s> s" under a minute, "<m> min <s> s" under an hour, else "<h> h <m> min".
std::string duration(double seconds);

// "Imported <n> file(s)" and the counts above 0 of what was not imported.
std::string import_totals(const fetcher::ImportResult& result);

// "Nothing waiting to be read." or "Read <parsed> of <documents> file(s),
// <pages> page(s)" with the OCR pages and the counts above 0 of what could
// not be read.
std::string parse_totals(const parser::ParseSummary& summary);

// "<n> <noun> still need review and were left out. ..." or nothing for 0.
std::vector<std::string> left_out(int count, const std::string& noun);

// Whole numbers with commas between groups of three digits: 12,345.
std::string with_commas(long long number);

}  // namespace corvane::cli
