#pragma once

// Helpers of the builder tests: parsing an exact-size malloc copy, and comparing a tree with an
// independent reading of the same text (tests/fakes/tree_dump.py).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/dom/json_node.h"
#include "runtime/dom/simple_dom.h"
#include "tests/support/python_peer.h"

namespace domtest {

using namespace zelkor::SimpleDOM;

// Parses a malloc copy of exactly text.size() bytes (no terminator) that the tree owns, so that
// the sanitizers see reads past the text, leaks and double frees.
inline Node parse_copy(const std::string& text, int type) {
    char* p = static_cast<char*>(malloc(text.empty() ? 1 : text.size()));
    memcpy(p, text.data(), text.size());
    return parse(p, text.size(), type | DOC_FREE_ON_FAIL | DOC_OWN_TEXT);
}

// One line per node in tree_dump.py's form. JSON nodes carry their value type; YAML nodes are
// "c" with children, "v" without.
inline void dump(const NodeImpl* n, int depth, bool json, std::string* out) {
    char kind;
    if (json) {
        kind = "snzboa"[static_cast<const JNode*>(n)->value_type()];
    } else {
        kind = n->child_count() ? 'c' : 'v';
    }
    *out += std::to_string(depth) + "\t" + kind + "\t" + zktest::to_hex(n->key()) + "\t" + zktest::to_hex(n->value()) + "\n";
    for (size_t i = 0; i < n->child_count(); i++) dump(n->child_by_index(i), depth + 1, json, out);
}

// The dump of the tree (the root's children at depth `first_depth`).
inline std::string dump_tree(const Node& root, bool json, int first_depth) {
    std::string out;
    for (size_t i = 0; i < root->child_count(); i++) dump(root->child_by_index(i), first_depth, json, &out);
    return out;
}

// The peer's reading of `text` ("json" or "yaml"); false with *why when the peer cannot run
// (status 3: PyYAML missing).
inline bool peer_dump(const std::string& kind, const std::string& text, std::string* out, std::string* why) {
    char dir_tmpl[] = "/tmp/zk-dom-XXXXXX";
    if (!mkdtemp(dir_tmpl)) {
        *why = "no scratch directory";
        return false;
    }
    std::string dir = dir_tmpl, in = dir + "/in", res = dir + "/out";
    std::ofstream(in, std::ios::binary) << text;
    int st = zktest::run_python(zktest::source_path("tests/fakes/tree_dump.py"), {kind, in}, res, why);
    std::stringstream ss;
    ss << std::ifstream(res).rdbuf();
    *out = ss.str();
    unlink(in.c_str());
    unlink(res.c_str());
    rmdir(dir.c_str());
    if (st == 3) *why = "PyYAML is not installed for the peer";
    else if (st != 0 && st != -1) *why = "the peer failed with status " + std::to_string(st);
    return st == 0;
}

}  // namespace domtest
