// The console program as a whole process, each beside the plain tool doing
// the same work: `corvane inspect --words` of a 200-page text PDF beside
// `mutool draw -F stext`, and `corvane status` on a data folder holding
// 20,000 attachments and extractions beside the `sqlite3` program running
// the count queries status makes. The ratio of each pair is what to read;
// every figure includes process start-up. `corvane --version` beside a
// program that links nothing gives start-up's own cost.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/process.hpp"
#include "paired.hpp"
#include "run_tool.hpp"
#include "store/connection.hpp"
#include "store/runs.hpp"
#include "store/tables.hpp"
#include "support/pdf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

constexpr int PAGES = 200;
constexpr int ATTACHMENTS = 20000;

// What `status` asks of the database, as one sqlite3 script.
constexpr const char* STATUS_QUERIES =
    "SELECT COUNT(*) FROM emails;"
    "SELECT status, COUNT(*) FROM attachments GROUP BY status;"
    "SELECT status, COUNT(*) FROM extractions GROUP BY status;"
    "SELECT COUNT(*) FROM statements;"
    "SELECT * FROM runs ORDER BY id DESC LIMIT 1;";

struct Corpus {
    fs::path folder;
    fs::path pdf;
    fs::path home;

    Corpus() {
        std::string pattern = (fs::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        folder = pattern;
        make_pdf();
        make_home();
    }
    ~Corpus() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Invoice-like pages of 55 rows each.
    void make_pdf() {
        std::mt19937 random(11);
        std::uniform_int_distribution<int> number(0, 99999);
        test::PdfBuilder builder;
        for (int page = 0; page < PAGES; ++page) {
            builder.page();
            builder.text(
                56, 60, fmt::format("Acme Supplies Ltd   Invoice INV-{:05}", number(random)), {16});
            for (int row = 0; row < 55; ++row) {
                double y = 100 + row * 13;
                builder.text(56, y, fmt::format("{:02}/{:02}/2026", row % 28 + 1, page % 12 + 1),
                             {9});
                builder.text(130, y,
                             fmt::format("Item {} description of goods supplied", number(random)),
                             {9});
                builder.text(480, y, fmt::format("£{}.{:02}", number(random), number(random) % 100),
                             {9});
            }
        }
        pdf = folder / "long.pdf";
        builder.save(pdf);
    }

    // A data folder whose database holds the attachments and extractions,
    // with the statuses spread as a busy year leaves them, and one run.
    void make_home() {
        home = folder / "home";
        core::Home h(home);
        h.ensure();
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, h);
        using store::AttachmentStatus;
        using store::ExtractionStatus;
        const AttachmentStatus pdf_statuses[] = {
            AttachmentStatus::parsed,    AttachmentStatus::parsed,  AttachmentStatus::parsed,
            AttachmentStatus::encrypted, AttachmentStatus::corrupt, AttachmentStatus::fetched};
        const ExtractionStatus extraction_statuses[] = {
            ExtractionStatus::extracted,   ExtractionStatus::extracted,
            ExtractionStatus::approved,    ExtractionStatus::needs_review,
            ExtractionStatus::no_template, ExtractionStatus::dismissed};
        {
            store::Session session = sessions();
            for (int i = 0; i < ATTACHMENTS; ++i) {
                store::Attachment a;
                a.source = store::Source::folder;
                a.filename = fmt::format("invoice-{}.pdf", i);
                a.sha256 = fmt::format("{:064x}", i);
                a.size = 40000 + i;
                a.status = pdf_statuses[i % 6];
                session.insert(a);
                store::Extraction e;
                e.attachment_id = a.id;
                e.template_fingerprint = "bench";
                e.status = extraction_statuses[i % 6];
                session.insert(e);
            }
            session.commit();
        }
        int64_t run = store::runs::start(sessions, store::RunKind::run);
        store::runs::finish(sessions, run, {});
        sessions.dispose();
    }
};

Corpus& corpus() {
    static Corpus instance;
    return instance;
}

void run_tool(benchmark::State& state, const std::vector<std::string>& argv) {
    bench::run_tool(state, argv, corpus().home);
}

