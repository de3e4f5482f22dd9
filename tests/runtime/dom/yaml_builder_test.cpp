/*
 * Parses small YAML texts with DOC_YAML and checks the tree that results, the log and errno.
 * Tables of rows drive the scalar and failure tests: a row pairs a text with a path to one node,
 * or with the errno and log message a refusal must leave. Two tests also compare addresses,
 * because values are expected to point into the parsed buffer. The last test dumps the tree as
 * text, compares it with the dump of a second YAML reader, and is skipped when that reader gives
 * no output.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/dom/yaml_node.h"
#include "tests/runtime/dom/dom_test_util.h"
#include "tests/support/log_capture.h"

namespace yaml_builder_test {

using namespace zelkor::SimpleDOM;
using domtest::parse_copy;
using zktest::LogCapture;

namespace {

TEST(YamlBuilder, MappingWithASequence) {
    Node root = parse_copy("a: 1\nb:\n  - x\n  - y\n", DOC_YAML);
    ASSERT_TRUE(root);
    ASSERT_EQ(root->child_count(), 2u);
    const NodeImpl* a = root->child_by_key("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->value(), "1");
    const NodeImpl* b = root->child_by_key("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value(), "");
    ASSERT_EQ(b->child_count(), 2u);
    // Sequence items carry an empty key and are reached by position, so a lookup of "" has to miss
    // instead of returning the first item.
    EXPECT_EQ(b->child_by_index(0)->key(), "");
    EXPECT_EQ(b->child_by_index(0)->value(), "x");
    EXPECT_EQ(b->child_by_index(1)->value(), "y");
    EXPECT_EQ(b->child_by_key(""), nullptr) << "a sequence has no key index";
}

TEST(YamlBuilder, ScalarsAndTheirPlaceInTheText) {
    struct {
        const char* why;
        std::string yaml;
        std::vector<std::string_view> path;  // keys, or "#N" for the N-th child
        std::string value;
    } rows[] = {
        {"multibyte text before and in the value", "\xC3\xA9t\xC3\xA9: caf\xC3\xA9 \xE2\x82\xAC\nk: v\n", {"k"}, "v"},
        {"multibyte value", "\xC3\xA9t\xC3\xA9: caf\xC3\xA9 \xE2\x82\xAC\nk: v\n", {"\xC3\xA9t\xC3\xA9"}, "caf\xC3\xA9 \xE2\x82\xAC"},
        {"byte-order mark", "\xEF\xBB\xBFk: v\n", {"k"}, "v"},
        {"byte-order mark and multibyte text", "\xEF\xBB\xBF\xF0\x9F\x98\x80: \xE2\x82\xAC" "1\nz: last\n", {"z"}, "last"},
        {"double quotes and escapes", "k: \"a\\tb\\u00e9\\\"\"\n", {"k"}, "a\tb\xC3\xA9\""},
        {"single quotes", "k: 'it''s'\n", {"k"}, "it's"},
        {"folded plain lines", "k: one\n  two\n", {"k"}, "one two"},
        {"literal block", "k: |\n  l1\n  l2\nn: 2\n", {"k"}, "l1\nl2\n"},
        {"literal block with CR LF", "k: |\r\n  l1\r\n  l2\r\nn: 2\r\n", {"k"}, "l1\nl2\n"},
        {"folded block", "k: >\n  a\n  b\n", {"k"}, "a b\n"},
        {"empty value", "k:\nn: 2\n", {"k"}, ""},
        {"flow mapping", "m: {a: 1, b: [2, 3]}\n", {"m", "b", "#1"}, "3"},
        {"nested mapping", "m:\n  n:\n    o: deep\n", {"m", "n", "o"}, "deep"},
        {"alias kept as written", "a: &x v\nb: *x\n", {"b"}, "*x"},
        {"anchor and tag dropped", "a: &x !!str v\n", {"a"}, "v"},
        {"quoted key", "\"q k\": v\n", {"q k"}, "v"},
        {"sequence of mappings", "- n: 1\n- n: 2\n", {"#1", "n"}, "2"},
        {"second document", "a: 1\n---\nb: 2\n", {"#1", "b"}, "2"},
        {"scalar document among several", "x\n---\ny\n", {"#1"}, "y"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Node root = parse_copy(r.yaml, DOC_YAML);
        ASSERT_TRUE(root) << r.why << ": " << log.all();
        const NodeImpl* n = root.get();
        for (std::string_view k : r.path) {
            ASSERT_NE(n, nullptr) << r.why;
            // "#1" takes the digit after the mark as a zero-based index, so it names the second
            // child. One digit is read, which limits paths to "#0" through "#9"; a bare "#" would
            // be looked up as a key.
            n = k.size() > 1 && k[0] == '#' ? n->child_by_index(size_t(k[1] - '0')) : n->child_by_key(k);
        }
        ASSERT_NE(n, nullptr) << r.why;
        EXPECT_EQ(n->value(), r.value) << r.why;
        // Every key and value lies inside the text.
        const char* b = root->text();
        EXPECT_TRUE(n->value().empty() || (n->value().data() >= b && n->value().end() <= b + r.yaml.size())) << r.why;
    }
}

TEST(YamlBuilder, OffsetsAreBytesFromTheStartOfTheBuffer) {
    // Bytes 0-2 are the mark, 3-4 the first key, 5-6 the colon and blank, 7-9 its value and 10 the
    // newline, so "key" starts at byte 11 and "value" at 16. Counted in characters, with the mark
    // as one, "key" would start at 6, which is how a mix-up of the two units shows.
    std::string text = "\xEF\xBB\xBF\xC3\xA9: \xE2\x82\xAC\nkey: value\n";
    char* buf = static_cast<char*>(malloc(text.size()));
    memcpy(buf, text.data(), text.size());
    // The buffer goes to parse() itself, not through parse_copy, so that node addresses can be
    // compared with buf. It comes from malloc and is not freed here, as DOC_OWN_TEXT is passed
    // along with it.
    Node root = parse(buf, text.size(), DOC_YAML | DOC_OWN_TEXT);
    ASSERT_TRUE(root);
    const NodeImpl* k = root->child_by_key("key");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->key().data(), buf + text.find("key"));
    EXPECT_EQ(k->value().data(), buf + text.find("value"));
    const NodeImpl* e = root->child_by_key("\xC3\xA9");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key().data(), buf + 3);
    EXPECT_EQ(e->value().data(), buf + 7);
}

TEST(YamlBuilder, DocumentsWithoutChildren) {
    for (const char* t : {"", "# only a comment\n", "just a scalar\n", "[]\n", "{}\n"}) {
        LogCapture log;
        // An empty text is refused before the builder runs.
        if (*t == '\0') {
            EXPECT_FALSE(parse_copy(t, DOC_YAML));
            continue;
        }
        Node root = parse_copy(t, DOC_YAML);
        ASSERT_TRUE(root) << t << log.all();
        EXPECT_EQ(root->child_count(), 0u) << t;
    }
}

// Rows with EINVAL are texts the YAML grammar accepts, or has not yet rejected, but the tree
// cannot hold. The 4096-byte key uses the explicit "? " form because YAML limits an implicit key
// to 1024 characters. The deep row never closes its brackets, so the depth limit must be noticed
// before the end of the text is.
TEST(YamlBuilder, Failures) {
    std::string deep(MAX_NESTING_DEPTH + 1, '[');
    struct {
        const char* why;
        std::string yaml;
        int err;  // 0: errno unchanged
        const char* message;
    } rows[] = {
        {"syntax error", "a: [1, 2\nb: 3\n", 0, "yaml parsing failed with did not find expected"},
        {"unterminated quote", "a: \"open\n", 0, "yaml parsing failed with found unexpected end of stream"},
        {"bad indentation", "a:\n  b: 1\n c: 2\n", 0, "yaml parsing failed with"},
        {"escape growing past its span", "k: \"\\L\\L\\L\\L\"\n", EINVAL, "a scalar longer after processing than in the text"},
        {"mapping as a key", "? {a: 1}\n: v\n", EINVAL, "a mapping key that is not a scalar"},
        {"nesting past the limit", deep, EINVAL, "nesting deeper than the limit"},
        {"key too long for a record", "? " + std::string(4096, 'k') + "\n: v\n", EINVAL, "key too long"},
        {"invalid UTF-8", "k: \xC3\x28\n", 0, "yaml parsing failed with invalid"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        // An arbitrary value that shows whether errno was touched: rows with err 0 must still find
        // 12345 afterwards, the others must find their own code.
        errno = 12345;
        Node root = parse_copy(r.yaml, DOC_YAML);
        EXPECT_FALSE(root) << r.why;
        EXPECT_EQ(errno, r.err ? r.err : 12345) << r.why;
        EXPECT_TRUE(log.has(r.message)) << r.why << ": " << log.all();
        EXPECT_TRUE(log.has("parsing failed and exception caught")) << r.why << ": " << log.all();
    }
    // An escape that grows within its span is fine: two quotes make room for one "\L".
    Node ok = parse_copy("k: \"\\L\"\n", DOC_YAML);
    ASSERT_TRUE(ok);
    // "\L" is two bytes in the text and three in UTF-8. Here the span with its quotes is 4 bytes
    // and the result 3, so it fits. The refused row has four of them: 12 bytes of result against a
    // span of 10.
    EXPECT_EQ(ok->child_by_key("k")->value(), "\xE2\x80\xA8");
}

// PyYAML's composer reads the same texts: every node, key and scalar agree.
TEST(YamlBuilder, AgreesWithAnIndependentReader) {
    std::string big;
    // Every item mixes an escape that shrinks, a quoted string, a flow sequence and a folded block
    // with a three-byte character, so an error in byte positions would add up over the 200 items
    // and show in the later ones.
    for (int i = 0; i < 200; i++) {
        big += "item" + std::to_string(i) + ":\n  name: \"n\\u00e9 " + std::to_string(i) + "\"\n  tags: [a, 'b c', " +
               std::to_string(i) + "]\n  text: >\n    folded \xE2\x82\xAC line\n    next\n";
    }
    const std::string texts[] = {
        "a: 1\nb:\n  - x\n  - y\nc: {d: \"q\\n\", e: 'it''s'}\n",
        "\xC3\xA9t\xC3\xA9: caf\xC3\xA9\nlist:\n- \xF0\x9F\x98\x80\n- 'x \xE2\x82\xAC'\n- |\n  lit \xC3\xA9\n  two\nplain: a\n  b\n",
        "\xEF\xBB\xBFk: \"\\x41\\u20ac\\t\"\nempty:\nseq: []\nmap: {}\n",
        big,
    };
    for (const std::string& t : texts) {
        std::string expected, why;
        // GTEST_SKIP returns from the whole test, so the remaining texts are not tried either.
        if (!domtest::peer_dump("yaml", t, &expected, &why)) GTEST_SKIP() << why;
        // The peer prints the document node at depth 0; the tree's root stands for it.
        expected = expected.substr(expected.find('\n') + 1);
        Node root = parse_copy(t, DOC_YAML);
        ASSERT_TRUE(root) << t.substr(0, 80);
        // The dump starts at depth 1 to match the peer's lines that remain once its document line
        // has been cut off.
        EXPECT_EQ(domtest::dump_tree(root, false, 1), expected) << t.substr(0, 80);
    }
}

}  // namespace

}  // namespace yaml_builder_test
