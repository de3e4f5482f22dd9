#pragma once

// Internal to the checksum routines: the polynomials and the constants of the carry-less
// multiplication routines, derived from the polynomials at compile time so that no magic table
// has to be trusted.
//
// Conventions. Polynomials over GF(2) in "normal" form hold the coefficient of x^i in bit i, the
// top term (x^32 or x^64) implied. The hardware routines work on reflected registers, where bit i
// of a w-bit word is the coefficient of x^(w-1-i): the first byte in memory carries the highest
// powers, least significant bit first.

#include <cstdint>

namespace zelkor::crc_detail {

constexpr uint32_t CRC32C_POLY = 0x1EDC6F41u;            // Castagnoli, normal form
constexpr uint32_t CRC32C_POLY_REFLECTED = 0x82F63B78u;
constexpr uint64_t CRC64_POLY = 0x42F0E1EBA9EA3693ull;   // ECMA-182, normal form
constexpr uint64_t CRC64_POLY_REFLECTED = 0xC96C5795D7870F42ull;

constexpr uint64_t reflect(uint64_t v, int bits) {
    uint64_t r = 0;
    for (int i = 0; i < bits; i++) r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

static_assert(reflect(CRC32C_POLY, 32) == CRC32C_POLY_REFLECTED);
static_assert(reflect(CRC64_POLY, 64) == CRC64_POLY_REFLECTED);

// x^k mod P for P = x^bits + poly, in normal form.
constexpr uint64_t xpow_mod(uint64_t k, uint64_t poly, int bits) {
    const uint64_t top = uint64_t(1) << (bits - 1);
    const uint64_t mask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    uint64_t r = 1;
    for (uint64_t i = 0; i < k; i++) {
        bool carry = r & top;
        r = (r << 1) & mask;
        if (carry) r ^= poly;
    }
    return r;
}

// CRC-32C, merging interleaved crc32 streams: a register r is advanced over `bytes` zero bytes
// by crc32_u64(0, clmul(r, K)). The carry-less product of two 32-bit reflected values is one
// power of x short of the 64-bit reflected word the instruction reads, and the instruction
// multiplies by x^32: hence x^(8 * bytes - 33).
constexpr uint64_t crc32c_shift_constant(uint64_t bytes) {
    return reflect(xpow_mod(8 * bytes - 33, CRC32C_POLY, 32), 32);
}

// Folding a 128-bit reflected block forward by `bits` multiplies its first quadword (the higher
// powers) by x^(bits + 64) mod P and its second by x^bits mod P, each a 64x64 carry-less product.
struct FoldPair {
    uint64_t first;   // multiplies the block's first quadword
    uint64_t second;  // multiplies the block's second quadword
};

// CRC-64: a product of two 64-bit reflected values reads as a 128-bit reflected value one power
// of x too high, so the stored exponents are one lower.
constexpr FoldPair crc64_fold(uint64_t bits) {
    return {reflect(xpow_mod(bits + 63, CRC64_POLY, 64), 64), reflect(xpow_mod(bits - 1, CRC64_POLY, 64), 64)};
}

// CRC-32C: the constants are 32-bit reflected values in the low half of each quadword, so a
// product reads as the 128-bit value times x^33, and the stored exponents are 33 lower.
constexpr FoldPair crc32c_fold(uint64_t bits) {
    return {reflect(xpow_mod(bits + 31, CRC32C_POLY, 32), 32), reflect(xpow_mod(bits - 33, CRC32C_POLY, 32), 32)};
}

// Barrett reduction of a 128-bit reflected value R (degree < 128) modulo P:
//   Q = floor(R_high * mu / x^64) with mu = floor(x^128 / P), a degree-64 polynomial;
//   R mod P = R_low + (Q * P mod x^64).
// mu and P both have 65 coefficients; stored reflected with bit i standing for x^(64-i), the
// constant term dropped, so that the quotient lands in the product's first quadword and the
// remainder in its second. Dropping mu's constant term does not change Q; P's constant term is
// 1, so Q itself is added back to the remainder.
constexpr uint64_t crc64_barrett_mu() {
    // x^128 = x^64 * P + x^64 * poly: the quotient starts with x^64, the rest of it comes from
    // dividing x^64 * poly (degree < 128).
    unsigned __int128 r = static_cast<unsigned __int128>(CRC64_POLY) << 64;
    uint64_t q = 0;
    for (int d = 127; d >= 64; d--) {
        if ((r >> d) & 1) {
            q |= uint64_t(1) << (d - 64);
            r ^= (static_cast<unsigned __int128>(1) << d) | (static_cast<unsigned __int128>(CRC64_POLY) << (d - 64));
        }
    }
    return reflect((uint64_t(1) << 63) | (q >> 1), 64);  // mu >> 1, mu = x^64 + q
}
constexpr uint64_t crc64_barrett_poly() { return reflect((uint64_t(1) << 63) | (CRC64_POLY >> 1), 64); }

static_assert(crc64_barrett_poly() == ((CRC64_POLY_REFLECTED << 1) | 1));

}  // namespace zelkor::crc_detail
