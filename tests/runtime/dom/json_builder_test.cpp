/*
 * Checks the tree built from JSON text: node kinds, keys and values, where the value bytes live,
 * and how bad input is refused. The root is a holder whose single child, with an empty key, is the
 * top-level value, so the tests start from child_by_index(0). Numbers and booleans stay as
 * spelled, and strings are unescaped inside the text buffer, which must therefore be writable and
 * live as long as the tree. The last test compares whole trees with the reading of a separate
 * Python process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "runtime/dom/json_node.h"
#include "tests/runtime/dom/dom_test_util.h"
#include "tests/support/log_capture.h"

namespace json_builder_test {

using namespace zelkor::SimpleDOM;
using domtest::parse_copy;
using zktest::LogCapture;

namespace {

// The cast is unchecked, so it may be used only on nodes of a tree parsed with DOC_JSON.
const JNode* jn(const NodeImpl* n) { return static_cast<const JNode*>(n); }

TEST(JsonBuilder, TreeOfObjectsArraysAndScalars) {
    Node root = parse_copy(R"({"a": 1, "b": [true, null], "c": {"d": "x"}})", DOC_JSON);
    ASSERT_TRUE(root);
    // These counts are ASSERTs because the lines after them dereference children by position, and
    // child_by_index gives null past the end.
    ASSERT_EQ(root->child_count(), 1u);
    const NodeImpl* top = root->child_by_index(0);
    EXPECT_EQ(top->key(), "");
    EXPECT_EQ(jn(top)->value_type(), JSON_OBJECT);
    EXPECT_EQ(root->child_by_key(""), top) << "the root has a key index";

    const NodeImpl* a = top->child_by_key("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(jn(a)->value_type(), JSON_NUMBER);
    EXPECT_EQ(a->value(), "1");

    const NodeImpl* b = top->child_by_key("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(jn(b)->value_type(), JSON_ARRAY);
    ASSERT_EQ(b->child_count(), 2u);
    EXPECT_EQ(jn(b->child_by_index(0))->value_type(), JSON_BOOL);
    EXPECT_EQ(b->child_by_index(0)->value(), "true");
    EXPECT_EQ(jn(b->child_by_index(1))->value_type(), JSON_NULL);
    EXPECT_EQ(b->child_by_index(1)->value(), "");
    EXPECT_EQ(b->child_by_key(""), nullptr) << "arrays have no key index";

    // Guards the second lookup, so a missing "c" fails the ASSERT below instead of crashing on a
    // null pointer.
    const NodeImpl* d = top->child_by_key("c") ? top->child_by_key("c")->child_by_key("d") : nullptr;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(jn(d)->value_type(), JSON_STRING);
    EXPECT_EQ(d->value(), "x");
    // The holder above the top-level value reports JSON_STRING, even though the document itself is
    // an object. Code that wants the kind of the document must ask the child.
    EXPECT_EQ(jn(root.get())->value_type(), JSON_STRING);
}

// Each row parses one text, follows a path from the top-level value and checks the node it
// reaches. An empty path means the top-level value itself, as in "3 {}", where the number is kept
// and the object after it is ignored.
TEST(JsonBuilder, Values) {
    struct {
        const char* why;
        std::string json;
        std::vector<std::string_view> path;  // keys, or "#N" for the N-th child
        std::string value;
        JsonValueType type;
    } rows[] = {
        {"trailing comma in an object", R"({"a": 1,})", {"a"}, "1", JSON_NUMBER},
        {"trailing comma in an array", R"({"a": [1, 2,]})", {"a", "#1"}, "2", JSON_NUMBER},
        {"block comment after a value", R"({"a": "v" /* note */, "b": 2})", {"b"}, "2", JSON_NUMBER},
        {"line comment ending at a line feed", "{\"a\": 1 // note\n, \"b\": false\n}", {"b"}, "false", JSON_BOOL},
        {"only the first of two objects", R"({"a": 1} {"a": 2})", {"a"}, "1", JSON_NUMBER},
        {"escaped key stored unescaped", R"({"k\u00e9y": 5})", {"k\xC3\xA9y"}, "5", JSON_NUMBER},
        {"escapes in a value", R"({"s": "a\"b\\c\/d\n\t\u20AC"})", {"s"}, "a\"b\\c/d\n\t\xE2\x82\xAC", JSON_STRING},
        {"surrogate pair", R"({"s": "\ud83d\ude00"})", {"s"}, "\xF0\x9F\x98\x80", JSON_STRING},
        {"number as written", R"({"n": -12.50e+03})", {"n"}, "-12.50e+03", JSON_NUMBER},
        {"number at the end marker", R"({"n": 7})", {"n"}, "7", JSON_NUMBER},
        {"false at the end marker", R"({"f": false})", {"f"}, "false", JSON_BOOL},
        {"empty string", R"({"e": ""})", {"e"}, "", JSON_STRING},
        {"empty key", R"({"": "v"})", {""}, "v", JSON_STRING},
        {"white space and line ends after the trailer", "{\"a\": 1}\r\n \t\n", {"a"}, "1", JSON_NUMBER},
        {"top-level number before an object", "3 {}", {}, "3", JSON_NUMBER},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Node root = parse_copy(r.json, DOC_JSON);
        ASSERT_TRUE(root) << r.why << ": " << log.all();
        const NodeImpl* n = root->child_by_index(0);
        for (std::string_view k : r.path) {
            ASSERT_NE(n, nullptr) << r.why;
            // "#1" turns into index 1 by subtracting '0', so a path can name only children 0 to 9.
            // The length test comes first so that k[0] is not read for the empty key, which is a
            // valid step looked up by name.
            n = k.size() > 1 && k[0] == '#' ? n->child_by_index(size_t(k[1] - '0')) : n->child_by_key(k);
        }
        ASSERT_NE(n, nullptr) << r.why;
        EXPECT_EQ(n->value(), r.value) << r.why;
        EXPECT_EQ(jn(n)->value_type(), r.type) << r.why;
    }
}

