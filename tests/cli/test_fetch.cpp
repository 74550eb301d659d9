// `fetch` from the test Dovecot, with the real Secret Service, as a client
// of a temporary office so its keychain entries are this test's own.
#include <gtest/gtest.h>
#include <fstream>
#include <random>

#include "cli/console_process.hpp"
#include "core/config.hpp"
#include "core/keychain.hpp"
#include "support/eml.hpp"
#include "support/fake_imap.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

std::string random_client_id() {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string id;
    for (int i = 0; i < 8; ++i)
        id += "0123456789abcdef"[digit(device)];
    return id;
}

class FetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (dovecot_missing(m_server))
            GTEST_SKIP();
        if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        m_id = random_client_id();
        client_home = corvane.home() / "clients" / m_id;
        fs::create_directories(client_home);
        std::ofstream(corvane.home() / "office.toml")
            << "active = \"" << m_id << "\"\n\n[[clients]]\nid = \"" << m_id
            << "\"\nname = \"Fetch Test\"\nadded = 2026-10-01\n";
        corvane.env()["SSL_CERT_FILE"] = m_server->ca;
    }
    void TearDown() override {
        if (m_id.empty())
            return;
        core::keychain::ScopeGuard scope{core::keychain::Scope(m_id)};
        for (const char* key : {"imap:good", "register-key"}) {
            try {
                core::keychain::delete_entry(key);
            } catch (const std::exception&) {
            }
        }
    }

    std::optional<DovecotServer> m_server;
    std::string m_id;
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    fs::path client_home;
};

TEST_F(FetchTest, OneInboxReadAndOneWithNothingToSignInWith) {
    core::keychain::ScopeGuard scope{core::keychain::Scope(m_id)};
    DovecotUser user(*m_server, "cli-fetch");
    PdfBuilder pdf;
    pdf.page().text(72, 100, "Invoice number: INV-5512").text(72, 130, "Total due 80.00");
    user.save(
        message({"From: Accounts <accounts@harbour.example>", "To: office@example.com",
                 "Subject: Invoice INV-5512", "Message-ID: <inv-5512@harbour.example>",
                 "Date: Mon, 26 Oct 2026 09:00:00 +0000"},
                multipart("mixed", {qp_part("text/plain; charset=utf-8", "Please find attached."),
                                    base64_part("application/pdf; name=\"inv.pdf\"", pdf.bytes(),
                                                {"Content-Disposition: attachment; "
                                                 "filename=\"inv.pdf\""})})));
    core::AppConfig config;
    core::InboxConfig good = user.inbox();
    good.name = "good";
    core::InboxConfig missing = user.inbox();
    missing.name = "nopass";
    config.inboxes = {good, missing};
    core::config::save(config, client_home / "config.toml");
    core::keychain::put("imap:good", m_server->password);

    ConsoleResult r = corvane.run({"fetch"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out,
              "good: 1 new message(s) checked, 1 with PDFs, 1 PDF(s) saved\n"
              "nopass: could not be read\n");
    // The error line comes after the run, whatever the log wrote meanwhile.
    const std::string line =
        "  nopass: no app password is stored. Run 'corvane setup' to add it again.\n";
    EXPECT_EQ(r.err.rfind("Client: Fetch Test\n", 0), 0u);
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    ConsoleResult record = corvane.run({"runs", "show", "1"});
    EXPECT_NE(record.out.find("Status:            a source could not be used\n"), std::string::npos)
        << record.out;
    EXPECT_NE(record.out.find("Inbox good: 1 message(s) checked, 1 PDF(s) saved\n"
                              "Inbox nopass: could not be read\n"),
              std::string::npos);

    // The same inbox twice is read twice in one run; nothing new the second time.
    ConsoleResult twice = corvane.run({"fetch", "-i", "good", "-i", "good"});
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
    EXPECT_NE(parse.out.find("Read 1 of 1 file(s), 1 page(s)."), std::string::npos) << parse.out;
}

TEST(FetchRefusals, NoInboxesSetUp) {
    TempDir dir;
    ConsoleProcess corvane(dir.path());
    ConsoleResult r = corvane.run({"fetch"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Error: No inboxes are set up yet. Run 'corvane setup' first.\n");
}

}  // namespace
}  // namespace corvane::testing
