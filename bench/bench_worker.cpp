// The PDF worker's costs: starting a child until it is ready, and reading
// the same text file of one, three and ten pages in the process and
// through a kept worker, side by side in rounds, so the protocol's share
// per job can be read off (aim: under 10% of the in-process time). Beside
// the times, callgrind's count of the instructions a job costs the parent
// (needs valgrind), which no scheduling moves.
//
//   build/bench/bench/bench_worker --benchmark_counters_tabular=true
//
// The program is worker-capable itself, like both programs.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/process.hpp"
#include "paired.hpp"
#include "parser/pdf.hpp"
#include "parser/reply_codec.hpp"
#include "parser/worker.hpp"
#include "support/pdf_builder.hpp"

namespace {

using namespace corvane;

constexpr int ROUNDS = 21;
constexpr std::chrono::milliseconds SLICE{100};

// Pages of 40 invoice-like lines each.
test::PdfBuilder lines(int pages) {
    test::PdfBuilder builder;
    for (int p = 1; p <= pages; ++p) {
        builder.page();
        for (int line = 0; line < 40; ++line) {
            builder.text(56, 60 + line * 18,
                         fmt::format("Page {} line {}: 12 widgets at 4.50 each, total 54.00 GBP", p,
                                     line + 1));
        }
    }
    return builder;
}

struct Files {
    std::filesystem::path dir;
    std::string one_page;
    std::string three_pages;
    std::string ten_pages;

