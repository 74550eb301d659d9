#include "cli/run_lines.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace corvane::cli {

namespace {

// "; " (or ". ") and the counts above 0 joined by ", ", then a full stop.
std::string counts_after(std::string_view lead,
                         const std::vector<std::pair<int, std::string>>& counts) {
    std::string joined;
    for (const auto& [n, what] : counts) {
        if (n <= 0)
            continue;
        if (!joined.empty())
            joined += ", ";
        joined += fmt::format("{} {}", n, what);
    }
    return joined.empty() ? "." : std::string(lead) + joined + ".";
}

}  // namespace

std::string duration(double seconds) {
    double rounded = std::nearbyint(seconds);  // the default mode rounds halves to even
    long long s = rounded > 0 ? static_cast<long long>(rounded) : 0;
    if (s < 60)
        return fmt::format("{} s", s);
    if (s < 3600)
        return fmt::format("{} min {} s", s / 60, s % 60);
    return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

std::string import_totals(const fetcher::ImportResult& r) {
    return fmt::format("Imported {} file(s)", r.imported) +
           counts_after("; ", {{r.duplicates, "already imported"},
                               {r.unchanged, "unchanged since last time"},
                               {r.waiting, "still being written, left for next time"},
                               {r.rejected, "skipped"}});
}

std::string parse_totals(const parser::ParseSummary& s) {
    if (s.documents == 0)
        return NOTHING_TO_READ;
    std::string line =
        fmt::format("Read {} of {} file(s), {} page(s)", s.parsed, s.documents, s.pages);
    if (s.ocr_pages > 0)
        line += fmt::format(", {} by OCR", s.ocr_pages);
    return line + counts_after(". ", {{s.needs_ocr, "need OCR"},
                                      {s.encrypted, "password protected"},
                                      {s.corrupt, "damaged"},
                                      {s.too_many_pages, "too many pages"},
                                      {s.timed_out, "took too long"},
                                      {s.failed, "failed"}});
}

std::string extract_totals(const extractor::ExtractSummary& s) {
    if (s.documents == 0)
        return NOTHING_TO_EXTRACT;
    std::string line = fmt::format("Extracted {} document(s): {} ready", s.documents, s.extracted);
    if (s.needs_review > 0)
        line += fmt::format(", {} to review", s.needs_review);
    if (s.no_template > 0)
        line += fmt::format(", {} with no template", s.no_template);
    line += ".";
    if (s.statements > 0)
        line +=
            fmt::format(" {} bank statement(s), {} transaction(s).", s.statements, s.transactions);
    return line;
}

std::string ai_totals(int sent, int reused, long long input_tokens, long long output_tokens,
                      int ai_values) {
    std::string line =
        fmt::format("Sent {} document(s) to the AI ({} tokens in, {} out)", sent,
                    core::text::with_commas(input_tokens), core::text::with_commas(output_tokens));
    if (reused > 0)
        line += fmt::format(" and reused {} earlier answer(s)", reused);
    return line + fmt::format("; {} value(s) came from it.", ai_values);
}

std::vector<std::string> run_summary(const RunFigures& f) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Run {} finished in {}.", f.run_id, duration(f.seconds)));
    auto line = [&](const std::string& label, const std::string& value) {
        lines.push_back("  " + label + std::string(label.size() < 19 ? 19 - label.size() : 0, ' ') +
                        value);
    };
    line("Emails checked:", std::to_string(f.emails_checked));
    line("PDFs collected:",
         fmt::format("{} ({} from email, {} from folders)", f.from_email + f.from_folders,
                     f.from_email, f.from_folders));
    line("PDFs read:", std::to_string(f.pdfs_read));
    line("Values extracted:",
         std::to_string(f.values) +
             (f.ai_values > 0 ? fmt::format(", {} of them by the AI", f.ai_values) : ""));
    if (f.statements > 0)
        line("Transactions:",
             fmt::format("{}, from {} statement(s)", f.transactions, f.statements));
    if (f.sheets_added)
        line("Google Sheets:", fmt::format("{} new transaction(s) added", *f.sheets_added));
    line("Errors:", std::to_string(f.errors));
    if (f.waiting_for_review > 0)
        lines.push_back(fmt::format("  Waiting for review: {}. Run 'corvane review' to check them.",
                                    f.waiting_for_review));
    return lines;
}

std::vector<std::string> left_out(int count, const std::string& noun) {
    if (count <= 0)
        return {};
    return {
        fmt::format("{} {} still need review and were left out. Check them with 'corvane "
                    "review', or add --include-unreviewed.",
                    count, noun)};
}

}  // namespace corvane::cli
