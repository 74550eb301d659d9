// The IMAP connection against a scripted server, for what a real server
// would rarely do: hostile answers, broken TLS set-ups, odd extensions.

#include "connectors/imap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base64.hpp"
#include "core/logging.hpp"
#include "support/fake_imap.hpp"
#include "support/log_capture.hpp"
#include "support/sentences.hpp"

namespace corvane::connectors {
namespace {

using core::MarkAs;
using test::FakeImap;
using test::FakeImapSession;

// Several tests search the bytes the server received, or the captured log, for this exact text, so
// it must not turn up in the traffic for another reason. Tests that need a literal pass a secret
// of their own instead.
constexpr const char* PASSWORD = "app-password-1234";

std::string where(const FakeImap& server) {
    return "127.0.0.1:" + std::to_string(server.port());
}

// Reads one command, checks its verb (the words after the tag) and gives
// the whole command.
std::string expect(FakeImapSession& s, const std::string& verb) {
    std::string command = s.command();
    // With no space in the command, find gives npos and adding 1 wraps to 0, so the whole text is
    // compared. The min keeps the start within the string, so an empty command fails the check
    // below and does not throw.
    auto rest = command.substr(std::min(command.size(), command.find(' ') + 1));
    // Only the start is compared, so "UID FETCH 4" would also accept "UID FETCH 42". A mismatch is
    // recorded but does not stop the script, which goes on to answer, so the client is not left
    // waiting.
    EXPECT_EQ(rest.substr(0, verb.size()), verb) << command;
    return command;
}
std::string tag(const std::string& command) {
    return FakeImapSession::tag(command);
}

// Greeting and LOGIN; the capabilities come with both.
void sign_in(FakeImapSession& s, const std::string& caps = "IMAP4rev1") {
    // Both the greeting and the tagged OK carry the list, because a client that gets none asks
    // with a CAPABILITY command of its own, and the scripts built on this helper have no step to
    // answer it.
    s.send("* OK [CAPABILITY " + caps + "] ready\r\n");
    auto login = expect(s, "LOGIN");
    s.reply(tag(login), "OK [CAPABILITY " + caps + "] signed in");
}

// Answers LOGOUT when it comes.
void logout(FakeImapSession& s) {
    // A client that hangs up without LOGOUT is accepted: this looks for the word and does not use
    // expect(), so scripts can end with it even where the connection may simply drop.
    auto c = s.command();
    if (c.find("LOGOUT") != std::string::npos) {
        s.send("* BYE bye\r\n");
        s.reply(tag(c), "OK bye");
    }
}

// The default UIDVALIDITY of 7 is what a later change to 8 is measured against in the test of
// connection failures. It answers EXAMINE, the read-only opening that open_folder() uses unless
// its second argument is false.
void examine(FakeImapSession& s, const std::string& extra = "* OK [UIDVALIDITY 7] ok\r\n") {
    auto c = expect(s, "EXAMINE");
    s.send(extra);
    s.reply(tag(c), "OK [READ-ONLY] done");
}

core::InboxConfig with(core::InboxConfig inbox, MarkAs mark_as, std::string mark_name = "Done") {
    inbox.mark_as = mark_as;
    inbox.mark_name = std::move(mark_name);
    return inbox;
}

// Gives the error text, or "connected" when nothing was thrown, so a connection that wrongly
// succeeds shows up as a readable mismatch. Refused logins come back this way too; exceptions of
// other kinds pass through and fail the test.
std::string connect_error(ImapConnection& c) {
    try {
        c.connect();
    } catch (const ImapError& e) {
        return e.what();
    }
    return "connected";
}

// ---- TLS ----------------------------------------------------------------

TEST(ImapTls, BadCertificatesAreRefusedBeforeAnythingIsSent) {
    // The first option turns on TLS from the first byte, the second is set only where the
    // certificate comes from another authority, and the third lists the names the certificate
    // holds. Each case spoils one thing, so its reason can be told from the others.
    struct Case {
        const char* label;
        FakeImap::Options options;
        // When set, the client trusts the system's authorities instead of the one the fake server
        // hands out. The certificate in that case has the right name and usual authority, so the
        // missing trust alone must refuse it.
        bool system_trust;
        const char* reason;
    } cases[] = {
        {"another authority",
         {true, true, "DNS:localhost,IP:127.0.0.1"},
         false,
         "certificate verify failed: unable to get local issuer certificate"},
        {"another name",
         {true, false, "DNS:mail.example.com"},
         false,
         "certificate verify failed: IP address mismatch"},
        {"system trust alone",
         {true, false, "DNS:localhost,IP:127.0.0.1"},
         true,
         "certificate verify failed: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        // The script offers a full sign-in, so a client that carried on after a bad certificate
        // would send LOGIN and be caught by the check of the received bytes below.
        FakeImap server([](FakeImapSession& s) { sign_in(s); }, c.options);
        ImapConnection conn(server.inbox(), PASSWORD,
                            c.system_trust ? system_client() : server.maker());
        EXPECT_EQ(connect_error(conn), "Could not connect to " + where(server) + ": " + c.reason)
            << c.label;
        EXPECT_FALSE(conn.connected());
        EXPECT_EQ(server.received().find("LOGIN"), std::string::npos) << c.label;
    }
}

TEST(ImapTls, NameOfTheHostIsChecked) {
    // "localhost" is named by the certificate; a name it lacks is refused.
    FakeImap server(
        [](FakeImapSession& s) {
            sign_in(s);
            logout(s);
        },
        {true, false, "DNS:localhost"});
    // The inbox normally names the server by its number, which this certificate does not list, so
    // the host has to be changed for the good case to pass.
    auto inbox = server.inbox();
    inbox.host = "localhost";
    ImapConnection good(inbox, PASSWORD, server.maker());
    EXPECT_NO_THROW(good.connect());
    good.close();

    FakeImap other([](FakeImapSession& s) { sign_in(s); }, {true, false, "DNS:imap.example.com"});
    // The host stays localhost and the second server brings its own matching maker, so the name in
    // the certificate is the only ground for refusal. A host given as a name yields "hostname
    // mismatch", while a numeric one yields "IP address mismatch" as in the test above.
    inbox.port = other.port();
    ImapConnection bad(inbox, PASSWORD, other.maker());
    EXPECT_EQ(connect_error(bad), "Could not connect to localhost:" + std::to_string(other.port()) +
                                      ": certificate verify failed: hostname mismatch");
}

// ---- STARTTLS -----------------------------------------------------------

TEST(ImapStarttls, StrippingAndInjectionFailTheConnection) {
    struct Case {
        const char* label;
        std::function<void(FakeImapSession&)> script;
        std::string error;  // after "Could not connect to {where}: ", or whole
        // Chooses the prefix put before the error: the bare address when true, "Could not connect
        // to", the address and a colon when false.
        bool whole;
    } cases[] = {
        {"not offered",
         [](FakeImapSession& s) {
             s.send("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
             logout(s);
         },
         " does not offer STARTTLS, so the connection would not be encrypted.", true},
        {"not offered, asked for",
         [](FakeImapSession& s) {
             // This greeting lists no capabilities, so the client has to ask before it can decide
             // that STARTTLS is missing.
             s.send("* OK ready\r\n");
             auto c = expect(s, "CAPABILITY");
             s.send("* CAPABILITY IMAP4rev1\r\n");
             s.reply(tag(c), "OK done");
             logout(s);
         },
         " does not offer STARTTLS, so the connection would not be encrypted.", true},
        {"signed in already",
         [](FakeImapSession& s) {
             // STARTTLS is listed here, but IMAP allows the command only before authentication,
             // and PREAUTH says that stage is already over. The client must therefore treat it as
             // not offered and give up.
             s.send("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] welcome\r\n");
             logout(s);
         },
         " does not offer STARTTLS, so the connection would not be encrypted.", true},
        {"refused",
         [](FakeImapSession& s) {
             s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
             auto c = expect(s, "STARTTLS");
             s.reply(tag(c), "NO not today");
         },
         "the server refused STARTTLS: not today", false},
        {"bad",
         [](FakeImapSession& s) {
             s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
             auto c = expect(s, "STARTTLS");
             // BAD is handled like NO: both end the attempt and pass on the server's words after
             // the same prefix.
             s.reply(tag(c), "BAD what");
         },
         "the server refused STARTTLS: what", false},
        {"injected answer",
         [](FakeImapSession& s) {
             s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
             auto c = expect(s, "STARTTLS");
             // The tagged OK and the extra line leave in a single send, so unencrypted bytes can
             // already sit in the client's buffer when the handshake is due. If they were kept,
             // they would be read as though they had come through TLS.
             s.send(tag(c) + " OK begin\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] injected\r\n");
             // The result is ignored because the client may break off before the handshake, which
             // is the outcome wanted here.
             s.start_tls();
         },
         "the server sent data before the encryption began", false},
    };
    for (const auto& c : cases) {
        // The connection starts in plain text, and the certificate would pass, so a failure can
        // only come from the STARTTLS exchange.
        FakeImap server(c.script, {false, false, "DNS:localhost,IP:127.0.0.1"});
        ImapConnection conn(server.inbox(core::Security::starttls), PASSWORD, server.maker());
        std::string expected = c.whole ? where(server) + c.error
                                       : "Could not connect to " + where(server) + ": " + c.error;
        EXPECT_EQ(connect_error(conn), expected) << c.label;
        EXPECT_FALSE(conn.connected()) << c.label;
        auto received = server.received();
        EXPECT_EQ(received.find("LOGIN"), std::string::npos) << c.label;
        // "someone" begins the inbox's username, so this and the next check show that neither half
        // of the credentials went out, under whatever command.
        EXPECT_EQ(received.find("someone"), std::string::npos) << c.label;
        EXPECT_EQ(received.find(PASSWORD), std::string::npos) << c.label;
    }
}

TEST(ImapStarttls, OnlyCapabilitiesFromAfterTlsCount) {
    // Before TLS the server claims LITERAL+; after TLS it does not, so a
    // password that must go as a literal waits for the server's "+".
    FakeImap server(
        [](FakeImapSession& s) {
            s.send("* OK [CAPABILITY IMAP4rev1 STARTTLS LITERAL+ SASL-IR X-GM-EXT-1] ready\r\n");
            auto c = expect(s, "STARTTLS");
            s.reply(tag(c), "OK begin");
            // A failed ASSERT in the script returns from the lambda alone; the client then fails
            // to connect and the test stops at its own ASSERT.
            ASSERT_TRUE(s.start_tls());
            c = expect(s, "CAPABILITY");
            s.send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n");
            s.reply(tag(c), "OK done");
            c = expect(s, "LOGIN");
            // This OK brings no capability list, so the client asks once more after the login.
            s.reply(tag(c), "OK in");
            c = expect(s, "CAPABILITY");
            s.send("* CAPABILITY IMAP4rev1 IDLE\r\n");
            s.reply(tag(c), "OK done");
            logout(s);
        },
        {false, false, "DNS:localhost,IP:127.0.0.1"});
    ImapConnection conn(server.inbox(core::Security::starttls), "pässword", server.maker());
    ASSERT_NO_THROW(conn.connect());
    // Names are kept in upper case, and each new list replaces the one before: AUTH=PLAIN from the
    // second list and LITERAL+ from the first are both gone.
    EXPECT_EQ(conn.capabilities(), (std::set<std::string>{"IMAP4REV1", "IDLE"}));
    conn.close();
    auto received = server.received();
    // The password has 8 letters but 9 bytes, as ä takes two in UTF-8, and a literal counts bytes.
    // A plus sign inside the braces would mean the client still relied on the LITERAL+ it was
    // offered before TLS.
    EXPECT_NE(received.find("{9}\r\n"), std::string::npos) << received;
    EXPECT_EQ(received.find("+}"), std::string::npos);
}

// ---- what is sent -------------------------------------------------------

TEST(ImapCommands, TextGoesOutQuotedOrAsLiterals) {
    std::vector<std::string> commands;
    FakeImap server([&](FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        // command() reads past the line break of a literal and returns the whole command, with the
        // literal's bytes in it. It also gives the client the "+" it waits for, which line() does
        // not.
        auto c = s.command();
        commands.push_back(c);
        s.reply(tag(c), "OK in");
        c = s.command();  // CAPABILITY
        s.send("* CAPABILITY IMAP4rev1\r\n");
        s.reply(tag(c), "OK");
        examine(s);
        c = s.command();
        commands.push_back(c);
        s.send("* SEARCH 5\r\n");
        s.reply(tag(c), "OK done");
        c = s.command();
        commands.push_back(c);
        s.send("* SEARCH\r\n");
        s.reply(tag(c), "OK done");
        logout(s);
    });
    auto inbox = server.inbox();
    // Double quotes and backslashes can be escaped inside a quoted string, so this name stays
    // quoted; the single quote needs no escape.
    inbox.username = "o'brien \"q\" \\ x";
    // A quoted string cannot hold a line break, so this password must go as a literal. Sent raw,
    // the part after the break would be read by the server as a command of its own.
    ImapConnection conn(inbox, "pass\r\nA9 LOGOUT", server.maker());
    ASSERT_NO_THROW(conn.connect());
    conn.open_folder("INBOX");
    EXPECT_EQ(conn.search({SearchItem::key("SUBJECT"), SearchItem::text("x\r\nA9 LOGOUT"),
                           SearchItem::key("SINCE"),
                           SearchItem::date(core::Date{std::chrono::year(2024), std::chrono::March,
                                                       std::chrono::day(5)})}),
              std::vector<uint32_t>{5});
    // Text outside ASCII needs the charset named; the NUL test below shows the same search refused
    // without it.
    conn.search({SearchItem::key("FROM"), SearchItem::text("zoë")}, "UTF-8");
    conn.close();
    // An ASSERT, since the checks below index the vector and would read past its end if a command
    // were missing.
    ASSERT_EQ(commands.size(), 3u);
    // The length is 4 for "pass", 2 for the line break and 9 for "A9 LOGOUT", 15 in all.
    EXPECT_EQ(commands[0], "A1 LOGIN \"o'brien \\\"q\\\" \\\\ x\" {15}\r\npass\r\nA9 LOGOUT");
    // The number jumps from A1 to A4 because CAPABILITY took A2 and EXAMINE A3. The search text is
    // 1 + 2 + 9 = 12 bytes, the command carries on after the literal, and the day is written
    // without a leading zero.
    EXPECT_EQ(commands[1], "A4 UID SEARCH SUBJECT {12}\r\nx\r\nA9 LOGOUT SINCE 5-Mar-2024");
    EXPECT_EQ(commands[2], "A5 UID SEARCH CHARSET UTF-8 FROM {4}\r\nzoë");
}

TEST(ImapCommands, WithLiteralPlusNothingWaits) {
    std::string login;
    FakeImap server([&](FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n");
        login = s.line();  // the whole command must arrive without a "+"
        // The first line ends at the literal's length and the second is the literal itself; the
        // bar marks where they were joined. A client that held back for a "+" would leave this
        // read waiting, as none is sent.
        login += "|" + s.line();
        s.reply(tag(login), "OK [CAPABILITY IMAP4rev1 LITERAL+] in");
        logout(s);
    });
    ImapConnection conn(server.inbox(), "pässword", server.maker());
    ASSERT_NO_THROW(conn.connect());
    EXPECT_EQ(login, "A1 LOGIN \"someone@example.com\" {9+}|pässword");
}

TEST(ImapCommands, ATaggedAnswerInPlaceOfTheContinuationEndsTheCommand) {
    FakeImap server([](FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        // line() stops at the literal's announced length without inviting it, so the server can
        // refuse before the password is sent.
        auto line = s.line();
        s.reply(tag(line), "NO [CANNOT] literals not welcome");
        logout(s);
    });
    ImapConnection conn(server.inbox(), "pässword", server.maker());
    EXPECT_EQ(
        connect_error(conn),
        where(server) + " refused the login for someone@example.com. Check the app password.");
    // The tagged NO must cancel the literal. If the client sent it all the same, the server would
    // take those bytes for the next command.
    EXPECT_EQ(server.received().find("pässword"), std::string::npos);
}

TEST(ImapCommands, TextHoldingNulIsRefusedBeforeItIsSent) {
    int commands = 0;
    FakeImap server([&](FakeImapSession& s) {
        sign_in(s);
        examine(s);
        for (;;) {
            auto c = s.command();
            if (c.empty())
                return;
            // Counts what arrives after the folder is opened. The refused searches and the refused
            // folder name must not add to it.
            ++commands;
            s.reply(tag(c), "OK");
        }
    });
    {
        // The length is given because a string built from the bare pointer would end at the NUL
        // and the test would check nothing. The search term and folder name below do the same.
        ImapConnection conn(server.inbox(), std::string("pass\0word", 9), server.maker());
        EXPECT_EQ(connect_error(conn), "Could not connect to " + where(server) +
                                           ": the username or the secret holds a NUL character");
    }
    // The credentials are checked before a socket is opened, so the server has seen no connection
    // at all.
    EXPECT_EQ(server.connections(), 0);

    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    ASSERT_NO_THROW(conn.connect());
    conn.open_folder("INBOX");
    EXPECT_SENTENCE(
        ImapError,
        conn.search({SearchItem::key("SUBJECT"), SearchItem::text(std::string("a\0b", 3))}),
        "The server did not accept the search: a search term holds a NUL character");
    // The folder name is repeated in the message with its NUL turned into a space, so the text
    // stays printable.
    EXPECT_SENTENCE(ImapError, conn.open_folder(std::string("In\0box", 6)),
                    "Could not open the folder 'In box': the name holds a NUL character");
    // No charset is passed, so the ë has no agreed encoding and the search is refused on the
    // client's side.
    EXPECT_SENTENCE(ImapError, conn.search({SearchItem::key("SUBJECT"), SearchItem::text("zoë")}),
                    "The server did not accept the search: a search term cannot be written in the "
                    "character set");
    conn.close();
    EXPECT_EQ(commands, 1);  // LOGOUT alone
}

TEST(ImapCommands, ModifiedUtf7) {
    // Printable ASCII stays as it is, except that "&" becomes "&-". Other characters go as UTF-16
    // in base64 between "&" and "-": ç is 00E7, which padded to 18 bits splits into 0, 14 and 28,
    // giving "AOc". The emoji lies beyond 16 bits and so goes as a surrogate pair.
    struct Case {
        const char* utf8;
        const char* encoded;
    } cases[] = {
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's example
        {"INBOX", "INBOX"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Reçus", "Re&AOc-us"},
        {"😀", "&2D3eAA-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(modified_utf7(c.utf8), c.encoded) << c.utf8;
    // The byte FF cannot occur in UTF-8, so the name is rejected instead of being encoded as
    // something else.
    EXPECT_THROW(modified_utf7("\xff"), std::invalid_argument);
}

// ---- XOAUTH2 ------------------------------------------------------------

TEST(ImapXoauth2, InitialResponseOnlyWithSaslIr) {
    const std::string token = "token-abcdefghijkl";
    // The literal is broken after \x01 on purpose: a hex escape takes in every hex digit that
    // follows, so in one piece the "a" of "auth" would become part of it.
    const std::string encoded = core::base64::encode(
        "user=someone@example.com\x01"
        "auth=Bearer " +
        token + "\x01\x01");
    for (bool sasl_ir : {true, false}) {
        // Declared before the server, so it is destroyed after it: the script holds a reference to
        // it and fills it from the server's side.
        std::vector<std::string> lines;
        FakeImap server([&](FakeImapSession& s) {
            std::string caps =
                sasl_ir ? "IMAP4rev1 SASL-IR AUTH=XOAUTH2" : "IMAP4rev1 AUTH=XOAUTH2";
            s.send("* OK [CAPABILITY " + caps + "] ready\r\n");
            auto c = s.line();
            lines.push_back(c);
            if (!sasl_ir) {
                // Without SASL-IR the client may send only the mechanism's name, and this empty
                // challenge invites the response on a line of its own.
                s.send("+ \r\n");
                lines.push_back(s.line());
            }
            s.reply(tag(c), "OK [CAPABILITY " + caps + "] in");
            logout(s);
        });
        auto inbox = server.inbox();
        inbox.auth = core::Auth::microsoft;
        ImapConnection conn(inbox, token, server.maker());
        ASSERT_NO_THROW(conn.connect()) << sasl_ir;
        if (sasl_ir) {
            EXPECT_EQ(lines, std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2 " + encoded});
        } else {
            EXPECT_EQ(lines, (std::vector<std::string>{"A1 AUTHENTICATE XOAUTH2", encoded}));
        }
    }
    // Base64 is no disguise, since the token can be read straight back from it, so the log has to
    // hide the encoded form as well.
    EXPECT_EQ(core::logging::redact("sent " + encoded), "sent [redacted]");
}

TEST(ImapXoauth2, TheErrorContinuationIsAnsweredThenTheRefusal) {
    std::vector<std::string> lines;
    FakeImap server([&](FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready\r\n");
        auto c = s.line();
        // The token has already gone out with the command, so this "+" is not an invitation but
        // carries the error details. In XOAUTH2 the client must answer it with an empty line
        // before the server gives its tagged NO; a client that did not would wait until it timed
        // out.
        s.send("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
        lines.push_back(s.line());
        s.reply(tag(c), "NO AUTHENTICATE failed.");
        logout(s);
    });
    // The choice of auth also decides the wording: a refused token brings the advice about a
    // Microsoft account, not the hint to check the app password.
    auto inbox = server.inbox();
    inbox.auth = core::Auth::microsoft;
    ImapConnection conn(inbox, "token-abcdefghijkl", server.maker());
    EXPECT_SENTENCE(
        ImapLoginError, conn.connect(),
        where(server) +
            " refused the Microsoft sign-in for someone@example.com. If it is a work or "
            "school account, IMAP may be turned off for the mailbox, and whoever manages "
            "your Microsoft 365 can turn it on.");
    // Exactly one empty line was sent in reply, with neither the token again nor a cancelling "*".
    EXPECT_EQ(lines, std::vector<std::string>{""});
    EXPECT_FALSE(conn.connected());
}

// ---- sign-in and closing ------------------------------------------------

TEST(ImapSignIn, RefusedLoginClosesAndSaysCheckTheAppPassword) {
    bool logged_out = false;
    FakeImap server([&](FakeImapSession& s) {
        s.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        auto c = s.command();
        s.reply(tag(c), "NO [AUTHENTICATIONFAILED] Authentication failed.");
        c = s.command();
        // The session is still ended politely after a refused login, so the script waits for one
        // more command and notes whether it was LOGOUT.
        logged_out = c.find("LOGOUT") != std::string::npos;
        s.reply(tag(c), "OK");
    });
    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    EXPECT_THROW(conn.connect(), ImapLoginError);
    EXPECT_FALSE(conn.connected());
    EXPECT_TRUE(logged_out);
    // connect() has closed the connection itself by now, so later operations must throw, and
    // close() must do nothing however often it is called.
    EXPECT_THROW(conn.open_folder("INBOX"), ImapError);
    EXPECT_NO_THROW(conn.close());
    EXPECT_NO_THROW(conn.close());
}

TEST(ImapSignIn, AnyOperationBeforeConnectingSaysNotConnected) {
    ImapConnection conn(core::InboxConfig{}, PASSWORD);
    // Returns the error's text, or "ran" if the call went through, so a missing exception fails
    // the comparison in a readable way.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const ImapError& e) {
            return std::string(e.what());
        }
        return std::string("ran");
    };
    EXPECT_EQ(message([&] { conn.open_folder("INBOX"); }), "Not connected.");
    EXPECT_EQ(message([&] { conn.search({}); }), "Not connected.");
    EXPECT_EQ(message([&] { conn.fetch_summaries({1}); }), "Not connected.");
    EXPECT_EQ(message([&] { conn.fetch_message(1); }), "Not connected.");
    // Asking for no messages gives an empty result without a connection, because there is nothing
    // to fetch.
    EXPECT_TRUE(conn.fetch_summaries({}).empty());
    // Marking reports failure through its return value, even here, where the other operations
    // throw.
    EXPECT_FALSE(conn.mark_processed(1));
    EXPECT_NO_THROW(conn.close());
}

TEST(ImapSignIn, TheWireAndTheSecretAreNeverLogged) {
    // Starts before the server and the connection, so the records of signing in are captured too.
    test::LogCapture capture;
    FakeImap server([](FakeImapSession& s) {
        sign_in(s);
        examine(s);
        logout(s);
    });
    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    conn.connect();
    conn.open_folder("INBOX");
    conn.close();
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find(PASSWORD), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("someone@"), std::string::npos) << r.message;
        // Debug records must come from the IMAP logger; records at other levels may come from
        // elsewhere and are checked for secrets only.
        if (r.level == core::logging::Level::debug) {
            EXPECT_EQ(r.logger, core::logging::IMAP_LOGGER_NAME);
        }
    }
}

// ---- folders ------------------------------------------------------------

TEST(ImapFolders, WhatTheFolderAnswerSays) {
    // The cases differ in which untagged answers the server gives. "full" sends FLAGS as well as
    // PERMANENTFLAGS and only the second is reported; "neither" shows the defaults, a UIDVALIDITY
    // of 0 and no flags. The \* entry means that new keywords may be created, which is what
    // allows_keywords() looks for.
    struct Case {
        const char* label;
        std::string untagged;
        uint32_t uidvalidity;
        std::vector<std::string> flags;
        bool keywords;
    } cases[] = {
        {"full",
         "* FLAGS (\\Seen)\r\n* OK [PERMANENTFLAGS (\\Seen \\Flagged \\*)] ok\r\n* OK [UIDVALIDITY "
         "4294967295] ok\r\n",
         4294967295u,
         {"\\Seen", "\\Flagged", "\\*"},
         true},
        {"no keywords",
         "* OK [PERMANENTFLAGS (\\Seen)] ok\r\n* OK [UIDVALIDITY 3] ok\r\n",
         3,
         {"\\Seen"},
         false},
        {"neither", "* 3 EXISTS\r\n", 0, {}, false},
    };
    for (const auto& c : cases) {
        FakeImap server([&](FakeImapSession& s) {
            sign_in(s);
            // The wire carries the name in modified UTF-7, while the info returned keeps the UTF-8
            // name the caller gave.
            auto cmd = expect(s, "SELECT \"Re&AOc-us\"");
            s.send(c.untagged);
            s.reply(tag(cmd), "OK [READ-WRITE] done");
            logout(s);
        });
        ImapConnection conn(server.inbox(), PASSWORD, server.maker());
        conn.connect();
        // The false asks for a folder that can be changed, so SELECT is sent instead of EXAMINE.
        auto info = conn.open_folder("Reçus", false);
        EXPECT_EQ(info.name, "Reçus");
        EXPECT_EQ(info.uidvalidity, c.uidvalidity) << c.label;
        EXPECT_EQ(info.permanent_flags, c.flags) << c.label;
        EXPECT_EQ(info.allows_keywords(), c.keywords) << c.label;
        EXPECT_FALSE(info.readonly);
        EXPECT_EQ(conn.folder(), info);
    }
}

TEST(ImapFolders, RefusalsAndOutOfRangeValues) {
    FakeImap server([](FakeImapSession& s) {
        sign_in(s);
        auto c = expect(s, "EXAMINE");
        s.reply(tag(c), std::string("NO [NONEXISTENT] Mailbox doesn't exist: ") +
                            std::string(400, 'x') + "\x01\x7f");
        // A refused folder does not end the session: the second attempt arrives on the same
        // connection.
        c = expect(s, "EXAMINE");
        // This is 2 to the power 32, one more than a 32-bit value holds. Cut to 32 bits it would
        // become 0, the same as when the server names no UIDVALIDITY, so the folder is refused
        // instead.
        s.send("* OK [UIDVALIDITY 4294967296] ok\r\n");
        s.reply(tag(c), "OK done");
        logout(s);
    });
    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    conn.connect();
    // Server text is cut to 300 characters, its control characters gone.
    const std::string text = "Mailbox doesn't exist: ";
    // The fixed text has 23 characters, so 277 of the 400 x's remain. The code in square brackets
    // is dropped before the cut and does not count.
    EXPECT_SENTENCE(
        ImapError, conn.open_folder("Nope"),
        "Could not open the folder 'Nope': " + text + std::string(300 - text.size(), 'x'));
    EXPECT_THROW(conn.open_folder("Big"), ImapError);
}

// ---- search ---------------------------------------------------------------

TEST(ImapSearch, UidsComeBackAscendingAndOnce) {
    FakeImap server([](FakeImapSession& s) {
        sign_in(s);
        examine(s);
        // A search without items is sent as ALL, since IMAP requires at least one search key.
        auto c = expect(s, "UID SEARCH ALL");
        // One search may be answered in several lines, out of order and with repeats. Here 9 3 12
        // and 3 1 must become 1 3 9 12.
        s.send("* SEARCH 9 3 12\r\n* SEARCH 3 1\r\n");
        s.reply(tag(c), "OK done");
        c = expect(s, "UID SEARCH");
        // The response code contains parentheses of its own; all of it up to the closing bracket
        // is removed, leaving "no".
        s.reply(tag(c), "BAD [BADCHARSET (US-ASCII)] no");
        logout(s);
    });
    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    conn.connect();
    conn.open_folder("INBOX");
    EXPECT_EQ(conn.search({}), (std::vector<uint32_t>{1, 3, 9, 12}));
    EXPECT_SENTENCE(ImapError, conn.search({SearchItem::key("ALL")}, "UTF-8"),
                    "The server did not accept the search: no");
}

// ---- summaries and messages -------------------------------------------

const std::string HEADERS = "From: a@b.example\r\nSubject: Invoice\r\n\r\n";

// Writes the headers as an IMAP literal: the byte count in braces, a line break, then exactly that
// many bytes, here {39}. The count lets the text hold line breaks without ending the answer.
std::string header_literal() {
    return "{" + std::to_string(HEADERS.size()) + "}\r\n" + HEADERS;
}

TEST(ImapSummaries, AnswersAreMatchedByUidAndJoined) {
    FakeImap server([](FakeImapSession& s) {
        sign_in(s);
        examine(s);
        auto c = expect(s,
                        "UID FETCH 5,7,9 (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID FROM SUBJECT DATE)] "
                        "RFC822.SIZE INTERNALDATE BODYSTRUCTURE)");
        // Sequence numbers mean nothing; an answer without UID and one for
        // a UID not asked are ignored; UID 9 comes in two answers; 7 has gone.
        s.send(
            "* 1 FETCH (UID 9 RFC822.SIZE 1234 INTERNALDATE \" 5-Mar-2024 23:30:00 -0500\")\r\n");
        s.send("* 2 FETCH (FLAGS (\\Seen))\r\n");
        s.send("* 3 FETCH (UID 6 RFC822.SIZE 1)\r\n");
        s.send("* 4 FETCH (UID 5 BODY[HEADER.FIELDS (MESSAGE-ID FROM SUBJECT DATE)] " +
               header_literal() +
               " RFC822.SIZE 10 BODYSTRUCTURE (\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL "
               "NIL \"base64\" 2000))\r\n");
        s.send("* 1 FETCH (UID 9 BODY[HEADER.FIELDS (MESSAGE-ID FROM SUBJECT DATE)] " +
               header_literal() +
               " BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 3 1))\r\n");
        s.reply(tag(c), "OK done");
        logout(s);
    });
    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    conn.connect();
    conn.open_folder("INBOX");
    // UID 9 is answered first but comes second in the result, which follows the UIDs and not the
    // order of arrival. UID 7 simply has no entry, so callers must match by uid and not by
    // position.
    auto summaries = conn.fetch_summaries({5, 7, 9});
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].uid, 5u);
    EXPECT_EQ(summaries[0].headers, HEADERS);
    EXPECT_EQ(summaries[0].size, 10u);
    // No INTERNALDATE was sent for UID 5, so the field stays empty instead of taking a made-up
    // date.
    EXPECT_FALSE(summaries[0].internal_date);
    ASSERT_TRUE(summaries[0].bodystructure);
    auto& list = std::get<StructureValue::List>(summaries[0].bodystructure->value);
    // In a single-part structure, index 1 is the subtype and index 6 the size in bytes. std::get
    // throws if the parser stored another type there, for instance the number as text.
    EXPECT_EQ(std::get<StructureValue::Text>(list[1].value).value, "pdf");
    EXPECT_EQ(std::get<int64_t>(list[6].value), 2000);
    EXPECT_EQ(summaries[1].uid, 9u);
    // Headers and structure came in the second answer for UID 9, size and date in the first. The
    // later answer must fill in what is missing and not reset what is there.
    EXPECT_EQ(summaries[1].headers, HEADERS);
    EXPECT_EQ(summaries[1].size, 1234u);
    ASSERT_TRUE(summaries[1].internal_date);
    using namespace std::chrono;
    EXPECT_EQ(summaries[1].internal_date->offset, minutes(-300));
    // 23:30 at five hours behind UTC is 04:30 UTC on the next day, 6 March. The offset is kept
    // beside it so that local_day() can still give 5 March, the date the server wrote.
    EXPECT_EQ(summaries[1].internal_date->utc,
              core::TimePoint(sys_days(2024y / March / 6) + hours(4) + minutes(30)));
    EXPECT_EQ(summaries[1].internal_date->local_day(), 2024y / March / 5);
}

TEST(ImapSummaries, AnUnreadableStructureFallsBackToSummariesWithoutIt) {
    // In all three cases the first fetch yields nothing usable, and the connection must stay in
    // step so that a second fetch can follow on it. The deep one makes sure that nesting ends in
    // the same fallback and does not exhaust the stack.
    struct Case {
        const char* label;
        std::string answer;  // the first fetch's untagged part and tagged status
    } cases[] = {
        {"unparseable", "* 1 FETCH (UID 4 BODYSTRUCTURE (\"text\" \"plain\" (((\r\n{tag} OK done"},
        {"10,000 deep", "* 1 FETCH (UID 4 BODYSTRUCTURE " + std::string(10000, '(') +
                            std::string(10000, ')') + ")\r\n{tag} OK done"},
        {"refused", "{tag} NO [SERVERBUG] cannot"},
    };
    for (const auto& c : cases) {
        FakeImap server([&](FakeImapSession& s) {
            sign_in(s);
            examine(s);
            auto cmd = expect(s, "UID FETCH 4");
            std::string answer = c.answer;
            // The tag is known only once the command has arrived, so the tables hold a placeholder
            // of 5 characters for it.
            answer.replace(answer.find("{tag}"), 5, tag(cmd));
            s.send(answer + "\r\n");
            // The closing bracket right after INTERNALDATE matters: a second request that still
            // asked for BODYSTRUCTURE would not match.
            cmd = expect(s,
                         "UID FETCH 4 (BODY.PEEK[HEADER.FIELDS (MESSAGE-ID FROM SUBJECT DATE)] "
                         "RFC822.SIZE INTERNALDATE)");
            s.send("* 1 FETCH (UID 4 RFC822.SIZE 77)\r\n");
            s.reply(tag(cmd), "OK done");
            logout(s);
        });
        test::LogCapture capture(core::logging::Level::info);
        ImapConnection conn(server.inbox(), PASSWORD, server.maker());
        conn.connect();
        conn.open_folder("INBOX");
        auto summaries = conn.fetch_summaries({4});
        ASSERT_EQ(summaries.size(), 1u) << c.label;
        EXPECT_EQ(summaries[0].size, 77u);
        EXPECT_FALSE(summaries[0].bodystructure);
        bool logged = false;
        // Only the start of the line is compared, because the reason in brackets differs from case
        // to case.
        for (const auto& line : capture.lines())
            logged =
                logged ||
                line.starts_with("INFO: Fake: message structure unreadable, fetching without it (");
        EXPECT_TRUE(logged) << c.label;
    }
}

TEST(ImapSummaries, FailuresOfTheConnection) {
    // After each of these the stream or the folder's UIDs can no longer be relied on, so the
    // connection must close as well as throw. The terabyte literal is refused on its announced
    // size, as no data follows it. A BYE is reported with the server's own words although the
    // socket closes right after it. UIDVALIDITY 8 replaces the 7 from examine(), so UIDs learned
    // earlier may now mean other messages.
    struct Case {
        const char* label;
        std::string answer;
        std::string error;
    } cases[] = {
        {"a terabyte literal", "* 1 FETCH (UID 4 BODY[HEADER.FIELDS (FROM)] {1099511627776}\r\n",
         "The connection to {where} failed: the server sent a value of 1099511627776 bytes, more "
         "than this "
         "tool accepts"},
        {"bye", "* BYE [UNAVAILABLE] shutting down\r\n",
         "The connection to {where} failed: the server ended "
         "the connection: shutting down"},
        {"new uidvalidity", "* OK [UIDVALIDITY 8] changed\r\n",
         "The connection to {where} failed: the folder's UIDVALIDITY changed while it was open"},
        {"dropped", "", "The connection to {where} failed: the server closed the connection"},
    };
    for (const auto& c : cases) {
        FakeImap server([&](FakeImapSession& s) {
            sign_in(s);
            examine(s);
            expect(s, "UID FETCH 4");
            s.send(c.answer);
            s.close();
        });
        ImapConnection conn(server.inbox(), PASSWORD, server.maker());
        conn.connect();
        conn.open_folder("INBOX");
        std::string error = c.error;
        // The port differs for each server, so the address is filled in here, in place of a marker
        // 7 characters long.
        error.replace(error.find("{where}"), 7, where(server));
        EXPECT_SENTENCE(ImapError, conn.fetch_summaries({4}), error) << c.label;
        EXPECT_FALSE(conn.connected()) << c.label;
    }
}

TEST(ImapMessages, BodiesByCapAndGoneMessages) {
    const std::string body = "Subject: x\r\n\r\n" + std::string(5000, 'b');
    FakeImap server([&](FakeImapSession& s) {
        sign_in(s);
        examine(s);
        // One loop serves the three downloads below, on one connection and in order: UID 1 over
        // the cap, UID 2 gone, UID 3 exactly at the cap.
        for (int i = 0; i < 3; ++i) {
            auto c = expect(s, "UID FETCH");
            // Takes a single digit after "FETCH ", so the test must keep to UIDs below 10.
            auto uid = c.substr(c.find("FETCH ") + 6, 1);
            // For UID 2 the server sends just the tagged OK. IMAP does not treat a missing UID as
            // an error, so the absent answer is the sign that the message has gone.
            if (uid != "2")
                s.send("* 1 FETCH (UID " + uid + " BODY[] {" + std::to_string(body.size()) +
                       "}\r\n" + body + ")\r\n");
            s.reply(tag(c), "OK done");
        }
        logout(s);
    });
    ImapConnection conn(server.inbox(), PASSWORD, server.maker());
    conn.connect();
    conn.open_folder("INBOX");
    auto big = conn.fetch_message(1, 1000);
    EXPECT_EQ(big.outcome, MessageBody::Outcome::too_large);
    // The body is 14 + 5000 = 5014 bytes against a cap of 1000: the true size is reported but
    // nothing is kept. The next downloads work on the same connection, so the unwanted bytes must
    // not be taken for answers.
    EXPECT_EQ(big.size, body.size());
    EXPECT_TRUE(big.bytes.empty());
    EXPECT_EQ(conn.fetch_message(2).outcome, MessageBody::Outcome::gone);
    // The cap equals the size, which shows that the limit itself is still allowed.
    auto whole = conn.fetch_message(3, body.size());
    EXPECT_EQ(whole.outcome, MessageBody::Outcome::downloaded);
    EXPECT_EQ(whole.bytes, body);
    // BODY.PEEK fetches without setting the \Seen flag, so downloading leaves the message unread.
    EXPECT_NE(server.received().find("UID FETCH 3 (BODY.PEEK[])"), std::string::npos);
}

TEST(ImapMessages, ATricklingServerMeetsTheCommandDeadline) {
    // Shared by the script and the test body, hence atomic. It is declared before the server so
    // that it outlives the script that reads it.
    std::atomic<bool> done{false};
    FakeImap server([&](FakeImapSession& s) {
        sign_in(s);
        examine(s);
        expect(s, "UID FETCH");
        s.send("* 1 FETCH (UID 1 BODY[] {100}\r\n");
        // A byte every 300 ms: each wait is short, the whole is not.
        for (int i = 0; i < 100 && !done; ++i) {
            s.send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    // The limits are 1 second and 2 seconds. A byte every 300 ms stays below both, but the 100
    // bytes would take 30 seconds, so only a deadline over the whole command can end the download.
    ImapConnection conn(server.inbox(), PASSWORD, server.maker(), 1, 2);
    conn.connect();
    conn.open_folder("INBOX");
    auto start = std::chrono::steady_clock::now();
    EXPECT_SENTENCE(ImapError, conn.fetch_message(1),
                    "Could not download message 1 from " + where(server) + ": timed out");
    // Two seconds are allowed beyond the deadline for a slow machine, still far short of the 30
    // the server would need.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Lets the script leave its loop at the next turn instead of trickling on for the rest of the
    // half minute.
    done = true;
}

TEST(ImapMessages, WritingToAClosedConnectionFailsWithoutASignal) {
    for (bool tls : {true, false}) {
        FakeImap server([](FakeImapSession& s) { s.close(); },
                        {tls, false, "DNS:localhost,IP:127.0.0.1"});
        // The transport is used directly, since an ImapConnection would already fail on the
        // missing greeting and never get as far as these writes.
        auto transport = server.maker()({"127.0.0.1", server.port(), tls, std::chrono::seconds(5)});
        // Gives the server's close time to arrive before the writes start.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The first writes may still be taken by the socket; then the peer's
        // reset makes them fail, with an error and never with SIGPIPE.
        const std::string chunk(65536, 'x');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Up to 100 chunks of 64 KiB, about 6.5 MB, are offered, so the buffers cannot quietly
        // take them all. SIGPIPE would by default end the whole test program, not just this test.
        EXPECT_THROW(for (int i = 0; i < 100; ++i) transport->write(chunk, deadline),
                     std::runtime_error)
            << tls;
    }
}

// ---- marks --------------------------------------------------------------

TEST(ImapMarks, WhatEachMarkSends) {
    // Flags and Seen are sent even when the server lists no permanent flags. A keyword needs \* in
    // that list, and a label needs the X-GM-EXT-1 capability; where they are missing nothing is
    // sent and the result is false.
    struct Case {
        MarkAs mark_as;
        const char* caps;
        const char* flags;  // PERMANENTFLAGS, or empty for none
        const char* store;  // the STORE expected, or empty for none sent
        bool result;
    } cases[] = {
        {MarkAs::none, "IMAP4rev1", "\\*", "", false},
        {MarkAs::flagged, "IMAP4rev1", "", "UID STORE 4 +FLAGS.SILENT (\\Flagged)", true},
        {MarkAs::seen, "IMAP4rev1", "", "UID STORE 4 +FLAGS.SILENT (\\Seen)", true},
        {MarkAs::keyword, "IMAP4rev1", "\\Seen \\*", "UID STORE 4 +FLAGS.SILENT (Done)", true},
        {MarkAs::keyword, "IMAP4rev1", "\\Seen", "", false},
        {MarkAs::label, "IMAP4rev1 X-GM-EXT-1", "",
         "UID STORE 4 +X-GM-LABELS.SILENT (\"Fa&AOc-ture\")", true},
        {MarkAs::label, "IMAP4rev1", "", "", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> commands;
        FakeImap server([&](FakeImapSession& s) {
            sign_in(s, c.caps);
            auto cmd = expect(s, "SELECT");
            // Tests the first character, so an empty string means that no PERMANENTFLAGS line is
            // sent at all, which is not the same as sending an empty list.
            if (*c.flags)
                s.send(std::string("* OK [PERMANENTFLAGS (") + c.flags + ")] ok\r\n");
            s.reply(tag(cmd), "OK done");
            for (;;) {
                cmd = s.command();
                if (cmd.empty())
                    return;
                // Stored without the tag, so the expected lists do not depend on how many commands
                // came before. Everything after SELECT is recorded, and an unexpected extra
                // command would show up.
                commands.push_back(cmd.substr(cmd.find(' ') + 1));
                if (cmd.find("LOGOUT") != std::string::npos) {
                    s.reply(tag(cmd), "OK bye");
                    return;
                }
                s.reply(tag(cmd), "OK stored");
            }
        });
        // The label has a ç to show that its name is quoted and put in modified UTF-7 on the wire,
        // like a folder's name.
        ImapConnection conn(
            with(server.inbox(), c.mark_as, c.mark_as == MarkAs::label ? "Façture" : "Done"),
            PASSWORD, server.maker());
        conn.connect();
        // Opened for writing, as a STORE needs it; EXAMINE would give a read-only folder.
        conn.open_folder("INBOX", false);
        EXPECT_EQ(conn.mark_processed(4), c.result) << core::word(c.mark_as) << " " << c.flags;
        // Closed before the comparison so that LOGOUT is in the list, which also proves that
        // nothing else was sent when no STORE was expected.
        conn.close();
        std::vector<std::string> expected;
        if (*c.store)
            expected.push_back(c.store);
        expected.push_back("LOGOUT");
        EXPECT_EQ(commands, expected) << core::word(c.mark_as);
    }
}

TEST(ImapMarks, ARefusedStoreIsAWarningAndFalse) {
    FakeImap server([](FakeImapSession& s) {
        sign_in(s);
        auto c = expect(s, "SELECT");
        s.reply(tag(c), "OK done");
        c = expect(s, "UID STORE");
        // The control character after "read-only" becomes a space and joins the space already
        // there, which is why the expected warning has two in a row. The code in square brackets
        // is dropped.
        s.reply(tag(c), "NO [CANNOT] read-only\x07 today");
        logout(s);
    });
    test::LogCapture capture;
    ImapConnection conn(with(server.inbox(), MarkAs::flagged), PASSWORD, server.maker());
    conn.connect();
    conn.open_folder("INBOX", false);
    EXPECT_FALSE(conn.mark_processed(4));
    // A refused mark concerns one message, so the connection stays open and the caller can go on
    // with the next.
    EXPECT_TRUE(conn.connected());
    auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARNING: Fake: could not mark message 4: read-only  today"),
              lines.end());
}

}  // namespace
}  // namespace corvane::connectors
