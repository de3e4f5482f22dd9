// The streaming XML look-ups: the encoding a text's first bytes name, and the root element found
// past the prolog, its start tag read whole by the XML and namespace rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/dom/xml_scan.h"

namespace xml_scan_test {

using zelkor::SimpleDOM::XmlRootScan;
using zelkor::SimpleDOM::XmlTextDecoder;

namespace {

enum class Enc { U16LE, U16BE, U32LE, U32BE };

// `text` in `enc`, after its byte-order mark when `mark`; a code point past U+FFFF becomes a
// surrogate pair in UTF-16, and any other value (a lone surrogate, past U+10FFFF) is written as
// one unit as it is.
std::string encoded(Enc enc, std::u32string_view text, bool mark = true) {
    const bool le = enc == Enc::U16LE || enc == Enc::U32LE;
    const int width = enc == Enc::U16LE || enc == Enc::U16BE ? 2 : 4;
    std::string out;
    auto put = [&](uint32_t v) {
        for (int i = 0; i < width; i++) out.push_back(char(v >> (8 * (le ? i : width - 1 - i)) & 0xFF));
    };
    if (mark) put(0xFEFF);
    for (char32_t c : text) {
        if (width == 2 && c >= 0x10000 && c <= 0x10FFFF) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(uint32_t(c));
        }
    }
    return out;
}

struct Scanned {
    XmlRootScan::State state;
    std::string local;
    uint64_t offset;
};

// The scan as a reply feeds it: byte by byte until it stops, then the end of the text.
Scanned scan_text(std::string_view text) {
    XmlRootScan scan;
    for (char c : text) {
        if (scan.feed(uint8_t(c)) != XmlRootScan::MORE) break;
    }
    scan.finish();
    return {scan.state(), std::string(scan.local_name()), scan.offset()};
}

}  // namespace

