/*
 * Tests the stage that takes waiting attachments from the database, checks their saved copies,
 * hands them to a parser and records what came back. A typical test inserts rows and files through
 * the fixture, runs pending(), then compares the returned summary, the attachment row and the
 * reading kept in the parsed folder. One fixture drives the real worker with generated PDFs, while
 * tests on the plain fixture script the answers through FakeParser and inspect the requests it
 * collected. Files are taken in ascending id order, so the order in which a test adds them fixes
 * the order of requests and summary lines. Config, database sessions and the in-memory keychain
 * live in the fixture, which gtest builds anew for each test.
 */
#include "parser/service.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "fetcher/attachments.hpp"
#include "parser/document.hpp"
#include "parser/ocr.hpp"
#include "parser/passwords.hpp"
#include "parser/worker.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/worker_hooks.hpp"

namespace corvane::parser {
namespace {

namespace fs = std::filesystem;
using core::keychain::KeychainError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Answers every request from a function and keeps what it was asked.
class FakeParser : public Parser {
public:
    // Unless a test replaces it, a request is answered with one page of plain text. Tests may swap
    // it between passes, or capture locals by reference to vary the answer from file to file.
    std::function<ParseOutcome(const ParseRequest&)> answer = [](const ParseRequest& r) {
        return parsed(r, 1, 0);
    };
    std::vector<ParseRequest> requests;

    ParseOutcome parse(const ParseRequest& request) override {
        // Stored as a copy before the answer runs, so a request still counts when the answer
        // reports a failure, and it can be inspected after the pass has ended.
        requests.push_back(request);
        return answer(request);
    }

    // A "parsed" (or, with a picture page, "needs_ocr") outcome of `pages`
    // pages, the first `ocr` of them read by OCR.
    static ParseOutcome parsed(const ParseRequest& r, int pages, int ocr, bool picture = false) {
        // The reading carries the request's hash, which is the key the tests later pass to load().
        // Two answers for the same file therefore land on the same reading.
        ParsedDocument doc(r.sha256, pages);
        for (int i = 1; i <= pages; ++i) {
            doc.pages.emplace_back(i, 595, 842, std::string(i <= ocr ? METHOD_OCR : METHOD_TEXT),
                                   "text");
        }
        // The last page becomes the picture, overriding what the loop gave it, so `pages` must be
        // at least 1. For example parsed(r, 2, 1, true) gives page 1 read by OCR and page 2
        // unread, which counts as one OCR page.
        if (picture) {
            doc.pages.back().method = std::string(METHOD_UNREAD);
            doc.pages.back().needs_ocr = true;
        }
        ParseOutcome outcome;
        outcome.status = std::string(picture ? STATUS_NEEDS_OCR : STATUS_PARSED);
        outcome.page_count = pages;
        outcome.document = std::move(doc);
        return outcome;
    }
    // An outcome without a document, so there is no reading to save. The page count is optional
    // because some failures happen after the pages were counted (too many pages) and others before
    // (a timeout).
    static ParseOutcome failed(std::string status, std::optional<std::string> error,
                               std::optional<int> page_count = std::nullopt) {
        ParseOutcome outcome;
        outcome.status = std::move(status);
        outcome.error = std::move(error);
        outcome.page_count = page_count;
        return outcome;
    }
};

// Gives a test a temporary home, an open database and helpers that put files in the state the
// fetch leaves them in. Helpers open short sessions of their own and commit before returning, so
// what they write is visible to the stage and to later reads.
class ParseStage : public test::TempHome {
protected:
    // The order matters: the base class makes the temporary home, ensure() prepares it, and only
    // then can the database be opened in it. OCR is off by default so that results do not depend
    // on Tesseract being installed; tests that need it turn it on afterwards.
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        config.ocr.enabled = false;
        m_sessions.emplace(store::open_database(config, home()));
    }

    // Valid only after SetUp, which fills the optional. The factory is itself callable, hence
    // sessions()() in the helpers: the first pair of parentheses gets the factory, the second
    // opens a session.
    const store::SessionFactory& sessions() const { return *m_sessions; }

    // Adds a fetched email and returns its id, for use in From. Sender and inbox are what matter
    // here, since they decide which saved passwords a protected attachment is offered.
    int64_t add_email(const std::string& sender, const std::string& inbox) {
        store::Email email;
        email.inbox = inbox;
        email.folder = "INBOX";
        // The counter keeps message ids, and so their hashes, distinct when a test adds several
        // emails from the same sender.
        email.message_id = "<" + std::to_string(++m_emails) + "@test>";
        email.message_id_hash = core::crypto::sha256_hex(email.message_id);
        email.sender = sender;
        email.subject = "Invoice";
        email.status = store::EmailStatus::fetched;
        store::Session s = sessions()();
        s.insert(email);
        s.commit();
        // The id is known only after the insert, which fills it in on the local object.
        return email.id;
    }

