#include "runtime/net/http/headers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/common/ylog.h"
#include "runtime/net/http/grammar.h"

namespace zelkor::net::http {

namespace {

// Case-folded name comparison, kept inline here because look-ups and the sort of a parsed head
// do little else: 8 bytes at a time, folded with a SWAR step and compared as big-endian words.
// Orders exactly as ascii_casecmp does.

// Up to 8 bytes of p (n of them when n < 8) in the low bytes of a word, zero-padded, without
// reading outside [p, p + n).
inline uint64_t load_upto8(const char* p, size_t n) {
    uint64_t w = 0;
    if (n >= 8) {
        memcpy(&w, p, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + n - 4, 4);
        w = uint64_t(a) | uint64_t(b) << ((n - 4) * 8);
    } else if (n > 0) {
        w = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << (n / 2 * 8) |
            uint64_t(uint8_t(p[n - 1])) << ((n - 1) * 8);
    }
    return w;
}

// 'A'-'Z' to lower case in every byte; bytes from 0x80 are left alone.
inline uint64_t fold_lower(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    uint64_t low7 = w & (0x7f * ones);
    uint64_t ge_a = low7 + (0x80 - 'A') * ones;
    uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * ones;
    uint64_t upper = ge_a & ~gt_z & ~w & (0x80 * ones);
    return w | (upper >> 2);
}

// A word whose unsigned order is the folded byte order of up to 8 bytes; shorter texts are padded
// with zero bytes, which sort first, as the shorter name does.
inline uint64_t name_key(const char* p, size_t n) { return __builtin_bswap64(fold_lower(load_upto8(p, n))); }

inline int name_cmp(const char* a, size_t an, const char* b, size_t bn) {
    size_t n = an < bn ? an : bn;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t ka = name_key(a + i, 8), kb = name_key(b + i, 8);
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    if (i < n) {
        uint64_t ka = name_key(a + i, n - i), kb = name_key(b + i, n - i);
        if (ka != kb) return ka < kb ? -1 : 1;
    }
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

inline int name_cmp(ExtStringView a, ExtStringView b) { return name_cmp(a.data(), a.size(), b.data(), b.size()); }

}  // namespace

ExtStringView HeaderStore::name_at(uint16_t pos) const {
    if (pos >= count) return {};
    return key_of(kv(pos));
}

ExtStringView HeaderStore::value_at(uint16_t pos) const {
    if (pos >= count) return {};
    const KV* e = kv(pos);
    return {buf + e->value_offset, e->value_length};
}

uint16_t HeaderStore::lower_bound(ExtStringView name) const {
    const KV* idx = index();
    // The folded first 8 bytes decide most steps; whole names are compared only on a tie.
    uint64_t key = name_key(name.data(), name.size());
    uint16_t lo = 0, hi = count;
    while (lo < hi) {
        uint16_t mid = uint16_t((lo + hi) / 2);
        const KV* e = idx + mid;
        uint64_t k = name_key(buf + e->key_offset, e->key_length);
        bool less = k != key ? k < key : name_cmp(buf + e->key_offset, e->key_length, name.data(), name.size()) < 0;
        if (less) lo = uint16_t(mid + 1);
        else hi = mid;
    }
    return lo;
}

HeaderStore::iterator HeaderStore::find(ExtStringView name) const {
    uint16_t pos = lower_bound(name);
    if (pos < count && name_cmp(key_of(kv(pos)), name) == 0) return {this, pos};
    return end();
}

std::pair<HeaderStore::iterator, HeaderStore::iterator> HeaderStore::equal_range(ExtStringView name) const {
    uint16_t first = lower_bound(name);
    uint16_t past = first;
    while (past < count && name_cmp(key_of(kv(past)), name) == 0) past++;
    return {{this, first}, {this, past}};
}

int HeaderStore::insert(ExtStringView name, ExtStringView value, int allow_duplicate) {
    if (name.empty() || has_line_breaking_byte(name) || has_line_breaking_byte(value)) {
        // Neither text is logged: values may be credentials.
        LOG_ERROR_RETURN(EINVAL, -1, "invalid header: CR, LF or NUL in name or value, or empty name ",
                         NAMED{"name_len", name.size()}, NAMED{"value_len", value.size()});
    }
    if (!allow_duplicate && find(name) != end()) return -EEXIST;
    // 64-bit sums: a long name or value must not wrap the 16-bit fields into a fit.
    uint64_t line = uint64_t(name.size()) + value.size() + 4;
    if (uint64_t(used) + line + 8 * (uint64_t(count) + 1) > capacity) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    }
    char* p = buf + used;
    memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    if (!value.empty()) memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p = '\n';
    KV e{used, uint16_t(name.size()), uint16_t(used + name.size() + 2), uint16_t(value.size())};
    KV* slot = kv_add_sort(e.pack());  // cannot fail: the test above covers it
    used = uint16_t(used + line);
    last = uint16_t(slot - index());
    return 0;
}

HeaderStore::KV* HeaderStore::kv_add_sort(uint64_t packed) {
    if (uint64_t(used) + 8 * (uint64_t(count) + 1) >= capacity) {
        LOG_ERROR_RETURN(ENOBUFS, nullptr, "no buffer");
    }
    KV e = KV::unpack(packed);
    uint16_t pos = lower_bound({buf + e.key_offset, e.key_length});
    KV* old = index();
    memmove(old - 1, old, size_t(pos) * sizeof(KV));
    count++;
    KV* slot = index() + pos;
    *slot = e;
    return slot;
}

HeaderStore::KV* HeaderStore::kv_add(uint64_t packed) {
    if (uint64_t(used) + 8 * (uint64_t(count) + 1) >= capacity) {
        LOG_ERROR_RETURN(ENOBUFS, nullptr, "no buffer");
    }
    count++;
    KV* slot = index();
    *slot = KV::unpack(packed);
    return slot;
}

bool HeaderStore::value_append(ExtStringView text) {
    if (last >= count) {
        set_errno(ENOENT);
        return false;
    }
    KV* e = kv(last);
    // Appending rewrites the final CRLF of the text; were the entry's line not the final one,
    // the bytes would land in another header's line.
    if (uint32_t(e->value_offset) + e->value_length + 2 != used) {
        LOG_ERROR_RETURN(EINVAL, false, "value_append: the latest header is not the final line");
    }
    if (has_line_breaking_byte(text)) {
        LOG_ERROR_RETURN(EINVAL, false, "value_append: CR, LF or NUL in text ", NAMED{"len", text.size()});
    }
    if (uint64_t(used) + text.size() + 8 * uint64_t(count) > capacity) {
        LOG_ERROR_RETURN(ENOBUFS, false, "no buffer");
    }
    char* p = buf + used - 2;
    if (!text.empty()) memcpy(p, text.data(), text.size());
    p[text.size()] = '\r';
    p[text.size() + 1] = '\n';
    used = uint16_t(used + text.size());
    e->value_length = uint16_t(e->value_length + text.size());
    return true;
}

int HeaderStore::reset_host(int shift, ExtStringView host) {
    KV* idx = index();
    uint16_t h = 0;
    while (h < count && idx[h].key_offset != 0) h++;
    if (h == count || idx[h].key_length != 4 || idx[h].value_offset != 6 ||
        ascii_casecmp({buf, 4}, "Host") != 0 || uint32_t(idx[h].value_length) + 8 > used) {
        LOG_ERROR_RETURN(EINVAL, -1, "reset_host: the header block does not start with Host");
    }
    if (has_line_breaking_byte(host)) {
        LOG_ERROR_RETURN(EINVAL, -1, "reset_host: CR, LF or NUL in host ", NAMED{"len", host.size()});
    }
    int64_t old = idx[h].value_length;
    int64_t delta = int64_t(host.size()) - old;
    int64_t free_bytes = int64_t(capacity) - used - 8 * int64_t(count);
    int64_t new_capacity = int64_t(capacity) - shift;
    if (free_bytes < delta + shift || new_capacity < 0 || new_capacity > UINT16_MAX) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
    }
    memmove(buf + shift + 8 + host.size(), buf + 8 + old, size_t(used - old - 8));
    for (uint16_t i = 0; i < count; i++) {
        idx[i].key_offset = uint16_t(idx[i].key_offset + delta);
        idx[i].value_offset = uint16_t(idx[i].value_offset + delta);
    }
    idx[h] = KV{0, 4, 6, uint16_t(host.size())};
    used = uint16_t(used + delta);
    buf += shift;
    capacity = uint16_t(new_capacity);
    memcpy(buf, "Host: ", 6);
    if (!host.empty()) memcpy(buf + 6, host.data(), host.size());
    buf[6 + host.size()] = '\r';
    buf[7 + host.size()] = '\n';
    return 0;
}

