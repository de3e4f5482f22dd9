#pragma once

// Shared main for the benchmark programs: prints the processors it runs on (processors.h), runs
// the registered benchmarks, keeps their results, then prints one verdict line per target,
// computed from the figures of the same run:
//   target NAME: RATIO (want <= BOUND)
// "--smoke" (used by CI with --benchmark_min_time=0.001) only checks that everything runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/processors.h"

namespace zkbench {

inline bool g_smoke = false;

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) results_[r.benchmark_name()] = r;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    bool has(const std::string& name) const { return results_.count(name) != 0; }
    // Nanoseconds of real time per iteration.
    double ns(const std::string& name) const {
        auto it = results_.find(name);
        if (it == results_.end()) return 0;
        const Run& r = it->second;
        return r.GetAdjustedRealTime() * to_ns(r.time_unit);
    }
    // A user counter (items_per_second, bytes_per_second or one of the benchmark's own).
    double counter(const std::string& name, const std::string& key) const {
        auto it = results_.find(name);
        if (it == results_.end()) return 0;
        auto c = it->second.counters.find(key);
        return c == it->second.counters.end() ? 0 : double(c->second);
    }

private:
    static double to_ns(benchmark::TimeUnit u) {
        switch (u) {
            case benchmark::kNanosecond: return 1;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1;
    }
    std::map<std::string, Run> results_;
};

// Prints "target NAME: VALUE (want OP BOUND)"; OP is "<=" or ">=".
inline void target(const char* name, double value, const char* op, double bound) {
    bool ok = (strcmp(op, "<=") == 0) ? value <= bound : value >= bound;
    printf("target %s: %.3f (want %s %g)%s\n", name, value, op, bound,
           g_smoke ? " [smoke run: not a measurement]" : (ok ? "" : " MISSED"));
}

// Registers ROUNDS rounds of two benchmarks, interleaved, so that a burst of load on this shared
// machine hits both sides; each side is then judged by its best round (best_counter, best_ns).
constexpr int ROUNDS = 3;
inline void register_pair(const char* a, void (*fa)(benchmark::State&), const char* b,
                          void (*fb)(benchmark::State&)) {
    for (int r = 0; r < ROUNDS; r++) {
        benchmark::RegisterBenchmark(a, fa)->Arg(r)->UseRealTime();
        benchmark::RegisterBenchmark(b, fb)->Arg(r)->UseRealTime();
    }
}
// The best round of a benchmark registered by register_pair: the highest counter, or the lowest
// time.
inline double best_counter(const Collector& c, const std::string& name, const char* key) {
    double best = 0;
    for (int r = 0; r < ROUNDS; r++) {
        double v = c.counter(name + "/" + std::to_string(r) + "/real_time", key);
        if (v > best) best = v;
    }
    return best;
}
inline double best_ns(const Collector& c, const std::string& name) {
    double best = 0;
    for (int r = 0; r < ROUNDS; r++) {
        double v = c.ns(name + "/" + std::to_string(r) + "/real_time");
        if (v > 0 && (best == 0 || v < best)) best = v;
    }
    return best;
}
inline double ratio(double num, double den) { return den > 0 ? num / den : 0; }

inline int main(int argc, char** argv, const std::function<void(const Collector&)>& targets) {
    print_processors();
    std::vector<char*> args;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) g_smoke = true;
        else args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    benchmark::Shutdown();
    printf("\n");  // the console reporter may leave a colour code open on its last line
    fflush(stdout);
    targets(c);
    return 0;
}

}  // namespace zkbench
