/*
 * Checks the CRC-32C and CRC-64 routines in a chain of trust: slow bit-at-a-time loops vouch for
 * the software routines, and those vouch for the hardware ones. The routines sit in two tables
 * that drive parameterised suites, one suite for each CRC width, whose SetUp skips a routine the
 * processor can't run. The parameterised cases cover known check values, empty input, lengths and
 * alignments, long buffers and chaining. The last test compares the library's default function
 * pointers with the order of preference it expects. Random data comes from fixed seeds, so a
 * failure repeats.
 */
#include "runtime/common/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace checksum_test {

namespace {

// Calls pass length 9 explicitly, because the array also holds a terminating NUL that is not part
// of the check input.
const char CHECK[] = "123456789";

// Bit-at-a-time references, straight from the definitions, to validate the table routines that
// every other routine is compared with.
uint32_t crc32c_bitwise(const void* data, size_t n, uint32_t crc) {
    // The register goes in and comes out without inversion, so a caller who wants the standard
    // CRC-32C must seed with all ones and invert the result.
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // The least significant bit goes first, so the register shifts right and the polynomial
        // constant is in bit-reversed form.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    }
    return crc;
}

uint64_t crc64_bitwise(const void* data, size_t n, uint64_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Unlike the 32-bit loop, this one inverts on entry and on exit. With n = 0 the two inversions
    // cancel and the seed comes back unchanged, and the same cancelling lets one result seed the
    // next call.
    uint64_t crc = ~seed;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ ((crc & 1) ? 0xC96C5795D7870F42ull : 0);
    }
    return ~crc;
}

// One row of the routine table. The name becomes the suffix of the test's name and appears in the
// skip message.
struct Crc32Impl {
    const char* name;
    zelkor::crc32c_fn fn;
    // Must be asked before fn is called, since running an instruction the processor lacks would
    // kill the whole test program.
    bool (*supported)();
};
struct Crc64Impl {
    const char* name;
    zelkor::crc64_fn fn;
    bool (*supported)();
};

// Gives the software rows the same shape as the hardware ones, so SetUp needs no special case.
bool always() { return true; }

// A routine added here gets the whole Crc32cRoutine suite. Its name must be unique and made of
// letters, digits and underscores, because GoogleTest builds test names from it.
const Crc32Impl CRC32_ROUTINES[] = {
    {"sw", zelkor::crc32c_sw, always},
    {"hw", zelkor::crc32c_hw, zelkor::crc32c_hw_supported},
    {"hw_simple", zelkor::crc32c_hw_simple, zelkor::crc32c_hw_simple_supported},
    {"hw_avx512", zelkor::crc32c_hw_avx512, zelkor::crc32c_hw_avx512_supported},
};
const Crc64Impl CRC64_ROUTINES[] = {
    {"sw", zelkor::crc64ecma_sw, always},
    {"hw_sse", zelkor::crc64ecma_hw_sse, zelkor::crc64ecma_hw_sse_supported},
    {"hw_avx512", zelkor::crc64ecma_hw_avx512, zelkor::crc64ecma_hw_avx512_supported},
};

// The standard fixes the output of mt19937 for a given seed, so the same bytes come back on each
// run and platform.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

class Crc32cRoutine : public testing::TestWithParam<Crc32Impl> {
protected:
    // A skip raised in SetUp keeps the test body from running, so an unsupported fn is not called.
    void SetUp() override {
        if (!GetParam().supported()) GTEST_SKIP() << "this processor lacks the instructions of crc32c_" << GetParam().name;
    }
};

class Crc64Routine : public testing::TestWithParam<Crc64Impl> {
protected:
    void SetUp() override {
        if (!GetParam().supported())
            GTEST_SKIP() << "this processor lacks the instructions of crc64ecma_" << GetParam().name;
    }
};

TEST_P(Crc32cRoutine, CheckValueAndEmptyInput) {
    auto fn = GetParam().fn;
    // Seeding with all ones and inverting the result is the caller's part of CRC-32C.
    EXPECT_EQ(~fn(CHECK, 9, 0xFFFFFFFFu), 0xE3069283u);
    EXPECT_EQ(fn(CHECK, 0, 0), 0u);
    EXPECT_EQ(fn(CHECK, 0, 0x12345678u), 0x12345678u);
    // With length 0 the pointer may be null, so a routine must not read ahead before it looks at
    // the length.
    EXPECT_EQ(fn(nullptr, 0, 0xCAFEF00Du), 0xCAFEF00Du);
}

