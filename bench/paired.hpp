#pragma once
// Two ways of doing one job, measured so that the ratio between them holds
// on a shared machine: the sides take turns round by round (first then
// second, then second then first), so a change in the machine's load falls
// on both alike; each round times each side over enough jobs to fill a
// slice, and gives its own ratio. Reported: the median of each side and of
// the rounds' ratios, with the ratios' spread (the middle half and the
// extremes).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace corvane::bench {

// The median of some figures and how far they spread.
struct Spread {
    double median = 0;
    double lower_quartile = 0;
    double upper_quartile = 0;
    double low = 0;
    double high = 0;
};

inline Spread spread_of(std::vector<double> values) {
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    // Linear between the two nearest ranks.
    auto at = [&](double q) {
        const double rank = q * static_cast<double>(values.size() - 1);
        const auto below = static_cast<std::size_t>(std::floor(rank));
        const std::size_t above = std::min(below + 1, values.size() - 1);
        return values[below] + (values[above] - values[below]) * (rank - std::floor(rank));
    };
    s.median = at(0.5);
    s.lower_quartile = at(0.25);
    s.upper_quartile = at(0.75);
    s.low = values.front();
    s.high = values.back();
    return s;
}

struct PairedRounds {
    std::vector<double> first;   // seconds per job, one figure a round
    std::vector<double> second;  // the same for the other side
    std::vector<double> ratios;  // second / first, round by round
};

// `rounds` rounds of both sides, each side's share of a round at least
// `slice` long (and at least one job); one untimed job of each first.
inline PairedRounds run_paired(const std::function<void()>& first,
                               const std::function<void()>& second, int rounds,
                               std::chrono::duration<double> slice) {
    using Clock = std::chrono::steady_clock;
    auto seconds_of = [](const std::function<void()>& job, int jobs) {
        const auto start = Clock::now();
        for (int i = 0; i < jobs; ++i)
            job();
        return std::chrono::duration<double>(Clock::now() - start).count() / jobs;
    };
    auto jobs_for = [&](double one) {
        return std::max(1, static_cast<int>(std::ceil(slice.count() / std::max(one, 1e-9))));
    };
    const int first_jobs = jobs_for(seconds_of(first, 1));
    const int second_jobs = jobs_for(seconds_of(second, 1));
    PairedRounds out;
    for (int round = 0; round < rounds; ++round) {
        double a = 0;
        double b = 0;
        if (round % 2 == 0) {
            a = seconds_of(first, first_jobs);
            b = seconds_of(second, second_jobs);
        } else {
            b = seconds_of(second, second_jobs);
            a = seconds_of(first, first_jobs);
        }
        out.first.push_back(a);
        out.second.push_back(b);
        out.ratios.push_back(b / a);
    }
    return out;
}

// The rounds as one benchmark's figures: its time is the second side's
// median per job; the counters are each side's median in milliseconds
// (named `first_name`_ms and `second_name`_ms), the median ratio and the
// ratios' quartiles and extremes.
inline void report_paired(benchmark::State& state, const PairedRounds& rounds,
                          const std::string& first_name, const std::string& second_name) {
    const Spread a = spread_of(rounds.first);
    const Spread b = spread_of(rounds.second);
    const Spread r = spread_of(rounds.ratios);
    state.SetIterationTime(b.median);
    state.counters[first_name + "_ms"] = a.median * 1000;
    state.counters[second_name + "_ms"] = b.median * 1000;
    state.counters["ratio"] = r.median;
    state.counters["ratio_q1"] = r.lower_quartile;
    state.counters["ratio_q3"] = r.upper_quartile;
    state.counters["ratio_min"] = r.low;
    state.counters["ratio_max"] = r.high;
    state.counters["rounds"] = static_cast<double>(rounds.ratios.size());
}

}  // namespace corvane::bench
