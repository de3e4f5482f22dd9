#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dom/doc_node.h"
#include "runtime/dom/simple_dom.h"
#include "runtime/dom/xml_node.h"
#include "tests/support/log_capture.h"

namespace node_tree_test {

using namespace zelkor::SimpleDOM;
using zktest::LogCapture;

namespace {

// A malloc copy of exactly s.size() bytes, no terminator: the sanitizers catch a read past it.
char* dup_text(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() ? s.size() : 1));
    memcpy(p, s.data(), s.size());
    return p;
}

// A hand-built tree over `text`: the root's children have the keys at the given (offset,
// length) pairs and empty values.
Node make_tree(char* text, const std::vector<std::pair<size_t, size_t>>& keys, bool with_index) {
    auto* root = new XMLNode;
    NodeAccess::init_root(*root, text, sizeof(XMLNode));
    Node handle(root);
    std::vector<XMLNode> recs(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_TRUE(NodeAccess::init_record(recs[i], root, {text + keys[i].first, keys[i].second}, {}));
    }
    set_children(root, std::move(recs), with_index);
    return handle;
}

// Visits the children with `key` as a caller does; returns their indexes in `parent`.
std::vector<size_t> walk(const Node& parent, std::string_view key) {
    std::vector<size_t> seen;
    if (parent->child_count() == 0) return seen;
    auto first = reinterpret_cast<const char*>(parent->child_by_index(0));
    for (SameKeyIterator it = parent.children_with_key(key); it.node() != nullptr;) {
        size_t i = size_t(reinterpret_cast<const char*>(it.node()) - first) / sizeof(XMLNode);
        EXPECT_EQ(parent->child_by_index(i), it.node());
        seen.push_back(i);
        if (it.next() != 0) break;
        if (seen.size() > parent->child_count()) break;  // a walk that never ends
    }
    return seen;
}

TEST(NodeTree, KeyIndexAndSameKeyWalk) {
    char text[] = "b a b ab";
    Node root = make_tree(text, {{0, 1}, {2, 1}, {4, 1}, {6, 2}}, true);
    ASSERT_EQ(root->child_count(), 4u);

    struct {
        std::string_view key;
        int child;  // -1: none
    } lookups[] = {
        {"b", 0},    // the lowest index of two
        {"a", 1},
        {"ab", 3},   // a key that extends another
        {"", -1},    // no child has an empty key
        {"aa", -1},  // sorts between "a" and "ab"
        {"c", -1},   // past the last key
        {"0", -1},   // before the first key
    };
    for (const auto& l : lookups) {
        const NodeImpl* want = l.child < 0 ? nullptr : root->child_by_index(size_t(l.child));
        EXPECT_EQ(root->child_by_key(l.key), want) << "key '" << l.key << "'";
    }

    EXPECT_EQ(walk(root, "b"), (std::vector<size_t>{0, 2}));
    EXPECT_EQ(walk(root, "a"), (std::vector<size_t>{1}));
    EXPECT_EQ(walk(root, "ab"), (std::vector<size_t>{3}));
    EXPECT_TRUE(walk(root, "x").empty());

    // The last child of each key ends a walk where it stands; the first "b" does not.
    for (size_t i : {1, 2, 3}) {
        SameKeyIterator it(root->child_by_index(i), text);
        EXPECT_EQ(it.next(), -1) << i;
        EXPECT_EQ(it.node(), root->child_by_index(i)) << i;
    }
    SameKeyIterator it(root->child_by_index(0), text);
    EXPECT_EQ(it.next(), 0);
    EXPECT_EQ(it.node(), root->child_by_index(2));
}

TEST(NodeTree, LookupsAndWalksMatchAScanOfTheChildren) {
    // Keys of 0 to 12 bytes from a few shapes (shared 8-byte heads, prefixes of each other, bytes
    // above 0x7f), in runs and interleaved, up to more distinct runs than fit the stack.
    const std::vector<std::string> shapes = {"", "a", "ab", "b", "Contents", "Contents\xff", "ContentsA",
                                             "ContentsB", "\xff", "Key", "LastModified", "LastModifiee"};
    std::mt19937 rng(77);
    for (int round = 0; round < 300; round++) {
        size_t n = 1 + rng() % (round < 250 ? 40 : 300);
        std::string text;
        std::vector<std::pair<size_t, size_t>> keys;
        std::vector<std::string> names;
        for (size_t i = 0; i < n; i++) {
            std::string k = (rng() % 3 == 0 && i > 0) ? names.back() : shapes[rng() % shapes.size()];
            keys.emplace_back(text.size(), k.size());
            names.push_back(k);
            text += k + " ";
        }
        Node root = make_tree(text.data(), keys, true);
        for (const std::string& k : shapes) {
            std::vector<size_t> want;
            for (size_t i = 0; i < n; i++)
                if (names[i] == k) want.push_back(i);
            const NodeImpl* first = want.empty() ? nullptr : root->child_by_index(want[0]);
            ASSERT_EQ(root->child_by_key(k), first) << "round " << round << " key '" << k << "'";
            ASSERT_EQ(walk(root, k), want) << "round " << round << " key '" << k << "'";
        }
    }
}

