// `setup` and the `inbox` group through the built program, against the test
// Dovecot and the real Secret Service, as a client of a temporary office so
// the keychain entries are this test's own; Microsoft's sign-in is the
// loopback double, the browser a script that follows the sign-in address.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/console_process.hpp"
#include "connectors/microsoft.hpp"
#include "core/base64.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "support/fake_https.hpp"
#include "support/fake_imap.hpp"
#include "support/sign_in_browser.hpp"
#include "support/temp_dir.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
namespace keychain = core::keychain;

// Drives `setup` and the `inbox` commands with typed or piped answers, then checks three places:
// what was shown, the client's settings file and the keychain. The base fixture makes a temporary
// office with one client, points the program at the test Dovecot, and puts this process in the
// same keychain scope so both see the same entries. The derived fixture adds a Microsoft double
// and a browser script on the PATH. Many tests first save a known state, run a command that should
// fail or be declined, and then require that state back unchanged before trying the accepted path.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Members are built in the order they are declared, so `dir` must stay above `corvane`, whose
// initializer reads its path. Tests reach the program's state through settings(), save() and
// logged(), which go to the files on disk and hold nothing between calls.
class InboxCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The server is handed in to be filled, and the rest of the fixture dereferences it
        // without asking again. A skip here returns with `m_id` still empty, which TearDown relies
        // on.
        if (dovecot_missing(m_server))
            GTEST_SKIP();
        if (!std::getenv("CORVANE_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "no Secret Service (scripts/test starts one)";
        // The keychain is shared and outlives the temporary directory, so the client's id is what
        // keeps this test's entries apart from others.
        m_id = random_client_id();
        client_home = corvane.home() / "clients" / m_id;
        fs::create_directories(client_home);
        std::ofstream(corvane.home() / "office.toml")
            << "active = \"" << m_id << "\"\n\n[[clients]]\nid = \"" << m_id
            << "\"\nname = \"Inbox Test\"\nadded = 2026-10-01\n";
        // Goes into the program's environment so that its TLS connections to Dovecot are checked
        // against the test server's own authority.
        corvane.env()["SSL_CERT_FILE"] = m_server->ca;
        // Applies to this process: the keychain calls made directly by the tests must look under
        // the same client as the program they are checking.
        m_scope.emplace(keychain::Scope(m_id));
    }
    void TearDown() override {
        // Empty when SetUp skipped before choosing an id, in which case no scope was entered and
        // there is nothing to delete.
        if (m_id.empty())
            return;
        // Removing the temporary directory does not clear the keychain, so entries are deleted by
        // name. A test that stores a secret under a new inbox name needs that name added here. An
        // exception for one name goes on to the next.
        for (const char* name : {"main", "good", "flag", "wrong", "ms"}) {
            try {
                keychain::delete_entry(keychain::imap_password_key(name));
                connectors::microsoft::forget(name);
            } catch (const std::exception&) {
            }
        }
        // Left until last because the deletions above have to happen inside this client's scope.
        m_scope.reset();
    }

    // Loaded from disk on each call, so a test sees what the program last wrote and not the copy
    // it saved itself.
    core::AppConfig settings() const { return core::config::load(client_home / "config.toml"); }
    void save(const core::AppConfig& config) const {
        core::config::save(config, client_home / "config.toml");
    }
    std::string logged() const { return file_text(client_home / "logs" / "corvane.log"); }

    // Optional because the server may be missing on this machine; it has a value in any test body
    // that runs.
    std::optional<DovecotServer> m_server;
    std::string m_id;
    std::optional<keychain::ScopeGuard> m_scope;
    TempDir dir;
    ConsoleProcess corvane{dir.path()};
    fs::path client_home;
};

