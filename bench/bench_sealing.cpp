// The register's seal over 10,000 generated sets (sealing, opening,
// fingerprinting), and checking a 10,000-entry audit chain on SQLite. Each
// iteration handles all 10,000, so items_per_second gives the cost of one.
// Each is one or two HMACs or one AES-GCM pass plus JSON: around ten
// microseconds.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/home.hpp"
#include "core/keychain.hpp"
#include "quilden/audit.hpp"
#include "quilden/sealing.hpp"
#include "store/connection.hpp"

namespace {

using namespace corvane;
using quilden::BankDetails;
using quilden::Seal;

// Times the register's Seal and its audit chain on data that is made the same way in each run. The
// inputs sit in function-local statics, filled on their first call: sets() draws from a fixed
// random seed, and sealed_sets() passes those sets through seal(). The three seal benchmarks loop
// over them with one shared key. BM_CheckChain stands apart: it swaps in an in-memory credential
// store, writes its own chain to a temporary database, and then times the checking alone.
constexpr std::size_t SETS = 10'000;

const Seal& seal() {
    // Parentheses choose the count-and-character constructor, for a key of 32 equal bytes; braces
    // would make a two-character string.
    static const Seal s(std::string(32, '\x42'));
    return s;
}

// Takes the generator by reference so that successive calls continue one sequence; with a copy,
// two calls in a row would start from the same state. The result is text, so leading zeros stay.
std::string digits(std::mt19937& random, int count) {
    std::uniform_int_distribution<int> digit(0, 9);
    std::string out;
    for (int i = 0; i < count; ++i)
        out += static_cast<char>('0' + digit(random));
    return out;
}

const std::vector<BankDetails>& sets() {
    static const std::vector<BankDetails> generated = [] {
        std::mt19937 random(20261221);
        std::vector<BankDetails> out;
        out.reserve(SETS);
        for (std::size_t i = 0; i < SETS; ++i) {
            BankDetails d;
            d.sort_code = digits(random, 6);
            d.account_number = digits(random, 8);
            // Indexes 0, 3 and so on up to 9,999 get an IBAN, 3,334 sets in all, so details with
            // and without one are both measured.
            if (i % 3 == 0)
                d.iban = "GB82WEST" + digits(random, 14);
            d.payee_name = "Supplier " + std::to_string(i) + " Caf\u00e9 Ltd";
            out.push_back(std::move(d));
        }
        return out;
    }();
    return generated;
}

const std::vector<std::string>& sealed_sets() {
    static const std::vector<std::string> sealed = [] {
        std::vector<std::string> out;
        for (const BankDetails& d : sets())
            out.push_back(seal().seal(d));
        return out;
    }();
    return sealed;
}

void BM_Seal(benchmark::State& state) {
    for (auto _ : state) {
        for (const BankDetails& d : sets())
            benchmark::DoNotOptimize(seal().seal(d));
    }
    // SETS is unsigned, which makes the product unsigned too, hence the cast; 3 iterations count
    // as 30,000 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SETS));
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
    // Fetched before the loop, so that sealing the sets on first use is not timed as opening.
    const std::vector<std::string>& sealed = sealed_sets();
    for (auto _ : state) {
        for (const std::string& s : sealed)
            benchmark::DoNotOptimize(seal().open(s));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SETS));
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

void BM_Fingerprints(benchmark::State& state) {
    for (auto _ : state) {
        for (const BankDetails& d : sets())
            benchmark::DoNotOptimize(seal().fingerprints(d));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SETS));
}
BENCHMARK(BM_Fingerprints)->Unit(benchmark::kMillisecond);

// The head lives in memory here: the benchmark measures the chain.
class MapStore : public core::keychain::CredentialStore {
public:
    std::optional<std::string> get(std::string_view service, std::string_view name) override {
        std::lock_guard lock(m_mutex);
        // The newline keeps service and name apart: without it "ab" with "c" and "a" with "bc"
        // would share an entry. put() and remove() must build the key in the same way.
        auto it = m_entries.find(std::string(service) + "\n" + std::string(name));
        if (it == m_entries.end())
            return std::nullopt;
        return it->second;
    }
    void put(std::string_view service, std::string_view name, std::string_view value) override {
        std::lock_guard lock(m_mutex);
        m_entries[std::string(service) + "\n" + std::string(name)] = value;
    }
    bool remove(std::string_view service, std::string_view name) override {
        std::lock_guard lock(m_mutex);
        return m_entries.erase(std::string(service) + "\n" + std::string(name)) > 0;
    }

private:
    std::mutex m_mutex;  // guards m_entries
    std::map<std::string, std::string> m_entries;
};

void BM_CheckChain(benchmark::State& state) {
    // Keeps the store that was set before, to be put back at the end. The new one goes in before
    // the first record(), so the chain's head never reaches the earlier store.
    auto previous = core::keychain::set_credential_store(std::make_shared<MapStore>());
    core::keychain::ScopeGuard scope(core::keychain::Scope{});
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("corvane-bench-audit-" + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    {
        store::SessionFactory sessions = store::open_database(core::AppConfig{}, core::Home(root));
        {
            store::Session session = sessions();
            for (std::size_t i = 0; i < SETS; ++i) {
                core::json::Json detail = core::json::Json::object();
                detail["details"] = static_cast<int64_t>(i);
                detail["shown"] = "sort code 12-34-56, account ending 5678";
                detail["origin"] = "manual";
                detail["shared_with"] = core::json::Json::array();
                quilden::record(session, seal(), "alice", "bank details added",
                                "supplier " + std::to_string(i % 97), detail);
            }
            // One commit covers all 10,000 entries, and the writing session ends before the first
            // reading one opens.
            session.commit();
        }
        for (auto _ : state) {
            store::Session session = sessions.reading();
            std::vector<std::string> problems = quilden::check(session, seal());
            if (!problems.empty())
                state.SkipWithError("the chain did not check whole");
            benchmark::DoNotOptimize(problems);
        }
        // The database is let go before the folder that holds it is removed.
        sessions.dispose();
    }
    std::filesystem::remove_all(root);
    core::keychain::set_credential_store(previous);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SETS));
}
BENCHMARK(BM_CheckChain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
