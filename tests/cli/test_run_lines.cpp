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

TEST(RunLines, LeftOut) {
    EXPECT_TRUE(left_out(0, "statement(s)").empty());
    EXPECT_EQ(left_out(2, "statement(s)"),
              std::vector<std::string>{"2 statement(s) still need review and were left out. Check "
                                       "them with 'corvane review', or add --include-unreviewed."});
}

}  // namespace
}  // namespace corvane::cli

namespace corvane::cli {
namespace {

TEST(RunLines, ExtractAndAiTotals) {
    extractor::ExtractSummary s;
    EXPECT_EQ(extract_totals(s), "Nothing new to extract.");
    s.documents = 5;
    s.extracted = 3;
    EXPECT_EQ(extract_totals(s), "Extracted 5 document(s): 3 ready.");
    s.needs_review = 1;
    s.no_template = 1;
    s.statements = 2;
    s.transactions = 17;
    EXPECT_EQ(extract_totals(s),
              "Extracted 5 document(s): 3 ready, 1 to review, 1 with no "
              "template. 2 bank statement(s), 17 transaction(s).");
    EXPECT_EQ(ai_totals(2, 0, 12345, 678, 9),
              "Sent 2 document(s) to the AI (12,345 tokens in, 678 out); 9 value(s) came from it.");
    EXPECT_EQ(ai_totals(1, 3, 1000, 1000000, 0),
              "Sent 1 document(s) to the AI (1,000 tokens in, 1,000,000 out) and reused 3 earlier "
              "answer(s); 0 value(s) came from it.");
}

TEST(RunLines, RunSummaryLinesUpItsValuesAndLeavesOutWhatDidNotHappen) {
    RunFigures f;
    f.run_id = 7;
    f.seconds = 3725;
    f.emails_checked = 12;
    f.from_email = 3;
    f.from_folders = 2;
    f.pdfs_read = 5;
    f.values = 40;
    f.errors = 1;
    EXPECT_EQ(run_summary(f), (std::vector<std::string>{
                                  "Run 7 finished in 1 h 2 min.",
                                  "  Emails checked:    12",
                                  "  PDFs collected:    5 (3 from email, 2 from folders)",
                                  "  PDFs read:         5",
                                  "  Values extracted:  40",
                                  "  Errors:            1",
                              }));
    f.ai_values = 4;
    f.statements = 2;
    f.transactions = 30;
    f.sheets_added = 6;
    f.waiting_for_review = 3;
    std::vector<std::string> all = run_summary(f);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(all[4], "  Values extracted:  40, 4 of them by the AI");
    EXPECT_EQ(all[5], "  Transactions:      30, from 2 statement(s)");
    EXPECT_EQ(all[6], "  Google Sheets:     6 new transaction(s) added");
    EXPECT_EQ(all[8], "  Waiting for review: 3. Run 'corvane review' to check them.");
}

}  // namespace
}  // namespace corvane::cli
