// `corvane run` over a watched folder of 500 generated PDFs (1 to 3 text
// pages: UK invoices and HSBC statements, some with pages of terms), a
// fresh data folder each repeat, beside 500 sequential
// `mutool draw -F stext -o /dev/null` runs over the same files: wall time
// and peak resident memory of corvane, of its PDF worker and of mutool,
// medians of the repeats, and the wall-time ratio corvane / mutool.
//
//   build/release/bench/bench_run [--benchmark_repetitions=N]   (5 unless given)
//
// Needs a Secret Service on the session for the register's key (scripts/run
// and scripts/services/keyring.sh start one); each repeat works as a client
// of a temporary office and deletes its keychain entry afterwards. The
// corvane measured is the one built beside this program (CORVANE_PROGRAM).
// Peaks are the kernel's high-water marks (VmHWM) sampled every 5 ms while
// the processes run; mutool's is each run's own maximum from wait4.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "office/office.hpp"
#include "run_documents.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 500;

bench::DocumentFolder& folder() {
    static bench::DocumentFolder f("bench-run", FILES);
    return f;
}

// The kernel's high-water mark of a process's resident memory, in bytes
// (0 when it is gone).
int64_t high_water(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return 0;
}

// The children of every thread of `pid`.
std::vector<pid_t> children(pid_t pid) {
    std::vector<pid_t> found;
    const std::string tasks = fmt::format("/proc/{}/task", pid);
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
        return found;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream list(tasks + "/" + entry->d_name + "/children");
        pid_t child = 0;
        while (list >> child)
            found.push_back(child);
    }
    ::closedir(dir);
    return found;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error(fmt::format("could not start {}", args[0]));
    return pid;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Measured {
    double seconds = 0;
    int64_t main_peak = 0;
    int64_t worker_peak = 0;
};

// One `corvane run` on a fresh office client watching the folder.
Measured corvane_once(const fs::path& office) {
    const std::string id = bench::watching_client(office, folder().pdfs);
    core::keychain::ScopeGuard scope{core::keychain::Scope(id)};

    const fs::path output = office / "run.out";
    Measured m;
    std::map<pid_t, int64_t> workers;
    const auto start = Clock::now();
    const pid_t pid = spawn({CORVANE_PROGRAM, "--home", office.string(), "run"}, output);
    int status = 0;
    for (;;) {
        if (int64_t hwm = high_water(pid))
            m.main_peak = std::max(m.main_peak, hwm);
        for (pid_t child : children(pid))
            if (int64_t hwm = high_water(child))
                workers[child] = std::max(workers[child], hwm);
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& [child, peak] : workers)
        m.worker_peak = std::max(m.worker_peak, peak);
    try {
        core::keychain::delete_entry("register-key");
    } catch (const std::exception&) {
    }
    const std::string said = read_text(output);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        said.find(fmt::format("  PDFs read:         {}\n", FILES)) == std::string::npos)
        throw std::runtime_error("corvane run did not read every file:\n" + said);
    fs::remove_all(office);
    return m;
}

void BM_CorvaneRun(benchmark::State& state) {
    Measured m;
    for (auto _ : state) {
        m = corvane_once(folder().root / "office");
        state.SetIterationTime(m.seconds);
    }
    state.counters["corvane_MB"] = static_cast<double>(m.main_peak) / 1048576.0;
    state.counters["worker_MB"] = static_cast<double>(m.worker_peak) / 1048576.0;
    state.counters["pages"] = folder().pages;
}

void BM_MutoolStext(benchmark::State& state) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder().pdfs))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    int64_t peak = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const fs::path& file : files) {
            const pid_t pid =
                spawn({"/usr/bin/mutool", "draw", "-F", "stext", "-o", "/dev/null", file.string()},
                      folder().root / "mutool.out");
            int status = 0;
            rusage usage{};
            if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
                WEXITSTATUS(status) != 0)
                throw std::runtime_error("mutool failed on " + file.string());
            peak = std::max<int64_t>(peak, static_cast<int64_t>(usage.ru_maxrss) * 1024);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["mutool_MB"] = static_cast<double>(peak) / 1048576.0;
    state.counters["pages"] = folder().pages;
}

BENCHMARK(BM_CorvaneRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_MutoolStext)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> added;
    std::vector<char*> args = bench::with_repetitions(argc, argv, added);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    ::signal(SIGPIPE, SIG_IGN);
    folder();
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto c = reporter.medians.find("BM_CorvaneRun");
    const auto m = reporter.medians.find("BM_MutoolStext");
    if (c != reporter.medians.end() && m != reporter.medians.end()) {
        const double corvane = c->second.GetAdjustedRealTime();
        const double mutool = m->second.GetAdjustedRealTime();
        std::printf(
            "\n%d files, %.0f pages. Medians: corvane run %.2f s, mutool %.2f s; wall-time ratio "
            "corvane / mutool %.2f.\nPeak resident memory: corvane %.1f MB, its worker %.1f MB, "
            "mutool %.1f MB.\n",
            FILES, c->second.counters.at("pages").value, corvane, mutool, corvane / mutool,
            c->second.counters.at("corvane_MB").value, c->second.counters.at("worker_MB").value,
            m->second.counters.at("mutool_MB").value);
    }
    benchmark::Shutdown();
    return 0;
}
