#include "runtime/net/http/grammar.h"

#include <emmintrin.h>

namespace zelkor::net::http {

namespace {

// A byte table rather than a bitmap: names are scanned byte by byte on every received head.
struct TokenTable {
    bool member[256] = {};
    constexpr TokenTable() {
        for (const char* c = "!#$%&'*+-.^_`|~"; *c; c++) member[uint8_t(*c)] = true;
        for (int c = 'A'; c <= 'Z'; c++) member[c] = member[c + 32] = true;
        for (int c = '0'; c <= '9'; c++) member[c] = true;
    }
};
constexpr TokenTable TOKEN;

// Token bytes at the front of `s`.
size_t token_prefix(ExtStringView s) {
    size_t i = 0;
    while (i < s.size() && TOKEN.member[uint8_t(s[i])]) i++;
    return i;
}

}  // namespace

bool parse_decimal(ExtStringView v, uint64_t* out) {
    if (v.empty() || v.size() > 18) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    *out = n;
    return true;
}

bool take_decimal(ExtStringView& v, uint64_t* out) {
    size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') i++;
    if (i == 0 || !parse_decimal(v.substr(0, i), out)) return false;
    v.remove_prefix(i);
    return true;
}

int64_t leading_decimal(ExtStringView v, int64_t overflow) {
    uint64_t n = 0;
    if (take_decimal(v, &n)) return int64_t(n);
    return !v.empty() && v[0] >= '0' && v[0] <= '9' ? overflow : 0;
}

bool has_line_breaking_byte(ExtStringView s) {
    for (char c : s) {
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

bool has_control_byte(ExtStringView s, bool allow_htab) {
    // Every received field value passes here: 16 bytes per step.
    const char* p = s.data();
    size_t n = s.size(), i = 0;
    const __m128i low = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f), tab = _mm_set1_epi8('\t');
    for (; i + 16 <= n; i += 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(b, low), b);  // b <= 0x1F, unsigned
        if (allow_htab) ctl = _mm_andnot_si128(_mm_cmpeq_epi8(b, tab), ctl);
        ctl = _mm_or_si128(ctl, _mm_cmpeq_epi8(b, del));
        if (_mm_movemask_epi8(ctl)) return true;
    }
    for (; i < n; i++) {
        auto c = static_cast<unsigned char>(p[i]);
        if ((c < 0x20 && !(allow_htab && c == '\t')) || c == 0x7f) return true;
    }
    return false;
}

bool is_token(ExtStringView s) { return !s.empty() && token_prefix(s) == s.size(); }

bool split_field_line(ExtStringView line, ExtStringView* name, ExtStringView* value) {
    // The name runs up to the first byte that is no token byte, which must be the colon.
    size_t colon = token_prefix(line);
    if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
    ExtStringView v = line.substr(colon + 1);
    if (has_control_byte(v, true)) return false;
    *name = line.substr(0, colon);
    *value = trim_ows(v);
    return true;
}

}  // namespace zelkor::net::http