// Numbers and booleans are the bytes of the text where they stand; strings are unescaped where
// they stand; nothing is copied out of the buffer.
TEST(JsonBuilder, ValuesPointIntoTheText) {
    // Parsing rewrites the buffer, so this untouched copy is what the offsets are computed from.
    // The test calls parse directly because it needs the buffer's address to compare pointers
    // with.
    std::string text = R"({"num": 123.5, "yes": true, "no": false, "s": "a\u0041", "arr": [-0, 1e2]})";
    char* buf = static_cast<char*>(malloc(text.size()));
    memcpy(buf, text.data(), text.size());
    Node root = parse(buf, text.size(), DOC_JSON | DOC_OWN_TEXT);
    ASSERT_TRUE(root);
    const NodeImpl* top = root->child_by_index(0);
    struct {
        std::string_view key;
        size_t offset;  // in the original text
        std::string_view value;
    } rows[] = {
        {"num", text.find("123.5"), "123.5"},
        {"yes", text.find("true"), "true"},
        {"no", text.find("false"), "false"},
        {"s", text.find("a\\u0041"), "aA"},
    };
    for (const auto& r : rows) {
        const NodeImpl* n = top->child_by_key(r.key);
        ASSERT_NE(n, nullptr) << r.key;
        EXPECT_EQ(n->value(), r.value) << r.key;
        EXPECT_EQ(n->value().data(), buf + r.offset) << r.key;
        // Searching for the key with its quotes avoids a false hit, since a bare "s" would first
        // match inside "yes". Adding 1 steps over the opening quote: "num" has its quote at offset
        // 1, so its key view starts at 2.
        EXPECT_EQ(n->key().data(), buf + text.find(std::string("\"") + std::string(r.key) + "\"") + 1) << r.key;
    }
    const NodeImpl* arr = top->child_by_key("arr");
    ASSERT_NE(arr, nullptr);
    ASSERT_EQ(arr->child_count(), 2u);
    EXPECT_EQ(arr->child_by_index(0)->value().data(), buf + text.find("-0"));
    EXPECT_EQ(arr->child_by_index(1)->value(), "1e2");
    EXPECT_EQ(arr->child_by_index(1)->value().data(), buf + text.find("1e2"));
}

