// CRC-64/ECMA-182 by carry-less multiplication folding, over 128-bit lanes (PCLMULQDQ) and over
// 512-bit vectors (VPCLMULQDQ), and CRC-32C by the same 512-bit folding. Compiled for generic
// x86-64: only these functions carry the instruction-set attributes, and they run only after the
// processor check.
//
// Folding keeps a 128-bit accumulator A congruent, modulo P, to everything read so far, placed so
// that its last bit lines up with the last byte read. Moving it forward over the next `bits`
// bits multiplies it by x^bits, done as two 64x64 carry-less products with constants from
// crc-constants.h, and the block there is added. At the end, A * x^w mod P (w the CRC's width)
// is the register: A stands for the input read so far. The register's starting value is added
// into the first bytes of the input.

#include <immintrin.h>

#include <cstring>

#include "runtime/common/checksum.h"
#include "runtime/common/crc-constants.h"

#define ZK_CLMUL_TARGET __attribute__((target("sse4.1,pclmul")))
#define ZK_CLMUL_INLINE ZK_CLMUL_TARGET __attribute__((always_inline)) inline
#define ZK_AVX512_TARGET __attribute__((target("avx512f,avx512dq,avx512vl,vpclmulqdq,pclmul,sse4.2")))
#define ZK_AVX512_INLINE ZK_AVX512_TARGET __attribute__((always_inline)) inline

namespace zelkor {

namespace {

using crc_detail::crc64_fold;
using crc_detail::FoldPair;

// CRC-64 distances of the 128-bit routine.
constexpr FoldPair FOLD_128 = crc64_fold(128);
constexpr FoldPair FOLD_256 = crc64_fold(256);
constexpr FoldPair FOLD_384 = crc64_fold(384);
constexpr FoldPair FOLD_512 = crc64_fold(512);
constexpr FoldPair FOLD_640 = crc64_fold(640);
constexpr FoldPair FOLD_768 = crc64_fold(768);
constexpr FoldPair FOLD_896 = crc64_fold(896);
constexpr FoldPair FOLD_1024 = crc64_fold(1024);
// Multiplying the first quadword by x^128 (and shifting the second by 64) gives A * x^64
// reduced to 128 bits.
constexpr uint64_t FINAL_K = crc_detail::reflect(crc_detail::xpow_mod(127, crc_detail::CRC64_POLY, 64), 64);
constexpr uint64_t BARRETT_MU = crc_detail::crc64_barrett_mu();
constexpr uint64_t BARRETT_POLY = crc_detail::crc64_barrett_poly();

// pshufb masks for the last partial block: loading 16 bytes at SHIFT_TABLE + 16 + r moves bytes
// r..15 down to 0..15-r and clears the rest; at SHIFT_TABLE + r it moves bytes 0..r-1 up to
// 16-r..15 and clears the rest (and its top bits select the bytes that came from below).
alignas(16) constexpr uint8_t SHIFT_TABLE[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

ZK_CLMUL_INLINE __m128i pair128(FoldPair k) { return _mm_set_epi64x(int64_t(k.second), int64_t(k.first)); }

ZK_CLMUL_INLINE __m128i load128(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

ZK_CLMUL_INLINE __m128i fold128(__m128i a, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
}

// R mod P for a 128-bit reflected R; see crc-constants.h for the layout of the constants.
ZK_CLMUL_INLINE uint64_t barrett(__m128i r) {
    const __m128i k = _mm_set_epi64x(int64_t(BARRETT_POLY), int64_t(BARRETT_MU));
    __m128i q = _mm_clmulepi64_si128(r, k, 0x00);      // quotient in the first quadword
    __m128i qp = _mm_clmulepi64_si128(q, k, 0x10);     // Q * P, its low powers in the second
    qp = _mm_xor_si128(qp, _mm_slli_si128(q, 8));      // + Q * 1
    return uint64_t(_mm_extract_epi64(_mm_xor_si128(qp, r), 1));
}

// A * x^64 mod P.
ZK_CLMUL_INLINE uint64_t reduce(__m128i a) {
    const __m128i k = _mm_cvtsi64_si128(int64_t(FINAL_K));
    return barrett(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_srli_si128(a, 8)));
}

// Fewer than 16 bytes (n > 0), register `init`.
ZK_CLMUL_INLINE uint64_t crc_short(const uint8_t* p, size_t n, uint64_t init) {
    if (n >= 8) {
        // The message, right-aligned in 128 bits with the register added to its first eight
        // bytes, times x^64.
        alignas(16) uint8_t buf[16] = {};
        memcpy(buf + 16 - n, p, n);
        uint64_t head;
        memcpy(&head, buf + 16 - n, 8);
        head ^= init;
        memcpy(buf + 16 - n, &head, 8);
        return reduce(_mm_load_si128(reinterpret_cast<const __m128i*>(buf)));
    }
    // init * x^(8n) + M * x^64 = (init + M * x^(64 - 8n)) * x^(8n): a 64-bit W moved to the
    // powers x^(8n) .. x^(8n + 63) of a 128-bit value, which Barrett reduces directly.
    uint64_t m = 0;
    memcpy(&m, p, n);
    uint64_t w = init ^ m;
    unsigned s = unsigned(8 * n);
    return barrett(_mm_set_epi64x(int64_t(w >> s), int64_t(w << (64 - s))));
}

// Folds the remaining n bytes at p onto `acc`, which stands for at least 16 bytes ending at p,
// and returns the register.
ZK_CLMUL_INLINE uint64_t fold_tail(__m128i acc, const uint8_t* p, size_t n) {
    const __m128i k128 = pair128(FOLD_128);
    for (; n >= 16; p += 16, n -= 16) acc = _mm_xor_si128(fold128(acc, k128), load128(p));
    if (n) {
        // A followed by n bytes: A's first n bytes go 128 bits forward (folded), and the other
        // 16 - n bytes followed by the tail form the last block. The tail is read as the last 16
        // bytes of the input, which the bytes before p make valid.
        __m128i last = load128(p + n - 16);
        __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHIFT_TABLE + 16 + n));
        __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(SHIFT_TABLE + n));
        __m128i head = _mm_shuffle_epi8(acc, up);
        __m128i block = _mm_blendv_epi8(last, _mm_shuffle_epi8(acc, down), up);
        acc = _mm_xor_si128(fold128(head, k128), block);
    }
    return reduce(acc);
}