    // Where an attachment came from. With an email id the row is an email attachment and `origin`
    // is ignored; without one it is a folder file whose origin falls back to "import". Password
    // lookup depends on this choice.
    struct From {
        std::optional<int64_t> email_id;
        std::optional<std::string> origin;  // for a file from a folder
    };

    // Saves the bytes where the fetch would and records the attachment.
    int64_t add_file(const std::string& filename, const std::string& bytes, From from = {},
                     const std::string& status = "fetched") {
        store::Attachment a;
        a.email_id = from.email_id;
        a.source = from.email_id ? store::Source::email : store::Source::folder;
        if (!from.email_id)
            a.origin = from.origin.value_or("import");
        a.filename = filename;
        // Taken from the same bytes that are saved below, because the stage compares the file with
        // this hash before sending it. A test that wants a mismatch has to alter the file
        // afterwards.
        a.sha256 = core::crypto::sha256_hex(bytes);
        a.size = static_cast<int64_t>(bytes.size());
        // Statuses are given as words so that tests can list them in tables; value() throws on a
        // word that names no status, so a typo fails the test instead of passing unnoticed.
        a.status = core::from_word<store::AttachmentStatus>(status).value();
        const std::string relative =
            fetcher::stored_relative_path(core::utcnow(), a.sha256, filename);
        // The file is written before the row is committed, so a row added here starts out with a
        // copy behind it.
        fetcher::save_file(home(), relative, bytes);
        a.stored_path = relative;
        store::Session s = sessions()();
        s.insert(a);
        s.commit();
        return a.id;
    }
    // Adds a file that FakeParser will answer for, so the content need not be a real PDF. The
    // running number makes the bytes, and with them the hash, differ even for equal names: two
    // calls with "a.pdf" on a fresh fixture end in "a.pdf 1" and "a.pdf 2". Without it the files
    // would share one hash and one reading.
    int64_t add_fake(const std::string& filename, From from = {},
                     const std::string& status = "fetched") {
        return add_file(filename, "%PDF-1.7 " + filename + " " + std::to_string(++m_files), from,
                        status);
    }

    // Reads the row afresh on each call, so it shows what the stage has committed so far, even
    // when called from inside a parser's answer. The id must exist, as the result is dereferenced
    // unchecked.
    store::Attachment attachment(int64_t id) const {
        store::Session s = sessions().reading();
        return *s.get<store::Attachment>(id);
    }
    // Plants a stored path as a damaged or foreign database row might hold it, bypassing the
    // helper that normally builds it. The file already on disk stays where it is.
    void set_stored_path(int64_t id, std::optional<std::string> path) {
        store::Session s = sessions()();
        store::Attachment a = *s.get<store::Attachment>(id);
        a.stored_path = std::move(path);
        s.update(a);
        s.commit();
    }
    // Needs a row whose stored path is set. It joins the path without any of the stage's checks,
    // so call it before spoiling the path, not after.
    fs::path saved_copy(int64_t id) const { return root() / *attachment(id).stored_path; }

    // Runs one pass with the fixture's current settings, so changes a test makes to `config` apply
    // from the next call. No limit means all files that qualify are taken.
    ParseSummary pending(Parser& parser, bool retry = false, std::optional<int> limit = {}) {
        return parse_pending(sessions(), home(), config, parser, retry, limit);
    }

