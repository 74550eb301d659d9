// The window's job bodies on real parts: files imported through the window
// and through the built `corvane import` read alike, row by row; a whole run
// against the test Dovecot and a watched folder; the append to Google
// Sheets against the Google double; a run that meets `corvane run` holding
// the run lock in another process; and reading a file or a document again.
#include "app/job_bodies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/context.hpp"
#include "cli/console_process.hpp"
#include "cli/temporary_client.hpp"
#include "connectors/endpoints.hpp"
#include "connectors/microsoft.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "core/runlock.hpp"
#include "extractor/review.hpp"
#include "parser/document.hpp"
#include "parser/passwords.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/sheets.hpp"
#include "store/tables.hpp"
#include "support/eml.hpp"
#include "support/fake_google.hpp"
#include "support/fake_https.hpp"
#include "support/fake_imap.hpp"
#include "support/google_console.hpp"
#include "support/memory_keychain.hpp"
#include "support/pdf_builder.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"
#include "support/uk_documents.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace runs = store::runs;
using namespace std::chrono_literals;
using core::json::Json;
using test::PdfBuilder;

// Every protected PDF here is encrypted with this password, and the same one is saved under the
// folder scope "import", so a file that stays locked means the saved password was not found or not
// used.
constexpr const char* PDF_PASSWORD = "open-sesame";

// A PDF that is settled, so a folder scan takes it at once.
void settled(const fs::path& file) {
    // The shift is taken from the file's own write time, so the file system's clock is the only
    // one involved and a difference from the system clock does not matter.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(5));
}

// Each number is printed in one run with its label, while the total and its amount are two runs on
// the same line. The order number has a value of its own so that a template can be switched from
// one label to the other and the change shows in what is read.
PdfBuilder invoice_pdf(const std::string& number, const std::string& order = "PO-1") {
    PdfBuilder pdf;
    pdf.page()
        .text(40, 60, "Harbour Stationery Ltd", {16, "Helvetica-Bold"})
        .text(40, 80, "1 Quay Street, Bristol BS1 4DJ")
        .text(360, 140, "Invoice number: " + number)
        .text(360, 158, "Order number: " + order)
        .text(360, 176, "Invoice date: 12/10/2026")
        .text(40, 300, "Paper, A4, 80gsm, 20 reams")
        .text(40, 318, "Envelopes, C5, 500")
        .text(300, 356, "Total due")
        .text(420, 356, "120.00");
    return pdf;
}

void invoice(const fs::path& path, const std::string& number, const std::string& order = "PO-1") {
    invoice_pdf(number, order).save(path);
}

// The invoices, a statement, a protected file and a damaged one.
void day_of_files(const fs::path& folder) {
    fs::create_directories(folder);
    test::uk_invoice(0, 11).pdf.save(folder / "a-invoice.pdf");
    test::uk_invoice(4, 12).pdf.save(folder / "b-invoice.pdf");
    test::uk_invoice(9, 13).pdf.save(folder / "c-invoice.pdf");
    test::uk_statement(2, 7).pdf.save(folder / "d-statement.pdf");
    // The user password is the one the tests save. The owner password is different, so opening the
    // file does not depend on the two being the same.
    invoice_pdf("INV-9001")
        .save(folder / "e-protected.pdf", test::Encryption{PDF_PASSWORD, "owner-pw"});
    // A PDF keeps its cross-reference table and trailer at the end, so keeping the first third
    // loses both: of 900 bytes, only the first 300 are written. The file still starts like a PDF,
    // which is why it is imported and then marked corrupt instead of being rejected.
    const std::string whole = PdfBuilder().page().text(72, 100, "cut short").bytes();
    test::write_bytes(folder / "f-damaged.pdf", whole.substr(0, whole.size() / 3));
}

// The window's context on a client of an office of its own, on the real
// Secret Service, so its keychain entries are this test's alone.
class WindowClient {
public:
    // The initialisers run in the order the members are declared: the client must exist before the
    // office is asked for it by id, and the office before the context that refers to it.
    WindowClient(const fs::path& office, const std::string& name)
        : m_client(office, name),
          m_office(office),
          m_context(core::Home(m_client.home()), {}, {}, m_office.client(m_client.id()), m_office) {
        core::Home(m_client.home()).ensure();
    }
    // Closing comes first, while the office and the client are still alive. The members then go in
    // reverse order, so the temporary client is the last to be destroyed.
    ~WindowClient() { m_context.close(); }

    AppContext& context() { return m_context; }
    fs::path home() const { return m_client.home(); }
    // Tests put this in a ScopeGuard before they touch the keychain, so that what they save lands
    // where this client's jobs look for it.
    core::keychain::Scope scope() const { return m_client.scope(); }
    // The job bodies are given no configuration as an argument, so a test has to write the
    // settings here before it starts the job.
    void settings(const core::AppConfig& config) const {
        core::config::save(config, home() / "config.toml");
    }

private:
    // Keep these three in this order, since the constructor builds each from the ones above it.
    test::TemporaryClient m_client;
    office::Office m_office;
    AppContext m_context;
};