TEST(NodeTree, ChildrenWithoutIndexAreFoundOnlyByPosition) {
    char text[] = "k k";
    Node root = make_tree(text, {{0, 1}, {2, 1}}, false);
    EXPECT_EQ(root->child_count(), 2u);
    EXPECT_EQ(root->child_by_key("k"), nullptr);
    EXPECT_NE(root->child_by_index(1), nullptr);
    EXPECT_EQ(root->child_by_index(2), nullptr);
    EXPECT_EQ(root->child_by_index(SIZE_MAX), nullptr);
    EXPECT_TRUE(walk(root, "k").empty());
}

TEST(NodeTree, ChildrenPast65535AreDroppedWithAWarning) {
    char text[] = "";
    LogCapture log;
    Node root = make_tree(text, std::vector<std::pair<size_t, size_t>>(70000, {0, 0}), true);
    EXPECT_EQ(root->child_count(), 65535u);
    EXPECT_NE(root->child_by_index(65534), nullptr);
    EXPECT_EQ(root->child_by_index(65535), nullptr);
    EXPECT_TRUE(log.has("keeping the first 65535[count=70000]")) << log.all();
    // All keys empty: the walk visits every kept child once and stops at the last.
    EXPECT_EQ(walk(root, "").size(), 65535u);
}

TEST(NodeTree, RecordsThatCannotHoldTheirViewsAreRefused) {
    std::string text(10000, 'k');
    char* t = text.data();
    auto* root = new XMLNode;
    NodeAccess::init_root(*root, t, sizeof(XMLNode));
    Node keep(root);

    struct {
        const char* why;
        std::string_view key, value;
        bool ok;
        const char* message;
    } rows[] = {
        {"longest key", {t, 4095}, {}, true, nullptr},
        {"key one byte too long", {t, 4096}, {}, false, "key too long for a document node[length=4096]"},
        {"largest gap", {t, 1}, {t + 1 + 4095, 3}, true, nullptr},
        {"gap one byte too long", {t, 1}, {t + 1 + 4096, 3}, false, "value too far from its key"},
        {"value before its key", {t + 100, 1}, {t, 3}, false, "value too far from its key"},
        {"no key, value far in", {}, {t + 9000, 5}, true, nullptr},
    };
    for (const auto& r : rows) {
        LogCapture log;
        XMLNode rec;
        errno = 0;
        EXPECT_EQ(NodeAccess::init_record(rec, root, r.key, r.value), r.ok) << r.why;
        if (r.ok) {
            EXPECT_EQ(rec.key(), r.key) << r.why;
            EXPECT_EQ(rec.value(), r.value) << r.why;
            EXPECT_TRUE(log.lines().empty()) << r.why;
        } else {
            EXPECT_EQ(errno, EINVAL) << r.why;
            EXPECT_TRUE(log.has(r.message)) << r.why << ": " << log.all();
        }
    }
}

TEST(NodeTree, ParseRefusesBadArgumentsAndFreesTheText) {
    struct Row {
        const char* why;
        bool null_text;
        size_t size;  // what parse is told
        int flags;
        int err;
        const char* message;
    } rows[] = {
        {"null text", true, 5, DOC_XML, EINVAL, "invalid argument:[text=][size=5]"},
        {"empty text", false, 0, DOC_XML | DOC_FREE_ON_FAIL, EINVAL, "invalid argument:[text=][size=0]"},
        {"type 4", false, 4, 4 | DOC_FREE_ON_FAIL, EINVAL, "invalid document type 4"},
        {"type 26", false, 4, 26 | DOC_FREE_ON_FAIL | DOC_OWN_TEXT, EINVAL, "invalid document type 1A"},
        // Only the size is looked at: the buffer is not read.
        {"4 GiB", false, size_t(1) << 32, DOC_XML | DOC_FREE_ON_FAIL, EINVAL, "text too large for a document tree[size=4294967296]"},
        {"a builder's own failure", false, 4, DOC_JSON | DOC_FREE_ON_FAIL, EINVAL, "illegal character after trailer"},
    };
    for (const Row& r : rows) {
        LogCapture log;
        // Freed by parse under DOC_FREE_ON_FAIL; LeakSanitizer reports it otherwise.
        char* text = r.null_text ? nullptr : dup_text("{}<>");
        errno = 0;
        Node n = parse(text, r.size, r.flags);
        EXPECT_FALSE(n) << r.why;
        EXPECT_EQ(errno, r.err) << r.why;
        ASSERT_EQ(log.lines().size(), 1u) << r.why << ": " << log.all();
        EXPECT_TRUE(log.has(r.message)) << r.why << ": " << log.all();
        if (!(r.flags & DOC_FREE_ON_FAIL)) free(text);
    }
}

