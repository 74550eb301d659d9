/*
 * Checks how a CSV list of suppliers becomes rows, and how those rows are previewed and imported.
 * Reading finds the heading line, matches columns by their words and then checks the rows, and one
 * bad row refuses the whole file. The import tests read text the same way and hand the result to
 * preview or import_rows, on a register set up for each database backend. Preview and import have
 * to agree on what is new, known, confirmed or held, so several tests run both on the same text.
 */
#include "quilden/supplier_file.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quilden/approval.hpp"
#include "quilden/register_fixture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::quilden {
namespace {

using test::ACCOUNT;
using test::DE_IBAN;
using test::GB_IBAN;
using test::refusal;
using test::SORT_CODE;

// The name passed here turns up in the refusals that concern the file as a whole, so they speak of
// list.csv although no such file exists.
SupplierFile read_text(const std::string& text) {
    return read_supplier_bytes("list.csv", text);
}
std::string refusal_of(const std::string& text) {
    return refusal([&] { read_text(text); });
}

using Columns = std::vector<std::pair<std::string, std::string>>;

// A capital after a small letter or a digit starts a new word, and so does the last capital of a
// run when a small letter follows: VATNumber splits before the N, while IBAN2Go keeps its 2 with
// the letters before it. Punctuation counts as space, and space at the ends is dropped.
TEST(SupplierFileHeadings, PlainWords) {
    struct Case {
        const char* heading;
        const char* plain;
    } cases[] = {
        {"BankAccountNumber", "bank account number"},
        {"*Sort_Code", "sort code"},
        {"VATNumber", "vat number"},
        {"sort code", "sort code"},
        {"  Supplier Name (required) ", "supplier name required"},
        {"IBAN2Go", "iban2 go"},
        {"E-mail", "e mail"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain_words(c.heading), c.plain) << c.heading;
}

TEST(SupplierFileHeadings, ColumnsFoundAndLeftAlone) {
    SupplierFile f = read_text(
        "Supplier Name (required),BankAccountNumber,*Sort_Code,Notes,Email\n"
        "Acme Ltd,31926819,60-16-13,x,accounts@acme.co.uk\n");
    // Each pair holds the field and then the heading exactly as the file wrote it, in the file's
    // order. A heading that matches no field goes to ignored and is not an error.
    EXPECT_EQ(f.columns, (Columns{{"supplier", "Supplier Name (required)"},
                                  {"account_number", "BankAccountNumber"},
                                  {"sort_code", "*Sort_Code"},
                                  {"emails", "Email"}}));
    ASSERT_EQ(f.rows.size(), 1u);
    EXPECT_EQ(f.rows[0].name, "Acme Ltd");
    EXPECT_EQ(f.rows[0].domains, (std::vector<std::string>{"acme.co.uk"}));
    EXPECT_EQ(f.rows[0].details, test::pair_details());
    EXPECT_EQ(f.ignored, (std::vector<std::string>{"Notes"}));
}

TEST(SupplierFileRead, RowsAndTheirChecks) {
    // The heading line is the third record; rows are numbered from 4.
    SupplierFile f = read_text(
        "Our suppliers\n"
        "Printed 1 May\n"
        "Supplier;Account number;Sort code;VAT;Email;Domains;IBAN\n"
        "Acme Ltd;60-16-13 31926819;;n/a;bob@gmail.com, <ap@Acme.com>, nobody;acme.co.uk;\n"
        ";;;;;;\n"
        "Beta\x01Ltd;60161331926819;;gb 123 4567 89;;;\n"
        "Gamma;;;;;;" +
        std::string(DE_IBAN) + "\n");
    ASSERT_EQ(f.rows.size(), 3u);
    EXPECT_EQ(f.rows[0].number, 4u);
    // The Domains column comes first, then the addresses. Of those, gmail.com is left out because
    // unrelated suppliers can share a public mail service, Acme.com is put in small letters, and
    // nobody has no domain to take.
    EXPECT_EQ(f.rows[0].domains, (std::vector<std::string>{"acme.co.uk", "acme.com"}));
    EXPECT_EQ(f.rows[0].vat_number, "");
    // The sort code cell is empty and both numbers stand in the account number cell, where they
    // are split into six digits and eight. Row 6 has them with no separator: 60161331926819 gives
    // 601613 and 31926819.
    EXPECT_EQ(f.rows[0].details, test::pair_details());
    // Record 5 has only empty cells, so it makes no row, but it still counts and Beta keeps the
    // number 6.
    EXPECT_EQ(f.rows[1].number, 6u);
    EXPECT_EQ(f.rows[1].name, "Beta Ltd");
    EXPECT_EQ(f.rows[1].details, test::pair_details());
    EXPECT_EQ(f.rows[1].vat_number, "GB123456789");
    EXPECT_EQ(f.rows[2].details->iban, DE_IBAN);
    // A German IBAN contains no UK sort code and account number, so no pair can be taken from it.
    EXPECT_FALSE(f.rows[2].details->has_uk());

    // Only a Payee column: it names the supplier.
    SupplierFile payees = read_text("Payee,Sort code,Account number\nAcme,601613,31926819\n");
    EXPECT_EQ(payees.rows.at(0).name, "Acme");
    // The same cell also stays the payee name of the bank details, so one column fills two fields.
    EXPECT_EQ(payees.rows.at(0).details->payee_name, "Acme");

    // Rows that say how they were confirmed.
    SupplierFile verified = read_text(
        "Supplier,Sort code,Account number,Verified method,Verified on,Verified by\n"
        "Acme,601613,31926819,phone,2026-01-02,Sam\n");
    EXPECT_EQ(verified.rows.at(0).verified->by, "Sam");
}

// Xero's contacts export: the sort code and account number in one
// BankAccountNumber cell, however they were typed, or an IBAN typed there.
TEST(SupplierFileRead, AXeroContactsExport) {
    // In a joined cell the last eight digits are the account number and the rest is the sort code,
    // whatever separates them. So 6161331926819 leaves 61613, five digits, and gets the same hint
    // about a dropped 0 as a cell of its own would.
    const std::string head =
        "*ContactName,EmailAddress,AccountNumber,BankAccountName,BankAccountNumber,TaxNumber\n";
    struct Case {
        const char* typed;
        BankDetails details;
    };
    const Case cases[] = {
        {"60-16-13 31926819", test::pair_details()},
        {"60.16.13 31926819", test::pair_details()},
        {"60/16/13/31926819", test::pair_details()},
        {"60\u201316\u201313 31926819", test::pair_details()},
        {"601613 - 31926819", test::pair_details()},
        {DE_IBAN, bank_details({.iban = DE_IBAN})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        SupplierFile f =
            read_text(head + "Acme,ap@acme.com,ACME01,," + std::string(c.typed) + ",\n");
        ASSERT_EQ(f.rows.size(), 1u);
        EXPECT_EQ(f.rows[0].details, c.details);
    }
    // The customer's own account number is not a bank detail.
    SupplierFile f = read_text(head + "Acme,,12345678,,60-16-13 31926819,\n");
    // 12345678 has the length of a real account number, so taking it from the wrong column would
    // not be caught by a check of its form.
    EXPECT_EQ(f.rows.at(0).details, test::pair_details());
    // A sort code that lost its 0 in a spreadsheet, in the one cell too.
    EXPECT_EQ(refusal_of(head + "Acme,,,,6161331926819,\n" + "Beta,,,,6-16-13 31926819,\n"),
              "Nothing was imported. Row 2: '61613' has five digits, so a spreadsheet may have "
              "dropped the 0 it starts with. Row 3: '61613' has five digits, so a spreadsheet may "
              "have dropped the 0 it starts with.");
}

TEST(SupplierFileRead, BadRowsNamed) {
    // Each case puts one bad row straight below the heading, hence Row 2. Five digits get the hint
    // about a dropped 0, while four, as in 6016, are simply not a sort code. A row without a name
    // is refused only because it holds other values; an entirely empty one is passed over.
    const std::string head =
        "Supplier,Sort code,Account number,Verified method,Verified on,Verified by,Domains\n";
    struct Case {
        const char* rule;
        std::string row;
        std::string said;
    } cases[] = {
        {"five-digit sort code", "Acme,01613,31926819,,,,",
         "Row 2: '01613' has five digits, so a spreadsheet may have dropped the 0 it starts with."},
        {"verified without who", "Acme,601613,31926819,phone,2026-01-02,,",
         "Row 2: To mark details as verified, give how, when and by whom."},
        {"verified without details", "Acme,,,phone,2026-01-02,Sam,",
         "Row 2: It says how bank details were verified but gives none."},
        {"a bad domain", "Acme,,,,,,a_b.com",
         "Row 2: 'a_b.com' is not an email domain, such as acme-supplies.co.uk."},
        {"bad bank details", "Acme,6016,31926819,,,,",
         "Row 2: '6016' is not a sort code. A sort code is six digits, such as 12-34-56."},
        {"no name, but other values", ",601613,31926819,,,,", "Row 2: A supplier needs a name."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(refusal_of(head + c.row + "\n"), "Nothing was imported. " + c.said);
    }

    // Rows 2 to 13 are all bad. The refusal names the first ten, rows 2 to 11, and only counts the
    // other two, which keeps it readable for a long file.
    std::string twelve = head;
    for (int i = 0; i < 12; ++i)
        twelve += "Acme " + std::to_string(i) + ",01613,31926819,,,,\n";
    std::string expected = "Nothing was imported.";
    for (int i = 2; i < 12; ++i)
        expected +=
            " Row " + std::to_string(i) +
            ": '01613' has five digits, so a spreadsheet may have dropped the 0 it starts with.";
    EXPECT_EQ(refusal_of(twelve), expected + " And 2 more.");
}

// Bytes that are not valid UTF-8 are read as Windows-1252 and turned into UTF-8, so E9 becomes C3
// A9 and A3 becomes C2 A3.
TEST(SupplierFileRead, EncodingsAndLineEnds) {
    // Windows-1252: the pound sign reads; 0x81 is in neither encoding.
    EXPECT_EQ(read_text("Supplier\nCaf\xE9 \xA3 Ltd\n").rows.at(0).name,
              "Caf\xC3\xA9 \xC2\xA3 Ltd");
    EXPECT_EQ(refusal_of("Supplier\nA\x81\n"), "list.csv is not a CSV file.");
    // The three bytes in front are a UTF-8 byte order mark. If it were kept, it would become part
    // of the first heading.
    EXPECT_EQ(read_text("\xEF\xBB\xBFSupplier\nAcme\n").columns,
              (Columns{{"supplier", "Supplier"}}));
    // Blank records count, CRLF once each.
    const std::string five =
        ": '01613' has five digits, so a spreadsheet may have dropped the 0 it starts with.";
    for (const char* end : {"\r\n", "\n"}) {
        // Each @ becomes one line end. The heading is record 1, Acme record 3 and Beta record 6;
        // if CR and LF were counted separately, Acme would be reported as row 5.
        std::string with_blanks = "Supplier,Sort code@@Acme,01613@@@Beta,01613@";
        std::string text;
        for (char c : with_blanks)
            text += c == '@' ? std::string(end) : std::string(1, c);
        EXPECT_EQ(refusal_of(text), "Nothing was imported. Row 3" + five + " Row 6" + five) << end;
    }
}

TEST(SupplierFileRead, FileRefusals) {
    EXPECT_EQ(refusal_of("Amount,Reference\n1,2\n"),
              "list.csv has no column naming the supplier. Give it a heading line, with a column "
              "headed Supplier or Name.");
    // The heading must be among the first ten records.
    EXPECT_NE(refusal_of(std::string(10, '\n') + "Supplier\nAcme\n"), "accepted");
    // Nine blank records make the heading the tenth, the last place where it is looked for, and
    // Acme the eleventh. One more blank puts the heading out of reach.
    EXPECT_EQ(read_text(std::string(9, '\n') + "Supplier\nAcme\n").rows.at(0).number, 11u);
    // A record of spaces and empty cells counts as blank, so this list has a heading and no rows.
    EXPECT_EQ(refusal_of("Supplier\n\n ,\n"), "list.csv has headings but no suppliers below them.");
    EXPECT_EQ(refusal_of("Supplier\n\"Acme\n"),
              "list.csv could not be read as a CSV file: a quoted cell is not closed");

    std::string rows = "Supplier\n";
    for (int i = 0; i < 5000; ++i)
        rows += "Supplier " + std::to_string(i) + "\n";
    // The limit is on supplier rows, without the heading: 5,000 are read and the next one refuses
    // the file.
    EXPECT_EQ(read_text(rows).rows.size(), 5000u);
    EXPECT_EQ(refusal_of(rows + "One more\n"),
              "list.csv has more than 5,000 rows, more than a list of suppliers would.");

    test::TempDir dir;
    EXPECT_EQ(refusal([&] { read_supplier_file(dir.path() / "missing.csv"); }),
              "missing.csv could not be opened: No such file or directory");
    // An ordinary open of a named pipe for reading waits until something opens it for writing.
    // Nothing does here, so the test would hang if the kind of file were not dealt with first.
    std::filesystem::path fifo = dir.path() / "pipe.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(refusal([&] { read_supplier_file(fifo); }),
              "pipe.csv could not be opened: it is not a regular file");
    std::filesystem::path big = dir.path() / "big.csv";
    {
        // The heading and its line end put the file nine bytes over the limit. The inner block
        // closes the stream, so everything is written before the file is read.
        std::ofstream out(big);
        out << "Supplier\n" << std::string(IMPORT_FILE_LIMIT, 'a');
    }
    EXPECT_EQ(refusal([&] { read_supplier_file(big); }),
              "big.csv is larger than a list of suppliers would be, so it was not read.");
    std::filesystem::path good = dir.path() / "good.csv";
    {
        std::ofstream out(good);
        out << "Supplier\nAcme\n";
    }
    EXPECT_EQ(read_supplier_file(good).name, "good.csv");
}

// ---- preview and import on each database ----

class SupplierImport : public test::RegisterTest {
protected:
    ImportPreview preview_of(const std::string& text) {
        return preview(sessions(), seal(), read_text(text));
    }
    Imported import_of(const std::string& text) {
        return import_rows(sessions(), seal(), read_text(text), "tester");
    }
};

// Names match whatever their case or repeated spaces, and sort codes with or without dashes, so
// both rows are one supplier with one set. The second row adds its domain, and its empty
// verification cells do not undo the confirmation given in the first.
TEST_P(SupplierImport, OneSupplierTwiceAndTheSameFileAgain) {
    const std::string file =
        "Supplier,Sort code,Account number,Domains,Verified method,Verified on,Verified by\n"
        "Acme Ltd,601613,31926819,acme.co.uk,phone,2026-01-02,Sam\n"
        "ACME  LTD,60-16-13,31926819,acme.com,,,\n";
    ImportPreview p = preview_of(file);
    EXPECT_EQ(p.new_suppliers, (std::vector<std::string>{"Acme Ltd"}));
    EXPECT_EQ(p.details, 1);
    EXPECT_EQ(p.confirmed, 1);
    EXPECT_EQ(p.known_details, 0);
    Imported first = import_of(file);
    EXPECT_EQ(first.suppliers, 1);
    EXPECT_EQ(first.details, 1);
    EXPECT_EQ(core::word(sets().at(0).status), "verified");
    EXPECT_EQ(sets().at(0).origin, "imported");
    EXPECT_EQ(find(sessions(), "acme ltd")->domains,
              (std::vector<std::string>{"acme.co.uk", "acme.com"}));

    std::size_t entries = actions().size();
    ImportPreview again = preview_of(file);
    EXPECT_EQ(again.known_suppliers, (std::vector<std::string>{"Acme Ltd"}));
    EXPECT_EQ(again.details, 0);
    // Known details are counted by row, so two rows give 2 although the register holds one set. In
    // the first preview the repeated set counted neither as a second new one nor as known.
    EXPECT_EQ(again.known_details, 2);
    Imported second = import_of(file);
    EXPECT_EQ(second.suppliers, 0);
    EXPECT_EQ(second.details, 0);
    // An import that adds nothing records no action either, so a file can be imported again
    // without effect.
    EXPECT_EQ(actions().size(), entries);
}

TEST_P(SupplierImport, SetsGivenForAnotherSupplier) {
    // Beta first appears without details and gives Acme's IBAN only in its second row, after
    // Gamma. The clash is found only if all rows of a supplier are compared, not just the first.
    std::string two = "Supplier,IBAN\nAcme," + std::string(GB_IBAN) + "\nBeta,\nGamma,\nBeta," +
                      std::string(GB_IBAN) + "\n";
    const std::string closing =
        " Unless both really are paid into one account, such as through a factoring company, "
        "this is a sign of fraud; add shared details one at a time instead.";
    EXPECT_EQ(
        refusal([&] { preview_of(two); }),
        "Nothing can be imported. Beta: these bank details are also given for Acme." + closing);
    // Held for another supplier in the register: the preview names it, and
    // an import is refused by the register with nothing added.
    int64_t held = add_supplier(sessions(), seal(), "Held Co", "t");
    add_bank_details(sessions(), seal(), held, test::pair_details(), "t");
    const std::string file = "Supplier,Sort code,Account number\nNew Co,601613,31926819\n";
    EXPECT_EQ(refusal([&] { preview_of(file); }),
              "Nothing can be imported. New Co: these bank details are also given for Held Co." +
                  closing);
    // An import takes the whole file or nothing, so New Co must not remain as a supplier after its
    // bank details are refused.
    int64_t before = rows("suppliers");
    EXPECT_EQ(refusal([&] { import_of(file); }),
              "Nothing was imported. New Co: These bank details are already in the register for "
              "Held Co. If both suppliers really are paid into one account, such as through a "
              "factoring company, say they are shared.");
    EXPECT_EQ(rows("suppliers"), before);
}

// A row sharing only a part with the supplier's held set is a set to add.
TEST_P(SupplierImport, HalfMatchesCountAsNewSets) {
    int64_t acme = add_supplier(sessions(), seal(), "Acme", "t");
    add_bank_details(sessions(), seal(), acme, test::pair_details(), "t");
    const std::string file =
        "Supplier,Sort code,Account number,IBAN\n"
        "Acme,601613,31926819," +
        std::string(DE_IBAN) +
        "\n"
        "Acme,601613,31926819," +
        std::string(GB_IBAN) + "\n";
    // Both rows repeat the held pair. The German IBAN is something the held set lacks, so that row
    // is a new set, while the UK IBAN only restates the pair and its row counts as known.
    ImportPreview p = preview_of(file);
    EXPECT_EQ(p.details, 1);
    EXPECT_EQ(p.known_details, 1);
    Imported done = import_of(file);
    EXPECT_EQ(done.details, p.details);
    ASSERT_EQ(sets().size(), 2u);
    EXPECT_EQ(core::word(sets()[1].status), "seen");
}

// While approval is required, a file can't make details verified by itself. The row's confirmation
// is counted under held instead of confirmed, and the set is stored as seen, in the preview and
// the import alike.
TEST_P(SupplierImport, ApprovalOnHoldsConfirmedRowsBack) {
    add_approver(sessions(), seal(), "Ann", "password one", "t");
    add_approver(sessions(), seal(), "Bob", "password two", "t");
    set_required(sessions(), seal(), true, "t");
    const std::string file =
        "Supplier,Sort code,Account number,Verified method,Verified on,Verified by\n"
        "Acme,601613,31926819,letter,2026-01-02,Sam\n";
    ImportPreview p = preview_of(file);
    EXPECT_EQ(p.held, 1);
    EXPECT_EQ(p.confirmed, 0);
    Imported done = import_of(file);
    EXPECT_EQ(done.held, 1);
    EXPECT_EQ(core::word(sets().at(0).status), "seen");
}

// The TEST_P bodies above run only through this line, once for each backend that every_backend
// gives.
INSTANTIATE_TEST_SUITE_P(Databases, SupplierImport, test::every_backend(), test::backend_name);

}  // namespace
}  // namespace corvane::quilden
