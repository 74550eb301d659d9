#include "connectors/https.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/endpoints.hpp"
#include "core/logging.hpp"
#include "support/fake_https.hpp"
#include "support/fake_imap.hpp"

namespace corvane::connectors {
namespace {

using test::FakeHttps;
using test::RecordingListener;
using test::Scripted;

Scripted answer(std::string body, int status = 200) {
    Scripted s;
    s.status = status;
    s.body = std::move(body);
    return s;
}

Scripted shaped(std::string body, Scripted::Shape shape) {
    Scripted s = answer(std::move(body));
    s.shape = shape;
    s.trickle_every = std::chrono::milliseconds(400);
    return s;
}

// Trusts the fake's authority for the test's length.
class HttpsTest : public ::testing::Test {
protected:
    void SetUp() override { trust(fake); }
    void TearDown() override { reset_endpoints_for_test(); }

    static void trust(const FakeHttps& server) {
        Endpoints e = public_endpoints();
        e.extra_ca = server.ca_file();
        set_endpoints_for_test(e);
    }

    Request get(const std::string& path) {
        Request r;
        r.url = fake.base_url() + path;
        return r;
    }

    HttpsError failure(const Request& request) {
        try {
            HttpsClient().send(request);
        } catch (const HttpsError& e) {
            return e;
        }
        ADD_FAILURE() << "no failure for " << request.url;
        return HttpsError(HttpsErrorKind::transfer, "none");
    }

    FakeHttps fake;
};

// Sets environment variables for one test and puts them back.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        m_saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

// Headers past what any answer this client uses holds are their own
// failure, not a broken connection or a want of memory.
TEST_F(HttpsTest, HeadersTooLargeAreTheirOwnFailure) {
    for (std::size_t size : {std::size_t(300) << 10, std::size_t(2) << 20}) {
        Scripted big = answer("{}", 200);
        big.headers = {{"X-Big", std::string(size, 'a')}};
        fake.route("GET", "/big", big);
        HttpsError e = failure(get("/big"));
        EXPECT_EQ(e.kind(), HttpsErrorKind::headers_too_large) << size;
        EXPECT_STREQ(e.what(), "the answer's headers were too large: more than 262144 bytes");
    }
}

// A TLS server that answers something other than HTTP is told as that,
// not as a wrong kind of address.
TEST_F(HttpsTest, AnAnswerThatIsNotHttpIsItsOwnFailure) {
    const std::vector<std::pair<const char*, std::string>> answers = {
        {"an IMAP greeting", "* OK [CAPABILITY IMAP4rev1] ready\r\n"},
        {"an SSH banner", "SSH-2.0-OpenSSH_9.2p1\r\n"},
        {"binary bytes", std::string("\x16\x03\x01\x00\x05\xff\xfe\x00\x01\x02\r\n\r\n", 14)},
    };
    for (const auto& [what, bytes] : answers) {
        test::FakeImap server([&bytes](test::FakeImapSession& session) {
            session.line();  // the request line: answered as soon as it arrives
            session.send(bytes);
            session.close();
        });
        Endpoints e = public_endpoints();
        e.extra_ca = server.ca_file();
        set_endpoints_for_test(e);
        Request r;
        r.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/feed";
        HttpsError error = failure(r);
        EXPECT_EQ(error.kind(), HttpsErrorKind::not_http) << what << ": " << error.what();
        EXPECT_TRUE(std::string(error.what()).starts_with("the server's answer was not HTTP"))
            << what << ": " << error.what();
    }
}

TEST_F(HttpsTest, PostsAFormAndGivesStatusHeadersAndBodyOfAnyAnswer) {
    Scripted refused = answer(R"({"error":"invalid_grant"})", 400);
    refused.headers = {{"X-Trace", "abc"}};
    fake.route("POST", "/token", refused);
    Request r = get("/token");
    r.method = "POST";
    r.form({{"grant_type", "authorization_code"}, {"redirect_uri", "http://localhost:5/"}})
        .header("Accept", "application/json");

    Reply reply = HttpsClient().send(r);

    EXPECT_EQ(reply.status, 400);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.header("x-trace"), "abc");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body, R"({"error":"invalid_grant"})");
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body,
              "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A5%2F");
    EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("accept"), "application/json");
    EXPECT_FALSE(seen[0].header("expect"));
}

