/*
 * Checks the XML side of the document parser on text shaped like object-store replies. Each
 * document is copied to a heap buffer of its exact length and handed to the parser, and the tests
 * then look up nodes by key, by index and by walking siblings of the same key. Tables cover which
 * text becomes an element's value and which input is refused, with the errno and log message that
 * go with it. The remaining tests fix the tree shape, where attributes live, how keys and values
 * point into the buffer, the nesting limit, and two complete replies.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/dom/doc_node.h"
#include "runtime/dom/simple_dom.h"
#include "tests/support/log_capture.h"

namespace xml_builder_test {

using namespace zelkor::SimpleDOM;
using zktest::LogCapture;
using namespace std::string_literals;

namespace {

// With these flags the buffer belongs to the parser from the call on: it is freed on failure and
// otherwise goes with the tree. No test here frees it.
constexpr int REPLY_FLAGS = DOC_XML | DOC_FREE_ON_FAIL | DOC_OWN_TEXT;  // as the object store parses

// Parses a malloc copy of exactly xml.size() bytes (no terminator) that the tree owns, as the
// object-store client does: the sanitizers see reads past the text, leaks and double frees.
Node parse_reply(const std::string& xml, char** buffer = nullptr) {
    char* p = static_cast<char*>(malloc(xml.size()));
    memcpy(p, xml.data(), xml.size());
    // Meant for comparing addresses while the tree is alive; after a failed parse the pointer
    // dangles.
    if (buffer) *buffer = p;
    return parse(p, xml.size(), REPLY_FLAGS);
}

const NodeImpl* at(const Node& root, std::initializer_list<std::string_view> path) {
    // As the null check comes before each step, an empty root or a missing key gives null and not
    // a crash.
    const NodeImpl* n = root.get();
    for (std::string_view k : path) {
        if (n == nullptr) return nullptr;
        n = n->child_by_key(k);
    }
    return n;
}

std::string nested(int depth, const std::string& inner) {
    // For example, nested(2, "v") gives <e><e>v</e></e>.
    std::string s;
    for (int i = 0; i < depth; i++) s += "<e>";
    s += inner;
    for (int i = 0; i < depth; i++) s += "</e>";
    return s;
}

// An element's value is its first run of text that is not just white space. That run keeps its own
// blanks, a blank run before a child is passed over, and CDATA does not count. References are
// expanded inside the value: &#xe9; becomes the two bytes C3 A9. Unknown or unfinished names such
// as &nbsp; and &amp without its semicolon stay as written.
TEST(XmlBuilder, Values) {
    struct {
        const char* why;
        std::string xml;
        // The arrays behind these lists live as long as rows because the rows are
        // brace-initialized aggregates. Giving the struct a constructor that takes the list would
        // leave path dangling.
        std::initializer_list<std::string_view> path;
        std::string value;
    } rows[] = {
        {"text only", "<UploadId>abc</UploadId>", {"UploadId"}, "abc"},
        {"white space kept, reference expanded, later runs unused", "<a>  x &amp; y  <b/>z</a>", {"a"}, "  x & y  "},
        {"white space between tags is no value", "<a>\n  <b>v</b>\n</a>", {"a"}, ""},
        {"the child of that", "<a>\n  <b>v</b>\n</a>", {"a", "b"}, "v"},
        {"first run after a child", "<a>\n  <b/> tail </a>", {"a"}, " tail "},
        {"byte-order mark", "\xEF\xBB\xBF<a>v</a>", {"a"}, "v"},
        {"declaration and comment", "<?xml version=\"1.0\"?>\n<!-- c --><a>v</a>", {"a"}, "v"},
        {"document type and instruction", "<!DOCTYPE a [<!ELEMENT a (#PCDATA)>]><?pi x?><a>v</a>", {"a"}, "v"},
        {"closing names not compared", "<a>v</b>", {"a"}, "v"},
        {"closing tag ends at the marker after white space", "<a>v</a   >\n", {"a"}, "v"},
        {"entities", "<a>&lt;&gt;&amp;&quot;&apos;</a>", {"a"}, "<>&\"'"},
        {"character references as UTF-8", "<a>&#65;&#x42;&#xe9;&#x20AC;&#x10FFFF;</a>", {"a"}, "AB\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF"},
        {"unknown references stay", "<a>&nbsp;&amp</a>", {"a"}, "&nbsp;&amp"},
        {"CDATA is no value", "<a><![CDATA[c]]>d</a>", {"a"}, "d"},
        {"second top-level element", "<a>1</a>\n<b>2</b>", {"b"}, "2"},
        {"attribute value expanded", "<a x=\"&lt;&#49;\">v</a>", {"a", "__attributes__", "x"}, "<1"},
        {"attribute in single quotes", "<a x='q'>v</a>", {"a", "__attributes__", "x"}, "q"},
        {"empty attribute", "<a x=\"\" y=\"2\">v</a>", {"a", "__attributes__", "x"}, ""},
        {"a name like the attributes key", "<a><__attributes>v</__attributes></a>", {"a", "__attributes"}, "v"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Node root = parse_reply(r.xml);
        ASSERT_TRUE(root) << r.why << ": " << log.all();
        const NodeImpl* n = at(root, r.path);
        ASSERT_NE(n, nullptr) << r.why;
        EXPECT_EQ(n->value(), r.value) << r.why;
        // The same value is read through the node itself and through a Node handle, which must
        // agree.
        EXPECT_EQ(Node(n).value(), r.value) << r.why;
        EXPECT_TRUE(log.lines().empty()) << r.why << ": " << log.all();
    }
}

TEST(XmlBuilder, TreeShapeAndSameKeyWalk) {
    Node root = parse_reply("<a><b>1</b><b>2</b><c x=\"7\"/></a>");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->child_count(), 1u);
    const NodeImpl* a = root->child_by_key("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->key(), "a");
    ASSERT_EQ(a->child_count(), 3u);
    EXPECT_EQ(a->child_by_index(0)->key(), "b");
    EXPECT_EQ(a->child_by_index(2)->key(), "c");

    Node an(a);
    SameKeyIterator it = an.children_with_key("b");
    // The walk begins at the first match in document order, the same node that index 0 gives.
    ASSERT_EQ(it.node(), a->child_by_index(0));
    EXPECT_EQ(it.node()->value(), "1");
    ASSERT_EQ(it.next(), 0);
    EXPECT_EQ(it.node()->value(), "2");
    // The walk ends with -1 after the second b; the sibling c has another key and is not visited.
    EXPECT_EQ(it.next(), -1);

    const NodeImpl* c = a->child_by_key("c");
    EXPECT_EQ(c->value(), "");
    // Attributes are not counted as children. They hang under a node of their own that is reached
    // by the key __attributes__, though its own key and value are empty.
    EXPECT_EQ(c->child_count(), 0u);
    const NodeImpl* attrs = c->child_by_key("__attributes__");
    ASSERT_NE(attrs, nullptr);
    EXPECT_EQ(attrs->key(), "");
    EXPECT_EQ(attrs->value(), "");
    ASSERT_EQ(attrs->child_count(), 1u);
    EXPECT_EQ(attrs->child_by_key("x")->value(), "7");

    // An element without attributes has no such node at all, so callers must expect null here.
    EXPECT_EQ(a->child_by_key("__attributes__"), nullptr);
    EXPECT_EQ(root->child_by_key("__attributes__"), nullptr);
}

TEST(XmlBuilder, WalkingTheAttributesNodeStopsAtIt) {
    Node root = parse_reply("<r><e k=\"1\" k=\"2\" j=\"3\">v</e><e>w</e></r>");
    ASSERT_TRUE(root);
    Node e(at(root, {"r", "e"}));
    int visits = 0;
    // The limit of 10 visits turns a walk that keeps returning the same node into a failed test
    // instead of an endless loop.
    for (SameKeyIterator it = e.children_with_key("__attributes__"); it.node() && visits < 10;) {
        // Repeated names are kept: k, k and j make three.
        EXPECT_EQ(it.node()->child_count(), 3u);
        visits++;
        if (it.next() != 0) break;
    }
    EXPECT_EQ(visits, 1);

    // Repeated attribute names walk like repeated elements.
    Node attrs(e->child_by_key("__attributes__"));
    std::vector<std::string_view> ks;
    for (SameKeyIterator it = attrs.children_with_key("k"); it.node();) {
        ks.push_back(it.node()->value());
        if (it.next() != 0) break;
    }
    EXPECT_EQ(ks, (std::vector<std::string_view>{"1", "2"}));
}

TEST(XmlBuilder, OffsetsCountFromTheStartOfTheBuffer) {
    char* buffer = nullptr;
    Node root = parse_reply("\xEF\xBB\xBF<a>v</a>", &buffer);
    ASSERT_TRUE(root);
    const NodeImpl* a = root->child_by_key("a");
    EXPECT_EQ(root->text(), buffer);
    // The byte-order mark takes bytes 0 to 2 and the < byte 3, so the key is at 4 and the value at
    // 6. The comparison is between pointers, which shows that key and value lie in the buffer and
    // are not copies.
    EXPECT_EQ(a->key().data(), buffer + 4);
    EXPECT_EQ(a->value().data(), buffer + 6);
}

TEST(XmlBuilder, FailuresLeaveNothingBehind) {
    // Serves two rows. As an element name it is too long itself. As an attribute value it pushes
    // the text v to 5007 bytes after the start of its key a, too far for the record.
    const std::string long_name(5000, 'k');
    struct {
        const char* why;
        // Rows with a NUL use the s suffix, since a plain literal would end at the first NUL on
        // its way into the string.
        std::string xml;
        // Part of the expected log line. Rows with the general exception message leave errno
        // alone, while those with a specific message set EINVAL.
        const char* message;
        int err;  // 0: errno left as it was
    } rows[] = {
        {"text before the first tag", "x<a/>", "parsing failed and exception caught", 0},
        {"junk after the trailer", "<a>v</a> junk", "illegal character after trailer", EINVAL},
        {"'>' inside an attribute", "<a t=\"1>2\">v</a>", "unbalanced header/trailer", EINVAL},
        {"NUL inside", "<a>v\0</a>"s, "unexpected '\\\\0'", EINVAL},
        {"NUL after the trailer", "<a>v</a>\0"s, "illegal character after trailer", EINVAL},
        {"unclosed element", "<a><b>v</b>", "parsing failed and exception caught", 0},
        {"trailer in an open tag", "<a>v</a><b>", "parsing failed and exception caught", 0},
        {"text ending in an empty-element tag", "<a/>", "parsing failed and exception caught", 0},
        {"text ending in a comment", "<a>v</a><!-- c -->", "parsing failed and exception caught", 0},
        {"no element name", "<>v</>", "parsing failed and exception caught", 0},
        {"attribute without =", "<a b>v</a>", "parsing failed and exception caught", 0},
        {"attribute without quotes", "<a x=1>v</a>", "parsing failed and exception caught", 0},
        {"attribute without name", "<a =\"1\">v</a>", "parsing failed and exception caught", 0},
        {"reference without ;", "<a>&#65</a>", "parsing failed and exception caught", 0},
        {"reference past U+10FFFF", "<a>&#x110000;</a>", "parsing failed and exception caught", 0},
        // 2^64 + 65 and 2^68 + 0x41: a wrapping accumulator would read both as "A".
        {"decimal reference wrapping 64 bits", "<a>&#18446744073709551681;</a>", "parsing failed and exception caught", 0},
        {"hex reference wrapping 64 bits", "<a>&#x100000000000000041;</a>", "parsing failed and exception caught", 0},
        {"257 open elements", nested(256, "<x/>"), "parsing failed and exception caught", 0},
        {"key too long for a record", "<r><" + long_name + ">v</" + long_name + "></r>",
         "key too long for a document node[length=5000]", EINVAL},
        {"value too far from its key", "<r><a x=\"" + long_name + "\">v</a></r>", "value too far from its key", EINVAL},
    };
    for (const auto& r : rows) {
        LogCapture log;
        // A value that none of the rows expects from the parser, so an untouched errno can be told
        // from one set to 0 or EINVAL.
        errno = EDOM;
        Node root = parse_reply(r.xml);
        EXPECT_FALSE(root) << r.why;
        EXPECT_EQ(errno, r.err ? r.err : EDOM) << r.why;
        EXPECT_TRUE(log.has(r.message)) << r.why << ": " << log.all();
    }
}

TEST(XmlBuilder, NestingIsBounded) {
    // The deepest text allowed must parse and keep its innermost value; one level more is refused.
    // In the failure table above, an empty-element tag inside 256 elements counts as the 257th
    // open one.
    Node ok = parse_reply(nested(MAX_NESTING_DEPTH, "v"));
    ASSERT_TRUE(ok);
    const NodeImpl* n = ok.get();
    for (int i = 0; i < MAX_NESTING_DEPTH; i++) n = n->child_by_key("e");
    EXPECT_EQ(n->value(), "v");

    LogCapture log;
    EXPECT_FALSE(parse_reply(nested(MAX_NESTING_DEPTH + 1, "v")));
    EXPECT_FALSE(parse_reply(nested(100000, "v")));  // would overflow a coroutine stack unbounded
}

TEST(XmlBuilder, InitiateMultipartUploadResult) {
    // The namespace attribute does not become part of the element's key, so the lookup below uses
    // the bare name.
    Node root = parse_reply(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<InitiateMultipartUploadResult xmlns=\"http://example.invalid/doc/\">\n"
        "  <Bucket>bucket</Bucket>\n  <Key>dir/obj</Key>\n"
        "  <UploadId>0004B9894A22E5B1888A1E29F823</UploadId>\n"
        "</InitiateMultipartUploadResult>\n");
    ASSERT_TRUE(root);
    EXPECT_EQ(Node(at(root, {"InitiateMultipartUploadResult", "UploadId"})).value(), "0004B9894A22E5B1888A1E29F823");
}

// A listing page as the object store sends it, with a few CommonPrefixes placed among the
// Contents so that the walks must step over other keys.
std::string list_page(int keys, int prefixes) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://example.invalid/doc/2006-03-01/\">\n"
        "  <Name>bucket</Name>\n  <Prefix>data/</Prefix>\n  <MaxKeys>1000</MaxKeys>\n"
        "  <IsTruncated>true</IsTruncated>\n"
        "  <NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken>\n";
    for (int i = 0; i < keys; i++) {
        // Testing prefixes first avoids a division by zero. The + 1 keeps the number of groups
        // from exceeding prefixes when the division leaves a remainder: 1000 keys and 7 prefixes
        // give a step of 143 and 7 groups, where a step of 142 would give 8. Some inputs yield
        // fewer than asked.
        if (prefixes > 0 && i % (keys / prefixes + 1) == 0) {
            s += "  <CommonPrefixes>\n    <Prefix>data/dir-" + std::to_string(i) + "/</Prefix>\n  </CommonPrefixes>\n";
        }
        s += "  <Contents>\n    <Key>data/obj-" + std::to_string(i) + "&amp;x.bin</Key>\n"
             "    <LastModified>2024-05-06T07:08:09.000Z</LastModified>\n"
             "    <ETag>&quot;5d41402abc4b2a76b9719d911017c592&quot;</ETag>\n"
             "    <Size>" + std::to_string(i * 7) + "</Size>\n"
             "    <StorageClass>STANDARD</StorageClass>\n  </Contents>\n";
    }
    s += "</ListBucketResult>\n";
    return s;
}

TEST(XmlBuilder, ListBucketResultOf1000Entries) {
    Node root = parse_reply(list_page(1000, 10));
    ASSERT_TRUE(root);
    Node list(root->child_by_key("ListBucketResult"));
    ASSERT_TRUE(list);
    EXPECT_EQ(Node(list->child_by_key("NextContinuationToken")).value(), "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=");
    // A key that is not in the page gives null, not an empty node.
    EXPECT_EQ(list->child_by_key("Marker"), nullptr);

    int i = 0;
    for (SameKeyIterator it = list.children_with_key("Contents"); it.node(); ++i) {
        const NodeImpl* c = it.node();
        ASSERT_NE(c->child_by_key("Key"), nullptr);
        // The page holds &amp; in each key and &quot; around each ETag; the values must come back
        // with the plain characters.
        EXPECT_EQ(c->child_by_key("Key")->value(), "data/obj-" + std::to_string(i) + "&x.bin");
        EXPECT_EQ(c->child_by_key("Size")->value(), std::to_string(i * 7));
        EXPECT_EQ(c->child_by_key("LastModified")->value(), "2024-05-06T07:08:09.000Z");
        EXPECT_EQ(c->child_by_key("ETag")->value(), "\"5d41402abc4b2a76b9719d911017c592\"");
        if (it.next() != 0) {
            // Leaving by break skips the increment in the loop header, so the last entry is
            // counted here.
            ++i;
            break;
        }
    }
    EXPECT_EQ(i, 1000);

    std::vector<std::string> prefixes;
    for (SameKeyIterator it = list.children_with_key("CommonPrefixes"); it.node();) {
        // Copied into strings, so the list does not depend on the tree's buffer.
        prefixes.emplace_back(it.node()->child_by_key("Prefix")->value());
        if (it.next() != 0) break;
    }
    ASSERT_EQ(prefixes.size(), 10u);
    EXPECT_EQ(prefixes.front(), "data/dir-0/");
    // The step is 1000 / 10 + 1 = 101, so the groups stand before entries 0, 101 and so on up to
    // 909.
    EXPECT_EQ(prefixes.back(), "data/dir-909/");
}

}  // namespace

}  // namespace xml_builder_test
