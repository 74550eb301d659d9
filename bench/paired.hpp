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

// Which side goes `k`th in round `round` of `n` sides: forwards on even
// rounds, backwards on odd ones, each pair of rounds starting one further
// on, so every side takes every place in turn (two sides: AB BA BA AB).
inline std::size_t side_in_turn(int round, std::size_t k, std::size_t n) {
    const std::size_t step = (static_cast<std::size_t>(round) / 2 + k) % n;
    return round % 2 == 0 ? step : n - 1 - step;
}

// `rounds` rounds of every side, each side's share of a round at least
// `slice` long (and at least one job); one untimed job of each first. The
// order turns round by round (side_in_turn). Gives each side's seconds per job, round by round.
inline std::vector<std::vector<double>> run_sides(const std::vector<std::function<void()>>& sides,
                                                  int rounds, std::chrono::duration<double> slice) {
    using Clock = std::chrono::steady_clock;
    auto seconds_of = [](const std::function<void()>& job, int jobs) {
        const auto start = Clock::now();
        for (int i = 0; i < jobs; ++i)
            job();
        return std::chrono::duration<double>(Clock::now() - start).count() / jobs;
    };
    std::vector<int> jobs;
    for (const auto& side : sides) {
        const double one = seconds_of(side, 1);
        jobs.push_back(
            std::max(1, static_cast<int>(std::ceil(slice.count() / std::max(one, 1e-9)))));
    }
    std::vector<std::vector<double>> out(sides.size());
    const std::size_t n = sides.size();
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t side = side_in_turn(round, k, n);
            out[side].push_back(seconds_of(sides[side], jobs[side]));
        }
    }
    return out;
}

// Two sides: the second's ratio to the first, round by round.
inline PairedRounds run_paired(const std::function<void()>& first,
                               const std::function<void()>& second, int rounds,
                               std::chrono::duration<double> slice) {
    std::vector<std::vector<double>> times = run_sides({first, second}, rounds, slice);
    PairedRounds out{std::move(times[0]), std::move(times[1]), {}};
    for (std::size_t i = 0; i < out.first.size(); ++i)
        out.ratios.push_back(out.second[i] / out.first[i]);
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
