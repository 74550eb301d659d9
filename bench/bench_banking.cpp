// Bank details and the UK modulus check over 100,000 generated pairs. A
// check is a table lookup and a few sums: well under a microsecond each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quilden/banking.hpp"
#include "quilden/modulus.hpp"

namespace {

using namespace corvane::quilden;

constexpr std::size_t PAIRS = 100'000;

struct Pair {
    std::string sort_code;       // six digits
    std::string account_number;  // eight digits
    std::string printed_sort_code;
    std::string printed_account_number;
};

const std::vector<Pair>& pairs() {
    static const std::vector<Pair> generated = [] {
        std::mt19937 random(20261026);
        std::uniform_int_distribution<int> digit(0, 9);
        std::vector<Pair> out;
        out.reserve(PAIRS);
        for (std::size_t i = 0; i < PAIRS; ++i) {
            Pair p;
            for (int k = 0; k < 6; ++k)
                p.sort_code += static_cast<char>('0' + digit(random));
            for (int k = 0; k < 8; ++k)
                p.account_number += static_cast<char>('0' + digit(random));
            p.printed_sort_code = format_sort_code(p.sort_code);
            p.printed_account_number =
                p.account_number.substr(0, 4) + " " + p.account_number.substr(4);
            out.push_back(std::move(p));
        }
        return out;
    }();
    return generated;
}

void BM_ModulusCheck(benchmark::State& state) {
    const ModulusTables& tables = shipped_tables().get();
    if (tables.rule_count() == 0) {
        state.SkipWithError("the modulus tables are not beside this program");
        return;
    }
    const auto& all = pairs();
    for (auto _ : state) {
        for (const auto& p : all)
            benchmark::DoNotOptimize(tables.check(p.sort_code, p.account_number));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_ModulusCheck)->Unit(benchmark::kMillisecond);

void BM_BankDetails(benchmark::State& state) {
    const auto& all = pairs();
    for (auto _ : state) {
        for (const auto& p : all) {
            benchmark::DoNotOptimize(bank_details(
                {.sort_code = p.printed_sort_code, .account_number = p.printed_account_number}));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_BankDetails)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
