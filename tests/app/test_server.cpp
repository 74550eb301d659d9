/*
 * Runs a real AppServer on loopback and talks to it over raw sockets, so that status lines, header
 * order and connection closing are checked as they appear on the wire. The fixture fills
 * Application::Parts with small routes, files and hooks, builds the Application, gives it to an
 * AppServer and starts that. A request then has to pass the host, cookie and origin checks, and
 * under /api/ the client check, before a route or a file in memory answers it. Handlers run on
 * server threads and share counters and flags with the test thread through the fixture. The last
 * tests do without the fixture and check the server's life cycle and the answer functions
 * directly.
 */
#include "app/server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/raw_client.hpp"
#include "support/log_capture.hpp"

namespace corvane::app {
namespace {

using core::json::Json;
using test::raw_request;
using test::RawAnswer;
using test::RawClient;

// Fixed values, so that tests can write out the start address and the cookie. An Application given
// no key makes its own.
constexpr const char* KEY = "the-start-key-of-this-launch-0123456789abcd";
constexpr const char* TOKEN = "the-session-token-of-this-launch-0123456789";

// Compared as a whole, so a change of one directive or of the order in the server's policy has to
// be repeated here.
const std::string CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Echoes what the server understood of a request, so a test can compare it as JSON. A query name
// maps to a list because it may occur more than once. The body is given as its size only, which
// keeps the answer small for a body of a million bytes.
Json describe(const Request& r, const core::RegexMatch& m) {
    Json query = Json::object();
    for (const auto& [name, values] : r.query)
        query[name] = values;
    Json groups = Json::array();
    // Group 0 is the whole match, so the captured parts start at 1.
    for (std::size_t i = 1; i < m.groups.size(); ++i)
        groups.push_back(m.str(i));
    return Json{{"method", r.method},
                {"path", r.path},
                {"query", query},
                {"groups", groups},
                {"body_bytes", r.body.size()}};
}

// Counts handlers running at once, each waiting (boundedly) for `expected`
// of them to be inside together.
class Gathering {
public:
    // To be called before the requests are sent: a handler that enters while the number is still 1
    // does not wait at all.
    void expect(int n) { m_expected = n; }
    // Returns the highest number of handlers seen inside together so far. If the expected number
    // does not come within 60 seconds the wait gives up, and the lower count returned makes the
    // test fail instead of hanging.
    int enter() {
        std::unique_lock lock(m_mutex);
        ++m_inside;
        m_most = std::max(m_most, m_inside);
        m_changed.notify_all();
        // The condition looks at m_most, which never falls. With m_inside, the first thread to
        // wake would lower the count from 40 to 39 and leave the others waiting until the time
        // limit.
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_most >= m_expected; });
        --m_inside;
        return m_most;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_inside = 0;  // guarded by m_mutex
    int m_most = 0;    // guarded by m_mutex
    // Atomic because expect() writes it from the test thread without taking the mutex.
    std::atomic<int> m_expected{1};
};

// Gives each test a fresh Application and a running server, so a used-up start key or a raised
// flag does not carry over to the next test. The handlers capture the fixture itself, so it must
// outlive the requests it has sent.
class AppServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // The order matters: the parts are filled, moved into the Application, and then the AppServer
    // is made, which gives the Application its port. Requests are answered only after start().
    void start(std::optional<std::string> key = KEY) {
        Application::Parts parts;
        // POST /api/twice stands before GET /api/twice on purpose: a GET must pass over a pattern
        // that matches the path but has the wrong method. Several paths are there to make one kind
        // of outcome happen, such as a refusal, a failure or a long wait.
        parts.routes = {
            route("GET", "/api/echo",
                  [](const Request& r, const auto& m) { return json_response(describe(r, m)); }),
            route("POST", "/api/echo",
                  [](const Request& r, const auto& m) { return json_response(describe(r, m)); }),
            route("PUT", "/api/echo",
                  [](const Request& r, const auto& m) { return json_response(describe(r, m)); }),
            route("DELETE", "/api/echo",
                  [](const Request& r, const auto& m) { return json_response(describe(r, m)); }),
            route("GET", "/api/items/([0-9]{1,9})/(again|more)",
                  [](const Request& r, const auto& m) { return json_response(describe(r, m)); }),
            route("POST", "/api/twice",
                  [](const Request&, const auto&) { return json_response("post"); }),
            route("GET", "/api/twice",
                  [](const Request&, const auto&) { return json_response("get"); }),
            route("POST", "/api/refuse",
                  [](const Request&, const auto&) -> Response {
                      // The message of a BadRequest reaches the client in a 400 answer, unlike
                      // that of other exceptions.
                      throw BadRequest("That name is taken.");
                  }),
            route("POST", "/api/json",
                  [](const Request& r, const auto&) {
                      // json() gives no value for an empty body, which shows up as "none". A body
                      // that cannot be parsed does not get this far and becomes a 400.
                      return json_response(r.json().value_or(Json("none")));
                  }),
            route("GET", "/api/boom",
                  [](const Request&, const auto&) -> Response {
                      // An ordinary exception: the client gets a general 500 and the text goes to
                      // the log only.
                      throw std::runtime_error("disk on fire");
                  }),
            route("GET", "/api/picture",
                  [](const Request&, const auto&) {
                      Response r;
                      r.body = "png";
                      r.content_type = "image/png";
                      // The handler's own Cache-Control takes the place of the default one, and
                      // its headers keep this order in the answer.
                      r.headers = {{"X-Extra", "1"}, {"Cache-Control", "private, max-age=3600"}};
                      return r;
                  }),
            route(
                "GET", "/api/gather",
                [this](const Request&, const auto&) { return json_response(m_gathering.enter()); }),
            route(
                "POST", "/api/gather",
                [this](const Request&, const auto&) { return json_response(m_gathering.enter()); }),
            route("GET", "/files/(.*)",
                  [](const Request& r, const auto& m) { return json_response(describe(r, m)); }),
            route("GET", "/api/hold",
                  [this](const Request&, const auto&) {
                      // Tells the test that the request is really inside a handler, so that stop()
                      // is not called too early.
                      m_holding = true;
                      const auto until =
                          std::chrono::steady_clock::now() + std::chrono::seconds(60);
                      // Waits for the test to set m_release, but for 60 seconds at most, so a
                      // failed test cannot leave the server waiting for good.
                      while (!m_release && std::chrono::steady_clock::now() < until)
                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                      // Set as the last step before the answer, so a stop() that returned too soon
                      // would find it still false.
                      m_hold_ended = true;
                      return json_response("held");
                  }),
        };
        parts.files = {
            {"/index.html", Asset{"<html lang=\"en-GB\">start</html>", "text/html; charset=utf-8"}},
            {"/app.js", Asset{"go();", "text/javascript; charset=utf-8"}},
            {"/notes.txt", Asset{"notes", "text/plain; charset=utf-8"}},
        };
        // The prefix makes it visible which answers went through the filter.
        parts.page_filter = [](std::string_view page) { return "filtered:" + std::string(page); };
        // Wraps the work of answering a request. The count goes up before the failure is thrown,
        // and a failure here means that work() does not run at all.
        parts.around = [this](const std::function<void()>& work) {
            ++m_entered;
            if (m_fail_around)
                throw std::runtime_error("no client");
            work();
        };
        // A returned Response ends the request with that answer; no value lets it go on to the
        // routes.
        parts.client_check = [](std::string_view, const Headers& headers,
                                const Query&) -> std::optional<Response> {
            if (headers.get("X-Brimtol-Client") == "other")
                return error_response(409, "This page was for someone else.");
            return std::nullopt;
        };
        parts.start_key = std::move(key);
        parts.session_token = TOKEN;
        // The fixture keeps its own share of the Application so that tests can look at the start
        // key, host and origin while the server uses the same object.
        m_app = std::make_shared<Application>(std::move(parts));
        m_server = std::make_unique<AppServer>(m_app);
        m_server->start();
    }

