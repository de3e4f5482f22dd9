// CRC-32C with the SSE4.2 crc32 instruction. Compiled for generic x86-64: only these functions
// carry the instruction-set attributes, and they run only after the processor check.

#include <immintrin.h>

#include <cstring>

#include "runtime/common/checksum.h"
#include "runtime/common/crc-constants.h"

#define ZK_CRC32C_TARGET __attribute__((target("sse4.2,pclmul")))

namespace zelkor {

namespace {

inline uint64_t load64(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

__attribute__((target("sse4.2"))) inline uint64_t crc_bytes(uint64_t crc, const uint8_t* p, size_t n) {
    while (n--) crc = _mm_crc32_u8(uint32_t(crc), *p++);
    return crc;
}

// Three crc32 streams over three adjacent BLOCK-byte blocks: the instruction's latency is three
// times its issue interval, so independent streams keep it busy. The first two registers are then
// advanced over the blocks that follow them and the three are added.
template <size_t BLOCK>
ZK_CRC32C_TARGET inline uint64_t crc_three_streams(uint64_t crc, const uint8_t* p) {
    constexpr uint64_t K_TWO = crc_detail::crc32c_shift_constant(2 * BLOCK);
    constexpr uint64_t K_ONE = crc_detail::crc32c_shift_constant(BLOCK);
    uint64_t c0 = crc, c1 = 0, c2 = 0;
#pragma GCC unroll 8
    for (size_t i = 0; i < BLOCK; i += 8) {
        c0 = _mm_crc32_u64(c0, load64(p + i));
        c1 = _mm_crc32_u64(c1, load64(p + BLOCK + i));
        c2 = _mm_crc32_u64(c2, load64(p + 2 * BLOCK + i));
    }
    __m128i a = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(c0)), _mm_cvtsi64_si128(int64_t(K_TWO)), 0x00);
    __m128i b = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(c1)), _mm_cvtsi64_si128(int64_t(K_ONE)), 0x00);
    uint64_t merged = uint64_t(_mm_cvtsi128_si64(_mm_xor_si128(a, b)));
    return _mm_crc32_u64(0, merged) ^ c2;
}

}  // namespace

ZK_CRC32C_TARGET uint32_t crc32c_hw(const void* data, size_t size, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t n = size;
    uint64_t crc = seed;
    if (n < 8) return uint32_t(crc_bytes(crc, p, n));

    if (reinterpret_cast<uintptr_t>(p) & 1) {
        crc = _mm_crc32_u8(uint32_t(crc), *p);
        p += 1;
        n -= 1;
    }
    if (reinterpret_cast<uintptr_t>(p) & 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        crc = _mm_crc32_u16(uint32_t(crc), w);
        p += 2;
        n -= 2;
    }
    if (reinterpret_cast<uintptr_t>(p) & 4) {
        uint32_t w;
        memcpy(&w, p, 4);
        crc = _mm_crc32_u32(uint32_t(crc), w);
        p += 4;
        n -= 4;
    }

    while (n >= 3 * 512) {
        crc = crc_three_streams<512>(crc, p);
        p += 3 * 512;
        n -= 3 * 512;
    }
    if (n >= 3 * 256) {
        crc = crc_three_streams<256>(crc, p);
        p += 3 * 256;
        n -= 3 * 256;
    }
    if (n >= 3 * 128) {
        crc = crc_three_streams<128>(crc, p);
        p += 3 * 128;
        n -= 3 * 128;
    }
    if (n >= 3 * 64) {
        crc = crc_three_streams<64>(crc, p);
        p += 3 * 64;
        n -= 3 * 64;
    }
    for (; n >= 8; p += 8, n -= 8) crc = _mm_crc32_u64(crc, load64(p));
    return uint32_t(crc_bytes(crc, p, n));
}

__attribute__((target("sse4.2"))) uint32_t crc32c_hw_simple(const void* data, size_t size, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t n = size;
    uint64_t crc = seed;
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = _mm_crc32_u8(uint32_t(crc), *p++);
        n--;
    }
    for (; n >= 8; p += 8, n -= 8) crc = _mm_crc32_u64(crc, load64(p));
    return uint32_t(crc_bytes(crc, p, n));
}

}  // namespace zelkor