// A text is a document with a root only when the root's whole start tag is read, past whatever
// the prolog holds, by names the XML rules allow; blanks alone are BLANK; everything else
// (text, bytes no name holds, a start tag or prolog cut short, a byte no prolog has) UNREADABLE.
TEST(XmlRootScan, ReadsTheRootStartTagWholePastItsProlog) {
    using S = XmlRootScan::State;
    const std::string e = "<Error><Code>C</Code></Error>";
    const std::u32string prolog = U"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<?pi it's ] ?>"
                                  U"<!-- Größe ≥ 𝄞, it's ] -->\n<!DOCTYPE Error [<!-- it's ] --><?p ']'?>]>\n";
    const std::u32string ue = U"<Error><Code>C</Code></Error>";
    const std::u32string decl16 = U"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    const struct {
        const char* why;
        std::string text;
        S state;
        const char* local;  // the root's local name when ROOT
    } cases[] = {
        {"plain", e, S::ROOT, "Error"},
        {"declaration, blanks, processing instruction", "<?xml version=\"1.0\"?>\r\n\t <?pi a?b ?" "?>" + e, S::ROOT,
         "Error"},
        {"byte-order mark", "\xEF\xBB\xBF" + e, S::ROOT, "Error"},
        {"a comment holding > and -", "<!-- a > b - c -- -->" + e, S::ROOT, "Error"},
        {"a comment ending in --->", "<!-- x --->" + e, S::ROOT, "Error"},
        {"a DOCTYPE with quoted > and an internal subset", "<!DOCTYPE Error SYSTEM \"a>b\" [<!ENTITY x 'y>z'>]>" + e,
         S::ROOT, "Error"},
        {"a prefixed root", "<z:Error xmlns:z=\"u\"/>", S::ROOT, "Error"},
        {"attributes holding > / and the other quote", "<Error a = \"1>/'\"\n\tb='\"'  >", S::ROOT, "Error"},
        {"an empty root", "<Error/>", S::ROOT, "Error"},
        {"a longer name", "<Errors/>", S::ROOT, "Errors"},
        {"a prefix named Error", "<Error:Result/>", S::ROOT, "Result"},
        {"another root holding an Error", "<Result><Error/></Result>", S::ROOT, "Result"},
        {"a root whose local name is too long to keep", "<" + std::string(40, 'x') + "Error/>", S::ROOT, ""},
        {"a name of letters beyond ASCII, digits, - . and _", "<_\xC3\xA9t\xC3\xA9-1.\xE4\xB8\x80/>", S::ROOT,
         "_\xC3\xA9t\xC3\xA9-1.\xE4\xB8\x80"},
        {"an Error inside a comment only", "<!-- <Error> --><Result/>", S::ROOT, "Result"},
        {"empty", "", S::BLANK, nullptr},
        {"blanks only", " \r\n\t", S::BLANK, nullptr},
        {"a mark and blanks", "\xEF\xBB\xBF\n", S::BLANK, nullptr},
        {"text", "done <Error/>", S::UNREADABLE, nullptr},
        {"a half byte-order mark", "\xEF\xBB<Error/>", S::UNREADABLE, nullptr},
        {"a closing tag first", "</Error>", S::UNREADABLE, nullptr},
        {"a comment never closed", "<!-- <Error>", S::UNREADABLE, nullptr},

        // The start tag, whole or not at all.
        {"cut inside the root's name", "<?xml version=\"1.0\"?>\n<Erro", S::UNREADABLE, nullptr},
        {"cut after the root's name", "<Error", S::UNREADABLE, nullptr},
        {"cut inside an attribute's value", "<Error a=\"x>", S::UNREADABLE, nullptr},
        {"cut before the > of />", "<Error/", S::UNREADABLE, nullptr},
        {"a NUL in the name", std::string("<Err\0or/>", 9), S::UNREADABLE, nullptr},
        {"a NUL after <", std::string("<\0E\0r\0r\0o\0r\0>\0", 14), S::UNREADABLE, nullptr},
        {"a control byte ending the name", "<Error\x01>", S::UNREADABLE, nullptr},
        {"a byte no UTF-8 text holds", "<Err\xFFor/>", S::UNREADABLE, nullptr},
        {"an over-long UTF-8 form of A", "<\xE0\x81\x81/>", S::UNREADABLE, nullptr},
        {"a UTF-8 surrogate", "<a\xED\xA0\x80/>", S::UNREADABLE, nullptr},
        {"a character no name holds (U+00D7)", "<a\xC3\x97/>", S::UNREADABLE, nullptr},
        {"a name beginning with a digit", "<1Error/>", S::UNREADABLE, nullptr},
        {"a name beginning with -", "<-Error/>", S::UNREADABLE, nullptr},
        {"a blank after <", "< Error/>", S::UNREADABLE, nullptr},
        {"an empty prefix", "<:Error/>", S::UNREADABLE, nullptr},
        {"an empty local part", "<Error:/>", S::UNREADABLE, nullptr},
        {"two colons", "<a:b:Error/>", S::UNREADABLE, nullptr},
        {"a local part beginning with a digit", "<z:1/>", S::UNREADABLE, nullptr},
        {"an attribute without a value", "<Error a>", S::UNREADABLE, nullptr},
        {"an attribute value without quotes", "<Error a=1>", S::UNREADABLE, nullptr},
        {"attributes with no blank between", "<Error a='1'b='2'>", S::UNREADABLE, nullptr},
        {"a < in an attribute value", "<Error a='<'>", S::UNREADABLE, nullptr},
        {"a / not followed by >", "<Error/ >", S::UNREADABLE, nullptr},

        // The internal subset: its comments and processing instructions may hold quotes and "]".
        {"a subset comment holding ' and ]", "<!DOCTYPE Error [<!-- it's ] -->]>" + e, S::ROOT, "Error"},
        {"a subset comment holding \" and >", "<!DOCTYPE Error [<!-- \"a>b -->]>" + e, S::ROOT, "Error"},
        {"a subset processing instruction holding ' and ]", "<!DOCTYPE Error [<?pi it's ]?>]>" + e, S::ROOT,
         "Error"},
        {"declarations, a reference and blanks in the subset",
         "<!DOCTYPE Error [\n <!ENTITY % p \"]>\">\n %p;\n <!ATTLIST Error a CDATA '>]'> ] >" + e, S::ROOT, "Error"},
        {"a result past a subset holding ' and ]", "<!DOCTYPE R [<!-- it's ] --><?p ']'?>]><Result/>", S::ROOT,
         "Result"},
        {"an element inside the subset", "<!DOCTYPE Error [<Error/>]>" + e, S::UNREADABLE, nullptr},
        {"a subset never closed", "<!DOCTYPE Error [<!ENTITY a 'b'>", S::UNREADABLE, nullptr},

        // However long the prolog.
        {"a comment of 300,000 bytes", "<!--" + std::string(300000, 'x') + "-->" + e, S::ROOT, "Error"},
        {"a subset of 300,000 bytes", "<!DOCTYPE Error [" + std::string(300000, ' ') + "]>" + e, S::ROOT, "Error"},

        // Markup that ends before its root, or holds what no prolog has.
        {"a declaration and nothing else", "<?xml version=\"1.0\"?>\n", S::UNREADABLE, nullptr},
        {"text after the declaration", "<?xml version=\"1.0\"?> done <Error/>", S::UNREADABLE, nullptr},

        // UTF-16 and UTF-32 by their byte-order marks.
        {"UTF-16 LE", encoded(Enc::U16LE, prolog + ue), S::ROOT, "Error"},
        {"UTF-16 BE", encoded(Enc::U16BE, prolog + ue), S::ROOT, "Error"},
        {"UTF-32 LE", encoded(Enc::U32LE, prolog + ue), S::ROOT, "Error"},
        {"UTF-32 BE", encoded(Enc::U32BE, prolog + ue), S::ROOT, "Error"},
        {"UTF-16 LE, a result", encoded(Enc::U16LE, prolog + U"<CompleteMultipartUploadResult/>"), S::ROOT,
         "CompleteMultipartUploadResult"},
        {"UTF-32 BE, a result", encoded(Enc::U32BE, U"<CopyObjectResult>"), S::ROOT, "CopyObjectResult"},
        {"UTF-16 BE, a name beyond ASCII", encoded(Enc::U16BE, U"<z:Ошибка/>"), S::ROOT, "Ошибка"},
        {"UTF-16 BE, a name beyond U+FFFF", encoded(Enc::U16BE, U"<𐀀/>"), S::ROOT, "\xF0\x90\x80\x80"},
        {"UTF-16 LE, a first character whose second byte is 0", encoded(Enc::U16LE, U"\u4E00<Error/>"), S::UNREADABLE,
         nullptr},
        {"UTF-16 LE, text", encoded(Enc::U16LE, U"done"), S::UNREADABLE, nullptr},
        {"UTF-16 LE, blanks", encoded(Enc::U16LE, U" \n"), S::BLANK, nullptr},
        {"UTF-16 BE, the mark alone", "\xFE\xFF", S::BLANK, nullptr},
        {"UTF-16 LE, the mark alone", "\xFF\xFE", S::BLANK, nullptr},
        {"UTF-32 BE, a mark cut short", std::string("\0\0\xFE", 3), S::UNREADABLE, nullptr},
        {"UTF-16 LE, cut inside a character of the prolog", encoded(Enc::U16LE, U"<!-- x -->").substr(0, 9),
         S::UNREADABLE, nullptr},
        {"UTF-16 BE, cut inside the root's start tag", encoded(Enc::U16BE, U"<Error>").substr(0, 15), S::UNREADABLE,
         nullptr},
        {"UTF-16 LE, a lone high surrogate in a comment", encoded(Enc::U16LE, U"<!-- \xD800 x -->" + ue),
         S::UNREADABLE, nullptr},
        {"UTF-16 BE, a lone low surrogate in a comment", encoded(Enc::U16BE, U"<!-- \xDC00 -->" + ue), S::UNREADABLE,
         nullptr},
        {"UTF-32 LE, past U+10FFFF in a comment", encoded(Enc::U32LE, U"<!-- \x110000 -->" + ue), S::UNREADABLE,
         nullptr},

        // No mark: "<?" in UTF-16 and "<" in UTF-32 name their encoding.
        {"UTF-16 LE, no mark, a declaration", encoded(Enc::U16LE, decl16 + ue, false), S::ROOT, "Error"},
        {"UTF-16 BE, no mark, a declaration", encoded(Enc::U16BE, decl16 + ue, false), S::ROOT, "Error"},
        {"UTF-32 LE, no mark", encoded(Enc::U32LE, ue, false), S::ROOT, "Error"},
        {"UTF-32 BE, no mark", encoded(Enc::U32BE, ue, false), S::ROOT, "Error"},
        {"UTF-32 BE, no mark, a declaration and a result", encoded(Enc::U32BE, decl16 + U"<CopyObjectResult>", false),
         S::ROOT, "CopyObjectResult"},
        // UTF-16 without a mark or a declaration is UTF-8 by the XML rules: NUL bytes that no
        // document holds in these places.
        {"UTF-16 LE, no mark, no declaration", encoded(Enc::U16LE, ue, false), S::UNREADABLE, nullptr},
        {"UTF-16 BE, no mark, no declaration", encoded(Enc::U16BE, ue, false), S::UNREADABLE, nullptr},
        {"UTF-16 LE, no mark, a comment first", encoded(Enc::U16LE, U"<!-- x -->" + ue, false), S::UNREADABLE,
         nullptr},
        {"UTF-16 LE, no mark, cut in the declaration's first bytes", std::string("<\0?", 3), S::UNREADABLE, nullptr},
        {"UTF-32 BE, no mark, cut after its <", std::string("\0\0\0<", 4), S::UNREADABLE, nullptr},
        {"a lone <", "<", S::UNREADABLE, nullptr},
        {"a lone NUL", std::string("\0", 1), S::UNREADABLE, nullptr},
    };
    for (const auto& c : cases) {
        Scanned got = scan_text(c.text);
        EXPECT_EQ(c.state, got.state) << c.why;
        if (c.local) {
            EXPECT_EQ(c.local, got.local) << c.why;
        }
    }
}

