// The day's work through the built program on generated PDFs: invoices with
// bank details, a bank statement, a damaged and a password-protected file.
#include <gtest/gtest.h>
#include <fstream>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "cli/console_process.hpp"
#include "cli/temporary_client.hpp"
#include "core/runlock.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Plays a bookkeeper's day through the built corvane program, checking what it prints and the exit
// code it returns. The helpers draw invoices and a bank statement as PDFs on disk, and the fixture
// runs corvane on them as a client of a temporary office. Each command works on what earlier ones
// stored, so the order of steps in a test matters: bank details are trusted before invoices
// arrive, and document numbers follow the order of import. Expected texts are written out in full
// where they guide a payment decision, so a change of wording in the program shows up here.
struct Payee {
    std::string name;
    std::string sort_code;
    std::string account;
};
// The expected texts spell out this payee's name, sort code and last four account digits (66374958
// shows as 4958), so changing a value here means changing those too.
const Payee HARBOUR{"Harbour Stationery Ltd", "08-99-99", "66374958"};

// Draws one page with the labels an extraction looks for. The total sits on the same height as its
// "Total due" label, 120 points to the right, so the two pair up by row. The date is fixed;
// number, total and payee are what tell one invoice from another.
void invoice(const fs::path& path, int number, const std::string& total,
             const Payee& payee = HARBOUR) {
    PdfBuilder()
        .page()
        .text(40, 60, payee.name, {16, "Helvetica-Bold"})
        .text(360, 140, "Invoice number: INV-" + std::to_string(number))
        .text(360, 158, "Invoice date: 12/10/2026")
        .text(300, 356, "Total due")
        .text(420, 356, total)
        .text(40, 460, "Account name: " + payee.name)
        .text(40, 478, "Sort code: " + payee.sort_code)
        .text(40, 496, "Account number: " + payee.account)
        .save(path);
}

void statement(const fs::path& path) {
    const TextStyle mono{10, "Courier"};
    // Gives the x at which text must start to end at the column's right edge. Courier glyphs are
    // 0.6 of the font size wide, so 6.0 points at size 10: "100.00" has 6 characters, takes 36
    // points and starts at 504 to end at 540. A change of font or size in mono needs a new width
    // here.
    auto at = [&](double edge, const std::string& t) {
        return edge - 6.0 * static_cast<double>(t.size());
    };
    PdfBuilder pdf;
    // Headings and amounts share the right edges 390, 460 and 540, so an amount's position alone
    // says whether it was paid out, paid in or is a balance.
    pdf.page()
        .text(40, 50, "Northern Counties Bank")
        .text(40, 80, "Your statement 01 Sep 2026 to 30 Sep 2026")
        .text(40, 98, "Account name Brightwater Dental Practice")
        .text(40, 116, "Sort code 40-12-76   Account number 41098523")
        .text(40, 160, "Date", mono)
        .text(110, 160, "Description", mono)
        .text(at(390, "Paid out"), 160, "Paid out", mono)
        .text(at(460, "Paid in"), 160, "Paid in", mono)
        .text(at(540, "Balance"), 160, "Balance", mono)
        .text(110, 178, "Opening balance", mono)
        .text(at(540, "100.00"), 178, "100.00", mono)
        .text(40, 196, "05 Sep", mono)
        .text(110, 196, "PATIENT FEES", mono)
        .text(at(460, "50.00"), 196, "50.00", mono)
        .text(at(540, "150.00"), 196, "150.00", mono)
        .text(40, 214, "06 Sep", mono)
        .text(110, 214, "CARD PAYMENT", mono)
        .text(at(390, "20.00"), 214, "20.00", mono)
        .text(at(540, "130.00"), 214, "130.00", mono)
        .text(110, 232, "Closing balance", mono)
        .text(at(540, "130.00"), 232, "130.00", mono);
    pdf.save(path);
}

// Runs as the client of a temporary office, so the register key the
// checks make is this test's own keychain entry.
class EndToEnd : public ::testing::Test {
protected:
    // A skip here returns before the client is made, and GoogleTest then leaves out the test body,
    // so the tests may use m_client without asking whether it is set.
    void SetUp() override {
        if (no_secret_service())
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        // The name comes back in the "Client: Demo" line that commands print on standard error.
        m_client.emplace(corvane.home(), "Demo");
    }
    // Declared before corvane, which takes its path when built. Members are destroyed in reverse,
    // so the directory outlives both the process wrapper and the client.
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    // Optional because it can be built only after SetUp has found a Secret Service.
    std::optional<TemporaryClient> m_client;
};