int HeaderStore::parse() {
    count = 0;
    last = 0;
    const char* p = buf;
    const char* end = buf + used;
    while (p < end) {
        // Every line ends with CRLF and no CR or LF stands anywhere else: a bare CR or LF ends a
        // line for some parsers and not for others, which is how a header is hidden from one of
        // them.
        const char* lf = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
        if (!lf || lf == p || lf[-1] != '\r') {
            LOG_ERROR_RETURN(EBADMSG, -1, "header line not ended by CRLF ", NAMED{"offset", uint64_t(p - buf)});
        }
        ExtStringView line(p, size_t(lf - 1 - p));
        if (line.empty()) break;  // the empty line that ends the head
        ExtStringView name, value;
        if (!split_field_line(line, &name, &value)) {
            // Neither the line nor its value is logged: values may be credentials.
            LOG_ERROR_RETURN(EBADMSG, -1, "malformed header line ", NAMED{"offset", uint64_t(p - buf)});
        }
        if (uint64_t(used) + 8 * (uint64_t(count) + 1) >= capacity) LOG_ERROR_RETURN(ENOBUFS, -1, "no buffer");
        count++;
        *index() = KV{uint16_t(name.data() - buf), uint16_t(name.size()), uint16_t(value.data() - buf),
                      uint16_t(value.size())};
        p = lf + 1;
    }
    sort_index();
    return 0;
}