TEST(NodeTree, HandlesShareTheTreeAndTheLastOneFreesIt) {
    // The tree owns this malloc'd text: a free too early shows as a use after free, a free
    // missed as a leak.
    std::string xml = "<r><a>1</a><b>2</b></r>";
    Node root = parse(dup_text(xml), xml.size(), DOC_XML | DOC_FREE_ON_FAIL | DOC_OWN_TEXT);
    ASSERT_TRUE(root);
    Node copy = root;
    Node moved = std::move(copy);
    EXPECT_FALSE(copy);
    Node child(root->child_by_key("r")->child_by_key("b"));
    root = Node();
    moved = Node();
    EXPECT_EQ(child.value(), "2");
    EXPECT_EQ(child->root()->child_by_index(0)->key(), "r");
    EXPECT_EQ(Node().value(), "");
    EXPECT_EQ(Node().children_with_key("a").node(), nullptr);
}

TEST(NodeTree, HandleCountSaturatesInsteadOfWrapping) {
    std::string xml = "<r>v</r>";
    Node root = parse(xml.data(), xml.size(), DOC_XML);
    ASSERT_TRUE(root);
    const NodeImpl* raw = root.get();
    const NodeImpl* r = raw->child_by_index(0);
    std::vector<Node> handles(65533, root);  // 65534 live
    {
        LogCapture log;
        handles.emplace_back(r);  // 65535: pinned
        EXPECT_TRUE(log.has("65535 live handles to one document")) << log.all();
        handles.emplace_back(r);  // would have wrapped to 0
        handles.emplace_back(r);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    handles.clear();
    root = Node();
    // Still alive (a wrapped count would have freed it under the live handles); the sanitizers
    // see any access to freed memory here.
    EXPECT_EQ(r->value(), "v");
    delete raw;
}

TEST(NodeTree, HandlesMayBeCopiedAndDroppedOnManyThreads) {
    std::string xml = "<r><a>1</a></r>";
    Node root = parse(dup_text(xml), xml.size(), DOC_XML | DOC_OWN_TEXT | DOC_FREE_ON_FAIL);
    ASSERT_TRUE(root);
    const NodeImpl* a = root->child_by_key("r")->child_by_key("a");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([a] {
            for (int i = 0; i < 20000; i++) {
                Node h(a);
                Node c = h;
                if (c.value() != "1") abort();
            }
        });
    }
    Node last(a);
    root = Node();
    for (auto& t : threads) t.join();
    EXPECT_EQ(last.value(), "1");
}