// Once, before timing: what the program prints holds `expected`.
bool prints(const std::vector<std::string>& argv, const std::string& expected) {
    core::SpawnOptions options;
    options.argv = argv;
    options.discard_stdin = true;
    options.pipe_stdout = true;
    options.discard_stderr = true;
    options.env["CORVANE_HOME"] = corpus().home.string();
    auto result = core::run_process(options, std::chrono::minutes(5));
    return result.status.success() && result.out.find(expected) != std::string::npos;
}

void BM_CorvaneInspectWords(benchmark::State& state) {
    // The whole file is read, to its last page.
    if (!prints({CORVANE_PROGRAM, "inspect", "--words", corpus().pdf.string()},
                fmt::format("\nPage {}, ", PAGES))) {
        state.SkipWithError("corvane inspect did not read every page");
        return;
    }
    for (auto _ : state)
        run_tool(state, {CORVANE_PROGRAM, "inspect", "--words", corpus().pdf.string()});
}
BENCHMARK(BM_CorvaneInspectWords)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutoolStext(benchmark::State& state) {
    auto mutool = core::find_on_path("mutool");
    if (!mutool) {
        state.SkipWithError("mutool is not installed (mupdf-tools)");
        return;
    }
    for (auto _ : state)
        run_tool(state, {mutool->string(), "draw", "-q", "-F", "stext", "-o", "/dev/null",
                         corpus().pdf.string()});
}
BENCHMARK(BM_MutoolStext)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CorvaneStatus(benchmark::State& state) {
    if (!prints({CORVANE_PROGRAM, "status"}, fmt::format("\nPDFs:         {}\n", ATTACHMENTS))) {
        state.SkipWithError("corvane status did not count every attachment");
        return;
    }
    for (auto _ : state)
        run_tool(state, {CORVANE_PROGRAM, "status"});
}
BENCHMARK(BM_CorvaneStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3Counts(benchmark::State& state) {
    auto sqlite3 = core::find_on_path("sqlite3");
    if (!sqlite3) {
        state.SkipWithError("the sqlite3 program is not installed");
        return;
    }
    const std::string database = core::Home(corpus().home).database_path().string();
    for (auto _ : state)
        run_tool(state, {sqlite3->string(), "-readonly", database, STATUS_QUERIES});
}
BENCHMARK(BM_Sqlite3Counts)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two side by side in rounds that take turns (paired.hpp), so that a
// change in the machine's load falls on both: the ratio's median and spread.
void BM_StatusBesideSqlite3(benchmark::State& state) {
    auto sqlite3 = core::find_on_path("sqlite3");
    if (!sqlite3) {
        state.SkipWithError("the sqlite3 program is not installed");
        return;
    }
    if (!prints({CORVANE_PROGRAM, "status"}, fmt::format("\nPDFs:         {}\n", ATTACHMENTS))) {
        state.SkipWithError("corvane status did not count every attachment");
        return;
    }
    const std::string database = core::Home(corpus().home).database_path().string();
    bench::PairedRounds rounds;
    for (auto _ : state)
        rounds = bench::run_paired(
            [&] {
                run_tool(state, {sqlite3->string(), "-readonly", database, STATUS_QUERIES});
            },
            [&] {
                run_tool(state, {CORVANE_PROGRAM, "status"});
            },
            21, std::chrono::milliseconds(200));
    bench::report_paired(state, rounds, "sqlite3", "corvane");
}
BENCHMARK(BM_StatusBesideSqlite3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Start-up alone: `--version` loads what every command loads and does
// nothing else, beside a program that loads nothing.
void BM_CorvaneVersion(benchmark::State& state) {
    if (!prints({CORVANE_PROGRAM, "--version"}, "0.")) {
        state.SkipWithError("corvane --version printed no version");
        return;
    }
    for (auto _ : state)
        run_tool(state, {CORVANE_PROGRAM, "--version"});
}
BENCHMARK(BM_CorvaneVersion)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NothingLinked(benchmark::State& state) {
    for (auto _ : state)
        run_tool(state, {NOTHING_LINKED_PROGRAM});
}
BENCHMARK(BM_NothingLinked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
