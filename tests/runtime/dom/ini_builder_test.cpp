/*
 * Parses small INI texts and checks the two-level tree that comes back: sections under the root,
 * keys under each section. Every text goes through parse_copy, so the tree owns an exact-size
 * buffer and a text such as "[s]\ra=1\rb=2" ends with no terminator behind it. Accepted texts are
 * flattened by tree_of and compared with literal trees, or probed through key lookups. Refused
 * ones are judged by the null handle, errno and the captured log.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "runtime/dom/ini_node.h"
#include "tests/runtime/dom/dom_test_util.h"
#include "tests/support/log_capture.h"

namespace ini_builder_test {

using namespace zelkor::SimpleDOM;
using domtest::parse_copy;
using zktest::LogCapture;

namespace {

using Tree = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

// Sections in child order, each with its keys and values in child order.
Tree tree_of(const Node& root) {
    // Copies keys and values into strings, so the result stays usable after the document is freed.
    // The section check is an EXPECT because gtest's ASSERT macros need a function returning void.
    Tree t;
    for (size_t i = 0; i < root->child_count(); i++) {
        const NodeImpl* s = root->child_by_index(i);
        EXPECT_EQ(s->value(), "");
        auto& sec = t.emplace_back(std::string(s->key()), std::vector<std::pair<std::string, std::string>>{});
        for (size_t j = 0; j < s->child_count(); j++) {
            const NodeImpl* k = s->child_by_index(j);
            sec.second.emplace_back(std::string(k->key()), std::string(k->value()));
        }
    }
    return t;
}

// Order is part of each comparison. Sections come out sorted by bytes, so "Beta" precedes "alpha"
// because capitals have lower codes, while keys keep their text order. In the row with bad lines,
// "[open" has no closing bracket and opens no section, so ok=1 still lands in "s".
TEST(IniBuilder, Trees) {
    struct {
        const char* why;
        std::string ini;
        Tree tree;
    } rows[] = {
        {"sections, comments and a trailing comment", "[s]\nk = v ; note\n# c\n[t]\nx=1\n",
         {{"s", {{"k", "v"}}}, {"t", {{"x", "1"}}}}},
        {"only the last \" ;\" starts a comment", "[s]\na = b ; c ; d\n", {{"s", {{"a", "b ; c"}}}}},
        {"a semicolon without a blank is text", "[s]\na=b;c\n", {{"s", {{"a", "b;c"}}}}},
        {"a header given twice is one section", "[s]\na=1\n[t]\nx=2\n[s]\nb=3\n",
         {{"s", {{"a", "1"}, {"b", "3"}}}, {"t", {{"x", "2"}}}}},
        {"sections ordered by name", "[zeta]\na=1\n[alpha]\nb=2\n[Beta]\nc=3\n",
         {{"Beta", {{"c", "3"}}}, {"alpha", {{"b", "2"}}}, {"zeta", {{"a", "1"}}}}},
        {"a section without keys is absent", "[empty]\n[s]\nk=v\n", {{"s", {{"k", "v"}}}}},
        {"keys before any section keep an empty-named section", "top=1\n[s]\nk=v\nother=2\n",
         {{"", {{"top", "1"}}}, {"s", {{"k", "v"}, {"other", "2"}}}}},
        {"only sectionless keys", "a=1\nb=2\n", {{"", {{"a", "1"}, {"b", "2"}}}}},
        {"a header with an empty name joins them", "a=1\n[ ]\nb=2\n", {{"", {{"a", "1"}, {"b", "2"}}}}},
        {"names and values trimmed, section name too", "[ s \t]\r\n\t k \t=\t v w \r\n", {{"s", {{"k", "v w"}}}}},
        {"bad lines left out when good ones exist", "[s]\nk=\n=v\nnoeq\n[open\nok=1\n", {{"s", {{"ok", "1"}}}}},
        {"CR-only line ends", "[s]\ra=1\rb=2", {{"s", {{"a", "1"}, {"b", "2"}}}}},
        {"first \"=\" splits", "[s]\nurl = a=b\n", {{"s", {{"url", "a=b"}}}}},
        {"duplicate keys keep the order of the text", "[s]\nk=1\nk=2\nj=0\nk=3\n",
         {{"s", {{"k", "1"}, {"k", "2"}, {"j", "0"}, {"k", "3"}}}}},
    };
    for (const auto& r : rows) {
        LogCapture log;
        Node root = parse_copy(r.ini, DOC_INI);
        ASSERT_TRUE(root) << r.why << ": " << log.all();
        EXPECT_EQ(tree_of(root), r.tree) << r.why;
    }
}

TEST(IniBuilder, LookupsByKeyFindTheFirstOfEqualKeys) {
    Node root = parse_copy("top=0\n[s]\nk=1\nj=x\nk=2\n[t]\nk=3\n", DOC_INI);
    ASSERT_TRUE(root);
    ASSERT_NE(root->child_by_key(""), nullptr) << "the empty-named section is found by key";
    EXPECT_EQ(root->child_by_key("")->child_by_key("top")->value(), "0");
    Node s(root->child_by_key("s"));
    ASSERT_TRUE(s);
    std::vector<std::string> seen;
    for (auto it = s.children_with_key("k"); it.node() && seen.size() < 5;) {
        seen.emplace_back(it.node()->value());
        // A nonzero result means the iterator already stands on the last equal key and has not
        // moved. Without this break the loop would add "2" again until the bound of five stopped
        // it.
        if (it.next() != 0) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
    // A lookup covers one section's own children, so the two "k" entries under "s" do not hide
    // this one.
    EXPECT_EQ(root->child_by_key("t")->child_by_key("k")->value(), "3");
    // The key and value are views of the text, which the builder leaves unchanged.
    const NodeImpl* j = s->child_by_key("j");
    // The text is 30 bytes long: "top=0" and its line feed take 6, "[s]" 4 and "k=1" 4. That puts
    // the key j at offset 14 and, after the "=", its value at 16.
    EXPECT_EQ(std::string_view(root->text(), 30), "top=0\n[s]\nk=1\nj=x\nk=2\n[t]\nk=3\n");
    EXPECT_EQ(j->key().data(), root->text() + 14);
    EXPECT_EQ(j->value().data(), root->text() + 16);
}

TEST(IniBuilder, TextsWithoutKeys) {
    struct {
        const char* why;
        std::string ini;
        bool ok;
        int err;
        std::vector<std::string> debug;  // DEBUG lines expected
    } rows[] = {
        {"only ill-formed lines", "k=\n=v\nk\n", false, -1, {"ill formed kv: k=", "ill formed kv: =v", "ill formed kv: k"}},
        {"an open section header", "[s\n", false, -1, {"section with no ending: [s"}},
        {"a section without keys", "[s]\n", true, 0, {}},
        {"comments only", "# a\n; b\n\n", true, 0, {}},
    };
    for (const auto& r : rows) {
        LogCapture log;
        // Cleared before each parse because the accepted rows expect 0 afterwards, and a value
        // left by the row before would fail them.
        errno = 0;
        Node root = parse_copy(r.ini, DOC_INI);
        EXPECT_EQ(bool(root), r.ok) << r.why;
        EXPECT_EQ(errno, r.err) << r.why;
        if (root) {
            EXPECT_EQ(root->child_count(), 0u) << r.why;
        }
        for (const std::string& d : r.debug) EXPECT_TRUE(log.has(d)) << r.why << ": " << log.all();
        if (!r.ok) {
            // The number in the message is the count of bad lines, negated: three ill-formed lines
            // give -3, one open header gives -1. The debug list has one entry for each bad line,
            // so its size supplies the number.
            std::string m = "ini_parse_string_length() failed: -" + std::to_string(r.debug.size());
            EXPECT_TRUE(log.has(m)) << r.why << ": " << log.all();
        }
    }
}

TEST(IniBuilder, KeysTooLongForARecordFailTheParse) {
    LogCapture log;
    errno = 0;
    // 4096 bytes is one more than the longest key a record can hold. Unlike the ill-formed lines
    // above, which set errno to -1, this failure sets EINVAL.
    EXPECT_FALSE(parse_copy("[s]\n" + std::string(4096, 'k') + "=v\n", DOC_INI));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("key too long")) << log.all();
}

}  // namespace

}  // namespace ini_builder_test
