/*
 * Takes payment run files from raw bytes to a stored verdict. The plain tests cover the early
 * stages: bytes become UTF-8 text, text becomes a table of known columns, and cells become pence
 * and comparable names. The database tests then pass whole files to check(), which matches payment
 * lines to suppliers seeded by the fixture, and read the result back through runs() and
 * run_rows(). Those tests share the Acme, Gamma, Delta and Epsilon records, so a change to the
 * seeding shifts verdicts in several of them.
 */
#include "quilden/payments.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quilden/modulus.hpp"
#include "quilden/register.hpp"
#include "quilden/register_fixture.hpp"
#include "support/sentences.hpp"
#include "support/temp_dir.hpp"

namespace corvane::quilden::payments {
namespace {

using test::DE_IBAN;
using test::GB_IBAN;

// Turns a refusal into its message, so that a test compares the exact sentence a user would see.
// Another exception type is not caught here and fails the test by itself, while a body that
// returns normally yields "accepted", which matches none of the expected sentences.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const PaymentFileError& e) {
        return e.what();
    }
    return "accepted";
}

using Columns = std::vector<std::pair<std::string, std::string>>;

TEST(PaymentTable, ColumnsAndLines) {
    // Semicolons, the heading on the third record: the first line is 4.
    Table t = find_table(
        "Payment run\nMay\nName;Payee;Beneficiary Bank Sort Code;Account No;Amount\n"
        "Acme;x;60-16-13;31926819;10.00\n");
    // Columns compares as an ordered vector, so the order of the pairs is tested as well: it is
    // not the file's order, since Amount stands before the sort code. "Name" is taken as the payee
    // even though a "Payee" column follows it, which is why the payee below is "Acme" and not "x".
    EXPECT_EQ(t.columns, (Columns{{"payee", "Name"},
                                  {"account_number", "Account No"},
                                  {"amount", "Amount"},
                                  {"sort_code", "Beneficiary Bank Sort Code"}}));
    ASSERT_EQ(t.lines.size(), 1u);
    // Rows are numbered by record from 1 over the whole file, titles and heading included, so that
    // a message can point to the record a person sees in a spreadsheet.
    EXPECT_EQ(t.lines[0].row, 4);
    EXPECT_EQ(t.lines[0].value("payee"), "Acme");
    EXPECT_EQ(t.lines[0].value("sort_code"), "60-16-13");
    // A field with no column in this file reads as empty text, so callers need not ask first
    // whether the column exists.
    EXPECT_EQ(t.lines[0].value("reference"), "");

    // An IBAN alone makes a payment run; an account number alone does not.
    EXPECT_EQ(find_table("IBAN,Amount\n" + std::string(DE_IBAN) + ",1\n").lines.size(), 1u);
    // Without a sort code the account number does not say where to pay, so the heading is not
    // accepted as a payment table.
    EXPECT_EQ(refusal([] { find_table("Payee,Account number,Amount\nA,31926819,1\n"); }),
              NO_TABLE_SAID);
    // The heading is good here, but both records hold nothing except separators and spaces. That
    // gives a different refusal from a file with no table at all.
    EXPECT_EQ(refusal([] { find_table("Payee,IBAN\n,\n \n"); }), NO_PAYMENTS_SAID);
    EXPECT_EQ(refusal([] { find_table("IBAN\n\"x\n"); }),
              "The file could not be read as CSV: a quoted cell is not closed");

    // Blank records keep their numbers, with LF and with CRLF.
    for (const char* end : {"\n", "\r\n"}) {
        std::string e(end);
        // The records are 1 heading, 2 blank, 3 "a", 4 a comma between spaces, 5 blank and 6 "b".
        // Record 4 is dropped like the blank ones but still counted, which leaves rows 3 and 6. A
        // CRLF counted as two line ends would give higher numbers.
        Table blanks = find_table("IBAN" + e + e + "a" + e + " , " + e + e + "b" + e);
        ASSERT_EQ(blanks.lines.size(), 2u) << end;
        EXPECT_EQ(blanks.lines[0].row, 3);
        EXPECT_EQ(blanks.lines[1].row, 6);
    }

    std::string run = "IBAN\n";
    // Fills the run to exactly 5000 payments, the largest number accepted. The heading does not
    // count towards it, and one more line refuses the whole file instead of cutting it short.
    for (int i = 0; i < 5000; ++i)
        run += "x\n";
    EXPECT_EQ(find_table(run).lines.size(), 5000u);
    EXPECT_EQ(refusal([&] { find_table(run + "x\n"); }), TOO_MANY_SAID);
}

