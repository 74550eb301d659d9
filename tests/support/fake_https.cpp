#include "support/fake_https.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace corvane::test {

namespace {

std::string lower(std::string_view s) {
    return core::text::ascii_lower(s);
}

struct AuthorityFolder {
    TestAuthority authority;
    std::filesystem::path dir;
    ~AuthorityFolder() {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
};

AuthorityFolder make_authority() {
    AuthorityFolder folder;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-test-ca.XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("no folder for the test authority");
    folder.dir = pattern;
    core::SpawnOptions options;
    options.argv = {"/bin/bash",
                    "-c",
                    "source \"$1\" && test_ca_make_certificates \"$2\" \"$3\"",
                    "test_ca",
                    std::string(CORVANE_SOURCE_DIR) + "/scripts/lib/test_ca.sh",
                    folder.dir.string(),
                    "DNS:localhost,IP:127.0.0.1,IP:::1"};
    options.discard_stdin = true;
    auto result = core::run_process(options, std::chrono::seconds(60));
    if (!result.status.success())
        throw std::runtime_error("the test authority could not be made: " + result.err);
    folder.authority = {folder.dir / "ca.pem", folder.dir / "server.pem",
                        folder.dir / "server.key"};
    return folder;
}

std::optional<std::string> decoded_field(std::string_view text, std::string_view name) {
    for (const std::string& part : core::text::split(text, '&')) {
        std::size_t eq = part.find('=');
        std::string key = httplib::detail::decode_url(part.substr(0, eq), true);
        if (key == name)
            return eq == std::string::npos ? std::string()
                                           : httplib::detail::decode_url(part.substr(eq + 1), true);
    }
    return std::nullopt;
}

}  // namespace

const TestAuthority& test_authority() {
    static AuthorityFolder folder = make_authority();
    return folder.authority;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    std::string want = lower(name);
    for (const auto& [n, v] : headers)
        if (n == want)
            return v;
    return std::nullopt;
}

std::optional<std::string> RecordedRequest::query(std::string_view name) const {
    std::size_t q = target.find('?');
    if (q == std::string::npos)
        return std::nullopt;
    return decoded_field(std::string_view(target).substr(q + 1), name);
}

std::optional<std::string> RecordedRequest::form(std::string_view name) const {
    return decoded_field(body, name);
}

struct FakeHttps::Impl {
    Family family;
    httplib::SSLServer server;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;    // guarded by mutex
    std::map<std::pair<std::string, std::string>, Handler> prefixes;  // guarded by mutex
    std::vector<RecordedRequest> requests;                            // guarded by mutex

    // Wakes stalled and trickling replies when the fake stops.
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;  // guarded by stop_mutex

    explicit Impl(Family f)
        : family(f),
          server(test_authority().server_pem.c_str(), test_authority().server_key.c_str()) {}

    // Sleeps `d` unless the fake stops first; false when it stops.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(stop_mutex);
        return !stop_cv.wait_for(lock, d, [&] { return stopping; });
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [n, v] : req.headers) {
            if (n == "REMOTE_ADDR" || n == "REMOTE_PORT")
                continue;  // httplib's own, not sent by the client
            r.headers.emplace_back(lower(n), v);
        }
        r.body = req.body;
        Handler handler;
        {
            std::lock_guard lock(mutex);
            requests.push_back(r);
            auto it = routes.find({r.method, r.path});
            if (it != routes.end()) {
                handler = it->second;
            } else {
                std::size_t best = 0;
                for (const auto& [key, h] : prefixes)
                    if (key.first == r.method && r.path.starts_with(key.second) &&
                        key.second.size() >= best) {
                        best = key.second.size();
                        handler = h;
                    }
            }
        }
        if (!handler) {
            res.status = 404;
            res.set_content("no route", "text/plain");
            return;
        }
        Scripted s = handler(r);
        if (s.delay.count() > 0 && !pause(s.delay)) {
            res.status = 503;
            return;
        }
        res.status = s.status;
        for (const auto& [n, v] : s.headers)
            res.set_header(n, v);
        auto body = std::make_shared<std::string>(std::move(s.body));
        switch (s.shape) {
            case Scripted::Shape::whole:
                res.set_content(*body, s.content_type);
                break;
            case Scripted::Shape::trickle: {
                auto every = s.trickle_every;
                res.set_content_provider(
                    body->size(), s.content_type,
                    [this, body, every](size_t offset, size_t, httplib::DataSink& sink) {
                        if (!pause(every))
                            return false;
                        return sink.write(body->data() + offset, 1);
                    });
                break;
            }
            case Scripted::Shape::stall:
                res.set_content_provider(body->size(), s.content_type,
                                         [this](size_t, size_t, httplib::DataSink&) {
                                             std::unique_lock lock(stop_mutex);
                                             stop_cv.wait(lock, [&] { return stopping; });
                                             return false;
                                         });
                break;
            case Scripted::Shape::cut:
                res.set_content_provider(body->size(), s.content_type,
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset > 0)
                                                 return false;  // closes the connection mid-body
                                             return sink.write(body->data(), body->size() / 2);
                                         });
                break;
        }
    }
};

