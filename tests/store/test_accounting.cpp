#include "store/accounting.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

namespace corvane::store::accounting {
namespace {

using corvane::test::file_text;

TransactionRow row(std::optional<Date> date, std::string description, int64_t in, int64_t out,
                   std::string type = "") {
    TransactionRow r;
    r.date = date;
    r.description = std::move(description);
    r.money_in = in;
    r.money_out = out;
    r.type = std::move(type);
    return r;
}

Date day(int y, unsigned m, unsigned d) {
    return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

TEST(Accounting, TheLayoutsInTheirOrder) {
    std::vector<std::string> keys, names;
    for (const Layout& l : LAYOUTS) {
        keys.push_back(l.key);
        names.push_back(l.name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"xero", "quickbooks", "freeagent"}));
    EXPECT_EQ(names, (std::vector<std::string>{"Xero", "QuickBooks", "FreeAgent"}));
    EXPECT_EQ(find_layout("sage"), nullptr);
}

TEST(Accounting, EachLayoutWritesItsOwnFileBytes) {
    const std::vector<TransactionRow> rows = {
        row(day(2026, 3, 9), "Rent, March & April (ref 123)", 0, 1200, "DD"),
        row(std::nullopt, "undated opening line", 5, 0),
        row(day(2026, 12, 31), "- - REFUND", 123456, 0),
        row(day(2026, 1, 2), "=HYPERLINK(\"x\")  \t two", 0, 0, "@SO"),
    };
    struct Case {
        const char* key;
        const char* bytes;
    } cases[] = {
        {"xero",
         "*Date,*Amount,Payee,Description,Reference\r\n"
         "09/03/2026,-12.00,,\"Rent, March & April (ref 123)\",DD\r\n"
         "31/12/2026,1234.56,,REFUND,\r\n"
         "02/01/2026,0.00,,\"HYPERLINK(\"\"x\"\") two\",SO\r\n"},
        {"quickbooks",
         "Date,Description,Amount\r\n"
         "09/03/2026,Rent March April ref 123,-12.00\r\n"
         "31/12/2026,REFUND,1234.56\r\n"
         "02/01/2026,HYPERLINK x two,0.00\r\n"},
        {"freeagent",
         "09/03/2026,-12.00,Rent March & April (ref 123)\r\n"
         "31/12/2026,1234.56,REFUND\r\n"
         "02/01/2026,0.00,\"HYPERLINK(\"\"x\"\") two\"\r\n"},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        const Layout* layout = find_layout(c.key);
        ASSERT_NE(layout, nullptr);
        auto path = dir.path() / "deep" / (std::string(c.key) + ".csv");
        AccountingResult result = write(rows, *layout, path);
        EXPECT_EQ(file_text(path), c.bytes) << c.key;  // no byte order mark
        EXPECT_EQ(result.rows, 3) << c.key;
        EXPECT_EQ(result.undated, 1) << c.key;
        EXPECT_EQ(result.path, path);
    }
}

TEST(Accounting, NoDatedRowsLeavesOnlyTheHeading) {
    test::TempDir dir;
    const std::vector<TransactionRow> rows = {row(std::nullopt, "x", 1, 0)};
    EXPECT_EQ(file_text(write(rows, *find_layout("xero"), dir.path() / "x.csv").path),
              "*Date,*Amount,Payee,Description,Reference\r\n");
    EXPECT_EQ(file_text(write(rows, *find_layout("quickbooks"), dir.path() / "q.csv").path),
              "Date,Description,Amount\r\n");
    EXPECT_EQ(file_text(write(rows, *find_layout("freeagent"), dir.path() / "f.csv").path), "");
}

TEST(Accounting, CleaningRemovesLeadingFormulaSymbolsNeverAddsAnApostrophe) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"- - REFUND", "REFUND"}, {"=SUM(A1)", "SUM(A1)"}, {"+44 20", "44 20"}, {"@home", "home"},
        {"\t\r=x", "x"},          {"  a   b  ", "a b"},    {"a-b", "a-b"},      {"=-+@", ""},
        {"'quoted", "'quoted"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

TEST(Accounting, DefaultNamesCarryTheKey) {
    auto name = default_path("/x", *find_layout("quickbooks")).filename().string();
    EXPECT_TRUE(name.starts_with("transactions-quickbooks-")) << name;
    EXPECT_TRUE(name.ends_with(".csv")) << name;
}

}  // namespace
}  // namespace corvane::store::accounting
