#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/dom/simple_dom.h"

// What the document builders share: the node record of one document kind, the making of records,
// the trailer check and the setting of a node's children with their key index. Only builders
// include this header; readers of a tree need simple_dom.h alone.

namespace zelkor::SimpleDOM {

// Elements nested deeper than this are refused: the builders recurse once per level, and a
// coroutine stack is small.
constexpr int MAX_NESTING_DEPTH = 256;

// Longest key, and longest distance from a key's end to its value, that a record can hold.
constexpr size_t MAX_KEY_LENGTH = 4095;
constexpr size_t MAX_VALUE_GAP = 4095;

// Thrown by a builder after it has logged a failure and set errno, to unwind what it built;
// parse() catches it with everything else a builder throws.
struct BuildError {};

// The record operations that need NodeImpl's fields; defined in node_tree.cpp.
struct NodeAccess {
    // Makes `n` the root of a document over `text`: flags root and last child, the record size
    // of the document's kind, no handles yet. The owns-text flag is set by set_owns_text once the
    // tree is complete, so that a failure part-way never frees a text the caller still frees.
    static void init_root(NodeImpl& n, char* text, uint32_t node_size);
    static void set_owns_text(NodeImpl& n);

    // Makes `n` a record of key and value (views into the root's text; an empty view may point
    // anywhere). False with errno EINVAL and one ERROR line when the key is longer than
    // MAX_KEY_LENGTH or the value starts more than MAX_VALUE_GAP bytes after the key's end (or
    // before it): the record could not give the views back.
    static bool init_record(NodeImpl& n, const NodeImpl* root, std::string_view key, std::string_view value);

    // Makes `n` a node that stands alone outside any children array (an XML attributes node):
    // empty key and value, and the flags that end a same-key walk at it.
    static void init_detached(NodeImpl& n, const NodeImpl* root);

    // Sorts the indexes of `count` records (first at `first`, `stride` bytes apart) by key, then
    // by index, and marks the last record of each key. Returns the new index (new[]).
    static uint32_t* build_key_index(NodeImpl* first, size_t stride, uint32_t count);
    // Lower-bound search of the key index; the index of the lowest-index record with `key`, or
    // `count` when there is none.
    static uint32_t find_child_key(const NodeImpl* first, size_t stride, const uint32_t* index,
                                   uint32_t count, std::string_view key);

    static void set_child_count(NodeImpl& n, uint32_t count) { n.child_count_ = count; }
    static void add_flags(NodeImpl& n, uint32_t flags) { n.word_ |= flags; }
    static bool owns_text(const NodeImpl& n) {
        return (n.word() & (NodeImpl::FLAG_ROOT | NodeImpl::FLAG_OWNS_TEXT)) ==
               (NodeImpl::FLAG_ROOT | NodeImpl::FLAG_OWNS_TEXT);
    }
    static char* text_of_root(const NodeImpl& n) { return n.text_; }
    static void clear_owns_text(NodeImpl& n) { n.word_ &= ~NodeImpl::FLAG_OWNS_TEXT; }
};

// Logs WARN when records past 65535 are dropped.
void warn_children_dropped(size_t count);

template <typename T>
class DocNode;

// Gives `node` its children (any it had are destroyed) and, when `with_index`, a key index; the
// last record gets the last-child flag. Past 65535 records the rest are dropped with a WARN line.
// An empty array changes nothing. Throws std::bad_alloc.
template <typename T>
void set_children(DocNode<T>* node, std::vector<T>&& records, bool with_index);

// The node record of document kind T (T derives from DocNode<T>). Records are stored by value in
// their parent's array and a same-key walk steps from one to the next by the record size, so a
// T must begin with its NodeImpl (single inheritance only).
template <typename T>
class DocNode : public NodeImpl {
public:
    DocNode() = default;
    DocNode(DocNode&& o) noexcept
        : NodeImpl(o), children_(std::move(o.children_)), key_index_(std::exchange(o.key_index_, nullptr)) {
        NodeAccess::clear_owns_text(o);
    }
    DocNode(const DocNode&) = delete;
    DocNode& operator=(const DocNode&) = delete;

    ~DocNode() override {
        if (NodeAccess::owns_text(*this)) free(NodeAccess::text_of_root(*this));
        delete[] key_index_;
    }

    const NodeImpl* child_by_index(size_t index) const override {
        return index < child_count_ ? &children_[index] : nullptr;
    }

    const NodeImpl* child_by_key(std::string_view key) const override {
        if (child_count_ == 0 || key_index_ == nullptr) return nullptr;
        uint32_t i = NodeAccess::find_child_key(children_.data(), sizeof(T), key_index_, child_count_, key);
        return i < child_count_ ? &children_[i] : nullptr;
    }

private:
    std::vector<T> children_;       // owned, in document order
    uint32_t* key_index_ = nullptr;  // owned: child indexes sorted by key; null when not built

    friend void set_children<T>(DocNode<T>* node, std::vector<T>&& records, bool with_index);
};

template <typename T>
void set_children(DocNode<T>* node, std::vector<T>&& records, bool with_index) {
    if (records.empty()) return;
    if (records.size() > 65535) {
        warn_children_dropped(records.size());
        while (records.size() > 65535) records.pop_back();
    }
    uint32_t* index = nullptr;
    if (with_index) index = NodeAccess::build_key_index(records.data(), sizeof(T), uint32_t(records.size()));
    node->children_ = std::move(records);
    NodeAccess::set_child_count(*node, uint32_t(node->children_.size()));
    delete[] node->key_index_;
    node->key_index_ = index;
    NodeAccess::add_flags(node->children_.back(), NodeImpl::FLAG_LAST_CHILD);
}

// The trailer check the JSON and XML builders run first: the last `trailer` byte of the text
// must be followed by white space only, and every `header` and `trailer` byte up to it (wherever
// it stands, in strings and comments too) must balance, with no NUL among them. On success that
// trailer byte becomes a NUL, the end marker of the document, and true is returned. Otherwise
// one ERROR line, errno EINVAL, false, and the text is unchanged.
bool fix_trail(size_t size, char* text, char header, char trailer);

}  // namespace zelkor::SimpleDOM