// Bank layouts whose headings hold two fields' names: the name that ends
// the heading names its column.
TEST(PaymentTable, ColumnsOfBanksOwnLayouts) {
    // The file text holds a heading and one payment, because a table without payments would be
    // refused before its columns could be compared.
    struct Case {
        const char* layout;
        const char* file;
        Columns columns;
    };
    // "Beneficiary Account Name" holds both "Account" and "Name" and must become the payee, or the
    // account number could be read from the wrong column. Payment Date and Transaction Code match
    // no field and are left out of the result.
    const Case cases[] = {
        {"NatWest and RBS Autopay",
         "Beneficiary Reference,Beneficiary Account Name,Beneficiary Account Number,"
         "Beneficiary Sort Code,Payment Date,Transaction Code,Amount\n"
         "INV 1001,ACME SUPPLIES,31926819,601613,01/05/2026,99,10.00\n",
         {{"sort_code", "Beneficiary Sort Code"},
          {"account_number", "Beneficiary Account Number"},
          {"amount", "Amount"},
          {"reference", "Beneficiary Reference"},
          {"payee", "Beneficiary Account Name"}}},
        {"a Bacs file's destination columns",
         "Destination Sort Code,Destination Account Number,Destination Account Name,"
         "Payment Reference,Amount\n"
         "601613,31926819,ACME SUPPLIES,INV 1001,10.00\n",
         {{"amount", "Amount"},
          {"reference", "Payment Reference"},
          {"sort_code", "Destination Sort Code"},
          {"account_number", "Destination Account Number"},
          {"payee", "Destination Account Name"}}},
    };
    for (const Case& c : cases) {
        Table t = find_table(c.file);
        EXPECT_EQ(t.columns, c.columns) << c.layout;
    }
}

TEST(PaymentTable, AmountsAndNames) {
    // Half pennies round to the even penny: 1,234.565 is 123456.5 pence and gives 123456, while
    // 1234.575 is 123457.5 and gives 123458. A currency code is accepted after the number but not
    // before it, and an exponent is read, so 1e2 is 100 pounds. The pound sign's literal is split
    // because a hex escape would otherwise swallow the digit that follows it.
    struct Case {
        const char* cell;
        std::optional<int64_t> pence;
    } cases[] = {
        {"\xC2\xA3"
         "1,234.565",
         123456},
        {"1234.575", 123458},
        {"-50.00", -5000},  // a refund keeps its sign
        {"12 GBP", 1200},
        {"gbp 12", std::nullopt},
        {"1e2", 10000},
        {"1e999999", std::nullopt},
        {"NaN", std::nullopt},
        {"Infinity", std::nullopt},
        {"(50.00)", std::nullopt},
        {"99999999999999999.99", std::nullopt},  // beyond 64-bit pence
        {"", std::nullopt},
        {" \xC2\xA3 ", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(amount_in_pence(c.cell), c.pence) << c.cell;

    // Names are reduced to lower-case letters without spaces, with "&" read as "and" and company
    // endings such as Ltd, Limited and Co dropped. A name made up of such words alone, like "UK
    // Co", comes out empty, so callers must be ready for a name with nothing left to match.
    EXPECT_EQ(plain_name("Acme Supplies Ltd"), "acmesupplies");
    EXPECT_EQ(plain_name("A & B Co. Limited"), "aandb");
    EXPECT_EQ(plain_name("UK Co"), "");
    // Headings keep the space between words, unlike names; the star and outer spaces go, and the
    // underscore becomes a space.
    EXPECT_EQ(plain_heading(" *Sort_Code "), "sort code");
    // Bank files carry plain letters only: accents fold to their letters.
    EXPECT_EQ(plain_name("Café Noir Ltd"), plain_name("CAFE NOIR LTD"));
    EXPECT_EQ(plain_heading("Référence"), "reference");
}

TEST(PaymentFile, Reading) {
    test::TempDir dir;
    EXPECT_EQ(refusal([&] { read_file(dir.path() / "none.csv"); }),
              "none.csv could not be opened: No such file or directory");
    // A pipe with no writer would block an ordinary open for reading, so a reader that did not
    // turn it away would hang this test instead of failing it.
    std::filesystem::path fifo = dir.path() / "pipe.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal([&] { read_file(fifo); }),
              "pipe.csv could not be opened: it is not a regular file");
    auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream(dir.path() / name, std::ios::binary) << bytes;
        return dir.path() / name;
    };
    // One byte over the limit, the smallest size that must be refused.
    EXPECT_EQ(refusal([&] { read_file(write("big.csv", std::string(FILE_LIMIT + 1, 'a'))); }),
              "big.csv is larger than a payment run file would be, so it was not read.");
    // Byte 0x81 is not valid UTF-8 by itself and has no character in Windows-1252 either, so
    // neither reading of the file works.
    EXPECT_EQ(refusal([&] { read_file(write("bad.csv", "IBAN\n\x81\n")); }),
              "bad.csv is not a CSV file.");
    // The byte order mark is removed, and the lone 0xA3, invalid as UTF-8, is read as a
    // single-byte pound sign and returned in its two-byte UTF-8 form. The mark at the start
    // therefore does not force the rest to be read as UTF-8.
    EXPECT_EQ(read_file(write("cp.csv", "\xEF\xBB\xBFPayee\n\xA3")), "Payee\n\xC2\xA3");
}

