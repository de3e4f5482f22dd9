/*
 * Tests the string helpers: byte-set searches, number parsing, appending integers, and ASCII case
 * copying and comparing. Searches and parsers run through tables whose rows carry a reason,
 * printed by SCOPED_TRACE when a row fails. The case functions are also compared with plain
 * byte-at-a-time references over many lengths and alignments, since code that works on whole words
 * tends to go wrong at word edges and tails. Guard bytes around the output reveal stray writes,
 * and generators with fixed seeds make failures repeat.
 */
#include "runtime/common/estring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace estring_test {

using zelkor::CharBitmap;
using zelkor::ExtStringView;

namespace {

// ---- character-set searches ----

struct SearchCase {
    // A std::string rather than a C string, so that a row can hold a NUL inside its text.
    std::string text;
    CharBitmap set;
    // Expected byte indexes from the start of the text, for the backward searches too; -1 means
    // nothing was found.
    ssize_t first_of, first_not_of, last_of, last_not_of;
    const char* why;
};

// Takes byte values as numbers, so a set can hold 0 or bytes of 0x80 and above without spelling
// them in a string literal.
CharBitmap bitmap_of(std::initializer_list<uint8_t> bytes) {
    CharBitmap m;
    for (uint8_t b : bytes) m.set(b);
    return m;
}

TEST(ExtStringViewSearch, Table) {
    // In the trimming row, bytes 0, 1, 5 and 6 are blanks. The first non-member is 2 and the last
    // is 4, so the trimmed text is the 3 bytes from 2 to 4.
    const SearchCase cases[] = {
        {"abc", CharBitmap("c"), 2, 0, 2, 1, "only the last byte is a member"},
        {"aab", CharBitmap("b"), 2, 0, 2, 1, "last_not_of skips the trailing member"},
        {"", CharBitmap("abc"), -1, -1, -1, -1, "empty view finds nothing"},
        {"xyz", CharBitmap("abc"), -1, 0, -1, 2, "no member at all"},
        {"aaa", CharBitmap("a"), 0, -1, 2, -1, "every byte is a member"},
        {" \tkey\t ", CharBitmap(" \t"), 0, 2, 6, 4, "trimming whitespace from both ends"},
        {std::string("a\0b", 3), bitmap_of({0}), 1, 0, 1, 2, "NUL is an ordinary byte value"},
        {"x\x80y\xff", bitmap_of({0x80, 0xff}), 1, 0, 3, 2, "bytes of 0x80 and above (words 2 and 3)"},
        {"?@A", bitmap_of({63, 64}), 0, 2, 1, 2, "values 63 and 64 sit on the word boundary"},
        {"\x7f\x80", bitmap_of({127}), 0, 1, 0, 1, "values 127 and 128 sit on the word boundary"},
    };
    // Each row runs all four searches on the same view, so a row also checks that they agree with
    // one another.
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.why);
        ExtStringView v(c.text);
        EXPECT_EQ(v.find_first_of(c.set), c.first_of);
        EXPECT_EQ(v.find_first_not_of(c.set), c.first_not_of);
        EXPECT_EQ(v.find_last_of(c.set), c.last_of);
        EXPECT_EQ(v.find_last_not_of(c.set), c.last_not_of);
    }
}

TEST(CharBitmap, MembershipFollowsWordAndBit) {
    CharBitmap m;
    m.set(0).set(63).set(64).set(200).set(255);
    // Byte b lives in word b / 64 at bit b % 64. So 0 and 63 are the two ends of word 0, and 64 is
    // bit 0 of word 1.
    EXPECT_EQ(m.words[0], (uint64_t(1) << 63) | 1);
    EXPECT_EQ(m.words[1], uint64_t(1));
    // Word 2 covers 128 to 191, where nothing was set.
    EXPECT_EQ(m.words[2], uint64_t(0));
    // 200 is bit 8 of word 3, and 255 is its top bit.
    EXPECT_EQ(m.words[3], (uint64_t(1) << (200 - 192)) | (uint64_t(1) << 63));
    // Goes through all 256 values, so a bit set by mistake shows as well as a missing one.
    for (unsigned b = 0; b < 256; b++) {
        bool member = b == 0 || b == 63 || b == 64 || b == 200 || b == 255;
        EXPECT_EQ(m.test(uint8_t(b)), member) << b;
    }
    // The constexpr makes the compiler evaluate set_range, so this stops building if the bitmap
    // can no longer be made at compile time. Both ends of the range are included.
    constexpr CharBitmap digits = CharBitmap().set_range('0', '9');
    EXPECT_TRUE(digits.test('0'));
    EXPECT_TRUE(digits.test('9'));
    // '/' and ':' are the direct neighbours of '0' and '9', where an off-by-one range would show.
    EXPECT_FALSE(digits.test('/'));
    EXPECT_FALSE(digits.test(':'));
}

