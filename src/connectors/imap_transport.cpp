// The platform's IMAP transport: a TCP socket with TLS from OpenSSL through
// memory BIOs, so every byte on the wire passes through our own send (with
// MSG_NOSIGNAL) and poll (with a deadline).

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "connectors/imap.hpp"
#include "core/files.hpp"
#include "core/openssl.hpp"

namespace corvane::connectors {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = ImapTransport::Deadline;

using Bio = std::unique_ptr<BIO, core::openssl::Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const std::string& reason) {
    throw std::runtime_error(reason);
}

int ms_left(Deadline deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; fails with "timed out" at the
// deadline.
void wait_for(int fd, short events, Deadline deadline) {
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0)
            fail("timed out");
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, left);
        if (r > 0)
            return;  // errors and hang-ups show up in the next read or write
        if (r == 0)
            fail("timed out");
        if (errno != EINTR)
            fail(std::strerror(errno));
    }
}

bool is_ip_literal(const std::string& host) {
    in6_addr buffer{};
    return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

core::FileDescriptor connect_any(const std::string& host, int port, Deadline deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    auto service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    std::string last = "no address was found";
    // Every address is tried: a host with an IPv6 address that does not
    // answer may still be reached over IPv4.
    for (auto* a = found; a; a = a->ai_next) {
        core::FileDescriptor fd(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (!fd) {
            last = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = std::strerror(errno);
                continue;
            }
            try {
                wait_for(fd.get(), POLLOUT, deadline);
            } catch (const std::runtime_error& e) {
                last = e.what();
                continue;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                last = std::strerror(err ? err : errno);
                continue;
            }
        }
        return fd;
    }
    fail(last);
}

class TlsContext {
public:
    explicit TlsContext(const std::string& ca_file) {
        m_ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!m_ctx)
            fail(core::openssl::last_error("TLS could not be set up"));
        SSL_CTX_set_min_proto_version(m_ctx.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(m_ctx.get(), SSL_VERIFY_PEER, nullptr);
        int ok = ca_file.empty()
                     ? SSL_CTX_set_default_verify_paths(m_ctx.get())
                     : SSL_CTX_load_verify_locations(m_ctx.get(), ca_file.c_str(), nullptr);
        if (ok != 1)
            fail(core::openssl::last_error("the trusted certificates could not be loaded"));
    }
    SSL_CTX* get() const { return m_ctx.get(); }

private:
    core::openssl::SslCtx m_ctx;
};

class SocketTransport final : public ImapTransport {
public:
    SocketTransport(std::shared_ptr<const TlsContext> tls, const TransportTarget& target)
        : m_tls(std::move(tls)), m_host(target.host) {
        auto deadline = Clock::now() + target.timeout;
        m_fd = connect_any(target.host, target.port, deadline);
        if (target.implicit_tls)
            handshake(deadline);
    }

    std::size_t read(char* buffer, std::size_t size, Deadline deadline) override {
        if (m_failed)
            fail("the connection failed");
        if (!m_ssl)
            return read_socket(buffer, size, deadline);
        for (;;) {
            std::size_t n = 0;
            ERR_clear_error();
            int r = SSL_read_ex(m_ssl.get(), buffer, size, &n);
            if (r == 1)
                return n;
            int err = SSL_get_error(m_ssl.get(), r);
            if (err == SSL_ERROR_ZERO_RETURN)
                return 0;
            if (err != SSL_ERROR_WANT_READ)
                fail(core::openssl::last_error("the TLS connection failed"));
            flush(deadline);
            if (!pull(deadline))
                return 0;
        }
    }

    void write(std::string_view data, Deadline deadline) override {
        if (m_failed)
            fail("the connection failed");
        if (!m_ssl) {
            send_all(data, deadline);
            return;
        }
        while (!data.empty()) {
            std::size_t n = 0;
            ERR_clear_error();
            if (SSL_write_ex(m_ssl.get(), data.data(), data.size(), &n) != 1)
                fail(core::openssl::last_error("the TLS connection failed"));
            data.remove_prefix(n);
            flush(deadline);
        }
    }

    void start_tls(Deadline deadline) override {
        char c;
        ssize_t r = ::recv(m_fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0)
            fail("the server sent data before the encryption began");
        try {
            handshake(deadline);
        } catch (...) {
            m_failed = true;  // never fall back to plain
            throw;
        }
    }

    void shutdown() noexcept override {
        if (m_fd)
            ::shutdown(m_fd.get(), SHUT_RDWR);
        m_ssl.reset();
        m_fd.reset();
    }

private:
    void handshake(Deadline deadline) {
        core::openssl::Ssl ssl(SSL_new(m_tls->get()));
        if (!ssl)
            fail(core::openssl::last_error("TLS could not be set up"));
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (!in || !out) {
            BIO_free(in);
            BIO_free(out);
            fail("TLS could not be set up");
        }
        SSL_set_bio(ssl.get(), in, out);  // owned by ssl from here
        m_in = in;
        m_out = out;
        if (is_ip_literal(m_host)) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), m_host.c_str()) != 1)
                fail("the server's address could not be checked");
        } else {
            SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl.get(), m_host.c_str()) != 1 ||
                SSL_set_tlsext_host_name(ssl.get(), m_host.c_str()) != 1)
                fail("the server's name could not be checked");
        }
        SSL_set_connect_state(ssl.get());
        m_ssl = std::move(ssl);
        for (;;) {
            ERR_clear_error();
            int r = SSL_do_handshake(m_ssl.get());
            if (r == 1)
                break;
            int err = SSL_get_error(m_ssl.get(), r);
            if (err != SSL_ERROR_WANT_READ) {
                long verify = SSL_get_verify_result(m_ssl.get());
                std::string reason = verify != X509_V_OK
                                         ? fmt::format("certificate verify failed: {}",
                                                       X509_verify_cert_error_string(verify))
                                         : core::openssl::last_error("the TLS handshake failed");
                flush_quietly(deadline);
                m_ssl.reset();
                fail(reason);
            }
            flush(deadline);
            if (!pull(deadline)) {
                m_ssl.reset();
                fail("the server closed the connection during the TLS handshake");
            }
        }
        flush(deadline);
        // Checked again although SSL_VERIFY_PEER already stops the handshake:
        // nothing here may go on with an unverified peer.
        if (SSL_get0_peer_certificate(m_ssl.get()) == nullptr ||
            SSL_get_verify_result(m_ssl.get()) != X509_V_OK) {
            m_ssl.reset();
            fail("certificate verify failed");
        }
    }

    // Sends what TLS has written.
    void flush(Deadline deadline) {
        char buffer[16384];
        for (;;) {
            int n = BIO_read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return;
            send_all(std::string_view(buffer, static_cast<std::size_t>(n)), deadline);
        }
    }
    void flush_quietly(Deadline deadline) noexcept {
        try {
            flush(deadline);
        } catch (...) {
        }
    }

    // Feeds bytes from the socket to TLS; false when the server closed.
    bool pull(Deadline deadline) {
        char buffer[16384];
        std::size_t n = read_socket(buffer, sizeof buffer, deadline);
        if (n == 0)
            return false;
        BIO_write(m_in, buffer, static_cast<int>(n));
        return true;
    }

    std::size_t read_socket(char* buffer, std::size_t size, Deadline deadline) {
        for (;;) {
            ssize_t r = ::recv(m_fd.get(), buffer, size, 0);
            if (r >= 0)
                return static_cast<std::size_t>(r);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                fail(std::strerror(errno));
            wait_for(m_fd.get(), POLLIN, deadline);
        }
    }

    void send_all(std::string_view data, Deadline deadline) {
        while (!data.empty()) {
            ssize_t r = ::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (r > 0) {
                data.remove_prefix(static_cast<std::size_t>(r));
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                fail(std::strerror(errno));
            wait_for(m_fd.get(), POLLOUT, deadline);
        }
    }

    std::shared_ptr<const TlsContext> m_tls;
    std::string m_host;
    core::FileDescriptor m_fd;
    core::openssl::Ssl m_ssl;
    BIO* m_in = nullptr;   // owned by m_ssl
    BIO* m_out = nullptr;  // owned by m_ssl
    bool m_failed = false;
};

ClientMaker maker_for(const std::string& ca_file) {
    // One context (and trust store) for the connections this maker makes;
    // it is only read after this, so copies of the maker may share it.
    auto tls = std::make_shared<const TlsContext>(ca_file);
    return [tls](const TransportTarget& target) {
        return std::unique_ptr<ImapTransport>(std::make_unique<SocketTransport>(tls, target));
    };
}

}  // namespace

ClientMaker system_client() {
    return maker_for({});
}

ClientMaker client_trusting(const std::string& ca_file) {
    if (ca_file.empty())
        throw std::invalid_argument("client_trusting needs a certificate file");
    return maker_for(ca_file);
}

}  // namespace corvane::connectors