    core::AppConfig config;
    // Password lookups go through this in-memory keychain, and a test can make it unreachable to
    // see how a pass ends.
    test::MemoryKeychainInstalled keychain;
    core::keychain::ScopeGuard client{core::keychain::Scope()};

private:
    // Optional because the factory needs the config and the prepared home, which are ready only in
    // SetUp and not when the fixture is constructed.
    std::optional<store::SessionFactory> m_sessions;
    int m_emails = 0;
    int m_files = 0;
};

// ---- with the real worker ----------------------------------------------------

std::string text_pdf(const std::string& words) {
    test::PdfBuilder builder;
    builder.page().text(72, 100, words);
    return builder.bytes();
}

// Runs the same stage against the real parser worker, so these tests cover the path from PDF bytes
// to the stored reading, including decryption and OCR.
class ParseStageWorker : public ParseStage {
protected:
    // Declared before `parser`, which is built from it: members are constructed in order of
    // declaration and destroyed in reverse.
    ParserWorker worker{WorkerLimits(60, test::worker_test_memory_mb())};
    WorkerParser parser{worker};
};

TEST_F(ParseStageWorker, ReadsWaitingFilesAndOpensOneWithItsDomainsPassword) {
    // The sender's address has mixed case and a subdomain, while the password is saved for plain
    // "bank.example". Opening the file therefore shows that case is ignored and that a parent
    // domain matches.
    const int64_t bank = add_email("Statements@Mail.Bank.example", "main");
    passwords::save(sessions(), passwords::make_scope("domain", "bank.example"), "domain-secret");
    passwords::save(sessions(), passwords::make_scope("inbox", "other"), "not-offered");

    const int64_t plain = add_file("invoice.pdf", text_pdf("Invoice 1001 for the supplies of May"));
    test::PdfBuilder locked;
    locked.page().text(72, 100, "Statement of account for the month of May");
    const int64_t protected_id = add_file(
        "statement.pdf", locked.bytes(test::Encryption{"domain-secret", "owner-only-secret"}),
        {bank, std::nullopt});
    test::PdfBuilder picture;
    picture.page().box(100, 300, 400, 500);
    const int64_t scan = add_file("scan.pdf", picture.bytes());
    const int64_t broken = add_file("broken.pdf", "this is not a PDF at all\n");
    // Already "parsed", so the pass must skip it. It is the fifth file added, yet the summary
    // counts four.
    const int64_t done =
        add_file("done.pdf", text_pdf("Read long ago and left alone"), {}, "parsed");

    test::LogCapture log;
    const ParseSummary summary = pending(parser);

    EXPECT_EQ(summary.documents, 4);
    // The scan counts as parsed as well as needing OCR: its page was read as far as possible and a
    // reading was saved. So parsed is invoice, statement and scan, and the broken file makes the
    // fourth document.
    EXPECT_EQ(summary.parsed, 3);
    EXPECT_EQ(summary.pages, 3);
    EXPECT_EQ(summary.ocr_pages, 0);
    EXPECT_EQ(summary.needs_ocr, 1);
    EXPECT_EQ(summary.corrupt, 1);
    EXPECT_EQ(summary.encrypted + summary.too_many_pages + summary.timed_out + summary.failed, 0);
    ASSERT_EQ(summary.lines.size(), 4u);
    EXPECT_EQ(summary.lines[0], "invoice.pdf: 1 page(s)");
    EXPECT_EQ(summary.lines[1], "statement.pdf: 1 page(s)");
    EXPECT_EQ(summary.lines[2],
              "scan.pdf: 1 page(s); some pages are pictures and need OCR, which is not available");
    EXPECT_THAT(summary.lines[3],
                StartsWith("broken.pdf: The file could not be opened as a PDF: "));
    // Needing OCR gives a line but no error; only the damaged file appears in both lists.
    EXPECT_THAT(summary.errors, ElementsAre(summary.lines[3]));
    EXPECT_THAT(log.lines(),
                Contains("INFO: statement.pdf was opened with the password saved for domain "
                         "bank.example"));
    EXPECT_THAT(log.lines(), Contains("WARNING: " + summary.lines[3]));
    EXPECT_THAT(log.lines(), Contains("INFO: " + summary.lines[2]));

    const store::Attachment opened = attachment(protected_id);
    EXPECT_EQ(core::word(opened.status), "parsed");
    EXPECT_EQ(opened.error, std::nullopt);
    EXPECT_EQ(opened.page_count, 1);
    EXPECT_EQ(opened.ocr_pages, 0);
    EXPECT_TRUE(opened.parsed_at);
    const std::optional<ParsedDocument> reading = load(home().parsed_dir(), opened.sha256);
    ASSERT_TRUE(reading);
    EXPECT_TRUE(reading->encrypted);
    EXPECT_THAT(reading->text(), HasSubstr("Statement of account"));
    EXPECT_FALSE(load(home().parsed_dir(), attachment(plain).sha256)->encrypted);
    EXPECT_EQ(core::word(attachment(scan).status), "needs_ocr");
    EXPECT_TRUE(load(home().parsed_dir(), attachment(scan).sha256));

    const store::Attachment damaged = attachment(broken);
    EXPECT_EQ(core::word(damaged.status), "corrupt");
    EXPECT_THAT(damaged.error.value_or(""), StartsWith("The file could not be opened as a PDF: "));
    EXPECT_EQ(damaged.ocr_pages, std::nullopt);
    EXPECT_FALSE(load(home().parsed_dir(), damaged.sha256));
    // add_file leaves parsed_at unset, so finding it still empty shows that the stage did not
    // touch this row.
    EXPECT_EQ(attachment(done).parsed_at, std::nullopt);

    // Nothing is waiting any more.
    EXPECT_EQ(pending(parser), ParseSummary{});
}

TEST_F(ParseStageWorker, AProtectedFileWithNoPasswordSavedStaysEncrypted) {
    const int64_t email = add_email("someone@elsewhere.example", "main");
    // This is the very password that opens the file, but it belongs to another domain. The file
    // staying encrypted shows that a password is not tried outside its scope.
    passwords::save(sessions(), passwords::make_scope("domain", "bank.example"), "domain-secret");
    test::PdfBuilder locked;
    locked.page().text(72, 100, "Statement of account for the month of May");
    const int64_t id =
        add_file("statement.pdf", locked.bytes(test::Encryption{"domain-secret", "owner-pw"}),
                 {email, std::nullopt});

    const ParseSummary summary = pending(parser);
    EXPECT_EQ(summary.encrypted, 1);
    EXPECT_EQ(summary.parsed, 0);
    EXPECT_THAT(summary.lines, ElementsAre("statement.pdf: The file is password protected and no "
                                           "password is saved for it."));
    EXPECT_THAT(summary.errors, IsEmpty());
    EXPECT_EQ(core::word(attachment(id).status), "encrypted");

    // Once the password is saved for its sender, a retry opens it.
    passwords::save(sessions(), passwords::make_scope("sender", "someone@elsewhere.example"),
                    "domain-secret");
    // Saving a password does not by itself make an encrypted file wait again; a pass without retry
    // skips it, and only the retry below picks it up.
    EXPECT_EQ(pending(parser).documents, 0);
    const ParseSummary again = pending(parser, true);
    EXPECT_EQ(again.parsed, 1);
    EXPECT_EQ(core::word(attachment(id).status), "parsed");
}

TEST_F(ParseStageWorker, ReadsAScanWithTesseract) {
    const std::optional<fs::path> tesseract = find_tesseract("");
    ASSERT_TRUE(tesseract) << "Tesseract is needed for this test";
    config.ocr.enabled = true;
    test::PdfBuilder builder;
    // The words exist only as pixels on the page, so finding "4471" in the reading means that OCR
    // supplied it.
    builder.page(595, 842).image(
        0, 0, 595, 842,
        test::text_picture({{72, 120, "Invoice number 4471 total due 120.00", 16}}, 595, 842));
    const int64_t id = add_file("scan.pdf", builder.bytes());

    const ParseSummary summary = pending(parser);
    EXPECT_EQ(summary.parsed, 1);
    EXPECT_EQ(summary.ocr_pages, 1);
    EXPECT_THAT(summary.lines, ElementsAre("scan.pdf: 1 page(s), 1 read by OCR"));
    EXPECT_EQ(attachment(id).ocr_pages, 1);
    EXPECT_THAT(load(home().parsed_dir(), attachment(id).sha256)->text(), HasSubstr("4471"));
}

// ---- the stage's own logic, with a fake parser ---------------------------------

TEST_F(ParseStage, NothingWaitingSendsNoJob) {
    add_fake("old.pdf", {}, "parsed");
    FakeParser parser;
    EXPECT_EQ(pending(parser), ParseSummary{});
    EXPECT_EQ(pending(parser, true), ParseSummary{});
    EXPECT_THAT(parser.requests, IsEmpty());
}

TEST_F(ParseStage, RetryAndLimitChooseWhichFilesAreRead) {
    // Indexes 0 and 6 are waiting, 1 to 5 are taken only on a retry, and 7 to 11 are final and
    // left alone in both modes. The two "fetched" entries stand apart so that id order can be told
    // from grouping by status.
    const std::vector<std::string> statuses = {
        "fetched", "needs_ocr", "encrypted",      "timed_out", "parse_failed", "corrupt",
        "fetched", "parsed",    "too_many_pages", "not_pdf",   "too_large",    "unreadable"};
    std::vector<int64_t> ids;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        ids.push_back(add_fake("f" + std::to_string(i) + ".pdf", {}, statuses[i]));
    auto read_ids = [&](bool retry, std::optional<int> limit) {
        std::vector<std::string> names;
        FakeParser parser;
        pending(parser, retry, limit);
        // The saved file's name has a 13-character prefix before the original name; cutting it off
        // leaves names such as "f0.pdf". This must follow any change to how stored names are
        // built.
        for (const ParseRequest& r : parser.requests)
            names.push_back(fs::path(r.path).filename().string().substr(13));
        return names;
    };
    EXPECT_THAT(read_ids(false, std::nullopt), ElementsAre("f0.pdf", "f6.pdf"));
    EXPECT_THAT(read_ids(false, std::nullopt), IsEmpty());

    // The two lowest ids of those waiting.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The first pass turned f0 and f6 into "parsed", so the starting statuses are put back
        // before the limits are tried.
        store::Session s = sessions()();
        store::Attachment a = *s.get<store::Attachment>(ids[i]);
        a.status = core::from_word<store::AttachmentStatus>(statuses[i]).value();
        s.update(a);
        s.commit();
    }
    // These calls build on each other. The first reads f0 and f1, which become "parsed"; limits of
    // 0 and -1 read nothing and change nothing; the unlimited retry then finds f2 to f6.
    EXPECT_THAT(read_ids(true, 2), ElementsAre("f0.pdf", "f1.pdf"));
    EXPECT_THAT(read_ids(true, 0), IsEmpty());
    EXPECT_THAT(read_ids(true, -1), IsEmpty());
    EXPECT_THAT(read_ids(true, std::nullopt),
                ElementsAre("f2.pdf", "f3.pdf", "f4.pdf", "f5.pdf", "f6.pdf"));
}

