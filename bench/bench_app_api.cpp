// The window's JSON interface through the real loopback server beside the
// same work called in the process, in one run, from 1 and from 16 clients:
//
// - clients: GET /api/clients for an office of 20 clients (each client's
//   database opened as it is, counted and disposed of);
// - common: a route doing only the frame's common work: the gate and the
//   client's keychain scope, the client check, the settings read afresh and
//   one short reading session on the window's database;
// - empty: the same pipeline with a route that answers {} at once, the
//   fixed cost of a request over loopback HTTP with the frame around it.
//
// items_per_second is requests per second; p99_us the 99th percentile of
// one request. After the table, the ratio of each HTTP rate to its
// in-process rate is printed (the frame and HTTP's share of the cost).
// Keychain entries are kept in the tests' in-memory store.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/clients_api.hpp"
#include "app/context.hpp"
#include "app/frame.hpp"
#include "app/raw_client.hpp"
#include "app/routes.hpp"
#include "core/keychain.hpp"
#include "office/office.hpp"
#include "store/runs.hpp"
#include "support/memory_keychain.hpp"
#include "temp_folder.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using core::json::Json;

constexpr const char* TOKEN = "bench-session-token";
constexpr int CLIENTS_IN_OFFICE = 20;

// An office of 20 clients with a few runs each, and the window's context
// and server on its first client.
class Window {
public:
    Window() {
        core::keychain::set_credential_store(std::make_shared<test::MemoryKeychain>());
        const office::Office office(m_folder.path());
        for (int i = 0; i < CLIENTS_IN_OFFICE; ++i) {
            const office::Client client = office.add("Client " + std::to_string(i + 1));
            store::SessionFactory sessions = client.sessions();
            store::runs::start(sessions, store::RunKind::run);
            sessions.dispose();
        }
        const office::Client active = office.active();
        m_id = *active.id();
        m_context = std::make_unique<app::AppContext>(active.home(), app::MakeDrawer(),
                                                      app::MakeReader(), active, office);
        app::Application::Parts parts;
        parts.routes = app::routes(*m_context);
        parts.routes.push_back(app::route(
            "GET", "/api/bench/common", [this](const app::Request&, const core::RegexMatch&) {
                return app::answer_mapped(false, [this] { return common(); });
            }));
        parts.routes.push_back(
            app::route("GET", "/api/bench/empty", [](const app::Request&, const core::RegexMatch&) {
                return app::json_response(Json::object());
            }));
        parts.around = app::around(*m_context);
        parts.client_check = app::client_guard(*m_context);
        parts.session_token = TOKEN;
        m_application = std::make_shared<app::Application>(std::move(parts));
        m_server = std::make_unique<app::AppServer>(m_application);
        m_server->start();
    }
    ~Window() {
        m_server->stop();
        m_context->close();
    }

    // The common route's work: the settings and one short session.
    app::Response common() {
        const core::AppConfig config = m_context->config();
        store::Session session = m_context->sessions().reading();
        const int64_t runs = store::count_rows(session, "runs");
        return app::json_response(Json{{"runs", runs}, {"inboxes", config.inboxes.size()}});
    }

    app::AppContext& context() { return *m_context; }
    int port() const { return m_server->port(); }
    std::string request(const std::string& path) const {
        return "GET " + path + " HTTP/1.1\r\nHost: " + m_application->host() +
               "\r\nCookie: corvane_session=" + TOKEN + "\r\nX-Brimtol-Client: " + m_id +
               "\r\n\r\n";
    }

private:
    bench::TempFolder m_folder;
    std::string m_id;
    std::unique_ptr<app::AppContext> m_context;
    std::shared_ptr<app::Application> m_application;
    std::unique_ptr<app::AppServer> m_server;
};

Window& window() {
    static Window w;
    return w;
}

// Requests per second of each benchmark, by name, for the ratios.
std::map<std::string, double>& rates() {
    static std::map<std::string, double> r;
    return r;
}

