#include "connectors/microsoft.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "connectors/endpoints.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"
#include "support/memory_keychain.hpp"
#include "support/sentences.hpp"

namespace corvane::connectors::microsoft {
namespace {

using core::json::Json;

// SetUp installs this id, and the tests look for it again as client_id in the authorize URL, the
// code exchange and the renewal over HTTPS.
constexpr const char* APP_ID = "11111111-2222-3333-4444-555555555555";

// One GET to the listener, as a browser would send it; the status line and
// the body of the answer.
std::pair<std::string, std::string> browser_get(bool ipv6, uint16_t port,
                                                const std::string& target) {
    // Nothing is thrown or asserted here, because this runs on the browser thread. If the
    // connection fails, reply stays empty and the caller gets two empty strings.
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::string reply;
    if (rc == 0) {
        // The request asks for the connection to be closed because the loop below reads until the
        // listener closes it and does not look at a content length. MSG_NOSIGNAL makes a send to a
        // closed connection return an error, where SIGPIPE would end the whole test program.
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        ssize_t n;
        // recv gives 0 once the listener has closed and -1 on an error, and either ends the loop.
        // An answer longer than the buffer arrives over several passes.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Without a line end, find gives npos and substr(0, npos) returns the whole reply as the
    // status line.
    auto line_end = reply.find("\r\n");
    auto body = reply.find("\r\n\r\n");
    return {reply.substr(0, line_end), body == std::string::npos ? "" : reply.substr(body + 4)};
}

// Returns the value still percent-encoded, and an empty string when the name is absent, so a
// missing parameter and an empty one look the same. The separator before the name and the "="
// after it make the match exact: asking for code_challenge does not stop at code_challenge_method.
std::string query_value(const std::string& url, const std::string& name) {
    auto at = url.find("&" + name + "=");
    if (at == std::string::npos)
        at = url.find("?" + name + "=");
    if (at == std::string::npos)
        return {};
    // The 2 covers the separator and the "=". In "?a=1&state=xyz" the match for state is at 4, so
    // the value starts at 4 + 5 + 2 = 11. For the last parameter find gives npos, and substr cuts
    // the oversized count to the end of the URL.
    auto start = at + name.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

uint16_t port_of(const std::string& url) {
    // redirect_uri=http%3A%2F%2Flocalhost%3A{port}
    auto redirect = query_value(url, "redirect_uri");
    // The value is still encoded and holds "%3A" twice, after the scheme and before the port, so
    // the search runs from the end. For "http%3A%2F%2Flocalhost%3A5000" the text after the last
    // one is "5000".
    return static_cast<uint16_t>(std::stoi(redirect.substr(redirect.rfind("%3A") + 3)));
}

// Builds the three dot-separated parts of an ID token. The claims travel in the middle part as
// base64url JSON, which is where address_in has to find them; the other two parts are fixed text.
std::string id_token(const Json& claims) {
    return "eyJhbGciOiJub25lIn0." + core::base64::encode_url(claims.dump()) + ".signature";
}

// Fixture with an application id, a scripted browser and a scripted token service. At most one
// browser thread may exist at a time: assigning a new std::thread over one that is still joinable
// ends the process, so a test that signs in repeatedly joins between rounds.
class Microsoft : public ::testing::Test {
protected:
    void SetUp() override { set_application_id_for_test(APP_ID); }
    // Clears the id and the endpoints so that a test which changed them does not affect the next
    // one.
    void TearDown() override {
        set_application_id_for_test("");
        // Covers a test that left early, for instance because sign_in threw something unexpected.
        // Destroying a joinable std::thread would end the whole program and hide the real failure.
        if (m_browser.joinable())
            m_browser.join();
        reset_endpoints_for_test();
    }

    // A browser that, once opened, sends `targets` (with "{state}" put in)
    // in turn, the first few over ::1, and records what came back.
    BrowserOpener browser(std::vector<std::string> targets) {
        // The targets are captured by value because the opener is called after browser() has
        // returned.
        return [this, targets](const std::string& url) {
            m_url = url;
            // State and port are taken out before the thread starts and copied into it, since url
            // is a reference that need not outlive this call.
            std::string state = query_value(url, "state");
            uint16_t port = port_of(url);
            // The requests go out on a second thread because this opener has to return before
            // sign_in can carry on. Sending them here would hold up the caller that is waiting to
            // go on.
            m_browser = std::thread([this, targets, state, port] {
                // The address family alternates with each target: the first, third and fifth go to
                // ::1, the second and fourth to 127.0.0.1. The listener therefore has to answer on
                // both loopback addresses.
                bool ipv6 = true;
                // The loop takes a copy of the target because the placeholder is replaced in place
                // and the captured list is const.
                for (auto target : targets) {
                    auto at = target.find("{state}");
                    // 7 is the length of "{state}". A target without the placeholder is sent as it
                    // stands, which is how the wrong and missing states are tried.
                    if (at != std::string::npos)
                        target.replace(at, 7, state);
                    // A refused connection still adds an entry, a pair of empty strings, so the
                    // position in m_answers matches the position in targets.
                    m_answers.push_back(browser_get(ipv6, port, target));
                    ipv6 = !ipv6;
                }
            });
            return true;
        };
    }

    // Gives the same answer however often it is called and keeps just the latest request, so the
    // fields have to be checked before the next call replaces them.
    Post tokens(Json answer) {
        return [this, answer](const std::string& endpoint, const Fields& fields) {
            m_endpoint = endpoint;
            m_fields = fields;
            return answer;
        };
    }

    // Stays empty if the opener was never called, which one test relies on to show that no browser
    // was opened.
    std::string m_url;
    std::thread m_browser;
    // Filled by the browser thread without a lock. Read or clear it after joining m_browser; the
    // join also makes the thread's writes visible.
    std::vector<std::pair<std::string, std::string>> m_answers;
    std::string m_endpoint;
    // Kept in the order sent, so the tests address fields by index.
    Fields m_fields;
};

// An answer that passes all the checks of a first sign-in: an access token, a refresh token, the
// IMAP scope among others, and an ID token with an address. The capitals in the address show
// whether it is kept as Microsoft wrote it.
const Json GOOD = {{"access_token", "access-token-abcdef"},
                   {"refresh_token", "refresh-token-abcdef"},
                   {"scope", "https://outlook.office.com/IMAP.AccessAsUser.All openid profile"},
                   {"id_token", id_token({{"preferred_username", "Pat@Example.co.uk"}})}};

TEST_F(Microsoft, ASignInInTheBrowser) {
    std::vector<std::string> told;
    // The first three targets carry no code with the right state and must be turned away while
    // sign_in goes on waiting. The fourth holds the right state and ends the wait; the fifth may
    // find the listener already closed. The typed address has blanks around it to show that the
    // hint is trimmed.
    Grant grant = sign_in(
        " typed@example.co.uk ",
        browser({"/favicon.ico", "/?state=wrong&code=x", "/?code=no-state",
                 "/?code=the-code-123456&state={state}", "/?code=late&state={state}"}),
        [&](const std::string& line) { told.push_back(line); }, tokens(GOOD), 10);
    m_browser.join();
    // The address comes from the ID token and replaces the one that was typed.
    EXPECT_EQ(grant.address, "Pat@Example.co.uk");
    EXPECT_EQ(grant.access_token, "access-token-abcdef");
    EXPECT_EQ(grant.refresh_token, "refresh-token-abcdef");
    EXPECT_EQ(told, std::vector<std::string>{"Sign in to Microsoft in your browser."});
    // Four answers are enough to go on. What the fifth request gets depends on how fast the
    // listener closes, so it is not looked at. This is an ASSERT because the lines below index the
    // vector.
    ASSERT_GE(m_answers.size(), 4u);
    // A stray path, a wrong state and a missing state all get the same 404 page, so the answer
    // does not tell which of them was at fault.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m_answers[i].first, "HTTP/1.1 404 Not Found") << i;
        EXPECT_NE(m_answers[i].second.find(
                      "This address is used only while Veltrane signs in to Microsoft."),
                  std::string::npos);
    }
    EXPECT_EQ(m_answers[3].first, "HTTP/1.1 200 OK");
    EXPECT_NE(m_answers[3].second.find("You can close this tab and go back to Veltrane."),
              std::string::npos);

    // The page asked for, and the code exchanged with the same verifier.
    std::string redirect = "http://localhost:" + std::to_string(port_of(m_url));
    EXPECT_TRUE(m_url.starts_with(
        "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=" +
        std::string(APP_ID) + "&response_type=code&redirect_uri="));
    EXPECT_NE(m_url.find("&response_mode=query&scope=offline_access+openid+profile+https%3A%2F%"
                         "2Foutlook.office.com"
                         "%2FIMAP.AccessAsUser.All&state="),
              std::string::npos);
    // The hint is the typed address without its blanks and with "@" encoded as %40. It has to be
    // the last parameter, because the check looks at the end of the URL.
    EXPECT_TRUE(m_url.ends_with(
        "&code_challenge_method=S256&prompt=select_account&login_hint=typed%40example.co.uk"));
    EXPECT_EQ(m_endpoint, "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    // Stops the test on a different count, since the lines below index the fields directly.
    ASSERT_EQ(m_fields.size(), 6u);
    EXPECT_EQ(m_fields[0], (std::pair<std::string, std::string>{"client_id", APP_ID}));
    EXPECT_EQ(m_fields[1].second, "authorization_code");
    EXPECT_EQ(m_fields[2].second, "the-code-123456");
    EXPECT_EQ(m_fields[3].second, redirect);
    EXPECT_EQ(m_fields[4].first, "code_verifier");
    EXPECT_EQ(m_fields[4].second.size(), 86u);
    // Recomputes the challenge from the verifier that was sent in the exchange: base64url of its
    // SHA-256. This ties the page that was opened to the code exchange, because a fresh verifier
    // in the second step would not match.
    EXPECT_EQ(query_value(m_url, "code_challenge"),
              core::base64::encode_url(core::crypto::sha256(m_fields[4].second)));
    // Code, verifier and tokens are scrubbed; the grant prints its address only.
    EXPECT_EQ(
        core::logging::redact("the-code-123456 " + m_fields[4].second + " access-token-abcdef"),
        "[redacted] [redacted] [redacted]");
    std::ostringstream shown;
    shown << grant;
    EXPECT_EQ(shown.str(), "Grant(Pat@Example.co.uk)");
}

// The state is right in all three cases and the scripted token answer is a good one, so the
// refusal has to come from the redirect itself. access_denied and a description with AADSTS65004
// both count as the person cancelling, whatever the error word is; an empty code counts as nothing
// sent back.
TEST_F(Microsoft, WhatTheBrowserCanBringBack) {
    struct Case {
        const char* target;
        const char* sentence;
    } cases[] = {
        {"/?error=access_denied&error_description=The+user+declined&state={state}",
         "The sign-in was cancelled in the browser, so nothing was saved."},
        {"/?error=invalid_request&error_description=AADSTS65004%3A+declined&state={state}",
         "The sign-in was cancelled in the browser, so nothing was saved."},
        {"/?state={state}&code=",
         "Microsoft did not send the sign-in back, so nothing was saved. Try again."},
    };
    for (const auto& c : cases) {
        EXPECT_SENTENCE(MicrosoftError, sign_in("", browser({c.target}), {}, tokens(GOOD), 10),
                        c.sentence)
            << c.target;
        // Joined in each round, before the answers are cleared and before the next sign_in assigns
        // a new thread.
        m_browser.join();
        m_answers.clear();
    }
}

// The opener reports failure and starts no thread, so nothing reaches the listener and sign_in
// runs into its limit. A failed opener does not end the sign-in: the address is shown so that it
// can be visited by hand. The sentence names five minutes although the limit passed here is 1, so
// its text does not follow the argument.
TEST_F(Microsoft, NoAnswerInTimeAndNoBrowser) {
    std::vector<std::string> told;
    EXPECT_SENTENCE(
        MicrosoftError,
        sign_in(
            "",
            [&](const std::string& url) {
                m_url = url;
                return false;
            },
            [&](const std::string& line) { told.push_back(line); }, tokens(GOOD), 1),
        "The sign-in was not finished within five minutes, so nothing was saved. Try again.");
    EXPECT_EQ(told, std::vector<std::string>{
                        "Your browser did not open. Visit this address to sign in to "
                        "Microsoft: " +
                        m_url});
    EXPECT_EQ(query_value(m_url, "login_hint"), "");  // a blank address gives no hint
}

TEST_F(Microsoft, ABuildWithoutItsRegistrationCannotSignIn) {
    // Takes back the id that SetUp installed. sign_in must then refuse before it calls the opener.
    set_application_id_for_test("");
    EXPECT_FALSE(available());
    const char* sentence =
        "This copy of Veltrane was built without its Microsoft registration, so it cannot sign "
        "in with Microsoft. Please tell Brimtol.";
    EXPECT_SENTENCE(MicrosoftError, sign_in("", browser({}), {}, tokens(GOOD), 1), sentence);
    EXPECT_TRUE(m_url.empty());  // no browser was opened
}

// The redirect succeeds in each case, so the outcome hangs on the token answer. A known AADSTS
// number picks its own sentence, and one in the description goes before error_codes: 65001 wins
// over 7000215. An unknown number is quoted, as with 70008, and without a number a plain error
// word is quoted. In the second case the short scope name passes as IMAP permission, so the
// missing refresh token is what gets reported.
TEST_F(Microsoft, TokenAnswersOfASignIn) {
    struct Case {
        Json answer;
        const char* sentence;
    } cases[] = {
        {{{"access_token", "a-token-abcdef"},
          {"refresh_token", "r-token-abcdef"},
          {"scope", "openid profile"}},
         "Microsoft did not give permission to read mail over IMAP, so nothing was saved."},
        {{{"access_token", "a-token-abcdef"}, {"scope", "IMAP.AccessAsUser.All"}},
         "Microsoft did not give a lasting sign-in, so nothing was saved. Try again."},
        {{{"error", "invalid_grant"}, {"error_description", "The code has expired."}},
         "Microsoft did not complete the sign-in (invalid_grant)."},
        {{{"error", "invalid_grant"}, {"error_codes", {70008}}},
         "Microsoft did not complete the sign-in (AADSTS70008)."},
        // The description's code wins over error_codes.
        {{{"error", "invalid_client"},
          {"error_description", "AADSTS65001: not consented"},
          {"error_codes", {7000215}}},
         "Microsoft has not been given permission for Veltrane to read this mailbox. Sign in again "
         "and accept, or "
         "ask whoever manages your Microsoft 365 to approve it."},
        {{{"error", "unauthorized_client"}},
         "This copy of Veltrane is not registered with Microsoft correctly, so it cannot sign in. "
         "Please tell "
         "Brimtol."},
        {{{"error", "x"}, {"error_codes", {53003}}},
         "Your organisation's Microsoft 365 does not allow Veltrane to sign in from this computer. "
         "Ask whoever "
         "manages your Microsoft 365."},
        {{{"error", "x"}, {"error_description", "see AADSTS900941."}},
         "Your organisation's Microsoft 365 needs an administrator to approve Veltrane before it "
         "can read mail. Ask "
         "whoever manages your Microsoft 365 to approve it, then sign in again."},
        {Json::array({1}),
         "Microsoft's sign-in service gave an answer that could not be read. Try again later."},
        // A refusal that echoes the request: none of it is quoted.
        {{{"error", "MCODE-0.AbCdEf code_verifier=Ap31uX5FqQzLr8Wt2Yv"},
          {"error_description", "code=MCODE-0.AbCdEf\r\nverifier Ap31uX5FqQzLr8Wt2Yv"}},
         "Microsoft did not complete the sign-in (no reason given)."},
        {{{"error", "\x1b]0;owned\x07"}},
         "Microsoft did not complete the sign-in (no reason given)."},
    };
    for (const auto& c : cases) {
        // The SignInNeeded handler stands before the MicrosoftError one so that the two are told
        // apart. SignInNeeded speaks of a saved sign-in, which does not exist yet at this point.
        try {
            sign_in("", browser({"/?code=the-code-abcdef&state={state}"}), {}, tokens(c.answer),
                    10);
            ADD_FAILURE() << c.answer.dump();
        } catch (const SignInNeeded&) {
            ADD_FAILURE() << "a first sign-in is never SignInNeeded: " << c.answer.dump();
        } catch (const MicrosoftError& e) {
            EXPECT_STREQ(e.what(), c.sentence) << c.answer.dump();
        }
        // Outside the try block, so the thread is joined whichever way the round ended.
        m_browser.join();
    }
}

// Follows one kept refresh token through its life: renewed without a replacement, replaced,
// restored after a failed write, left alone by refusals and then forgotten. The steps build on
// each other, so their order matters.
TEST_F(Microsoft, RenewingAKeptSignIn) {
    test::MemoryKeychainInstalled store;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    core::InboxConfig inbox;
    inbox.name = "Work";
    const std::string old_token(1500, 'o');  // two parts
    // The second field is the refresh token, the one read back from the keychain below.
    save("Work", Grant{"pat@example.com", old_token, ""});
    EXPECT_TRUE(is_saved("Work"));

    // No new refresh token: the kept one stays.
    EXPECT_EQ(access_token(inbox, tokens({{"access_token", "access-1-abcdef"}})),
              "access-1-abcdef");
    // A renewal sends the kept refresh token and asks for offline_access and IMAP, without the
    // openid and profile scopes that the first sign-in requested.
    EXPECT_EQ(m_fields[1].second, "refresh_token");
    EXPECT_EQ(m_fields[3].second,
              "offline_access https://outlook.office.com/IMAP.AccessAsUser.All");
    EXPECT_EQ(core::keychain::get_long(core::keychain::microsoft_token_key("Work")), old_token);
    // A new one replaces it.
    const std::string new_token(2500, 'n');
    EXPECT_EQ(access_token(inbox, tokens({{"access_token", "access-2-abcdef"},
                                          {"refresh_token", new_token}})),
              "access-2-abcdef");
    EXPECT_EQ(core::keychain::get_long(core::keychain::microsoft_token_key("Work")), new_token);

    // Keeping a newer one fails part-way: the one before is put back whole.
    store->fail_once(test::MemoryKeychain::Op::put, 1);
    // The old and new tokens differ in letter and length, so a value left half replaced could not
    // compare equal below. The keychain's own error reaches the caller and is not turned into a
    // sign-in error.
    EXPECT_THROW(access_token(inbox, tokens({{"access_token", "access-3-abcdef"},
                                             {"refresh_token", old_token}})),
                 core::keychain::KeychainError);
    EXPECT_EQ(core::keychain::get_long(core::keychain::microsoft_token_key("Work")), new_token);

    // Refusals on renewal.
    EXPECT_SENTENCE(
        SignInNeeded,
        access_token(inbox, tokens({{"error", "invalid_grant"}, {"error_codes", {70008}}})),
        "Microsoft no longer accepts the saved sign-in. It may have expired or been "
        "withdrawn, or the password may have changed, so it needs signing in again.");
    // The number 53003 picks the same sentence as on a first sign-in, but here the type is
    // SignInNeeded because a saved sign-in was refused.
    try {
        access_token(inbox, tokens({{"error", "interaction_required"}, {"error_codes", {53003}}}));
        ADD_FAILURE();
    } catch (const SignInNeeded& e) {
        EXPECT_TRUE(
            std::string(e.what()).starts_with("Your organisation's Microsoft 365 does not allow"));
    }
    // An answer with neither a token nor an error says nothing against the saved sign-in. It must
    // be a plain MicrosoftError, so that the person is not asked to sign in again.
    try {
        access_token(inbox, tokens({{"token_type", "Bearer"}}));
        ADD_FAILURE();
    } catch (const SignInNeeded&) {
        ADD_FAILURE();
    } catch (const MicrosoftError& e) {
        EXPECT_STREQ(e.what(),
                     "Microsoft did not give a token to read mail with. Try again later.");
    }
    // None of the refusals above may remove or change the saved token.
    EXPECT_EQ(core::keychain::get_long(core::keychain::microsoft_token_key("Work")), new_token);
    EXPECT_TRUE(forget("Work"));
    EXPECT_FALSE(is_saved("Work"));
    // With nothing saved the result is nullopt, even though the scripted service would have given
    // a token.
    EXPECT_EQ(access_token(inbox, tokens(GOOD)), std::nullopt);
    // The token was long enough to be stored in parts, so an empty store shows that forget removed
    // all of them.
    EXPECT_TRUE(store->entries().empty());
}

// email is preferred over preferred_username and is trimmed, but a value that is not an address is
// passed over for another claim, here upn. A token without exactly three parts, with a middle part
// that is not base64url, or with JSON that is not an object gives nullopt and does not throw.
TEST_F(Microsoft, AddressesInIdTokens) {
    struct Case {
        std::string token;
        std::optional<std::string> address;
    } cases[] = {
        {id_token({{"email", " a@b.example "}, {"preferred_username", "c@d.example"}}),
         "a@b.example"},
        {id_token({{"email", "not an address"}, {"upn", "e@f.example"}}), "e@f.example"},
        {id_token({{"preferred_username", "g @h.example"}}), std::nullopt},
        {id_token({{"name", "Pat"}}), std::nullopt},
        {"only.one", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"x.!!!.y", std::nullopt},
        {"x." + core::base64::encode_url("[1,2]") + ".y", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(address_in(c.token), c.address) << c.token;
}

TEST_F(Microsoft, PkcePairs) {
    auto a = pkce_pair();
    auto b = pkce_pair();
    // 86 characters are what 64 bytes give in unpadded base64url: 21 groups of three make 84, and
    // the last byte makes 2. In the same way the 32 bytes of a SHA-256 give the 43 of the
    // challenge.
    EXPECT_EQ(a.verifier.size(), 86u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
}

// The token request over HTTPS, against a stand-in of the token endpoint.
TEST_F(Microsoft, TheTokenRequestOverHttps) {
    test::FakeHttps server;
    // Starts from the public endpoints and changes just the token address and the extra
    // certificate authority. TearDown puts the endpoints back.
    Endpoints e = public_endpoints();
    e.microsoft_token = server.base_url() + "/token";
    e.extra_ca = server.ca_file();
    set_endpoints_for_test(e);
    // A 500 or a 302 is reported by its number, and the redirect is not followed. The second reply
    // is 2 << 20 = 2,097,152 blanks and then a valid {}, so it is the length that is refused and
    // not the JSON. A 400 with a JSON error is read as an answer and gets the sentence for that
    // error.
    struct Case {
        test::Scripted reply;
        bool trusted;
        std::string sentence;  // a prefix
    } cases[] = {
        {{500, {}, "<html>Oops</html>", "text/html"},
         true,
         "Microsoft's sign-in service answered 500. Try again later."},
        {{200, {}, std::string(2u << 20, ' ') + "{}"},
         true,
         "Microsoft's sign-in service could not be reached: "},
        {{302, {{"Location", "https://elsewhere.example/"}}, ""},
         true,
         "Microsoft's sign-in service answered 302. Try again later."},
        {{200, {}, "not json"},
         true,
         "Microsoft's sign-in service could not be reached: the answer was not JSON"},
        {{200, {}, GOOD.dump()}, false, "Microsoft's sign-in service could not be reached: "},
        {{400, {}, R"({"error":"invalid_grant","error_description":"AADSTS70000: expired"})"},
         true,
         "Microsoft no longer accepts the saved sign-in."},
    };
    for (const auto& c : cases) {
        server.route("POST", "/token", c.reply);
        // A copy for each case, so that taking the authority away for the untrusted one leaves e
        // whole for the cases after it and for the success at the end.
        Endpoints endpoints = e;
        if (!c.trusted)
            endpoints.extra_ca.reset();
        set_endpoints_for_test(endpoints);
        try {
            refresh("refresh-token-abcdef");
            ADD_FAILURE() << c.reply.status;
        } catch (const MicrosoftError& err) {
            // Compares just the start, because the rest of some sentences is detail from the
            // connection that the test does not pin down.
            EXPECT_TRUE(std::string(err.what()).starts_with(c.sentence)) << err.what();
        }
    }
    server.route("POST", "/token",
                 test::Scripted{200, {}, R"({"access_token":"access-ok-abcdef"})"});
    set_endpoints_for_test(e);
    EXPECT_EQ(refresh("refresh-token-abcdef").access_token, "access-ok-abcdef");
    // The server keeps the requests of the failed cases as well, so the successful one is the last
    // in the list.
    auto sent = server.requests().back();
    EXPECT_EQ(sent.header("accept"), "application/json");
    EXPECT_EQ(sent.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(sent.form("grant_type"), "refresh_token");
    EXPECT_EQ(sent.form("client_id"), APP_ID);
}

}  // namespace
}  // namespace corvane::connectors::microsoft
