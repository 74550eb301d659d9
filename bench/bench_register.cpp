// The supplier file import on SQLite: a generated 5,000-row file (every row
// a supplier with a domain and a set of bank details) previewed and
// imported into an empty register, then previewed and imported again into
// the same register, where it adds nothing; beside them one approver's
// sign-in, one scrypt derivation. items_per_second is rows per second; the
// aim is under 1 ms a row in a Release build.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "quilden/approval.hpp"
#include "quilden/supplier_file.hpp"
#include "store/connection.hpp"
#include "support/memory_keychain.hpp"

namespace {

using namespace corvane;

constexpr int ROWS = 5000;

// A valid UK pair for row i: the sort code and account number are not
// modulus-checked on import, only shaped.
std::string generated_file() {
    std::string text = "Supplier,Email,Sort code,Account number,VAT number\n";
    for (int i = 0; i < ROWS; ++i) {
        text += fmt::format("Supplier {} Ltd,accounts@supplier{}.co.uk,{:06d},{:08d},GB{:09d}\n", i,
                            i, 100000 + i, 20000000 + i, 100000000 + i);
    }
    return text;
}

struct Register {
    std::filesystem::path folder;
    std::optional<store::SessionFactory> sessions;
    quilden::Seal seal{std::string(32, '\x42')};
    quilden::SupplierFile file;

    Register() {
        char pattern[] = "/tmp/bench_register_XXXXXX";
        folder = mkdtemp(pattern);
        sessions.emplace(store::open_database(core::AppConfig{}, core::Home(folder)));
        file = quilden::read_supplier_bytes("suppliers.csv", generated_file());
    }
    ~Register() {
        sessions->dispose();
        std::filesystem::remove_all(folder);
    }
};

// The audit head goes to a credential store; an in-memory one here.
struct Installed {
    Installed() { core::keychain::set_credential_store(std::make_shared<test::MemoryKeychain>()); }
};

enum class Step { preview, import };

// Each iteration on a fresh register (with the file imported once already
// when `again`), only the step itself timed.
void run(benchmark::State& state, bool again, Step step) {
    static Installed installed;
    core::keychain::ScopeGuard scope{core::keychain::Scope{}};
    std::optional<Register> r;
    for (auto _ : state) {
        state.PauseTiming();
        r.emplace();
        if (again)
            quilden::import_rows(*r->sessions, r->seal, r->file, "bench");
        state.ResumeTiming();
        if (step == Step::preview)
            benchmark::DoNotOptimize(quilden::preview(*r->sessions, r->seal, r->file));
        else
            benchmark::DoNotOptimize(quilden::import_rows(*r->sessions, r->seal, r->file, "bench"));
        state.PauseTiming();
        r.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_PreviewIntoEmpty(benchmark::State& state) {
    run(state, false, Step::preview);
}
BENCHMARK(BM_PreviewIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ImportIntoEmpty(benchmark::State& state) {
    run(state, false, Step::import);
}
BENCHMARK(BM_ImportIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_PreviewAgain(benchmark::State& state) {
    run(state, true, Step::preview);
}
BENCHMARK(BM_PreviewAgain)->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_ImportAgain(benchmark::State& state) {
    run(state, true, Step::import);
}
BENCHMARK(BM_ImportAgain)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFile(benchmark::State& state) {
    const std::string text = generated_file();
    for (auto _ : state)
        benchmark::DoNotOptimize(quilden::read_supplier_bytes("suppliers.csv", text));
    state.SetItemsProcessed(state.iterations() * ROWS);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

void BM_SignInPassword(benchmark::State& state) {
    const std::string stored = quilden::hash_password("a password of ours");
    for (auto _ : state)
        benchmark::DoNotOptimize(quilden::password_matches(stored, "a password of ours"));
}
BENCHMARK(BM_SignInPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
