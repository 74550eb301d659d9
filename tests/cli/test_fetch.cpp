// `fetch` from the test Dovecot, with the real Secret Service, as a client
// of a temporary office so its keychain entries are this test's own.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "cli/console_process.hpp"
#include "cli/temporary_client.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "support/eml.hpp"
#include "support/fake_imap.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// Runs fetch against real and scripted IMAP servers and follows what it collected into the run's
// record, the payment checks and the log. The fixture brings up the server and a temporary client;
// each fetching test then saves a config.toml in the client's home and stores an app password in
// the client's keychain scope before starting the program, which finds both by itself. Counting
// how often a text occurs lets a test show that an error was said once and not repeated. The
// server and client parts are skipped where Dovecot or the Secret Service is missing, while the
// refusal without inboxes needs neither.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Once this has returned false m_server must hold a running server, because its
        // certificate file is read below.
        if (dovecot_missing(m_server))
            GTEST_SKIP();
        if (no_secret_service())
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        m_client.emplace(corvane.home(), "Fetch Test");
        // OpenSSL takes its trusted certificates from this file, so the corvane process accepts
        // the test server's own certificate authority.
        corvane.env()["SSL_CERT_FILE"] = m_server->ca;
    }
    // GoogleTest calls this even when SetUp skipped, and then there is no client and nothing to
    // remove.
    void TearDown() override {
        if (!m_client)
            return;
        // The entry lies under the client's scope, so the deletion has to run inside that scope as
        // well.
        core::keychain::ScopeGuard scope{m_client->scope()};
        // A test that stopped before storing its password has no entry to delete. An exception
        // leaving here would be reported as a failure of the test.
        try {
            core::keychain::delete_entry("imap:good");
        } catch (const std::exception&) {
        }
    }

    std::optional<DovecotServer> m_server;
    TempDir dir;
    // Built from dir, which therefore has to be declared above it.
    ConsoleProcess corvane{dir.path()};
    std::optional<TemporaryClient> m_client;
};

TEST_F(FetchTest, OneInboxReadAndOneWithNothingToSignInWith) {
    // Makes the password stored by this test land where the corvane process looks when it runs as
    // this client.
    core::keychain::ScopeGuard scope{m_client->scope()};
    DovecotUser user(*m_server, "cli-fetch");
    PdfBuilder pdf;
    pdf.page().text(72, 100, "Invoice number: INV-5512").text(72, 130, "Total due 80.00");
    // The one message with a PDF attached; it accounts for "1 with PDFs, 1 PDF(s) saved" below.
    user.save(
        message({"From: Accounts <accounts@harbour.example>", "To: office@example.com",
                 "Subject: Invoice INV-5512", "Message-ID: <inv-5512@harbour.example>",
                 "Date: Mon, 26 Oct 2026 09:00:00 +0000"},
                multipart("mixed", {qp_part("text/plain; charset=utf-8", "Please find attached."),
                                    base64_part("application/pdf; name=\"inv.pdf\"", pdf.bytes(),
                                                {"Content-Disposition: attachment; "
                                                 "filename=\"inv.pdf\""})})));
    // No PDF, but it asks for payment somewhere new: kept for the checks.
    user.save(message({"From: Accounts <accounts@harbour.example>", "To: office@example.com",
                       "Subject: Change of bank details", "Message-ID: <new-bank@harbour.example>",
                       "Date: Mon, 26 Oct 2026 10:00:00 +0000"},
                      qp_part("text/plain; charset=utf-8",
                              "Please note our bank details have changed. Please pay all future "
                              "invoices to sort code 10-79-99, account number 88837491.")));
    core::AppConfig config;
    core::InboxConfig good = user.inbox();
    good.name = "good";
    // Same server and mailbox as the good inbox. The difference is its name, under which no
    // password is stored, so it fails for want of a password and not for a fault of the server.
    core::InboxConfig missing = user.inbox();
    missing.name = "nopass";
    config.inboxes = {good, missing};
    core::config::save(config, m_client->home() / "config.toml");
    core::keychain::put("imap:good", m_server->password);

    ConsoleResult r = corvane.run({"fetch"});
    // One inbox that fails makes the exit code 1 although the other was read in full. Code 2 is
    // for commands refused outright, as with the unknown inbox below.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out,
              "good: 2 new message(s) checked, 1 with PDFs, 1 PDF(s) saved, 1 email(s) with no "
              "PDF to look at before paying\n"
              "nopass: could not be read\n");
    // The inbox's error line is said once: the log shows it on standard
    // error as it happens, so the end of the fetch does not repeat it.
    const std::string line =
        "nopass: no app password is stored. Run 'corvane setup' to add it again.\n";
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the client line.
    EXPECT_EQ(r.err.rfind("Client: Fetch Test\n", 0), 0u);
    EXPECT_EQ(count_of(r.err, line), 1u) << r.err;
    // The fetch is the first thing recorded for this client, hence run 1.
    ConsoleResult record = corvane.run({"runs", "show", "1"});
    EXPECT_NE(record.out.find("Status:            a source could not be used\n"), std::string::npos)
        << record.out;
    EXPECT_NE(record.out.find("Inbox good: 2 message(s) checked, 1 PDF(s) saved\n"
                              "Inbox nopass: could not be read\n"),
              std::string::npos);

    // The email was checked against the register when it was fetched.
    EXPECT_EQ(corvane.run({"checks"}).out,
              "#e2 Email: Change of bank details: STOP: Email asks to change bank details; New "
              "supplier\n\n'corvane checks show NUMBER' explains one, and what to do.\n");

    // The same inbox twice is read twice in one run; nothing new the second time.
    ConsoleResult twice = corvane.run({"fetch", "-i", "good", "-i", "good"});
    // The inbox without a password was not asked for, so this time nothing fails and the code is
    // 0.
    EXPECT_EQ(twice.code, 0) << twice.err;
    EXPECT_EQ(twice.out,
              "good: 0 new message(s) checked, 0 with PDFs, 0 PDF(s) saved\n"
              "good: 0 new message(s) checked, 0 with PDFs, 0 PDF(s) saved\n");
    ConsoleResult unknown = corvane.run({"fetch", "-i", "elsewhere"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.err, "Client: Fetch Test\nError: There is no inbox called 'elsewhere'.\n");
    // What was collected waits to be read.
    ConsoleResult parse = corvane.run({"parse"});
    EXPECT_EQ(parse.code, 0) << parse.err;
    // One file, the attachment. The email about new bank details was kept for the checks but gives
    // parse nothing to read.
    EXPECT_NE(parse.out.find("Read 1 of 1 file(s), 1 page(s)."), std::string::npos) << parse.out;
}