TEST_F(ParseStage, RequestsCarryTheSettings) {
    struct Case {
        bool ocr;
        int timeout;
        double ocr_timeout;
    };
    // FakeParser does not run the program, so a small file is enough: the test follows only the
    // path into the request.
    const fs::path program = temp() / "tesseract";
    test::write_bytes(program, "#!/bin/sh\n");
    config.ocr.tesseract_path = program.string();
    config.ocr.language = "eng+deu";
    config.limits.max_pages = 12;
    // The expected OCR timeout stays five below the parse timeout but does not fall under 1: 60
    // gives 55, 6 gives 1, and 5 would give 0 but is held at 1.
    for (const Case& c : {Case{true, 60, 55.0}, Case{false, 5, 1.0}, Case{true, 6, 1.0}}) {
        SCOPED_TRACE(c.timeout);
        config.ocr.enabled = c.ocr;
        config.limits.parse_timeout_seconds = c.timeout;
        const int64_t id = add_fake("a.pdf");
        FakeParser parser;
        pending(parser);
        // The file of the previous round is already parsed, so each round sees a single request,
        // for the file it has just added.
        ASSERT_EQ(parser.requests.size(), 1u);
        const ParseRequest& r = parser.requests[0];
        EXPECT_EQ(r.path, saved_copy(id).string());
        EXPECT_EQ(r.sha256, attachment(id).sha256);
        EXPECT_THAT(r.passwords, IsEmpty());
        EXPECT_EQ(r.max_pages, 12);
        EXPECT_EQ(r.ocr_language, "eng+deu");
        EXPECT_EQ(r.ocr_timeout, c.ocr_timeout);
        // With OCR switched off the request carries no program at all, even though a path is
        // configured.
        EXPECT_EQ(r.tesseract_path,
                  c.ocr ? std::optional<std::string>(program.string()) : std::nullopt);
    }
}

