#pragma once
// Test doubles of remote services: an HTTPS server on the loopback address
// (cpp-httplib's SSLServer) whose certificate for 127.0.0.1, ::1 and
// "localhost" comes from a test authority made once per test process, with
// routes each test scripts; and a plain TCP listener that records whatever
// reaches it (a stand-in proxy that must stay unused).
//
// The Claude, Google, Microsoft and update-feed doubles are routes on
// FakeHttps. Point the code at one with connectors::set_endpoints_for_test
// (extra_ca = FakeHttps::ca_file()), or, for a `corvane` child, with
// fake_endpoints_environment().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/endpoints.hpp"

namespace corvane::test {

// The test authority and the server certificate it signed (made with
// scripts/lib/test_ca.sh in a temporary folder removed at exit; the
// authority's key is deleted once it has signed). Thread-safe.
struct TestAuthority {
    std::filesystem::path ca_pem;
    std::filesystem::path server_pem;
    std::filesystem::path server_key;
};
const TestAuthority& test_authority();

// One request as the fake received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                          // without the query
    std::string target;                                        // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    // A query parameter (decoded), or none.
    std::optional<std::string> query(std::string_view name) const;
    // A field of a form-encoded body (decoded), or none.
    std::optional<std::string> form(std::string_view name) const;
};

// What a route answers.
struct Scripted {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type = "application/json";
    // Waited before anything is sent.
    std::chrono::milliseconds delay{0};
    enum class Shape {
        whole,    // the body, with its Content-Length
        trickle,  // one byte of the body every `trickle_every`, then done
        stall,    // the headers (Content-Length of the body), then nothing until the fake stops
        cut,      // the headers, half the body, then the connection is closed
    } shape = Shape::whole;
    std::chrono::milliseconds trickle_every{1000};
};

using Handler = std::function<Scripted(const RecordedRequest&)>;

class FakeHttps {
public:
    enum class Family { ipv4, ipv6 };

    // Listens at a free port of 127.0.0.1 (or ::1) on a thread of its own.
    // Throws std::runtime_error when it cannot.
    explicit FakeHttps(Family family = Family::ipv4);
    ~FakeHttps();  // stops (stalled replies end) and joins
    FakeHttps(const FakeHttps&) = delete;
    FakeHttps& operator=(const FakeHttps&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:PORT" or "https://[::1]:PORT", no trailing "/".
    std::string base_url() const;
    // "https://localhost:PORT".
    std::string localhost_url() const;
    const std::filesystem::path& ca_file() const;

    // Answers `method` on exactly `path` (the query is not matched) with
    // `handler`, called on the server's threads. A later route for the same
    // method and path replaces the earlier. Unrouted requests get 404 with
    // the body "no route".
    void route(const std::string& method, const std::string& path, Handler handler);
    // The same, always answering `reply`.
    void route(const std::string& method, const std::string& path, Scripted reply);
    // Answers `method` on every path starting with `prefix` that has no
    // exact route; the longest prefix wins.
    void route_prefix(const std::string& method, const std::string& prefix, Handler handler);

    // Every request received so far, in order. Thread-safe.
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A plain TCP listener on 127.0.0.1 at a free port that accepts anything,
// never answers and records the bytes it receives. Thread of its own.
class RecordingListener {
public:
    RecordingListener();
    ~RecordingListener();
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT".
    std::string url() const;
    // Connections accepted so far and every byte received on them.
    int connections() const;
    std::string received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The value of connectors::TEST_ENDPOINTS_VARIABLE for a `corvane` child that
// should use `endpoints` (JSON object text of every field).
std::string endpoints_environment(const connectors::Endpoints& endpoints);

}  // namespace corvane::test
