#include "runtime/common/estring.h"

#include <cstring>

namespace zelkor {

ssize_t ExtStringView::find_first_of(const CharBitmap& set) const {
    const char* p = data();
    for (size_t i = 0, n = size(); i < n; i++) {
        if (set.test(uint8_t(p[i]))) return ssize_t(i);
    }
    return -1;
}

ssize_t ExtStringView::find_first_not_of(const CharBitmap& set) const {
    const char* p = data();
    for (size_t i = 0, n = size(); i < n; i++) {
        if (!set.test(uint8_t(p[i]))) return ssize_t(i);
    }
    return -1;
}

ssize_t ExtStringView::find_last_of(const CharBitmap& set) const {
    const char* p = data();
    for (size_t i = size(); i > 0; i--) {
        if (set.test(uint8_t(p[i - 1]))) return ssize_t(i - 1);
    }
    return -1;
}

ssize_t ExtStringView::find_last_not_of(const CharBitmap& set) const {
    const char* p = data();
    for (size_t i = size(); i > 0; i--) {
        if (!set.test(uint8_t(p[i - 1]))) return ssize_t(i - 1);
    }
    return -1;
}

bool ExtStringView::parse_decimal(uint64_t* out) const {
    const char* p = data();
    size_t n = size();
    if (n == 0 || uint8_t(p[0] - '0') > 9) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned d = uint8_t(p[i] - '0');
        if (d > 9) break;
        v = v * 10 + d;  // wraps modulo 2^64 by contract
    }
    if (out) *out = v;
    return true;
}

bool ExtStringView::parse_int64(int64_t* out) const {
    const char* p = data();
    const size_t n = size();
    size_t i = 0;
    const bool neg = n > 0 && p[0] == '-';
    if (n > 0 && (p[0] == '-' || p[0] == '+')) i = 1;
    if (i == n) return false;
    // The magnitude's bound: INT64_MIN has one more than INT64_MAX.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < n; i++) {
        const unsigned d = uint8_t(p[i] - '0');
        if (d > 9 || v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    if (out) *out = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

namespace {

// Value of a hexadecimal digit, or 16 for any other byte.
inline unsigned hex_digit(char c) {
    uint8_t u = uint8_t(c);
    if (uint8_t(u - '0') <= 9) return u - '0';
    uint8_t l = u | 0x20;  // folds 'A'-'F' onto 'a'-'f' and maps no non-letter into that range
    if (uint8_t(l - 'a') <= 5) return l - 'a' + 10;
    return 16;
}

}  // namespace

bool ExtStringView::parse_hex(uint64_t* out) const {
    const char* p = data();
    size_t n = size();
    if (n == 0 || hex_digit(p[0]) > 15) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned d = hex_digit(p[i]);
        if (d > 15) break;
        v = (v << 4) | d;  // wraps modulo 2^64 by contract
    }
    if (out) *out = v;
    return true;
}

void string_append_uint(std::string& s, uint64_t v) {
    char buf[20];
    char* end = buf + sizeof(buf);
    char* p = end;
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    s.append(p, size_t(end - p));
}

namespace {

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t HIGH = 0x8080808080808080ull;

// Eight bytes at a time: 0x20 in every byte that lies in [lo, hi], 0 elsewhere, without branches.
// Each byte's low seven bits plus (0x80 - lo) carries into its own top bit exactly when the byte
// is >= lo, and plus (0x7f - hi) exactly when it is > hi; no sum crosses into the next byte.
// Bytes of 0x80 and above are excluded through their own top bit.
template <uint8_t LO, uint8_t HI>
inline uint64_t letter_mask(uint64_t w) {
    uint64_t low7 = w & ~HIGH;
    uint64_t ge_lo = low7 + ONES * (0x80 - LO);
    uint64_t gt_hi = low7 + ONES * (0x7f - HI);
    return ((ge_lo & ~gt_hi & ~w) & HIGH) >> 2;
}

inline uint64_t load64(const char* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}

inline void store64(char* p, uint64_t w) { memcpy(p, &w, 8); }

template <uint8_t LO, uint8_t HI>
void case_copy(char* dst, const char* src, size_t len) {
    if (len == 0) len = strlen(src);
    if (len < 8) {
        for (size_t i = 0; i < len; i++) {
            uint8_t c = uint8_t(src[i]);
            dst[i] = char((c >= LO && c <= HI) ? (c ^ 0x20) : c);
        }
    } else {
        // The last step re-reads up to seven bytes already written when dst == src; folding is
        // idempotent, so that gives the same bytes.
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t w = load64(src + i);
            store64(dst + i, w ^ letter_mask<LO, HI>(w));
        }
        if (i < len) {
            uint64_t w = load64(src + len - 8);
            store64(dst + len - 8, w ^ letter_mask<LO, HI>(w));
        }
    }
    dst[len] = '\0';
}

inline uint64_t fold_lower(uint64_t w) { return w | letter_mask<'A', 'Z'>(w); }

inline uint32_t load32(const char* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

inline uint16_t load16(const char* p) {
    uint16_t w;
    memcpy(&w, p, 2);
    return w;
}

// Fewer than eight bytes as one word, from two overlapping loads: a byte may appear twice, but
// the first pair that differs is still met first, since a repeated pair was equal the first time.
inline uint64_t load_short(const char* p, size_t n) {
    if (n >= 4) return uint64_t(load32(p)) | (uint64_t(load32(p + n - 4)) << 32);
    if (n >= 2) return uint64_t(load16(p)) | (uint64_t(load16(p + n - 2)) << 16);
    return n ? uint8_t(p[0]) : 0;
}

// 0 when the two words are equal after folding; otherwise the folded difference of the first
// pair of bytes that differ.
inline int compare_words(uint64_t wa, uint64_t wb) {
    uint64_t fa = fold_lower(wa), fb = fold_lower(wb);
    if (fa == fb) return 0;
    // Loaded little-endian, the first differing byte is the lowest one that differs; it is the
    // byte that decides the order of the two words read big-endian.
    unsigned shift = unsigned(__builtin_ctzll(fa ^ fb)) & ~7u;
    return int((fa >> shift) & 0xff) - int((fb >> shift) & 0xff);
}

}  // namespace

void ascii_tolower_copy(char* dst, const char* src, size_t len) { case_copy<'A', 'Z'>(dst, src, len); }

void ascii_toupper_copy(char* dst, const char* src, size_t len) { case_copy<'a', 'z'>(dst, src, len); }

int ascii_casecmp(ExtStringView a, ExtStringView b) {
    const char* pa = a.data();
    const char* pb = b.data();
    size_t n = a.size() < b.size() ? a.size() : b.size();
    int r = 0;
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n && r == 0; i += 8) r = compare_words(load64(pa + i), load64(pb + i));
        // The last word overlaps bytes already found equal.
        if (r == 0 && i < n) r = compare_words(load64(pa + n - 8), load64(pb + n - 8));
    } else {
        r = compare_words(load_short(pa, n), load_short(pb, n));
    }
    if (r) return r;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace zelkor