// Starts `work` as a job of `kind` from inside the context's gate, as a
// request does, and gives the job once it has ended.
std::shared_ptr<const Job> finished(AppContext& context, std::string_view kind, Work work) {
    // Only the start happens inside the gate. in_use returns the job at once, so the wait below
    // does not hold the gate while the work runs.
    std::shared_ptr<const Job> job = context.in_use(
        [&](const office::Client&) { return context.jobs().start(kind, std::move(work)); });
    // An EXPECT is used because the function returns a value, which gtest's ASSERT macros do not
    // allow. After a timeout the job is still returned, so callers check its state before they use
    // its result.
    EXPECT_TRUE(job->wait_until(std::chrono::steady_clock::now() + 300s));
    return job;
}

std::string shown(const store::Value& value) {
    // Text is quoted and a missing value is not, so null, the empty string '' and the word 'null'
    // all stay distinct when rows are compared.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The branches are chosen at compile time, so each type is formatted only by code that
            // is valid for it. Dates are not padded: 5 October 2026 becomes 2026-10-5, which does
            // no harm because both sides of a comparison are written the same way.
            if constexpr (std::is_same_v<T, std::monostate>)
                return "null";
            else if constexpr (std::is_same_v<T, std::string>)
                return "'" + v + "'";
            else if constexpr (std::is_same_v<T, store::Date>)
                return fmt::format("{}-{}-{}", static_cast<int>(v.year()),
                                   static_cast<unsigned>(v.month()),
                                   static_cast<unsigned>(v.day()));
            else if constexpr (std::is_same_v<T, core::TimePoint>)
                return core::format_stored_time(v);
            else
                return fmt::format("{}", v);
        },
        value);
}

// Every row of a table, each column but the times and what is sealed or
// fingerprinted under the client's own register key.
template <typename Row>
std::vector<std::string> rows(const store::SessionFactory& sessions) {
    store::Session s = sessions.reading();
    std::vector<std::string> out;
    // The id order makes the lists comparable by position. The id is also part of each line, so
    // two databases that stored the same rows in a different order do not compare equal.
    for (const Row& row : s.all<Row>("ORDER BY {id}")) {
        std::string line = fmt::format("{} {}:", Row::TABLE, row.id);
        Row::each(row, [&line](std::string_view name, const auto& field) {
            // These values differ between two clients even when the reading was the same. The
            // return leaves only the lambda, so one column is skipped and the rest of the row is
            // still written.
            if (name.ends_with("_at") || name.find("sealed") != std::string_view::npos ||
                name.find("fingerprint") != std::string_view::npos)
                return;
            line += fmt::format(" {}={}", name, shown(store::to_value(field)));
        });
        out.push_back(line);
    }
    return out;
}

// What reading gave, of every table a reading writes, and the parsed
// documents' words.
std::vector<std::string> what_was_read(const store::SessionFactory& sessions,
                                       const core::Home& home) {
    std::vector<std::string> all;
    // The rows of all tables go into one flat list. Each line starts with its table's name, so a
    // mismatch shows which table it came from.
    auto add = [&all](std::vector<std::string> more) {
        all.insert(all.end(), more.begin(), more.end());
    };
    add(rows<store::Attachment>(sessions));
    add(rows<store::Extraction>(sessions));
    add(rows<store::ExtractedField>(sessions));
    add(rows<store::Account>(sessions));
    add(rows<store::Statement>(sessions));
    add(rows<store::Transaction>(sessions));
    add(rows<store::BankReading>(sessions));
    add(rows<store::FoundBankDetails>(sessions));
    add(rows<store::PaymentCheck>(sessions));
    add(rows<store::Run>(sessions));
    store::Session s = sessions.reading();
    for (const store::Attachment& a : s.all<store::Attachment>("ORDER BY {id}")) {
        // Parsed documents are kept in files under the hash of the PDF, outside the database, so
        // comparing tables alone would miss a difference in the words.
        const std::optional<parser::ParsedDocument> doc = parser::load(home.parsed_dir(), a.sha256);
        std::string line = a.filename + " parsed:";
        // A file with no parsed document still gets a line that ends at "parsed:". If only one
        // side managed to parse it, the two lists therefore differ.
        if (doc) {
            line += fmt::format(" pages={} encrypted={} producer='{}'", doc->page_count,
                                doc->encrypted, doc->producer);
            // The method is included with the words, so two readings that reach the same text in
            // different ways count as different.
            for (const parser::ParsedPage& page : doc->pages)
                line +=
                    fmt::format(" [{} words={} '{}']", page.method, page.words.size(), page.text);
        }
        all.push_back(line);
    }
    return all;
}