    int port() const { return m_server->port(); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()); }
    std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(port()); }
    static std::string cookie() { return std::string("Cookie: corvane_session=") + TOKEN; }

    // A request as the window's own page makes it: host, cookie and, for a
    // change, origin; `extra` lines after those.
    std::string page_request(const std::string& method, const std::string& target,
                             std::vector<std::string> extra = {},
                             const std::string& body = {}) const {
        // With no body given, no Content-Length is added. That lets a test put its own length line
        // in `extra`, even one that is wrong or that promises a body which does not follow.
        std::vector<std::string> lines{host(), cookie()};
        if (method != "GET" && method != "HEAD")
            lines.push_back(origin());
        if (method != "GET" && method != "HEAD" && !body.empty())
            lines.push_back("Content-Length: " + std::to_string(body.size()));
        lines.insert(lines.end(), extra.begin(), extra.end());
        return raw_request(method, target, lines, body);
    }

    // Opens a new connection for this one request, so nothing left over from an earlier exchange
    // can disturb it. `head` tells the client that no body follows, whatever Content-Length says.
    RawAnswer ask(const std::string& bytes, bool head = false) {
        RawClient client(port());
        return client.exchange(bytes, head);
    }

    std::shared_ptr<Application> m_app;
    std::unique_ptr<AppServer> m_server;
    Gathering m_gathering;
    // These are atomic because server threads and the test thread read and write them without a
    // lock.
    std::atomic<int> m_entered{0};
    std::atomic<bool> m_fail_around{false};
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_hold_ended{false};
};

Json body_json(const RawAnswer& a) {
    return Json::parse(a.body);
}

// Every refusal in these tests must look the same, whether the host, the key, the cookie or the
// origin was wrong, so the answer does not tell which check failed.
void expect_refusal(const RawAnswer& a, const std::string& label) {
    EXPECT_EQ(a.status, 403) << label;
    EXPECT_EQ(a.body, "Open Veltrane from its own window.") << label;
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8") << label;
}

