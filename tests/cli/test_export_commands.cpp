// The `export` group's files and refusals, as the built program writes them.
#include <gtest/gtest.h>
#include <fstream>

#include "cli/console_process.hpp"
#include "core/config.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/tables.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Runs the export commands against fresh homes and looks at three things together: the exit code,
// the message and whether a file was left behind. An export with nothing to write succeeds and
// still makes its file, while a bad option or a filter naming something that does not exist exits
// with 2. The second test first writes a run and a template record straight into the database,
// then lets the built program open it, so that filters can name things that exist and things that
// do not.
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

    // The format name is taken in any case and with spaces around it: " XERO " is accepted and the
    // message says Xero.
    const fs::path xero = dir.path() / "xero.csv";
    ConsoleResult laid_out =
        corvane.run({"export", "transactions", "--format", " XERO ", "-o", xero.string()});
    EXPECT_EQ(laid_out.code, 0) << laid_out.err;
    EXPECT_EQ(laid_out.out, "Wrote 0 transaction(s) for Xero to " + xero.string() +
                                "\nCheck the first import in Xero before relying on it; "
                                "docs/ACCOUNTING_EXPORTS.md says how.\n");

    // A command line that must be refused and the whole of its error text.
    struct Refusal {
        std::vector<std::string> args;
        std::string err;
    };
    // The last row names an existing directory as the output file, which cannot be opened for
    // writing.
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
        // The third argument labels a failure, so each row needs at least three.
        EXPECT_EQ(result.code, 2) << r.args[2];
        // A row with no text is held to its exit code alone.
        if (!r.err.empty()) {
            EXPECT_EQ(result.err, r.err);
        }
    }
}

// A filter that names no template, run or statement is a slip, not an
// export that found nothing: it is refused and no file is written. One that
// names something that exists still writes its file when nothing matches.
TEST(ExportCommands, FiltersNamingNothingThatExistsAreRefused) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    // The same home the corvane command will use, so what is stored here is what the exports find.
    // It is made ready before the database in it is opened.
    core::Home home(corvane.home());
    home.ensure();
    int64_t run = 0;
    {
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        // A finished run that counted nothing. It exists, so exporting it is allowed, and as it is
        // the one run in this database, run + 1 is sure to name none.
        run = store::runs::start(sessions, store::RunKind::extract);
        store::runs::finish(sessions, run, {0, 0, 0, {}, false, core::json::Json::object()});
        // A template removed since documents were read by it.
        store::Session session = sessions();
        // Only the record matters: the export has to know the template by name, though no file
        // stands behind it. The rules are stored as JSON text, here an empty object and an empty
        // list.
        store::TemplateRecord gone;
        gone.name = "Old supplier";
        gone.source = "user";
        gone.path = "/gone/old.toml";
        gone.match_rules = "{}";
        gone.field_rules = "[]";
        gone.fingerprint = "0";
        session.insert(gone);
        // The corvane command opens the database from another process and sees only what was
        // committed.
        session.commit();
        sessions.dispose();
    }
    struct Case {
        // Begins with the kind of export, fields or transactions, followed by its options.
        std::vector<std::string> filter;
        std::string err;  // empty: the file is written
    };
    // Statement 4 is refused both as a plain export and in the Xero layout, as no statement was
    // stored.
    const Case cases[] = {
        {{"fields", "--template", "Nope"},
         "Error: There is no template called 'Nope'. 'corvane templates list' shows them.\n"},
        {{"fields", "--run", std::to_string(run + 1)},
         "Error: There is no run number " + std::to_string(run + 1) +
             ". 'corvane runs list' shows them.\n"},
        {{"transactions", "--statement", "4"},
         "Error: There is no statement number 4. 'corvane statements' lists them.\n"},
        {{"transactions", "--statement", "4", "--format", "xero"},
         "Error: There is no statement number 4. 'corvane statements' lists them.\n"},
        // A shipped template, one of the past, and a run that happened.
        {{"fields", "--template", "Bank statement (any bank)"}, ""},
        {{"fields", "--template", "Old supplier"}, ""},
        {{"fields", "--run", std::to_string(run)}, ""},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "export.csv";
        // Takes away what the case before may have written, so that finding a file afterwards
        // speaks for this case. Removing a file that is not there is no error.
        fs::remove(file);
        // The first case becomes: export fields --template Nope -o and the path of export.csv.
        std::vector<std::string> args{"export"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        args.insert(args.end(), {"-o", file.string()});
        ConsoleResult r = corvane.run(args);
        EXPECT_EQ(r.code, c.err.empty() ? 0 : 2) << c.filter[1] << " " << c.filter[2] << r.err;
        // Compared whole, so an export that succeeds must also keep standard error empty.
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(fs::exists(file), c.err.empty()) << c.filter[1] << " " << c.filter[2];
    }
}

}  // namespace
}  // namespace corvane::test