// A file imported in the window is read exactly as `corvane import` reads
// it: the same files into two data folders give the same rows.
TEST(WindowReadsAsTheConsoleDoes, TheSameFilesGiveTheSameRows) {
    // The console is a separate process and could not see a keychain held in this process's
    // memory, so this comparison needs the real one.
    CORVANE_NEED_SECRET_SERVICE();
    test::TempDir dir;
    const fs::path pdfs = dir.path() / "pdfs";
    day_of_files(pdfs);

    // The console and the window get separate folders under one temporary directory, so neither
    // finds the other's files and calls them duplicates.
    test::ConsoleProcess corvane(dir.path() / "console");
    test::TemporaryClient console_client(corvane.home(), "Console");
    // The password has to be there before the import. Otherwise e-protected.pdf would stay locked
    // on this side and its rows would differ from the window's.
    test::ConsoleResult saved = corvane.run({"password", "add", "--folder", "import"},
                                            std::string(PDF_PASSWORD) + "\n" + PDF_PASSWORD + "\n");
    ASSERT_EQ(saved.code, 0) << saved.err;
    test::ConsoleResult imported = corvane.run({"import", pdfs.string()});
    ASSERT_EQ(imported.code, 0) << imported.err;

    WindowClient window(dir.path() / "window", "Window");
    AppContext& context = window.context();
    {
        // The guard lasts only for this block: the password is saved under the window client's
        // scope, and this thread's scope is restored before the job starts.
        core::keychain::ScopeGuard scope{window.scope()};
        parser::passwords::save(context.sessions(),
                                parser::passwords::make_scope("folder", "import"), PDF_PASSWORD);
    }
    std::shared_ptr<const Job> job = context.in_use([&](const office::Client&) {
        return context.jobs().start(
            "import", [&](const Report& report) { return import_paths(context, {pdfs}, report); });
    });
    // This is an ASSERT so that a job still running after five minutes ends the test here, before
    // its result is asked for.
    ASSERT_TRUE(job->wait_until(std::chrono::steady_clock::now() + 300s));
    ASSERT_EQ(job->state(), JobState::done) << job->describe().dump();
    const Json result = job->result();
    // The six are three invoices, a statement, the protected file and the damaged one. A damaged
    // PDF counts as imported and also as read, because "read" counts the files that were tried and
    // not those that gave text.
    EXPECT_EQ(result["imported"], 6);
    EXPECT_EQ(result["duplicates"], 0);
    EXPECT_EQ(result["rejected"], 0);
    EXPECT_EQ(result["read"], 6);

    std::vector<std::string> console_rows;
    {
        // The console client's database is opened from this process, so its own keychain scope
        // must be in force. The sessions are disposed of before the guard goes.
        core::keychain::ScopeGuard scope{console_client.scope()};
        store::SessionFactory sessions =
            store::open_database(core::AppConfig{}, core::Home(console_client.home()));
        console_rows = what_was_read(sessions, core::Home(console_client.home()));
        sessions.dispose();
    }
    const std::vector<std::string> window_rows =
        what_was_read(context.sessions(), core::Home(window.home()));
    // Two empty lists would be equal, so the comparison proves something only if rows were found.
    ASSERT_FALSE(console_rows.empty());
    EXPECT_EQ(window_rows, console_rows);
    // Each kind of file was there to compare.
    auto holds = [&window_rows](const std::string& text) {
        for (const std::string& row : window_rows)
            if (row.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(holds("status='parsed'"));
    EXPECT_TRUE(holds("status='corrupt'"));
    EXPECT_TRUE(holds("e-protected.pdf parsed: pages=1 encrypted=true"));
    EXPECT_TRUE(holds("statements "));
    EXPECT_TRUE(holds("payment_checks "));
    // Id 1 shows that the import was the first run recorded, with nothing recorded ahead of it
    // when the password was saved.
    EXPECT_TRUE(holds("runs 1: kind='import'"));
}

// Every line a job reported, as one text.
std::string lines_of(const Job& job) {
    std::string text;
    // Each line gets its own line end, the last one too, so expectations can tie a phrase to the
    // start or end of a line.
    for (const std::string& line : job.lines())
        text += line + "\n";
    return text;
}

// A whole run against the test Dovecot, with an inbox of nothing saved and
// one whose Microsoft sign-in is no longer accepted, and a watched folder.
TEST(RunNow, InboxesAndAWatchedFolder) {
    // When dovecot_missing gives false, the server is set, and the rest of the test uses it
    // without checking again.
    std::optional<test::DovecotServer> server;
    if (test::dovecot_missing(server))
        return;
    CORVANE_NEED_SECRET_SERVICE();
    test::TempDir dir;
    WindowClient window(dir.path() / "office", "Run Test");
    AppContext& context = window.context();
    // A list is kept instead of the last value, so that a second notification would show up as an
    // extra entry.
    std::vector<long long> notified;
    context.replace([&notified](Operations& o) {
        o.notify = [&notified](long long stops) { notified.push_back(stops); };
    });

    // Microsoft refuses the kept sign-in.
    test::FakeHttps microsoft;
    // In OAuth, invalid_grant means the refresh token is no longer accepted. The run should
    // therefore ask for a new sign-in and not report a passing network fault.
    microsoft.route("POST", "/token",
                    test::Scripted{400,
                                   {},
                                   core::json::write(Json{{"error", "invalid_grant"},
                                                          {"error_codes", {70008}}})});
    // The public set is the starting point and only the Microsoft entries and the extra
    // certificate authority are replaced. The latter lets the TLS connection to the double be
    // verified.
    connectors::Endpoints endpoints = connectors::public_endpoints();
    endpoints.microsoft_token = microsoft.base_url() + "/token";
    endpoints.microsoft_application_id = "test-application-id";
    endpoints.extra_ca = microsoft.ca_file();
    connectors::set_endpoints_for_test(endpoints);
    // The text is copied into a string because the pointer from getenv may no longer be valid
    // after setenv. An unset variable is remembered as nullopt, so it can be removed again later
    // and not left empty.
    const char* cert_before = std::getenv("SSL_CERT_FILE");
    const std::optional<std::string> saved_cert =
        cert_before ? std::optional<std::string>(cert_before) : std::nullopt;
    ::setenv("SSL_CERT_FILE", server->ca.c_str(), 1);

    test::DovecotUser user(*server, "app-run");
    PdfBuilder pdf;
    pdf.page().text(72, 100, "Invoice number: INV-5512").text(72, 130, "Total due 80.00");
    user.save(test::message(
        {"From: Accounts <accounts@harbour.example>", "To: office@example.com",
         "Subject: Invoice INV-5512", "Message-ID: <inv-5512@harbour.example>",
         "Date: Mon, 26 Oct 2026 09:00:00 +0000"},
        test::multipart("mixed",
                        {test::qp_part("text/plain; charset=utf-8", "Attached."),
                         test::base64_part("application/pdf; name=\"inv.pdf\"", pdf.bytes(),
                                           {"Content-Disposition: attachment; "
                                            "filename=\"inv.pdf\""})})));
    core::AppConfig config;
    // All three inboxes are the same mailbox under different names. The name picks the keychain
    // entry, so "nopass" fails only because nothing is saved under that name, and "work" only
    // because of its sign-in method.
    core::InboxConfig good = user.inbox();
    good.name = "good";
    core::InboxConfig nothing = user.inbox();
    nothing.name = "nopass";
    core::InboxConfig work = user.inbox();
    work.name = "work";
    work.auth = core::Auth::microsoft;
    config.inboxes = {good, nothing, work};
    const fs::path watched = dir.path() / "scans";
    fs::create_directories(watched);
    invoice(watched / "scanned.pdf", "INV-77");
    settled(watched / "scanned.pdf");
    config.watch_folders.push_back({"scans", watched.string()});
    // This path is never created. It gives the run a folder that fails after one that works, and
    // so the third error.
    config.watch_folders.push_back({"gone", (dir.path() / "no such folder").string()});
    window.settings(config);
    {
        // Entries are made for "good" and "work" only. Leaving out "nopass" is what produces its
        // error.
        core::keychain::ScopeGuard scope{window.scope()};
        core::keychain::put(core::keychain::imap_password_key("good"), server->password);
        connectors::microsoft::save("work", {"pat@harbour.example", "kept-refresh-token", ""});
    }

    std::shared_ptr<const Job> job = finished(
        context, "run", [&context](const Report& report) { return run_now(context, report); });
    // The environment, the endpoints and the keychain entries are put back before the first
    // ASSERT. A failed ASSERT leaves the test at once and would otherwise pass these changes on to
    // later tests in the process.
    if (saved_cert)
        ::setenv("SSL_CERT_FILE", saved_cert->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    connectors::reset_endpoints_for_test();
    {
        core::keychain::ScopeGuard scope{window.scope()};
        core::keychain::delete_entry(core::keychain::imap_password_key("good"));
        connectors::microsoft::forget("work");
    }
    ASSERT_EQ(job->state(), JobState::done) << job->describe().dump();

    // The sentences are written out in full because they are what the user sees. Each begins with
    // the inbox's name, which is how one error list can serve several inboxes.
    const std::string refused =
        "work: Microsoft no longer accepts the saved sign-in. It may have expired or been "
        "withdrawn, or the password may have changed, so it needs signing in again. Choose "
        "Change on Inboxes and folders to sign in again.";
    const std::string nothing_saved =
        "nopass: no app password is saved for it. Connect the inbox again to add one.";
    const std::string text = lines_of(*job);
    // Only the beginning is compared, since lines about reading the two PDFs may follow. It fixes
    // the order: inboxes as configured, then folders, with a failed one not stopping the next.
    // After "gone: " the wording is left open.
    EXPECT_TRUE(
        text.starts_with("Checking good for new mail\n"
                         "good: 1 new message(s) checked, 1 with PDFs, 1 PDF(s) saved\n"
                         "Checking nopass for new mail\n"
                         "nopass: could not be read\n"
                         "Checking work for new mail\n"
                         "work: could not be read\n"
                         "scans: scanned.pdf: imported\n"
                         "gone: "))
        << text;
    EXPECT_EQ(text.find("'corvane "), std::string::npos) << "no console command is named:\n"
                                                         << text;

    const Json result = job->result();
    // The expected names are not in alphabetical order, so this checks the order in which the keys
    // were written as well as which keys exist.
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"emails", "saved", "read", "needs_review", "ai_left",
                                        "stops", "checks", "added", "errors", "nothing_set_up"}));
    EXPECT_EQ(result["emails"], 1);
    EXPECT_EQ(result["saved"], 2) << "one from mail, one from the folder";
    EXPECT_EQ(result["read"], 2);
    EXPECT_EQ(result["ai_left"], 0);
    EXPECT_EQ(result["added"], 0);
    EXPECT_EQ(result["nothing_set_up"], false);
    // One error each comes from "nopass", "work" and "gone", in the order the run met them. The
    // inbox that worked adds none.
    ASSERT_EQ(result["errors"].size(), 3u) << result.dump();
    EXPECT_EQ(result["errors"][0], nothing_saved);
    EXPECT_EQ(result["errors"][1], refused);
    EXPECT_TRUE(result["errors"][2].get<std::string>().starts_with("gone")) << result.dump();
    // The callback must have been called exactly once, with the same count of stops that the
    // result gives.
    EXPECT_EQ(notified, (std::vector<long long>{result["stops"].get<long long>()}));

    const std::optional<store::Run> record = runs::latest(context.sessions());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, store::RunKind::run);
    // The job itself ended as done, but its record is failed: errors in single inboxes or folders
    // do not stop the work, yet they mark the run.
    EXPECT_EQ(record->status, store::RunStatus::failed);
    EXPECT_EQ(record->emails_checked, 1);
    EXPECT_EQ(record->pdfs_processed, 2);
    EXPECT_EQ(record->errors, 3);
    const Json details = runs::details(*record);
    std::vector<std::string> detail_keys;
    for (const auto& [key, value] : details.items())
        detail_keys.push_back(key);
    EXPECT_EQ(detail_keys, (std::vector<std::string>{
                               "inboxes", "imported", "documents", "extracted", "needs_review",
                               "no_template", "statements", "transactions", "ai_sent", "ai_reused",
                               "ai_left", "ai_values", "sheets_added", "errors"}));
    // An inbox that could not be read still gets an entry, with zeros and "failed" set, so it is
    // not mistaken for one that was never checked.
    EXPECT_EQ(details["inboxes"], Json::parse(R"([
                {"inbox": "good", "emails_checked": 1, "emails_recorded": 1, "pdfs_saved": 1,
                 "duplicates": 0, "rejected": 0, "failed": false},
                {"inbox": "nopass", "emails_checked": 0, "emails_recorded": 0, "pdfs_saved": 0,
                 "duplicates": 0, "rejected": 0, "failed": true},
                {"inbox": "work", "emails_checked": 0, "emails_recorded": 0, "pdfs_saved": 0,
                 "duplicates": 0, "rejected": 0, "failed": true}])"));
    // This counts the watched folder alone. The PDF from the mail is under its inbox as
    // pdfs_saved, and 1 + 1 gives the 2 in the result's "saved".
    EXPECT_EQ(details["imported"], 1);
    EXPECT_EQ(details["sheets_added"], 0);
    EXPECT_EQ(details["errors"], result["errors"]);
}