TEST_F(ParseStage, CountsAndLinesOfEveryOutcome) {
    struct Case {
        std::function<ParseOutcome(const ParseRequest&)> answer;
        std::string line;
        bool error;
        std::optional<int> page_count;
        std::optional<int> ocr_pages;
    };
    // The position in this table is also the file's number and the order in which answers are
    // given. `error` tells whether the line also belongs in the summary's errors: encrypted files
    // and those with too many pages are expected results and do not, although they are logged as
    // warnings.
    const std::vector<Case> cases = {
        {[](const ParseRequest& r) { return FakeParser::parsed(r, 3, 0); }, "f0.pdf: 3 page(s)",
         false, 3, 0},
        {[](const ParseRequest& r) { return FakeParser::parsed(r, 3, 2); },
         "f1.pdf: 3 page(s), 2 read by OCR", false, 3, 2},
        {[](const ParseRequest& r) { return FakeParser::parsed(r, 2, 1, true); },
         "f2.pdf: 2 page(s), 1 read by OCR; some pages are pictures and need OCR, which is not "
         "available",
         false, 2, 1},
        {[](const ParseRequest&) {
             return FakeParser::failed("encrypted", "The file is password protected.");
         },
         "f3.pdf: The file is password protected.", false, std::nullopt, std::nullopt},
        {[](const ParseRequest&) {
             return FakeParser::failed("too_many_pages", "The file has 400 pages.", 400);
         },
         "f4.pdf: The file has 400 pages.", false, 400, std::nullopt},
        {[](const ParseRequest&) { return FakeParser::failed("corrupt", "Damaged.", 0); },
         "f5.pdf: Damaged.", true, 0, std::nullopt},
        {[](const ParseRequest&) { return FakeParser::failed("timed_out", "Too slow."); },
         "f6.pdf: Too slow.", true, std::nullopt, std::nullopt},
        // Without a sentence the status word stands in.
        {[](const ParseRequest&) { return FakeParser::failed("parse_failed", std::nullopt); },
         "f7.pdf: parse_failed", true, std::nullopt, std::nullopt},
    };
    std::vector<int64_t> ids;
    for (std::size_t i = 0; i < cases.size(); ++i)
        ids.push_back(add_fake("f" + std::to_string(i) + ".pdf"));
    FakeParser parser;
    std::size_t next = 0;
    // Hands out answers by call order, which works because each file is asked for once; the
    // encrypted case has no saved password and so gets no second request. at() throws if the stage
    // sends more requests than there are cases.
    parser.answer = [&](const ParseRequest& r) { return cases.at(next++).answer(r); };

    test::LogCapture log;
    const ParseSummary summary = pending(parser);

    ParseSummary expected;
    expected.documents = 8;
    expected.parsed = 3;
    // Counts pages of files that were read, 3 + 3 + 2. The 400 pages of the rejected file are kept
    // on its row but not added here.
    expected.pages = 8;
    expected.ocr_pages = 3;
    expected.needs_ocr = 1;
    expected.encrypted = 1;
    expected.too_many_pages = 1;
    expected.corrupt = 1;
    expected.timed_out = 1;
    expected.failed = 1;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expected.lines.push_back(cases[i].line);
        if (cases[i].error)
            expected.errors.push_back(cases[i].line);
        // The first three cases carry a document. They are logged as INFO and leave a reading,
        // while the rest are logged as WARNING and leave none.
        const bool read = i < 3;
        EXPECT_THAT(log.lines(), Contains((read ? "INFO: " : "WARNING: ") + cases[i].line));
        const store::Attachment a = attachment(ids[i]);
        EXPECT_EQ(a.page_count, cases[i].page_count) << cases[i].line;
        EXPECT_EQ(a.ocr_pages, cases[i].ocr_pages) << cases[i].line;
        EXPECT_TRUE(a.parsed_at);
        EXPECT_EQ(load(home().parsed_dir(), a.sha256).has_value(), read) << cases[i].line;
    }
    EXPECT_EQ(summary, expected);
    EXPECT_EQ(core::word(attachment(ids[4]).status), "too_many_pages");
    EXPECT_EQ(attachment(ids[4]).error, "The file has 400 pages.");
    // The status word is used only in the line shown to the reader; the row keeps an empty error.
    EXPECT_EQ(attachment(ids[7]).error, std::nullopt);
}

