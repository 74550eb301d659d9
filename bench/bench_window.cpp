// The window program on a virtual X server, beside a minimal WebKitGTK
// program of the tests (corvane_webkit_pages) loading the same start page
// from a plain local server, in one run:
//   - launch to the first drawn page: from starting the program to its
//     start page loaded (Veltrane logs it; the minimal program prints it);
//   - the peak resident memory of each program and of the engine's
//     processes it started, with 10,000 documents in Veltrane's data
//     folder.
// The counters give the times (ms) and the peaks (MiB); `ratio` is
// Veltrane's time over the minimal program's (aim: at most 1.5).
//
//   build/release/bench/bench_window [--benchmark_repetitions=N]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "app/assets.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/home.hpp"
#include "core/process.hpp"
#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/tables.hpp"
#include "support/x_display.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int DOCUMENTS = 10'000;
constexpr auto WAIT = 120s;

// The peak resident memory (VmHWM, KiB) of `pid` alone, and of it with
// every process below it.
struct Peak {
    long own = 0;
    long with_children = 0;
};

// A number field of /proc/PID/status ("VmHWM:", "PPid:"), 0 when absent.
long status_field(int pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    return 0;
}

long high_water(int pid) {
    return status_field(pid, "VmHWM:");
}

int parent_of(int pid) {
    return static_cast<int>(status_field(pid, "PPid:"));
}

Peak peak_of(int pid) {
    Peak peak;
    peak.own = high_water(pid);
    peak.with_children = peak.own;
    std::vector<int> below{pid};
    for (std::size_t i = 0; i < below.size(); ++i)
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const int child = std::stoi(name);
            if (parent_of(child) == below[i]) {
                below.push_back(child);
                peak.with_children += high_water(child);
            }
        }
    return peak;
}

std::map<std::string, std::optional<std::string>> engine_env(const corvane::test::VirtualDisplay& x,
                                                             const fs::path& user) {
    return {{"DISPLAY", x.name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"HOME", user.string()},
            {"XDG_RUNTIME_DIR", user.string()},
            {"NO_AT_BRIDGE", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"}};
}

// A data folder holding DOCUMENTS collected files.
void fill(const corvane::core::Home& home) {
    home.ensure();
    corvane::store::SessionFactory sessions =
        corvane::store::open_database(corvane::core::AppConfig{}, home);
    {
        corvane::store::Session s = sessions();
        for (int i = 0; i < DOCUMENTS; ++i) {
            const std::string hash =
                fmt::format("{:064x}", static_cast<unsigned long long>(i) * 2654435761U);
            corvane::store::Attachment a;
            a.source = corvane::store::Source::folder;
            a.filename = fmt::format("invoice-{:05}.pdf", i);
            a.stored_path = fmt::format("attachments/2026/{}/{}.pdf", hash.substr(0, 2), hash);
            a.sha256 = hash;
            a.size = 20'000 + i;
            a.status = corvane::store::AttachmentStatus::fetched;
            s.insert(a);
        }
        s.commit();
    }
    sessions.dispose();
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void window_program(benchmark::State& state) {
    corvane::test::VirtualDisplay x;
    if (!x.ready()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    corvane::bench::TempFolder folder;
    const fs::path user = folder.path() / "user";
    fs::create_directories(user);
    fs::permissions(user, fs::perms::owner_all);
    const corvane::core::Home home(folder.path() / "home");
    fill(home);
    // The same start page, served plainly.
    const corvane::app::Assets files = corvane::app::load_assets();
    httplib::Server plain;
    plain.Get(".*", [&files](const httplib::Request& request, httplib::Response& response) {
        const auto found = files.find(request.path);
        if (found == files.end()) {
            response.status = 404;
            return;
        }
        response.set_content(found->second.body, found->second.content_type.c_str());
    });
    const int port = plain.bind_to_any_port("127.0.0.1");
    std::thread serving([&plain] { plain.listen_after_bind(); });
    const std::string address = fmt::format("http://127.0.0.1:{}/", port);

    double ours_ms = 0;
    double minimal_ms = 0;
    Peak ours_peak;
    Peak minimal_peak;
    for (auto _ : state) {
        // Veltrane: started, until its log says the first page was drawn.
        fs::remove_all(home.logs_dir());
        corvane::core::SpawnOptions options;
        options.argv = {CORVANE_VELTRANE};
        options.env = engine_env(x, user);
        options.env["CORVANE_HOME"] = home.root().string();
        options.discard_stdin = true;
        options.discard_stdout = true;
        options.discard_stderr = true;
        auto started = Clock::now();
        corvane::core::Child window(options);
        std::optional<Clock::time_point> drawn;
        while (!drawn && Clock::now() - started < WAIT) {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(home.logs_dir(), error))
                if (text_of(entry.path()).find("The window's first page was drawn") !=
                    std::string::npos)
                    drawn = Clock::now();
            if (!drawn)
                std::this_thread::sleep_for(2ms);
        }
        if (!drawn) {
            state.SkipWithError("Veltrane drew no page");
            break;
        }
        ours_ms = std::chrono::duration<double, std::milli>(*drawn - started).count();
        std::this_thread::sleep_for(2s);  // the pages' first requests answered
        ours_peak = peak_of(window.pid());
        window.terminate(30s);

        // The minimal program: started, until it prints its first load.
        corvane::core::SpawnOptions minimal;
        minimal.argv = {CORVANE_WEBKIT_PAGES, address, "never", "120"};
        minimal.env = engine_env(x, user);
        minimal.discard_stdin = true;
        minimal.pipe_stdout = true;
        minimal.discard_stderr = true;
        started = Clock::now();
        corvane::core::Child plain_window(minimal);
        std::string out;
        char buffer[512];
        while (out.find("loaded ") == std::string::npos) {
            const ssize_t got = ::read(plain_window.stdout_fd().get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        minimal_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        std::this_thread::sleep_for(2s);
        minimal_peak = peak_of(plain_window.pid());
        plain_window.terminate(30s);
        state.SetIterationTime(ours_ms / 1000.0);
    }
    plain.stop();
    serving.join();
    state.counters["veltrane_ms"] = ours_ms;
    state.counters["minimal_ms"] = minimal_ms;
    state.counters["ratio"] = minimal_ms > 0 ? ours_ms / minimal_ms : 0;
    state.counters["veltrane_MiB"] = static_cast<double>(ours_peak.own) / 1024.0;
    state.counters["veltrane_all_MiB"] = static_cast<double>(ours_peak.with_children) / 1024.0;
    state.counters["minimal_MiB"] = static_cast<double>(minimal_peak.own) / 1024.0;
    state.counters["minimal_all_MiB"] = static_cast<double>(minimal_peak.with_children) / 1024.0;
}

}  // namespace

BENCHMARK(window_program)
    ->Name("window/launch_to_first_page_10000_documents")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
