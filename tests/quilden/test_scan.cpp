/*
 * Exercises the path from a collected document to an entry in the supplier register. The first
 * suite stores sets as if already read and checks where scan places them: known, added, or left
 * for a person with an exact sentence. The second builds real PDFs, parses and saves them, and
 * checks which ones read_again, read_unread and scan pick up, and whether a template or the finder
 * gave the result. A last test runs read_again with a seal from open_seal on the Secret Service.
 */
#include "quilden/scan.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "extractor/templates.hpp"
#include "parser/document.hpp"
#include "parser/pdf.hpp"
#include "quilden/checks_builder.hpp"
#include "quilden/reading.hpp"
#include "quilden/register.hpp"
#include "quilden/register_fixture.hpp"
#include "support/pdf_builder.hpp"

namespace corvane::quilden {
namespace {

// Makes a different account for each n: 1 gives sort code 100001 and account 10000001. The last
// four digits follow n too, so the masked forms in the expected sentences can be told apart.
BankDetails pair_of(int n, std::string payee = {}) {
    return bank_details({.sort_code = fmt::format("{:06d}", 100000 + n),
                         .account_number = fmt::format("{:08d}", 10000000 + n),
                         .payee_name = payee});
}

// ---- placing what documents already read give ----

class ScanPlacing : public test::RegisterTest {
protected:
    // Made on first use and then kept for the whole test, so that the numbers in the invoice names
    // run on from one document to the next.
    test::ChecksBuilder& build() {
        if (!m_build)
            m_build.emplace(sessions(), seal());
        return *m_build;
    }
    // Stores the email first because the document points to it by id. The sender, or the Reply-To
    // address when given, is what the scan has to tell whose document it is.
    int64_t from(const std::string& sender, std::vector<BankDetails> sets,
                 std::optional<std::string> reply_to = std::nullopt) {
        test::EmailSpec e;
        e.sender = sender;
        e.reply_to = reply_to;
        test::DocumentSpec d;
        d.email_id = build().email(e);
        d.sets = std::move(sets);
        return build().document(d);
    }
    // Passes an empty template set: these documents already carry their sets, so no template is
    // needed to place them.
    ScanResult run() {
        return scan(sessions(), seal(), home(), extractor::TemplateSet{}, "tester");
    }

private:
    std::optional<test::ChecksBuilder> m_build;
};

TEST_P(ScanPlacing, EachRuleAndSentence) {
    // The starting register: Acme with pair 1 confirmed, and Beta with pair 2 retired. The
    // documents below are each set against one of these two or against neither.
    int64_t acme = add_supplier(sessions(), seal(), "Acme", "t", {"acme.co.uk"});
    int64_t known = add_bank_details(sessions(), seal(), acme, pair_of(1), "t");
    verify(sessions(), seal(), known, verification("phone", "2026-01-02", "Sam"), "t");
    int64_t beta = add_supplier(sessions(), seal(), "Beta", "t", {"beta.com"});
    retire(sessions(), seal(), add_bank_details(sessions(), seal(), beta, pair_of(2), "t"), "t",
           "moved");
    const std::string p1 = pair_of(1).masked();

    // In the sentences expected below, the document numbered k here appears as invoice 2k.pdf,
    // such as invoice 4.pdf for the second. The exception is number 8, built without from, which
    // is invoice 15.pdf.
    from("accounts@acme.co.uk", {pair_of(1)});          // 1 known
    from("x@unknown.org", {pair_of(1)});                // 2
    from("accounts@beta.com", {pair_of(2)});            // 3
    from("billing@newco.com", {pair_of(3, "New Co")});  // 4
    from("bob@gmail.com", {pair_of(4)});                // 5
    from("ap@acme.co.uk", {pair_of(5)});                // 6
    from("ap@acme.co.uk", {pair_of(6), pair_of(7)});    // 7
    // Stands for a set whose sealed value cannot be opened, leaving just its masked text. It still
    // counts among the documents with details.
    test::DocumentSpec damaged;
    damaged.damaged_sets = {"sort code 10-00-08, account ending 0008"};
    build().document(damaged);                                        // 8
    from("ap@acrne.co.uk", {pair_of(9, "Acme Trading")});             // 9 lookalike
    from("ap@localhost", {pair_of(10, "Local Co")});                  // 10 dotless
    from("bob@gmail.com", {pair_of(11, "Reply Co")}, "replyco.com");  // 11 Reply-To
    // The same pair as Acme's confirmed set plus an IBAN. Sharing the pair is not enough to be the
    // same set, so it must go to a person instead of counting as known.
    BankDetails half = bank_details({"100001", "10000001", "NL91ABNA0417164300"});
    from("ap@acme.co.uk", {half});  // 12 half match

    ScanResult r = run();
    // The twelve documents add up: 1 already known, 2 whose details were added and 9 sentences for
    // a person. A new rule or document here has to keep that sum.
    EXPECT_EQ(r.with_details, 12);
    EXPECT_EQ(r.already_known, 1);
    EXPECT_EQ(r.suppliers_added, (std::vector<std::string>{"New Co", "Reply Co"}));
    EXPECT_EQ(r.details_added, 2);
    EXPECT_EQ(
        r.for_a_person,
        (std::vector<std::string>{
            "invoice 4.pdf asks to be paid to " + p1 +
                ", which the register holds for Acme, but it came from unknown.org.",
            "invoice 6.pdf asks to be paid to " + pair_of(2).masked() +
                ", which Beta no longer uses.",
            "invoice 10.pdf asks to be paid to " + pair_of(4).masked() +
                ", but nothing says whose it is. Add the supplier by hand.",
            "invoice 12.pdf asks to be paid to " + pair_of(5).masked() +
                ", but the details confirmed for Acme are " + p1 + ", so these were not added.",
            "invoice 14.pdf gives 2 different sets of bank details, so none was added.",
            "The bank details read from invoice 15.pdf could not be opened, so none were "
            "added. Read it again to replace what was read.",
            "invoice 18.pdf asks to be paid to " + pair_of(9).masked() +
                " and came from acrne.co.uk, which looks like acme.co.uk, where Acme writes "
                "from, so nothing was added.",
            "invoice 20.pdf asks to be paid to " + pair_of(10).masked() +
                ", but Local Co could not be added: 'localhost' is not an email domain, such "
                "as acme-supplies.co.uk.",
            "invoice 24.pdf asks to be paid to " + half.masked() +
                ", but the details confirmed for Acme are " + p1 + ", so these were not added.",
        }));

    // The new suppliers: one with its sender's domain, the other without
    // the Reply-To domain; sets as seen, from an invoice.
    EXPECT_EQ(find(sessions(), "New Co")->domains, (std::vector<std::string>{"newco.com"}));
    // The payee name was enough to add this supplier, but a Reply-To domain is not recorded as one
    // it writes from, because the mail itself came from gmail.com.
    std::optional<SupplierView> reply = find(sessions(), "Reply Co");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->domains.empty());
    EXPECT_EQ(core::word(reply->details.at(0).status), "seen");
    EXPECT_EQ(reply->details.at(0).origin, "invoice");
    // A supplier whose domain is refused is not kept without it, and a lookalike sender adds none
    // either.
    EXPECT_FALSE(find(sessions(), "Local Co"));
    EXPECT_FALSE(find(sessions(), "Acme Trading"));