// Every failure returns a null handle, frees the text (DOC_FREE_ON_FAIL) and leaves nothing
// behind; open strings and comments stop at the end of the text instead of running past it.
TEST(JsonBuilder, Failures) {
    // Opens one object more than MAX_NESTING_DEPTH and closes them all, so the braces balance and
    // only the depth can be at fault.
    std::string deep;
    for (int i = 0; i < MAX_NESTING_DEPTH + 1; i++) deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < MAX_NESTING_DEPTH + 1; i++) deep += "}";

    // Braces are counted without regard to strings or comments, so "}" as a value gives two
    // closing braces for one opening and is refused as unbalanced. For the misspelt literal, "tru"
    // fills offsets 6 to 8 of the 10 bytes, and the error is reported at 9, where the fourth
    // letter should be. In the row with the distant value, the gap from the key's end is a quote,
    // a colon and 4100 blanks, 4102 bytes, above the 4095 a record can hold.
    struct {
        const char* why;
        std::string json;
        int err;          // 0: errno unchanged
        const char* message;
    } rows[] = {
        {"array at the top", "[{}]", EINVAL, "illegal character after trailer"},
        {"misspelt literal", R"({"a": tru})", 0, "json parsing failed with error 3 at 9, origin size 10"},
        {"string open at the end", R"({"a": "x})", 0, "json parsing failed with error 11 at"},
        {"string open at the end, long", "{\"a\": \"" + std::string(5000, 'x') + "}", 0,
         "json parsing failed with error 11 at"},
        {"escape open at the end", R"({"a": "x\})", 0, "json parsing failed with error"},
        {"block comment open at the end", R"({"a": 1 /* c })", 0, "json parsing failed with error 17 at"},
        {"line comment holding the last brace", R"({"a": 1 // c })", 0, "json parsing failed with error 6 at"},
        {"key without a value at the end", R"({"a" })", 0, "json parsing failed with error 5 at"},
        {"a lone brace inside a string", R"({"a": "}"})", EINVAL, "unbalanced header/trailer"},
        {"number out of range", R"({"a": 1e400})", 0, "json parsing failed with error 13 at"},
        {"nesting past the limit", deep, EINVAL, "json nested too deeply"},
        {"key too long for a record", "{\"" + std::string(4096, 'k') + "\": 1}", EINVAL, "key too long"},
        {"value too far from its key", "{\"k\":" + std::string(4100, ' ') + "1}", EINVAL, "value too far"},
    };
    for (const auto& r : rows) {
        LogCapture log;
        // An unlikely value rather than 0, so that a parse that leaves errno alone can be told
        // from one that clears it.
        errno = 12345;
        Node root = parse_copy(r.json, DOC_JSON);
        EXPECT_FALSE(root) << r.why;
        EXPECT_EQ(errno, r.err ? r.err : 12345) << r.why;
        EXPECT_TRUE(log.has(r.message)) << r.why << ": " << log.all();
        // A failure must be reported exactly once at ERROR level, so a second message from another
        // layer would fail the row.
        EXPECT_EQ(log.lines(zelkor::LOG_LEVEL_ERROR).size(), 1u) << r.why << ": " << log.all();
    }
    // One level less than the limit still parses.
    std::string ok;
    for (int i = 0; i < MAX_NESTING_DEPTH - 1; i++) ok += "{\"a\":";
    ok += "1";
    for (int i = 0; i < MAX_NESTING_DEPTH - 1; i++) ok += "}";
    EXPECT_TRUE(parse_copy(ok, DOC_JSON));
}

// Python's json module reads the same texts: every node, its kind, key and value agree.
TEST(JsonBuilder, AgreesWithAnIndependentReader) {
    std::string big = "{\"items\": [";
    // Builds 300 objects that mix escapes, numbers, booleans and nulls. For i = 4 the id is 31676,
    // ok is true and v is 4.25e-1; ok is false when i is a multiple of 3.
    for (int i = 0; i < 300; i++) {
        if (i) big += ",";
        big += "{\"id\": " + std::to_string(i * 7919) + ", \"name\": \"n\\u00e9\\\"" + std::to_string(i) +
               "\", \"ok\": " + (i % 3 ? "true" : "false") + ", \"v\": " + std::to_string(i) + ".25e-1, \"z\": null}";
    }
    big += "], \"tail\": {}}";
    const std::string texts[] = {
        R"({"a": 1, "b": [true, null, [], {}], "c": {"d": "x", "e": [1.5, -2, 3e10]}})",
        R"({"esc": "\u00e9\u20ac\ud83d\ude00 \b\f\n\r\t \"\\\/", "uni": "é€😀", "k\u00e9": "v"})",
        R"({"nums": [0, -0, 0.5, -1.25e-7, 123456789012345678901234567890, 1E+2]})",
        big,
    };
    for (const std::string& t : texts) {
        std::string expected, why;
        // GTEST_SKIP returns from the test, so when the peer gives no reading the remaining texts
        // are not compared either.
        if (!domtest::peer_dump("json", t, &expected, &why)) GTEST_SKIP() << why;
        Node root = parse_copy(t, DOC_JSON);
        ASSERT_TRUE(root) << t.substr(0, 80);
        // The top-level value is dumped at depth 0 and the holder above it is left out. Keys and
        // values are written in hex, so a tab or line feed inside a string cannot break the
        // one-line-per-node form. Only the first 80 characters of the text go into the failure
        // message, because the generated one is long.
        EXPECT_EQ(domtest::dump_tree(root, true, 0), expected) << t.substr(0, 80);
    }
}

}  // namespace

}  // namespace json_builder_test
