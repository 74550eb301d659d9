#pragma once
// Outbound HTTPS over libcurl, for every remote service the program talks to
// (Microsoft's sign-in, the Claude API, Google's sign-in and Sheets, the
// update feed). Each caller keeps its own requests and sentences; this layer
// only moves bytes safely:
//   - https:// addresses only, for the request and for any redirect; a
//     redirect is never followed (the 3xx answer is a failure, its target
//     never asked);
//   - the peer's certificate and host name are verified against the system's
//     trust (plus the extra authority of endpoints(), for tests);
//   - proxies are never used, whatever the environment says;
//   - the reply is capped and the whole request has a time-out;
//   - secrets a request carries are registered for scrubbing before it is
//     sent, and every failure's text is scrubbed.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace corvane::connectors {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Form encoding (application/x-www-form-urlencoded): fields joined by "&",
// each "name=value"; letters, digits and "-._~" as they are, a space as "+",
// every other byte as "%XX" (upper-case hex).
std::string form_encode(const Fields& fields);
// One URL path segment or query value: letters, digits and "-._~" as they
// are, every other byte (a space and "/" included) as "%XX".
std::string url_encode(std::string_view text);

struct Request {
    std::string method = "GET";  // "GET", "POST", "PUT", ...
    std::string url;             // must begin with "https://"
    // Sent in this order; a name given here replaces curl's own header of
    // that name (so Accept and Content-Type are the caller's).
    Fields headers;
    std::string body;
    // Texts that must never reach a log or a failure's description (an API
    // key in a header, a token or code in a form or the URL). send()
    // registers them, with their encoded forms, before anything is sent.
    std::vector<std::string> secrets;
    // The most of a reply body read; more is a `too_large` failure.
    std::size_t max_reply_bytes = 1u << 20;
    // The whole request, connection and reading included.
    std::chrono::milliseconds timeout{30000};
    std::chrono::milliseconds connect_timeout{10000};

    // Sets `body` to the form encoding of `fields` and the header
    // Content-Type "application/x-www-form-urlencoded".
    Request& form(const Fields& fields);
    // Sets `body` to compact UTF-8 JSON (core::json::write, keys in their
    // order) and the header Content-Type "application/json".
    Request& json(const core::json::Json& value);
    // Appends a header.
    Request& header(std::string name, std::string value);
};

struct Reply {
    long status = 0;
    // The final answer's headers, names lower-cased, in the order received.
    Fields headers;
    std::string body;

    // The first header of that name (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
    bool ok() const { return status >= 200 && status < 300; }
};

enum class HttpsErrorKind {
    bad_address,        // not an https:// address (nothing was sent)
    connect,            // name not found, connection refused or reset before an answer
    certificate,        // the peer's certificate or name could not be verified
    timed_out,          // the connection or the whole request ran out of time
    too_large,          // the reply body passed max_reply_bytes
    redirect,           // the server answered with a redirect (3xx), not followed
    transfer,           // the exchange broke off (a cut connection, a malformed answer)
    not_http,           // what came back was not an HTTP answer at all
    headers_too_large,  // the answer's headers passed MAX_HEADER_BYTES
};

// The most of an answer's headers read; more is no answer this client uses.
inline constexpr std::size_t MAX_HEADER_BYTES = 256u << 10;

// A request that got no usable answer. what() is a short English reason
// ("could not connect: Connection refused"), already scrubbed of every
// registered secret, for callers to put into their own sentence.
class HttpsError : public std::runtime_error {
public:
    HttpsError(HttpsErrorKind kind, const std::string& description, long status = 0);
    HttpsErrorKind kind() const { return m_kind; }
    // The redirect's status for `redirect`, else 0.
    long status() const { return m_status; }

private:
    HttpsErrorKind m_kind;
    long m_status;
};

// One connection cache over one curl handle: sequential requests to the same
// host reuse the connection and its TLS session. Not thread-safe: use one
// client per thread (making one is cheap). send() gives a Reply for every
// answer that is not a redirect, whatever its status (an error status is the
// caller's to explain); it throws HttpsError when no usable answer came.
class HttpsClient {
public:
    HttpsClient();
    ~HttpsClient();
    HttpsClient(HttpsClient&&) noexcept;
    HttpsClient& operator=(HttpsClient&&) noexcept;
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    Reply send(const Request& request);

private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

// One request on a client of its own (for callers that make one request).
Reply send(const Request& request);

}  // namespace corvane::connectors
