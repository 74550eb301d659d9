// A run from the window (run_now as a job of the window's context) beside
// `corvane run`, over the same watched folder of 500 generated PDFs, each
// repeat on fresh office clients: wall time of each, medians of the
// repeats, and the ratio window / console. The window's run must cost at
// most 1.05 times the console's: both read through the same steps, so the
// job runner and the context may add next to nothing.
//
//   build/release/bench/bench_window_run [--benchmark_repetitions=N]   (5 unless given)
//
// Needs a Secret Service on the session for the register's key (scripts/run
// and scripts/services/keyring.sh start one); each client's keychain entry
// is deleted afterwards. The corvane measured is the one built beside this
// program (CORVANE_PROGRAM); this program serves as the window's PDF worker.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/context.hpp"
#include "app/job_bodies.hpp"
#include "core/keychain.hpp"
#include "core/process.hpp"
#include "office/office.hpp"
#include "parser/worker.hpp"
#include "quilden/approval.hpp"
#include "run_documents.hpp"
#include "store/migrations.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 500;

bench::DocumentFolder& folder() {
    static bench::DocumentFolder f("bench-window-run", FILES);
    return f;
}

void forget_register_key(const std::string& id) {
    core::keychain::ScopeGuard scope{core::keychain::Scope(id)};
    try {
        core::keychain::delete_entry("register-key");
    } catch (const std::exception&) {
    }
}

// One Run now through the window's job runner on a fresh client.
double window_once(const fs::path& office_root) {
    const std::string id = bench::watching_client(office_root, folder().pdfs);
    const office::Office office(office_root);
    const office::Client client = office.client(id);
    double seconds = 0;
    core::json::Json result;
    {
        app::AppContext context(client.home(), {}, {}, client, office);
        const auto start = Clock::now();
        std::shared_ptr<const app::Job> job = context.in_use([&context](const office::Client&) {
            return context.jobs().start("run", [&context](const app::Report& report) {
                return app::run_now(context, report);
            });
        });
        job->wait_until(Clock::now() + std::chrono::minutes(30));
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (job->state() != app::JobState::done)
            throw std::runtime_error("the window's run failed: " + job->describe().dump());
        result = job->result();
        context.close();
    }
    forget_register_key(id);
    if (result["read"] != FILES)
        throw std::runtime_error("the window's run did not read every file: " + result.dump());
    fs::remove_all(office_root);
    return seconds;
}

// One `corvane run` on a fresh client.
double console_once(const fs::path& office_root) {
    const std::string id = bench::watching_client(office_root, folder().pdfs);
    core::SpawnOptions options;
    options.argv = {CORVANE_PROGRAM, "--home", office_root.string(), "run"};
    options.discard_stdin = true;
    options.pipe_stdout = true;
    options.discard_stderr = true;
    const auto start = Clock::now();
    const core::RunResult run = core::run_process(options, std::chrono::minutes(30));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    forget_register_key(id);
    if (!run.status.success() ||
        run.out.find(fmt::format("  PDFs read:         {}\n", FILES)) == std::string::npos)
        throw std::runtime_error("corvane run did not read every file:\n" + run.out);
    fs::remove_all(office_root);
    return seconds;
}

void BM_WindowRun(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(window_once(folder().root / "window"));
    state.counters["pages"] = folder().pages;
}

void BM_ConsoleRun(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(console_once(folder().root / "console"));
    state.counters["pages"] = folder().pages;
}

BENCHMARK(BM_WindowRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ConsoleRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (int code = 0; parser::serve_if_worker(argc, argv, code))
        return code;
    // As the programs do at start-up.
    store::set_send_back_waiting(quilden::send_back_waiting);
    std::vector<std::string> added;
    std::vector<char*> args = bench::with_repetitions(argc, argv, added);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    folder();
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto w = reporter.medians.find("BM_WindowRun");
    const auto c = reporter.medians.find("BM_ConsoleRun");
    int code = 0;
    if (w != reporter.medians.end() && c != reporter.medians.end()) {
        const double window = w->second.GetAdjustedRealTime();
        const double console = c->second.GetAdjustedRealTime();
        const double ratio = window / console;
        std::printf(
            "\n%d files, %.0f pages. Medians: window run %.2f s, corvane run %.2f s; ratio "
            "window / console %.3f (at most 1.05: %s).\n",
            FILES, w->second.counters.at("pages").value, window, console, ratio,
            ratio <= 1.05 ? "met" : "NOT met");
        code = ratio <= 1.05 ? 0 : 1;
    }
    benchmark::Shutdown();
    return code;
}