TEST_F(EndToEnd, ImportReadExtractAndRun) {
    // The supplier's details confirmed by phone before any invoice came.
    ASSERT_EQ(corvane.run({"suppliers", "add", HARBOUR.name}).code, 0);
    // These details are what later invoices are compared with. Without this step a-invoice.pdf
    // could not come out as matching confirmed details.
    ConsoleResult trusted =
        corvane.run({"suppliers", "bank", HARBOUR.name, "--sort-code", HARBOUR.sort_code,
                     "--account", HARBOUR.account, "--method", "phone", "--by", "Sam Carter"});
    // Fatal, since the verdicts further down mean nothing if the details were not trusted.
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    EXPECT_EQ(trusted.out,
              "Added and trusted [1] sort code 08-99-99, account ending 4958 for "
              "Harbour Stationery Ltd.\n");

    fs::path pdfs = dir.path() / "pdfs";
    fs::create_directories(pdfs);
    // The letters at the front of the names fix the numbering: a-invoice.pdf becomes #1 and
    // b-invoice.pdf #2, and the checks below ask for them by those numbers.
    invoice(pdfs / "a-invoice.pdf", 4401, "120.00");
    // The same supplier asking to be paid somewhere new.
    invoice(pdfs / "b-invoice.pdf", 4402, "80.50", {HARBOUR.name, "10-79-99", "88837491"});
    statement(pdfs / "c-statement.pdf");
    // No password for this file is given to corvane in this test, so it stays counted as password
    // protected to the end.
    PdfBuilder()
        .page()
        .text(72, 100, "Secret invoice")
        .save(pdfs / "d-protected.pdf", Encryption{"open-sesame", "owner-pw"});
    std::string damaged = PdfBuilder().page().text(72, 100, "cut short").bytes();
    // A PDF keeps its trailer at the end, so the first third of the bytes still begins like a PDF
    // but has lost what a reader needs to find its objects.
    write_bytes(pdfs / "e-damaged.pdf", damaged.substr(0, damaged.size() / 3));

    // Stops after storing the files, so that reading and extracting can each be watched as a step
    // of its own.
    ConsoleResult imported = corvane.run({"import", "--no-extract", pdfs.string()});
    EXPECT_EQ(imported.code, 0) << imported.err;
    // All 5 count as imported, the protected and the damaged one too; it is parse that finds out
    // which can be read.
    EXPECT_NE(imported.out.find("Imported 5 file(s).\n"), std::string::npos) << imported.out;
    EXPECT_EQ(corvane.run({"runs"}).out, "No runs yet.\n") << "--no-extract records no run";

    // Files that cannot be read do not fail the command: the exit code stays 0 and the summary
    // accounts for all five, 3 read, 1 protected and 1 damaged.
    ConsoleResult parse = corvane.run({"parse"});
    EXPECT_EQ(parse.code, 0) << parse.err;
    EXPECT_NE(parse.out.find("Read 3 of 5 file(s), 3 page(s). 1 password protected, 1 damaged.\n"),
              std::string::npos)
        << parse.out;
    EXPECT_NE(parse.out.find("Some files are password protected. Save their password with "
                             "'corvane password add', then run 'corvane parse --retry'.\n"),
              std::string::npos);

    // Extract reads waiting files first when there are any. Parse has already tried them all, so a
    // "Read" line here would mean the failed ones were tried again unasked.
    ConsoleResult extract = corvane.run({"extract"});
    EXPECT_EQ(extract.code, 0) << extract.err;
    EXPECT_EQ(extract.out.find("Read "), std::string::npos) << "nothing was waiting to be read";
    // The two invoices are ready and the statement is the one to review. The invoice with changed
    // bank details counts as ready because it was read without doubt; whether to pay it is a
    // separate question for the checks.
    EXPECT_NE(
        extract.out.find("Extracted 3 document(s): 2 ready, 1 to review. 1 bank statement(s), "
                         "2 transaction(s).\n"),
        std::string::npos)
        << extract.out;
    EXPECT_NE(extract.out.find("Run 'corvane review' to check what the tool was not sure of.\n"),
              std::string::npos);
    // Both extract and run must end up giving this hint, so the text is kept once.
    const std::string see_checks = "Run 'corvane checks' to see what to look at before paying.\n";
    EXPECT_NE(extract.out.find(see_checks), std::string::npos) << extract.out;

    // A supplier the register has never heard of.
    invoice(dir.path() / "late.pdf", 4403, "19.99", {"Fenwick Print Co", "20-29-59", "63748472"});
    // Left unextracted so that the run below has exactly one PDF to read. It counts under "PDFs
    // read" but not under "PDFs collected", which covers email and folders.
    ConsoleResult late =
        corvane.run({"import", (dir.path() / "late.pdf").string(), "--no-extract"});
    EXPECT_EQ(late.code, 0);
    ConsoleResult run = corvane.run({"run"});
    EXPECT_EQ(run.code, 0) << run.err;
    // The match must cover the whole output. The opening group takes whatever comes before the
    // summary, newlines included, which "." alone would not match, and the last sentence must be
    // the very end. Run number, seconds and count of values are left open because they are not
    // what is tested.
    std::regex summary(
        "(.|\n)*\nRun \\d+ finished in \\d+ s\\.\n"
        "  Emails checked:    0\n"
        "  PDFs collected:    0 \\(0 from email, 0 from folders\\)\n"
        "  PDFs read:         1\n"
        "  Values extracted:  \\d+\n"
        "  Errors:            0\n"
        "  Waiting for review: 1\\. Run 'corvane review' to check them\\.\n"
        "No inboxes or watched folders are set up, so nothing new was collected\\. Add an inbox "
        "with 'corvane setup' or a folder with 'corvane folder add'\\.\n");
    EXPECT_TRUE(std::regex_match(run.out, summary)) << run.out;
    // As the pattern above ties the summary to the end of the output, the hint has to come before
    // it.
    EXPECT_NE(run.out.find(see_checks), std::string::npos) << run.out;

    // Neither the statement nor the files that could not be read are checked.
    ConsoleResult all = corvane.run({"checks", "--all"});
    EXPECT_EQ(all.code, 0) << all.err;
    // Sorted by how urgent the verdict is and not by number: the stop comes first, then the check,
    // then the clear one, giving 2, 6, 1.
    EXPECT_EQ(all.out,
              "#2 b-invoice.pdf from Harbour Stationery Ltd: STOP: Bank details changed\n"
              "#6 late.pdf: check: New supplier\n"
              "#1 a-invoice.pdf from Harbour Stationery Ltd: clear\n");
    // Without --all the clear invoice drops out and a closing hint is added.
    EXPECT_EQ(corvane.run({"checks"}).out,
              "#2 b-invoice.pdf from Harbour Stationery Ltd: STOP: Bank details changed\n"
              "#6 late.pdf: check: New supplier\n"
              "\n'corvane checks show NUMBER' explains one, and what to do.\n");
    // One call of checks show: the number asked for and the complete text expected back.
    struct Shown {
        const char* key;
        std::string out;
    };
    // Account numbers appear by their last four digits, 88837491 as 7491, while sort codes are
    // shown whole. The heading of #6 names no supplier because its sender is not in the register.
    const Shown shown[] = {
        {"2",
         "#2 b-invoice.pdf, from Harbour Stationery Ltd\n"
         "Stop: do not pay this yet.\n"
         "  STOP: Bank details changed. It asks to be paid to sort code 10-79-99, account ending "
         "7491, but the details you trust for Harbour Stationery Ltd are sort code 08-99-99, "
         "account ending 4958.\n"
         "Do not pay yet. Call the supplier on a phone number you already have, not one from "
         "this email or invoice, and confirm the bank details before paying.\n"},
        {"6",
         "#6 late.pdf\n"
         "Check before paying.\n"
         "  check: New supplier. This is the first invoice from this sender, who is not in the "
         "register. Confirm their bank details with them before paying them for the first "
         "time.\n"
         "Look into this before paying. If anything about it is unexpected, call the supplier on "
         "a number you already have.\n"},
        {"1",
         "#1 a-invoice.pdf, from Harbour Stationery Ltd\n"
         "Nothing unusual found: the bank details match the ones confirmed for Harbour "
         "Stationery Ltd. Automated checks can be wrong, so follow your normal payment "
         "checks.\n"},
    };
    for (const Shown& s : shown) {
        ConsoleResult r = corvane.run({"checks", "show", s.key});
        EXPECT_EQ(r.code, 0) << s.key << ": " << r.err;
        EXPECT_EQ(r.out, s.out) << s.key;
    }

    // The search starts partway through the line, so whatever names the statement before the
    // account is left open. Account 41098523 shows as 8523. Balances that agree do not lift the
    // need for review.
    ConsoleResult statements = corvane.run({"statements"});
    EXPECT_NE(
        statements.out.find(", account ending 8523, 01 Sep 2026 to 30 Sep 2026, 2 "
                            "transaction(s), balances agree, need review  (c-statement.pdf)\n"),
        std::string::npos)
        << statements.out;
    // The 6 PDFs are the five from the folder and late.pdf. The 4 read are parse's three and the
    // one the run read.
    ConsoleResult status = corvane.run({"status"});
    EXPECT_NE(status.out.find("\nPDFs:         6\n  read: 4\n  password protected: 1\n  damaged or "
                              "not readable: 1\n"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("\nLast run:     run, "), std::string::npos);
}

// Files made from PostScript or TeX print the hyphens of sort codes and
// references with other glyphs; each reads as a hyphen, and a VAT number
// printed below a sort code the reader cannot read is never taken for it.
TEST_F(EndToEnd, DashesPrintedForHyphens) {
    // Trusted first, so that a sort code read correctly gives a clear verdict and a misread one
    // cannot.
    ASSERT_EQ(corvane.run({"suppliers", "add", HARBOUR.name}).code, 0);
    ASSERT_EQ(corvane
                  .run({"suppliers", "bank", HARBOUR.name, "--sort-code", HARBOUR.sort_code,
                        "--account", HARBOUR.account, "--method", "phone", "--by", "Sam Carter"})
                  .code,
              0);
    const std::string clear = " from " + HARBOUR.name + ": clear";
    // One way of printing "-" and what should come of it. When hyphen is false the reference is
    // not looked at, only the verdict.
    struct Printing {
        const char* glyph;  // the glyph the font's encoding draws for "-"
        std::string verdict;
        bool hyphen;  // the reference reads whole
    };
    const Printing printings[] = {
        {"minus", clear, true},       // U+2212
        {"uni2010", clear, true},     // hyphen
        {"uni2011", clear, true},     // non-breaking hyphen
        {"figuredash", clear, true},  // U+2012
        // An em dash is no separator of a sort code: the set is not read,
        // and the VAT number's digits below are not read in its place.
        {"emdash", ": check: Could not read the bank details", false},
    };
    fs::path pdfs = dir.path() / "pdfs";
    fs::create_directories(pdfs);
    // The position in the table decides file name, reference and total, so each file is a
    // different invoice: the first is 1-minus.pdf with ACME-7780 and 120.00, the second
    // 2-uni2010.pdf with ACME-7781 and 121.00.
    for (std::size_t i = 0; i < std::size(printings); ++i) {
        // Swaps the glyph for "-" alone. The style is given to the reference and the sort code,
        // while the VAT number keeps its ordinary hyphens and so stays the easier one to read.
        const TextStyle dashed{.glyphs = {{'-', printings[i].glyph}}};
        // The VAT number has the shape of a sort code, three pairs of digits, and stands between
        // the real sort code and the account number. That makes it the likeliest wrong answer when
        // the sort code cannot be read.
        PdfBuilder()
            .page()
            .text(40, 60, HARBOUR.name, {16, "Helvetica-Bold"})
            .text(360, 140, "Invoice number: ACME-778" + std::to_string(i), dashed)
            .text(360, 158, "Invoice date: 12/10/2026")
            .text(300, 356, "Total due")
            .text(420, 356, "12" + std::to_string(i) + ".00")
            .text(40, 460, "Account name: " + HARBOUR.name)
            .text(40, 478, "Sort code: " + HARBOUR.sort_code, dashed)
            .text(40, 496, "VAT number: 65-43-21")
            .text(40, 514, "Account number: " + HARBOUR.account)
            .save(pdfs / fmt::format("{}-{}.pdf", i + 1, printings[i].glyph));
    }
    // Without --no-extract the import also reads, extracts and checks, so the verdicts can be
    // asked for straight away.
    ConsoleResult imported = corvane.run({"import", pdfs.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;

    ConsoleResult all = corvane.run({"checks", "--all"});
    for (std::size_t i = 0; i < std::size(printings); ++i) {
        const std::string number = std::to_string(i + 1);
        // For the first row this gives "#1 1-minus.pdf from Harbour Stationery Ltd: clear". The
        // newline at the end makes sure nothing follows the verdict.
        const std::string line =
            fmt::format("#{0} {0}-{1}.pdf{2}\n", number, printings[i].glyph, printings[i].verdict);
        EXPECT_NE(all.out.find(line), std::string::npos) << line << all.out;
        if (!printings[i].hyphen)
            continue;
        ConsoleResult shown = corvane.run({"review", "show", number});
        // The spaces on both sides make sure the reference stands alone, with nothing joined to
        // it.
        EXPECT_NE(shown.out.find(" ACME-778" + std::to_string(i) + " "), std::string::npos)
            << printings[i].glyph << ": " << shown.out;
    }
}

// Here the invoice is extraction 1 and the statement extraction 2, and the commands below address
// them by those numbers.
TEST_F(EndToEnd, ReviewChangesAStoredExtraction) {
    fs::path pdfs = dir.path() / "pdfs";
    fs::create_directories(pdfs);
    invoice(pdfs / "a-invoice.pdf", 4401, "120.00");
    statement(pdfs / "c-statement.pdf");
    ConsoleResult imported = corvane.run({"import", pdfs.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;
    const std::string client = "Client: Demo\n";

    // The invoice was read without doubt and is not listed.
    ConsoleResult listed = corvane.run({"review"});
    EXPECT_EQ(listed.out,
              "1 document(s) need review:\n\n"
              "  #2  c-statement.pdf  (Bank statement (any bank))\n"
              "      The bank has no template of its own, so check it once.\n\n"
              "See one in full with 'corvane review show NUMBER'.\n");
    // Under a console that cannot show "£" the statement still shows, with "?".
    corvane.env()["LANG"] = "C";
    ConsoleResult plain = corvane.run({"review", "show", "2"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    EXPECT_NE(plain.out.find("Opening:   ?100.00\n"), std::string::npos) << plain.out;
    // The environment stays set for every later run of this fixture, so the UTF-8 setting is put
    // back.
    corvane.env()["LANG"] = "C.UTF-8";

    // One command with its exit code and a text its standard output must contain.
    struct Change {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    // A credit note's negative total is a value; "" clears it, and a
    // required value left empty needs review again.
    const Change changes[] = {
        {{"review", "set", "1", "total", "-12.50"}, 0, "Saved. Extraction 1 is now approved.\n"},
        {{"review", "show", "1"}, 0, "  total           -12.50  confidence 1.00\n"},
        {{"review", "set", "1", "total", ""}, 0, "Saved. Extraction 1 is now need review.\n"},
        {{"review", "set", "1", "no_such_field", "1"}, 2, ""},
        {{"review", "set", "1", "total", "twelve pounds"}, 2, ""},
        {{"review", "set", "2", "opening_balance", "5.00"}, 2, ""},
        {{"review", "set", "9", "total", "1.00"}, 2, ""},
        {{"review", "approve", "1"}, 0, "Approved extraction 1, a-invoice.pdf.\n"},
    };
    // The rows run in order and build on each other: the show in the second row sees the total set
    // by the first, and the approval at the end settles what the rows before it left open.
    for (const Change& c : changes) {
        ConsoleResult r = corvane.run(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1] << " " << c.args[2] << ": " << r.err;
        // An empty text is found in any output, so a row that gives none is judged by its exit
        // code and standard error.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // A refusal adds its error after the client line. A change that succeeds must print the
        // client line and nothing more, so a warning about the payment check would fail here.
        if (c.code == 2)
            EXPECT_TRUE(r.err.starts_with(client + "Error: ")) << r.err;
        else
            EXPECT_EQ(r.err, client) << "the check was brought up to date quietly";
    }

    // While another process holds the run lock the change is kept and the
    // check waits for its next look.
    {
        // Taken by the test's own process, on the same home the corvane command uses. The braces
        // end the hold before the commands that follow.
        core::HeldLock busy = core::hold(core::Home(m_client->home()), "run");
        // The exit code is still 0: the dismissal is stored, and the delayed check is reported on
        // standard error only.
        ConsoleResult dismissed = corvane.run({"review", "dismiss", "2"});
        EXPECT_EQ(dismissed.code, 0) << dismissed.err;
        EXPECT_EQ(dismissed.out,
                  "Dismissed extraction 2, c-statement.pdf. It will not be exported.\n");
        EXPECT_TRUE(dismissed.err.starts_with(client + "The payment check is not updated yet: "))
            << dismissed.err;
    }
    // Extraction 1 was approved in the table and 2 is dismissed, so the list is empty, which also
    // shows that the dismissal made under the lock was kept.
    EXPECT_EQ(corvane.run({"review"}).out, "Nothing needs review.\n");
    EXPECT_NE(corvane.run({"review", "show", "2"}).out.find("Status:    dismissed\n"),
              std::string::npos);
    EXPECT_NE(corvane.run({"review", "show", "1"}).out.find("Status:    approved\n"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::test
