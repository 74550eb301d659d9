// `corvane run` over a watched folder of 500 generated PDFs (1 to 3 text
// pages: UK invoices and HSBC statements, some with pages of terms), a
// fresh data folder each round, beside 500 sequential
// `mutool draw -F stext -o /dev/null` runs over the same files, in rounds
// whose sides take turns so a change in the machine's load falls on both
// alike: wall time and peak resident memory of corvane, of its PDF worker
// and of mutool, each side's median and the rounds' ratios corvane / mutool
// (median and spread). With CORVANE_RUN_BESIDE naming another build of
// corvane (an earlier one, to measure a change), it runs as a third side.
//
//   build/release/bench/bench_run [--rounds=N]   (5 unless given)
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
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "office/office.hpp"
#include "paired.hpp"
#include "run_documents.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

constexpr int FILES = 500;
int g_rounds = 5;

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

// One `corvane run` of `program` on a fresh office client watching the
// folder.
Measured corvane_once(const std::string& program, const fs::path& office) {
    const std::string id = bench::watching_client(office, folder().pdfs);
    core::keychain::ScopeGuard scope{core::keychain::Scope(id)};

    const fs::path output = office / "run.out";
    Measured m;
    std::map<pid_t, int64_t> workers;
    const auto start = Clock::now();
    const pid_t pid = spawn({program, "--home", office.string(), "run"}, output);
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

// 500 `mutool draw -F stext` runs, one file after another: their wall
// time, and the largest peak of any of them in `peak`.
double mutool_once(int64_t& peak) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder().pdfs))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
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
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rounds of mutool, corvane and (when CORVANE_RUN_BESIDE names one)
// another build of corvane, in turns (paired.hpp's side_in_turn), so a
// change in the machine's load falls on every side alike: each side's
// median, and the medians and spreads of the rounds' ratios.
void BM_RunBesideMutool(benchmark::State& state) {
    const char* beside = std::getenv("CORVANE_RUN_BESIDE");
    std::vector<std::string> programs{CORVANE_PROGRAM};
    if (beside != nullptr && *beside != '\0')
        programs.emplace_back(beside);
    const std::size_t sides = programs.size() + 1;  // mutool first
    std::vector<std::vector<double>> seconds(sides);
    Measured last;
    int64_t mutool_peak = 0;
    for (auto _ : state) {
        for (int round = 0; round < g_rounds; ++round) {
            for (std::size_t k = 0; k < sides; ++k) {
                const std::size_t side = bench::side_in_turn(round, k, sides);
                if (side == 0) {
                    seconds[0].push_back(mutool_once(mutool_peak));
                    continue;
                }
                const Measured m = corvane_once(programs[side - 1], folder().root / "office");
                if (side == 1)
                    last = m;
                seconds[side].push_back(m.seconds);
            }
        }
        state.SetIterationTime(bench::spread_of(seconds[1]).median);
    }
    auto ratios = [&](std::size_t side, std::size_t over) {
        std::vector<double> r;
        for (std::size_t i = 0; i < seconds[side].size(); ++i)
            r.push_back(seconds[side][i] / seconds[over][i]);
        return bench::spread_of(r);
    };
    const bench::Spread mutool = bench::spread_of(seconds[0]);
    const bench::Spread corvane = bench::spread_of(seconds[1]);
    const bench::Spread ratio = ratios(1, 0);
    state.counters["mutool_s"] = mutool.median;
    state.counters["corvane_s"] = corvane.median;
    state.counters["ratio"] = ratio.median;
    state.counters["ratio_min"] = ratio.low;
    state.counters["ratio_max"] = ratio.high;
    state.counters["rounds"] = g_rounds;
    std::printf(
        "\n%d files, %d pages, %d rounds. Medians: corvane run %.2f s (%.2f-%.2f), mutool %.2f s "
        "(%.2f-%.2f).\nWall-time ratio corvane / mutool, round by round: median %.2f, middle half "
        "%.2f-%.2f, all %.2f-%.2f.\nPeak resident memory: corvane %.1f MB, its worker %.1f MB, "
        "mutool %.1f MB.\n",
        FILES, folder().pages, g_rounds, corvane.median, corvane.low, corvane.high, mutool.median,
        mutool.low, mutool.high, ratio.median, ratio.lower_quartile, ratio.upper_quartile,
        ratio.low, ratio.high, static_cast<double>(last.main_peak) / 1048576.0,
        static_cast<double>(last.worker_peak) / 1048576.0,
        static_cast<double>(mutool_peak) / 1048576.0);
    if (sides == 3) {
        const bench::Spread other = bench::spread_of(seconds[2]);
        const bench::Spread to_mutool = ratios(2, 0);
        const bench::Spread to_other = ratios(1, 2);
        std::printf(
            "The other corvane (%s): median %.2f s, ratio to mutool %.2f (%.2f-%.2f); this one / "
            "it, round by round: median %.2f, middle half %.2f-%.2f, all %.2f-%.2f.\n",
            beside, other.median, to_mutool.median, to_mutool.low, to_mutool.high, to_other.median,
            to_other.lower_quartile, to_other.upper_quartile, to_other.low, to_other.high);
    }
}
BENCHMARK(BM_RunBesideMutool)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // --rounds=N (5 unless given); the rest is the benchmark library's.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (a.starts_with("--rounds="))
            g_rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    ::signal(SIGPIPE, SIG_IGN);
    folder();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