// Runs `one` `total` times spread over `clients` threads (each thread given
// its own `make_worker()`); returns each call's time in microseconds.
template <typename MakeWorker>
std::vector<double> spread(int clients, int total, MakeWorker make_worker) {
    std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            auto one = make_worker();
            const int share = total / clients + (c < total % clients ? 1 : 0);
            auto& mine = times[static_cast<std::size_t>(c)];
            for (int i = 0; i < share; ++i) {
                const auto start = Clock::now();
                one();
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

template <typename MakeWorker>
void measure(benchmark::State& state, const std::string& name, int total, MakeWorker make_worker) {
    const int clients = static_cast<int>(state.range(0));
    std::vector<double> all;
    const auto began = Clock::now();
    for (auto _ : state) {
        auto times = spread(clients, total, make_worker);
        all.insert(all.end(), times.begin(), times.end());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::sort(all.begin(), all.end());
    state.SetItemsProcessed(state.iterations() * total);
    state.counters["p99_us"] =
        all[static_cast<std::size_t>(static_cast<double>(all.size()) * 0.99)];
    rates()[name + "/" + std::to_string(clients)] =
        static_cast<double>(state.iterations() * total) / seconds;
}

// One HTTP client on a keep-alive connection asking for `path`.
auto over_http(const std::string& path) {
    return [path] {
        auto client = std::make_shared<test::RawClient>(window().port());
        const std::string request = window().request(path);
        return [client, request] {
            const test::RawAnswer answer = client->exchange(request);
            if (answer.status != 200)
                throw std::runtime_error("unexpected answer " + answer.body);
        };
    };
}

constexpr int CLIENTS_REQUESTS = 300;
constexpr int COMMON_REQUESTS = 5000;

void BM_ClientsHttp(benchmark::State& state) {
    measure(state, "clients http", CLIENTS_REQUESTS, over_http("/api/clients"));
}

void BM_ClientsInProcess(benchmark::State& state) {
    measure(state, "clients in-process", CLIENTS_REQUESTS, [] {
        return [] {
            window().context().in_use([](const office::Client&) {
                benchmark::DoNotOptimize(app::clients_page(window().context()));
            });
        };
    });
}

void BM_CommonHttp(benchmark::State& state) {
    measure(state, "common http", COMMON_REQUESTS, over_http("/api/bench/common"));
}

// The same pipeline answering at once: what HTTP and the frame cost alone.
void BM_EmptyHttp(benchmark::State& state) {
    measure(state, "empty http", COMMON_REQUESTS, over_http("/api/bench/empty"));
}

void BM_CommonInProcess(benchmark::State& state) {
    measure(state, "common in-process", COMMON_REQUESTS, [] {
        return [] {
            window().context().in_use(
                [](const office::Client&) { benchmark::DoNotOptimize(window().common()); });
        };
    });
}

#define ARGS ->Arg(1)->Arg(16)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ClientsHttp) ARGS;
BENCHMARK(BM_ClientsInProcess) ARGS;
BENCHMARK(BM_CommonHttp) ARGS;
BENCHMARK(BM_CommonInProcess) ARGS;
BENCHMARK(BM_EmptyHttp) ARGS;
#undef ARGS

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* work : {"clients", "common"}) {
        for (const char* clients : {"1", "16"}) {
            const auto http = rates().find(std::string(work) + " http/" + clients);
            const auto local = rates().find(std::string(work) + " in-process/" + clients);
            if (http == rates().end() || local == rates().end())
                continue;
            std::printf("%s, %s client(s): in-process %.0f/s, HTTP %.0f/s, cost ratio %.2fx\n",
                        work, clients, local->second, http->second, local->second / http->second);
        }
    }
    const auto empty = rates().find("empty http/1");
    if (empty != rates().end())
        std::printf("one request's fixed cost over HTTP with the frame: %.0f us\n",
                    1e6 / empty->second);
    return 0;
}
