/*
 * Runs whole extraction passes over documents built in memory and checks the lines a pass prints,
 * the counts in its summary and the rows it leaves in the store. Tests write templates, add
 * documents and call run(); the fixture's recorded payment checks and a scripted AI take the place
 * of the real ones and keep a list of what they were asked. Many tests run several passes in a
 * row, because much of what is tested is which documents a later pass takes up again and which it
 * leaves alone. Their order of steps therefore matters: each pass starts from what the last one
 * stored.
 */
#include "extractor/service.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "extractor/pass_fixture.hpp"
#include "extractor/review.hpp"
#include "extractor/statement_lines.hpp"
#include "extractor/statements/reader.hpp"
#include "store/sqlite_engine.hpp"
#include "store/tables.hpp"
#include "support/counting_engine.hpp"

namespace corvane::extractor {
namespace {

using corvane::test::ai_value;
using corvane::test::Cell;
using corvane::test::DocBuilder;
using corvane::test::grid_line;
using corvane::test::PageBuilder;
using corvane::test::right_at;
using corvane::test::ScriptedAi;
using corvane::test::STATEMENT_HEADING;
using corvane::test::statement_row;
using Failure = corvane::test::RecordingChecks::Failure;

// Three fields, yet the passes below report "2 of 2 value(s)": the sort code is a bank detail,
// handed to the payment checks and kept out of the stored values and their count. The match word
// is in small letters while the documents print ACME, so the tests also rest on a match that
// ignores case.
const std::string ACME = R"(name = "Acme invoices"
[match]
text_contains = ["acme"]
[[fields]]
name = "invoice_number"
type = "text"
required = true
kind = "keyword"
keywords = ["Invoice number"]
[[fields]]
name = "total"
type = "money"
required = true
kind = "keyword"
keywords = ["Total"]
[[fields]]
name = "sort_code"
type = "sort_code"
kind = "keyword"
keywords = ["Sort code"]
)";

// Its one field is not marked required. Used beside ACME to show that an edit to one template
// leaves the other's documents alone.
const std::string BETA = R"(name = "Beta invoices"
[match]
text_contains = ["beta"]
[[fields]]
name = "reference"
type = "text"
kind = "keyword"
keywords = ["Reference"]
)";

// A statement template names no fields: the statement reader finds the table by its headings, and
// bank becomes the first part of the account's key.
const std::string TEST_BANK = R"(name = "Test Bank statement"
kind = "statement"
[match]
text_contains = ["test bank"]
[statement]
bank = "Test Bank"
)";

// Without the total a required field of ACME is missing, which is how the tests get an extraction
// that needs review. Given ocr, the page is marked as read by OCR with that figure, while the
// words stay the same.
parser::ParsedDocument invoice(const std::string& company, bool with_total = true,
                               std::optional<double> ocr = std::nullopt) {
    DocBuilder doc;
    PageBuilder& page = doc.page();
    page.line(company + " LTD").line("Invoice number INV-001");
    if (with_total)
        page.line("Total £120.00");
    page.line("Sort code 12-34-56");
    if (ocr)
        page.ocr(*ocr);
    return doc.build();
}

// A document of one line, for texts no template fits or for a single label and value.
parser::ParsedDocument plain(const std::string& words) {
    DocBuilder doc;
    doc.page().line(words);
    return doc.build();
}

// A Test Bank statement that adds up: 100.00, +50.00, -20.00, 130.00.
parser::ParsedDocument statement(const std::string& extra = "", bool account = true) {
    // Words in extra go on the bank's line, either to make one statement's text differ from
    // another's or to let a second template match it.
    DocBuilder doc;
    PageBuilder& page = doc.page();
    page.line("Test Bank plc " + extra).line("Your statement 01 Jan 2025 to 31 Jan 2025");
    if (account)
        page.line("Account name Mr A Smith").line("Sort code 12-34-56   Account number ****1234");
    page.skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("", "Opening balance", "", "", "100.00"))
        .line(statement_row("05 Jan", "SALARY", "", "50.00", "150.00"))
        .line(statement_row("06 Jan", "CARD PAYMENT", "20.00", "", "130.00"))
        .line(statement_row("", "Closing balance", "", "", "130.00"));
    return doc.build();
}

// Derived here so that the TEST_P cases below and their instantiation form one suite, run once for
// every database backend. QuietPass further down derives from the shared fixture instead and so
// stays out of that repetition.
class PassTest : public corvane::test::PassTest {};
INSTANTIATE_TEST_SUITE_P(Databases, PassTest, corvane::test::every_backend(),
                         corvane::test::backend_name);