    // A second scan adds nothing.
    std::size_t entries = actions().size();
    // Running the scan again must be harmless. What the first run added is now in the register,
    // and the unresolved documents are reported without writing any audit entry.
    ScanResult again = run();
    EXPECT_EQ(again.details_added, 0);
    EXPECT_TRUE(again.suppliers_added.empty());
    EXPECT_EQ(actions().size(), entries);
}

TEST_P(ScanPlacing, HoldersAndAwaitingSets) {
    int64_t acme = add_supplier(sessions(), seal(), "Acme", "t", {"acme.co.uk"});
    int64_t beta = add_supplier(sessions(), seal(), "Beta", "t", {"beta.com"});
    add_bank_details(sessions(), seal(), acme, pair_of(1), "t");
    // The last argument says the set is shared; without it Beta would be refused a set that Acme
    // holds.
    add_bank_details(sessions(), seal(), beta, pair_of(1), "t", TYPED, std::nullopt, true);
    add_approver(sessions(), seal(), "Ann", "ann password", "t");
    add_approver(sessions(), seal(), "Bob", "bob password", "t");
    set_required(sessions(), seal(), true, "t");
    int64_t gamma = add_supplier(sessions(), seal(), "Gamma", "t", {"gamma.com"});
    int64_t waiting = add_bank_details(sessions(), seal(), gamma, pair_of(2), "t");
    // With approval on, one approver's sign-in leaves Gamma's set awaiting, which is the state the
    // second expected sentence describes.
    verify(sessions(), seal(), waiting, verification("letter", "2026-01-02", "x"), "t",
           SignIn{"Ann", "ann password"});
    int64_t delta = add_supplier(sessions(), seal(), "Delta", "t", {"delta.com"});
    add_bank_details(sessions(), seal(), delta, pair_of(3), "t");

    from("ap@acme.co.uk", {pair_of(1)});
    from("ap@gamma.com", {pair_of(4)});
    from("ap@delta.com", {pair_of(5)});
    ScanResult r = run();
    // A shared set goes to a person even when the sender points to one of its holders. For Gamma
    // and Delta the sentence names the set already held and how far its confirmation has come, and
    // the newly read set is not added.
    EXPECT_EQ(r.for_a_person,
              (std::vector<std::string>{
                  "invoice 2.pdf asks to be paid to " + pair_of(1).masked() +
                      ", which the register holds for Acme, Beta, but seems to be from Acme.",
                  "invoice 4.pdf asks to be paid to " + pair_of(4).masked() +
                      ", but the details confirmed for Gamma are " + pair_of(2).masked() +
                      " (waiting for a second person's approval), so these were not added.",
                  "invoice 6.pdf asks to be paid to " + pair_of(5).masked() +
                      ", but the details held for Delta, not confirmed yet, are " +
                      pair_of(3).masked() + ", so these were not added.",
              }));
}

INSTANTIATE_TEST_SUITE_P(Databases, ScanPlacing, test::every_backend(), test::backend_name);

// ---- reading real PDFs ----

// A PDF giving one set beside its labels, read and saved as the parse
// stage saves it; its collected file's row; its extraction when asked.
int64_t add_document(const store::SessionFactory& sessions, const core::Home& home,
                     const std::filesystem::path& temp, const std::string& name,
                     std::optional<std::string> method,
                     std::optional<std::string> template_name = std::nullopt,
                     bool save_reading = true) {
    // The name is printed on the page, so documents with different names have different bytes and
    // different hashes. The bank details and payee are the same in all of them.
    test::PdfBuilder pdf;
    pdf.page()
        .text(72, 100, "Invoice " + name + " from Acme Supplies Ltd")
        .text(72, 140, "Sort code: 60-16-13")
        .text(72, 160, "Account number: 31926819")
        .text(72, 180, "Account name: Acme Supplies Ltd")
        .text(72, 200, "Total due: 120.00");
    std::string bytes = pdf.bytes();
    std::filesystem::path file = temp / (name + ".pdf");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before parse_pdf opens it.
    std::ofstream(file, std::ios::binary) << bytes;
    std::string sha = core::crypto::sha256_hex(bytes);
    // Without this step the attachment row exists but there is no parsed document to read from,
    // which is how a test gets a file that must be passed over.
    if (save_reading) {
        parser::ParseRequest request;
        request.path = file.string();
        request.sha256 = sha;
        parser::ParseOutcome outcome = parser::parse_pdf(request);
        EXPECT_TRUE(outcome.document) << outcome.status;
        std::filesystem::create_directories(home.parsed_dir());
        parser::save(home.parsed_dir(), *outcome.document);
    }
    store::Session s = sessions();
    store::Attachment a;
    a.source = store::Source::folder;
    a.filename = name + ".pdf";
    a.sha256 = sha;
    a.size = static_cast<int64_t>(bytes.size());
    a.status = store::AttachmentStatus::parsed;
    // The insert fills in a.id, which the extraction below and the return value rely on.
    s.insert(a);
    if (method) {
        store::Extraction e;
        e.attachment_id = a.id;
        // value() throws if the word is not a known method, so a mistyped method in a test stops
        // it at once.
        e.method = core::from_word<store::Method>(*method).value();
        e.status = store::ExtractionStatus::extracted;
        if (template_name) {
            store::TemplateRecord t;
            t.name = *template_name;
            t.source = "user";
            t.path = "/gone/" + *template_name + ".toml";
            t.match_rules = "{}";
            t.field_rules = "[]";
            t.fingerprint = core::crypto::sha256_hex(*template_name);
            // The template has to be inserted before the extraction, which stores its id. The row
            // records that a template of this name was used; whether it is still in use depends on
            // the TemplateSet a test passes in.
            s.insert(t);
            e.template_id = t.id;
        }
        s.insert(e);
    }
    // Everything goes in as one unit, so a failure part way leaves no attachment without its
    // extraction.
    s.commit();
    return a.id;
}

// A reading made by an older reader: its version, and nothing found.
void old_reading(const store::SessionFactory& sessions, int64_t attachment_id,
                 std::optional<int> version) {
    store::Session s = sessions();
    store::BankReading r;
    r.attachment_id = attachment_id;
    // An empty version is stored as such, for a reading that does not say which reader made it.
    r.read_version = version;
    s.insert(r);
    s.commit();
}

class ScanReading : public test::RegisterTest {
protected:
    int64_t document(const std::string& name, std::optional<std::string> method,
                     std::optional<std::string> template_name = std::nullopt,
                     bool save_reading = true) {
        return add_document(sessions(), home(), temp(), name, method, template_name, save_reading);
    }
    void old_reading(int64_t attachment_id, std::optional<int> version) {
        // The namespace must be spelled out: inside the class the plain name finds this method,
        // which takes two arguments, and the call would not compile.
        quilden::old_reading(sessions(), attachment_id, version);
    }
    // Gives 0 both when a document has no reading and when its reading found nothing. Where the
    // difference matters, the tests ask found_in directly.
    std::size_t sets_in(int64_t attachment_id) {
        auto found = found_in(sessions(), attachment_id);
        return found ? found->size() : 0;
    }
};

TEST_P(ScanReading, WhichDocumentsAreRead) {
    // Each document stands for one state: no reading yet, an old or unversioned reading, a
    // statement, no extraction, a template that is gone, no saved parse, and two whose saved parse
    // is spoiled below.
    int64_t never = document("never", "template");
    int64_t old_one = document("old", "template");
    old_reading(old_one, 1);
    int64_t no_version = document("unversioned", "template");
    old_reading(no_version, std::nullopt);
    int64_t statement = document("statement", "statement");
    int64_t not_extracted = document("unextracted", std::nullopt);
    int64_t removed = document("removed", "template", "Acme invoices");
    int64_t unsaved = document("unsaved", "template", std::nullopt, false);
    old_reading(unsaved, 1);
    // Saved readings that are cut short, or are another file's.
    int64_t truncated = document("truncated", "template");
    old_reading(truncated, 1);
    int64_t swapped = document("swapped", "template");
    old_reading(swapped, 1);
    {
        store::Session s = sessions().reading();
        // Saved parses have file names that start with the document's hash, so the hash is what
        // leads from an attachment to its file on disk.
        auto sha = [&](int64_t id) { return s.get<store::Attachment>(id)->sha256; };
        for (const auto& entry : std::filesystem::directory_iterator(home().parsed_dir())) {
            std::string file = entry.path().filename().string();
            if (file.starts_with(sha(truncated)))
                std::filesystem::resize_file(entry.path(), entry.file_size() / 2);
            // Puts the saved parse of the first document under this one's file name. The file is
            // whole and readable, but its content belongs to another hash and must not be taken as
            // this document's.
            if (file.starts_with(sha(swapped))) {
                for (const auto& other : std::filesystem::directory_iterator(home().parsed_dir())) {
                    if (other.path().filename().string().starts_with(sha(never)))
                        std::filesystem::copy_file(
                            other.path(), entry.path(),
                            std::filesystem::copy_options::overwrite_existing);
                }
            }
        }
    }

    const extractor::TemplateSet templates;
    // read_again: only the out-of-date readings; the unsaved one is passed over.
    EXPECT_EQ(read_again(sessions(), seal(), home(), templates), 2);
    EXPECT_EQ(sets_in(old_one), 1u);
    EXPECT_EQ(sets_in(no_version), 1u);
    EXPECT_FALSE(found_in(sessions(), never));
    // The two readings are now up to date, and the unusable ones are passed over again without an
    // error.
    EXPECT_EQ(read_again(sessions(), seal(), home(), templates), 0);

    // The scan reads the never-read ones too, the removed template's by the
    // finder alone, and never a statement or an unextracted file.
    ScanResult r = scan(sessions(), seal(), home(), templates, "tester");
    // The two read now are the document with no reading and the one whose template is gone. The
    // other two with sets were read above, which makes the 4 with details below.
    EXPECT_EQ(r.read, 2);
    EXPECT_EQ(sets_in(never), 1u);
    EXPECT_EQ(sets_in(removed), 1u);
    EXPECT_FALSE(found_in(sessions(), statement));
    EXPECT_FALSE(found_in(sessions(), not_extracted));
    EXPECT_EQ(sets_in(unsaved), 0u);
    EXPECT_EQ(sets_in(truncated), 0u);
    EXPECT_EQ(sets_in(swapped), 0u);
    EXPECT_EQ(r.with_details, 4);
    // The first document adds its payee as a supplier; the rest already know it.
    EXPECT_EQ(r.details_added + r.already_known, 4);
    // A reading that found a set is never read again.
    EXPECT_EQ(read_again(sessions(), seal(), home(), templates), 0);
}

// Template results come only from a template still in use with bank
// fields; otherwise the finder reads the document alone.
TEST_P(ScanReading, TemplateResultsOnlyFromATemplateInUse) {
    // Loads the sample template from the source tree, whose path the build passes in as a macro,
    // so the test follows the template as it ships.
    std::ifstream in(std::filesystem::path(CORVANE_SOURCE_DIR) / "templates" / "invoice.toml");
    std::string toml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    extractor::Template sample =
        extractor::parse_template(toml, "sample", "built in: invoice.toml");
    // The documents below refer to the template by this name, so a renamed sample should stop the
    // test here and not look like a fault in reading.
    ASSERT_EQ(sample.name, "Invoice (sample)");
    const extractor::TemplateSet in_use({sample}, {});
    int64_t with = document("with", "template", "Invoice (sample)");
    int64_t gone = document("gone", "template", "Removed one");
    // Both documents get read and both give one set; the source of that set is what tells them
    // apart. The name "Removed one" is in no loaded template, so that document falls to the
    // finder.
    EXPECT_EQ(read_unread(sessions(), seal(), home(), in_use), 2);
    auto read_with = found_in(sessions(), with);
    auto read_gone = found_in(sessions(), gone);
    ASSERT_EQ(read_with->size(), 1u);
    ASSERT_EQ(read_gone->size(), 1u);
    EXPECT_EQ(read_with->at(0).source, TEMPLATE);
    EXPECT_EQ(read_gone->at(0).source, FINDER);
}

INSTANTIATE_TEST_SUITE_P(Databases, ScanReading, test::every_backend(), test::backend_name);

// read_again as the extract pass calls it: under a client's scope on the
// real Secret Service, with the seal open_seal gives.
class ReadAgainOnSecretService : public test::ClientOnSecretService {};

// Uses a plain fixture, so it runs once and not per backend. The reading is done with one seal and
// opened with another from a separate open_seal call, so the two must hold the same key for the
// account number to come back.
TEST_F(ReadAgainOnSecretService, ReadsTheOutOfDateReadingWithTheSealItOpens) {
    Seal seal = open_seal(sessions());
    int64_t id = add_document(sessions(), home(), temp(), "old", "template");
    old_reading(sessions(), id, 1);
    EXPECT_EQ(read_again(sessions(), open_seal(sessions()), home(), extractor::TemplateSet{}), 1);
    std::optional<std::vector<FoundView>> found = found_in(sessions(), id, &seal);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // The full account number, not its masked form, shows that the set was sealed and then really
    // opened.
    EXPECT_EQ(found->at(0).details->account_number, "31926819");
}

}  // namespace
}  // namespace corvane::quilden