TEST_F(ParseStage, AReadingReplacesTheEarlierOne) {
    const int64_t id = add_fake("a.pdf");
    FakeParser parser;
    parser.answer = [](const ParseRequest& r) { return FakeParser::parsed(r, 1, 0); };
    pending(parser);
    {
        store::Session s = sessions()();
        store::Attachment a = *s.get<store::Attachment>(id);
        // After the first pass the row is "parsed", which even a retry skips. Setting it back to
        // needs_ocr makes the same file, with the same hash, eligible again.
        a.status = store::AttachmentStatus::needs_ocr;
        s.update(a);
        s.commit();
    }
    parser.answer = [](const ParseRequest& r) { return FakeParser::parsed(r, 2, 2); };
    pending(parser, true);
    const auto reading = load(home().parsed_dir(), attachment(id).sha256);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->page_count, 2);
    EXPECT_EQ(attachment(id).ocr_pages, 2);
}

// The stored path comes from the database, which several computers may
// share: it is read only inside the attachments folder, only as a regular
// file and only up to the attachment limit.
TEST_F(ParseStage, ASavedCopyThatCannotBeUsedSendsNoJob) {
    const std::string unreadable = "The saved file could not be read: ";
    struct Case {
        std::string name;
        std::function<void(int64_t)> spoil;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"deleted", [&](int64_t id) { fs::remove(saved_copy(id)); },
         unreadable + "No such file or directory"},
        {"changed",
         [&](int64_t id) {
             // Opening for both reading and writing keeps the existing content; an output stream
             // alone would truncate the file. Replacing one byte at offset 3 leaves the length
             // unchanged, so only the hash can reveal the change.
             std::fstream f(saved_copy(id), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(3);
             f.put('X');
         },
         "The saved file has changed since it was fetched."},
        {"no path", [&](int64_t id) { set_stored_path(id, std::nullopt); },
         "No copy of this file was saved."},
        {"empty path", [&](int64_t id) { set_stored_path(id, ""); },
         "No copy of this file was saved."},
        {"climbs out", [&](int64_t id) { set_stored_path(id, "attachments/../config.toml"); },
         unreadable + "it lies outside the attachments folder."},
        {"absolute", [&](int64_t id) { set_stored_path(id, "/etc/hostname"); },
         unreadable + "it lies outside the attachments folder."},
        {"a NUL inside",
         [&](int64_t id) {
             // The part before the NUL is the valid path of the saved copy. Code that passed it on
             // as a C string would stop there and open that file, so the whole string has to be
             // judged.
             set_stored_path(id, *attachment(id).stored_path + std::string(1, '\0') + "/x");
         },
         unreadable + "it lies outside the attachments folder."},
        {"the folder itself", [&](int64_t id) { set_stored_path(id, "attachments"); },
         unreadable + "it lies outside the attachments folder."},
        {"a link out",
         [&](int64_t id) {
             test::write_bytes(temp() / "elsewhere.pdf", "outside");
             fs::remove(saved_copy(id));
             // The link itself sits inside the attachments folder under the expected name, so
             // checking the path's text is not enough: its target decides.
             fs::create_symlink(temp() / "elsewhere.pdf", saved_copy(id));
         },
         unreadable + "it lies outside the attachments folder."},
        {"a FIFO",
         [&](int64_t id) {
             fs::remove(saved_copy(id));
             // Opening a FIFO for reading normally blocks until a writer appears, so a stage that
             // did not guard against it would hang here rather than fail.
             ASSERT_EQ(::mkfifo(saved_copy(id).c_str(), 0600), 0);
         },
         unreadable + "it is not a regular file."},
        {"a folder",
         [&](int64_t id) {
             fs::remove(saved_copy(id));
             fs::create_directory(saved_copy(id));
         },
         unreadable + "it is not a regular file."},
        {"too large",
         [&](int64_t id) {
             // Appending 2 MiB exceeds the 1 MB limit set below. It changes the hash too, so the
             // expected sentence also shows that the size is judged before the content.
             std::ofstream(saved_copy(id), std::ios::binary | std::ios::app)
                 << std::string(2 * 1024 * 1024, ' ');
         },
         unreadable + "it is larger than the attachment limit."},
    };
    config.limits.max_attachment_mb = 1;
    std::vector<int64_t> ids;
    for (const Case& c : cases) {
        ids.push_back(add_fake(c.name + ".pdf"));
        // Spoiled after the row and file exist, so each case starts from a usable copy and differs
        // in one respect.
        c.spoil(ids.back());
    }
    FakeParser parser;
    const ParseSummary summary = pending(parser);
    EXPECT_THAT(parser.requests, IsEmpty());
    EXPECT_EQ(summary.documents, static_cast<int>(cases.size()));
    EXPECT_EQ(summary.failed, static_cast<int>(cases.size()));
    ASSERT_EQ(summary.lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(summary.lines[i], cases[i].name + ".pdf: " + cases[i].sentence);
        EXPECT_EQ(core::word(attachment(ids[i]).status), "parse_failed");
        EXPECT_EQ(attachment(ids[i]).error, cases[i].sentence);
    }
    // An unusable copy counts as an error in each case, so both lists hold the same lines in the
    // same order.
    EXPECT_EQ(summary.errors, summary.lines);
}

