// Side-by-side timing for the benchmarks: contenders run in strict
// alternation within one process and every figure is the median of per-round
// ratios, so the drift of a shared, noisy machine cancels out.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <time.h>

namespace sorvel::bench {

using Clock = std::chrono::steady_clock;

// What a sample's seconds count. The calling thread's CPU time (user and
// system) leaves out the time other work on a shared machine holds the core,
// so it is the default for single-threaded contenders; wall time is for
// contenders whose point is parallelism.
enum class TimeBase { ThreadCpu, Wall };

inline double now_seconds(TimeBase base) {
    if (base == TimeBase::ThreadCpu) {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

template <class F>
double seconds_of(F&& f, TimeBase base = TimeBase::Wall) {
    const double t0 = now_seconds(base);
    f();
    return now_seconds(base) - t0;
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Seconds per round and contender: times[round][contender].
using Rounds = std::vector<std::vector<double>>;

// Runs one unrecorded warm-up round, then `rounds` rounds in which every
// contender runs once, always in the given order (A B A B ...). `between`,
// when given, runs untimed after every round (housekeeping such as deleting
// files that no contender should be charged for).
inline Rounds alternate(int rounds, const std::vector<std::function<void()>>& contenders,
                        const std::function<void()>& between = {}, TimeBase base = TimeBase::ThreadCpu) {
    for (const auto& c : contenders)
        c();
    if (between) between();
    Rounds out;
    out.reserve(rounds);
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> row;
        row.reserve(contenders.size());
        for (const auto& c : contenders)
            row.push_back(seconds_of(c, base));
        out.push_back(std::move(row));
        if (between) between();
    }
    return out;
}

// Median over rounds of times[r][num] / times[r][den].
inline double median_ratio(const Rounds& times, std::size_t num, std::size_t den) {
    std::vector<double> ratios;
    ratios.reserve(times.size());
    for (const auto& row : times)
        ratios.push_back(row[num] / row[den]);
    return median(ratios);
}

// Median of one contender's seconds, for the detail lines only: absolute
// times on a shared machine are context, never a result.
inline double median_time(const Rounds& times, std::size_t which) {
    std::vector<double> v;
    v.reserve(times.size());
    for (const auto& row : times)
        v.push_back(row[which]);
    return median(v);
}

// How many repetitions of `op` fill about `target_seconds`, so one sample is
// long enough for the clock and short enough to alternate often.
template <class F>
long calibrate(F&& op, double target_seconds, long max_reps = 1L << 24) {
    long reps = 1;
    for (;;) {
        const double t = seconds_of([&] {
            for (long i = 0; i < reps; ++i)
                op();
        });
        if (t >= target_seconds || reps >= max_reps) {
            if (t <= 0) return reps;
            const double scaled = static_cast<double>(reps) * target_seconds / t;
            return std::clamp(static_cast<long>(scaled), 1L, max_reps);
        }
        reps *= 2;
    }
}

// One table row for the driver, on a line of its own:
// ROW<TAB>name<TAB>figure<TAB>goal<TAB>met (yes, no or "-" for report-only).
inline void print_row(const std::string& name, const std::string& figure, const std::string& goal,
                      const std::string& met) {
    std::printf("ROW\t%s\t%s\t%s\t%s\n", name.c_str(), figure.c_str(), goal.c_str(), met.c_str());
    std::fflush(stdout);
}

inline std::string fixed(double x, int digits = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    return buf;
}

inline std::string times_text(double x) { return fixed(x) + "x"; }

}  // namespace sorvel::bench
