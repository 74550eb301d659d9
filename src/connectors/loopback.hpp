#pragma once
// The redirect listener of the browser sign-ins (Microsoft, Google): a tiny
// HTTP server on the loopback addresses that waits for the browser to come
// back with the sign-in's answer.
//
// It listens on 127.0.0.1 and on ::1 at one port (the redirect address says
// "localhost" and a browser may try either family). It serves one request at
// a time, on the thread that calls wait(); it reads at most
// MAX_REQUEST_HEAD_BYTES of request head within REQUEST_TIMEOUT of the
// connection and never a body. Only a GET of the expected path whose `state`
// query parameter equals the expected state (compared in constant time; a
// missing state is a wrong one) is the answer; every other request gets the
// not-found page with status 404 and the wait goes on. The first answer ends
// the wait; later requests are not served. Pages are fixed text and never
// echo the request. It writes nothing to any log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvane::connectors {

inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 8192;
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{10};

// A page: its title (also its only heading) and its one paragraph.
struct Page {
    std::string title;
    std::string text;
};

struct LoopbackPages {
    Page signed_in;  // status 200 for an answer without "error"
    Page failed;     // status 200 for an answer with a non-empty "error"
    Page not_found;  // status 404 for every other request
};

// The query parameters of the answer, each with its first value, blank
// values left out; "state" included.
using LoopbackAnswer = std::map<std::string, std::string>;

// The small HTML document of a page: British English (en-GB), UTF-8, title
// and heading the title, one paragraph the text, both HTML-escaped, styled
// inline (system UI font, 3rem margin, line height 1.5, 1.25rem heading).
std::string page_html(const Page& page);

// A parsed request head, for the listener and its fuzz target.
struct RequestHead {
    std::string method;
    std::string path;   // the target without its query, not decoded
    std::string query;  // after "?", without it; empty when none
};
// The request line of `head` (the bytes up to the blank line), or none when
// it is not "METHOD SP target SP HTTP/1.x" with an origin-form target.
std::optional<RequestHead> parse_request_head(std::string_view head);
// The query's parameters (form-decoded: "+" is a space), first value of
// each, blank values left out; none when a "%" escape is malformed.
std::optional<LoopbackAnswer> parse_query(std::string_view query);

class LoopbackListener {
public:
    // Binds both addresses at a port the system gives (if ::1 refuses the
    // port 127.0.0.1 got, both are closed and another is tried). `path` is
    // the redirect path ("/"); `state` the expected state (not empty).
    // Sockets are close-on-exec. Throws std::system_error when it cannot
    // listen.
    LoopbackListener(std::string path, std::string state, LoopbackPages pages);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return m_port; }

    // Serves requests until the answer comes or `timeout` (monotonic) has
    // passed; the answer, or none on time-out. Once an answer has been
    // given, further calls give it again at once. One thread at a time.
    std::optional<LoopbackAnswer> wait(std::chrono::milliseconds timeout);

    // Closes both sockets (also done by the destructor).
    void close();

private:
    struct Sockets;
    void serve(int fd, std::chrono::steady_clock::time_point deadline);
    std::string m_path;
    std::string m_state;
    LoopbackPages m_pages;
    std::uint16_t m_port = 0;
    std::unique_ptr<Sockets> m_sockets;
    std::optional<LoopbackAnswer> m_answer;
};

}  // namespace corvane::connectors
