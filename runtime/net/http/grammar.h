#pragma once

// The HTTP/1.1 grammar every reader and writer of this folder shares: optional whitespace,
// decimal numbers, tokens and the bytes a field or a start line may hold. Framing is decided by
// these few functions alone, so that no two readers here can see one message two ways (the way
// requests are smuggled past a front end).
//
// Pure functions over views; nothing blocks, nothing logs, errno is left alone.

#include <cstdint>

#include "runtime/common/estring.h"

namespace zelkor::net::http {

// SP and HTAB: the optional whitespace around field values and list items.
inline bool is_ows(char c) { return c == ' ' || c == '\t'; }

// `v` without leading and trailing SP and HTAB.
inline ExtStringView trim_ows(ExtStringView v) {
    while (!v.empty() && is_ows(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ows(v.back())) v.remove_suffix(1);
    return v;
}

// Exactly a run of 1 to 18 decimal digits, nothing else (no sign, no blank): 18 digits stay
// below 2^63, so nothing can wrap. False otherwise; *out is then untouched.
bool parse_decimal(ExtStringView v, uint64_t* out);

// The leading decimal digits of `v` (1 to 18 of them), consumed from `v`. False, with `v`
// untouched, when there is none or more than 18 follow one another.
bool take_decimal(ExtStringView& v, uint64_t* out);

// The leading decimal digits of `v` as a number: 0 when there is none, `overflow` when more
// follow than a length can have (over 18), which a caller picks to fail safe.
int64_t leading_decimal(ExtStringView v, int64_t overflow);

// The value of one hexadecimal digit of either case; -1 for any other byte.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// CR, LF or NUL: bytes that would end a line we write early (and let the rest read as further
// headers) or cut a text short for C-string consumers further down.
bool has_line_breaking_byte(ExtStringView s);

// Control bytes (0x00-0x1F and 0x7F). HTAB counts unless `allow_htab` (field values may hold it).
bool has_control_byte(ExtStringView s, bool allow_htab);

// A token: one or more of the characters field names and methods are made of (letters, digits
// and !#$%&'*+-.^_`|~).
bool is_token(ExtStringView s);

// One field line of a received head, without its CRLF: a token name, ':', then a value of any
// bytes but controls (HTAB allowed). *name and *value are set, the value without the optional
// whitespace around it. False for anything else: a blank before the colon or at the start of
// the line (a folded continuation), a line without colon, CR, LF, NUL or another control byte.
bool split_field_line(ExtStringView line, ExtStringView* name, ExtStringView* value);

}  // namespace zelkor::net::http