// One document for each outcome: all values found, one missing, no template, a statement, and one
// not yet parsed. The printed lines follow the order in which the documents were added.
TEST_P(PassTest, AFirstPassReadsEveryDocumentAndSaysWhatItFound) {
    write_template("acme.toml", ACME);
    write_template("bank.toml", TEST_BANK);
    const TemplateSet set = templates();
    const int64_t full = add_document(invoice("ACME"), "acme.pdf", "billing@acme.example", "Bill");
    const int64_t partial = add_document(invoice("ACME", false), "acme2.pdf");
    const int64_t unknown = add_document(plain("Nothing to see here"), "other.pdf");
    const parser::ParsedDocument statement_doc = statement();
    const int64_t stmt = add_document(statement_doc, "stmt.pdf");
    const int64_t waiting =
        add_document(invoice("ACME"), "waiting.pdf", {}, {}, store::AttachmentStatus::fetched);
    // The first reason is given twice on purpose of the check on wording: the printed line must
    // name "New bank details" once and keep the order of the rest.
    checks.verdicts[full] = {
        store::Verdict::stop, {"New bank details", "Sender is new", "New bank details"}, {}};
    // Someone has already decided this one as confirmed. Its line is still printed, but it is left
    // out of summary.checks.
    checks.verdicts[partial] = {store::Verdict::check, {"Odd wording"}, "confirmed"};
    // A clear verdict adds no line under the document.
    checks.verdicts[unknown] = {store::Verdict::clear, {}, {}};

    const ExtractSummary summary = run(set, nullptr, {}, std::nullopt);

    // Fetched before the lines are compared, since the statement's line prints the id of its
    // extraction.
    const auto stmt_extraction = extraction_for(stmt);
    ASSERT_TRUE(stmt_extraction);
    EXPECT_EQ(summary.lines,
              (std::vector<std::string>{
                  "acme.pdf: Acme invoices, 2 of 2 value(s) found",
                  "acme.pdf: STOP, do not pay yet: New bank details; Sender is new.",
                  "acme2.pdf: Acme invoices, 1 of 2 value(s) found; to review: total",
                  "acme2.pdf: check before paying: Odd wording.",
                  "other.pdf: no template fits it",
                  "stmt.pdf: Test Bank statement #" + std::to_string(stmt_extraction->id) +
                      ", 01 Jan 2025 to 31 Jan 2025, 2 transaction(s), balances agree, closing "
                      "£130.00",
              }));
    EXPECT_TRUE(summary.errors.empty());
    // The four are 2 extracted (acme.pdf and the statement), 1 to review and 1 without a template.
    // The fifth, still at the status fetched, is not taken up. The 3 fields are two from acme.pdf
    // and one from acme2.pdf; a statement adds to transactions instead.
    EXPECT_EQ(summary.documents, 4);
    EXPECT_EQ(summary.extracted, 2);
    EXPECT_EQ(summary.needs_review, 1);
    EXPECT_EQ(summary.no_template, 1);
    EXPECT_EQ(summary.fields, 3);
    EXPECT_EQ(summary.statements, 1);
    EXPECT_EQ(summary.transactions, 2);
    EXPECT_EQ(summary.ai_values, 0);
    EXPECT_EQ(summary.stops, 1);
    EXPECT_EQ(summary.checks, 0) << "a decided check is not counted";
    EXPECT_FALSE(summary.bank_problem);
    EXPECT_FALSE(extraction_for(waiting));

    // The values as stored, bank values kept apart for the checks.
    const auto ids = sync_templates(sessions(), set);
    const auto e = *extraction_for(full);
    EXPECT_EQ(e.template_id, ids.at("Acme invoices"));
    // The extraction keeps the fingerprint of the template that read it. That is what a later pass
    // can compare to tell whether this template has been edited since.
    EXPECT_EQ(e.template_fingerprint, set.get("Acme invoices")->fingerprint);
    EXPECT_EQ(core::word(e.method), "template");
    EXPECT_EQ(core::word(e.status), "extracted");
    EXPECT_FALSE(e.ai_state);
    const auto fields = fields_for(full);
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "invoice_number");
    EXPECT_EQ(fields[0].value, "INV-001");
    EXPECT_EQ(fields[1].value, "120.00");
    EXPECT_EQ(fields[1].position, 1);
    ASSERT_TRUE(checks.handed.at(full));
    ASSERT_EQ(checks.handed.at(full)->size(), 1u);
    // Printed as 12-34-56 and handed to the checks as bare digits.
    EXPECT_EQ(checks.handed.at(full)->at(0).value, "123456");
    EXPECT_FALSE(checks.handed.at(unknown)) << "no template: no bank results";
    const auto none = *extraction_for(unknown);
    EXPECT_FALSE(none.template_id);
    // With no template to name, the fingerprint of the whole set is kept. Any change to the set
    // then makes the document due again, as a new or edited template might fit it.
    EXPECT_EQ(none.template_fingerprint, set.fingerprint());
    EXPECT_EQ(core::word(none.status), "no_template");

    // The statement: its account, figures and transactions; its check
    // worked out again with no bank reading of its own.
    EXPECT_EQ(core::word(stmt_extraction->method), "statement");
    EXPECT_EQ(core::word(stmt_extraction->status), "extracted");
    EXPECT_FALSE(checks.handed.contains(stmt));
    const std::string s = std::to_string(stmt);
    EXPECT_EQ(checks.of("refresh " + s), std::vector<std::string>{"refresh " + s + " again " + s});
    store::Session session = sessions().reading();
    const auto st = store::statement_of(session, *stmt_extraction);
    ASSERT_TRUE(st);
    const auto account = store::account_of(session, *st);
    ASSERT_TRUE(account);
    // Bank, sort code and last four digits make up the key, with the sort code dashed here, unlike
    // the bare digits handed to the checks.
    EXPECT_EQ(account->key, "Test Bank|12-34-56|1234");
    EXPECT_EQ(account->account_name, "Mr A Smith");
    EXPECT_EQ(account->last_four_digits, "1234");
    // Stored in pence: 50.00 in and 20.00 out, and 10000 + 5000 - 2000 = 13000, which is why the
    // balance check passes.
    EXPECT_EQ(st->total_in, 5000);
    EXPECT_EQ(st->total_out, 2000);
    EXPECT_EQ(st->opening_balance, 10000);
    EXPECT_EQ(st->closing_balance, 13000);
    EXPECT_EQ(st->balance_check_passed, true);
    EXPECT_EQ(st->problems, "[]");
    const auto rows = store::transactions_of(session, *st);
    ASSERT_EQ(rows.size(), 2u);
    // The same document is read directly, so that the stored hash can be compared with one worked
    // out from the reading itself. The last argument tells identical transactions apart; with no
    // twin in this statement it is 0.
    const auto reading =
        statements::read_statement(statement_doc, *set.get("Test Bank statement")->statement);
    EXPECT_EQ(rows[1].hash,
              statements::transaction_hash("Test Bank|12-34-56|1234", reading.transactions[1], 0));
    EXPECT_EQ(rows[1].account_id, account->id);

    // The last step reads again what an older reader found nothing in.
    EXPECT_EQ(checks.calls.back(), "read_again");
}