// The register after the n bytes at p, starting from `init`.
ZK_CLMUL_INLINE uint64_t crc64_clmul(const uint8_t* p, size_t n, uint64_t init) {
    if (n == 0) return init;
    if (n < 16) return crc_short(p, n, init);
    __m128i acc;
    if (n >= 256) {
        // Eight accumulators, 128 bytes apart, hide the multiplier's latency.
        __m128i x[8];
        for (int j = 0; j < 8; j++) x[j] = load128(p + 16 * j);
        x[0] = _mm_xor_si128(x[0], _mm_cvtsi64_si128(int64_t(init)));
        p += 128;
        n -= 128;
        const __m128i k1024 = pair128(FOLD_1024);
        for (; n >= 128; p += 128, n -= 128) {
            for (int j = 0; j < 8; j++) x[j] = _mm_xor_si128(fold128(x[j], k1024), load128(p + 16 * j));
        }
        acc = x[7];
        acc = _mm_xor_si128(acc, fold128(x[0], pair128(FOLD_896)));
        acc = _mm_xor_si128(acc, fold128(x[1], pair128(FOLD_768)));
        acc = _mm_xor_si128(acc, fold128(x[2], pair128(FOLD_640)));
        acc = _mm_xor_si128(acc, fold128(x[3], pair128(FOLD_512)));
        acc = _mm_xor_si128(acc, fold128(x[4], pair128(FOLD_384)));
        acc = _mm_xor_si128(acc, fold128(x[5], pair128(FOLD_256)));
        acc = _mm_xor_si128(acc, fold128(x[6], pair128(FOLD_128)));
    } else {
        acc = _mm_xor_si128(load128(p), _mm_cvtsi64_si128(int64_t(init)));
        p += 16;
        n -= 16;
    }
    return fold_tail(acc, p, n);
}

// GCC 12's AVX-512 headers fill the unused operand of unmasked intrinsics with a self-initialised
// "undefined" vector, which -Wmaybe-uninitialized reports at every inlined use (GCC PR 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

ZK_AVX512_INLINE __m512i pair512(FoldPair k) { return _mm512_broadcast_i32x4(pair128(k)); }

ZK_AVX512_INLINE __m512i load512(const uint8_t* p) { return _mm512_loadu_si512(p); }

// Folds each 128-bit lane of z forward by the distance of its lane of k, and adds `next`.
ZK_AVX512_INLINE __m512i fold512(__m512i z, __m512i k, __m512i next) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, k, 0x00), _mm512_clmulepi64_epi128(z, k, 0x11),
                                     next, 0x96);
}

