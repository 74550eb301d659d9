#include "app/raw_client.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

std::optional<std::string> RawAnswer::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return std::nullopt;
}

std::vector<std::string> RawAnswer::header_names() const {
    std::vector<std::string> names;
    for (const auto& h : headers)
        names.push_back(h.first);
    return names;
}

RawClient::RawClient(int port, const char* address) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        const int err = errno;
        ::close(m_fd);
        m_fd = -1;
        throw std::system_error(err, std::generic_category(), "connect");
    }
}

RawClient::~RawClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void RawClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

bool RawClient::fill(std::chrono::milliseconds wait) {
    pollfd p{m_fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc <= 0)
        return false;
    char chunk[65536];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

RawAnswer RawClient::read(bool head_request, std::chrono::milliseconds wait) {
    std::size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(wait))
            throw std::runtime_error("no complete answer head; got: " + m_buffer);
    }
    RawAnswer answer;
    answer.head = m_buffer.substr(0, end + 4);
    m_buffer.erase(0, end + 4);

    std::size_t line_end = answer.head.find("\r\n");
    const std::string status_line = answer.head.substr(0, line_end);
    answer.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end + 2;
    while ((line_end = answer.head.find("\r\n", pos)) != pos) {
        const std::string line = answer.head.substr(pos, line_end - pos);
        const std::size_t colon = line.find(':');
        answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        pos = line_end + 2;
    }
    std::size_t length = 0;
    if (const auto cl = answer.header("Content-Length"); cl && !head_request)
        length = std::stoul(*cl);
    while (m_buffer.size() < length) {
        if (!fill(wait))
            throw std::runtime_error("answer body cut short");
    }
    answer.body = m_buffer.substr(0, length);
    m_buffer.erase(0, length);
    return answer;
}

bool RawClient::closed_by_server(std::chrono::milliseconds wait) {
    if (!m_buffer.empty())
        return false;
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char byte;
    return ::recv(m_fd, &byte, 1, MSG_PEEK) <= 0;
}

std::string raw_request(const std::string& method, const std::string& target,
                        const std::vector<std::string>& header_lines, const std::string& body) {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& line : header_lines)
        out += line + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}  // namespace corvane::test