TEST_P(Crc64Routine, CheckValueAndEmptyInput) {
    auto fn = GetParam().fn;
    // No inversion here, in contrast to the 32-bit case: the 64-bit routines do both inversions
    // themselves, and a plain 0 starts a new checksum.
    EXPECT_EQ(fn(CHECK, 9, 0), 0x995DC9BBDF1939FAull) << "CRC-64/XZ check value";
    EXPECT_EQ(fn(CHECK, 0, 0), 0u);
    EXPECT_EQ(fn(CHECK, 0, 0x0123456789ABCDEFull), 0x0123456789ABCDEFull);
    EXPECT_EQ(fn(nullptr, 0, 42), 42u);
}

// Lengths 0 to 2048 (every length, so around 8, 16, 128, 256, 1536 and each block size of every
// routine) at every starting alignment 0 to 7, with random seeds.
TEST_P(Crc32cRoutine, MatchesSoftwareForEveryLengthAndAlignment) {
    auto fn = GetParam().fn;
    // The 8 spare bytes make room for the offset: the furthest read ends at 7 + 2048 = 2055 of
    // 2056 bytes.
    std::vector<uint8_t> buf = random_bytes(2048 + 8, 11);
    std::mt19937 rng(12);
    for (size_t align = 0; align < 8; align++) {
        for (size_t len = 0; len <= 2048; len++) {
            // A new seed for each call catches a routine that mixes the seed in wrongly at only
            // some lengths.
            uint32_t seed = uint32_t(rng());
            ASSERT_EQ(fn(buf.data() + align, len, seed), zelkor::crc32c_sw(buf.data() + align, len, seed))
                << "len " << len << " align " << align;
        }
    }
}

TEST_P(Crc64Routine, MatchesSoftwareForEveryLengthAndAlignment) {
    auto fn = GetParam().fn;
    std::vector<uint8_t> buf = random_bytes(2048 + 8, 21);
    std::mt19937_64 rng(22);
    for (size_t align = 0; align < 8; align++) {
        for (size_t len = 0; len <= 2048; len++) {
            uint64_t seed = rng();
            ASSERT_EQ(fn(buf.data() + align, len, seed), zelkor::crc64ecma_sw(buf.data() + align, len, seed))
                << "len " << len << " align " << align;
        }
    }
}

// Longer inputs run the main loops many times over.
TEST_P(Crc32cRoutine, MatchesSoftwareOnLongInputs) {
    auto fn = GetParam().fn;
    std::vector<uint8_t> buf = random_bytes((1 << 20) + 8, 13);
    // The odd extras leave a tail after the main loop, while 4096 and 1 << 20 are whole powers of
    // two.
    for (size_t len : {size_t(4096), size_t(4096 + 1537), size_t(65536 + 7), size_t(1) << 20}) {
        for (size_t align : {0, 3}) {
            EXPECT_EQ(fn(buf.data() + align, len, 0xFFFFFFFFu), zelkor::crc32c_sw(buf.data() + align, len, 0xFFFFFFFFu))
                << "len " << len;
        }
    }
}

TEST_P(Crc64Routine, MatchesSoftwareOnLongInputs) {
    auto fn = GetParam().fn;
    std::vector<uint8_t> buf = random_bytes((1 << 20) + 8, 23);
    for (size_t len : {size_t(4096), size_t(4096 + 255), size_t(65536 + 7), size_t(1) << 20}) {
        for (size_t align : {0, 5}) {
            EXPECT_EQ(fn(buf.data() + align, len, 0), zelkor::crc64ecma_sw(buf.data() + align, len, 0)) << "len " << len;
        }
    }
}

// The result for one piece is the seed for the next; every split gives the one-call value.
TEST_P(Crc32cRoutine, Chaining) {
    auto fn = GetParam().fn;
    std::vector<uint8_t> buf = random_bytes(3000, 14);
    // The reference comes from the same routine, so this test shows only that splitting is
    // harmless; the comparisons with software show that the value is right.
    const uint32_t whole = fn(buf.data(), buf.size(), 0xFFFFFFFFu);
    std::mt19937 rng(15);
    for (int i = 0; i < 200; i++) {
        // Both cuts lie in 0 to 2999, so the first piece is empty when a is 0 and the middle one
        // when a equals b. The last piece holds at least one byte.
        size_t a = rng() % buf.size(), b = rng() % buf.size();
        if (a > b) std::swap(a, b);
        uint32_t c = fn(buf.data(), a, 0xFFFFFFFFu);
        c = fn(buf.data() + a, b - a, c);
        c = fn(buf.data() + b, buf.size() - b, c);
        ASSERT_EQ(c, whole) << "split at " << a << " and " << b;
    }
}