FakeHttps::FakeHttps(Family family) : m_impl(std::make_unique<Impl>(family)) {
    Impl& impl = *m_impl;
    if (!impl.server.is_valid())
        throw std::runtime_error("the fake HTTPS server could not load its certificate");
    auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
        impl.serve(req, res);
    };
    impl.server.Get(".*", handler);
    impl.server.Post(".*", handler);
    impl.server.Put(".*", handler);
    impl.server.Patch(".*", handler);
    impl.server.Delete(".*", handler);
    impl.server.set_keep_alive_max_count(100000);
    impl.server.set_tcp_nodelay(true);
    const char* host = family == Family::ipv4 ? "127.0.0.1" : "::1";
    int port = impl.server.bind_to_any_port(host);
    if (port <= 0)
        throw std::runtime_error(std::string("the fake HTTPS server could not listen on ") + host);
    impl.port = static_cast<std::uint16_t>(port);
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
    // stop() does nothing before the server runs, so a fake stopped at once
    // would leave its thread listening for ever.
    while (!impl.server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttps::~FakeHttps() {
    {
        std::lock_guard lock(m_impl->stop_mutex);
        m_impl->stopping = true;
    }
    m_impl->stop_cv.notify_all();
    m_impl->server.stop();
    if (m_impl->thread.joinable())
        m_impl->thread.join();
}

std::uint16_t FakeHttps::port() const {
    return m_impl->port;
}

std::string FakeHttps::base_url() const {
    return (m_impl->family == Family::ipv4 ? "https://127.0.0.1:" : "https://[::1]:") +
           std::to_string(m_impl->port);
}

std::string FakeHttps::localhost_url() const {
    return "https://localhost:" + std::to_string(m_impl->port);
}

const std::filesystem::path& FakeHttps::ca_file() const {
    return test_authority().ca_pem;
}

void FakeHttps::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[{method, path}] = std::move(handler);
}

void FakeHttps::route(const std::string& method, const std::string& path, Scripted reply) {
    route(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttps::route_prefix(const std::string& method, const std::string& prefix,
                             Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->prefixes[{method, prefix}] = std::move(handler);
}

std::vector<RecordedRequest> FakeHttps::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

void FakeHttps::clear_requests() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->requests.clear();
}

struct RecordingListener::Impl {
    int fd = -1;
    std::uint16_t port = 0;
    std::thread thread;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    int connections = 0;   // guarded by mutex
    std::string received;  // guarded by mutex
};

RecordingListener::RecordingListener() : m_impl(std::make_unique<Impl>()) {
    Impl& impl = *m_impl;
    impl.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.fd < 0)
        throw std::runtime_error("no socket for the recording listener");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(impl.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl.fd, 16) != 0 ||
        ::getsockname(impl.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(impl.fd);
        throw std::runtime_error("the recording listener could not listen");
    }
    impl.port = ntohs(addr.sin_port);
    impl.thread = std::thread([&impl] {
        std::vector<int> clients;
        while (!impl.stopping) {
            std::vector<pollfd> fds{{impl.fd, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                int c = ::accept4(impl.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    clients.push_back(c);
                    std::lock_guard lock(impl.mutex);
                    ++impl.connections;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard lock(impl.mutex);
                    impl.received.append(buf, static_cast<std::size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    std::erase(clients, fds[i].fd);
                }
            }
        }
        for (int c : clients)
            ::close(c);
    });
}

RecordingListener::~RecordingListener() {
    m_impl->stopping = true;
    if (m_impl->thread.joinable())
        m_impl->thread.join();
    ::close(m_impl->fd);
}

std::uint16_t RecordingListener::port() const {
    return m_impl->port;
}
std::string RecordingListener::url() const {
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

int RecordingListener::connections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->connections;
}

std::string RecordingListener::received() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

std::string endpoints_environment(const connectors::Endpoints& e) {
    core::json::Json j = core::json::Json::object();
    j["microsoft_authorize"] = e.microsoft_authorize;
    j["microsoft_token"] = e.microsoft_token;
    j["claude_api"] = e.claude_api;
    j["google_auth"] = e.google_auth;
    j["google_token"] = e.google_token;
    j["google_revoke"] = e.google_revoke;
    j["google_sheets"] = e.google_sheets;
    j["update_feed"] = e.update_feed;
    if (!e.microsoft_application_id.empty())
        j["microsoft_application_id"] = e.microsoft_application_id;
    if (e.extra_ca)
        j["extra_ca"] = e.extra_ca->string();
    return core::json::write(j);
}

}  // namespace corvane::test