// ---- number parsing ----

struct ParseCase {
    std::string text;
    bool ok;
    // Not looked at when ok is false; the test then expects the output to keep its earlier value.
    uint64_t value;
    const char* why;
};

TEST(ExtStringViewParse, Decimal) {
    // The parser reads a prefix: it needs one digit at the start, stops at the first other byte
    // and reports no overflow. For 10^20 the result is 10^20 - 5 * 2^64 = 7766279631452241920.
    const ParseCase cases[] = {
        {"123abc", true, 123, "stops at the first non-digit"},
        {"abc", false, 0, "must start with a digit"},
        {"", false, 0, "empty view"},
        {"0", true, 0, "a single zero"},
        {"007", true, 7, "leading zeros"},
        {" 1", false, 0, "no whitespace skipping"},
        {"-1", false, 0, "no sign"},
        {"+1", false, 0, "no sign"},
        {"9/", true, 9, "'/' is just below '0'"},
        {"9:", true, 9, "':' is just above '9'"},
        {"18446744073709551615", true, UINT64_MAX, "largest value"},
        {"18446744073709551616", true, 0, "one more wraps to 0"},
        {"100000000000000000000", true, 7766279631452241920ull, "10^20 wraps modulo 2^64"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.why);
        // A marker that no successful row yields, so a write on failure can be told from an
        // untouched value.
        uint64_t v = 0xdeadbeef;
        EXPECT_EQ(ExtStringView(c.text).parse_decimal(&v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 0xdeadbeef) << "the value is stored only on success";
        // A null output pointer is allowed and must give the same verdict, which lets callers test
        // for a number without storing it.
        EXPECT_EQ(ExtStringView(c.text).parse_decimal(nullptr), c.ok);
    }
}

TEST(ExtStringViewParse, Hex) {
    // The same prefix rule with 16 digits. In "123456789abcdef0f" the seventeenth digit pushes the
    // leading 1 out of the 64 bits, leaving 0x23456789abcdef0f. In "0x10" only the first 0 is
    // read.
    const ParseCase cases[] = {
        {"fF", true, 255, "both letter cases"},
        {"g", false, 0, "'g' is no digit"},
        {"", false, 0, "empty view"},
        {"DEADbeefz", true, 0xdeadbeef, "stops at the first non-digit"},
        {"0x10", true, 0, "no prefix: stops at 'x'"},
        {"@", false, 0, "'@' is just below 'A'"},
        {"G", false, 0, "'G' is just above 'F'"},
        {"`", false, 0, "'`' is just below 'a'"},
        {"/", false, 0, "'/' is just below '0'"},
        {":", false, 0, "':' is just above '9'"},
        {"\xc1", false, 0, "'A' | 0x80 is no digit"},
        {"ffffffffffffffff", true, UINT64_MAX, "largest value"},
        {"10000000000000000", true, 0, "seventeen digits wrap"},
        {"123456789abcdef0f", true, 0x23456789abcdef0full, "wraps modulo 2^64"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.why);
        uint64_t v = 0xdeadbeef;
        EXPECT_EQ(ExtStringView(c.text).parse_hex(&v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : 0xdeadbeef);
        EXPECT_EQ(ExtStringView(c.text).parse_hex(nullptr), c.ok);
    }
}

// The strict counterpart of the two parsers above: the whole text must be one number, and a value
// out of range is refused instead of wrapped.
TEST(ExtStringViewParse, Int64WholeText) {
    const struct {
        const char* text;
        bool ok;
        int64_t value;
        const char* why;
    } cases[] = {
        {"5", true, 5, "plain"},
        {"+5", true, 5, "a leading plus spells the same number"},
        {"-5", true, -5, "negative"},
        {"007", true, 7, "leading zeros"},
        {"-0", true, 0, "minus zero"},
        {"9223372036854775807", true, INT64_MAX, "largest"},
        {"-9223372036854775808", true, INT64_MIN, "smallest"},
        {"9223372036854775808", false, 0, "2^63 is past the largest"},
        {"-9223372036854775809", false, 0, "one below the smallest"},
        {"18446744073709551616", false, 0, "2^64 would wrap to 0"},
        {"18446744073709551621", false, 0, "2^64 + 5 would wrap to 5"},
        {"99999999999999999999", false, 0, "twenty digits"},
        {"", false, 0, "empty"},
        {"+", false, 0, "a sign alone"},
        {"-", false, 0, "a sign alone"},
        {"+-5", false, 0, "two signs"},
        {"5abc", false, 0, "trailing bytes"},
        {"abc", false, 0, "no digit"},
        {" 5", false, 0, "blanks are the caller's grammar"},
        {"5 ", false, 0, "blanks are the caller's grammar"},
        {"5/", false, 0, "'/' is just below '0'"},
        {":5", false, 0, "':' is just above '9'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.why) + ": \"" + c.text + "\"");
        // Differs from the value of each valid row, so a store on failure would be noticed.
        int64_t v = 0x5eed;
        EXPECT_EQ(c.ok, ExtStringView(c.text).parse_int64(&v));
        EXPECT_EQ(c.ok ? c.value : 0x5eed, v) << "the value is stored only on success";
        EXPECT_EQ(c.ok, ExtStringView(c.text).parse_int64(nullptr));
    }
}

// The views end in the middle of a digit run. A parser that read on to the NUL would return 12345
// instead of 123.
TEST(ExtStringViewParse, ViewIsNotNulTerminated) {
    const char buf[] = "12345";
    uint64_t v = 0;
    ASSERT_TRUE(ExtStringView(buf, 3).parse_decimal(&v));
    EXPECT_EQ(v, 123u);
    // The bytes "23" read as hex give 0x23, which is 35; reading beyond the view would add more
    // digits.
    ASSERT_TRUE(ExtStringView(buf + 1, 2).parse_hex(&v));
    EXPECT_EQ(v, 0x23u);
}

// Covers zero, which a loop that stops at value 0 would print as nothing, and the longest case of
// twenty digits.
TEST(StringAppendUint, Digits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {10, "10"}, {1234567890, "1234567890"}, {UINT64_MAX, "18446744073709551615"}};
    for (auto& [v, text] : cases) {
        // Starts with text in the string, to show that the digits are added after it and replace
        // nothing.
        std::string s = "x=";
        zelkor::string_append_uint(s, v);
        EXPECT_EQ(s, std::string("x=") + text);
    }
}

// ---- case folding against a scalar reference ----

uint8_t ref_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }
// The two cases of an ASCII letter are 32 apart: 'a' is 97 and 'A' is 65. Bytes outside the range
// pass through, those of 0x80 and above included.
uint8_t ref_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// Bytes around every range the folding masks must get right, plus the high half.
const uint8_t INTERESTING[] = {'@', 'A', 'B', 'M', 'Y', 'Z', '[', '`', 'a', 'b', 'm', 'y', 'z', '{', '0', ' ',
                               0x01, 0x7f, 0x80, 0xc0, 0xc1, 0xda, 0xdb, 0xe0, 0xe1, 0xfa, 0xfb, 0xff};

