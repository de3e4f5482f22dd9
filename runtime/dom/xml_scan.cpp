/*
 * Turns XML bytes into UTF-8 one at a time and walks a state machine over the result until the
 * first element's start tag is complete. Each fed byte passes through the decoder, which may hold
 * it back or release several bytes at once, and the released bytes drive the markup steps. Names
 * go to a separate character reader, and a byte that ends one step is often handed on to the next.
 * Once the scan leaves MORE, more feeding changes nothing. The end of the text must be signalled,
 * because held bytes and half-read units are judged only then.
 */
#include "runtime/dom/xml_scan.h"

#include <algorithm>
#include <cstring>

namespace zelkor::SimpleDOM {

namespace {

bool xml_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Code point `u` (at most U+10FFFF) as UTF-8 into `out`: 1 to 4 bytes.
size_t utf8(uint32_t u, char* out) {
    if (u < 0x80) {
        out[0] = char(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = char(0xC0 | u >> 6);
        out[1] = char(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = char(0xE0 | u >> 12);
        out[1] = char(0x80 | (u >> 6 & 0x3F));
        out[2] = char(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | u >> 18);
    out[1] = char(0x80 | (u >> 12 & 0x3F));
    out[2] = char(0x80 | (u >> 6 & 0x3F));
    out[3] = char(0x80 | (u & 0x3F));
    return 4;
}

// The first character of a name, or of either part of a prefixed name (":" aside).
bool name_start_char(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, "-", "." and combining marks may continue a name but not begin one: "a1" is a name, "1a"
// is not.
bool name_char(uint32_t c) {
    return name_start_char(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// What a text's first bytes can name. A mark is dropped; a detected "<" (or "<?") is text in the
// encoding it shows.
struct Head {
    uint8_t bytes[4];
    uint8_t len;
    uint8_t enc;  // XmlTextDecoder::Encoding
    bool mark;
};

}  // namespace

// The count matters as much as the replacement character: XmlRootScan::feed() compares invalid()
// before and after a byte to notice the failure, while append_utf8() carries on with U+FFFD in the
// output.
size_t XmlTextDecoder::bad(char out[8]) {
    invalid_++;
    memcpy(out, "\xEF\xBF\xBD", 3);
    return 3;
}

// Eight bytes of room are enough. The longest results are a replacement character plus a
// three-byte character (6 bytes) and four held bytes passed on as UTF-8.
size_t XmlTextDecoder::take(uint8_t b, char out[8]) {
    if (enc_ == UTF8) {
        out[0] = char(b);
        return 1;
    }
    if (enc_ != DETECT) return unit(b, out);
    return detect(b, out);
}

size_t XmlTextDecoder::detect(uint8_t b, char out[8]) {
    static constexpr Head HEADS[] = {
        {{0xEF, 0xBB, 0xBF}, 3, UTF8, true},
        {{0xFE, 0xFF}, 2, UTF16BE, true},
        {{0xFF, 0xFE}, 2, UTF16LE, true},
        {{0xFF, 0xFE, 0x00, 0x00}, 4, UTF32LE, true},
        {{0x00, 0x00, 0xFE, 0xFF}, 4, UTF32BE, true},
        {{0x00, 0x00, 0x00, 0x3C}, 4, UTF32BE, false},
        {{0x3C, 0x00, 0x00, 0x00}, 4, UTF32LE, false},
        {{0x00, 0x3C, 0x00, 0x3F}, 4, UTF16BE, false},
        {{0x3C, 0x00, 0x3F, 0x00}, 4, UTF16LE, false},
    };
    // No head is longer than four bytes, so the fourth byte settles the encoding at the latest:
    // the early return below is then impossible, decide() leaves DETECT, and head_ cannot
    // overflow.
    head_[head_len_++] = b;
    const Head* whole = nullptr;  // the longest head that the bytes held begin with
    for (const Head& h : HEADS) {
        if (memcmp(h.bytes, head_, std::min(h.len, head_len_)) != 0) continue;
        // FF FE is a whole mark but also begins FF FE 00 00, so it has to wait. FF FE 41 rules the
        // longer one out at once; FF FE 00 41 does so at the fourth byte, and 00 41 is then read
        // as the UTF-16LE unit U+4100.
        if (h.len > head_len_) return 0;  // a longer head may follow
        if (!whole || h.len > whole->len) whole = &h;
    }
    if (!whole) return decide(UTF8, 0, out);
    return decide(Encoding(whole->enc), whole->mark ? whole->len : 0, out);
}

size_t XmlTextDecoder::decide(Encoding enc, uint8_t used, char out[8]) {
    // Set before the replay, because take() dispatches on it; still at DETECT, the replayed bytes
    // would go back into detect(). For "<?" in UTF-8, "<" is held and both bytes come out when "?"
    // arrives.
    enc_ = enc;
    size_t n = 0;
    for (uint8_t i = used; i < head_len_; i++) n += take(head_[i], out + n);
    return n;
}

size_t XmlTextDecoder::unit(uint8_t b, char out[8]) {
    const bool le = enc_ == UTF16LE || enc_ == UTF32LE;
    const uint8_t width = enc_ == UTF16LE || enc_ == UTF16BE ? 2 : 4;
    // Little-endian bytes go in above those already taken, big-endian ones push the earlier bytes
    // up: 3C 00 and 00 3C both give 0x3C.
    unit_ = le ? unit_ | uint32_t(b) << (8 * unit_len_) : unit_ << 8 | b;
    if (++unit_len_ < width) return 0;
    const uint32_t u = unit_;
    unit_ = 0;
    unit_len_ = 0;
    const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
    // UTF-32 has no surrogate pairs, so a surrogate value is an error here even when a matching
    // one follows.
    if (width == 4) return u > 0x10FFFF || surrogate ? bad(out) : utf8(u, out);
    if (!surrogate) {
        if (high_ == 0) return utf8(u, out);
        high_ = 0;
        size_t n = bad(out);  // a high surrogate alone: the unit after it is a character of its own
        return n + utf8(u, out + n);
    }
    size_t n = 0;
    if (u >= 0xDC00) {
        if (high_ != 0) {
            uint32_t h = high_;
            high_ = 0;
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            return utf8(0x10000 + ((h - 0xD800) << 10) + (u - 0xDC00), out);
        }
        return bad(out);
    }
    // Two high surrogates in a row: the earlier one is reported as lone, and the new one waits for
    // its partner in its place.
    if (high_ != 0) n = bad(out);
    high_ = u;
    return n;
}

void XmlTextDecoder::finish() {
    if (enc_ == DETECT && head_len_ != 0) {
        // FF FE alone is the mark of an empty UTF-16LE text; any other head held is cut short.
        if (head_len_ == 2 && head_[0] == 0xFF && head_[1] == 0xFE) {
            enc_ = UTF16LE;
        } else {
            invalid_++;
        }
    }
    // One count covers both a half-read unit and a waiting high surrogate. Clearing them keeps a
    // second call from counting them again.
    if (unit_len_ != 0 || high_ != 0) invalid_++;
    unit_len_ = 0;
    high_ = 0;
}

void XmlTextDecoder::append_utf8(const char* p, size_t n, std::string* out) {
    char buf[8];
    // append() runs after its arguments are evaluated, so take() has filled buf by then; a count
    // of 0 appends nothing.
    for (size_t i = 0; i < n; i++) out->append(buf, take(uint8_t(p[i]), buf));
}

bool XmlTextDecoder::to_utf8(std::string_view text, std::string* out) {
    XmlTextDecoder probe;
    char buf[8];
    // The first four bytes decide.
    for (size_t i = 0; i < text.size() && i < 4 && probe.enc_ == DETECT; i++) probe.take(uint8_t(text[i]), buf);
    if (!probe.encoded()) return false;
    // The probe has already consumed the head, so a fresh decoder reads from the first byte.
    // `text` must not view the storage of `out`, which is cleared before the text is read.
    XmlTextDecoder d;
    out->clear();
    d.append_utf8(text.data(), text.size(), out);
    return true;
}

XmlRootScan::State XmlRootScan::feed(unsigned char c) {
    if (state_ != MORE) return state_;
    // Counted before decoding, so the byte that ends the scan is included and bytes fed after it
    // are not.
    offset_++;
    char buf[8];
    uint64_t invalid = decoder_.invalid();
    size_t n = decoder_.take(c, buf);
    if (decoder_.invalid() != invalid) {
        fail();
        return state_;
    }
    for (size_t i = 0; i < n && state_ == MORE; i++) markup(uint8_t(buf[i]));
    return state_;
}

void XmlRootScan::start_name(bool keep) {
    keep_ = keep;
    prefixed_ = false;
    part_chars_ = 0;
    char_len_ = 0;
    // An attribute name leaves the kept buffer alone; resetting it here would lose the root's name
    // before the start tag ends.
    if (keep) {
        local_len_ = 0;
        local_long_ = false;
    }
}

XmlRootScan::NameStep XmlRootScan::name(unsigned char c) {
    uint32_t u;
    if (char_len_ != 0) {
        // Inside a multi-byte character only continuation bytes fit, so a name cannot end halfway
        // through one.
        if ((c & 0xC0) != 0x80) return NAME_BAD;
        char_[char_len_++] = char(c);
        if (char_len_ < char_want_) return IN_NAME;
        // The shortest form only: an over-long one (C0 80, E0 80 80 ...) names no character.
        static constexpr uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
        // The mask strips the length bits of the lead byte. E4 B8 AD: E4 & 0F = 4, then 0x138,
        // then 0x4E2D.
        u = uint32_t(uint8_t(char_[0])) & (0xFF >> (char_want_ + 1));
        for (uint8_t i = 1; i < char_want_; i++) u = u << 6 | (uint8_t(char_[i]) & 0x3F);
        if (u < LEAST[char_want_]) return NAME_BAD;
    } else if (c >= 0x80) {
        char_want_ = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        if (char_want_ == 0) return NAME_BAD;
        char_[0] = char(c);
        char_len_ = 1;
        return IN_NAME;
    } else if (c == ':') {
        // One ":", between a prefix and a local part that are both names.
        if (prefixed_ || part_chars_ == 0) return NAME_BAD;
        prefixed_ = true;
        part_chars_ = 0;
        if (keep_) {
            local_len_ = 0;
            local_long_ = false;
        }
        return IN_NAME;
    } else {
        u = c;
        char_[0] = char(c);
        char_want_ = 1;
    }
    const uint8_t len = char_want_;
    char_len_ = 0;
    if (!(part_chars_ == 0 ? name_start_char(u) : name_char(u))) {
        // A byte that ends a name ends only a whole one; any other is no part of a name.
        return u < 0x80 && part_chars_ != 0 ? NAME_DONE : NAME_BAD;
    }
    part_chars_++;
    if (keep_) {
        // A character is copied whole or not at all. The flag stays set for the rest of the part,
        // so local_name() gives nothing rather than a cut name.
        if (local_len_ + len > NAME_KEPT) {
            local_long_ = true;
        } else {
            memcpy(local_ + local_len_, char_, len);
            local_len_ += len;
        }
    }
    return IN_NAME;
}

void XmlRootScan::markup(unsigned char c) {
    switch (step_) {
        case TOP:
            if (xml_blank(c)) return;
            if (c != '<') return fail();
            markup_seen_ = true;
            step_ = OPEN;
            return;
        case OPEN:
            if (c == '?') {
                step_ = PI;
            } else if (c == '!') {
                step_ = BANG;
            } else if (in_subset_) {
                // The internal subset holds declarations, comments and processing instructions only.
                return fail();
            } else {
                step_ = NAME;
                start_name(true);
                // The byte is the name's first character and must be read again under the new
                // step. The other hand-overs below do the same, each into a different step.
                return markup(c);
            }
            return;
        case PI:
            if (c == '?') step_ = PI_END;
            return;
        case PI_END:
            step_ = c == '>' ? after_markup() : (c == '?' ? PI_END : PI);
            return;
        case BANG:
        case BANG_DASH:
            if (c == '-') {
                // The two opening dashes are used up here and do not count towards the end:
                // "<!-->" is still inside its comment.
                step_ = step_ == BANG ? BANG_DASH : COMMENT;
                return;
            }
            step_ = DECL;
            return markup(c);
        case COMMENT:
            if (c == '-') step_ = COMMENT_DASH;
            return;
        case COMMENT_DASH:
            step_ = c == '-' ? COMMENT_END : COMMENT;
            return;
        case COMMENT_END:
            step_ = c == '>' ? after_markup() : (c == '-' ? COMMENT_END : COMMENT);
            return;
        case DECL:
            // A ">" inside a quoted literal does not end the declaration; a "[" of the document
            // type declaration opens its internal subset, where markup declarations nest.
            if (quote_ != 0) {
                if (char(c) == quote_) quote_ = 0;
            } else if (c == '"' || c == '\'') {
                quote_ = char(c);
            } else if (c == '[' && !in_subset_) {
                in_subset_ = true;
                step_ = SUBSET;
            } else if (c == '>') {
                step_ = after_markup();
            }
            return;
        case SUBSET:
            // Between the subset's declarations: blanks and parameter-entity references, whose
            // bytes mean nothing here. Quotes open literals only inside a declaration, and a
            // comment or processing instruction may hold any of them, "]" included.
            if (c == '<') {
                step_ = OPEN;
            } else if (c == ']') {
                // Cleared before returning to DECL, so that the ">" closing the document type
                // declaration leads back to TOP and not into the subset.
                in_subset_ = false;
                step_ = DECL;
            }
            return;
        case NAME:
        case ATTR_NAME: {
            NameStep s = name(c);
            if (s == NAME_BAD) return fail();
            if (s == IN_NAME) return;
            if (step_ == NAME) {
                step_ = TAG;
                if (xml_blank(c)) return;
                // A byte that cannot continue a name cannot start one either, so anything but "/"
                // or ">" fails in TAG as a bad attribute name: "<a(" is refused.
                return markup(c);  // "/>" or ">"
            }
            step_ = ATTR_EQ;
            return markup(c);
        }
        case TAG:
            if (xml_blank(c)) return;
            if (c == '/') {
                step_ = EMPTY_END;
            } else if (c == '>') {
                state_ = ROOT;
            } else {
                step_ = ATTR_NAME;
                start_name(false);
                return markup(c);
            }
            return;
        case ATTR_EQ:
            if (xml_blank(c)) return;
            if (c != '=') return fail();
            step_ = ATTR_OPEN;
            return;
        case ATTR_OPEN:
            if (xml_blank(c)) return;
            if (c != '"' && c != '\'') return fail();
            quote_ = char(c);
            step_ = ATTR_VALUE;
            return;
        case ATTR_VALUE:
            // "<" is refused in a value, but ">" is plain text there, so a=">" does not end the
            // tag.
            if (c == '<') return fail();
            if (char(c) == quote_) {
                quote_ = 0;
                step_ = ATTR_END;
            }
            return;
        case ATTR_END:
            // Attributes are apart by blanks.
            if (xml_blank(c) || c == '/' || c == '>') {
                step_ = TAG;
                return markup(c);
            }
            return fail();
        case EMPTY_END:
            if (c != '>') return fail();
            state_ = ROOT;
            return;
    }
    // Every step above returns from its own case; this catches a step value without one.
    fail();
}

XmlRootScan::State XmlRootScan::finish() {
    if (state_ != MORE) return state_;
    uint64_t invalid = decoder_.invalid();
    decoder_.finish();
    // markup_seen_ is needed because the step returns to TOP after a comment: a text holding just
    // "<!--x-->" is UNREADABLE, not BLANK. So are blanks followed by half a UTF-16 unit, through
    // the invalid count.
    state_ = decoder_.invalid() == invalid && step_ == TOP && !markup_seen_ ? BLANK : UNREADABLE;
    return state_;
}

std::string_view XmlRootScan::local_name() const {
    if (state_ != ROOT || local_long_) return {};
    // The view points into this object and must not outlive it.
    return {local_, local_len_};
}

}  // namespace zelkor::SimpleDOM
