// The table routines and the choice of routine at load time.

#include "runtime/common/checksum.h"

#include <cstring>

#include "runtime/common/crc-constants.h"

namespace zelkor {

namespace {

// Eight 256-entry tables for slice-by-8: t[0] is the byte table of the reflected polynomial and
// t[k + 1][v] is t[k][v] advanced over one more zero byte. Built in the constructor of a
// function-local static, so the build runs once, on first use, under the compiler's one-time
// guard. The storage is static rather than heap so that a CRC computed by another thread or a
// static destructor while the process exits never reads freed tables.
template <typename T, T POLY>
struct SliceTables {
    T t[8][256];

    SliceTables() {
        for (unsigned b = 0; b < 256; b++) {
            T crc = T(b);
            for (int i = 0; i < 8; i++) crc = (crc >> 1) ^ ((crc & 1) ? POLY : T(0));
            t[0][b] = crc;
        }
        for (int k = 0; k < 7; k++) {
            for (unsigned b = 0; b < 256; b++) t[k + 1][b] = (t[k][b] >> 8) ^ t[0][t[k][b] & 0xff];
        }
    }
};

using Crc32Tables = SliceTables<uint32_t, crc_detail::CRC32C_POLY_REFLECTED>;
using Crc64Tables = SliceTables<uint64_t, crc_detail::CRC64_POLY_REFLECTED>;

const Crc32Tables& crc32_tables() {
    static const Crc32Tables tables;
    return tables;
}

const Crc64Tables& crc64_tables() {
    static const Crc64Tables tables;
    return tables;
}

inline uint64_t load_le64(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;  // x86-64 is little-endian
}

// The register update shared by both widths: bytewise to an 8-byte boundary, eight bytes per
// step, bytewise tail.
template <typename T, typename Tables>
T slice_by_8(const Tables& tb, const uint8_t* p, size_t n, T crc) {
    const auto& t = tb.t;
    while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
        n--;
    }
    while (n >= 8) {
        uint64_t x = uint64_t(crc) ^ load_le64(p);
        crc = T(t[7][x & 0xff] ^ t[6][(x >> 8) & 0xff] ^ t[5][(x >> 16) & 0xff] ^ t[4][(x >> 24) & 0xff] ^
                t[3][(x >> 32) & 0xff] ^ t[2][(x >> 40) & 0xff] ^ t[1][(x >> 48) & 0xff] ^ t[0][x >> 56]);
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

}  // namespace

uint32_t crc32c_sw(const void* data, size_t size, uint32_t seed) {
    if (size == 0) return seed;
    return slice_by_8<uint32_t>(crc32_tables(), static_cast<const uint8_t*>(data), size, seed);
}

uint64_t crc64ecma_sw(const void* data, size_t size, uint64_t seed) {
    if (size == 0) return seed;
    return ~slice_by_8<uint64_t>(crc64_tables(), static_cast<const uint8_t*>(data), size, ~seed);
}

// The compiler runtime's processor detection reads cpuid and, for the vector extensions, checks
// with xgetbv that the kernel saves the wider registers. __builtin_cpu_init must run first when
// this is reached from a static initialiser, which may precede the runtime's own.
bool crc32c_hw_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
}

bool crc32c_hw_simple_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}

bool crc32c_hw_avx512_supported() { return crc64ecma_hw_avx512_supported() && crc32c_hw_supported(); }

bool crc64ecma_hw_sse_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("pclmul");
}

bool crc64ecma_hw_avx512_supported() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("pclmul");
}

// Constant-initialised to the table routines, so a caller running in another static initialiser
// before the choice below still gets a correct result.
crc32c_fn crc32c = &crc32c_sw;
crc64_fn crc64ecma = &crc64ecma_sw;

namespace {

struct ChooseRoutines {
    ChooseRoutines() {
        if (crc32c_hw_avx512_supported()) {
            crc32c = &crc32c_hw_avx512;
        } else if (crc32c_hw_supported()) {
            crc32c = &crc32c_hw;
        }
        if (crc64ecma_hw_avx512_supported()) {
            crc64ecma = &crc64ecma_hw_avx512;
        } else if (crc64ecma_hw_sse_supported()) {
            crc64ecma = &crc64ecma_hw_sse;
        }
    }
};

const ChooseRoutines choose_routines;

}  // namespace

}  // namespace zelkor