// The scan stops at the byte that decides, and keeps nothing past it: a reply's rest is left to
// whoever reads it, and a failure names where it was found.
TEST(XmlRootScan, StopsAtTheByteThatDecides) {
    const struct {
        std::string text;
        XmlRootScan::State state;
        uint64_t offset;
    } cases[] = {
        {"<Error a='>'>junk", XmlRootScan::ROOT, 13},
        {"<Error/><", XmlRootScan::ROOT, 8},
        {std::string("<E\0rror>", 8), XmlRootScan::UNREADABLE, 3},
        {"  x", XmlRootScan::UNREADABLE, 3},
        {"<!-- x", XmlRootScan::UNREADABLE, 6},
    };
    for (const auto& c : cases) {
        Scanned got = scan_text(c.text);
        EXPECT_EQ(c.state, got.state) << c.text;
        EXPECT_EQ(c.offset, got.offset) << c.text;
    }
}

// What follows an encoded document's root start tag is read as UTF-8 in whatever pieces a reply
// brings it: a character split between two pieces is whole, a lone surrogate U+FFFD. The whole
// text is, by its mark or its first bytes.
TEST(XmlTextDecoder, DecodesTheRestOfAnEncodedDocument) {
    const std::u32string doc = U"<!-- ' -->\n<Error><Code>Slow𝄞</Code><Message>Größe \xD800!</Message></Error>";
    const std::string want = "<Code>Slow\xF0\x9D\x84\x9E</Code><Message>Gr\xC3\xB6\xC3\x9F" "e \xEF\xBF\xBD!</Message></Error>";
    const std::u32string decl = U"<?xml version=\"1.0\"?>";
    for (Enc enc : {Enc::U16LE, Enc::U16BE, Enc::U32LE, Enc::U32BE}) {
        for (bool mark : {true, false}) {
            const std::u32string source = mark ? doc : decl + doc;
            const std::string text = encoded(enc, source, mark);
            for (size_t piece : {size_t(1), size_t(3), size_t(7), text.size()}) {
                SCOPED_TRACE(testing::Message() << "encoding " << int(enc) << ", mark " << mark << ", pieces of " << piece);
                XmlRootScan scan;
                std::string rest;
                for (size_t at = 0; at < text.size(); at += piece) {
                    size_t n = std::min(piece, text.size() - at), i = 0;
                    while (i < n && scan.state() == XmlRootScan::MORE) scan.feed(uint8_t(text[at + i++]));
                    if (scan.state() != XmlRootScan::MORE) scan.append_utf8(text.data() + at + i, n - i, &rest);
                }
                ASSERT_EQ(XmlRootScan::ROOT, scan.state());
                EXPECT_EQ("Error", scan.local_name());
                EXPECT_EQ(want, rest);
            }
            std::string whole;
            ASSERT_TRUE(XmlTextDecoder::to_utf8(text, &whole));
            EXPECT_EQ((mark ? "" : "<?xml version=\"1.0\"?>") + std::string("<!-- ' -->\n<Error>") + want, whole);
        }
    }
    std::string untouched = "kept";
    EXPECT_FALSE(XmlTextDecoder::to_utf8("\xEF\xBB\xBF<Error/>", &untouched));
    EXPECT_FALSE(XmlTextDecoder::to_utf8("<Error/>", &untouched));
    EXPECT_FALSE(XmlTextDecoder::to_utf8(std::string("<\0E\0", 4), &untouched));
    EXPECT_EQ("kept", untouched);
}

}  // namespace xml_scan_test
