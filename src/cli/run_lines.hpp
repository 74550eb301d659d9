#pragma once
// The lines the run commands print about what a pass did. Pure: each
// gives the text, the caller prints it.

#include <string>
#include <vector>

#include "extractor/service.hpp"
#include "fetcher/folder_import.hpp"
#include "parser/service.hpp"

namespace corvane::cli {

inline constexpr const char* NOTHING_TO_READ = "Nothing waiting to be read.";
inline constexpr const char* NOTHING_TO_EXTRACT = "Nothing new to extract.";

// Seconds rounded to a whole number (halves to even, never below 0):
// "<s> s" under a minute, "<m> min <s> s" under an hour, else "<h> h <m> min".
std::string duration(double seconds);

// "Imported <n> file(s)" and the counts above 0 of what was not imported.
std::string import_totals(const fetcher::ImportResult& result);

// NOTHING_TO_READ or "Read <parsed> of <documents> file(s), <pages>
// page(s)" with the OCR pages and the counts above 0 of what could not be
// read.
std::string parse_totals(const parser::ParseSummary& summary);

// NOTHING_TO_EXTRACT or "Extracted <documents> document(s): <n> ready", the
// counts to review and with no template, and the statements.
std::string extract_totals(const extractor::ExtractSummary& summary);

// "Sent <sent> document(s) to the AI (<in> tokens in, <out> out)", the
// answers reused, and the values that came from it.
std::string ai_totals(int sent, int reused, long long input_tokens, long long output_tokens,
                      int ai_values);

// What a full run did, for its summary.
struct RunFigures {
    int64_t run_id = 0;
    double seconds = 0;
    int emails_checked = 0;
    int from_email = 0;    // PDFs the inboxes saved
    int from_folders = 0;  // files the folder scan imported
    int pdfs_read = 0;
    int values = 0;
    int ai_values = 0;
    int statements = 0;
    int transactions = 0;
    std::optional<int> sheets_added;  // only when an append succeeded
    int errors = 0;
    int64_t waiting_for_review = 0;
};
// The run's summary lines, each value from the 22nd column but the last.
std::vector<std::string> run_summary(const RunFigures& figures);

// "<n> <noun> still need review and were left out. ..." or nothing for 0.
std::vector<std::string> left_out(int count, const std::string& noun);

}  // namespace corvane::cli
