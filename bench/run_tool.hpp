#pragma once
// One timed run of a program for the side-by-side benchmarks.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/process.hpp"

namespace corvane::bench {

// Runs `argv` with no input and its output thrown away, OCR on one thread
// (OMP_THREAD_LIMIT=1) and CORVANE_HOME at `home` when given; a failure
// ends the benchmark with an error.
inline void run_tool(benchmark::State& state, const std::vector<std::string>& argv,
                     const std::optional<std::filesystem::path>& home = std::nullopt) {
    core::SpawnOptions options;
    options.argv = argv;
    options.discard_stdin = true;
    options.discard_stdout = true;
    options.discard_stderr = true;
    options.env["OMP_THREAD_LIMIT"] = "1";
    if (home)
        options.env["CORVANE_HOME"] = home->string();
    auto result = core::run_process(options, std::chrono::minutes(5));
    if (!result.status.success())
        state.SkipWithError((argv[0] + " failed").c_str());
}

}  // namespace corvane::bench