// The thread that drops the last handle frees the tree while the other threads' reads through
// their own handles, just before they dropped them, are ordered before the free by nothing but
// the count: the tool sees any read the drops leave unordered.
TEST(NodeTree, TheLastHandleMayBeDroppedOnAWorkerThread) {
    constexpr int THREADS = 4;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        std::string xml = "<r><a>1</a><b>" + std::to_string(round) + "</b></r>";
        Node root = parse(dup_text(xml), xml.size(), DOC_XML | DOC_OWN_TEXT | DOC_FREE_ON_FAIL);
        ASSERT_TRUE(root);
        const NodeImpl* r = root->child_by_key("r");
        std::atomic<bool> go{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            const bool a = t % 2 == 0;
            threads.emplace_back([&go, &wrong, want = a ? std::string("1") : std::to_string(round),
                                  h = Node(r->child_by_key(a ? "a" : "b"))]() mutable {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                if (h.value() != want) wrong++;
                h = Node();
            });
        }
        root = Node();  // only the threads' handles are left
        go.store(true, std::memory_order_release);
        for (auto& t : threads) t.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

// fix_trail as the rules state it, byte by byte: the reference for the vectorised one.
const char* reference_fix_trail(const std::string& s, char h, char t) {
    size_t end = s.size();
    while (end > 0 && s[end - 1] != t) end--;
    if (end == 0) return "no trailer found";
    for (size_t i = end; i < s.size(); i++)
        if (!strchr(" \t\n\v\f\r", s[i]) || s[i] == '\0') return "illegal character after trailer";
    long depth = 0;
    for (size_t i = 0; i < end; i++) {
        if (s[i] == '\0') return "unexpected '\\\\0'";
        if (s[i] == h) depth++;
        else if (s[i] == t && depth-- == 0) return "unbalanced header/trailer";
    }
    return depth != 0 ? "unbalanced header/trailer" : nullptr;
}

TEST(NodeTree, FixTrail) {
    using namespace std::string_literals;
    std::string long_ok = std::string(40, '<') + std::string(40, '>');
    struct {
        std::string text;
        char header, trailer;
        const char* fault;  // null: accepted
        size_t marker;      // where the NUL goes when accepted
    } rows[] = {
        {"{} \t\r\n\v\f", '{', '}', nullptr, 1},
        {"{}", '{', '}', nullptr, 1},
        {"{} x", '{', '}', "illegal character after trailer", 0},
        {"{\"k\":\"}\"}", '{', '}', "unbalanced header/trailer", 0},  // a '}' inside a string counts
        {"}{}", '{', '}', "unbalanced header/trailer", 0},
        {"}{", '{', '}', "illegal character after trailer", 0},
        {"{{}", '{', '}', "unbalanced header/trailer", 0},
        {"abc", '{', '}', "no trailer found", 0},
        {"{\0}"s, '{', '}', "unexpected '\\\\0'", 0},
        {"<a>v</a>", '<', '>', nullptr, 7},
        {"<a t=\"1>2\">v</a>", '<', '>', "unbalanced header/trailer", 0},
        {"<a>v</a> junk", '<', '>', "illegal character after trailer", 0},
        // Past the first 16 bytes, and a fault after a long balanced run.
        {long_ok + "\n", '<', '>', nullptr, 79},
        {long_ok + ">" + long_ok, '<', '>', "unbalanced header/trailer", 0},
        {std::string(30, 'x') + "<\0>"s + std::string(30, '>'), '<', '>', "unexpected '\\\\0'", 0},
        {std::string(20, '<') + std::string(21, '>') + "\0"s + std::string(20, '>'), '<', '>', "unbalanced header/trailer", 0},
    };
    for (const auto& r : rows) {
        LogCapture log;
        char* text = dup_text(r.text);
        errno = 0;
        bool ok = fix_trail(r.text.size(), text, r.header, r.trailer);
        EXPECT_EQ(ok, r.fault == nullptr) << r.text;
        std::string after(text, r.text.size());
        if (r.fault == nullptr) {
            std::string want = r.text;
            want[r.marker] = '\0';
            EXPECT_EQ(after, want) << r.text;
            EXPECT_TRUE(log.lines().empty()) << r.text;
        } else {
            EXPECT_EQ(errno, EINVAL) << r.text;
            EXPECT_EQ(after, r.text) << r.text << ": changed on failure";
            ASSERT_EQ(log.lines().size(), 1u) << r.text;
            EXPECT_TRUE(log.has(std::string(r.fault) + "\n")) << r.text << ": " << log.all();
        }
        free(text);
    }
}

TEST(NodeTree, FixTrailAgreesWithTheByteByByteRulesAtEveryLength) {
    std::mt19937 rng(1234);
    const char alphabet[] = {'<', '>', 'a', ' ', '\0', '\n'};
    std::discrete_distribution<int> pick({30, 30, 30, 5, 1, 4});
    for (int round = 0; round < 20000; round++) {
        // Lengths across several 64-byte blocks; half of the texts are markup-like (tags that
        // alternate, spread over block edges, now and then broken), so that faults land anywhere.
        size_t len = rng() % 300;
        std::string s;
        if (round % 2) {
            for (size_t i = 0; s.size() < len; i++) {
                s += (rng() % 32 == 0) ? alphabet[pick(rng)] : "<>"[i % 2];
                s += std::string(rng() % 12, 'a');
            }
            s += std::string(rng() % 3, ' ');
        } else {
            for (size_t i = 0; i < len; i++) s += alphabet[pick(rng)];
        }
        const char* want = reference_fix_trail(s, '<', '>');
        LogCapture log;
        char* text = dup_text(s);
        bool ok = fix_trail(s.size(), text, '<', '>');
        ASSERT_EQ(ok, want == nullptr) << testing::PrintToString(s);
        if (want) {
            ASSERT_TRUE(log.has(std::string(want) + "\n")) << testing::PrintToString(s) << log.all();
        }
        free(text);
    }
}

}  // namespace

}  // namespace node_tree_test