// The two documents print the same words and differ only in the OCR figure, so the flag on the
// scanned one can come from nothing else.
TEST_P(PassTest, TheShippedSamplesReadInvoicesAndOcrPagesGoToReview) {
    const TemplateSet set = templates(true);
    const int64_t clean = add_document(invoice("NORTHWIND"), "clean.pdf");
    const int64_t scanned = add_document(invoice("NORTHWIND", true, 40.0), "scanned.pdf");
    const ExtractSummary summary = run(set);
    EXPECT_EQ(extraction_for(clean)->template_id,
              sync_templates(sessions(), set).at("Invoice (sample)"));
    const auto scanned_fields = fields_for(scanned);
    // Looked up by name, because the test should not depend on where the sample lists the field.
    const auto total = std::find_if(scanned_fields.begin(), scanned_fields.end(),
                                    [](const auto& f) { return f.name == "total"; });
    ASSERT_NE(total, scanned_fields.end());
    EXPECT_EQ(total->value, "120.00");
    EXPECT_TRUE(total->needs_review) << "read from a poorly read OCR page";
    EXPECT_EQ(core::word(extraction_for(scanned)->status), "needs_review");
    ASSERT_EQ(summary.lines.size(), 2u);
    // rfind with position 0 tests for a prefix. The count after it is left open, as it depends on
    // how many fields the sample has.
    EXPECT_EQ(summary.lines[1].rfind("scanned.pdf: Invoice (sample), ", 0), 0u) << summary.lines[1];
    EXPECT_NE(summary.lines[1].find("; to review: "), std::string::npos);
}

// Follows five documents through a chain of passes. What decides whether one is taken up again is
// the fingerprint kept with its extraction, whether it was parsed again since, whether a person
// has reviewed it, and whether it is named in redo.
TEST_P(PassTest, EditingOneTemplateReExtractsOnlyWhatItReadAndWhatNoneRead) {
    write_template("acme.toml", ACME);
    write_template("beta.toml", BETA);
    const int64_t acme = add_document(invoice("ACME"), "acme.pdf");
    // Lacks its total, so it waits for review and can be approved; the later redo brings that same
    // state back.
    const int64_t approved = add_document(invoice("ACME", false), "approved.pdf");
    const int64_t beta = add_document(plain("BETA Reference R-1"), "beta.pdf");
    const int64_t unread = add_document(plain("Unknown"), "unread.pdf");
    const int64_t dismissed = add_document(plain("Unknown too"), "dismissed.pdf");
    EXPECT_EQ(run(templates()).documents, 5);
    review::approve(sessions(), extraction_for(approved)->id);
    review::dismiss(sessions(), extraction_for(dismissed)->id);
    // Extracting anew stores a row with a new id, so comparing ids shows whether a document was
    // replaced or left alone.
    std::map<int64_t, int64_t> before;
    for (int64_t id : {acme, approved, beta, unread, dismissed})
        before[id] = extraction_for(id)->id;

    // Nothing changed: nothing to do.
    ExtractSummary summary = run(templates());
    EXPECT_EQ(summary.documents, 0);
    EXPECT_TRUE(summary.lines.empty());

    // An added description changes the template's fingerprint but none of the values it reads, so
    // the edit alone is the reason for the work that follows.
    write_template("acme.toml", "description = \"edited\"\n" + ACME);
    summary = run(templates());
    EXPECT_EQ(summary.lines,
              (std::vector<std::string>{"acme.pdf: Acme invoices, 2 of 2 value(s) found",
                                        "unread.pdf: no template fits it"}));
    // acme.pdf is due because its own template changed, unread.pdf because no template had read
    // it. The approved one was read by the edited template too, but a person's decision holds.
    EXPECT_NE(extraction_for(acme)->id, before[acme]);
    EXPECT_NE(extraction_for(unread)->id, before[unread]);
    for (int64_t id : {approved, beta, dismissed})
        EXPECT_EQ(extraction_for(id)->id, before[id]);

    // Read again since: extracted again, unless a person reviewed it.
    mark_read_again(beta);
    // Marked just like beta.pdf, yet absent from the lines below: being parsed again does not undo
    // an approval.
    mark_read_again(approved);
    summary = run(templates());
    EXPECT_EQ(summary.lines,
              std::vector<std::string>{"beta.pdf: Beta invoices, 1 of 1 value(s) found"});
    EXPECT_EQ(core::word(extraction_for(approved)->status), "approved");

    // With the AI on: reviewed ones are never asked, only the unread one.
    ScriptedAi ai;
    // Answers with an empty list of values, so the call is recorded and nothing new is stored as a
    // value.
    ai.answer = [](int64_t, const Template*) {
        return AiAnswer{store::AiState::answered, std::vector<FieldResult>{}, {}};
    };
    summary = run(templates(), &ai);
    // The documents with all their values found have nothing left to ask about, and the approved
    // and dismissed ones are kept from the AI although one lacks a total and the other has no
    // template.
    EXPECT_EQ(ai.consulted, std::vector<int64_t>{unread});
    EXPECT_EQ(core::word(extraction_for(approved)->status), "approved");
    EXPECT_EQ(core::word(extraction_for(dismissed)->status), "dismissed");

    // Named in redo: replaced whatever a person did.
    summary = run(templates(), nullptr, {before[approved], before[dismissed]});
    EXPECT_EQ(summary.documents, 2);
    // Starting over finds the total missing again, so the status returns to what it was before the
    // approval, with the time of review gone.
    EXPECT_EQ(core::word(extraction_for(approved)->status), "needs_review");
    EXPECT_FALSE(extraction_for(approved)->reviewed_at);
    EXPECT_EQ(core::word(extraction_for(dismissed)->status), "no_template");

    // A template removed sends its documents back through the pass.
    std::filesystem::remove(own() / "beta.toml");
    summary = run(templates());
    // The dismissed document counts here too: the redo above replaced its dismissal with a plain
    // no_template, so it is no longer held back.
    EXPECT_EQ(summary.no_template, 3) << "beta.pdf and the two no template read";
}