TEST_F(HttpsTest, SendsOtherMethodsWithAJsonBody) {
    fake.route("PUT", "/v4/values", answer("{}"));
    Request r = get("/v4/values?valueInputOption=RAW");
    r.method = "PUT";
    core::json::Json body = *core::json::parse(R"({"values":[["a",1]]})");
    r.json(body);

    EXPECT_EQ(HttpsClient().send(r).status, 200);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].query("valueInputOption"), "RAW");
    EXPECT_EQ(seen[0].body, R"({"values":[["a",1]]})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(FormEncoding, EncodesReservedBytesAndSpacesAsTheFormsSay) {
    EXPECT_EQ(form_encode({{"a b", "p@ss w0rd!"}, {"x", "-._~/+&="}}),
              "a+b=p%40ss+w0rd%21&x=-._~%2F%2B%26%3D");
    EXPECT_EQ(url_encode("Bob's tab #1/2"), "Bob%27s%20tab%20%231%2F2");
    EXPECT_EQ(url_encode("\xC2\xA3"), "%C2%A3");
}

TEST_F(HttpsTest, EnvironmentProxiesAreNeverUsed) {
    RecordingListener proxy;
    ScopedEnvironment env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.set(name, proxy.url());
    env.set("no_proxy", "");
    env.set("NO_PROXY", "");
    fake.route("GET", "/feed", answer(R"({"version":"1.0"})"));

    Reply reply = HttpsClient().send(get("/feed"));

    EXPECT_EQ(reply.body, R"({"version":"1.0"})");
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(proxy.received(), "");
}

