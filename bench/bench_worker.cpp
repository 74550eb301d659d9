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
#include <simdjson.h>
#include <unistd.h>

#include "parser/pdf.hpp"
#include "parser/reply_codec.hpp"
#include "parser/worker.hpp"
#include "support/pdf_builder.hpp"

namespace {

using namespace corvane;

// Pages of 40 invoice-like lines each.
testing::PdfBuilder lines(int pages) {
    testing::PdfBuilder builder;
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
        testing::PdfBuilder one;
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

// The same reply through the direct writer and reader the worker uses.
void BM_TenPageReplyDirectEncode(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const parser::ParseOutcome outcome = parser::parse_pdf(request);
    for (auto _ : state) {
        std::string frame = parser::reply_codec::encode_parse_result(outcome);
        benchmark::DoNotOptimize(frame);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPageReplyDirectEncode)->Unit(benchmark::kMillisecond);

void BM_TenPageReplyDirectDecode(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const std::string frame = parser::reply_codec::encode_parse_result(parser::parse_pdf(request));
    const std::string_view body = std::string_view(frame).substr(parser::frames::HEADER_BYTES);
    for (auto _ : state) {
        std::optional<parser::ParseOutcome> outcome =
            parser::reply_codec::decode_parse_result(request, body);
        if (!outcome)
            state.SkipWithError("the direct reader left the reply to the tree");
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPageReplyDirectDecode)->Unit(benchmark::kMillisecond);

// simdjson's On-Demand reader walking the same reply into the same structs,
// with no checks at all: the least a reader built on it could cost. Set
// beside BM_TenPageReplyDirectDecode (which also checks every field) to
// decide whether one reader on simdjson could replace the direct reader.
bool walk_word(simdjson::ondemand::value value, parser::Word& word) {
    simdjson::ondemand::array array;
    if (value.get_array().get(array))
        return false;
    int at = 0;
    for (auto element : array) {
        if (at == 0) {
            std::string_view text;
            if (element.get_string().get(text))
                return false;
            word.text = std::string(text);
        } else {
            double number = 0;
            if (element.get_double().get(number))
                return false;
            (at == 1 ? word.x0 : at == 2 ? word.x1 : at == 3 ? word.top : word.bottom) = number;
        }
        ++at;
    }
    return at == 5;
}

bool walk_page(simdjson::ondemand::object object, parser::ParsedPage& page) {
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key))
            return false;
        simdjson::ondemand::value value = field.value();
        if (key == "number") {
            int64_t n = 0;
            if (value.get_int64().get(n))
                return false;
            page.number = static_cast<int>(n);
        } else if (key == "width" || key == "height") {
            double d = 0;
            if (value.get_double().get(d))
                return false;
            (key == "width" ? page.width : page.height) = d;
        } else if (key == "method" || key == "text") {
            std::string_view text;
            if (value.get_string().get(text))
                return false;
            (key == "method" ? page.method : page.text) = std::string(text);
        } else if (key == "words") {
            simdjson::ondemand::array words;
            if (value.get_array().get(words))
                return false;
            for (auto element : words) {
                parser::Word word;
                if (!walk_word(element.value(), word))
                    return false;
                page.words.push_back(std::move(word));
            }
        } else if (key == "needs_ocr") {
            bool b = false;
            if (value.get_bool().get(b))
                return false;
            page.needs_ocr = b;
        }
        // ocr_confidence, error, covered and shown_words are null or empty
        // in this reply.
    }
    return true;
}

std::optional<parser::ParseOutcome> simdjson_walk(simdjson::ondemand::parser& json,
                                                  const simdjson::padded_string& body) {
    simdjson::ondemand::document doc;
    if (json.iterate(body).get(doc))
        return std::nullopt;
    simdjson::ondemand::array message;
    if (doc.get_array().get(message))
        return std::nullopt;
    parser::ParseOutcome outcome;
    int at = 0;
    for (auto element : message) {
        if (at++ == 0)
            continue;  // "result"
        simdjson::ondemand::object result;
        if (element.get_object().get(result))
            return std::nullopt;
        for (auto field : result) {
            std::string_view key;
            if (field.unescaped_key().get(key))
                return std::nullopt;
            simdjson::ondemand::value value = field.value();
            if (key == "status") {
                std::string_view status;
                if (value.get_string().get(status))
                    return std::nullopt;
                outcome.status = std::string(status);
            } else if (key == "document") {
                parser::ParsedDocument document;
                simdjson::ondemand::object fields;
                if (value.get_object().get(fields))
                    return std::nullopt;
                for (auto d : fields) {
                    std::string_view name;
                    if (d.unescaped_key().get(name))
                        return std::nullopt;
                    simdjson::ondemand::value v = d.value();
                    if (name == "sha256" || name == "producer") {
                        std::string_view text;
                        if (v.get_string().get(text))
                            return std::nullopt;
                        (name == "sha256" ? document.sha256 : document.producer) =
                            std::string(text);
                    } else if (name == "pages") {
                        simdjson::ondemand::array pages;
                        if (v.get_array().get(pages))
                            return std::nullopt;
                        for (auto p : pages) {
                            parser::ParsedPage page;
                            simdjson::ondemand::object po;
                            if (p.get_object().get(po) || !walk_page(po, page))
                                return std::nullopt;
                            document.pages.push_back(std::move(page));
                        }
                    } else if (name == "page_count" || name == "version") {
                        int64_t n = 0;
                        if (v.get_int64().get(n))
                            return std::nullopt;
                        (name == "page_count" ? document.page_count : document.version) =
                            static_cast<int>(n);
                    } else if (name == "encrypted") {
                        bool b = false;
                        if (v.get_bool().get(b))
                            return std::nullopt;
                        document.encrypted = b;
                    }
                }
                outcome.document = std::move(document);
            } else if (key == "page_count") {
                int64_t n = 0;
                if (value.get_int64().get(n))
                    return std::nullopt;
                outcome.page_count = static_cast<int>(n);
            }
        }
    }
    return outcome;
}

void BM_TenPageReplySimdjsonWalk(benchmark::State& state) {
    const parser::ParseRequest request = request_for(files().ten_pages);
    const std::string frame = parser::reply_codec::encode_parse_result(parser::parse_pdf(request));
    // The frame arrives in a buffer of its own; padding it is one copy.
    const std::string_view body = std::string_view(frame).substr(parser::frames::HEADER_BYTES);
    simdjson::ondemand::parser json;
    for (auto _ : state) {
        simdjson::padded_string padded(body);
        std::optional<parser::ParseOutcome> outcome = simdjson_walk(json, padded);
        if (!outcome || !outcome->document || outcome->document->pages.size() != 10)
            state.SkipWithError("simdjson did not read the reply");
        benchmark::DoNotOptimize(outcome);
    }
    state.counters["pages"] = benchmark::Counter(10, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TenPageReplySimdjsonWalk)->Unit(benchmark::kMillisecond);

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