// The parsed text is kept in a file beside the database. When that file is gone or damaged, the
// pass sets the document back to fetched so that it is parsed again, and leaves the stored
// extraction as it is.
TEST_P(PassTest, AReadingWhoseFileIsGoneGoesBackToBeReadAndKeepsItsExtraction) {
    write_template("acme.toml", ACME);
    const parser::ParsedDocument doc = invoice("ACME");
    const int64_t id = add_document(doc, "gone.pdf");
    run(templates());
    const int64_t kept = extraction_for(id)->id;
    std::filesystem::remove(parser::cache_path(home().parsed_dir(), doc.sha256));
    // Makes the document due. Without this the pass would have no reason to open the missing file,
    // since the template has not changed.
    mark_read_again(id);

    const ExtractSummary summary = run(templates());
    const std::string line =
        "gone.pdf: its text had to be read again, so it will be extracted on the next run.";
    EXPECT_EQ(summary.lines, std::vector<std::string>{line});
    // The same sentence is printed and also listed as an error, while the document is left out of
    // the count of those handled.
    EXPECT_EQ(summary.errors, std::vector<std::string>{line});
    EXPECT_EQ(summary.documents, 0);
    EXPECT_EQ(attachment_status(id), "fetched");
    EXPECT_EQ(extraction_for(id)->id, kept);

    // A damaged file is no reading either.
    const int64_t damaged = add_document(invoice("ACME"), "damaged.pdf");
    {
        store::Session s = sessions().reading();
        const std::string sha = s.get<store::Attachment>(damaged)->sha256;
        core::write_file_atomic(parser::cache_path(home().parsed_dir(), sha), "not gzip");
    }
    // Only the damaged file is named: gone.pdf now stands at fetched and waits for parsing, so
    // this pass does not take it up again.
    EXPECT_EQ(run(templates()).errors,
              std::vector<std::string>{
                  "damaged.pdf: its text had to be read again, so it will be extracted on the next "
                  "run."});
}

TEST_P(PassTest, TheFirstTemplatesThatFitDecideHowADocumentIsRead) {
    write_template("acme.toml", ACME);
    write_template("bank.toml", TEST_BANK);
    // Ranked first for invoices, but they hold no table: the next template reads them.
    write_template("first.toml", R"(name = "Acme statements"
kind = "statement"
priority = 5
[match]
text_contains = ["acme"]
[statement]
bank = "Acme Bank"
)");
    // Ranked first for statements that say "greedy": it hides the statement template.
    write_template("greedy.toml", R"(name = "Greedy"
priority = 9
[match]
text_contains = ["greedy"]
[[fields]]
name = "reference"
type = "text"
kind = "keyword"
keywords = ["Account name"]
)");
    // Both "Acme statements" and "Acme invoices" match this text, and the first is ranked higher
    // with priority 5. It finds no table to read, so the document falls through to the field
    // template instead of ending as an empty statement.
    const int64_t acme = add_document(invoice("ACME"), "acme.pdf");
    // Its text matches both Greedy and the Test Bank template. With priority 9 the field template
    // comes first, and since it can read the page the table is never read as a statement.
    const int64_t greedy = add_document(statement("greedy"), "greedy.pdf");
    const int64_t stmt = add_document(statement(), "stmt.pdf");
    const ExtractSummary summary = run(templates());
    EXPECT_EQ(core::word(extraction_for(acme)->method), "template");
    EXPECT_EQ(summary.lines.at(0), "acme.pdf: Acme invoices, 2 of 2 value(s) found");
    EXPECT_EQ(core::word(extraction_for(greedy)->method), "template");
    EXPECT_EQ(summary.lines.at(1), "greedy.pdf: Greedy, 1 of 1 value(s) found");
    EXPECT_EQ(core::word(extraction_for(stmt)->method), "statement");
    // Only stmt.pdf counts, though greedy.pdf holds the same table.
    EXPECT_EQ(summary.statements, 1);
}