// A fake "encrypted" until it is given passwords, then opened by the one at
// `opens` (none: still encrypted).
std::function<ParseOutcome(const ParseRequest&)> locked_until(std::optional<int> opens) {
    // Takes `opens` by value, since the returned function outlives this call. The index counts
    // from 0 into the passwords of the request, so locked_until(1) needs a request that offers at
    // least two.
    return [opens](const ParseRequest& r) {
        if (r.passwords.empty() || !opens)
            return FakeParser::failed("encrypted", "Protected.");
        ParseOutcome outcome = FakeParser::parsed(r, 1, 0);
        outcome.document->encrypted = true;
        outcome.password_index = *opens;
        return outcome;
    };
}

TEST_F(ParseStage, AProtectedFileIsOfferedItsOwnScopesPasswordsInOrder) {
    using passwords::make_scope;
    passwords::save(sessions(), make_scope("sender", "ann@bank.example"), "sender-secret");
    passwords::save(sessions(), make_scope("inbox", "main"), "inbox-secret");
    passwords::save(sessions(), make_scope("folder", "import"), "import-secret");
    passwords::save(sessions(), make_scope("folder", "scans"), "scans-secret");
    // Shares its name with the folder "scans" but has the inbox kind. It would show up in the
    // second request below if scopes were matched by name alone.
    passwords::save(sessions(), make_scope("inbox", "scans"), "scans-inbox-secret");

    const int64_t mailed = add_fake("mailed.pdf", {add_email("Ann@Bank.example", "main"), {}});
    const int64_t imported = add_fake("imported.pdf", {std::nullopt, "scans"});
    FakeParser parser;
    parser.answer = locked_until(1);
    test::LogCapture log;
    // The limit of 1 takes only the mailed file, which has the lower id, and leaves the imported
    // one for the second pass.
    const ParseSummary first = parse_pending(sessions(), home(), config, parser, false, 1);

    // A protected file takes two requests: the first without passwords, and the second, once the
    // answer is "encrypted", with those of its scopes. The narrower sender scope comes before the
    // inbox, so index 1 is the inbox password named in the log.
    ASSERT_EQ(parser.requests.size(), 2u);
    EXPECT_THAT(parser.requests[1].passwords, ElementsAre("sender-secret", "inbox-secret"));
    EXPECT_THAT(log.lines(),
                Contains("INFO: mailed.pdf was opened with the password saved for inbox main"));
    EXPECT_EQ(first.parsed, 1);
    EXPECT_TRUE(load(home().parsed_dir(), attachment(mailed).sha256)->encrypted);

    // A file from a folder gets its folder's password, never an inbox's.
    parser.requests.clear();
    parser.answer = locked_until(std::nullopt);
    const ParseSummary second = pending(parser);
    ASSERT_EQ(parser.requests.size(), 2u);
    EXPECT_THAT(parser.requests[1].passwords, ElementsAre("scans-secret"));
    EXPECT_EQ(second.encrypted, 1);
    EXPECT_THAT(second.lines, ElementsAre("imported.pdf: Protected."));
    EXPECT_EQ(core::word(attachment(imported).status), "encrypted");
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("imported.pdf was opened"))));
}

TEST_F(ParseStage, AProtectedFileWithNoSavedPasswordIsSentOnce) {
    add_fake("mailed.pdf", {add_email("ann@bank.example", "main"), {}});
    FakeParser parser;
    // Would open at the first password offered, so the file staying encrypted after one request
    // shows that no second request is made when there is nothing to offer.
    parser.answer = locked_until(0);
    const ParseSummary summary = pending(parser);
    EXPECT_EQ(parser.requests.size(), 1u);
    EXPECT_EQ(summary.encrypted, 1);
    EXPECT_THAT(summary.lines, ElementsAre("mailed.pdf: Protected."));
}