std::vector<uint8_t> random_text(std::mt19937& rng, size_t len, bool allow_nul) {
    std::vector<uint8_t> t(len);
    for (auto& b : t) {
        // About half the bytes come from the boundary list; uniform random bytes would seldom hit
        // the edges of the letter ranges.
        if (rng() % 2) b = INTERESTING[rng() % sizeof(INTERESTING)];
        else b = uint8_t(rng());
        // Callers that rely on a NUL to find the length need text without one inside, or the copy
        // would stop early.
        if (!allow_nul && b == 0) b = 'Q';
    }
    return t;
}

// memcpy and memcmp must not see the null data() of an empty vector.
void copy_bytes(void* dst, const void* src, size_t n) {
    if (n) memcpy(dst, src, n);
}
// The length is tested first, so an empty comparison counts as equal and memcmp is not called.
bool same_bytes(const void* a, const void* b, size_t n) { return n == 0 || memcmp(a, b, n) == 0; }

// Runs one copy function over lengths 0 to 40 and all 64 pairings of source and destination
// offsets within a word, and compares the output with ref applied byte by byte.
template <typename Fn, typename Ref>
void check_case_copy(Fn fn, Ref ref) {
    std::mt19937 rng(42);
    // The largest index the copy may write is 7 + 40 = 47, for the NUL. The arrays hold 80 bytes,
    // so at least 32 marked bytes follow it.
    constexpr size_t GUARD = 16;
    for (size_t len = 0; len <= 40; len++) {
        for (size_t sa = 0; sa < 8; sa++) {
            for (size_t da = 0; da < 8; da++) {
                SCOPED_TRACE(testing::Message() << "len " << len << " src align " << sa << " dst align " << da);
                std::vector<uint8_t> text = random_text(rng, len, false);
                alignas(16) uint8_t src[64 + GUARD];
                alignas(16) uint8_t dst[64 + GUARD];
                // The filler is neither NUL nor a letter, so only the terminator stored below can
                // end the source.
                memset(src, 0xAA, sizeof(src));
                copy_bytes(src + sa, text.data(), len);
                // The length-0 form needs this terminator. It also makes the explicit call with
                // len 0 correct, since that call then finds an empty string.
                src[sa + len] = 0;
                std::vector<uint8_t> want(text);
                for (auto& b : want) b = ref(b);

                // Explicit length (length 0 means "up to the NUL" and is the next form).
                memset(dst, 0x55, sizeof(dst));
                // The source still has its NUL right after the text here, so both forms must give
                // the same output.
                fn(reinterpret_cast<char*>(dst + da), reinterpret_cast<char*>(src + sa), len);
                EXPECT_TRUE(same_bytes(dst + da, want.data(), len));
                EXPECT_EQ(dst[da + len], 0) << "NUL terminator";
                // A word-wide store that starts or ends outside the destination would overwrite
                // some of the 0x55 bytes.
                for (size_t i = 0; i < da; i++) ASSERT_EQ(dst[i], 0x55) << "wrote before dst";
                for (size_t i = da + len + 1; i < sizeof(dst); i++) ASSERT_EQ(dst[i], 0x55) << "wrote past NUL";

                // Length 0: the source's NUL-terminated length.
                memset(dst, 0x55, sizeof(dst));
                fn(reinterpret_cast<char*>(dst + da), reinterpret_cast<char*>(src + sa), 0);
                EXPECT_TRUE(same_bytes(dst + da, want.data(), len));
                EXPECT_EQ(dst[da + len], 0);
                for (size_t i = da + len + 1; i < sizeof(dst); i++) ASSERT_EQ(dst[i], 0x55);

                // In place.
                if (len > 0 && da == 0) {
                    // Source and destination are the same here, so the dst offset plays no part
                    // and one value of da is enough. It comes last because it overwrites src,
                    // which the next round rebuilds.
                    fn(reinterpret_cast<char*>(src + sa), reinterpret_cast<char*>(src + sa), len);
                    EXPECT_TRUE(same_bytes(src + sa, want.data(), len));
                }
            }
        }
    }
}