// Stands outside the fixture and has no client, so the error comes without a "Client:" line before
// it.
TEST(FetchRefusals, NoInboxesSetUp) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    ConsoleResult r = corvane.run({"fetch"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Error: No inboxes are set up yet. Run 'corvane setup' first.\n");
}

// A server's answer holding terminal escapes reaches the person, the run's
// record and the log as plain text, whichever of them shows it.
TEST_F(FetchTest, AServersEscapesReachNoTerminalRecordOrLog) {
    core::keychain::ScopeGuard scope{m_client->scope()};
    // Holds a sequence that sets the window title, ended by a bell, one that clears the screen,
    // one that turns text red, and last the single byte that can open a sequence without an
    // escape. The plain words around them are what the test looks for afterwards. There is no line
    // break in it, so it fits in one IMAP reply.
    const std::string hostile = "Mailbox locked\x1b]0;owned\x07\x1b[2J\x1b[31m now\x9b";
    // The script refers to hostile, which is declared first and so outlives the server.
    FakeImap server([&](FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        // An empty command ends the loop, as does a LOGOUT once it has been answered.
        for (std::string c = s.command(); !c.empty(); c = s.command()) {
            // IMAP matches a reply to its command by the tag at the front, so each answer has to
            // carry the tag it was asked with.
            const std::string tag = FakeImapSession::tag(c);
            if (c.find("LOGOUT") != std::string::npos) {
                s.reply(tag, "OK bye");
                return;
            }
            // Signing in succeeds and every later command but LOGOUT is refused with the hostile
            // text, so it reaches the program as the reason an inbox could not be read.
            s.reply(tag, c.find("LOGIN") != std::string::npos
                             ? "OK [CAPABILITY IMAP4rev1] signed in"
                             : "NO " + hostile);
        }
    });
    core::AppConfig config;
    core::InboxConfig hostile_inbox = server.inbox();
    // Named like the entry that TearDown deletes, so the password stored below is cleared away
    // too.
    hostile_inbox.name = "good";
    config.inboxes = {hostile_inbox};
    core::config::save(config, m_client->home() / "config.toml");
    core::keychain::put("imap:good", "app-password");
    // Replaces the Dovecot certificate set in SetUp, as this server has its own.
    corvane.env()["SSL_CERT_FILE"] = server.ca_file();

    // True when the text holds no escape, bell or single-byte sequence opener. Line breaks are
    // allowed, since the outputs have several lines.
    const auto plain = [](const std::string& text) {
        return std::none_of(text.begin(), text.end(),
                            [](char c) { return c == '\x1b' || c == '\x07' || c == '\x9b'; });
    };
    ConsoleResult fetched = corvane.run({"fetch"});
    EXPECT_EQ(fetched.code, 1) << fetched.err;
    // The readable words must still be there. Without this, dropping the server's answer
    // altogether would pass the check for plain text.
    EXPECT_NE(fetched.err.find("Mailbox locked"), std::string::npos) << fetched.err;
    ConsoleResult record = corvane.run({"runs", "show", "1"});
    EXPECT_EQ(record.code, 0) << record.err;
    EXPECT_NE(record.out.find("Mailbox locked"), std::string::npos) << record.out;
    ConsoleResult logs = corvane.run({"logs"});
    EXPECT_EQ(logs.code, 0) << logs.err;
    EXPECT_NE(logs.out.find("Mailbox locked"), std::string::npos) << logs.out;
    // Read straight from disk as well, because the logs command might tidy the text as it shows
    // it. Binary mode keeps the bytes as they were written.
    std::ifstream log_file(m_client->home() / "logs" / "corvane.log", std::ios::binary);
    const std::string logged{std::istreambuf_iterator<char>(log_file), {}};
    // Each place is checked under its own label, so a failure says where the escapes came through.
    for (const auto& [where, text] :
         std::vector<std::pair<const char*, std::string>>{{"fetch's output", fetched.out},
                                                          {"fetch's errors", fetched.err},
                                                          {"runs show", record.out},
                                                          {"logs", logs.out},
                                                          {"the log file", logged}})
        EXPECT_TRUE(plain(text)) << where << ": " << text;
}

}  // namespace
}  // namespace corvane::test