TEST_F(ParseStage, AKeychainFailureEndsThePassLeavingTheFileToALaterOne) {
    const int64_t before = add_fake("before.pdf");
    const int64_t locked = add_fake("locked.pdf", {add_email("ann@bank.example", "main"), {}});
    const int64_t after = add_fake("after.pdf");
    FakeParser parser;
    parser.answer = [&](const ParseRequest& r) {
        if (r.sha256 == attachment(locked).sha256)
            return FakeParser::failed("encrypted", "Protected.");
        return FakeParser::parsed(r, 1, 0);
    };
    // No password is saved in this test, yet the pass fails: looking for passwords reaches the
    // keychain, and a failed lookup must not be mistaken for having none, which would record the
    // file as encrypted.
    keychain->set_unreachable("the keyring is locked");
    EXPECT_THROW(pending(parser), KeychainError);
    EXPECT_EQ(core::word(attachment(before).status), "parsed");
    EXPECT_EQ(core::word(attachment(locked).status), "fetched");
    EXPECT_EQ(attachment(locked).parsed_at, std::nullopt);
    EXPECT_EQ(core::word(attachment(after).status), "fetched");
    // The requests are for the first file and the locked one. The exception ends the pass before
    // the third is sent, while the result of the first is already committed.
    EXPECT_EQ(parser.requests.size(), 2u);

    keychain->set_unreachable(std::nullopt);
    const ParseSummary later = pending(parser);
    // Both files kept the status "fetched", so an ordinary pass without retry finds them again.
    // With the keychain back, having no password is a real answer and the locked file is recorded
    // as encrypted.
    EXPECT_EQ(later.documents, 2);
    EXPECT_EQ(core::word(attachment(locked).status), "encrypted");
}

TEST_F(ParseStage, EachFileIsHandedOnBeforeTheOneBeforeIsRecorded) {
    // The reader hears of the next file as soon as the one before is
    // answered, while that one is recorded (each recorded file logs its
    // line); a file with no usable copy is never sent.
    const int64_t a = add_fake("a.pdf");
    const int64_t b = add_fake("b.pdf");
    const int64_t gone = add_fake("gone.pdf");
    const int64_t c = add_fake("c.pdf");
    fs::remove(saved_copy(gone));
    std::map<std::string, std::string> names;
    // Maps hashes to short names before the pass starts, since a request identifies its file by
    // hash.
    for (const auto& [id, name] : {std::pair{a, "a"}, {b, "b"}, {c, "c"}})
        names[attachment(id).sha256] = name;
    test::LogCapture log(core::logging::Level::info);
    // A local class cannot use the test's local variables, so the name lookup and the count of
    // recorded files are passed in as functions. read_ahead and the answer write to the same list,
    // which keeps their true order.
    struct Telling : FakeParser {
        std::vector<std::string> heard;
        std::function<std::string(const ParseRequest&)> name;
        std::function<std::size_t()> recorded;
        void read_ahead(const ParseRequest& r) override {
            heard.push_back(fmt::format("{} ahead, {} recorded", name(r), recorded()));
        }
    } parser;
    parser.name = [&](const ParseRequest& r) { return names.at(r.sha256); };
    parser.recorded = [&] { return log.lines().size(); };
    parser.answer = [&](const ParseRequest& r) {
        parser.heard.push_back(
            fmt::format("{} read, {} recorded", parser.name(r), log.lines().size()));
        return FakeParser::parsed(r, 1, 0);
    };

    const ParseSummary summary = pending(parser);
    EXPECT_EQ(summary.documents, 4);
    // When b is announced, a is answered but not yet recorded, hence 0; by the time b is read, a
    // is recorded. The missing file then takes its turn without being announced: c is announced
    // with a and b recorded, and is read once the missing one is recorded too, making 3.
    EXPECT_THAT(parser.heard,
                ElementsAre("a ahead, 0 recorded", "a read, 0 recorded", "b ahead, 0 recorded",
                            "b read, 1 recorded", "c ahead, 2 recorded", "c read, 3 recorded"));
    EXPECT_EQ(core::word(attachment(gone).status), "parse_failed");
    EXPECT_EQ(core::word(attachment(c).status), "parsed");
}

TEST_F(ParseStage, AReadingThatCannotBeSavedEndsThePass) {
    const int64_t id = add_fake("a.pdf");
    fs::remove(home().parsed_dir());
    // A plain file now stands where the folder belongs, so writing a reading fails. The row
    // staying "fetched" shows that the reading is saved before the status changes, which lets a
    // later pass try again.
    test::write_bytes(home().parsed_dir(), "not a folder");
    FakeParser parser;
    EXPECT_THROW(pending(parser), std::system_error);
    EXPECT_EQ(core::word(attachment(id).status), "fetched");
}

TEST_F(ParseStage, AnUnknownAttachmentIsAFaultOfTheCaller) {
    FakeParser parser;
    ParseSummary summary;
    // The database is empty, so id 999 cannot exist. The call must throw before it counts
    // anything, which is why the summary is compared with a fresh one.
    EXPECT_THROW(parse_attachment(sessions(), home(), config, parser, 999, std::nullopt, summary),
                 std::invalid_argument);
    EXPECT_EQ(summary, ParseSummary{});
}

}  // namespace
}  // namespace corvane::parser
