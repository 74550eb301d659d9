#pragma once
// The window's loopback HTTP server and its request pipeline.
//
// The server binds 127.0.0.1 on a port the system picks and serves only a
// client holding the launch's secret: the window opens the start address,
// whose one-time key is exchanged for a session cookie page scripts cannot
// read. Every request must name this server's own host; every change must
// come from its own origin. Nothing about a request is ever logged, since
// the start address holds the key.
//
// `Application` is the pipeline (no sockets: it can be driven directly);
// `AppServer` is the HTTP server around one `Application`.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/assets.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "core/regex.hpp"

namespace corvane::app {

// The session cookie's name.
inline constexpr const char* COOKIE = "corvane_session";
// The largest request body read (1,000,000 bytes, not 1 MiB).
inline constexpr std::size_t MAX_BODY_BYTES = 1000000;
inline constexpr const char* CONTENT_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// On every answer, in this order, right after Content-Type and Content-Length.
inline constexpr std::array<std::pair<const char*, const char*>, 5> SECURITY_HEADERS = {{
    {"Content-Security-Policy", CONTENT_POLICY},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
}};

inline constexpr const char* REFUSAL = "Open Veltrane from its own window.";
inline constexpr const char* UNREADABLE = "That request could not be read.";
inline constexpr const char* TOO_LARGE = "That request is too large.";
inline constexpr const char* NOTHING_HERE = "There is nothing here.";
inline constexpr const char* NOT_FOUND = "Not found.";
inline constexpr const char* WENT_WRONG = "Something went wrong. The log has the details.";
inline constexpr const char* PLAIN_TEXT = "text/plain; charset=utf-8";
inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";

// A request the window's own pages would never make; answered 400 with its
// sentence.
class BadRequest : public core::UserError {
public:
    explicit BadRequest(const std::string& sentence) : core::UserError(sentence) {}
};

// Each query parameter's name with its values in order (blank values kept).
using Query = std::map<std::string, std::vector<std::string>, std::less<>>;

// A request's header fields as received. Names compare without regard to
// case; a name may occur more than once.
class Headers {
public:
    void add(std::string name, std::string value);
    // The first value of `name`, or none.
    std::optional<std::string> get(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& all() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

struct Request {
    std::string method;
    std::string path;  // percent-decoded, without the query
    Query query;
    std::string body;  // always empty for GET and HEAD
    // None for an empty body; otherwise the body read as UTF-8 JSON.
    // Throws BadRequest(UNREADABLE) for anything else.
    std::optional<core::json::Json> json() const;
    // The first value of a query parameter, or none.
    std::optional<std::string> first(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string body;
    std::string content_type = PLAIN_TEXT;
    // Further headers, written in this order after the security headers.
    std::vector<std::pair<std::string, std::string>> headers;
};

// 200 unless given; the JSON text of `data` (UTF-8 as it is) with
// Cache-Control "no-store".
Response json_response(const core::json::Json& data, int status = 200);
// json_response of {"error": message}.
Response error_response(int status, std::string_view message);
// 403 REFUSAL as plain text.
Response refusal();

using Handler = std::function<Response(const Request&, const core::RegexMatch&)>;

struct Route {
    std::string method;
    std::shared_ptr<const core::Regex> pattern;  // anchored at both ends
    Handler handler;
};
// A route whose pattern must match the whole path; the match's numbered
// groups are the path's parameters. Throws core::RegexCompileError.
Route route(std::string method, std::string_view pattern, Handler handler);

// One request as the server hands it over, before its body is read.
struct Incoming {
    std::string method;        // GET when empty
    std::string path;          // percent-decoded; "/" when empty
    std::string query_string;  // raw, after the first "?"
    Headers headers;
};
// Reads exactly `length` bytes of the body; throws BadRequest when the
// connection ends or stalls first. Called at most once per request.
using BodyReader = std::function<std::string(std::size_t length)>;

// The request pipeline of one launch. Made once, before the server binds;
// after serving starts only the start key changes (under its lock), so
// answer() may be called from any number of threads at once.
class Application {
public:
    // Runs `work` for one whole request (the window's client scope).
    using Around = std::function<void(const std::function<void()>& work)>;
    // Given the method, headers and query of a request under "/api/",
    // a refusing answer or none.
    using ClientCheck = std::function<std::optional<Response>(std::string_view method,
                                                              const Headers&, const Query&)>;
    using PageFilter = std::function<std::string(std::string_view page)>;

    struct Parts {
        std::vector<Route> routes;
        Assets files;
        PageFilter page_filter;  // for "/" and "/index.html"; none when empty
        Around around;
        ClientCheck client_check;
        // Made afresh (32 random bytes, URL-safe Base64 unpadded) when none.
        std::optional<std::string> start_key;
        std::optional<std::string> session_token;
    };

    explicit Application(Parts parts);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Written once by the server when it binds; every request is refused
    // until then. Throws std::logic_error when already set.
    void set_port(int port);
    std::optional<int> port() const;
    // "127.0.0.1:" and the port, and "http://" and that (empty before the port).
    std::string host() const;
    std::string origin() const;
    // The start key while it has not been used, else none.
    std::optional<std::string> start_key() const;

    // The whole answer to one request: inside `around`, the pipeline; any
    // failure that escapes is logged and answered 500. Never throws.
    Response answer(const Incoming& incoming, const BodyReader& read_body) const;

private:
    Response pipeline(const Incoming& incoming, const BodyReader& read_body) const;
    Response start_exchange(std::string_view method, std::string_view query_string) const;
    bool has_session(const Headers& headers) const;

    std::vector<Route> m_routes;
    Assets m_files;
    PageFilter m_page_filter;
    Around m_around;
    ClientCheck m_client_check;
    std::string m_session_token;
    std::atomic<int> m_port{0};
    mutable core::Mutex m_key_mutex;
    mutable std::optional<std::string> m_start_key GUARDED_BY(m_key_mutex);
};

// The status line, headers and (unless `head`) body of an answer. Headers:
// Content-Type, Content-Length (the whole body's, also for HEAD), the
// SECURITY_HEADERS, the response's own, Cache-Control "no-cache" when none
// of those set it, and Connection "close" when `close`.
std::string write_answer(const Response& response, bool head, bool close = false);

// The HTTP engine under AppServer (server_engine.hpp).
struct ServerEngine;

// The HTTP server of one launch. Binds at construction; start() serves on
// the thread `corvane-app`, answering every connection on a thread of its
// own. stop() returns once no connection is left, so nothing a handler uses
// is needed after it. Not for use from several threads at once.
class AppServer {
public:
    // Binds 127.0.0.1, port 0, without any host-name lookup, and writes the
    // port into `application`. Throws std::system_error when it cannot bind.
    explicit AppServer(const std::shared_ptr<Application>& application);
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    // origin, "/start?key=" and the start key.
    const std::string& start_url() const { return m_start_url; }
    int port() const { return m_port; }
    void start();
    // Ends the serving loop, waits for it and closes the listening socket,
    // then waits for the connections: idle ones end within a moment, one
    // being answered after its answer.
    void stop();

private:
    struct Release {
        void operator()(ServerEngine* engine) const noexcept;
    };
    std::unique_ptr<ServerEngine, Release> m_engine;
    std::thread m_thread;
    std::string m_start_url;
    int m_port = 0;
};

}  // namespace corvane::app