TEST_P(Crc64Routine, Chaining) {
    auto fn = GetParam().fn;
    std::vector<uint8_t> buf = random_bytes(3000, 24);
    const uint64_t whole = fn(buf.data(), buf.size(), 0);
    std::mt19937 rng(25);
    for (int i = 0; i < 200; i++) {
        size_t a = rng() % buf.size(), b = rng() % buf.size();
        if (a > b) std::swap(a, b);
        uint64_t c = fn(buf.data(), a, 0);
        // The inversion at the end of one call is undone at the start of the next, so c is passed
        // on as it is.
        c = fn(buf.data() + a, b - a, c);
        c = fn(buf.data() + b, buf.size() - b, c);
        ASSERT_EQ(c, whole) << "split at " << a << " and " << b;
    }
}

// Yields names such as Routines/Crc32cRoutine.Chaining/hw_avx512 in place of a bare index.
std::string routine_name(const testing::TestParamInfo<Crc32Impl>& i) { return i.param.name; }
std::string routine_name64(const testing::TestParamInfo<Crc64Impl>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Routines, Crc32cRoutine, testing::ValuesIn(CRC32_ROUTINES), routine_name);
INSTANTIATE_TEST_SUITE_P(Routines, Crc64Routine, testing::ValuesIn(CRC64_ROUTINES), routine_name64);

// Anchors the parameterised tests: they take the software routines as the truth, and for the "sw"
// rows they compare a routine with itself.
TEST(ChecksumSoftware, MatchesBitwiseDefinition) {
    std::vector<uint8_t> buf = random_bytes(300, 31);
    std::mt19937_64 rng(32);
    for (size_t align = 0; align < 8; align++) {
        for (size_t len = 0; len <= 80; len++) {
            uint64_t seed = rng();
            // The 32-bit routine gets the low half of the 64-bit seed, cut the same way on both
            // sides.
            ASSERT_EQ(zelkor::crc32c_sw(buf.data() + align, len, uint32_t(seed)),
                      crc32c_bitwise(buf.data() + align, len, uint32_t(seed)))
                << len;
            ASSERT_EQ(zelkor::crc64ecma_sw(buf.data() + align, len, seed), crc64_bitwise(buf.data() + align, len, seed))
                << len;
        }
    }
    EXPECT_EQ(zelkor::crc32c_sw(buf.data(), 300, 7), crc32c_bitwise(buf.data(), 300, 7));
    EXPECT_EQ(zelkor::crc64ecma_sw(buf.data(), 300, 7), crc64_bitwise(buf.data(), 300, 7));
}

// The load-time choice is the fastest routine this processor runs.
TEST(ChecksumSelection, FastestSupportedRoutine) {
    // The order of the conditions is the order of preference. The hw_simple routine is not a
    // candidate, even where it is supported.
    zelkor::crc32c_fn want32 = zelkor::crc32c_hw_avx512_supported() ? zelkor::crc32c_hw_avx512
                               : zelkor::crc32c_hw_supported()      ? zelkor::crc32c_hw
                                                                    : zelkor::crc32c_sw;
    EXPECT_EQ(zelkor::crc32c, want32);
    zelkor::crc64_fn want = zelkor::crc64ecma_hw_avx512_supported() ? zelkor::crc64ecma_hw_avx512
                            : zelkor::crc64ecma_hw_sse_supported()  ? zelkor::crc64ecma_hw_sse
                                                                     : zelkor::crc64ecma_sw;
    EXPECT_EQ(zelkor::crc64ecma, want);
    // Calls through the selected pointers, which also shows that the chosen routines run on this
    // processor.
    EXPECT_EQ(~zelkor::crc32c(CHECK, 9, 0xFFFFFFFFu), 0xE3069283u);
    EXPECT_EQ(zelkor::crc64ecma(CHECK, 9, 0), 0x995DC9BBDF1939FAull);
}

}  // namespace

}  // namespace checksum_test