TEST_P(PassTest, StatementsAreStoredWholeEvenWhenTheyCannotBeTrusted) {
    write_template("bank.toml", TEST_BANK);
    // No account, two identical lines and a type longer than a column holds.
    const std::string type_heading = grid_line({{0, "Date"},
                                                {10, "Type"},
                                                {54, "Description"},
                                                {70, "Paid out"},
                                                {82, "Paid in"},
                                                {94, "Balance"}});
    // Builds a row under the headings above, with the amount set flush right at column 78 so that
    // it falls under "Paid out", which starts at 70.
    auto typed = [](const std::string& type, const std::string& details, const std::string& out) {
        return grid_line({{0, "05 Jan"}, {10, type}, {54, details}, right_at(78, out)});
    };
    // 40 characters, which fit the 44 columns between "Type" and "Description" and so are read in
    // full. The cut to 30 comes at the storing.
    const std::string long_type = "STANDING ORDER TO A VERY LONG PAYEE NAME";
    DocBuilder doc;
    doc.page()
        .line("Test Bank plc")
        .line("Your statement 01 Jan 2025 to 31 Jan 2025")
        .skip()
        .line(type_heading)
        .line(typed("CARD", "COFFEE", "3.00"))
        .line(typed("CARD", "COFFEE", "3.00"))
        .line(typed(long_type, "RENT", "500.00"));
    const parser::ParsedDocument bare = doc.build();
    const int64_t id = add_document(bare, "bare.pdf");

    // Figures too large to add up in 64 bits.
    DocBuilder huge_doc;
    // Each amount is 5,000,000,000,000,000,000 pence, which a signed 64-bit number can hold, its
    // limit being about 9.22 times ten to the 18th. Two of them make ten to the 19th, so it is the
    // adding up that cannot be done and not the reading of a single row.
    huge_doc.page()
        .line("Test Bank plc")
        .line("Account name Big Co")
        .line("Sort code 12-34-56   Account number 12345678")
        .skip()
        .line(STATEMENT_HEADING)
        .line(statement_row("05 Jan", "TRANSFER", "", "50,000,000,000,000,000.00", ""))
        .line(statement_row("06 Jan", "TRANSFER", "", "50,000,000,000,000,000.00", ""));
    const int64_t huge = add_document(huge_doc.build(), "huge.pdf");

    const TemplateSet set = templates();
    const ExtractSummary summary = run(set);
    // Read once more outside the pass, to take the expected problem text and the transactions for
    // the hashes from the reader itself.
    const auto reading =
        statements::read_statement(bare, *set.get("Test Bank statement")->statement);
    ASSERT_FALSE(reading.problems.empty());
    const auto e = *extraction_for(id);
    EXPECT_EQ(summary.lines.at(0),
              "bare.pdf: Test Bank statement #" + std::to_string(e.id) +
                  ", 01 Jan 2025 to 31 Jan 2025, 3 transaction(s); to review: " +
                  reading.problems.front());
    EXPECT_EQ(core::word(e.status), "needs_review");
    store::Session s = sessions().reading();
    const auto st = *store::statement_of(s, e);
    // With no account named on the page there is none to link to, and none is made up.
    EXPECT_FALSE(st.account_id);
    EXPECT_EQ(store::count_rows(s, "accounts"), 1) << "only the statement that names one";
    const auto rows = store::transactions_of(s, st);
    ASSERT_EQ(rows.size(), 3u);
    // A statement without an account uses its file's digest as the key for the hashes, so its rows
    // cannot be taken for those of another file.
    const std::string key = "file:" + bare.sha256;
    EXPECT_EQ(rows[0].hash, statements::transaction_hash(key, reading.transactions[0], 0));
    // The second coffee is the same in every part, so it is hashed with 1 for its place among its
    // twins. With 0 both rows would get the same hash and one real payment would look like a copy
    // of the other.
    EXPECT_EQ(rows[1].hash, statements::transaction_hash(key, reading.transactions[1], 1));
    EXPECT_NE(rows[0].hash, rows[1].hash);
    // The stored type is the first 30 characters, "STANDING ORDER TO A VERY LONG" and the space
    // after it.
    EXPECT_EQ(rows[2].type, long_type.substr(0, 30));

    const auto big = *extraction_for(huge);
    EXPECT_EQ(core::word(big.status), "needs_review");
    const auto big_st = *store::statement_of(s, big);
    // A total that cannot be worked out is stored as 0, and the reason is put at the end of the
    // list of problems. Both transactions are kept all the same.
    EXPECT_EQ(big_st.total_in, 0) << "never a clamped total";
    const auto problems = core::json::parse(big_st.problems);
    ASSERT_TRUE(problems && problems->is_array());
    EXPECT_EQ(problems->back(), std::string(TOTALS_TOO_LARGE));
    EXPECT_EQ(store::transactions_of(s, big_st).size(), 2u);
}

// With no ordinary field in the template there is nothing to store and nothing for the AI to fill
// in. The status is extracted with "0 of 0", and a bank detail that was missed does not change
// that.
TEST_P(PassTest, ATemplateOfBankDetailsOnlyStoresNoValuesAndNeverAsksTheAi) {
    write_template("bank_only.toml", R"(name = "Bank only"
[match]
text_contains = ["acme"]
[[fields]]
name = "sort_code"
type = "sort_code"
kind = "keyword"
keywords = ["Sort code"]
[[fields]]
name = "payee"
type = "payee"
kind = "keyword"
keywords = ["Payee"]
)");
    const int64_t id = add_document(invoice("ACME"), "acme.pdf");
    ScriptedAi ai;
    ai.answer = [](int64_t, const Template*) {
        return AiAnswer{store::AiState::answered, std::vector<FieldResult>{}, {}};
    };
    const ExtractSummary summary = run(templates(), &ai);
    EXPECT_EQ(core::word(extraction_for(id)->status), "extracted");
    EXPECT_TRUE(fields_for(id).empty());
    EXPECT_TRUE(ai.consulted.empty());
    ASSERT_TRUE(checks.handed.at(id));
    // Both results are handed over although the invoice prints no "Payee" label: the checks are
    // told of a field that was looked for and not found.
    EXPECT_EQ(checks.handed.at(id)->size(), 2u);
    EXPECT_EQ(summary.lines.at(0), "acme.pdf: Bank only, 0 of 0 value(s) found");
}

// The payment checks are an addition to the pass and not a condition for it. When they cannot be
// opened the documents are still extracted, and the trouble is reported once and not once for each
// document.
TEST_P(PassTest, ALockedRegisterIsSaidOnceAndTheValuesAreStoredAllTheSame) {
    write_template("acme.toml", ACME);
    write_template("bank.toml", TEST_BANK);
    const int64_t a = add_document(invoice("ACME"), "a.pdf");
    const int64_t b = add_document(invoice("ACME"), "b.pdf");
    const int64_t stmt = add_document(statement(), "stmt.pdf");
    checks.fail_on = "open_seal";
    // A verdict lies ready for a.pdf, so the 0 stops below show that verdicts are not consulted
    // while the register is locked.
    checks.verdicts[a] = {store::Verdict::stop, {"New"}, {}};
    const ExtractSummary summary = run(templates());
    const std::string said =
        "Bank details were not read from documents for the checks: The register is locked for "
        "this test.";
    EXPECT_EQ(std::count(summary.lines.begin(), summary.lines.end(), said), 1);
    // The notice comes straight after the first document's line, at the point where bank details
    // were first needed.
    EXPECT_EQ(summary.lines.at(1), said);
    for (const std::string& line : summary.lines)
        EXPECT_EQ(line.find("Payment checks"), std::string::npos) << line;
    EXPECT_EQ(summary.bank_problem, "The register is locked for this test.");
    EXPECT_EQ(summary.stops, 0);
    EXPECT_EQ(core::word(extraction_for(a)->status), "extracted");
    EXPECT_EQ(core::word(extraction_for(b)->status), "extracted");
    EXPECT_EQ(core::word(extraction_for(stmt)->method), "statement");
    EXPECT_TRUE(summary.errors.empty());

    // When documents were read again at the end, every check is brought up to date.
    checks.fail_on.reset();
    // The recorded calls of the first pass are dropped, so that the list below holds only what the
    // second one asked for.
    checks.calls.clear();
    // Has the final step report two documents read again. No document is due in this pass, so the
    // one refresh that follows covers all checks and names no document.
    checks.read_again_gives = 2;
    EXPECT_TRUE(run(templates()).lines.empty());
    EXPECT_EQ(checks.calls,
              (std::vector<std::string>{"open_seal", "read_again", "refresh all again -"}));

    // The credential store out of reach when a statement's check is worked out.
    corvane::test::RecordingChecks second;
    second.fail_on = "refresh";
    second.failure = Failure::keychain;
    const int64_t later = add_document(statement("again"), "later.pdf");
    // Called directly because the fixture's run() takes no other set of checks, and this part
    // needs one that fails in its own way: at the refresh, with an error of the credential store.
    const ExtractSummary again =
        extract_pending(sessions(), home(), config, templates(), std::nullopt, {}, nullptr, second);
    // The expected text is taken from the exception itself, so the test does not depend on how
    // that class words its message.
    const std::string keychain = core::keychain::KeychainError("the keyring is locked").what();
    EXPECT_EQ(again.lines.back(), "Payment checks were not brought up to date: " + keychain);
    EXPECT_EQ(again.bank_problem, keychain);
    EXPECT_EQ(core::word(extraction_for(later)->method), "statement");
}