// The append after a run, against the Google double: the first run makes
// the spreadsheet and names it in the settings, the next only appends, and
// a refusal is the run's error line and makes it failed.
TEST(RunNow, AppendsNewTransactionsToGoogleSheets) {
    CORVANE_NEED_SECRET_SERVICE();
    test::TempDir dir;
    WindowClient window(dir.path() / "office", "Sheets Test");
    AppContext& context = window.context();
    test::FakeGoogle google;
    google.install();
    core::AppConfig config;
    config.google.client_file = google.write_client_file(dir.path()).string();
    config.google.append_after_run = true;
    const fs::path watched = dir.path() / "statements";
    fs::create_directories(watched);
    const test::UkDocument statement = test::uk_statement(2, 7);
    statement.pdf.save(watched / "statement.pdf");
    settled(watched / "statement.pdf");
    config.watch_folders.push_back({"statements", watched.string()});
    window.settings(config);
    {
        core::keychain::ScopeGuard scope{window.scope()};
        test::save_google_sign_in(google, config);
    }
    // The number expected in the sheet comes from the generated statement itself, so the test
    // stays right if that document's contents change. The signed type matches the integers in the
    // job's result.
    const auto transactions = static_cast<int64_t>(statement.transactions.size());
    auto run = [&context] {
        return finished(context, "run",
                        [&context](const Report& report) { return run_now(context, report); });
    };

    std::shared_ptr<const Job> first = run();
    ASSERT_EQ(first->state(), JobState::done) << first->describe().dump();
    // The settings are read back from disk because the local config still has the empty name. What
    // matters is that the run saved the new spreadsheet for later runs to find.
    const std::string sheet =
        core::config::load(window.home() / "config.toml").google.transactions_sheet;
    ASSERT_FALSE(sheet.empty()) << "the spreadsheet was not named in the settings";
    std::string tab;
    {
        // The double's data is shared with the code that answers its requests, so it is read under
        // its mutex. The block ends before the next run, which would otherwise wait for a lock
        // this thread holds.
        std::lock_guard lock(google.mutex());
        ASSERT_EQ(google.books.count(sheet), 1u);
        ASSERT_EQ(google.books.at(sheet).tabs.size(), 2u);
        tab = google.books.at(sheet).tabs[1].title;
        // The tab holds one row more than there are transactions: a statement with 12 would give
        // 13 rows.
        EXPECT_EQ(google.books.at(sheet).tabs[1].cells.size(),
                  static_cast<std::size_t>(transactions) + 1);
    }
    const std::string text = lines_of(*first);
    // The leading line end ties the first sentence to the start of a line, and the joined text
    // requires the append's line to follow directly after it.
    EXPECT_NE(text.find(std::string("\n") + MADE_SPREADSHEET + "\n" + tab + ": " +
                        std::to_string(transactions) +
                        " new transaction(s) added to Google Sheets, 0 already there\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with(" already there\n")) << "nothing after the append:\n" << text;
    EXPECT_EQ(first->result()["added"], transactions);
    EXPECT_EQ(first->result()["errors"], Json::array());
    std::optional<store::Run> record = runs::latest(context.sessions());
    EXPECT_EQ(record->status, store::RunStatus::ok);
    EXPECT_EQ(runs::details(*record)["sheets_added"], transactions);

    // Nothing has changed since the first run. The transactions already in the sheet must be
    // recognised there and counted as "already there", not added twice.
    std::shared_ptr<const Job> second = run();
    ASSERT_EQ(second->state(), JobState::done);
    EXPECT_EQ(lines_of(*second).find(MADE_SPREADSHEET), std::string::npos);
    EXPECT_NE(lines_of(*second).find(tab + ": 0 new transaction(s) added to Google Sheets, " +
                                     std::to_string(transactions) + " already there\n"),
              std::string::npos)
        << lines_of(*second);
    EXPECT_EQ(second->result()["added"], 0);

    {
        std::lock_guard lock(google.mutex());
        // The count is set far above one so that the refusal also holds if a request is tried
        // again.
        google.fail_status = 403;
        google.fail_times = 100;
    }
    std::shared_ptr<const Job> refused = run();
    ASSERT_EQ(refused->state(), JobState::done) << "a Sheets failure is a line, not the job's";
    EXPECT_EQ(refused->result()["errors"],
              Json::array({std::string("Google Sheets: ") + store::sheets::REFUSED}));
    EXPECT_EQ(refused->result()["added"], 0);
    // The record is fetched again because the earlier copy describes the first run. It ends as
    // failed although the job is done, as with an inbox that cannot be read.
    record = runs::latest(context.sessions());
    EXPECT_EQ(record->status, store::RunStatus::failed);
    EXPECT_EQ(runs::details(*record)["sheets_added"], 0);
    connectors::reset_endpoints_for_test();
    {
        std::lock_guard lock(google.mutex());
        // One spreadsheet after three runs shows that neither the repeat nor the refused run made
        // another.
        EXPECT_EQ(google.books.size(), 1u);
    }
}

// `corvane run` in another process holds the run lock (its inbox's server
// never answers): the window's run waits, then fails with the lock's
// sentence naming the holder.
TEST(RunNow, WaitsForTheRunLockThenFailsNamingTheHolder) {
    CORVANE_NEED_SECRET_SERVICE();
    test::TempDir dir;
    test::ConsoleProcess corvane(dir.path());
    // The window's client is made in the console's own home, so both work in one folder and
    // compete for one lock file.
    WindowClient window(corvane.home(), "Lock Test");
    AppContext& context = window.context();
    // Greets nobody; the console waits for the greeting while it holds the lock.
    test::FakeImap silent([](test::FakeImapSession& session) { session.line(); });
    core::AppConfig config;
    core::InboxConfig slow = silent.inbox();
    slow.name = "slow";
    config.inboxes = {slow};
    window.settings(config);
    {
        core::keychain::ScopeGuard scope{window.scope()};
        // Without a saved password the console would give up on the inbox before connecting, and
        // would not stay in the run holding the lock.
        core::keychain::put(core::keychain::imap_password_key("slow"), "app-password");
    }
    // The variable is set for the child process alone, so this process's environment needs no
    // restoring.
    corvane.env()["SSL_CERT_FILE"] = silent.ca_file();
    test::ConsoleProcess::Running console = corvane.start({"run"});
    const fs::path lock_file = window.home() / core::LOCK_FILE_NAME;
    std::string holder;
    // The console needs time to start and take the lock, so the file is polled every 20 ms, up to
    // 600 times or about 12 seconds. Starting the window's job earlier could let it win the lock.
    for (int i = 0; i < 600 && !holder.starts_with("run, started "); ++i) {
        std::this_thread::sleep_for(20ms);
        holder = test::file_text(lock_file);
    }
    ASSERT_TRUE(holder.starts_with("run, started ")) << holder;
    // The text is later placed in the middle of the expected sentence, so its line end has to go
    // first.
    while (!holder.empty() && (holder.back() == '\n'))
        holder.pop_back();
    EXPECT_NE(holder.find(", process " + std::to_string(console.pid())), std::string::npos)
        << holder;

    // A limit of one second is passed so that the test need not sit through the normal wait. The
    // clock is steady, so a change of system time cannot upset the measurement.
    const auto before = std::chrono::steady_clock::now();
    std::shared_ptr<const Job> job = finished(
        context, "run", [&context](const Report& report) { return run_now(context, report, 1s); });
    const auto waited = std::chrono::steady_clock::now() - before;
    // The console is waiting for a greeting that never comes, so it has to be killed. finish then
    // waits for it before the keychain entry is removed.
    console.send_signal(SIGKILL);
    console.finish();
    {
        core::keychain::ScopeGuard scope{window.scope()};
        core::keychain::delete_entry(core::keychain::imap_password_key("slow"));
    }
    // Only a lower limit is checked: it proves that the job did wait, and a slow machine cannot
    // break it.
    EXPECT_GE(waited, 1s);
    EXPECT_EQ(job->state(), JobState::failed);
    EXPECT_EQ(job->error(), "Another command (" + holder +
                                ") is working in this home folder. Wait for it to finish, then "
                                "try again.");
    // No line at all means the lock is asked for before the first inbox is announced.
    EXPECT_EQ(job->lines(), std::vector<std::string>{});
    EXPECT_EQ(runs::recent(context.sessions()).size(), 1u) << "only the console's record";
}

// The bodies on a data folder of its own, with the keychain in memory.
class Bodies : public test::TempHome {
protected:
    // The base sets up the temporary home first, and the folders must exist before the context
    // opens on them. OCR is off, so these tests depend only on the text inside the PDFs.
    void SetUp() override {
        TempHome::SetUp();
        home().ensure();
        m_context = std::make_unique<AppContext>(home());
        m_config.ocr.enabled = false;
        core::config::save(m_config, home().config_path());
        m_files = temp() / "files";
        fs::create_directories(m_files);
    }
    void TearDown() override {
        // The context is closed and released before the base class clears up the home folder it
        // works in.
        m_context->close();
        m_context.reset();
        TempHome::TearDown();
    }
    // This is for jobs meant to succeed. A test that expects a failure calls finished directly,
    // since any state but done is reported here.
    std::shared_ptr<const Job> job(std::string_view kind, Work work) {
        std::shared_ptr<const Job> done = finished(*m_context, kind, std::move(work));
        EXPECT_EQ(done->state(), JobState::done) << done->describe().dump();
        return done;
    }
    Json import(const std::vector<fs::path>& paths) {
        return job("import",
                   [this, paths](const Report& report) {
                       return import_paths(*m_context, paths, report);
                   })
            ->result();
    }
    // The newest run comes first, so records()[0] is the one the latest job made.
    std::vector<store::Run> records() { return runs::recent(m_context->sessions()); }

    // Declared first, the keychain is in place before SetUp creates the context and is destroyed
    // after it.
    test::MemoryKeychainInstalled m_keychain;
    std::unique_ptr<AppContext> m_context;
    core::AppConfig m_config;
    fs::path m_files;
};

TEST_F(Bodies, ImportingThenOnlyDuplicatesAndARunWithNothingSetUp) {
    invoice(m_files / "one.pdf", "INV-1");
    invoice(m_files / "two.pdf", "INV-2");
    const Json first = import({m_files});
    EXPECT_EQ(first["imported"], 2);
    EXPECT_EQ(first["read"], 2);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].kind, store::RunKind::import);
    EXPECT_EQ(records()[0].pdfs_processed, 2);

    // Only duplicates: no reading keys, and no run record.
    const Json again = import({m_files / "two.pdf", m_files / "one.pdf"});
    EXPECT_EQ(again, Json::parse(R"({"imported": 0, "duplicates": 2, "rejected": 0})"));
    EXPECT_EQ(records().size(), 1u);

    // Nothing set up: the run still reads what waits and says so.
    test::write_bytes(m_files / "not-a-pdf.pdf", "plain text");
    // The name ends in .pdf but the content is plain text, so the rejection rests on what the file
    // holds and not on its extension.
    EXPECT_EQ(import({m_files / "not-a-pdf.pdf"})["rejected"], 1);
    {
        // Setting the status back by hand makes the first file look saved but not yet read, which
        // is the only work the coming run can find. The change must be committed to be visible to
        // the job's own session.
        store::Session s = (*m_context).sessions()();
        s.execute("UPDATE {attachments} SET {status} = ? WHERE {id} = 1",
                  {store::to_value(store::AttachmentStatus::fetched)});
        s.commit();
    }
    std::shared_ptr<const Job> run =
        job("run", [this](const Report& report) { return run_now(*m_context, report); });
    // An empty setup is a flag in the result and not an error, so the record below is still ok.
    EXPECT_EQ(run->result()["nothing_set_up"], true);
    EXPECT_EQ(run->result()["read"], 1);
    EXPECT_EQ(run->result()["emails"], 0);
    EXPECT_EQ(run->result()["saved"], 0);
    EXPECT_EQ(records()[0].kind, store::RunKind::run);
    EXPECT_EQ(records()[0].status, store::RunStatus::ok);
}