    Files() {
        dir = std::filesystem::temp_directory_path() / fmt::format("bench-worker-{}", ::getpid());
        std::filesystem::create_directories(dir);
        test::PdfBuilder one;
        one.page().text(72, 72, "A single page with a line of text on it");
        one_page = (dir / "one.pdf").string();
        one.save(one_page);
        three_pages = (dir / "three.pdf").string();
        lines(3).save(three_pages);
        ten_pages = (dir / "ten.pdf").string();
        lines(10).save(ten_pages);
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Files& files() {
    static Files f;
    return f;
}

parser::ParseRequest request_for(const std::string& path) {
    parser::ParseRequest request;
    request.path = path;
    request.sha256 = std::string(64, 'a');
    return request;
}

void BM_WorkerStartUp(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().one_page);
    for (auto _ : state) {
        parser::ParserWorker worker;
        parser::ParseOutcome outcome = worker.parse(request);
        if (outcome.status != "parsed")
            state.SkipWithError(outcome.error.value_or("not parsed").c_str());
        worker.close();
    }
}
BENCHMARK(BM_WorkerStartUp)->Unit(benchmark::kMillisecond);

double cpu_seconds(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A process's minor page faults so far (the tenth field of its stat).
double minor_faults(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // from the third field
    std::string field;
    for (int i = 3; i <= 10; ++i)
        fields >> field;
    return std::stod(field);
}

// Each size in the process and through a kept worker, side by side in
// rounds (paired.hpp): the ratio is the worker's cost per job over the
// process's. The worker's side also gives what its job costs each
// process in CPU time: the parent (all its threads) and the child.
void paired(benchmark::State& state, const std::string& path, int pages) {
    const parser::ParseRequest request = request_for(path);
    parser::ParserWorker worker;
    worker.parse(request);  // started outside the timing: a pass keeps its worker
    bench::PairedRounds rounds;
    for (auto _ : state) {
        rounds = bench::run_paired(
            [&] {
                parser::ParseOutcome outcome = parser::parse_pdf(request);
                benchmark::DoNotOptimize(outcome);
            },
            [&] {
                parser::ParseOutcome outcome = worker.parse(request);
                if (outcome.status != "parsed")
                    state.SkipWithError(outcome.error.value_or("not parsed").c_str());
                benchmark::DoNotOptimize(outcome);
            },
            ROUNDS, SLICE);
    }
    bench::report_paired(state, rounds, "in_process", "worker");
    state.counters["pages"] = pages;

    // Where the worker's time goes besides the reading: CPU time per job
    // of the parent (all its threads) and of the child, and the pages of
    // memory each side faults in per job (a heap handed back between jobs
    // shows here).
    clockid_t child_clock{};
    const std::optional<int> child = worker.child_pid();
    if (!child || ::clock_getcpuclockid(*child, &child_clock) != 0)
        return;
    constexpr int JOBS = 20;
    const double in_faults = minor_faults(::getpid());
    for (int i = 0; i < JOBS; ++i)
        benchmark::DoNotOptimize(parser::parse_pdf(request));
    state.counters["in_process_faults"] = (minor_faults(::getpid()) - in_faults) / JOBS;
    const double parent_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double child_cpu = cpu_seconds(child_clock);
    const double child_faults = minor_faults(*child);
    const double parent_faults = minor_faults(::getpid());
    for (int i = 0; i < JOBS; ++i)
        benchmark::DoNotOptimize(worker.parse(request));
    state.counters["parent_faults"] = (minor_faults(::getpid()) - parent_faults) / JOBS;
    state.counters["parent_cpu_ms"] =
        (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - parent_cpu) * 1000 / JOBS;
    state.counters["child_cpu_ms"] = (cpu_seconds(child_clock) - child_cpu) * 1000 / JOBS;
    state.counters["child_faults"] = (minor_faults(*child) - child_faults) / JOBS;
}

void BM_OnePage(benchmark::State& state) {
    paired(state, files().one_page, 1);
}
void BM_ThreePages(benchmark::State& state) {
    paired(state, files().three_pages, 3);
}
void BM_TenPages(benchmark::State& state) {
    paired(state, files().ten_pages, 10);
}
BENCHMARK(BM_OnePage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreePages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TenPages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// What does not depend on scheduling: the instructions one job costs the
// parent, counted by callgrind, through a kept worker (the child is not
// followed: it runs natively) beside the whole job in the process. Each
// count is a run of this program under valgrind (COUNT_MODE below).
[[gnu::noinline]] void counted_jobs(const std::function<void()>& job, int jobs) {
    for (int i = 0; i < jobs; ++i)
        job();
}

constexpr std::string_view COUNT_MODE = "--count-jobs";
constexpr int COUNTED_JOBS = 5;

// The jobs callgrind counts: one untimed first (the worker's start, the
// reader's first use), then COUNTED_JOBS inside counted_jobs.
int count_mode(std::string_view side, const std::string& path) {
    const parser::ParseRequest request = request_for(path);
    parser::ParserWorker worker;
    std::function<void()> job;
    if (side == "worker")
        job = [&] { benchmark::DoNotOptimize(worker.parse(request)); };
    else
        job = [&] { benchmark::DoNotOptimize(parser::parse_pdf(request)); };
    job();
    counted_jobs(job, COUNTED_JOBS);
    return 0;
}

// Instructions per job of one side, or none without valgrind.
std::optional<double> instructions(benchmark::State& state, const std::string& side,
                                   const std::string& path) {
    const std::optional<std::filesystem::path> valgrind = core::find_on_path("valgrind");
    if (!valgrind)
        return std::nullopt;
    const std::filesystem::path out = files().dir / fmt::format("callgrind.{}.out", side);
    core::SpawnOptions options;
    options.argv = {valgrind->string(),
                    "--tool=callgrind",
                    "--toggle-collect=*counted_jobs*",
                    "--callgrind-out-file=" + out.string(),
                    core::self_executable().string(),
                    std::string(COUNT_MODE),
                    side,
                    path};
    options.discard_stdin = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    const core::RunResult result = core::run_process(options, std::chrono::minutes(10));
    if (!result.status.success()) {
        state.SkipWithError("valgrind failed");
        return std::nullopt;
    }
    // "summary: N" holds the instructions of what was collected.
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("summary: "))
            return std::stod(line.substr(9)) / COUNTED_JOBS;
    state.SkipWithError("callgrind gave no summary");
    return std::nullopt;
}

void counted(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        const std::optional<double> in_process = instructions(state, "in_process", path);
        const std::optional<double> parent = instructions(state, "worker", path);
        if (!in_process || !parent) {
            if (!state.error_occurred())
                state.SkipWithError("valgrind is not installed");
            return;
        }
        state.counters["in_process_Ir"] = *in_process;
        state.counters["parent_Ir"] = *parent;
        state.counters["parent_share"] = *parent / *in_process;
    }
}
void BM_InstructionsOnePage(benchmark::State& state) {
    counted(state, files().one_page);
}
void BM_InstructionsThreePages(benchmark::State& state) {
    counted(state, files().three_pages);
}
void BM_InstructionsTenPages(benchmark::State& state) {
    counted(state, files().ten_pages);
}
BENCHMARK(BM_InstructionsOnePage)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_InstructionsThreePages)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_InstructionsTenPages)->Iterations(1)->Unit(benchmark::kSecond);