// ---- checking runs on each database ----

class PaymentRunCheck : public test::RegisterTest {
protected:
    // The base SetUp can skip or fail, and neither stops this function by itself, hence the return
    // before the sessions are used. Acme ends with a verified set, Gamma with nothing but a
    // retired one, and Delta and Epsilon with the same IBAN.
    void SetUp() override {
        test::RegisterTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        acme = add_supplier(sessions(), seal(), "Acme Supplies Ltd", "t");
        int64_t set = add_bank_details(sessions(), seal(), acme, test::pair_details(), "t");
        verify(sessions(), seal(), set, verification("phone", "2026-01-02", "Sam"), "t");
        gamma = add_supplier(sessions(), seal(), "Gamma", "t");
        int64_t old = add_bank_details(sessions(), seal(), gamma,
                                       test::pair_details("089999", "66374958"), "t");
        retire(sessions(), seal(), old, "t", "moved");
        // One account two suppliers are paid into.
        int64_t delta = add_supplier(sessions(), seal(), "Delta", "t");
        int64_t epsilon = add_supplier(sessions(), seal(), "Epsilon", "t");
        add_bank_details(sessions(), seal(), delta, bank_details({.iban = DE_IBAN}), "t");
        add_bank_details(sessions(), seal(), epsilon, bank_details({.iban = DE_IBAN}), "t", TYPED,
                         std::nullopt, true);
    }
    // Finds a result by its record number, not its index, since the first payment is row 2. The
    // reference points into the run, which must outlive it. A missing row throws, because there is
    // nothing valid to refer to.
    const RowCheck& line(const RunCheck& run, int row) {
        for (const RowCheck& r : run.rows) {
            if (r.row == row)
                return r;
        }
        throw std::out_of_range("no such row");
    }
    // Keeps the order of the alerts, so comparing the kinds also tests which alert comes first.
    static std::vector<std::string> kinds(const RowCheck& r) {
        std::vector<std::string> out;
        for (const Alert& a : r.alerts)
            out.push_back(a.kind);
        return out;
    }
    int64_t acme = 0;
    int64_t gamma = 0;
};

