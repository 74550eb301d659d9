// The window's server answering 10,000 GETs of a 50 KB page file over
// keep-alive, from one client and from 16 at once, beside cpp-httplib's
// own server (its thread pool, its writer) serving the same bytes in the
// same run. Each iteration makes all 10,000 requests, so items_per_second
// is requests per second; p99_us is the 99th percentile of one request's
// round trip. The ratio of the two servers is the cost of a thread per
// connection and of writing the answers ourselves.
//
// cpp-httplib's server closes a keep-alive connection after 5 requests by
// default, and leaves Nagle's algorithm on, so each answer (head and body
// written apart) waits about 40 ms for the client's delayed ACK. Here it
// may keep a connection for all 10,000 requests and sends at once, as
// ours does, so what is compared is the servers' own work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/raw_client.hpp"
#include "app/server.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int REQUESTS = 10'000;
constexpr const char* TOKEN = "bench-session-token";

const std::string& page() {
    static const std::string bytes = [] {
        std::string s;
        s.reserve(50'000);
        while (s.size() < 50'000)
            s += "export function line() { return 'fifty kilobytes of a page script'; }\n";
        s.resize(50'000);
        return s;
    }();
    return bytes;
}

struct Target {
    int port = 0;
    std::string request;
};

// Runs `clients` connections at once, REQUESTS in all; returns each
// request's round trip in microseconds.
std::vector<double> run(const Target& target, int clients) {
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            test::RawClient client(target.port);
            const int share = REQUESTS / clients + (c < REQUESTS % clients ? 1 : 0);
            auto& mine = times[static_cast<std::size_t>(c)];
            mine.reserve(static_cast<std::size_t>(share));
            for (int i = 0; i < share; ++i) {
                const auto start = Clock::now();
                const auto answer = client.exchange(target.request);
                if (answer.status != 200 || answer.body.size() != page().size())
                    throw std::runtime_error("unexpected answer");
                mine.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (auto& t : times)
        all.insert(all.end(), t.begin(), t.end());
    return all;
}

void measure(benchmark::State& state, const Target& target) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> all;
    for (auto _ : state) {
        auto times = run(target, clients);
        all.insert(all.end(), times.begin(), times.end());
    }
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(state.iterations() * REQUESTS);
    state.counters["p99_us"] =
        all[static_cast<std::size_t>(static_cast<double>(all.size()) * 0.99)];
    state.counters["clients"] = clients;
}

void BM_AppServer(benchmark::State& state) {
    app::Application::Parts parts;
    parts.files = {{"/page.js", app::Asset{page(), "text/javascript; charset=utf-8"}}};
    parts.session_token = TOKEN;
    auto application = std::make_shared<app::Application>(std::move(parts));
    app::AppServer server(application);
    server.start();
    const Target target{server.port(), "GET /page.js HTTP/1.1\r\nHost: " + application->host() +
                                           "\r\nCookie: corvane_session=" + TOKEN + "\r\n\r\n"};
    measure(state, target);
    server.stop();
}

void BM_HttplibDefaultServer(benchmark::State& state) {
    httplib::Server server;
    server.set_keep_alive_max_count(REQUESTS);
    server.set_tcp_nodelay(true);
    server.Get("/page.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(page(), "text/javascript; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const Target target{
        port, "GET /page.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"};
    measure(state, target);
    server.stop();
    serving.join();
}

BENCHMARK(BM_AppServer)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttplibDefaultServer)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
