#include "runtime/net/http/grammar.h"

namespace zelkor::net::http {

namespace {

constexpr CharBitmap TOKEN = CharBitmap("!#$%&'*+-.^_`|~").set_range('A', 'Z').set_range('a', 'z').set_range('0', '9');

}  // namespace

ExtStringView trim_ows(ExtStringView v) {
    while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
    return v;
}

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
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && !(allow_htab && c == '\t')) || c == 0x7f) return true;
    }
    return false;
}

bool is_token(ExtStringView s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!TOKEN.test(uint8_t(c))) return false;
    }
    return true;
}

bool split_field_line(ExtStringView line, ExtStringView* name, ExtStringView* value) {
    size_t colon = line.find(':');
    if (colon == ExtStringView::npos) return false;
    ExtStringView n = line.substr(0, colon);
    ExtStringView v = line.substr(colon + 1);
    if (!is_token(n) || has_control_byte(v, true)) return false;
    *name = n;
    *value = trim_ows(v);
    return true;
}

}  // namespace zelkor::net::http