TEST_F(AppServerTest, StartAddressCarriesTheKeyOnItsOwnOrigin) {
    EXPECT_EQ(m_server->start_url(),
              "http://127.0.0.1:" + std::to_string(port()) + "/start?key=" + KEY);
    EXPECT_EQ(m_app->host(), "127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(m_app->origin(), "http://127.0.0.1:" + std::to_string(port()));
}

// Two Applications made with empty parts each get a key of their own. Its characters need no
// escaping in an address.
TEST(AppServerSecrets, KeyAndTokenAreFreshUrlSafeSecrets) {
    Application a({});
    Application b({});
    const std::string key = a.start_key().value();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_NE(key, b.start_key().value());
}

TEST_F(AppServerTest, StartExchangeIsAcceptedOnceForACookiePagesCannotRead) {
    const std::string start = std::string("/start?key=") + KEY;
    // HEAD carries the right key but must neither be accepted nor use the key up, or the real GET
    // that follows would find it gone.
    const RawAnswer head = ask(raw_request("HEAD", start, {host()}), true);
    EXPECT_EQ(head.status, 403);
    // The 34 bytes are the refusal text that a GET would have received; HEAD announces them
    // without sending them.
    EXPECT_EQ(head.header("Content-Length"), "34");
    EXPECT_EQ(head.body, "");
    EXPECT_TRUE(m_app->start_key().has_value());
    expect_refusal(ask(raw_request("POST", start, {host(), origin()})), "POST is refused");
    expect_refusal(ask(raw_request("GET", "/start?key=wrong", {host()})), "a wrong key");
    expect_refusal(ask(raw_request("GET", "/start", {host()})), "no key");

    const RawAnswer accepted = ask(raw_request("GET", start, {host()}));
    EXPECT_EQ(accepted.status, 303);
    EXPECT_EQ(accepted.head.substr(0, accepted.head.find("\r\n")), "HTTP/1.1 303 See Other");
    EXPECT_EQ(accepted.header("Location"), "/");
    EXPECT_EQ(accepted.header("Set-Cookie"),
              std::string("corvane_session=") + TOKEN + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(accepted.body, "");
    // An accepted exchange empties the key, so the same address fails on the next line even though
    // it worked a moment ago.
    EXPECT_EQ(m_app->start_key(), std::nullopt);

    expect_refusal(ask(raw_request("GET", start, {host()})), "the key is used up");
    // The cookie is what lets the page in from now on.
    EXPECT_EQ(ask(page_request("GET", "/app.js")).body, "go();");
}

// Checking the key and using it up must be one step. If two threads could both see the key before
// either cleared it, more than one of the 16 would get a 303.
TEST_F(AppServerTest, ConcurrentStartExchangesGiveOneCookie) {
    constexpr int N = 16;
    std::vector<std::future<int>> results;
    for (int i = 0; i < N; ++i) {
        // launch::async forces a thread for each request. With the default policy a call may be
        // put off until get(), and the requests would then run one after another.
        results.push_back(std::async(std::launch::async, [this] {
            return ask(raw_request("GET", std::string("/start?key=") + KEY, {host()})).status;
        }));
    }
    int accepted = 0;
    for (auto& r : results)
        accepted += r.get() == 303 ? 1 : 0;
    EXPECT_EQ(accepted, 1);
}

TEST_F(AppServerTest, HostMustBeExactlyThisServer) {
    const std::string p = std::to_string(port());
    struct Case {
        const char* label;
        std::vector<std::string> lines;
    };
    // The cases carry the right cookie, so the Host line alone is the reason for the refusal.
    const std::vector<Case> cases = {
        {"no Host", {cookie()}},
        {"localhost with the right port", {"Host: localhost:" + p, cookie()}},
        {"a rebinding name", {"Host: corvane.attacker.example:" + p, cookie()}},
        {"127.0.0.1 with another port",
         {"Host: 127.0.0.1:" + std::to_string(port() + 1), cookie()}},
        {"127.0.0.1 without the port", {"Host: 127.0.0.1", cookie()}},
        {"two Host headers", {host(), host(), cookie()}},
    };
    for (const auto& c : cases) {
        expect_refusal(ask(raw_request("GET", "/app.js", c.lines)), c.label);
        // Before the start exchange too: the key stays unused.
        expect_refusal(ask(raw_request("GET", std::string("/start?key=") + KEY, c.lines)), c.label);
    }
    EXPECT_TRUE(m_app->start_key().has_value());
}

TEST_F(AppServerTest, SessionCookieIsNeededForEverythingElse) {
    struct Case {
        const char* label;
        std::vector<std::string> cookies;
        bool passes;
    };
    // One part that cannot be read spoils its whole header, even when the token in it is right.
    // Quotes around a value are taken off, and a token in a second Cookie header is still found.
    // The token cut short lacks its first character.
    const std::vector<Case> cases = {
        {"no cookie", {}, false},
        {"a wrong token", {"Cookie: corvane_session=nope"}, false},
        {"a token cut short",
         {std::string("Cookie: corvane_session=") + std::string(TOKEN).substr(1)},
         false},
        {"another cookie's name", {std::string("Cookie: other=") + TOKEN}, false},
        {"an unreadable header",
         {std::string("Cookie: corvane_session=") + TOKEN + "; =x; broken"},
         false},
        {"the token among others",
         {std::string("Cookie: a=1; corvane_session=") + TOKEN + "; b=2"},
         true},
        {"the token quoted", {std::string("Cookie: corvane_session=\"") + TOKEN + "\""}, true},
        {"the token in a second header", {"Cookie: a=1", cookie()}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines{host()};
        lines.insert(lines.end(), c.cookies.begin(), c.cookies.end());
        const RawAnswer a = ask(raw_request("GET", "/notes.txt", lines));
        if (c.passes)
            EXPECT_EQ(a.body, "notes") << c.label;
        else
            expect_refusal(a, c.label);
    }
}

TEST_F(AppServerTest, ChangesMustComeFromThisOrigin) {
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
        // Builds a request that has the right host and cookie, so that only the Origin lines
        // passed in decide the result.
        const auto lines = [&](std::vector<std::string> extra) {
            std::vector<std::string> l{host(), cookie()};
            l.insert(l.end(), extra.begin(), extra.end());
            return l;
        };
        expect_refusal(ask(raw_request(method, "/api/echo", lines({}))),
                       method + " without Origin");
        expect_refusal(ask(raw_request(method, "/api/echo", lines({"Origin: http://127.0.0.1:1"}))),
                       method + " from another port");
        expect_refusal(ask(raw_request(method, "/api/echo", lines({"Origin: null"}))),
                       method + " from null");
        expect_refusal(ask(raw_request(method, "/api/echo", lines({origin(), origin()}))),
                       method + " with two origins");
        // The same request with the one right Origin gets through, which shows that the refusals
        // above came from the origin.
        const RawAnswer a = ask(raw_request(method, "/api/echo", lines({origin()})));
        EXPECT_EQ(a.status, 200) << method;
        EXPECT_EQ(body_json(a)["method"], method);
    }
    // Reading needs none.
    EXPECT_EQ(ask(raw_request("GET", "/api/echo", {host(), cookie()})).status, 200);
}

TEST_F(AppServerTest, ClientCheckIsAskedUnderApiOnly) {
    // The same header is sent three times: under /api/ it brings the 409, while the file is served
    // and the unknown path gets its usual 404.
    const RawAnswer refused = ask(page_request("GET", "/api/echo", {"X-Brimtol-Client: other"}));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body_json(refused), Json({{"error", "This page was for someone else."}}));
    EXPECT_EQ(ask(page_request("GET", "/notes.txt", {"X-Brimtol-Client: other"})).body, "notes");
    EXPECT_EQ(ask(page_request("GET", "/nothing", {"X-Brimtol-Client: other"})).status, 404);
}

TEST_F(AppServerTest, RoutesMatchTheWholePathAndTheirMethod) {
    // The query is split and decoded like a form: "a=1&a=" gives the list "1" and "", "x+y%21"
    // becomes "x y!", and "flag" without a sign counts as an empty value.
    const RawAnswer item = ask(page_request("GET", "/api/items/42/more?a=1&a=&b=x+y%21&flag"));
    EXPECT_EQ(item.status, 200);
    EXPECT_EQ(body_json(item)["groups"], Json({"42", "more"}));
    EXPECT_EQ(body_json(item)["query"], Json({{"a", {"1", ""}}, {"b", {"x y!"}}, {"flag", {""}}}));

    // Only whole paths.
    EXPECT_EQ(ask(page_request("GET", "/api/items/42/more/x")).status, 404);
    EXPECT_EQ(ask(page_request("GET", "/x/api/echo")).status, 404);
    // A pattern that matches with another method is passed over.
    EXPECT_EQ(body_json(ask(page_request("GET", "/api/twice"))), "get");
    EXPECT_EQ(body_json(ask(page_request("POST", "/api/twice"))), "post");
    // The path is percent-decoded before matching; the query is not part of it.
    EXPECT_EQ(body_json(ask(page_request("GET", "/files/a%20b%2Fc?x=%2F")))["groups"],
              Json({"a b/c"}));
}

TEST_F(AppServerTest, HeadRunsTheGetRouteAndSendsNoBody) {
    // One connection is used for both requests on purpose: a body wrongly sent after the HEAD
    // would be read as the start of the next answer.
    RawClient client(port());
    const RawAnswer head = client.exchange(page_request("HEAD", "/api/picture"), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The length of "png", the body a GET would have received.
    EXPECT_EQ(head.header("Content-Length"), "3");
    EXPECT_EQ(head.header("X-Extra"), "1");
    // Nothing follows the head on the wire: the next answer comes straight after.
    EXPECT_EQ(client.exchange(page_request("GET", "/notes.txt")).body, "notes");
    // The wrapper counts the requests it runs, so a rise of exactly one shows that the HEAD was
    // worked on once and not answered without running anything.
    const int before = m_entered;
    client.exchange(page_request("HEAD", "/api/echo"), true);
    EXPECT_EQ(m_entered, before + 1);
}

TEST_F(AppServerTest, NothingHereAndNotFound) {
    struct Case {
        const char* method;
        const char* target;
    };
    // Under /api/: JSON; elsewhere plain text. A POST to a GET-only route is
    // not a method error.
    for (const Case c : {Case{"GET", "/api/unknown"}, Case{"POST", "/api/items/1/more"},
                         Case{"PUT", "/api/twice"}, Case{"DELETE", "/api/"}}) {
        // "/api/" with its final slash makes the difference: "DELETE /api/" is answered in JSON
        // here, while "/api" belongs to the plain-text group below.
        const RawAnswer a = ask(page_request(c.method, c.target));
        EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(body_json(a), Json({{"error", "There is nothing here."}}))
            << c.method << " " << c.target;
    }
    for (const Case c : {Case{"GET", "/unknown.html"}, Case{"POST", "/index.html"},
                         Case{"POST", "/"}, Case{"GET", "/api"}}) {
        const RawAnswer a = ask(page_request(c.method, c.target));
        EXPECT_EQ(a.status, 404) << c.method << " " << c.target;
        EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.body, "Not found.") << c.method << " " << c.target;
    }
}

TEST_F(AppServerTest, StartPageIsFilteredOtherFilesAreNot) {
    // "/" stands for "/index.html", so both must give the same filtered page.
    for (const char* path : {"/", "/index.html"}) {
        const RawAnswer a = ask(page_request("GET", path));
        EXPECT_EQ(a.body, "filtered:<html lang=\"en-GB\">start</html>") << path;
        EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
    }
    EXPECT_EQ(ask(page_request("GET", "/app.js")).body, "go();");
    EXPECT_EQ(ask(page_request("GET", "/app.js")).header("Content-Type"),
              "text/javascript; charset=utf-8");
}

TEST_F(AppServerTest, FilesComeOnlyFromMemory) {
    // None of these names a file held; none may reach the disk.
    for (const char* target :
         {"/../notes.txt", "/%2e%2e/notes.txt", "/./notes.txt", "/%2Fnotes.txt", "/notes.txt%00",
          "/notes.txt%00.html", "//notes.txt", "/NOTES.TXT", "/etc/passwd",
          "/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "/notes.txt/"}) {
        // Files are looked up by the exact decoded path. "/%2Fnotes.txt" becomes "//notes.txt",
        // which is not a key; dots are not resolved, a zero byte does not cut the name short, and
        // upper case does not match lower case.
        const RawAnswer a = ask(page_request("GET", target));
        EXPECT_EQ(a.status, 404) << target;
        EXPECT_EQ(a.body, "Not found.") << target;
    }
}

TEST_F(AppServerTest, ContentLengthIsCheckedBeforeAnyBodyIsRead) {
    struct Case {
        const char* label;
        std::string length_line;
        int status;
        const char* error;
    };
    // No body is sent after these heads: an answer proves nothing was waited for.
    const std::vector<Case> cases = {
        {"a letter in it", "Content-Length: 12a", 400, "That request could not be read."},
        {"a fraction", "Content-Length: 1.5", 400, "That request could not be read."},
        {"hex", "Content-Length: 0x10", 400, "That request could not be read."},
        {"two lengths", "Content-Length: 1\r\nContent-Length: 1", 400,
         "That request could not be read."},
        {"below zero", "Content-Length: -5", 400, "That request is too large."},
        {"one over the limit", "Content-Length: 1000001", 400, "That request is too large."},
        {"far over the limit", "Content-Length: 99999999999999999999999", 400,
         "That request is too large."},
    };
    for (const auto& c : cases) {
        RawClient client(port());
        // Exactly the length line under test is sent, since page_request adds none of its own for
        // an empty body.
        const RawAnswer a = client.exchange(page_request("POST", "/api/echo", {c.length_line}));
        EXPECT_EQ(a.status, c.status) << c.label;
        EXPECT_EQ(body_json(a), Json({{"error", c.error}})) << c.label;
        // The unread body cannot be told from the next request.
        EXPECT_TRUE(client.closed_by_server()) << c.label;
    }
}

TEST_F(AppServerTest, BodiesUpToTheLimitAreReadExactly) {
    // Takes the length lines apart from the body, so that a header and the bytes sent can be
    // chosen freely. Returns how many bytes reached the handler.
    const auto sent = [&](const std::vector<std::string>& length, const std::string& body) {
        std::vector<std::string> lines{host(), cookie(), origin()};
        lines.insert(lines.end(), length.begin(), length.end());
        const RawAnswer a = ask(raw_request("POST", "/api/echo", lines, body));
        EXPECT_EQ(a.status, 200) << a.body;
        return body_json(a)["body_bytes"].get<std::size_t>();
    };
    // Exactly at the limit, which is therefore still allowed.
    EXPECT_EQ(sent({"Content-Length: 1000000"}, std::string(1000000, 'x')), 1000000u);
    EXPECT_EQ(sent({}, ""), 0u);
    // An empty value counts as 0, the same as no header at all.
    EXPECT_EQ(sent({"Content-Length:"}, ""), 0u);
    EXPECT_EQ(sent({"Content-Length: 0"}, ""), 0u);
    // A plus sign and leading zeros are accepted and read as decimal, so both lines stand for 3
    // bytes.
    EXPECT_EQ(sent({"Content-Length: +3"}, "abc"), 3u);
    EXPECT_EQ(sent({"Content-Length: 003"}, "abc"), 3u);
}

TEST_F(AppServerTest, ASlowBodyIsWaitedFor) {
    RawClient client(port());
    // Only the head goes out here; the nine bytes follow in three pieces with 200 milliseconds
    // before each. The server must go on reading until it has all nine, not answer with what the
    // first read brings.
    client.send(page_request("POST", "/api/echo", {"Content-Length: 9"}));
    for (const char* piece : {"abc", "def", "ghi"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        client.send(piece);
    }
    const RawAnswer a = client.read();
    EXPECT_EQ(body_json(a)["body_bytes"], 9);
    // Keep-alive: the connection serves the next request.
    EXPECT_EQ(client.exchange(page_request("GET", "/notes.txt")).body, "notes");
}

TEST_F(AppServerTest, TheBodyOfARequestWithoutARouteIsNeverRead) {
    for (const char* target : {"/api/unknown", "/elsewhere"}) {
        RawClient client(port());
        // The 500000 bytes are announced but not sent. An answer therefore shows that the route
        // was looked up first, and the connection is closed because a body arriving late would be
        // mistaken for a new request.
        const RawAnswer a =
            client.exchange(page_request("POST", target, {"Content-Length: 500000"}));
        EXPECT_EQ(a.status, 404) << target;
        EXPECT_TRUE(client.closed_by_server()) << target;
    }
    // A refused request's body is not read either.
    RawClient client(port());
    const RawAnswer a =
        client.exchange(raw_request("POST", "/api/echo", {host(), cookie(), "Content-Length: 50"}));
    expect_refusal(a, "no origin");
    EXPECT_TRUE(client.closed_by_server());
}

TEST_F(AppServerTest, JsonBodiesAndHandlersRefusals) {
    EXPECT_EQ(body_json(ask(page_request("POST", "/api/json", {}, R"({"a": "é"})"))),
              Json({{"a", "é"}}));
    EXPECT_EQ(body_json(ask(page_request("POST", "/api/json"))), "none");
    // An unfinished object, plain text, and a string holding the byte 0xFF, which is not valid
    // UTF-8, must all end in the same 400.
    for (const std::string body : {"{", "not json", "\"\xff\""}) {
        const RawAnswer a = ask(page_request("POST", "/api/json", {}, body));
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(body_json(a), Json({{"error", "That request could not be read."}})) << body;
    }
    const RawAnswer refused = ask(page_request("POST", "/api/refuse"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.head.substr(0, refused.head.find("\r\n")), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_json(refused), Json({{"error", "That name is taken."}}));
}

TEST_F(AppServerTest, FailuresAreAnswered500AndLoggedWithoutTheRequest) {
    // Capturing must begin before the first failing request, or its record would be missed.
    test::LogCapture log;
    const RawAnswer boom = ask(page_request("GET", "/api/boom"));
    EXPECT_EQ(boom.status, 500);
    EXPECT_EQ(boom.head.substr(0, boom.head.find("\r\n")), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_json(boom), Json({{"error", "Something went wrong. The log has the details."}}));

    // From here on the wrapper throws before any work is done. The path asked for is a plain file,
    // yet the 500 is JSON like the one from the route.
    m_fail_around = true;
    const RawAnswer around = ask(page_request("GET", "/notes.txt"));
    EXPECT_EQ(around.status, 500);
    EXPECT_EQ(body_json(around),
              Json({{"error", "Something went wrong. The log has the details."}}));

    const auto records = log.records();
    // Ends the test on a wrong count, because the lines below index the records. They stand in the
    // order of the requests, since the second was sent only after the first was answered.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.message, "The app could not answer a request");
        EXPECT_EQ(r.level, core::logging::Level::error);
        EXPECT_TRUE(r.traceback.has_value());
    }
    EXPECT_NE(records[0].traceback->find("disk on fire"), std::string::npos);
    EXPECT_NE(records[1].traceback->find("no client"), std::string::npos);
}

TEST_F(AppServerTest, NothingIsLoggedAboutRequests) {
    // Capturing from debug level upwards catches even the least important messages.
    test::LogCapture log(core::logging::Level::debug);
    {
        RawClient client(port());
        // Cuts the scheme and host off the start address, leaving the "/start?key=" target with
        // the key in it, which must not reach the log.
        client.exchange(raw_request(
            "GET", m_server->start_url().substr(m_server->start_url().find("/start")), {host()}));
        client.exchange(page_request("GET", "/"));
        client.exchange(page_request("POST", "/api/echo", {}, "x"));
        client.exchange(page_request("GET", "/missing"));
        client.exchange(raw_request("GET", "/", {"Host: localhost"}));
    }
    RawClient bad(port());
    // A request that cannot even be parsed is kept out of the log too.
    bad.exchange("NONSENSE\r\n\r\n");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(AppServerTest, AnswerHeadersGoOutInTheirOrderAndNothingIsCompressed) {
    // The client asks for everything a stock server would add or change.
    const RawAnswer a = ask(page_request(
        "GET", "/notes.txt",
        {"Accept-Encoding: gzip, deflate, br", "Range: bytes=0-1", "Connection: keep-alive"}));
    // The whole head is compared as one text, so an extra, missing or moved header fails. Range
    // asks for two bytes, yet the answer is a 200 with all 5.
    EXPECT_EQ(a.head,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 5\r\n"
              "Content-Security-Policy: " +
                  CSP +
                  "\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Referrer-Policy: no-referrer\r\n"
                  "Cross-Origin-Opener-Policy: same-origin\r\n"
                  "Cross-Origin-Resource-Policy: same-origin\r\n"
                  "Cache-Control: no-cache\r\n"
                  "\r\n");
    EXPECT_EQ(a.body, "notes");

    const std::vector<std::string> security{"Content-Security-Policy", "X-Content-Type-Options",
                                            "Referrer-Policy", "Cross-Origin-Opener-Policy",
                                            "Cross-Origin-Resource-Policy"};
    // Puts the headers shared by all these answers first and those of the single answer after
    // them, so each check below names only what differs.
    const auto names = [&](std::vector<std::string> own) {
        std::vector<std::string> n{"Content-Type", "Content-Length"};
        n.insert(n.end(), security.begin(), security.end());
        n.insert(n.end(), own.begin(), own.end());
        return n;
    };
    // JSON carries its own no-store; a handler's headers follow in its order.
    EXPECT_EQ(ask(page_request("GET", "/api/echo", {"Accept-Encoding: gzip"})).header_names(),
              names({"Cache-Control"}));
    EXPECT_EQ(ask(page_request("GET", "/api/echo")).header("Cache-Control"), "no-store");
    const RawAnswer picture = ask(page_request("GET", "/api/picture"));
    EXPECT_EQ(picture.header_names(), names({"X-Extra", "Cache-Control"}));
    EXPECT_EQ(picture.header("Cache-Control"), "private, max-age=3600");
    // The refusal and the redirect carry the same headers.
    EXPECT_EQ(ask(raw_request("GET", "/", {host()})).header_names(), names({"Cache-Control"}));
    // Works because this test has not used the key before; a second exchange would give a refusal
    // with other headers.
    EXPECT_EQ(ask(raw_request("GET", std::string("/start?key=") + KEY, {host()})).header_names(),
              names({"Location", "Set-Cookie", "Cache-Control"}));
    // A connection the server ends says so last.
    EXPECT_EQ(ask(page_request("GET", "/notes.txt", {"Connection: close"})).header_names(),
              names({"Cache-Control", "Connection"}));
}

TEST_F(AppServerTest, RequestsItCannotParseGetTheSameHeaders) {
    // The three are a line that is no request, an unknown protocol version, and a target of 9001
    // characters. They fail before the Application's own checks, but must still carry the security
    // headers.
    for (const std::string& bytes :
         {std::string("NONSENSE\r\n\r\n"), std::string("GET / HTTP/9.9\r\n\r\n"),
          "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"}) {
        RawClient client(port());
        const RawAnswer a = client.exchange(bytes);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.header("Content-Security-Policy"), CSP);
        EXPECT_EQ(body_json(a), Json({{"error", "That request could not be read."}}));
        EXPECT_TRUE(client.closed_by_server());
    }
}

TEST_F(AppServerTest, KeepAliveConnectionsServeRequestsInTurn) {
    RawClient client(port());
    // Alternates requests without and with a body. If a body were not read to its last byte, the
    // rest would spoil the next request on the same connection.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(client.exchange(page_request("GET", "/notes.txt")).body, "notes");
        EXPECT_EQ(client.exchange(page_request("POST", "/api/echo", {}, "abc")).status, 200);
    }
    // Pipelined: both heads at once.
    client.send(page_request("GET", "/app.js") + page_request("GET", "/notes.txt"));
    EXPECT_EQ(client.read().body, "go();");
    EXPECT_EQ(client.read().body, "notes");
}

TEST_F(AppServerTest, EveryRequestRunsOnAThreadOfItsOwn) {
    constexpr int N = 40;
    // Each handler waits until all 40 are inside, which can only happen if the server gives every
    // request a thread. With a pool of 8, for example, the first ones would give up after 60
    // seconds and answer 8.
    m_gathering.expect(N);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < N; ++i) {
        // All requests are sent before any answer is read. Reading the first answer straight away
        // would wait for a handler that is itself waiting for requests not yet sent.
        clients.push_back(std::make_unique<RawClient>(port()));
        clients.back()->send(i % 2 ? page_request("GET", "/api/gather")
                                   : page_request("POST", "/api/gather"));
    }
    // The 90 seconds allowed here are longer than the handlers' 60, so a wait that gives up still
    // shows as a wrong number and not as a broken read.
    for (auto& c : clients)
        EXPECT_EQ(body_json(c->read(false, std::chrono::seconds(90))), N);
}

// What a handler uses goes once the server has stopped, so stop() waits
// for a request being answered.
TEST_F(AppServerTest, StopWaitsForTheRequestBeingAnswered) {
    RawClient client(port());
    client.send(page_request("GET", "/api/hold"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Sending does not mean that the handler has begun, so the test waits until the handler says
    // so. Otherwise stop() might come before the request and prove nothing.
    while (!m_holding && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(m_holding);

    // stop() runs on another thread because it blocks until the handler ends, and this thread has
    // to release the handler.
    auto stopped = std::async(std::launch::async, [this] { m_server->stop(); });
    // A timeout is the result wanted: after half a second stop() must still be waiting.
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    // Must come before the next wait. The future from std::async also blocks in its destructor
    // until stop() has returned, so leaving the test unreleased would hold it up as well.
    m_release = true;
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(m_hold_ended);
    // The answer was still sent in full, although the server was already stopping.
    EXPECT_EQ(client.read().body, "\"held\"");
}

TEST(AppServerLifecycle, BindsLoopbackOnlyAndStops) {
    auto app = std::make_shared<Application>(Application::Parts{});
    // The port is unknown until a server is made for the Application. The AppServer constructor
    // sets it, before start(), and it can be set only once.
    EXPECT_EQ(app->port(), std::nullopt);
    auto server = std::make_unique<AppServer>(app);
    ASSERT_TRUE(app->port().has_value());
    EXPECT_EQ(*app->port(), server->port());
    EXPECT_THROW(app->set_port(1), std::logic_error);
    // Bound to 127.0.0.1 only: another loopback address is refused.
    EXPECT_THROW(test::RawClient(server->port(), "127.0.0.2"), std::system_error);
    // And alone: no other socket may share the port (SO_REUSEPORT would let
    // another program of the same user take half the connections).
    {
        // Sharing a port through SO_REUSEPORT needs the option on both sockets. This one sets it,
        // so the bind can fail only if the server's socket does not.
        const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        // Port and address go into the structure in network byte order.
        at.sin_port = htons(static_cast<uint16_t>(server->port()));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ::close(other);
    }

    server->start();
    RawClient idle(server->port());  // an idle keep-alive connection does not hold stop() up
    server->stop();
    // The port can still be asked for after stop(), but connecting to it must fail because nothing
    // listens there any more.
    EXPECT_THROW(test::RawClient{server->port()}, std::system_error);
    // The idle client sees its connection closed, so stop() ends open connections as well as the
    // listening socket.
    EXPECT_TRUE(idle.closed_by_server());
    server.reset();

    // A server made and dropped without starting lets go of its port too.
    auto unused = std::make_unique<AppServer>(std::make_shared<Application>(Application::Parts{}));
    // The constructor already holds the port, so stop() has to release it even though start() was
    // never called.
    const int unused_port = unused->port();
    unused->stop();
    EXPECT_THROW(test::RawClient{unused_port}, std::system_error);
}

TEST(AppServerPipeline, RequestsBeforeThePortIsSetAreRefused) {
    Application app({});
    // The request guesses port 0. While no port is set there is no right host, so no value may
    // pass.
    Incoming incoming{"GET", "/", "", {}};
    incoming.headers.add("Host", "127.0.0.1:0");
    // The callback stands for reading the body. It throws if called, so this also shows that a
    // refused request leaves its body alone.
    const Response r =
        app.answer(incoming, [](std::size_t) -> std::string { throw std::logic_error("read"); });
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Open Veltrane from its own window.");
}

TEST(AppServerAnswers, JsonAndErrorAnswers) {
    const Response j = json_response(Json({{"name", "Café"}}), 201);
    EXPECT_EQ(j.status, 201);
    // The JSON is written without spaces, and letters outside ASCII stay as UTF-8 instead of
    // becoming escapes.
    EXPECT_EQ(j.body, "{\"name\":\"Café\"}");
    EXPECT_EQ(j.content_type, "application/json; charset=utf-8");
    // Only the header specific to JSON is stored in the Response; the shared security headers are
    // not yet part of it.
    EXPECT_EQ(j.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
    const Response e = error_response(409, "Busy.");
    EXPECT_EQ(e.status, 409);
    EXPECT_EQ(e.body, "{\"error\":\"Busy.\"}");
    const Response head = json_response(Json("x"));
    // HEAD: the same head, Content-Length included, and no body.
    EXPECT_EQ(write_answer(head, true) + head.body, write_answer(head, false));
    for (const auto& [status, line] :
         std::vector<std::pair<int, std::string>>{{200, "HTTP/1.1 200 OK"},
                                                  {303, "HTTP/1.1 303 See Other"},
                                                  {400, "HTTP/1.1 400 Bad Request"},
                                                  {403, "HTTP/1.1 403 Forbidden"},
                                                  {404, "HTTP/1.1 404 Not Found"},
                                                  {409, "HTTP/1.1 409 Conflict"},
                                                  {500, "HTTP/1.1 500 Internal Server Error"},
                                                  {503, "HTTP/1.1 503 Service Unavailable"}}) {
        Response r;
        r.status = status;
        // Only the first line is compared. It shows that each of these status codes has its own
        // reason phrase, including 503, which no request above brings about.
        const std::string bytes = write_answer(r, false);
        EXPECT_EQ(bytes.substr(0, bytes.find("\r\n")), line);
    }
}

}  // namespace
}  // namespace corvane::app