void HeaderStore::sort_index() {
    KV* idx = index();
    const char* base = buf;
    // Names nearly always differ within their first 16 bytes: sort on a precomputed folded prefix
    // and compare whole names only on a tie. The keyed copy lives on the stack for usual heads.
    struct Keyed {
        uint64_t k0, k1;
        KV kv;
    };
    constexpr uint16_t MAX_KEYED = 128;
    if (count <= MAX_KEYED) {
        Keyed keyed[MAX_KEYED];
        for (uint16_t i = 0; i < count; i++) {
            const char* name = base + idx[i].key_offset;
            size_t len = idx[i].key_length;
            keyed[i].kv = idx[i];
            keyed[i].k0 = name_key(name, len);
            keyed[i].k1 = len > 8 ? name_key(name + 8, len - 8) : 0;
        }
        std::sort(keyed, keyed + count, [base](const Keyed& a, const Keyed& b) {
            if (a.k0 != b.k0) return a.k0 < b.k0;
            if (a.k1 != b.k1) return a.k1 < b.k1;
            return name_cmp(base + a.kv.key_offset, a.kv.key_length, base + b.kv.key_offset, b.kv.key_length) < 0;
        });
        for (uint16_t i = 0; i < count; i++) idx[i] = keyed[i].kv;
        return;
    }
    std::sort(idx, idx + count, [base](const KV& a, const KV& b) {
        return name_cmp(base + a.key_offset, a.key_length, base + b.key_offset, b.key_length) < 0;
    });
}

std::pair<int64_t, int64_t> HeaderStore::range() const {
    iterator it = find("Range");
    if (it == end()) return {0, -1};
    ExtStringView v = it.value();
    size_t eq = v.find('=');
    ExtStringView rest = eq == ExtStringView::npos ? v : v.substr(eq + 1);
    size_t dash = rest.find('-');
    if (dash == ExtStringView::npos && eq == ExtStringView::npos) return {0, -1};
    ExtStringView start_text = rest.substr(0, dash);
    ExtStringView end_text = dash == ExtStringView::npos ? v : rest.substr(dash + 1);
    // More digits than any file has make the range unsatisfiable.
    if (start_text.empty()) return {-1, leading_decimal(end_text, INT64_MAX)};
    int64_t start = leading_decimal(start_text, INT64_MAX);
    if (end_text.empty()) return {start, -1};
    return {start, leading_decimal(end_text, INT64_MAX)};
}

}  // namespace zelkor::net::http
