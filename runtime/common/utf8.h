#pragma once
// Strict UTF-8 decoding: no overlong forms, no surrogates, nothing above U+10FFFF. A text that
// breaks a rule has no decoded form (no replacement characters), so that every reader that
// judges outside text (keys a peer sends, keys a request must carry) draws the line in one place.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace zelkor {

// Decodes `in`, handing each code point to `put` (which returns void, or false to stop with a
// false result); false at the first rule broken.
template <typename Put>
bool decode_utf8(std::string_view in, Put&& put) {
    size_t i = 0, n = in.size();
    while (i < n) {
        auto b0 = uint8_t(in[i]);
        size_t len;
        char32_t cp, min;
        if (b0 < 0x80) {
            len = 1, cp = b0, min = 0;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t k = 1; k < len; k++) {
            auto b = uint8_t(in[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if constexpr (std::is_same_v<decltype(put(cp)), bool>) {
            if (!put(cp)) return false;
        } else {
            put(cp);
        }
        i += len;
    }
    return true;
}

}  // namespace zelkor