TEST(AsciiCaseCopy, ToLowerMatchesScalarReference) { check_case_copy(zelkor::ascii_tolower_copy, ref_lower); }

TEST(AsciiCaseCopy, ToUpperMatchesScalarReference) { check_case_copy(zelkor::ascii_toupper_copy, ref_upper); }

// Ten letters are one 8-byte word and a tail of two, with the length taken from the NUL.
TEST(AsciiCaseCopy, TenUpperCaseLettersWithLengthZero) {
    char out[11];
    // With no zero bytes in the buffer beforehand, the string comparison can match only if the
    // copy writes its own terminator.
    memset(out, 'x', sizeof(out));
    zelkor::ascii_tolower_copy(out, "ABCDEFGHIJ", 0);
    EXPECT_STREQ(out, "abcdefghij");
}

// Checks the folding of each nonzero byte value at a fixed place, without relying on random text
// to produce it.
TEST(AsciiCaseCopy, EveryByteValue) {
    char src[257], lo[257], up[257];
    // Indexes 0 to 254 hold 1 to 255, and the last index repeats 0xff to fill 256 bytes. No
    // terminator is stored, so the calls must give the length; the outputs have a 257th byte for
    // theirs.
    for (int i = 0; i < 256; i++) src[i] = char(i + 1 == 256 ? 0xff : i + 1);  // no NUL inside
    zelkor::ascii_tolower_copy(lo, src, 256);
    zelkor::ascii_toupper_copy(up, src, 256);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(uint8_t(lo[i]), ref_lower(uint8_t(src[i]))) << i;
        EXPECT_EQ(uint8_t(up[i]), ref_upper(uint8_t(src[i]))) << i;
    }
}

