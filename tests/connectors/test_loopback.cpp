/*
 * Plays the browser's side of a sign-in against a listener on the loopback addresses. Most tests
 * send raw HTTP with exchange() on a second thread while the test thread sits in wait(), because
 * both calls block. A request with the right path and state ends the wait and gets a page; others
 * get a 404 and the wait goes on until its deadline. The last two tests call the page and parsing
 * functions directly, with no sockets.
 */
#include "connectors/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace corvane::connectors {
namespace {

using namespace std::chrono_literals;

// The titles tell the pages apart in the replies: success first, then a sign-in that failed, then
// a request that is not an answer.
const LoopbackPages PAGES = {
    {"Signed in", "You can close this tab."},
    {"The sign-in did not finish", "Go back to see why."},
    {"Not found", "This address is used only while signing in."},
};
// Tests cut this value to its first eight characters or swap its last one for "X", so it must stay
// longer than eight and not end in "X". It goes into queries unescaped, so it must hold no
// character that a query treats specially.
const std::string STATE = "s7aTe-value_0123456789abcdefghij";

// Sends `raw` to the listener over one family and gives whatever came back
// before the server closed or `patience` passed ("" when nothing did).
std::string exchange(int family, std::uint16_t port, const std::string& raw,
                     std::chrono::milliseconds patience = 3000ms) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "no socket";
    // Splits the milliseconds into whole seconds and microseconds: 700ms gives 0 and 700000,
    // 3000ms gives 3 and 0. The limit applies to each recv, not to the exchange as a whole.
    timeval tv{static_cast<time_t>(patience.count() / 1000),
               static_cast<suseconds_t>((patience.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::string got;
    // A refused connection gives "" just as an unanswered one does, so callers can't tell the two
    // apart.
    if (rc == 0) {
        ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        char buf[4096];
        ssize_t n;
        // Ends on 0, when the server closes, or on -1, when the timeout runs out; whatever arrived
        // before that is kept.
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(Loopback, TheAnswerComesThroughOnEitherFamily) {
    for (int family : {AF_INET, AF_INET6}) {
        // A new listener for each family, as one listener takes only one answer.
        LoopbackListener listener("/", STATE, PAGES);
        // The future is declared after the listener, so on an early return its destructor waits
        // for the client thread while the listener it uses still exists.
        auto reply = std::async(std::launch::async, [&] {
            return exchange(family, listener.port(),
                            get("/?code=4%2F0Ab+c&state=" + STATE + "&scope=&x=1&x=2"));
        });
        auto answer = listener.wait(5s);
        ASSERT_TRUE(answer) << family;
        // "%2F" becomes a slash and "+" a space, the blank scope is left out, and of the two
        // values for x the first is kept.
        EXPECT_EQ(*answer, (LoopbackAnswer{{"code", "4/0Ab c"}, {"state", STATE}, {"x", "1"}}))
            << family;
        std::string got = reply.get();
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
        for (const char* header :
             {"Content-Type: text/html; charset=utf-8\r\n", "Cache-Control: no-store\r\n",
              "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n",
              "Referrer-Policy: no-referrer\r\n"})
            EXPECT_NE(got.find(header), std::string::npos) << header;
        EXPECT_NE(got.find("<title>Signed in</title>"), std::string::npos);
        // "0Ab" reads the same in the escaped and the decoded code, so this finds an echo of
        // either form.
        EXPECT_EQ(got.find("0Ab"), std::string::npos) << "the page echoes the query";
        // Asked again, the same answer at once.
        EXPECT_EQ(listener.wait(0ms), answer);
    }
}

TEST(Loopback, AnErrorAnswerEndsTheWaitWithItsOwnPage) {
    LoopbackListener listener("/", STATE, PAGES);
    auto reply = std::async(std::launch::async, [&] {
        return exchange(AF_INET, listener.port(), get("/?error=access_denied&state=" + STATE));
    });
    auto answer = listener.wait(5s);
    ASSERT_TRUE(answer);
    // An error is an answer too: the wait ends with the query's fields and leaves it to the caller
    // to look for "error".
    EXPECT_EQ(answer->at("error"), "access_denied");
    EXPECT_NE(reply.get().find("<title>The sign-in did not finish</title>"), std::string::npos);
}

TEST(Loopback, EveryOtherRequestGetsNotFoundAndTheWaitGoesOn) {
    struct Case {
        const char* rule;
        std::string raw;
    };
    // Carries the right state, so a case built on it can be turned away only for the rule it
    // names. The code "evil" makes a wrongly accepted request, or a page that echoes one, easy to
    // spot.
    const std::string good = "state=" + STATE + "&code=evil";
    const std::vector<Case> cases = {
        {"a POST, body never read",
         "POST /?" + good + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde"},
        {"another path", get("/favicon.ico?" + good)},
        {"a path with the right prefix", get("/x/?" + good)},
        {"no state", get("/?code=evil")},
        {"a blank state", get("/?state=&code=evil")},
        {"a wrong state", get("/?state=" + STATE.substr(0, STATE.size() - 1) + "X&code=evil")},
        {"the state's prefix", get("/?state=" + STATE.substr(0, 8) + "&code=evil")},
        {"a state given twice, the first wrong", get("/?state=wrong&" + good)},
        {"a broken escape", get("/?" + good + "&bad=%4")},
        {"not HTTP/1", "GET /?" + good + " HTTP/2.0\r\n\r\n"},
        {"a head over 8 KiB",
         "GET /?" + good + " HTTP/1.1\r\nX-Pad: " + std::string(8200, 'a') + "\r\n\r\n"},
    };
    // One listener serves all the cases, so a single request wrongly accepted would end the wait
    // with the code "evil".
    LoopbackListener listener("/", STATE, PAGES);
    auto replies = std::async(std::launch::async, [&] {
        std::vector<std::string> got;
        for (const Case& c : cases)
            got.push_back(exchange(AF_INET, listener.port(), c.raw));
        // The only valid request goes last, and over the other family, to show that the refusals
        // before it have left the listener working.
        got.push_back(
            exchange(AF_INET6, listener.port(), get("/?code=right&" + ("state=" + STATE))));
        return got;
    });
    // The exchanges run one after another within this one wait, hence the longer limit.
    auto answer = listener.wait(20s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("code"), "right");
    auto got = replies.get();
    // Runs over cases, not got, which has one entry more: the reply to the valid request.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(got[i].starts_with("HTTP/1.1 404 Not Found\r\n"))
            << cases[i].rule << ": " << got[i];
        EXPECT_NE(got[i].find("<title>Not found</title>"), std::string::npos) << cases[i].rule;
        EXPECT_EQ(got[i].find("evil"), std::string::npos) << cases[i].rule;
    }
}

TEST(Loopback, ASecondAnswerIsNeverServed) {
    LoopbackListener listener("/callback", STATE, PAGES);
    auto first = std::async(std::launch::async, [&] {
        return exchange(AF_INET, listener.port(), get("/callback?code=first&state=" + STATE));
    });
    ASSERT_TRUE(listener.wait(5s));
    // Lets the first exchange finish, so that the second request can't overlap with it.
    first.get();
    auto second = std::async(std::launch::async, [&] {
        return exchange(AF_INET, listener.port(), get("/callback?code=second&state=" + STATE),
                        700ms);
    });
    // Returns the stored answer although another request with the right state is on its way. A
    // later request must not replace the code already handed out.
    EXPECT_EQ(listener.wait(200ms)->at("code"), "first");
    // Empty means that not even a 404 came back within the client's 700ms.
    EXPECT_EQ(second.get(), "");
    listener.close();
}

TEST(Loopback, ASilentBrowserOrNoneEndsAtTheDeadline) {
    LoopbackListener listener("/", STATE, PAGES);
    // Connects but sends nothing, and holds on for up to 2000ms, well past the listener's deadline
    // of 800ms.
    auto silent = std::async(std::launch::async,
                             [&] { return exchange(AF_INET, listener.port(), "", 2000ms); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.wait(800ms));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 800ms);
    // Under the client's 2000ms, so a wait that hung on the silent connection until it ended would
    // fail here.
    EXPECT_LT(took, 1500ms);
    listener.close();
    silent.get();
}

TEST(Loopback, ItsSocketsAreCloseOnExec) {
    LoopbackListener listener("/", STATE, PAGES);
    int sockets = 0;
    // Looks at every descriptor the test process has open, as the listener's own are not known
    // here. A socket without the flag would be inherited by any program the process starts.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        ++sockets;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    // Expects at least one socket for each family, and keeps the test from passing when the loop
    // has found none.
    EXPECT_GE(sockets, 2);
}

TEST(Loopback, PagesAreEscapedBritishHtml) {
    // The heading text is used twice, in the title and the h1, and has to be escaped in both; the
    // apostrophe comes out as a numeric entity.
    std::string html = page_html({"A & <b>", "Say \"hi\" it's"});
    EXPECT_NE(html.find("<html lang=\"en-GB\">"), std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("<title>A &amp; &lt;b&gt;</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1 style=\"font-size: 1.25rem\">A &amp; &lt;b&gt;</h1>"),
              std::string::npos);
    EXPECT_NE(html.find("<p>Say &quot;hi&quot; it&#x27;s</p>"), std::string::npos);
    EXPECT_NE(html.find("margin: 3rem; line-height: 1.5"), std::string::npos);
}

TEST(Loopback, RequestLinesAndQueriesParse) {
    // The fragment after "#" is dropped and belongs to neither the path nor the query.
    auto head = parse_request_head("GET /cb?a=1#frag HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "GET");
    EXPECT_EQ(head->path, "/cb");
    EXPECT_EQ(head->query, "a=1");
    // Refused in turn: nothing at all, a method alone, a fourth word, a lower-case method, a full
    // URL as the target, two spaces in a row, and a control byte in the path.
    for (const char* bad :
         {"", "GET", "GET / HTTP/1.1 x\r\n", "get / HTTP/1.1\r\n", "GET http://x/ HTTP/1.1\r\n",
          "GET  / HTTP/1.1\r\n", "GET /\x01 HTTP/1.1\r\n"})
        EXPECT_FALSE(parse_request_head(bad)) << bad;
    // "%41+b" decodes to "A b". The empty piece between the two "&", the bare "c", the second a
    // and the blank d all leave no entry.
    EXPECT_EQ(parse_query("a=%41+b&&c&a=2&d="), (LoopbackAnswer{{"a", "A b"}}));
    // One escape that is not hexadecimal refuses the whole query, so a caller never gets half of
    // the fields.
    EXPECT_FALSE(parse_query("a=%G1"));
}

}  // namespace
}  // namespace corvane::connectors
