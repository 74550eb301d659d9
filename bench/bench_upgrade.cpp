// The office upgrade and its undo of a data folder holding 2,000 generated
// PDFs and a 100 MB database, beside what a person would do by hand to keep
// a copy: `cp -a` of the folder plus `sqlite3 .backup` of its database. The
// upgrade makes such a copy (its backup) and then moves and proves, so the
// ratio upgrade / copy is what the moving and the proof add; undo makes no
// copy. Both ratios are printed after the table.
//
// The keychain is the tests' in-memory store, so the Secret Service's
// speed is not measured.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "store/tables.hpp"
#include "support/memory_keychain.hpp"
#include "support/pdf_builder.hpp"
#include "temp_folder.hpp"
#include "upgrade/run.hpp"
#include "upgrade/undo.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::core::Home;

constexpr int PDFS = 2000;
constexpr std::size_t DATABASE_BYTES = 100u << 20;
constexpr std::size_t DETAILS_BYTES = 50u << 10;

using corvane::bench::TempFolder;

// One data folder for every benchmark: PDFs where saving them puts them,
// and a register whose runs' details fill the database to 100 MB.
struct Folder {
    TempFolder parent;
    Home home{parent.path() / "data"};
    corvane::test::MemoryKeychainInstalled keychain;

    Folder() {
        home.ensure();
        for (int i = 0; i < PDFS; ++i) {
            const fs::path file = home.attachments_dir() / "2026" /
                                  fmt::format("{:02}", i % 12 + 1) /
                                  fmt::format("invoice-{}.pdf", i);
            fs::create_directories(file.parent_path());
            corvane::test::PdfBuilder()
                .page()
                .text(40, 60, fmt::format("Invoice INV-{}", i))
                .text(40, 90, "Harbour Stationery Ltd")
                .text(40, 120, fmt::format("Total due {}.{:02}", 100 + i, i % 100))
                .save(file);
        }
        const corvane::store::SessionFactory sessions =
            corvane::store::open_database(corvane::core::AppConfig{}, home);
        {
            // A folder on its own keeps its key under no client prefix.
            corvane::core::keychain::ScopeGuard none(corvane::core::keychain::Scope{});
            corvane::quilden::open_seal(sessions);
        }
        {
            corvane::store::Session session = sessions();
            const std::string details = "{\"lines\": \"" + std::string(DETAILS_BYTES, 'x') + "\"}";
            for (std::size_t i = 0; i * DETAILS_BYTES < DATABASE_BYTES; ++i) {
                corvane::store::Run run;
                run.kind = corvane::store::RunKind::run;
                run.status = corvane::store::RunStatus::ok;
                run.details = details;
                session.insert(run);
            }
            session.commit();
        }
        sessions.dispose();
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void remove_backups() {
    for (const fs::directory_entry& e : fs::directory_iterator(folder().parent.path()))
        if (e.path().filename().string().starts_with("data backup before clients"))
            fs::remove_all(e.path());
}

void run_program(const std::vector<std::string>& argv) {
    corvane::core::SpawnOptions options;
    options.argv = argv;
    options.discard_stdin = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    const corvane::core::RunResult result =
        corvane::core::run_process(options, std::chrono::minutes(10));
    if (!result.status.success())
        throw std::runtime_error(argv[0] + " failed");
}

std::map<std::string, double> g_seconds;

void record(benchmark::State& state, const std::string& name, double seconds) {
    g_seconds[name] += seconds / static_cast<double>(state.max_iterations);
}

void BM_CopyByHand(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        const fs::path copy = f.parent.path() / "copy";
        const auto started = std::chrono::steady_clock::now();
        run_program({"/usr/bin/cp", "-a", f.home.root().string(), copy.string()});
        run_program({"/usr/bin/sqlite3", f.home.database_path().string(),
                     ".backup '" + (copy / "corvane.db").string() + "'"});
        record(state, "copy",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.PauseTiming();
        fs::remove_all(copy);
        state.ResumeTiming();
    }
}

void BM_Upgrade(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        corvane::upgrade::run(f.home.root());
        record(state, "upgrade",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.PauseTiming();
        corvane::upgrade::undo(f.home.root());
        remove_backups();
        state.ResumeTiming();
    }
}

void BM_Undo(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        state.PauseTiming();
        corvane::upgrade::run(f.home.root());
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        corvane::upgrade::undo(f.home.root());
        record(state, "undo",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        state.PauseTiming();
        remove_backups();
        state.ResumeTiming();
    }
}

BENCHMARK(BM_CopyByHand)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Upgrade)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Undo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_seconds.contains("copy") && g_seconds["copy"] > 0) {
        const double copy = g_seconds["copy"];
        std::printf("\nwall time, mean of 3: cp -a + sqlite3 .backup %.3f s\n", copy);
        if (g_seconds.contains("upgrade"))
            std::printf("upgrade %.3f s, %.2f x the copy by hand\n", g_seconds["upgrade"],
                        g_seconds["upgrade"] / copy);
        if (g_seconds.contains("undo"))
            std::printf("undo %.3f s, %.2f x the copy by hand\n", g_seconds["undo"],
                        g_seconds["undo"] / copy);
    }
    return 0;
}