TEST_P(PaymentRunCheck, EachLineAgainstTheRegister) {
    // 089999 66374959 fails the banks' own check.
    ASSERT_EQ(check_details(test::pair_details("089999", "66374959")), FAIL);
    // The numbers beside the lines are the rows passed to line(). Row 2 also hides a control
    // character in its reference, which must be gone from the result while the space after it
    // stays.
    const std::string file =
        "Payee,Sort code,Account number,IBAN,BIC,Amount,Reference\n"
        "ACME SUPPLI,601613,31926819,,,-50.00,Refund\x01 May\n"  // 2
        "ACME,401613,11111116,,,12 GBP,\n"                       // 3
        "Someone,089999,66374958,,,1,\n"                         // 4
        "Nobody,,," +
        std::string(DE_IBAN) +
        ",,1,\n"                                                          // 5
        "Acme Supplies Ltd,601613,31926819,NL91ABNA0417164300,,1,\n"      // 6
        "Acme Supplies Ltd,601613,31926819,,NOTABIC!,1,\n"                // 7
        "Acme Supplies Ltd,601613,31926819,GB82WEST12345698765432,,1,\n"  // 8
        ",089999,66374959,,,1,\n";                                        // 9
    auto [id, run] = check(sessions(), seal(), "run.csv", file, "tester");

    // The payee is cut short, as bank files may do: "acmesuppli" begins "acmesupplies", so it
    // still names Acme. The account number is shown by its last four digits only.
    const RowCheck& clear = line(run, 2);
    EXPECT_EQ(clear.verdict, store::Verdict::clear);
    EXPECT_EQ(clear.supplier, "Acme Supplies Ltd");
    EXPECT_EQ(clear.amount, -5000);
    EXPECT_EQ(clear.reference, "Refund May");
    EXPECT_EQ(clear.shown, "sort code 60-16-13, account ending 6819");

    // A short payee names nobody; unknown details: one new_supplier alert.
    const RowCheck& unknown = line(run, 3);
    // "acme" begins Acme's plain name too, but is too short to count as a match, so the supplier
    // stays empty.
    EXPECT_EQ(unknown.amount, 1200);
    EXPECT_FALSE(unknown.supplier);
    ASSERT_GE(unknown.alerts.size(), 1u);
    EXPECT_EQ(unknown.alerts[0],
              (Alert{"new_supplier", store::Verdict::check, "Payee not in the register",
                     "ACME is not in the register, and nor are these bank details. Confirm them "
                     "with the payee on a number you already have before paying them for the first "
                     "time."}));
    EXPECT_EQ(unknown.verdict, store::Verdict::check);

    // Details only a retired set holds: checked against that supplier.
    EXPECT_EQ(line(run, 4).supplier, "Gamma");
    EXPECT_EQ(line(run, 4).verdict, store::Verdict::stop);
    EXPECT_EQ(kinds(line(run, 4)), (std::vector<std::string>{"retired"}));

    // Held for two suppliers: the sentence says so.
    ASSERT_EQ(line(run, 5).alerts.size(), 1u);
    EXPECT_EQ(line(run, 5).alerts[0].explanation,
              "Nobody is not in the register, and these bank details are held for Delta, Epsilon. "
              "Confirm them with the payee on a number you already have before paying.");

    // The verified pair with an IBAN the register does not know is not clear.
    EXPECT_NE(line(run, 6).verdict, store::Verdict::clear);
    EXPECT_FALSE(line(run, 6).alerts.empty());
    EXPECT_EQ(line(run, 6).supplier, "Acme Supplies Ltd");

    // Details that cannot be paid to: one stop alert, nothing else.
    for (int row : {7, 8}) {
        const RowCheck& bad = line(run, row);
        EXPECT_EQ(bad.verdict, store::Verdict::stop) << row;
        EXPECT_EQ(bad.shown, "");
        EXPECT_FALSE(bad.supplier_id);
        ASSERT_EQ(bad.alerts.size(), 1u);
        EXPECT_EQ(bad.alerts[0].title, "Not valid bank details");
        EXPECT_TRUE(
            bad.alerts[0].explanation.starts_with("The details on this line cannot be paid to: "));
    }
    EXPECT_NE(line(run, 8).alerts[0].explanation.find(
                  "The IBAN holds a different sort code or account number from the ones given."),
              std::string::npos);

    // The modulus check's alert comes last.
    EXPECT_EQ(kinds(line(run, 9)), (std::vector<std::string>{"new_supplier", "bank_check"}));
    EXPECT_TRUE(line(run, 9).alerts[0].explanation.starts_with("This payee is not"));
    EXPECT_EQ(line(run, 9).alerts[1].title, "Details fail the bank check");

    // What was kept.
    std::vector<StoredRun> kept = runs(sessions());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, id);
    EXPECT_EQ(kept[0].file_name, "run.csv");
    EXPECT_EQ(kept[0].checked_by, "tester");
    EXPECT_EQ(kept[0].stops, run.stops());
    EXPECT_EQ(kept[0].checks, run.checks());
    EXPECT_EQ(actions().back(), "payment run checked");

    // Renaming after the check shows what is stored: the supplier's name is looked up when the
    // rows are read, so the new name appears, while the amount and the alerts stay as they were at
    // the time of the check.
    rename(sessions(), seal(), acme, "Acme Supplies", "t");
    auto stored = run_rows(sessions(), id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->second.size(), run.rows.size());
    EXPECT_EQ(stored->second[0].supplier, "Acme Supplies");
    EXPECT_EQ(stored->second[0].amount, -5000);
    for (std::size_t i = 0; i < run.rows.size(); ++i)
        EXPECT_EQ(stored->second[i].alerts, run.rows[i].alerts) << i;
    // An id that was never given out returns an empty optional, not a run without rows.
    EXPECT_FALSE(run_rows(sessions(), id + 1));
}

