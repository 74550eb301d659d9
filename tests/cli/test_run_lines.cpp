#include "cli/run_lines.hpp"

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

TEST(RunLines, Duration) {
    struct Case {
        double seconds;
        const char* shown;
    };
    const Case cases[] = {
        {0, "0 s"},          {-3, "0 s"},         {2.5, "2 s"},      {3.5, "4 s"},
        {59.4, "59 s"},      {59.5, "1 min 0 s"}, {61, "1 min 1 s"}, {3599.4, "59 min 59 s"},
        {3600, "1 h 0 min"}, {3725, "1 h 2 min"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(duration(c.seconds), c.shown) << c.seconds;
}

TEST(RunLines, ImportTotalsNameOnlyCountsAboveZero) {
    fetcher::ImportResult r;
    r.imported = 2;
    EXPECT_EQ(import_totals(r), "Imported 2 file(s).");
    r = {};
    r.duplicates = 3;
    r.rejected = 1;
    EXPECT_EQ(import_totals(r), "Imported 0 file(s); 3 already imported, 1 skipped.");
    r = {};
    r.imported = 1;
    r.unchanged = 4;
    r.waiting = 2;
    EXPECT_EQ(import_totals(r),
              "Imported 1 file(s); 4 unchanged since last time, 2 still being "
              "written, left for next time.");
}

TEST(RunLines, ParseTotals) {
    parser::ParseSummary s;
    EXPECT_EQ(parse_totals(s), "Nothing waiting to be read.");
    s.documents = 4;
    s.parsed = 3;
    s.pages = 7;
    s.ocr_pages = 2;
    s.encrypted = 1;
    EXPECT_EQ(parse_totals(s), "Read 3 of 4 file(s), 7 page(s), 2 by OCR. 1 password protected.");
    s = {};
    s.documents = 6;
    s.parsed = 1;
    s.pages = 1;
    s.needs_ocr = 1;
    s.corrupt = 1;
    s.too_many_pages = 1;
    s.timed_out = 1;
    s.failed = 1;
    EXPECT_EQ(parse_totals(s),
              "Read 1 of 6 file(s), 1 page(s). 1 need OCR, 1 damaged, 1 too many "
              "pages, 1 took too long, 1 failed.");
    s = {};
    s.documents = s.parsed = 2;
    s.pages = 2;
    EXPECT_EQ(parse_totals(s), "Read 2 of 2 file(s), 2 page(s).");
}

TEST(RunLines, CommasAndLeftOut) {
    EXPECT_EQ(with_commas(0), "0");
    EXPECT_EQ(with_commas(999), "999");
    EXPECT_EQ(with_commas(12345), "12,345");
    EXPECT_EQ(with_commas(1234567), "1,234,567");
    EXPECT_TRUE(left_out(0, "statement(s)").empty());
    EXPECT_EQ(left_out(2, "statement(s)"),
              std::vector<std::string>{"2 statement(s) still need review and were left out. Check "
                                       "them with 'corvane review', or add --include-unreviewed."});
}

}  // namespace
}  // namespace corvane::cli
