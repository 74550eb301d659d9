// The loopback server's HTTP engine on cpp-httplib.
#include "app/server_engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "core/mutex.hpp"

namespace corvane::app {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto IO_WAIT = std::chrono::seconds(10);           // one read or write stalling
constexpr auto KEEP_ALIVE = std::chrono::seconds(5);         // an idle connection
constexpr auto STOP_CHECK = std::chrono::milliseconds(100);  // how soon stop() is noticed

// One accepted connection as cpp-httplib reads it. Reads are buffered;
// writes are passed through until this server has written its own answer
// to the request, after which cpp-httplib's own answer is swallowed.
class Connection final : public httplib::Stream {
public:
    Connection(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}

    bool is_readable() const override { return m_begin < m_end || wait(POLLIN, IO_WAIT); }
    bool is_writable() const override { return wait(POLLOUT, IO_WAIT); }

    ssize_t read(char* ptr, size_t size) override {
        if (m_begin == m_end && !fill(IO_WAIT))
            return -1;
        const std::size_t n = std::min(size, m_end - m_begin);
        std::copy_n(m_buffer.data() + m_begin, n, ptr);
        m_begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (m_answered)
            return static_cast<ssize_t>(size);
        return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return m_fd; }

    // Waits for the next request to begin; false when the connection went
    // idle for KEEP_ALIVE, was closed, or the server is stopping.
    bool next_request() {
        m_answered = false;
        m_close = false;
        return m_begin < m_end || fill(KEEP_ALIVE);
    }

    std::string read_exact(std::size_t length) {
        std::string body;
        body.reserve(length);
        while (body.size() < length) {
            if (m_begin == m_end && !fill(IO_WAIT))
                throw BadRequest(UNREADABLE);
            const std::size_t n = std::min(length - body.size(), m_end - m_begin);
            body.append(m_buffer.data() + m_begin, n);
            m_begin += n;
        }
        return body;
    }

    void answer(const std::string& bytes) {
        send_all(bytes.data(), bytes.size());
        m_answered = true;
    }
    bool answered() const { return m_answered; }
    // The connection ends after this answer.
    void close_after() { m_close = true; }
    bool closing() const { return m_close; }

private:
    bool wait(short events, Clock::duration limit) const {
        const auto deadline = Clock::now() + limit;
        while (!m_stopping.load()) {
            pollfd p{m_fd, events, 0};
            const int rc = ::poll(&p, 1, static_cast<int>(STOP_CHECK.count()));
            if (rc > 0)
                return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (rc < 0 && errno != EINTR)
                return false;
            if (Clock::now() >= deadline)
                return false;
        }
        return false;
    }

    bool fill(Clock::duration limit) {
        if (!wait(POLLIN, limit))
            return false;
        ssize_t n;
        do {
            n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        m_begin = 0;
        m_end = static_cast<std::size_t>(n);
        return true;
    }

    bool send_all(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, IO_WAIT))
                    continue;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    int m_fd;
    const std::atomic<bool>& m_stopping;
    std::array<char, 16384> m_buffer{};
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_answered = false;
    bool m_close = false;
};

thread_local Connection* t_connection = nullptr;

// The connections handed to threads and not yet ended, so that stop() can
// wait for them: the handlers use what the window owns, which goes once
// the server has stopped.
class Connections {
public:
    void began() {
        core::MutexLock lock(m_mutex);
        ++m_open;
    }
    void ended() {
        {
            core::MutexLock lock(m_mutex);
            --m_open;
        }
        m_changed.notify_all();
    }
    void wait_for_none() {
        core::MutexLock lock(m_mutex);
        while (m_open > 0)
            lock.wait(m_changed);
    }

private:
    core::Mutex m_mutex;
    std::condition_variable m_changed;
    int m_open GUARDED_BY(m_mutex) = 0;
};

void name_thread(const char* name) {
    pthread_setname_np(pthread_self(), name);
}

// cpp-httplib accepts connections and reads each request's line and
// headers; everything after that is ours: the connection loop, the body
// (read only for a matched route, with our own Content-Length rules) and
// the answer's bytes, so its header order, its compression and its own
// headers never reach the wire.
class Engine final : public httplib::Server, public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(std::shared_ptr<Application> application)
        : m_application(std::move(application)) {
        set_address_family(AF_INET);
        set_tcp_nodelay(true);
        // Not cpp-httplib's default: SO_REUSEPORT would let another program
        // of the same user listen on our port beside us.
        set_socket_options([](socket_t sock) { ::fcntl(sock, F_SETFD, FD_CLOEXEC); });
        set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            serve(request);
            return HandlerResponse::Handled;
        });
        // Requests cpp-httplib refuses before routing (a request line or
        // header it cannot parse, a malformed Range).
        set_error_handler(HandlerWithResponse(
            [this](const httplib::Request& request, httplib::Response& response) {
                Connection* connection = t_connection;
                if (connection == nullptr || connection->answered())
                    return HandlerResponse::Unhandled;
                if (response.status == 416) {
                    serve(request);
                } else {
                    connection->close_after();
                    connection->answer(write_answer(error_response(400, UNREADABLE), false, true));
                }
                return HandlerResponse::Handled;
            }));
        new_task_queue = [this] { return new ThreadPerConnection(weak_from_this()); };
    }

    // cpp-httplib listens with a backlog of 5, so a burst of connections
    // (a page loading its files, many requests at once) would wait for
    // SYN retries; listening again only widens the queue.
    void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }

    // Waits until every connection has ended: an idle one notices the stop
    // within STOP_CHECK, one being answered ends after its answer.
    void wait_for_connections() { m_connections.wait_for_none(); }

    // Closes the listening socket, which ends the serving loop whether or
    // not it has begun; idle connections notice within STOP_CHECK.
    void close_listener() {
        m_stopping = true;
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }

private:
    // Each connection on a thread of its own; the thread keeps the engine
    // (and with it the application) alive until it ends.
    class ThreadPerConnection final : public httplib::TaskQueue {
    public:
        explicit ThreadPerConnection(std::weak_ptr<Engine> engine) : m_engine(std::move(engine)) {}
        void enqueue(std::function<void()> fn) override {
            auto keep = m_engine.lock();
            Connections& connections = keep->m_connections;
            connections.began();
            try {
                std::thread([keep = std::move(keep), fn = std::move(fn)] {
                    name_thread("corvane-request");
                    struct Ended {
                        Connections& connections;
                        ~Ended() { connections.ended(); }
                    } ended{keep->m_connections};
                    fn();
                }).detach();
            } catch (const std::system_error&) {
                connections.ended();
                fn();  // no thread to be had: answer on the serving thread
            }
        }
        void shutdown() override {}

    private:
        std::weak_ptr<Engine> m_engine;
    };

    bool process_and_close_socket(socket_t sock) override {
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        const int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            Connection connection(sock, m_stopping);
            t_connection = &connection;
            while (connection.next_request()) {
                bool closed = false;
                const bool ok = process_request(connection, false, closed, nullptr);
                if (!ok || closed || connection.closing() || m_stopping)
                    break;
            }
            t_connection = nullptr;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    void serve(const httplib::Request& request) {
        Connection* connection = t_connection;
        if (connection == nullptr)
            return;
        Headers headers;
        for (const auto& [name, value] : request.headers) {
            // cpp-httplib adds these of its own; they are not the client's.
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT")
                headers.add(name, value);
        }
        Answered answered = answer_read_request(
            *m_application, request.method, request.target, request.version, std::move(headers),
            [connection](std::size_t length) { return connection->read_exact(length); });
        if (answered.close)
            connection->close_after();
        connection->answer(answered.bytes);
    }

    std::shared_ptr<Application> m_application;
    std::atomic<bool> m_stopping{false};
    Connections m_connections;
};

}  // namespace

// What the server's side holds of an engine; connections' threads hold the
// engine too, until each ends.
struct ServerEngine {
    std::shared_ptr<Engine> engine;
};

}  // namespace corvane::app

using corvane::app::ServerEngine;

ServerEngine* corvane_server_open(const std::shared_ptr<corvane::app::Application>& application,
                                  int& port) {
    if (!application)
        throw std::invalid_argument("the server needs an application");
    auto held = std::make_unique<ServerEngine>();
    held->engine = std::make_shared<corvane::app::Engine>(application);
    const int bound = held->engine->bind_to_any_port("127.0.0.1", AI_NUMERICHOST);
    if (bound <= 0)
        throw std::system_error(errno ? errno : EADDRNOTAVAIL, std::generic_category(),
                                "The app's server could not listen on 127.0.0.1");
    held->engine->widen_backlog();
    port = bound;
    return held.release();
}

void corvane_server_serve(ServerEngine* engine) {
    engine->engine->listen_after_bind();
}

void corvane_server_close(ServerEngine* engine) noexcept {
    engine->engine->close_listener();
}

void corvane_server_drain(ServerEngine* engine) noexcept {
    engine->engine->wait_for_connections();
}

void corvane_server_release(ServerEngine* engine) noexcept {
    delete engine;
}