TEST_F(InboxCommands, SetupOnATerminalKeepsThePasswordOutOfSightAndSavesTheInbox) {
    DovecotUser user(*m_server, "cli-setup");
    const std::string port = std::to_string(m_server->tls_port);
    // A question listed twice means the first answer was refused and the question came back. The
    // address is trimmed and gives a lower-case server name, but the username offered keeps its
    // capitals. "TLS " passes after trimming and lowering, where "ssl" does not. The ISO week date
    // 2026-W05-6 is accepted: week 5 of 2026 starts on Monday 26 January, so day 6 is Saturday 31
    // January.
    ConsoleProcess::TerminalRun run = corvane.run_on_terminal(
        {"setup"}, {{"Email address: ", " Pat@Harbour.example "},
                    {"A short name for this inbox [main]: ", "-bad"},
                    {"A short name for this inbox [main]: ", ""},
                    {"IMAP server [imap.harbour.example]: ", "127.0.0.1"},
                    {"Port [993]: ", "twelve"},
                    {"Port [993]: ", port},
                    {"Security (starttls or tls) [starttls]: ", "ssl"},
                    {"Security (starttls or tls) [starttls]: ", "TLS "},
                    {"Username [Pat@Harbour.example]: ", user.name()},
                    {"App password: ", m_server->password},
                    {"Folder to read [INBOX]: ", ""},
                    {"Only mail from (addresses or domains, comma separated): ",
                     "Accounts@Harbour.example, , billing.example"},
                    {"Only subjects containing (comma separated): ", "Invoice,Statement "},
                    {"Only mail received on or after (YYYY-MM-DD): ", "31/01/2026"},
                    {"Only mail received on or after (YYYY-MM-DD): ", "2026-W05-6"},
                    {"Test the connection now? [Y/n]: ", ""}});
    const std::string& shown = run.result.out;
    EXPECT_EQ(run.result.code, 0) << shown;
    // Echo is turned off for the password, so it has to be back on when the program ends or the
    // person's shell would stay blind.
    EXPECT_TRUE(run.echo_after);
    // Line ends are \r\n here because a terminal turns a newline into both; the piped runs further
    // down see a plain \n.
    EXPECT_TRUE(contains(shown,
                         "Client: Inbox Test\r\nVeltrane setup\r\nWhat the inbox signs in with is "
                         "kept in your system keychain. It is "
                         "never written to the settings file.\r\n\r\n"))
        << shown;
    for (const char* line :
         {"Use up to 40 letters, digits, dots, dashes or underscores, starting with a letter or "
          "digit.\r\n",
          "Error: 'twelve' is not a valid integer.\r\n", "Choose starttls or tls.\r\n",
          "Filters narrow which messages are read. Leave a filter blank to allow anything.\r\n",
          "Write the date as YYYY-MM-DD, for example 2026-01-31.\r\n",
          "Connected, and opened 'INBOX'.\r\n",
          "\r\nSaved inbox 'main'. Run 'corvane fetch' to collect its PDFs.\r\n"})
        EXPECT_TRUE(contains(shown, line)) << line;
    EXPECT_FALSE(contains(shown, "Sign in with Microsoft")) << "no Microsoft ID in this build";

    core::AppConfig config = settings();
    ASSERT_EQ(config.inboxes.size(), 1u);
    // Fields not set here must equal the defaults, which covers the folder left blank. The senders
    // show lower-casing and the empty item between commas being dropped, while the subjects lose
    // their outer space but keep their capitals.
    core::InboxConfig expected;
    expected.name = "main";
    expected.host = "127.0.0.1";
    expected.port = m_server->tls_port;
    expected.security = core::Security::tls;
    expected.username = user.name();
    expected.filters.senders = {"accounts@harbour.example", "billing.example"};
    expected.filters.subject_contains = {"Invoice", "Statement"};
    expected.filters.since =
        core::Date{std::chrono::year{2026}, std::chrono::January, std::chrono::day{31}};
    EXPECT_EQ(config.inboxes[0], expected);
    EXPECT_EQ(keychain::get(keychain::imap_password_key("main")), m_server->password);

    // The typed password is on neither stream, in the log or in the settings.
    EXPECT_FALSE(contains(shown, m_server->password)) << "the password was echoed";
    EXPECT_FALSE(contains(logged(), m_server->password));
    EXPECT_FALSE(contains(file_text(client_home / "config.toml"), m_server->password));

    // The same name again replaces the inbox whole: its mark and `before`
    // filter go, and a Microsoft sign-in kept under the name is forgotten.
    config.inboxes[0].mark_as = core::MarkAs::keyword;
    config.inboxes[0].filters.before =
        core::Date{std::chrono::year{2027}, std::chrono::March, std::chrono::day{1}};
    save(config);
    connectors::microsoft::save("main", {"pat@harbour.example", "refresh-token-kept", "access"});
    // Piped answers are matched to questions by position alone. Port 993 brings no security
    // question, so the blank after it accepts the username; then come the password, the folder,
    // three blank filters and the refusal of the test. Adding a question to setup shifts every
    // answer after it.
    ConsoleResult replaced =
        corvane.run({"setup"}, "pat@harbour.example\nmain\n127.0.0.1\n993\n\n" +
                                   m_server->password + "\nArchive\n\n\n\nn\n");
    EXPECT_EQ(replaced.code, 0) << replaced.err;
    EXPECT_FALSE(contains(replaced.out, "Security")) << "port 993 is always tls";
    EXPECT_FALSE(contains(replaced.out, "Could not connect")) << "the test was declined";
    config = settings();
    ASSERT_EQ(config.inboxes.size(), 1u);
    EXPECT_EQ(config.inboxes[0].port, 993);
    EXPECT_EQ(config.inboxes[0].security, core::Security::tls);
    EXPECT_EQ(config.inboxes[0].username, "pat@harbour.example");
    EXPECT_EQ(config.inboxes[0].folder, "Archive");
    EXPECT_EQ(config.inboxes[0].mark_as, core::MarkAs::none);
    // Compared with a default Filters, so the old senders, subjects and both dates have to be
    // gone, not just the `before` set above.
    EXPECT_EQ(config.inboxes[0].filters, core::Filters{});
    EXPECT_FALSE(connectors::microsoft::is_saved("main"));
}