TEST_P(PaymentRunCheck, ABanksOwnLayoutAndPlainLettersKeepTheirStops) {
    int64_t cafe = add_supplier(sessions(), seal(), "Café Noir Ltd", "t");
    int64_t set =
        add_bank_details(sessions(), seal(), cafe, test::pair_details("401613", "11111116"), "t");
    verify(sessions(), seal(), set, verification("phone", "2026-01-02", "Sam"), "t");
    // NatWest's Autopay columns; bank files write names in plain capitals.
    const std::string file =
        "Beneficiary Reference,Beneficiary Account Name,Beneficiary Account Number,"
        "Beneficiary Sort Code,Payment Date,Transaction Code,Amount\n"
        "INV 1001,CAFE NOIR LTD,63748472,202959,01/05/2026,99,10.00\n"       // 2: changed
        "INV 1002,ACME SUPPLIES LTD,11111116,401613,01/05/2026,99,20.00\n"   // 3: Café's
        "INV 1003,ACME SUPPLIES LTD,31926819,601613,01/05/2026,99,30.00\n";  // 4: its own
    // Row 2 depends on accents being folded: without the name match it would be an unknown payee
    // with unknown details, which the test above shows is a check and not a stop. Row 3 pairs one
    // supplier's name with another's account, and row 4 shows that the same payee with its own
    // account stays clear.
    auto [id, run] = check(sessions(), seal(), "autopay.csv", file, "t");
    EXPECT_EQ(line(run, 2).supplier, "Café Noir Ltd");
    EXPECT_EQ(line(run, 2).reference, "INV 1001");
    EXPECT_EQ(line(run, 2).verdict, store::Verdict::stop);
    EXPECT_EQ(line(run, 3).supplier, "Acme Supplies Ltd");
    EXPECT_EQ(line(run, 3).verdict, store::Verdict::stop);
    EXPECT_EQ(line(run, 4).verdict, store::Verdict::clear);
    (void)id;
}

TEST_P(PaymentRunCheck, NamesMatchOnlyWhenOneSupplierFits) {
    // This second supplier makes the cut-short name ambiguous; with Acme Supplies Ltd alone, the
    // same payee text is matched by name.
    add_supplier(sessions(), seal(), "Acme Supplies Group", "t");
    auto [id, run] = check(sessions(), seal(), "run.csv",
                           "Payee,IBAN\nACME SUPPLI," + std::string(GB_IBAN) + "\n", "t");
    // Both plain names begin with the payee's: no match by name, so the one
    // holder of the details is the supplier.
    EXPECT_EQ(run.rows.at(0).supplier, "Acme Supplies Ltd");
    (void)id;
}

// Renaming the audit table makes the check fail when it writes its entry, so the run and its rows
// must be rolled back with it. Each rename has its own block, which ends that session before other
// code opens one.
TEST_P(PaymentRunCheck, AFailureBeforeTheCommitKeepsNothing) {
    std::size_t entries = actions().size();
    {
        store::Session s = sessions()();
        s.execute("ALTER TABLE {audit_log} RENAME TO {audit_gone}");
        s.commit();
    }
    // An EXPECT, not an ASSERT, so that the test goes on to restore the table name even if nothing
    // is thrown. The last check reads the audit entries and needs the table back.
    EXPECT_ANY_THROW(
        check(sessions(), seal(), "run.csv", "Payee,IBAN\nX," + std::string(GB_IBAN) + "\n", "t"));
    {
        store::Session s = sessions()();
        s.execute("ALTER TABLE {audit_gone} RENAME TO {audit_log}");
        s.commit();
    }
    EXPECT_EQ(rows("payment_runs"), 0);
    EXPECT_EQ(rows("payment_run_rows"), 0);
    EXPECT_EQ(actions().size(), entries);
}

// Runs the fixture's tests once for each database backend, with the backend's name in the test
// name.
INSTANTIATE_TEST_SUITE_P(Databases, PaymentRunCheck, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden::payments