// The extraction and its bank reading are one unit of work: one commit
// for both. A register failing while the reading is stored undoes only the
// reading's own rows; the values stay.
TEST_P(PassTest, TheBankReadingCommitsWithItsExtractionAndFailsAlone) {
    write_template("acme.toml", ACME);
    const int64_t kept = add_document(invoice("ACME"), "kept.pdf");
    const int64_t failing = add_document(invoice("ACME"), "failing.pdf");
    std::map<int64_t, std::pair<bool, bool>> seen;  // in the unit, outside it
    // Runs while the unit of work is still open. The extraction is looked up once through the
    // unit's own session and once through a separate one, which sees only what has been committed.
    checks.while_storing = [&](store::Session& unit, int64_t id) {
        const auto inside =
            unit.first<store::Extraction>("WHERE {attachment_id} = ?", {store::Value{id}});
        store::Session outside = sessions().reading();
        const auto committed =
            outside.first<store::Extraction>("WHERE {attachment_id} = ?", {store::Value{id}});
        outside.commit();
        seen[id] = {inside.has_value(), committed.has_value()};
        // A marker written in the same unit as the reading. Whether it is still there afterwards
        // shows what was undone.
        store::set_meta(unit, "reading_of_" + std::to_string(id), "stored");
        // Set from inside the hook, so that storing fails for the one document and goes through
        // for the other whatever their order.
        checks.fail_on = id == failing ? std::optional<std::string>("store_reading") : std::nullopt;
    };
    const ExtractSummary summary = run(templates());

    for (int64_t id : {kept, failing}) {
        // Seen inside and not outside: the extraction had been written but not committed when its
        // bank reading was being stored.
        EXPECT_EQ(seen[id], std::make_pair(true, false)) << id;
        EXPECT_EQ(core::word(extraction_for(id)->status), "extracted") << id;
    }
    store::Session s = sessions().reading();
    EXPECT_EQ(store::get_meta(s, "reading_of_" + std::to_string(kept)), "stored");
    // The marker is gone while the extraction it was written beside has stayed, so the failure
    // rolls back a part of the unit and not the whole.
    EXPECT_EQ(store::get_meta(s, "reading_of_" + std::to_string(failing)), std::nullopt);
    s.commit();
    EXPECT_EQ(summary.bank_problem, "The register is locked for this test.");
    // The failed reading's check is not worked out; the kept one's is.
    EXPECT_EQ(checks.of("refresh"),
              (std::vector<std::string>{"refresh " + std::to_string(kept) + " again -"}));
}