TEST_F(InboxCommands, SetupThatCannotConnectOrBreaksARuleSavesNothing) {
    DovecotUser user(*m_server, "cli-setup-fail");
    core::AppConfig before;
    // An inbox that works is saved first, under the name setup is about to reuse, so a failed run
    // has something it could wrongly overwrite.
    before.inboxes = {user.inbox()};
    before.inboxes[0].name = "main";
    save(before);
    keychain::put(keychain::imap_password_key("main"), m_server->password);

    // STARTTLS asks for the security, defaulting to starttls; the wrong
    // password fails the test, and No keeps what was there.
    const std::string answers = "pat@harbour.example\nmain\n127.0.0.1\n" +
                                std::to_string(m_server->starttls_port) + "\n\n" + user.name() +
                                "\nnot-the-password\n\n\n\n\n\n";
    // After the password, five blanks take the default folder, leave three filters empty and agree
    // to the test. The "n" then answers whether to save anyway. That last answer is left off the
    // shared text so that the run with "y" can differ in nothing else.
    ConsoleResult declined = corvane.run({"setup"}, answers + "n\n");
    EXPECT_EQ(declined.code, 1) << declined.err;
    EXPECT_TRUE(contains(declined.out, "Security (starttls or tls) [starttls]: "));
    // The failure is said once, not "Could not connect: Could not connect to ...".
    EXPECT_TRUE(contains(declined.out, "[Y/n]: Could not connect")) << declined.out;
    // The first and last match being at the same place means the phrase occurs once. Its absence
    // would pass this too, which is why the check before it asks for the phrase.
    EXPECT_EQ(declined.out.find("Could not connect"), declined.out.rfind("Could not connect"))
        << declined.out;
    EXPECT_TRUE(contains(declined.out, "Save these settings anyway? [y/N]: "));
    EXPECT_FALSE(contains(declined.out, "Saved inbox"));
    EXPECT_EQ(settings(), before);
    EXPECT_EQ(keychain::get(keychain::imap_password_key("main")), m_server->password);

    // A server that cannot be reached at all: its sentence says so itself.
    ConsoleResult unreachable = corvane.run(
        {"setup"}, "pat@harbour.example\nmain\n127.0.0.1\n1\ntls\n\nsecret-77\n\n\n\n\n\nn\n");
    // Port 1 on this machine has no server, so this run fails at the connection and not at the
    // password, yet ends with the same code.
    EXPECT_EQ(unreachable.code, 1) << unreachable.err;
    EXPECT_TRUE(contains(unreachable.out, "[Y/n]: Could not connect to 127.0.0.1:1: "))
        << unreachable.out;
    EXPECT_EQ(unreachable.out.find("Could not connect"), unreachable.out.rfind("Could not connect"))
        << unreachable.out;

    // Yes keeps the settings and the password as given.
    ConsoleResult kept = corvane.run({"setup"}, answers + "y\n");
    EXPECT_EQ(kept.code, 0) << kept.err;
    // The blank given for security took the default shown, and the rejected password now replaces
    // the working one, because the person chose to save regardless.
    EXPECT_EQ(settings().inboxes.at(0).security, core::Security::starttls);
    EXPECT_EQ(keychain::get(keychain::imap_password_key("main")), "not-the-password");

    // An answer the settings would refuse is refused when it is given and
    // asked again; the input ending there keeps nothing.
    ConsoleResult refused =
        corvane.run({"setup"}, "pat@elsewhere.example\nother\nimap.example/x\n");
    // The input ends while the server question is being asked a second time, which ends the run
    // with 1, like a declined save.
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(contains(refused.out,
                         "The IMAP server should be a host name such as "
                         "imap.example.com.\nIMAP server [imap.elsewhere.example]: "))
        << refused.out;
    EXPECT_FALSE(contains(refused.out, "App password"));
    // The one inbox is `main` from the run before; `other` reached neither the settings nor the
    // keychain.
    EXPECT_EQ(settings().inboxes.size(), 1u);
    EXPECT_FALSE(keychain::get(keychain::imap_password_key("other")));
}

