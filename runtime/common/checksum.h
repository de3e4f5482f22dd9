#pragma once

// CRC-32C and CRC-64/ECMA-182, each reached through a process-wide function pointer that a static
// initialiser points, once, at the fastest routine this processor runs. Every routine of a family
// returns exactly the same value for every input; the hardware ones are speed-ups only. All are
// pure functions, safe from any OS thread or coroutine.
//
// The individual routines are exported so that tests and benchmarks can reach each one. Calling a
// hardware routine on a processor without its features faults (SIGILL): ask *_supported() first.

#include <cstddef>
#include <cstdint>

namespace zelkor {

using crc32c_fn = uint32_t (*)(const void* data, size_t size, uint32_t seed);
using crc64_fn = uint64_t (*)(const void* data, size_t size, uint64_t seed);

// CRC-32C (Castagnoli), reflected polynomial 0x82F63B78, bits least significant first. `seed` is
// the starting register and the final register is the result: no inversion on either side, which
// is also what the SSE4.2 crc32 instruction computes. An empty input returns the seed. The
// published CRC-32C of a message is ~crc32c(msg, len, 0xFFFFFFFF). Passing the result for one
// piece as the seed for the next gives the value of the concatenation.
extern crc32c_fn crc32c;

// CRC-64 with the ECMA-182 polynomial, reflected form 0xC96C5795D7870F42. The register starts as
// ~seed and the result is the inverted final register, so seed 0 gives the published CRC-64/XZ
// value, an empty input returns the seed, and passing the result for one piece as the seed for
// the next gives the value of the concatenation.
extern crc64_fn crc64ecma;

// Slice-by-8 table routines; the tables (8 KiB and 16 KiB) are built on first use.
uint32_t crc32c_sw(const void* data, size_t size, uint32_t seed);
uint64_t crc64ecma_sw(const void* data, size_t size, uint64_t seed);

// SSE4.2 crc32 over three interleaved streams merged by carry-less multiplication (needs SSE4.2
// and PCLMULQDQ).
uint32_t crc32c_hw(const void* data, size_t size, uint32_t seed);
// Carry-less multiplication folding over 512-bit vectors, the crc32 instruction for the last
// bytes and for inputs under 256 bytes (needs AVX-512F, DQ, VL, VPCLMULQDQ and SSE4.2).
uint32_t crc32c_hw_avx512(const void* data, size_t size, uint32_t seed);
// SSE4.2 crc32 eight bytes per step, one stream. Same result; never selected (kept as the
// reference for the interleaved routine and for its benchmark).
uint32_t crc32c_hw_simple(const void* data, size_t size, uint32_t seed);
// Carry-less multiplication folding over 128-bit lanes (needs SSE4.1 and PCLMULQDQ).
uint64_t crc64ecma_hw_sse(const void* data, size_t size, uint64_t seed);
// The same folding over 512-bit vectors (needs AVX-512F, DQ, VL and VPCLMULQDQ).
uint64_t crc64ecma_hw_avx512(const void* data, size_t size, uint64_t seed);

// Whether this processor (and the kernel's saved vector state) runs each hardware routine.
bool crc32c_hw_supported();
bool crc32c_hw_simple_supported();
bool crc32c_hw_avx512_supported();
bool crc64ecma_hw_sse_supported();
bool crc64ecma_hw_avx512_supported();

}  // namespace zelkor