// *by_byte tells whether a pair of bytes decided (then the value is exact) or the lengths did.
int ref_casecmp(const uint8_t* a, size_t na, const uint8_t* b, size_t nb, bool* by_byte) {
    size_t n = na < nb ? na : nb;
    *by_byte = true;
    // Bytes are folded to lower case and compared as unsigned values, so '[' against 'a' gives
    // 0x5b - 0x61 = -6.
    for (size_t i = 0; i < n; i++) {
        uint8_t x = ref_lower(a[i]), y = ref_lower(b[i]);
        if (x != y) return int(x) - int(y);
    }
    *by_byte = false;
    // Reached when one text is a prefix of the other after folding. Only the sign of this result
    // has meaning.
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// Reduces a comparison result to -1, 0 or 1, for cases where the size of the number is not part of
// the contract.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(AsciiCasecmp, Table) {
    // The last two rows are 21 bytes long, two 8-byte words and a tail of five, so their final
    // byte is decided in the tail.
    struct Case {
        const char* a;
        const char* b;
        int sign;
        const char* why;
    } cases[] = {
        {"Content-Length", "content-LENGTH", 0, "header names in other letter case"},
        {"abc", "abcd", -1, "a proper prefix is smaller"},
        {"abcd", "ABC", 1, "a longer string is larger"},
        {"b", "A", 1, "folded 'b' > 'a'"},
        {"", "", 0, "both empty"},
        {"", "a", -1, "empty is smallest"},
        {"[", "a", -1, "'[' (0x5b) is not folded and sorts below 'a'"},
        {"_", "A", -1, "'_' (0x5f) sorts below folded 'a'"},
        {"\xc1", "\xe1", -1, "bytes of 0x80 and above are not folded"},
        {"x-zeb-meta-ABCDEFGHIJ", "X-ZEB-META-abcdefghiJ", 0, "longer than one word"},
        {"x-zeb-meta-abcdefghij", "X-ZEB-META-abcdefghik", -1, "last byte decides"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(sign(zelkor::ascii_casecmp(c.a, c.b)), c.sign);
        // Swapping the arguments must flip the sign, as sorting with this comparison requires.
        EXPECT_EQ(sign(zelkor::ascii_casecmp(c.b, c.a)), -c.sign);
    }
}

TEST(AsciiCasecmp, MatchesScalarReference) {
    std::mt19937 rng(7);
    // Room for the largest case: offset 7 plus a text of at most 40 + 3 bytes.
    alignas(16) uint8_t abuf[64], bbuf[64];
    for (size_t la = 0; la <= 40; la++) {
        for (size_t align = 0; align < 8; align++) {
            for (int round = 0; round < 6; round++) {
                // b is a's text with letters in random case, then (for most rounds) one byte
                // changed or the length changed, so every position gets to decide.
                std::vector<uint8_t> a = random_text(rng, la, true);
                std::vector<uint8_t> b(a);
                for (auto& ch : b) {
                    // Changing the case of a letter leaves the folded text the same, so in rounds
                    // 0 and 1 the two texts must compare equal.
                    if (rng() % 2) ch = (rng() % 2) ? ref_upper(ch) : ref_lower(ch);
                }
                // The check on la also keeps the remainder from dividing by zero. The new byte may
                // fold to the old one, in which case the texts stay equal.
                if (round >= 2 && la > 0) b[rng() % la] = INTERESTING[rng() % sizeof(INTERESTING)];
                // The new length is 0 to la + 3, so b may be shorter, equal or longer; added bytes
                // are 'q'.
                if (round == 5) b.resize(rng() % (la + 4), 'q');
                // The offsets agree in round 0 and differ by 1 to 5, modulo 8, in the later
                // rounds, so words are loaded from unequal alignments too.
                size_t ba = (align + size_t(round)) % 8;
                copy_bytes(abuf + align, a.data(), a.size());
                copy_bytes(bbuf + ba, b.data(), b.size());
                bool by_byte = false;
                int want = ref_casecmp(abuf + align, a.size(), bbuf + ba, b.size(), &by_byte);
                // The views carry their lengths, so the texts may hold NUL bytes, which must
                // compare like other bytes.
                int got = zelkor::ascii_casecmp(ExtStringView(reinterpret_cast<char*>(abuf + align), a.size()),
                                                 ExtStringView(reinterpret_cast<char*>(bbuf + ba), b.size()));
                SCOPED_TRACE(testing::Message() << "len " << la << "/" << b.size() << " align " << align);
                // When a byte decides, the exact difference is checked, not just its sign, so an
                // implementation that returned plain -1 or 1 would fail here.
                if (by_byte) EXPECT_EQ(got, want) << "a byte decides: a's folded byte minus b's";
                else EXPECT_EQ(sign(got), sign(want));
            }
        }
    }
}

}  // namespace

}  // namespace estring_test