// Each answer is checked as it is given: its refusal is said, the question
// is asked again, and the answer that follows is the one kept.
TEST_F(InboxCommands, SetupChecksEachAnswerWhenItIsGiven) {
    // `question` has to match a question in the answers table character for character, since that
    // is how the loop finds where to slip in the refused answer.
    struct Case {
        std::string question;  // as shown, asked again after the refusal
        std::string refused;   // the answer refused
        std::string said;
    };
    // A username of one space is refused, although an empty line accepts the one offered: the
    // blank is trimmed to nothing after it has counted as an answer. In the sender list one bad
    // item, 'nobody', refuses the whole answer even though the first is good.
    const Case cases[] = {
        {"Email address: ", "pat", "Write the whole email address, such as accounts@example.com."},
        {"Email address: ", "@harbour.example",
         "Write the whole email address, such as accounts@example.com."},
        {"IMAP server [imap.harbour.example]: ", "imap.example:993",
         "The IMAP server should be a host name such as imap.example.com."},
        {"Port [993]: ", "70000", "The port must be between 1 and 65535."},
        {"Username [pat@harbour.example]: ", " ", "A username is needed."},
        {"Only mail from (addresses or domains, comma separated): ", "billing.example, nobody",
         "'nobody' is not a sender filter. Use an address such as accounts@example.com or a "
         "domain such as example.com."},
    };
    // The answers of a whole setup, the test of the connection declined.
    const std::vector<std::pair<std::string, std::string>> answers = {
        {"Email address: ", "pat@harbour.example"},
        {"A short name for this inbox [main]: ", ""},
        {"IMAP server [imap.harbour.example]: ", "127.0.0.1"},
        {"Port [993]: ", ""},
        {"Username [pat@harbour.example]: ", ""},
        {"App password: ", "secret-77"},
        {"Folder to read [INBOX]: ", ""},
        {"Only mail from (addresses or domains, comma separated): ", "billing.example"},
        {"Only subjects containing (comma separated): ", ""},
        {"Only mail received on or after (YYYY-MM-DD): ", ""},
        {"Test the connection now? [Y/n]: ", "n"}};
    for (const Case& c : cases) {
        // Each case begins without an inbox, so a setup that saved nothing cannot pass on what the
        // previous case left. On the first pass there is no file, and fs::remove simply returns
        // false.
        fs::remove(client_home / "config.toml");
        std::string typed;
        for (const auto& [question, answer] : answers) {
            // The refused answer goes in just before the good one. For the port the input becomes
            // "70000" and then a blank line, and the blank takes 993.
            if (question == c.question)
                typed += c.refused + "\n";
            typed += answer + "\n";
        }
        ConsoleResult r = corvane.run({"setup"}, typed);
        EXPECT_EQ(r.code, 0) << c.refused << ": " << r.err;
        // Piped answers are not echoed, so the refusal follows directly on the question's own
        // text, and the repeated question comes straight after it. Finding all three together
        // proves the order, and also that the refused answer was typed at the right place.
        EXPECT_TRUE(contains(r.out, c.question + c.said + "\n" + c.question)) << r.out;
        core::AppConfig config = settings();
        ASSERT_EQ(config.inboxes.size(), 1u) << c.refused;
        EXPECT_EQ(config.inboxes[0].host, "127.0.0.1");
        EXPECT_EQ(config.inboxes[0].port, 993);
        // Checked for each case because a refusal that used up one line too many would push later
        // answers into the wrong fields.
        EXPECT_EQ(config.inboxes[0].username, "pat@harbour.example");
        EXPECT_EQ(config.inboxes[0].filters.senders, std::vector<std::string>{"billing.example"});
    }
}

TEST_F(InboxCommands, CtrlCAtThePasswordLeavesEchoOnAndNothingSaved) {
    // A Microsoft consumer address without Microsoft sign-in in the build:
    // the provider's note, and its server as the default.
    ConsoleProcess::TerminalRun run =
        corvane.run_on_terminal({"setup"},
                                {{"Email address: ", "pat@outlook.com"},
                                 {"A short name for this inbox [main]: ", ""},
                                 {"IMAP server [outlook.office365.com]: ", ""},
                                 {"Port [993]: ", ""},
                                 {"Username [pat@outlook.com]: ", ""}},
                                "App password: ");
    EXPECT_EQ(run.result.code, 1) << run.result.out;
    // The interrupt arrives while echo is off for the password, so the program has to restore it
    // on the way out even though setup did not finish.
    EXPECT_TRUE(run.echo_after);
    EXPECT_TRUE(contains(run.result.out,
                         "Microsoft accounts may refuse app passwords over IMAP. If the "
                         "connection test fails, that is the likely reason.\r\n"))
        << run.result.out;
    // The earlier answers were complete and valid, but nothing is written until setup reaches its
    // end, so neither the file nor a keychain entry may exist.
    EXPECT_FALSE(fs::exists(client_home / "config.toml"));
    EXPECT_FALSE(keychain::get(keychain::imap_password_key("main")));
}