// A file refused as protected is read once its password is saved.
TEST_F(Bodies, ReadingAFileAgainAfterItsPasswordIsSaved) {
    invoice_pdf("INV-9001")
        .save(m_files / "locked.pdf", test::Encryption{PDF_PASSWORD, "owner-pw"});
    const Json first = import({m_files / "locked.pdf"});
    // The file counts as read although it could not be opened. The status, not the count, tells
    // whether its text was reached.
    EXPECT_EQ(first["read"], 1);
    // Each call opens a new session, so it sees what the last job committed. Id 1 is the only
    // attachment in this test's fresh database.
    auto status = [this] {
        store::Session s = m_context->sessions().reading();
        return s.get<store::Attachment>(1)->status;
    };
    ASSERT_EQ(status(), store::AttachmentStatus::encrypted);

    auto read_one = [this] {
        return job("import",
                   [this](const Report& report) { return read_file_again(*m_context, 1, report); });
    };
    // This retry shows that reading again does not by itself unlock the file, so the later success
    // must come from the saved password. The job still ends as done, because a locked file is an
    // outcome and not a failure.
    std::shared_ptr<const Job> still = read_one();
    EXPECT_EQ(status(), store::AttachmentStatus::encrypted) << "no password yet";
    EXPECT_EQ(still->result()["read"], 1);

    m_context->in_use([this](const office::Client&) {
        // An imported file looks for its password under the folder scope "import", so a password
        // saved under another folder's name would not show what this test is after.
        parser::passwords::save(m_context->sessions(),
                                parser::passwords::make_scope("folder", "import"), PDF_PASSWORD);
    });
    std::shared_ptr<const Job> read = read_one();
    EXPECT_EQ(status(), store::AttachmentStatus::parsed) << lines_of(*read);
    EXPECT_EQ(read->result()["read"], 1);
    // The job was started as "import" but its record says parse: the job's kind and the record's
    // kind are chosen separately.
    EXPECT_EQ(records()[0].kind, store::RunKind::parse);
    EXPECT_EQ(records()[0].pdfs_processed, 1);
    store::Session s = m_context->sessions().reading();
    // After three attempts there is one extraction, so the attempts on the locked file left no
    // extra ones behind.
    EXPECT_EQ(s.all<store::Extraction>().size(), 1u);
    // The message from the locked attempts must be cleared, or a file that was read would still
    // show an old error.
    EXPECT_FALSE(s.get<store::Attachment>(1)->error);
}