TEST_F(HttpsTest, APlainHttpAddressIsRefusedBeforeAnythingIsSent) {
    RecordingListener plain;
    for (std::string url : {plain.url() + "/token",
                            std::string("HTTP://127.0.0.1:") + std::to_string(plain.port()) + "/",
                            std::string("ftp://127.0.0.1/"), std::string("127.0.0.1/")}) {
        Request r;
        r.method = "POST";
        r.url = url;
        r.form({{"code", "secret-code-value"}});
        EXPECT_EQ(failure(r).kind(), HttpsErrorKind::bad_address) << url;
    }
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(HttpsTest, ARedirectIsAFailureAndItsTargetIsNeverAsked) {
    for (int status : {301, 302, 303, 307, 308}) {
        fake.clear_requests();
        Scripted moved = answer("", status);
        moved.headers = {{"Location", fake.base_url() + "/elsewhere"}};
        fake.route("POST", "/start", moved);
        fake.route("POST", "/elsewhere", answer("{}"));
        fake.route("GET", "/elsewhere", answer("{}"));
        Request r = get("/start");
        r.method = "POST";
        r.body = "token=abc";

        HttpsError e = failure(r);

        EXPECT_EQ(e.kind(), HttpsErrorKind::redirect) << status;
        EXPECT_EQ(e.status(), status);
        auto seen = fake.requests();
        ASSERT_EQ(seen.size(), 1u) << status;
        EXPECT_EQ(seen[0].path, "/start");
    }
}

TEST_F(HttpsTest, AnUntrustedCertificateIsRefusedBeforeTheRequestIsSent) {
    reset_endpoints_for_test();  // the system's trust only
    Request r = get("/token");
    r.method = "POST";
    r.form({{"code", "secret-code-value"}});

    EXPECT_EQ(failure(r).kind(), HttpsErrorKind::certificate);
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpsTest, ACertificateForAnotherNameIsRefused) {
    // The fake's certificate names localhost, 127.0.0.1 and ::1 only.
    Request r;
    r.url = "https://127.0.0.2:" + std::to_string(fake.port()) + "/";
    HttpsError e = failure(r);
    // 127.0.0.2 reaches the same listener only where it is bound to all of
    // 127/8; either way nothing is answered.
    EXPECT_TRUE(e.kind() == HttpsErrorKind::certificate || e.kind() == HttpsErrorKind::connect)
        << e.what();
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HttpsTest, RepliesAreCappedTimedAndNeverTakenShort) {
    const std::string body(1000, 'x');
    fake.route("GET", "/big", answer(body));
    fake.route("GET", "/trickle", shaped(body, Scripted::Shape::trickle));
    fake.route("GET", "/stall", shaped(body, Scripted::Shape::stall));
    fake.route("GET", "/cut", shaped(body, Scripted::Shape::cut));
    Scripted late = answer(body);
    late.delay = std::chrono::milliseconds(5000);
    fake.route("GET", "/late", late);

    Request exact = get("/big");
    exact.max_reply_bytes = 1000;
    EXPECT_EQ(HttpsClient().send(exact).body, body);

    struct Case {
        const char* path;
        std::size_t cap;
        HttpsErrorKind kind;
    } cases[] = {
        {"/big", 999, HttpsErrorKind::too_large},
        {"/trickle", 1u << 20, HttpsErrorKind::timed_out},
        {"/stall", 1u << 20, HttpsErrorKind::timed_out},
        {"/late", 1u << 20, HttpsErrorKind::timed_out},
        {"/cut", 1u << 20, HttpsErrorKind::transfer},
    };
    for (const Case& c : cases) {
        Request r = get(c.path);
        r.max_reply_bytes = c.cap;
        r.timeout = std::chrono::milliseconds(1500);
        auto start = std::chrono::steady_clock::now();
        HttpsError e = failure(r);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(e.kind(), c.kind) << c.path << ": " << e.what();
        EXPECT_LT(took, std::chrono::seconds(4)) << c.path;
    }
}

TEST_F(HttpsTest, ARefusedConnectionIsAConnectFailure) {
    std::string url;
    {
        RecordingListener closed;  // a free port, closed again
        url = "https://127.0.0.1:" + std::to_string(closed.port()) + "/";
    }
    Request r;
    r.url = url;
    r.connect_timeout = std::chrono::milliseconds(2000);
    EXPECT_EQ(failure(r).kind(), HttpsErrorKind::connect);
}

TEST_F(HttpsTest, SecretsNeverReachAFailuresDescription) {
    // The only text curl quotes back is the host name; a secret there must
    // still come out scrubbed, in its literal and encoded forms.
    Request r;
    r.url = "https://tok3n-in-the-host.invalid/?code=p%40ss";
    r.secrets = {"tok3n-in-the-host"};
    r.header("Authorization", "Bearer bearer-token-value");
    r.connect_timeout = std::chrono::milliseconds(3000);
    HttpsError e = failure(r);
    EXPECT_EQ(e.kind(), HttpsErrorKind::connect);
    EXPECT_EQ(std::string(e.what()).find("tok3n"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(core::logging::REDACTED), std::string::npos) << e.what();
    // The bearer token of the header is a secret too.
    EXPECT_EQ(core::logging::redact("x bearer-token-value y"), "x [redacted] y");
}

TEST(HttpsFamilies, TheIpv6FakeAnswers) {
    FakeHttps fake(FakeHttps::Family::ipv6);
    Endpoints e = public_endpoints();
    e.extra_ca = fake.ca_file();
    set_endpoints_for_test(e);
    fake.route("GET", "/", answer("six"));
    Request r;
    r.url = fake.base_url() + "/";
    EXPECT_EQ(HttpsClient().send(r).body, "six");
    reset_endpoints_for_test();
}

TEST_F(HttpsTest, TwoHundredSequentialRequestsTakeAFewSeconds) {
    // A lost connection reuse or an authority read per request makes this
    // slow rather than wrong, so only its time shows it.
    fake.route("POST", "/append", answer(R"({"updates":{}})"));
    HttpsClient client;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        Request r = get("/append");
        r.method = "POST";
        r.body = "{}";
        ASSERT_EQ(client.send(r).status, 200);
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(fake.requests().size(), 200u);
}

}  // namespace
}  // namespace corvane::connectors