// The folding distances the 512-bit loop uses, for one polynomial.
struct FoldSet {
    FoldPair f128, f256, f384, f512, f1024, f1536, f2048;
};
constexpr FoldSet fold_set(FoldPair (*fold)(uint64_t)) {
    return {fold(128), fold(256), fold(384), fold(512), fold(1024), fold(1536), fold(2048)};
}
constexpr FoldSet CRC64_FOLDS = fold_set(crc_detail::crc64_fold);
constexpr FoldSet CRC32C_FOLDS = fold_set(crc_detail::crc32c_fold);

// Folds all whole 64-byte blocks at p (n >= 256) into one 128-bit accumulator, adding `init` to
// the first bytes; advances p and n past them (fewer than 64 bytes remain).
ZK_AVX512_INLINE __m128i fold_blocks512(const uint8_t*& p, size_t& n, __m128i init, const FoldSet& k) {
    // Four 64-byte accumulators, 256 bytes per round, hide the multiplier's latency.
    __m512i z0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(init));
    __m512i z1 = load512(p + 64);
    __m512i z2 = load512(p + 128);
    __m512i z3 = load512(p + 192);
    p += 256;
    n -= 256;
    const __m512i k2048 = pair512(k.f2048);
    for (; n >= 256; p += 256, n -= 256) {
        z0 = fold512(z0, k2048, load512(p));
        z1 = fold512(z1, k2048, load512(p + 64));
        z2 = fold512(z2, k2048, load512(p + 128));
        z3 = fold512(z3, k2048, load512(p + 192));
    }
    __m512i z = fold512(z0, pair512(k.f1536), z3);
    z = fold512(z1, pair512(k.f1024), z);
    z = fold512(z2, pair512(k.f512), z);
    const __m512i k512 = pair512(k.f512);
    for (; n >= 64; p += 64, n -= 64) z = fold512(z, k512, load512(p));

    // Lanes 0, 1 and 2 go forward by 48, 32 and 16 bytes onto lane 3, which is added as it is;
    // then the four lanes are summed.
    const __m512i lanes = _mm512_set_epi64(0, 0, int64_t(k.f128.second), int64_t(k.f128.first), int64_t(k.f256.second),
                                           int64_t(k.f256.first), int64_t(k.f384.second), int64_t(k.f384.first));
    __m512i t = fold512(z, lanes, _mm512_maskz_mov_epi64(0xC0, z));
    t = _mm512_xor_si512(t, _mm512_shuffle_i64x2(t, t, 0x4E));  // + lanes 2, 3, 0, 1
    t = _mm512_xor_si512(t, _mm512_shuffle_i64x2(t, t, 0xB1));  // + lanes 1, 0, 3, 2
    return _mm512_castsi512_si128(t);
}

}  // namespace

ZK_CLMUL_TARGET uint64_t crc64ecma_hw_sse(const void* data, size_t size, uint64_t seed) {
    return ~crc64_clmul(static_cast<const uint8_t*>(data), size, ~seed);
}

ZK_AVX512_TARGET uint64_t crc64ecma_hw_avx512(const void* data, size_t size, uint64_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t n = size;
    uint64_t init = ~seed;
    if (n < 256) return ~crc64_clmul(p, n, init);
    __m128i acc = fold_blocks512(p, n, _mm_cvtsi64_si128(int64_t(init)), CRC64_FOLDS);
    return ~fold_tail(acc, p, n);
}

ZK_AVX512_TARGET uint32_t crc32c_hw_avx512(const void* data, size_t size, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t n = size;
    // Below a few blocks the crc32 instruction streams are as fast and need no set-up.
    if (n < 256) return crc32c_hw(p, n, seed);
    __m128i acc = fold_blocks512(p, n, _mm_cvtsi32_si128(int(seed)), CRC32C_FOLDS);
    // The accumulator's 16 bytes, run through the instruction from a zero register, give the
    // register after everything folded so far; the last bytes follow the same way.
    uint64_t crc = _mm_crc32_u64(0, uint64_t(_mm_cvtsi128_si64(acc)));
    crc = _mm_crc32_u64(crc, uint64_t(_mm_extract_epi64(acc, 1)));
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        crc = _mm_crc32_u64(crc, w);
    }
    for (; n; p++, n--) crc = _mm_crc32_u8(uint32_t(crc), *p);
    return uint32_t(crc);
}

#pragma GCC diagnostic pop

}  // namespace zelkor
