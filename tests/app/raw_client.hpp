#pragma once
// A plain socket client for the loopback server's tests: sends exactly the
// bytes a case needs and reads the answer as it came off the wire.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

struct RawAnswer {
    std::string head;  // status line and header lines, each with its CRLF, and the blank line
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
    std::vector<std::string> header_names() const;
};

class RawClient {
public:
    // Connects to `address`:`port`; throws std::system_error when refused.
    explicit RawClient(int port, const char* address = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(const std::string& bytes);
    // Reads one answer: its head, then Content-Length bytes of body (none
    // when `head_request`). Throws std::runtime_error when the connection
    // ends early or nothing comes within `wait`.
    RawAnswer read(bool head_request = false,
                   std::chrono::milliseconds wait = std::chrono::seconds(30));
    RawAnswer exchange(const std::string& bytes, bool head_request = false) {
        send(bytes);
        return read(head_request);
    }
    // True when the server closes the connection within `wait` with nothing
    // more sent.
    bool closed_by_server(std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    bool fill(std::chrono::milliseconds wait);
    int m_fd = -1;
    std::string m_buffer;
};

// "METHOD target HTTP/1.1", the header lines given, a blank line and `body`.
std::string raw_request(const std::string& method, const std::string& target,
                        const std::vector<std::string>& header_lines, const std::string& body = {});

}  // namespace corvane::test