// The first pass runs without the AI and leaves four extractions with gaps. The second asks the AI
// about each and writes its answers into the same rows, so links and ids stay as they were.
TEST_P(PassTest, TheAiReadsWhatTheTemplatesMissedAndIsAskedAgainInPlace) {
    write_template("acme.toml", ACME);
    const int64_t partial = add_document(invoice("ACME", false), "partial.pdf");
    const int64_t unknown = add_document(plain("Unknown"), "unknown.pdf");
    const int64_t empty = add_document(plain("Nothing"), "empty.pdf");
    const int64_t failing = add_document(plain("Failing"), "failing.pdf");

    // Without the AI first, so the next pass asks again in place.
    run(templates());
    std::map<int64_t, int64_t> ids;
    for (int64_t id : {partial, unknown, empty, failing})
        ids[id] = extraction_for(id)->id;

    // From here on the list holds only the calls of the pass with the AI.
    checks.calls.clear();
    ScriptedAi ai;
    ai.answer = [&](int64_t id, const Template* tmpl) -> AiAnswer {
        // The answer gives INV-9 for a number the template has already read as INV-001, and a
        // total the template missed. Only the total may be taken.
        if (id == partial) {
            EXPECT_TRUE(tmpl && tmpl->name == "Acme invoices");
            return {store::AiState::answered,
                    std::vector<FieldResult>{ai_value("invoice_number", "text", "INV-9"),
                                             ai_value("total", "money", "120.00")},
                    {}};
        }
        // For a document without a template the AI is given a null pointer and picks the field
        // names itself.
        EXPECT_EQ(tmpl, nullptr);
        if (id == unknown)
            return {store::AiState::answered,
                    std::vector<FieldResult>{ai_value("issued_by", "text", "Unknown Ltd"),
                                             ai_value("date", "date", {}, true)},
                    {}};
        if (id == empty)
            return {store::AiState::answered,
                    std::vector<FieldResult>{ai_value("issued_by", "text", {})},
                    {}};
        return {store::AiState::failed, std::nullopt,
                "the AI will be asked again next time, as it was busy"};
    };
    ExtractSummary summary = run(templates(), &ai);
    EXPECT_EQ(summary.lines,
              (std::vector<std::string>{
                  "partial.pdf: Acme invoices, 2 of 2 value(s) found, 1 of them by the AI",
                  "unknown.pdf: read by the AI, 1 of 2 value(s) found; to review: date",
                  "empty.pdf: no template fits it",
                  "failing.pdf: no template fits it (the AI will be asked again next time, as it "
                  "was busy)",
              }));
    EXPECT_EQ(summary.documents, 4);
    // One total in partial.pdf and one issued_by in unknown.pdf. INV-9 is not counted as it was
    // not used, and neither is the date, which came back without a value.
    EXPECT_EQ(summary.ai_values, 2);
    // Two values in partial.pdf, one of them the template's, and one in unknown.pdf.
    EXPECT_EQ(summary.fields, 3);
    for (auto [id, extraction] : ids)
        EXPECT_EQ(extraction_for(id)->id, extraction) << "asked again in place";
    auto e = *extraction_for(partial);
    EXPECT_EQ(core::word(e.method), "template");
    EXPECT_EQ(core::word(e.status), "extracted");
    EXPECT_EQ(e.ai_state, store::AiState::answered);
    EXPECT_EQ(fields_for(partial).at(0).value, "INV-001") << "the template's value stands";
    EXPECT_EQ(core::word(fields_for(partial).at(1).method), "ai");
    e = *extraction_for(unknown);
    EXPECT_EQ(core::word(e.method), "ai");
    EXPECT_EQ(core::word(e.status), "needs_review");
    e = *extraction_for(empty);
    // An answer without a single value leaves the document as one no template fits, but the state
    // is answered, so it is not asked about again.
    EXPECT_EQ(core::word(e.status), "no_template");
    EXPECT_EQ(e.ai_state, store::AiState::answered);
    EXPECT_EQ(extraction_for(failing)->ai_state, store::AiState::failed);
    // The template's bank results are worked out again to be hidden.
    ASSERT_TRUE(ai.bank_given.at(partial));
    EXPECT_EQ(ai.bank_given.at(partial)->at(0).value, "123456");
    // A check is worked out again only where the answer changed values.
    const std::string p = std::to_string(partial);
    EXPECT_EQ(checks.of("refresh " + p), std::vector<std::string>{"refresh " + p + " again " + p});
    // A failed call changed no values, so the check that stands is left alone.
    EXPECT_TRUE(checks.of("refresh " + std::to_string(failing)).empty());

    // Only the failed one is asked on the next pass.
    ai.consulted.clear();
    summary = run(templates(), &ai);
    // The other three have the state answered stored with them, and nothing has changed since to
    // make them due.
    EXPECT_EQ(ai.consulted, std::vector<int64_t>{failing});
}

// No template is written, so all three documents depend on the AI. An allowance of one lets the
// first be asked and leaves the other two marked failed, the state that makes the next run ask
// again.
TEST_P(PassTest, TheAisAllowanceAndStoppingLeaveDocumentsForTheNextRun) {
    const int64_t first = add_document(plain("One"), "one.pdf");
    const int64_t second = add_document(plain("Two"), "two.pdf");
    const int64_t third = add_document(plain("Three"), "three.pdf");
    ScriptedAi ai;
    ai.allowance = 1;
    ai.answer = [](int64_t, const Template*) {
        return AiAnswer{store::AiState::answered,
                        std::vector<FieldResult>{ai_value("issued_by", "text", "X")},
                        {}};
    };
    ExtractSummary summary = run(templates(), &ai);
    EXPECT_EQ(extraction_for(first)->ai_state, store::AiState::answered);
    EXPECT_EQ(extraction_for(second)->ai_state, store::AiState::failed);
    EXPECT_EQ(extraction_for(third)->ai_state, store::AiState::failed);
    EXPECT_EQ(summary.lines.back(),
              "2 document(s) were not checked by the AI, as this run reached its limit of 1. They "
              "are asked next run; max_requests in the [ai] settings raises the limit.");
    // The line of each document left out says so as well, apart from the closing sentence that
    // gives the count and the limit.
    EXPECT_EQ(summary.lines.at(1), "two.pdf: no template fits it (the AI will be asked next time)");

    // Used up before the pass asks again: counted, not asked, left as they are.
    ScriptedAi spent;
    spent.allowance = 0;
    summary = run(templates(), &spent);
    EXPECT_TRUE(spent.consulted.empty());
    // The two still waiting; one.pdf has its answer and is not among them. Since nothing was done,
    // the one line printed is the sentence about the limit.
    EXPECT_EQ(spent.left(), 2);
    EXPECT_EQ(summary.documents, 0);
    EXPECT_EQ(summary.lines.size(), 1u);
    EXPECT_EQ(extraction_for(second)->ai_state, store::AiState::failed);

    // Stopped: passed over without a word.
    ScriptedAi stopped;
    stopped.is_stopped = true;
    // Stopping is not the same as running out: the documents keep waiting, but none is counted as
    // left over and no sentence about a limit is printed.
    summary = run(templates(), &stopped);
    EXPECT_TRUE(summary.lines.empty());
    EXPECT_TRUE(stopped.consulted.empty());
    EXPECT_EQ(stopped.left(), 0);
}

