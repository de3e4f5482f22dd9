// Checksum throughput, side by side in one run:
// - zelkor::crc32c (the routine chosen at load: the 512-bit folding one where AVX-512 and
//   VPCLMULQDQ exist) against zlib's crc32 (CRC-32, table-driven), the CRC a storage library
//   would otherwise reach for;
// - every hardware routine against the software routine of its family.
// Buffers of 4 KiB, 64 KiB and 1 MiB; the verdicts use 1 MiB, which stays in the second-level
// cache so that memory bandwidth does not cap the fast routines.

#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/common/checksum.h"

namespace {

const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> buf = [] {
        std::vector<uint8_t> b(1 << 20);
        std::mt19937 rng(1);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    }();
    return buf;
}

template <typename Fn>
void run(benchmark::State& state, Fn fn) {
    const std::vector<uint8_t>& buf = buffer();
    size_t n = size_t(state.range(0));
    for (auto _ : state) {
        auto v = fn(buf.data(), n);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void BM_zlib_crc32(benchmark::State& s) {
    run(s, [](const uint8_t* p, size_t n) { return crc32(0, p, uInt(n)); });
}
void BM_crc32c(benchmark::State& s) {
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc32c(p, n, 0xFFFFFFFFu); });
}
void BM_crc32c_sw(benchmark::State& s) {
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc32c_sw(p, n, 0xFFFFFFFFu); });
}
void BM_crc32c_hw(benchmark::State& s) {
    if (!zelkor::crc32c_hw_supported()) return s.SkipWithError("no SSE4.2 + PCLMULQDQ");
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc32c_hw(p, n, 0xFFFFFFFFu); });
}
void BM_crc32c_hw_avx512(benchmark::State& s) {
    if (!zelkor::crc32c_hw_avx512_supported()) return s.SkipWithError("no AVX-512 + VPCLMULQDQ");
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc32c_hw_avx512(p, n, 0xFFFFFFFFu); });
}
void BM_crc32c_hw_simple(benchmark::State& s) {
    if (!zelkor::crc32c_hw_simple_supported()) return s.SkipWithError("no SSE4.2");
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc32c_hw_simple(p, n, 0xFFFFFFFFu); });
}
void BM_crc64_sw(benchmark::State& s) {
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc64ecma_sw(p, n, 0); });
}
void BM_crc64_sse(benchmark::State& s) {
    if (!zelkor::crc64ecma_hw_sse_supported()) return s.SkipWithError("no SSE4.1 + PCLMULQDQ");
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc64ecma_hw_sse(p, n, 0); });
}
void BM_crc64_avx512(benchmark::State& s) {
    if (!zelkor::crc64ecma_hw_avx512_supported()) return s.SkipWithError("no AVX-512 + VPCLMULQDQ");
    run(s, [](const uint8_t* p, size_t n) { return zelkor::crc64ecma_hw_avx512(p, n, 0); });
}

#define SIZES ->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_zlib_crc32) SIZES;
BENCHMARK(BM_crc32c) SIZES;
BENCHMARK(BM_crc32c_sw) SIZES;
BENCHMARK(BM_crc32c_hw) SIZES;
BENCHMARK(BM_crc32c_hw_avx512) SIZES;
BENCHMARK(BM_crc32c_hw_simple) SIZES;
BENCHMARK(BM_crc64_sw) SIZES;
BENCHMARK(BM_crc64_sse) SIZES;
BENCHMARK(BM_crc64_avx512) SIZES;

// Time of `ref` over time of `fast` at 1 MiB; a routine this processor lacks gets a note instead.
void ratio(const zkbench::Collector& c, const char* target, const char* ref, const char* fast, const char* op,
           double bound) {
    std::string r = std::string(ref) + "/1048576", f = std::string(fast) + "/1048576";
    if (!c.has(r) || !c.has(f) || c.ns(f) <= 0) {
        printf("note: %s not measured (routine not supported here)\n", target);
        return;
    }
    zkbench::target(target, c.ns(r) / c.ns(f), op, bound);
}

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        // Informational: each hardware routine must at least beat the table routine it replaces.
        ratio(c, "crc32c_hw_vs_sw", "BM_crc32c_sw", "BM_crc32c_hw", ">=", 1);
        ratio(c, "crc32c_avx512_vs_sw", "BM_crc32c_sw", "BM_crc32c_hw_avx512", ">=", 1);
        ratio(c, "crc32c_hw_simple_vs_sw", "BM_crc32c_sw", "BM_crc32c_hw_simple", ">=", 1);
        ratio(c, "crc64_sse_vs_sw", "BM_crc64_sw", "BM_crc64_sse", ">=", 1);
        // The targets.
        ratio(c, "crc32c_vs_zlib", "BM_zlib_crc32", "BM_crc32c", ">=", 5);
        ratio(c, "crc64_avx512_vs_sw", "BM_crc64_sw", "BM_crc64_avx512", ">=", 5);
    });
}
