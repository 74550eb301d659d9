// `corvane suppliers audit` over a register of 10,000 audit entries, as a
// whole process (start, keychain, seal, reading every row, checking the
// chain, printing), beside the `sqlite3` program selecting the same rows
// from the same file. The ratio of the two is what checking and showing
// the log costs over reading it. Each iteration is one process of each.
//
// The program needs a Secret Service for the register's key: the benchmark
// starts a private one with scripts/services/keyring.sh and stops it at the
// end. The entries are made in this process with an in-memory store, then
// its key and the audit head are copied into that Secret Service.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/branding.hpp"
#include "core/config.hpp"
#include "core/home.hpp"
#include "core/json.hpp"
#include "core/keychain.hpp"
#include "core/process.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"
#include "support/memory_keychain.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr int ENTRIES = 10'000;
const std::string SELECT =
    "SELECT id, at, who, action, subject, detail, previous_hash, hash FROM audit_log ORDER BY id;";

// Runs a bash line with the keyring script sourced; gives its output. The
// daemons it starts must not hold the output pipe, or this waits for them.
std::string keyring_script(const fs::path& service_dir, const std::string& line) {
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/scripts/services/keyring.sh";
    core::SpawnOptions options;
    options.argv = {"/bin/bash", "-c", "source \"$0\" && " + line, script};
    options.env["SERVICE_DIR"] = service_dir.string();
    core::RunResult result = core::run_process(options, std::chrono::seconds(60));
    if (!result.status.success())
        throw std::runtime_error("the keyring script failed: " + result.err);
    return result.out;
}

struct Register {
    fs::path folder;
    fs::path service_dir;

    Register() {
        char pattern[] = "/tmp/bench_audit_XXXXXX";
        folder = mkdtemp(pattern);
        service_dir = folder / "keyring";
        fs::create_directories(service_dir);
        std::string bus =
            keyring_script(service_dir,
                           "keyring_start >\"$SERVICE_DIR/start.log\" 2>&1 </dev/null && "
                           "printf %s \"$DBUS_SESSION_BUS_ADDRESS\"");
        if (bus.empty())
            throw std::runtime_error("no Secret Service could be started here");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
        try {
            fill();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~Register() { stop(); }

    // 10,000 entries, made with an in-memory store; the key and the head
    // then go to the Secret Service the program reads.
    void fill() {
        const core::keychain::ScopeGuard on_its_own(core::keychain::Scope{});
        auto memory = std::make_shared<test::MemoryKeychain>();
        core::keychain::set_credential_store(memory);
        const core::Home home(folder / "home");
        home.ensure();
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, home);
        const quilden::Seal seal = quilden::open_seal(sessions);
        {
            store::Session s = sessions();
            for (int i = 0; i < ENTRIES; ++i) {
                core::json::Json detail = core::json::Json::object();
                detail["domains"] = core::json::Json::array({fmt::format("supplier{}.co.uk", i)});
                quilden::record(s, seal, "bench", i % 3 ? "bank details added" : "supplier added",
                                fmt::format("Supplier {} Ltd", i), detail);
            }
            s.commit();
        }
        sessions.dispose();
        std::shared_ptr<core::keychain::CredentialStore> platform =
            core::keychain::make_platform_store();
        for (const auto& [name, value] : memory->entries())
            platform->put(core::KEYCHAIN_SERVICE, name, value);
        core::keychain::set_credential_store(nullptr);

        core::RunResult checked = corvane();
        if (!checked.status.success() ||
            checked.out.find(fmt::format("The audit log is whole: {} entries", ENTRIES)) ==
                std::string::npos)
            throw std::runtime_error("the audit did not find the log whole: " + checked.err);
    }
    void stop() {
        try {
            keyring_script(service_dir, "keyring_stop");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    core::RunResult corvane(bool collect = true) const {
        core::SpawnOptions options;
        options.argv = {CORVANE_PROGRAM, "--home", (folder / "home").string(), "suppliers",
                        "audit"};
        options.discard_stdout = !collect;
        options.discard_stdin = true;
        return core::run_process(options, std::chrono::seconds(120));
    }
    core::RunResult sqlite3() const {
        core::SpawnOptions options;
        options.argv = {"/usr/bin/sqlite3", (folder / "home" / "corvane.db").string(), SELECT};
        options.discard_stdout = true;
        options.discard_stdin = true;
        return core::run_process(options, std::chrono::seconds(120));
    }
};

Register& the_register() {
    static Register r;
    return r;
}

std::map<std::string, double> seconds_each;

template <typename Run>
void measure(benchmark::State& state, const char* name, Run run) {
    Register& r = the_register();
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        core::RunResult result = run(r);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result.status.success()) {
            state.SkipWithError(("it failed: " + result.err).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * ENTRIES);
    seconds_each[name] = total / static_cast<double>(state.iterations());
}

void BM_CorvaneSuppliersAudit(benchmark::State& state) {
    measure(state, "corvane", [](Register& r) { return r.corvane(false); });
}

void BM_Sqlite3SelectsTheSameRows(benchmark::State& state) {
    measure(state, "sqlite3", [](Register& r) { return r.sqlite3(); });
}

BENCHMARK(BM_CorvaneSuppliersAudit)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sqlite3SelectsTheSameRows)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (seconds_each.count("corvane") && seconds_each.count("sqlite3")) {
        std::printf("corvane suppliers audit / sqlite3 over %d entries: %.1f ms / %.1f ms = %.2f\n",
                    ENTRIES, seconds_each["corvane"] * 1000, seconds_each["sqlite3"] * 1000,
                    seconds_each["corvane"] / seconds_each["sqlite3"]);
    }
    benchmark::Shutdown();
    return 0;
}
