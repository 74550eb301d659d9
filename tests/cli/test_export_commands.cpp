// The `export` group's files and refusals, as the built program writes them.
#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

TEST(ExportCommands, FilesWrittenAndBadOptionsRefused) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    const fs::path values = dir.path() / "values.csv";
    ConsoleResult fields = corvane.run({"export", "fields", "-o", values.string()});
    EXPECT_EQ(fields.code, 0) << fields.err;
    EXPECT_EQ(fields.out, "Wrote 0 document(s) to " + values.string() + "\n");
    EXPECT_TRUE(fs::exists(values)) << "an empty export still writes its file";

    const fs::path plain = dir.path() / "transactions.csv";
    ConsoleResult transactions = corvane.run({"export", "transactions", "-o", plain.string()});
    EXPECT_EQ(transactions.code, 0) << transactions.err;
    EXPECT_EQ(transactions.out, "Wrote 0 transaction(s) to " + plain.string() + "\n");
    EXPECT_TRUE(fs::exists(plain));

    const fs::path xero = dir.path() / "xero.csv";
    ConsoleResult laid_out =
        corvane.run({"export", "transactions", "--format", " XERO ", "-o", xero.string()});
    EXPECT_EQ(laid_out.code, 0) << laid_out.err;
    EXPECT_EQ(laid_out.out, "Wrote 0 transaction(s) for Xero to " + xero.string() +
                                "\nCheck the first import in Xero before relying on it; "
                                "docs/ACCOUNTING_EXPORTS.md says how.\n");

    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    const Refusal refusals[] = {
        {{"export", "transactions", "--append", "--account", "1234"},
         "Error: --append adds every account's new transactions, so it takes no other options.\n"},
        {{"export", "transactions", "--format", "sage"},
         "Error: --format is one of xero, quickbooks, freeagent.\n"},
        {{"export", "transactions", "--format", "xero", "--to", "sheets"},
         "Error: Files for bookkeeping software are CSV files, so --format cannot go to Google "
         "Sheets.\n"},
        {{"export", "fields", "--to", "excel"}, "Error: --to is csv or sheets.\n"},
        {{"export", "fields", "-o", dir.path().string()}, ""},
    };
    for (const Refusal& r : refusals) {
        ConsoleResult result = corvane.run(r.args);
        EXPECT_EQ(result.code, 2) << r.args[2];
        if (!r.err.empty()) {
            EXPECT_EQ(result.err, r.err);
        }
    }
}

}  // namespace
}  // namespace corvane::test