TEST_F(InboxCommands, ListTestAndRemove) {
    DovecotUser user(*m_server, "cli-inbox");
    core::AppConfig config;
    // Has a filter of each kind and a named mark, so the list below must print all of its optional
    // lines.
    core::InboxConfig good = user.inbox();
    good.name = "good";
    good.mark_as = core::MarkAs::keyword;
    good.mark_name = "$Collected";
    good.filters.senders = {"billing.example", "a@b.example"};
    good.filters.subject_contains = {"Invoice"};
    good.filters.since =
        core::Date{std::chrono::year{2026}, std::chrono::January, std::chrono::day{31}};
    good.filters.before =
        core::Date{std::chrono::year{2026}, std::chrono::June, std::chrono::day{1}};
    // Set to sign in with Microsoft while no sign-in is saved under its name, so testing it stops
    // with advice and not at a connection.
    core::InboxConfig flag = user.inbox(core::Security::starttls);
    flag.name = "flag";
    flag.auth = core::Auth::microsoft;
    flag.mark_as = core::MarkAs::flagged;
    // Its password is right and its folder does not exist, so the test gets as far as opening the
    // folder.
    core::InboxConfig wrong = user.inbox();
    wrong.name = "wrong";
    wrong.folder = "Nowhere";
    // Left without a keychain entry on purpose, to stand against `good`, whose settings reach the
    // same server with the same user.
    core::InboxConfig nopass = user.inbox();
    nopass.name = "nopass";
    config.inboxes = {good, flag, wrong, nopass};
    save(config);
    keychain::put(keychain::imap_password_key("good"), m_server->password);
    keychain::put(keychain::imap_password_key("wrong"), m_server->password);

    ConsoleResult listed = corvane.run({"inbox", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    const std::string tls = std::to_string(m_server->tls_port);
    const std::string starttls = std::to_string(m_server->starttls_port);
    // Inboxes are listed in the order they were saved. The mark line is left out for the two that
    // mark nothing, and the sign-in line depends on how the inbox signs in, not on its port.
    EXPECT_EQ(listed.out, "good: " + user.name() + " at 127.0.0.1:" + tls +
                              " (tls), folder INBOX\n"
                              "  app password in keychain: yes\n"
                              "  from: billing.example, a@b.example\n"
                              "  subject contains: Invoice\n"
                              "  received on or after 2026-01-31\n"
                              "  received before 2026-06-01\n"
                              "  processed mail is marked: keyword $Collected\n"
                              "flag: " +
                              user.name() + " at 127.0.0.1:" + starttls +
                              " (starttls), folder INBOX\n"
                              "  signed in with Microsoft: no\n"
                              "  no filters: every message with a PDF\n"
                              "  processed mail is marked: flagged\n"
                              "wrong: " +
                              user.name() + " at 127.0.0.1:" + tls +
                              " (tls), folder Nowhere\n"
                              "  app password in keychain: yes\n"
                              "  no filters: every message with a PDF\n"
                              "nopass: " +
                              user.name() + " at 127.0.0.1:" + tls +
                              " (tls), folder INBOX\n"
                              "  app password in keychain: no\n"
                              "  no filters: every message with a PDF\n");

    // `out` is compared whole, while `err` is the start of what follows the client's name, because
    // the text after "Could not connect: " is left open. A test that fails gives 1; a name that is
    // not in the settings gives 2.
    struct Case {
        const char* name;
        int code;
        std::string out, err;
    } cases[] = {
        {"good", 0, "Connected to 127.0.0.1, and opened 'INBOX'.\n", ""},
        {"flag", 1, "",
         "'flag' is not signed in to Microsoft. Run 'corvane inbox sign-in flag'.\n"},
        {"nopass", 1, "",
         "No app password is stored for 'nopass'. Run 'corvane setup' to add it again.\n"},
        {"wrong", 1, "", "Could not connect: "},
        {"elsewhere", 2, "", "Error: There is no inbox called 'elsewhere'.\n"},
    };
    for (const Case& c : cases) {
        ConsoleResult r = corvane.run({"inbox", "test", c.name});
        EXPECT_EQ(r.code, c.code) << c.name << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_TRUE(r.err.starts_with("Client: Inbox Test\n" + c.err)) << c.name << r.err;
    }

    ConsoleResult no = corvane.run({"inbox", "remove", "good"}, "n\n");
    EXPECT_EQ(no.code, 1);
    // The output stops at the question, since a piped answer is not echoed and declining says
    // nothing more.
    EXPECT_EQ(no.out, "Remove inbox 'good' and its stored app password? [y/N]: ");
    EXPECT_EQ(settings(), config);
    // An empty line takes the default, which is No. The question names what would be lost, so this
    // inbox speaks of its Microsoft sign-in where the other spoke of a password.
    ConsoleResult asked = corvane.run({"inbox", "remove", "flag"}, "\n");
    EXPECT_EQ(asked.code, 1);
    EXPECT_EQ(asked.out, "Remove inbox 'flag' and its Microsoft sign-in? [y/N]: ");

    // --yes asks nothing (an empty input would end a question).
    ConsoleResult removed = corvane.run({"inbox", "remove", "good", "--yes"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed 'good'. Its collected PDFs and records are still here.\n");
    // Four were saved and one removed. The password goes with the inbox, which the next check
    // confirms.
    EXPECT_EQ(settings().inboxes.size(), 3u);
    EXPECT_FALSE(keychain::get(keychain::imap_password_key("good")));
    // The name is gone now, so a second removal is a mistake in the command and gives 2. It also
    // exercises the short form of --yes.
    EXPECT_EQ(corvane.run({"inbox", "remove", "good", "-y"}).code, 2);
}

TEST_F(InboxCommands, SignInWithoutAMicrosoftRegistrationChangesNothing) {
    core::AppConfig config;
    DovecotUser user(*m_server, "cli-no-ms");
    config.inboxes = {user.inbox()};
    config.inboxes[0].name = "good";
    save(config);
    keychain::put(keychain::imap_password_key("good"), m_server->password);

    // The command is hidden from the help when the program has no Microsoft registration, but it
    // still runs if typed and explains itself, as the next run shows.
    ConsoleResult help = corvane.run({"inbox", "--help"});
    EXPECT_TRUE(contains(help.out, "remove")) << help.out;
    EXPECT_FALSE(contains(help.out, "sign-in")) << help.out;
    ConsoleResult r = corvane.run({"inbox", "sign-in", "good"});
    EXPECT_EQ(r.code, 2);
    // This introduction goes to standard output before the missing registration is found, so it
    // appears although the sign-in cannot go ahead; the error itself is on the other stream.
    EXPECT_TRUE(contains(r.out,
                         "'good' signs in with an app password now. After this it signs in "
                         "with Microsoft instead.\n\nOpening your browser to sign in to "
                         "Microsoft. The Veltrane asks to read mail over IMAP and nothing "
                         "else.\n"))
        << r.out;
    EXPECT_TRUE(contains(r.err,
                         "Error: This copy of Veltrane was built without its Microsoft "
                         "registration, so it cannot sign in with Microsoft."))
        << r.err;
    // The password must survive as well as the settings: the inbox goes on using it when the move
    // to Microsoft does not happen.
    EXPECT_EQ(settings(), config);
    EXPECT_EQ(keychain::get(keychain::imap_password_key("good")), m_server->password);
}

// The Microsoft double and a browser script that opens the sign-in's
// return address with a code and the state it was given.
class MicrosoftSignIn : public InboxCommands {
protected:
    void SetUp() override {
        InboxCommands::SetUp();
        // A skip in the base SetUp returns from that function alone. Without this check the code
        // below would carry on with a fixture that was not prepared.
        if (IsSkipped())
            return;
        // The username the program saves comes from this claim, not from the address typed at
        // setup, so its capitals are what the tests look for later.
        core::json::Json claims = {{"preferred_username", "Pat.Jones@Harbour.example"}};
        // The id_token has the three dot-separated parts of a JSON Web Token, with the claims
        // encoded in the middle one.
        core::json::Json answer = {
            {"access_token", "access-token-from-double"},
            {"refresh_token", "refresh-token-from-double"},
            {"scope", "https://outlook.office.com/IMAP.AccessAsUser.All openid profile"},
            {"id_token",
             "eyJhbGciOiJub25lIn0." + core::base64::encode_url(claims.dump()) + ".signature"}};
        // Answers any POST to /token with the same success. A test may set this route again before
        // running the program, as the refusal test does.
        m_double.route("POST", "/token", Scripted{200, {}, core::json::write(answer)});
        // Starts from the public addresses and changes the Microsoft ones, the application id and
        // the extra authority. Setting the id is what makes the sign-in command and the offer in
        // setup appear.
        connectors::Endpoints e = connectors::public_endpoints();
        e.microsoft_authorize = m_double.base_url() + "/authorize";
        e.microsoft_token = m_double.base_url() + "/token";
        e.microsoft_application_id = "test-application-id";
        e.extra_ca = m_double.ca_file();
        corvane.env()[connectors::TEST_ENDPOINTS_VARIABLE] = endpoints_environment(e);

        const fs::path bin = dir.path() / "bin";
        write_sign_in_browser(bin, dir.path() / "opened.txt");
        // The script's directory is put first so that it is found ahead of a real browser
        // launcher. The rest of the PATH is kept for other programs the run may need.
        corvane.env()["PATH"] = bin.string() + ":" + std::getenv("PATH");
    }

    FakeHttps m_double;
};

TEST_F(MicrosoftSignIn, AnAppPasswordInboxMovesToMicrosoft) {
    DovecotUser user(*m_server, "cli-ms");
    core::AppConfig config;
    // The folder and the subject filter differ from the defaults so that the move can be seen to
    // carry them over.
    core::InboxConfig good = user.inbox();
    good.name = "good";
    good.folder = "Invoices";
    good.filters.subject_contains = {"Invoice"};
    config.inboxes = {good};
    save(config);
    keychain::put(keychain::imap_password_key("good"), m_server->password);

    ConsoleResult help = corvane.run({"inbox", "--help"});
    EXPECT_TRUE(contains(help.out, "sign-in")) << help.out;

    // Microsoft's IMAP server cannot be reached from a test: the test fails
    // and the sign-in is kept only because the answer is yes.
    ConsoleResult no = corvane.run({"inbox", "sign-in", "good"}, "n\n");
    EXPECT_EQ(no.code, 1) << no.err;
    // The connection failure follows directly on the sign-in message, so the sign-in itself had
    // succeeded. Declining must then discard the tokens just received as well as leave the
    // settings alone.
    EXPECT_TRUE(contains(no.out, "Sign in to Microsoft in your browser.\nCould not connect"))
        << no.out;
    EXPECT_EQ(no.out.find("Could not connect"), no.out.rfind("Could not connect")) << no.out;
    EXPECT_EQ(settings(), config);
    EXPECT_FALSE(connectors::microsoft::is_saved("good"));
    EXPECT_TRUE(keychain::get(keychain::imap_password_key("good")));

    ConsoleResult yes = corvane.run({"inbox", "sign-in", "good"}, "y\n");
    EXPECT_EQ(yes.code, 0) << yes.err;
    EXPECT_TRUE(yes.out.ends_with("Saved inbox 'good'.\n")) << yes.out;
    // Built from the original with five fields changed. Comparing whole inboxes means the name,
    // folder and filters have to come through the move untouched.
    core::InboxConfig moved = good;
    moved.auth = core::Auth::microsoft;
    moved.host = connectors::microsoft::IMAP_HOST;
    moved.port = 993;
    moved.security = core::Security::tls;
    moved.username = "Pat.Jones@Harbour.example";
    EXPECT_EQ(settings().inboxes, std::vector<core::InboxConfig>{moved});
    EXPECT_TRUE(connectors::microsoft::is_saved("good"));
    // The app password is deleted once the move is accepted; after the declined run above it was
    // still there.
    EXPECT_FALSE(keychain::get(keychain::imap_password_key("good")));
    EXPECT_TRUE(contains(corvane.run({"inbox", "list"}).out, "  signed in with Microsoft: yes\n"));

    // The address asked for went to Microsoft's page with this build's ID.
    const std::string opened = file_text(dir.path() / "opened.txt");
    // The script wrote down the address it was given. The check stops after the client id, since
    // the parameters that follow include values that differ from run to run.
    EXPECT_TRUE(
        opened.starts_with(m_double.base_url() + "/authorize?client_id=test-application-id&"))
        << opened;
    EXPECT_FALSE(contains(logged(), "refresh-token-from-double"));
    EXPECT_FALSE(contains(logged(), "access-token-from-double"));
}

TEST_F(MicrosoftSignIn, SetupOffersItForOutlookAddresses) {
    // The answers are the address, a blank that accepts Microsoft, the name, then four blanks for
    // the folder and three filters. The closing "y" accepts what is asked after the sign-in.
    // Server, port, username and password have no line because they are not asked.
    ConsoleResult r = corvane.run({"setup"}, "pat@hotmail.co.uk\n\nms\n\n\n\n\ny\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Sign in with Microsoft instead of an app password? ")) << r.out;
    EXPECT_TRUE(contains(r.out, " [Y/n]: ")) << r.out;
    EXPECT_FALSE(contains(r.out, "IMAP server")) << "no server is asked";
    EXPECT_FALSE(contains(r.out, "App password")) << "no password is asked";
    core::AppConfig config = settings();
    ASSERT_EQ(config.inboxes.size(), 1u);
    EXPECT_EQ(config.inboxes[0].name, "ms");
    EXPECT_EQ(config.inboxes[0].auth, core::Auth::microsoft);
    EXPECT_EQ(config.inboxes[0].host, connectors::microsoft::IMAP_HOST);
    // Taken from the claims in the double's answer, although a different address was typed at the
    // start.
    EXPECT_EQ(config.inboxes[0].username, "Pat.Jones@Harbour.example");
    EXPECT_TRUE(connectors::microsoft::is_saved("ms"));
}

TEST_F(MicrosoftSignIn, ARefusalEchoingTheRequestShowsNoneOfItOnTheTerminal) {
    // The token endpoint's refusal quotes the request back, with a forged
    // log record and terminal escapes: the person sees the error code only.
    m_double.route("POST", "/token", [](const RecordedRequest& request) {
        const std::string echoed = "code=" + request.form("code").value_or("") +
                                   "&code_verifier=" + request.form("code_verifier").value_or("");
        // The refusal carries three things to keep off the screen: the request's own code and
        // verifier, a line break followed by text shaped like a log record, and escape sequences
        // that would set the title and clear the screen.
        core::json::Json refusal = {
            {"error", "invalid_grant"},
            {"error_description", "AADSTS70008: The request (" + echoed +
                                      ") was refused.\r\n2026-12-27 09:00:00 ERROR forged "
                                      "record\x1b]0;owned\x07\x1b[2J"}};
        return Scripted{400, {}, core::json::write(refusal)};
    });
    // Some questions are matched by their last part, such as "[Y/n]: ", which is enough to know
    // when to answer. The script ends at the date filter because the sign-in starts right after
    // it.
    ConsoleProcess::TerminalRun run =
        corvane.run_on_terminal({"setup"}, {{"Email address: ", "pat@hotmail.co.uk"},
                                            {"[Y/n]: ", ""},
                                            {"A short name for this inbox [main]: ", ""},
                                            {"Folder to read [INBOX]: ", ""},
                                            {"(addresses or domains, comma separated): ", ""},
                                            {"Only subjects containing (comma separated): ", ""},
                                            {"(YYYY-MM-DD): ", ""}});
    const std::string& shown = run.result.out;
    EXPECT_EQ(run.result.code, 2) << shown;
    EXPECT_TRUE(run.echo_after);
    // Only the leading code of the description, up to its colon, is shown to the person.
    EXPECT_TRUE(contains(shown, "Error: Microsoft did not complete the sign-in (AADSTS70008)."))
        << shown;

    std::vector<RecordedRequest> asked = m_double.requests();
    // The verifier is made afresh by the program, so the test has to read it from the recorded
    // request to know what to look for.
    auto token = std::find_if(asked.begin(), asked.end(),
                              [](const RecordedRequest& r) { return r.path == "/token"; });
    ASSERT_NE(token, asked.end());
    const std::string verifier = token->form("code_verifier").value_or("");
    // The PKCE standard asks for at least 43 characters. This also guards the slices below: with
    // fewer than 16 the second would start out of range, and with an empty one every text would
    // seem to contain it.
    ASSERT_GE(verifier.size(), 43u);
    // Looking for the first and last 16 characters catches a verifier that was cut short at either
    // end, which a search for the whole value would miss.
    for (const std::string& secret : {std::string("code-from-double"), verifier.substr(0, 16),
                                      verifier.substr(verifier.size() - 16)}) {
        EXPECT_FALSE(contains(shown, secret)) << secret;
        EXPECT_FALSE(contains(logged(), secret)) << secret;
    }
    EXPECT_FALSE(contains(shown, "\x1b")) << "a terminal escape reached the terminal";
    EXPECT_FALSE(contains(shown, "forged")) << shown;
    // The log may keep the description, but a line break inside it must not begin something that
    // reads as a new record. Any line holding the forged text therefore has to start with four
    // spaces, marking it as a continuation.
    std::istringstream log(logged());
    for (std::string line; std::getline(log, line);)
        EXPECT_FALSE(contains(line, "ERROR forged") && !line.starts_with("    ")) << line;
    EXPECT_FALSE(fs::exists(client_home / "config.toml"));
    EXPECT_FALSE(connectors::microsoft::is_saved("main"));
}

}  // namespace
}  // namespace corvane::test