// The protocol's own work on one reply, without the pipe, the tree way:
// the child's outcome object and frame, then the parent's decoding and
// check.
void BM_TenPageReplyEncode(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const parser::ParseOutcome outcome = parser::parse_pdf(request);
    for (auto _ : state) {
        core::json::Json message = core::json::Json::array();
        message.push_back("result");
        message.push_back(outcome.to_dict());
        std::string frame = parser::frames::encode(message);
        benchmark::DoNotOptimize(frame);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPageReplyEncode)->Unit(benchmark::kMillisecond);

void BM_TenPageReplyDecodeAndCheck(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const std::string frame = parser::frames::encode(
        core::json::Json::array({"result", parser::parse_pdf(request).to_dict()}));
    const std::string_view body = std::string_view(frame).substr(parser::frames::HEADER_BYTES);
    for (auto _ : state) {
        parser::frames::Frame decoded = parser::frames::decode_body(body);
        parser::ParseOutcome outcome = parser::checked_parse(request, decoded.message[1]);
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_TenPageReplyDecodeAndCheck)->Unit(benchmark::kMillisecond);

// The same reply through the worker's own writer and its reader, which
// reads the writer's own text by hand; beside it, the reader's general way
// (simdjson's On-Demand parser), for any other text. Both make every check
// of the tree reading above.
void BM_TenPageReplyCodecWrite(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const parser::ParseOutcome outcome = parser::parse_pdf(request);
    for (auto _ : state) {
        std::string frame = parser::reply_codec::encode_parse_result(outcome);
        benchmark::DoNotOptimize(frame);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPageReplyCodecWrite)->Unit(benchmark::kMillisecond);

using Reader = std::optional<parser::ParseOutcome> (*)(const parser::ParseRequest&,
                                                       std::string_view, std::size_t);

void read_ten_pages(benchmark::State& state, Reader reader) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const std::string frame = parser::reply_codec::encode_parse_result(parser::parse_pdf(request));
    // With room after it, as the worker's pipe gives it, so it is read in place.
    std::string body = frame.substr(parser::frames::HEADER_BYTES);
    body.reserve(body.size() + parser::frames::BODY_SLACK);
    for (auto _ : state) {
        std::optional<parser::ParseOutcome> outcome = reader(request, body, body.capacity());
        if (!outcome)
            state.SkipWithError("the reply reader refused the reply");
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TenPageReplyCodecRead(benchmark::State& state) {
    read_ten_pages(state, parser::reply_codec::decode_parse_result);
}
BENCHMARK(BM_TenPageReplyCodecRead)->Unit(benchmark::kMillisecond);

void BM_TenPageReplyAnyFormRead(benchmark::State& state) {
    read_ten_pages(state, parser::reply_codec::decode_any_form);
}
BENCHMARK(BM_TenPageReplyAnyFormRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (int code = 0; corvane::parser::serve_if_worker(argc, argv, code))
        return code;
    if (argc == 4 && argv[1] == COUNT_MODE)
        return count_mode(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
