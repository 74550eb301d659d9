// The PDF worker's costs: starting a child until it is ready, and reading
// the same 10-page text file in the process and through a kept worker in
// the same run, so the protocol's share per page can be read off
// (aim: under 10% of the in-process time).
//
//   build/bench/bench/bench_worker --benchmark_counters_tabular=true
//
// The program is worker-capable itself, like both programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "parser/pdf.hpp"
#include "parser/reply_codec.hpp"
#include "parser/worker.hpp"
#include "support/pdf_builder.hpp"

namespace {

using namespace corvane;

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

void BM_TenPagesInProcess(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    for (auto _ : state) {
        parser::ParseOutcome outcome = parser::parse_pdf(request);
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPagesInProcess)->Unit(benchmark::kMillisecond);

void BM_TenPagesThroughWorker(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    parser::ParserWorker worker;
    worker.parse(request);  // started outside the timing: a pass keeps its worker
    for (auto _ : state) {
        parser::ParseOutcome outcome = worker.parse(request);
        if (outcome.status != "parsed")
            state.SkipWithError(outcome.error.value_or("not parsed").c_str());
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPagesThroughWorker)->Unit(benchmark::kMillisecond);

// A small file's job through a kept worker beside the same job in the
// process: the worker's fixed cost per job is the difference.
void in_process(benchmark::State& state, const std::string& path) {
    const parser::ParseRequest request = request_for(path);
    for (auto _ : state) {
        parser::ParseOutcome outcome = parser::parse_pdf(request);
        benchmark::DoNotOptimize(outcome);
    }
}
void through_worker(benchmark::State& state, const std::string& path) {
    const parser::ParseRequest request = request_for(path);
    parser::ParserWorker worker;
    worker.parse(request);
    for (auto _ : state) {
        parser::ParseOutcome outcome = worker.parse(request);
        if (outcome.status != "parsed")
            state.SkipWithError(outcome.error.value_or("not parsed").c_str());
        benchmark::DoNotOptimize(outcome);
    }
}
void BM_OnePageInProcess(benchmark::State& state) {
    in_process(state, files().one_page);
}
void BM_OnePageThroughWorker(benchmark::State& state) {
    through_worker(state, files().one_page);
}
void BM_ThreePagesInProcess(benchmark::State& state) {
    in_process(state, files().three_pages);
}
void BM_ThreePagesThroughWorker(benchmark::State& state) {
    through_worker(state, files().three_pages);
}
BENCHMARK(BM_OnePageInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OnePageThroughWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreePagesInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThreePagesThroughWorker)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// The same reply through the worker's own writer and its reader (simdjson's
// On-Demand parser with every check of the tree reading above).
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

void BM_TenPageReplyCodecRead(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const std::string frame = parser::reply_codec::encode_parse_result(parser::parse_pdf(request));
    const std::string_view body = std::string_view(frame).substr(parser::frames::HEADER_BYTES);
    for (auto _ : state) {
        std::optional<parser::ParseOutcome> outcome =
            parser::reply_codec::decode_parse_result(request, body);
        if (!outcome)
            state.SkipWithError("the reply reader refused the reply");
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPageReplyCodecRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (int code = 0; corvane::parser::serve_if_worker(argc, argv, code))
        return code;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
