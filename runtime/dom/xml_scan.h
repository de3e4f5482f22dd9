#pragma once

// Streaming look-ups into XML texts that come a byte at a time and are never kept whole: the
// encoding of a text (XmlTextDecoder) and its root element (XmlRootScan). They read as the XML
// rules read, not as the in-place document reader (xml_node.h) does; feeding them neither throws
// nor allocates. Neither is shared between threads: one instance per text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelkor::SimpleDOM {

// Reads an XML text fed to it byte by byte as UTF-8, in the encoding its first bytes name: a
// byte-order mark (UTF-8, UTF-16 or UTF-32 of either byte order), or without one the first
// character "<" as the XML rules detect it (00 00 00 3C and 3C 00 00 00 for UTF-32, 00 3C 00 3F and
// 3C 00 3F 00, the start of a declaration, for UTF-16). Any other text is UTF-8 and passes as it
// is, unchecked: only its ASCII bytes mean anything to markup, and a reader of names checks the
// rest. UTF-16 and UTF-32 are converted.
class XmlTextDecoder {
public:
    // Takes the next byte and writes the UTF-8 bytes it completes to `out`: their count (0 for a
    // byte-order mark, a part of a character, or a first byte that may still begin a mark or a
    // detected "<"). A unit that no text of the encoding holds there (a lone surrogate, a code
    // point past U+10FFFF) becomes U+FFFD and counts in invalid(). UTF-16LE and UTF-32LE share the
    // mark FF FE: a U+0000 after it, which no XML text holds, is read as the rest of the UTF-32
    // mark.
    size_t take(uint8_t b, char out[8]);
    // The text ended: a character, mark or detected "<" cut short counts in invalid().
    void finish();
    uint64_t invalid() const { return invalid_; }
    // Whether the text is (so far) UTF-16 or UTF-32.
    bool encoded() const { return enc_ != DETECT && enc_ != UTF8; }

    // Appends `n` more bytes to `out` as UTF-8.
    void append_utf8(const char* p, size_t n, std::string* out);
    // `text` as UTF-8 into `out` when its first bytes name UTF-16 or UTF-32 (true); false and
    // nothing done otherwise.
    static bool to_utf8(std::string_view text, std::string* out);

private:
    enum Encoding : uint8_t { DETECT, UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE };
    size_t detect(uint8_t b, char out[8]);
    // Decides the encoding, `used` bytes of the head being its mark; the rest of the head is text.
    size_t decide(Encoding enc, uint8_t used, char out[8]);
    size_t unit(uint8_t b, char out[8]);
    size_t bad(char out[8]);

    Encoding enc_ = DETECT;
    uint8_t head_len_ = 0;  // first bytes held while they may still begin a mark or a detected "<"
    uint8_t head_[4] = {};
    uint8_t unit_len_ = 0;  // bytes of the current code unit taken so far
    uint32_t unit_ = 0;
    uint32_t high_ = 0;     // a UTF-16 high surrogate waiting for its low one (0: none)
    uint64_t invalid_ = 0;
};

// Finds the root element of an XML text fed to it byte by byte, keeping none of the text: past
// the encoding's first bytes (XmlTextDecoder), blanks, the XML declaration and other processing
// instructions, comments and a document type declaration (its internal subset with the markup
// declarations, comments and processing instructions it holds), however long they are, the
// whole start tag of the first element: its name and attributes up to its ">" or "/>". Names are
// read by the XML and namespace rules (a name, or a prefix and a local part joined by one ":",
// of the characters a name may hold). The scan reads the prolog only as far as telling its parts
// apart, and nothing past the root's start tag: a text the document reader refuses further on (a
// bare ">" in character data, a comment after the root) still shows its root.
class XmlRootScan {
public:
    enum State {
        MORE,        // the root's start tag is not complete yet
        ROOT,        // the root's start tag has been read whole
        BLANK,       // the text ended holding nothing but blanks (or nothing), a mark aside
        UNREADABLE,  // anything else: a byte no XML document has in its place before the end of
                     // the root's start tag, or a text that ends before it
    };
    // Takes the next byte: MORE while the root's start tag is not complete, ROOT from its last
    // byte on, UNREADABLE from the first byte that no XML document has in its place on.
    State feed(unsigned char c);
    // The text ended: BLANK when it held nothing but blanks; otherwise ROOT if the root's start
    // tag was complete, else UNREADABLE.
    State finish();
    State state() const { return state_; }
    // The root's name after its prefix, as UTF-8; empty until ROOT, or for a local name longer
    // than this scan keeps.
    std::string_view local_name() const;
    // Bytes fed so far, the one that ended the scan included.
    uint64_t offset() const { return offset_; }
    // Appends `n` bytes that follow the ones fed to `out` as UTF-8, decoded as those were: the
    // rest of a document whose root has been found.
    void append_utf8(const char* p, size_t n, std::string* out) { decoder_.append_utf8(p, n, out); }

private:
    enum Step : uint8_t {
        TOP, OPEN, PI, PI_END, BANG, BANG_DASH, COMMENT, COMMENT_DASH, COMMENT_END, DECL, SUBSET,
        NAME,             // the root's name
        TAG,              // blanks inside the start tag: an attribute, "/>" or ">" next
        ATTR_NAME, ATTR_EQ, ATTR_OPEN, ATTR_VALUE,
        ATTR_END,         // just past an attribute's closing quote
        EMPTY_END,        // past the "/" of "/>"
    };
    enum NameStep : uint8_t { IN_NAME, NAME_DONE, NAME_BAD };
    static constexpr size_t NAME_KEPT = 32;
    void markup(unsigned char c);
    // Takes byte `c` of a name: IN_NAME, NAME_DONE when `c` is no part of it and the name is
    // whole, or NAME_BAD.
    NameStep name(unsigned char c);
    void start_name(bool keep);
    void fail() { state_ = UNREADABLE; }
    // Where a comment, processing instruction or declaration returns to.
    Step after_markup() const { return in_subset_ ? SUBSET : TOP; }

    XmlTextDecoder decoder_;
    State state_ = MORE;
    Step step_ = TOP;
    bool markup_seen_ = false;  // a "<" began the text: it is no longer blank
    bool in_subset_ = false;    // inside a document type declaration's internal subset
    char quote_ = 0;            // the quote a declaration's literal or an attribute's value is open with

    // The name being read (the root's or an attribute's).
    bool keep_ = false;          // the name is the root's: its local part is kept
    bool prefixed_ = false;      // a ":" has been read
    uint32_t part_chars_ = 0;    // characters of the current part (prefix or local part)
    uint8_t char_len_ = 0;       // bytes of a multi-byte character taken so far
    uint8_t char_want_ = 0;      // bytes that character has
    char char_[4] = {};

    uint8_t local_len_ = 0;
    bool local_long_ = false;
    uint64_t offset_ = 0;
    char local_[NAME_KEPT];
};

}  // namespace zelkor::SimpleDOM