// After a change to its template, reading a document again takes the new
// values, even though a person approved the old ones.
TEST_F(Bodies, ReadingADocumentAgainAfterItsTemplateChanged) {
    auto write_template = [this](const std::string& label) {
        // The stream is a temporary that closes at the end of the statement, so the whole template
        // is on disk before the next job reads it. The same file name is used each time, so the
        // second call replaces the first template.
        std::ofstream(home().templates_dir() / "harbour.toml")
            << "name = \"Harbour invoices\"\nkind = \"fields\"\n\n[match]\ntext_contains = "
               "[\"Harbour Stationery\"]\n\n[[fields]]\nname = \"reference\"\ntype = "
               "\"text\"\n\n[[fields.rules]]\nkind = \"keyword\"\nkeywords = [\""
            << label << "\"]\n";
    };
    write_template("Invoice number");
    invoice(m_files / "harbour.pdf", "INV-4401", "PO-7788");
    import({m_files / "harbour.pdf"});
    auto reference = [this] {
        store::Session s = m_context->sessions().reading();
        const std::vector<store::ExtractedField> fields =
            s.all<store::ExtractedField>("WHERE {name} = ?", {std::string("reference")});
        // A value is given only if there is exactly one such field. If reading again left the old
        // row beside the new one, this would give nullopt and the checks would fail.
        return fields.size() == 1 ? fields[0].value : std::nullopt;
    };
    ASSERT_EQ(reference(), "INV-4401");
    m_context->in_use(
        [this](const office::Client&) { extractor::review::approve(m_context->sessions(), 1); });

    // The PDF stays the same and only the label looked for changes, so the value must move from
    // INV-4401 to PO-7788.
    write_template("Order number");
    std::shared_ptr<const Job> again =
        job("extract", [this](const Report& report) { return read_again(*m_context, 1, report); });
    EXPECT_EQ(reference(), "PO-7788") << lines_of(*again);
    // Zero here means the PDF was not parsed again: the fields were taken anew from the words
    // already kept, and the one field found is counted in the record.
    EXPECT_EQ(again->result()["read"], 0);
    EXPECT_EQ(records()[0].kind, store::RunKind::extract);
    EXPECT_EQ(records()[0].fields_extracted, 1);
}

