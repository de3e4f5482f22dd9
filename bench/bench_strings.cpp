// zelkor::ascii_casecmp against the C library's strncasecmp, side by side in one run, on equal
// strings that differ only in letter case (the whole length is compared, as for a matching HTTP
// header name). Lengths from a short header name to a long value. strncasecmp also stops at a
// NUL and folds through the locale's tables; ascii_casecmp knows the lengths and folds ASCII only.

#include <strings.h>

#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "runtime/common/estring.h"

namespace {

struct Pair {
    std::string a, b;
};

Pair make_pair_of(size_t n) {
    static const char NAME[] = "x-zeb-meta-Content-Length-";
    Pair p;
    for (size_t i = 0; i < n; i++) {
        char c = NAME[i % (sizeof(NAME) - 1)];
        p.a.push_back(c);
        p.b.push_back((c >= 'a' && c <= 'z') ? char(c - 32) : (c >= 'A' && c <= 'Z') ? char(c + 32) : c);
    }
    return p;
}

// Compares the pair of state.range(0) bytes with `cmp`, which is inlined into the loop.
template <typename Cmp>
void run_casecmp(benchmark::State& state, Cmp cmp) {
    Pair p = make_pair_of(size_t(state.range(0)));
    const char* a = p.a.c_str();
    const char* b = p.b.c_str();
    size_t n = p.a.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        int r = cmp(a, b, n);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_ascii_casecmp(benchmark::State& state) {
    run_casecmp(state, [](const char* a, const char* b, size_t n) {
        return zelkor::ascii_casecmp(zelkor::ExtStringView(a, n), zelkor::ExtStringView(b, n));
    });
}

void BM_strncasecmp(benchmark::State& state) {
    run_casecmp(state, [](const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); });
}

BENCHMARK(BM_ascii_casecmp)->Arg(8)->Arg(14)->Arg(32)->Arg(64)->Arg(256);
BENCHMARK(BM_strncasecmp)->Arg(8)->Arg(14)->Arg(32)->Arg(64)->Arg(256);

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        // Informational. glibc's strncasecmp runs 32-byte vectors; ascii_casecmp compares one
        // folded 8-byte word at a time, so the bounds ask only that it stay within 2x of it at
        // the length of a header name and within 4x on long strings.
        zkbench::target("casecmp_vs_strncasecmp_14B", c.ns("BM_strncasecmp/14") / c.ns("BM_ascii_casecmp/14"), ">=",
                        0.5);
        zkbench::target("casecmp_vs_strncasecmp_256B", c.ns("BM_strncasecmp/256") / c.ns("BM_ascii_casecmp/256"),
                        ">=", 0.25);
    });
}
