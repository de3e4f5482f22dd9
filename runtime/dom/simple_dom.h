#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/common/object.h"

class IStream;

namespace zelkor::fs {
class IFileSystem;
}

// Read-only document trees built in place over a text buffer.
//
// A text is parsed once into a tree of fixed-size node records that copy nothing of it: every key
// and value is an offset and a length into the text, which the builders rewrite in place (string
// terminators, expanded references, the end marker of the trailer check). The text must therefore
// be writable, must not move, and must outlive the tree unless the tree owns it (DOC_OWN_TEXT).
//
// The caller holds a tree through Node, a reference-counted handle. A handle to any node keeps
// the whole tree alive; lookups return plain pointers that stay valid while some handle lives.
// A finished tree never changes: any number of threads may read it at once, and handles may be
// copied and dropped on any thread. Parsing takes no lock and never blocks.

namespace zelkor::SimpleDOM {

// The low byte of the parse flags.
enum SimpleDOMDocType : int {
    DOC_JSON = 0,
    DOC_XML = 1,
    DOC_YAML = 2,
    DOC_INI = 3,
};

// The text came from malloc and is freed with free when the parse fails.
constexpr int DOC_FREE_ON_FAIL = 0x100;
// The tree takes the text and frees it with free when it is destroyed.
constexpr int DOC_OWN_TEXT = 0x200;

// One node of a tree. All nodes of a tree are of one kind (one record type per document kind);
// a node's children are records stored by value in one array per parent, in document order.
class NodeImpl : public Object {
public:
    // Bits of the packed word's low byte.
    static constexpr uint32_t FLAG_ROOT = 0x1;
    static constexpr uint32_t FLAG_LAST_CHILD = 0x2;   // highest index in its parent's array
    static constexpr uint32_t FLAG_LAST_OF_KEY = 0x4;  // highest index among its siblings with its key
    static constexpr uint32_t FLAG_OWNS_TEXT = 0x8;    // root only

    // The child at `index`; null when index >= child_count().
    virtual const NodeImpl* child_by_index(size_t index) const = 0;
    // The lowest-index child whose key equals `key` byte for byte; null when there is none or the
    // node has no key index (the children of a JSON array or a YAML sequence).
    virtual const NodeImpl* child_by_key(std::string_view key) const = 0;

    // The node's key and value: views into the document text. The root has neither.
    std::string_view key() const;
    std::string_view value() const;
    size_t child_count() const { return child_count_; }
    bool is_root() const { return word() & FLAG_ROOT; }
    const NodeImpl* root() const { return is_root() ? this : root_; }
    // The first byte of the document text.
    const char* text() const { return root()->text_; }

protected:
    NodeImpl() : text_(nullptr) {}
    NodeImpl(const NodeImpl&) = default;
    NodeImpl& operator=(const NodeImpl&) = default;

    // The root's word also carries the reference count, changed by other threads while this
    // node is read: every read of it is an atomic load.
    uint32_t word() const { return __atomic_load_n(&word_, __ATOMIC_RELAXED); }

    // Immutable after the tree is built, except the root's reference count.
    union {
        const NodeImpl* root_;  // every node but the root
        char* text_;            // the root: the document text
    };
    // Not the root: bits 0-7 flags (bits 5-7 the JSON value type), 8-19 key length, 20-31 the
    // distance from the key's end to the value's start. The root: bits 0-7 flags, 8-15 the size
    // of one node record of the document's kind, 16-31 the count of live handles.
    mutable uint32_t word_ = 0;
    uint32_t key_offset_ = 0;    // the key's offset in the text; the value's when the key is empty
    uint32_t value_length_ = 0;
    uint32_t child_count_ = 0;   // at most 65535

    friend class Node;
    friend class SameKeyIterator;
    friend struct NodeAccess;
};

// Walks the children of one parent that share one key, in document order. It holds plain
// pointers: a handle must keep the tree alive while it is used. next() answers -1 after the last
// child of the key and may leave node() on that child (when other children follow it), so a walk
// ends on next()'s result, not on node():
//
//   for (auto it = list.children_with_key("Contents"); it.node(); ) {
//       ...
//       if (it.next() < 0) break;
//   }
class SameKeyIterator {
public:
    SameKeyIterator() = default;
    SameKeyIterator(const NodeImpl* node, const char* text) : node_(node), text_(text) {}

    // The current child; null at the end.
    const NodeImpl* node() const { return node_; }
    // Moves to the next child with the same key: 0, or -1 at the end.
    int next();

private:
    const NodeImpl* node_ = nullptr;
    const char* text_ = nullptr;
};

// A reference-counted handle to a node; null when a parse failed. Making a handle from a node,
// or copying one, counts one more handle on the node's tree; the handle that brings the count to
// zero destroys the tree. The count is 16 bits: when a tree reaches 65535 live handles it is
// pinned (one ERROR line) and never freed, rather than freed while handles are still live.
class Node {
public:
    Node() = default;
    explicit Node(const NodeImpl* node);
    Node(const Node& other) : Node(other.node_) {}
    Node(Node&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    Node& operator=(Node other) noexcept {
        const NodeImpl* n = node_;
        node_ = other.node_;
        other.node_ = n;
        return *this;
    }
    ~Node();

    const NodeImpl* get() const { return node_; }
    const NodeImpl* operator->() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }

    // The node's value; empty for a null handle.
    std::string_view value() const { return node_ ? node_->value() : std::string_view(); }
    // An iterator at child_by_key(key) (at the end when there is none or the handle is null).
    SameKeyIterator children_with_key(std::string_view key) const;

private:
    const NodeImpl* node_ = nullptr;
};

// Builds the tree of the document type in the low byte of `flags` over `text` (`size` bytes,
// writable, need not be NUL-terminated). On failure returns a null handle with one ERROR line;
// errno is EINVAL for a null or empty text, a text of 4 GiB or more, an unknown document type, a
// failed trailer check (JSON, XML), nesting deeper than the builders allow or a key or
// key-to-value distance of 4096 bytes or more. A malformed XML or YAML document is logged as
// "parsing failed and exception caught" (after the YAML reader's own line), a malformed JSON
// document with the reader's error and offset; both leave errno as it was. An INI text with bad
// lines and no good one sets errno to -1. No exception leaves.
// With DOC_FREE_ON_FAIL the text is freed on every failure.
Node parse(char* text, size_t size, int flags);

// Reads `stream` to its end (less than 1 GiB) into a malloc buffer and parses it as parse() does
// with DOC_FREE_ON_FAIL and DOC_OWN_TEXT added: the tree owns the buffer, and a failure frees it.
// An empty stream gives a null handle with errno EINVAL and no log line; a read failure or a
// content of 1 GiB or more one ERROR line, errno as the read left it or ENOBUFS. Blocks the
// coroutine as the stream's read does.
Node parse_stream(IStream* stream, int flags);

// Opens `filename` read-only through `fs`, or as a local file (plain synchronous reads) when `fs`
// is null, and parses its content as parse_stream() does; the file is closed before returning.
// When the file cannot be opened: a null handle, the ERROR line "failed to open file <name>
// errno=<n>(<text>)" and the open's errno (EINVAL for a null name). A regular file of 1 GiB or
// more is refused from its size before anything is read (ENOBUFS, one ERROR line). Other failures
// are parse_stream()'s. Blocks the coroutine as the file's reads do.
Node parse_file(const char* filename, int flags, fs::IFileSystem* fs = nullptr);

}  // namespace zelkor::SimpleDOM
