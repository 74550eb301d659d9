#include "connectors/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace corvane::connectors {

using Clock = std::chrono::steady_clock;

namespace {

bool is_token_char(char c) {
    return c >= 'A' && c <= 'Z';
}

int milliseconds_until(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

core::FileDescriptor listening_socket(int family, std::uint16_t port, int& error) {
    core::FileDescriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errno;
        return {};
    }
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd.get(), 16) != 0) {
        error = errno;
        return {};
    }
    return fd;
}

std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

// Writes all of `data` or gives up at the deadline; a browser that went
// away raises no SIGPIPE.
void send_all(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, milliseconds_until(deadline)) <= 0)
                return;
            continue;
        }
        return;
    }
}

std::string response(int status, const Page& page) {
    std::string body = page_html(page);
    std::string head = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    head += "Content-Type: text/html; charset=utf-8\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Cache-Control: no-store\r\n";
    head += "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n";
    head += "Referrer-Policy: no-referrer\r\n";
    head += "Connection: close\r\n\r\n";
    return head + body;
}

}  // namespace

std::string page_html(const Page& page) {
    std::string title = core::text::html_escape(page.title);
    return "<!DOCTYPE html>\n<html lang=\"en-GB\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
           title +
           "</title>\n</head>\n<body style=\"font-family: system-ui, -apple-system, 'Segoe UI', "
           "sans-serif; "
           "margin: 3rem; line-height: 1.5\">\n<h1 style=\"font-size: 1.25rem\">" +
           title + "</h1>\n<p>" + core::text::html_escape(page.text) + "</p>\n</body>\n</html>\n";
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
    std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos)
        end = head.find('\n');
    std::string_view line = head.substr(0, end);
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0)
        return std::nullopt;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    for (char c : method)
        if (!is_token_char(c))
            return std::nullopt;
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return std::nullopt;
    if (target.empty() || target[0] != '/')
        return std::nullopt;
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return std::nullopt;
    RequestHead r;
    r.method = std::string(method);
    std::size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos)
        r.query = std::string(target.substr(q + 1));
    std::size_t hash = r.query.find('#');
    if (hash != std::string::npos)
        r.query.resize(hash);
    return r;
}

std::optional<LoopbackAnswer> parse_query(std::string_view query) {
    LoopbackAnswer answer;
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (part.empty())
            continue;
        std::size_t eq = part.find('=');
        auto name = core::text::percent_decode(part.substr(0, eq), true);
        auto value = core::text::percent_decode(
            eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
        if (!name || !value)
            return std::nullopt;
        if (value->empty() || answer.count(*name))
            continue;
        answer.emplace(std::move(*name), std::move(*value));
    }
    return answer;
}

struct LoopbackListener::Sockets {
    core::FileDescriptor v4;
    core::FileDescriptor v6;  // invalid where the system has no IPv6
};

LoopbackListener::LoopbackListener(std::string path, std::string state, LoopbackPages pages)
    : m_path(std::move(path)),
      m_state(std::move(state)),
      m_pages(std::move(pages)),
      m_sockets(std::make_unique<Sockets>()) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int error = 0;
        core::FileDescriptor v4 = listening_socket(AF_INET, 0, error);
        if (!v4)
            throw std::system_error(error, std::generic_category(), "listen on 127.0.0.1");
        std::uint16_t port = bound_port(v4.get());
        core::FileDescriptor v6 = listening_socket(AF_INET6, port, error);
        if (!v6 && error == EADDRINUSE)
            continue;  // another program holds that port on ::1: both again
        if (!v6 && error != EAFNOSUPPORT && error != EADDRNOTAVAIL)
            throw std::system_error(error, std::generic_category(), "listen on ::1");
        m_port = port;
        m_sockets->v4 = std::move(v4);
        m_sockets->v6 = std::move(v6);
        return;
    }
    throw std::system_error(EADDRINUSE, std::generic_category(), "listen on 127.0.0.1 and ::1");
}

LoopbackListener::~LoopbackListener() = default;

void LoopbackListener::close() {
    m_sockets->v4.reset();
    m_sockets->v6.reset();
}

std::optional<LoopbackAnswer> LoopbackListener::wait(std::chrono::milliseconds timeout) {
    if (m_answer)
        return m_answer;
    const Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && m_sockets->v4) {
        pollfd fds[2] = {{m_sockets->v4.get(), POLLIN, 0}, {m_sockets->v6.get(), POLLIN, 0}};
        int count = m_sockets->v6 ? 2 : 1;
        int wait_ms = std::min(500, milliseconds_until(deadline));
        if (::poll(fds, static_cast<nfds_t>(count), wait_ms) <= 0)
            continue;
        for (int i = 0; i < count && !m_answer; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            core::FileDescriptor client(
                ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client)
                serve(client.get(), deadline);
        }
        if (m_answer)
            return m_answer;
    }
    return m_answer;
}

void LoopbackListener::serve(int fd, Clock::time_point deadline) {
    const Clock::time_point read_until = std::min(Clock::now() + REQUEST_TIMEOUT, deadline);
    std::string head;
    bool complete = false;
    char buf[2048];
    while (head.size() < MAX_REQUEST_HEAD_BYTES) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, milliseconds_until(read_until)) <= 0)
            return;  // silent or too slow: dropped
        std::size_t room = MAX_REQUEST_HEAD_BYTES - head.size();
        ssize_t n = ::recv(fd, buf, std::min(room, sizeof buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        head.append(buf, static_cast<std::size_t>(n));
        if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
            complete = true;
            break;
        }
    }
    const Clock::time_point write_until = Clock::now() + std::chrono::seconds(2);
    auto refuse = [&] {
        send_all(fd, response(404, m_pages.not_found), write_until);
        // Closing with unread bytes would reset the connection and could
        // lose the page; what the browser still sends is thrown away unread.
        ::shutdown(fd, SHUT_WR);
        const Clock::time_point drain_until = Clock::now() + std::chrono::milliseconds(100);
        for (std::size_t drained = 0; drained < (64u << 10);) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, milliseconds_until(drain_until)) <= 0)
                break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            drained += static_cast<std::size_t>(n);
        }
    };
    if (!complete)
        return refuse();
    auto request = parse_request_head(head);
    if (!request || request->method != "GET" || request->path != m_path)
        return refuse();
    auto answer = parse_query(request->query);
    if (!answer)
        return refuse();
    auto state = answer->find("state");
    if (state == answer->end() || !core::crypto::equal_constant_time(state->second, m_state))
        return refuse();
    bool failed = answer->count("error") > 0;
    send_all(fd, response(200, failed ? m_pages.failed : m_pages.signed_in), write_until);
    m_answer = std::move(*answer);
}

}  // namespace corvane::connectors
