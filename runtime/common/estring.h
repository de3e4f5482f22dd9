#pragma once

// Byte-string views with the character-set search, number parsing and ASCII case helpers that the
// HTTP, URL, signing and document-tree code share.
//
// Nothing here allocates (except string_append_uint, which grows the caller's string) and nothing
// depends on the locale: letters are the ASCII letters only, bytes 0x80 and above are never
// letters. All functions are pure and may be called from any OS thread or coroutine.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor {

// A set of byte values: value b is a member when bit (b % 64) of word (b / 64) is set.
struct CharBitmap {
    uint64_t words[4] = {0, 0, 0, 0};

    constexpr CharBitmap() = default;
    // The set of the bytes of `chars` (a NUL-terminated literal; the NUL is not a member).
    constexpr explicit CharBitmap(const char* chars) {
        for (; *chars; chars++) set(uint8_t(*chars));
    }
    constexpr CharBitmap& set(uint8_t b) {
        words[b >> 6] |= uint64_t(1) << (b & 63);
        return *this;
    }
    // Adds every byte value from `lo` to `hi`, both included.
    constexpr CharBitmap& set_range(uint8_t lo, uint8_t hi) {
        for (unsigned b = lo; b <= hi; b++) set(uint8_t(b));
        return *this;
    }
    constexpr bool test(uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
};

// A read-only view of `size()` bytes at `data()`: {u64 length; const char* data}. It does not own
// the bytes, and they need not be NUL-terminated. Everything std::string_view offers is
// available; the additions below report "not found" as -1.
class ExtStringView : public std::string_view {
public:
    using std::string_view::string_view;
    constexpr ExtStringView() = default;
    constexpr ExtStringView(std::string_view s) : std::string_view(s) {}  // NOLINT: implicit on purpose
    ExtStringView(const std::string& s) : std::string_view(s) {}          // NOLINT

    using std::string_view::find_first_not_of;
    using std::string_view::find_first_of;
    using std::string_view::find_last_not_of;
    using std::string_view::find_last_of;

    // Index of the first (last) byte that is (is not) a member of `set`; -1 when there is none,
    // which is always the case for an empty view.
    ssize_t find_first_of(const CharBitmap& set) const;
    ssize_t find_first_not_of(const CharBitmap& set) const;
    ssize_t find_last_of(const CharBitmap& set) const;
    ssize_t find_last_not_of(const CharBitmap& set) const;

    // Parses the leading decimal (hexadecimal: 0-9, a-f, A-F) digits, up to the first other byte
    // or the end. False when the view is empty or does not start with a digit. There is no
    // overflow check: the value wraps modulo 2^64, so a caller that parses untrusted input bounds
    // the number of digits itself. The value is stored only when `out` is not null.
    bool parse_decimal(uint64_t* out) const;
    bool parse_hex(uint64_t* out) const;
    // Parses the whole view as a signed decimal number: an optional "+" or "-", then one or more
    // digits, nothing before or after (no blank), the value within [INT64_MIN, INT64_MAX]. False
    // otherwise, *out then untouched: a number read from a peer is either the number its text
    // spells or refused, never a part of it nor a value wrapped around. Stored only when `out`
    // is not null.
    bool parse_int64(int64_t* out) const;
};

static_assert(sizeof(ExtStringView) == 16, "ExtStringView is {length, data}");

// Appends the decimal digits of `v` to `s` ("0" for 0).
void string_append_uint(std::string& s, uint64_t v);

// Copy `len` bytes of `src` to `dst`, lower-casing 'A'-'Z' (upper-casing 'a'-'z'), and write a NUL
// after them; every other byte is copied unchanged. `len` 0 means strlen(src). `dst` must hold
// len + 1 bytes; it may be `src` itself, but must not overlap it otherwise.
void ascii_tolower_copy(char* dst, const char* src, size_t len);
void ascii_toupper_copy(char* dst, const char* src, size_t len);

// Compares without ASCII case: over the common length, the first pair of bytes that differ after
// folding 'A'-'Z' to lower case decides (a's byte minus b's, as unsigned bytes); when all are
// equal, the shorter view is the smaller. Returns negative, 0 or positive.
int ascii_casecmp(ExtStringView a, ExtStringView b);

}  // namespace zelkor