// The pass chooses its documents first and asks the AI later, so a review can fall in between. The
// state has to be looked at again when the result is stored, and a person's decision wins over it.
TEST_P(PassTest, APersonsReviewDuringThePassIsNeverWrittenOver) {
    write_template("acme.toml", ACME);
    const int64_t partial = add_document(invoice("ACME", false), "partial.pdf");
    const int64_t unknown = add_document(plain("Unknown"), "unknown.pdf");
    run(templates());
    const int64_t partial_extraction = extraction_for(partial)->id;
    const int64_t unknown_extraction = extraction_for(unknown)->id;

    // The template is edited, so `partial` is extracted anew, and `unknown`
    // is asked again; while the AI is asked, a person reviews both.
    write_template("acme.toml", "description = \"edited\"\n" + ACME);
    ScriptedAi ai;
    // The dismissal is made inside the AI's answer, which puts it after the choice of documents
    // and before the storing. One document goes the way of a new extraction and the other that of
    // asking again in place, so both paths are covered.
    ai.answer = [&](int64_t id, const Template*) {
        if (id == partial)
            review::dismiss(sessions(), partial_extraction);
        else
            review::dismiss(sessions(), unknown_extraction);
        return AiAnswer{store::AiState::answered,
                        std::vector<FieldResult>{ai_value("total", "money", "1.00")},
                        {}};
    };
    const ExtractSummary summary = run(templates(), &ai);
    EXPECT_EQ(ai.consulted.size(), 2u);
    for (auto [attachment, extraction] :
         {std::pair{partial, partial_extraction}, std::pair{unknown, unknown_extraction}}) {
        const auto e = *extraction_for(attachment);
        EXPECT_EQ(e.id, extraction);
        EXPECT_EQ(core::word(e.status), "dismissed");
        // Even the note that the AI answered is not written, as that would already change a
        // reviewed row.
        EXPECT_FALSE(e.ai_state);
    }
    // Work that was thrown away is neither counted nor printed.
    EXPECT_EQ(summary.documents, 0);
    EXPECT_TRUE(summary.lines.empty());
}

TEST_P(PassTest, TheTemplatesTableFollowsTheSetAndRecordsEachKind) {
    write_template("acme.toml", ACME);
    write_template("bank.toml", TEST_BANK);
    auto ids = sync_templates(sessions(), templates());
    ASSERT_EQ(ids.size(), 2u);
    // Opens a new session on each call, so it sees what the last sync committed and not an older
    // view. The row must exist, as the result is dereferenced at once.
    auto row = [&](const std::string& name) {
        store::Session s = sessions().reading();
        return *s.first<store::TemplateRecord>("WHERE {name} = ?", {store::Value{name}});
    };
    EXPECT_EQ(row("Test Bank statement").kind, "statement");
    EXPECT_EQ(row("Acme invoices").kind, "fields");
    EXPECT_EQ(row("Acme invoices").path, (own() / "acme.toml").string());
    EXPECT_EQ(row("Acme invoices").fingerprint, templates().get("Acme invoices")->fingerprint);

    // A row written before the kind was kept is put right.
    {
        store::Session s = sessions()();
        s.execute("UPDATE {templates} SET {kind} = ? WHERE {name} = ?",
                  {store::Value{std::string("fields")},
                   store::Value{std::string("Test Bank statement")}});
        s.commit();
    }
    // Taken before a sync with an unchanged set. Only the row with the wrong kind may be written,
    // so this time must come out the same.
    const auto stamp = row("Acme invoices").updated_at;
    sync_templates(sessions(), templates());
    EXPECT_EQ(row("Test Bank statement").kind, "statement");
    EXPECT_EQ(row("Acme invoices").updated_at, stamp) << "unchanged rows are not rewritten";

    // Gone from the set: inactive, never deleted; back again: active.
    std::filesystem::remove(own() / "acme.toml");
    ids = sync_templates(sessions(), templates());
    // The removed template still has its entry in the ids, because its row is kept; extractions
    // that point to it stay readable.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_FALSE(row("Acme invoices").active);
    write_template("acme.toml", ACME);
    const auto again = sync_templates(sessions(), templates());
    EXPECT_TRUE(row("Acme invoices").active);
    // The old row is taken up again under its old id, found by the template's name, so earlier
    // extractions and new ones share one template.
    EXPECT_EQ(again.at("Acme invoices"), ids.at("Acme invoices"));
}

// ---- the cost of a pass with nothing to do ---------------------------------

using corvane::test::CountingEngine;

// Uses a single backend because the test counts queries and compares their text, which need not be
// repeated for each database.
class QuietPass : public corvane::test::PassTest {
protected:
    corvane::test::Backend backend() const override { return corvane::test::Backend::sqlite; }
};

// A pass that finds nothing to do must cost the same however many documents there are. Ten are
// added, five invoices and five statements, and two queries are allowed for all of them together.
TEST_F(QuietPass, NothingDueCostsOneDecisionQueryAndNothingPerDocument) {
    write_template("acme.toml", ACME);
    write_template("bank.toml", TEST_BANK);
    for (int i = 0; i < 5; ++i) {
        add_document(invoice("ACME"), "a" + std::to_string(i) + ".pdf");
        add_document(statement(std::to_string(i)), "s" + std::to_string(i) + ".pdf");
    }
    // Does the real work first, so that the counted pass below has nothing left to do.
    EXPECT_EQ(run(templates()).statements, 5);

    std::vector<std::string> log;
    // Wraps the fixture's own engine, so the second pass sees the same data while its queries are
    // written to log. The first pass went through the plain engine and is not counted.
    const store::SessionFactory counted(
        std::make_shared<CountingEngine>(sessions().engine_ptr(), log));
    const ExtractSummary summary =
        extract_pending(counted, home(), config, templates(), std::nullopt, {}, nullptr, checks);
    EXPECT_EQ(summary.statements, 0);
    EXPECT_EQ(summary.documents, 0);
    // The templates table read once (nothing to rewrite) and one decision query.
    ASSERT_EQ(log.size(), 2u) << log.back();
    EXPECT_NE(log[0].find("\"templates\""), std::string::npos);
    // The second query settles in one go, by a join, which documents are due. A separate look at
    // each document would show up as more entries in the log.
    EXPECT_NE(log[1].find("LEFT JOIN"), std::string::npos);
}

}  // namespace
}  // namespace corvane::extractor