// The lock is taken at once by the reading bodies: held, the job fails
// with its sentence and makes no record.
TEST_F(Bodies, TheReadingBodiesDoNotWaitForTheRunLock) {
    // The lock stays held until the end of the test, through all three cases. Its label is the
    // text the refusal has to quote.
    const core::HeldLock held = core::hold(home(), "a test");
    struct Case {
        const char* kind;
        Work work;
    };
    // The folder is empty and no attachment or document 1 exists. That does not matter, because
    // each body must be refused before it looks for its input.
    const std::vector<Case> cases = {
        {"import", [this](const Report& r) { return import_paths(*m_context, {m_files}, r); }},
        {"import", [this](const Report& r) { return read_file_again(*m_context, 1, r); }},
        {"extract", [this](const Report& r) { return read_again(*m_context, 1, r); }},
    };
    for (const Case& c : cases) {
        const auto before = std::chrono::steady_clock::now();
        // The work is copied from the case, since finished takes it by value and moves it into the
        // job.
        std::shared_ptr<const Job> refused = finished(*m_context, c.kind, c.work);
        // Far below the run's wait of a minute, on however busy a machine.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
        EXPECT_EQ(refused->state(), JobState::failed);
        // The error is optional, so its presence is asserted before the next check reads it.
        ASSERT_TRUE(refused->error());
        EXPECT_TRUE(refused->error()->starts_with("Another command (a test, started "))
            << *refused->error();
    }
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace corvane::app
