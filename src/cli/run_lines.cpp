#include "cli/run_lines.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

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
        return "Nothing waiting to be read.";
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

std::vector<std::string> left_out(int count, const std::string& noun) {
    if (count <= 0)
        return {};
    return {
        fmt::format("{} {} still need review and were left out. Check them with 'corvane "
                    "review', or add --include-unreviewed.",
                    count, noun)};
}

std::string with_commas(long long number) {
    std::string digits = std::to_string(number < 0 ? -number : number);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return number < 0 ? "-" + grouped : grouped;
}

}  // namespace corvane::cli
