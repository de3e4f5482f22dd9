#pragma once

#include <cstddef>

#include "runtime/dom/doc_node.h"

// The YAML document kind. A mapping's entries are nodes keyed by their key scalar, a sequence's
// items are nodes with an empty key; a scalar value is the node's value, a mapping or sequence
// value its children. Mappings have a key index, sequences none. Anchors and tags are dropped; an
// alias is kept as its text ("*name"), not resolved.
//
// The root's children are those of the document when the text holds one (the top-level keys of a
// mapping, the items of a sequence; none for a lone scalar), and one node per document when it
// holds several (empty keys, no key index on the root).

namespace zelkor::SimpleDOM {

class YAMLNode final : public DocNode<YAMLNode> {
public:
    YAMLNode() = default;
    YAMLNode(YAMLNode&&) noexcept = default;
};

// The YAML builder for parse(): UTF-8 text (a leading byte-order mark is skipped; offsets still
// count from the start of the buffer). Scalars are stored in place: each processed scalar (quotes
// removed, escapes expanded, lines folded) is written over the start of its own span in the text,
// so that the value is a view like every other. No trailer check.
//
// Failures are thrown after one ERROR line, to be caught by parse(): a syntax error ("yaml
// parsing failed with " and the reader's message), a text that is not UTF-8, a mapping key that
// is not a scalar, a processed scalar longer than its span in the text, nesting deeper than
// MAX_NESTING_DEPTH, or a key or distance from a key to its value that a record cannot hold.
// Nothing built survives a failure; errno is EINVAL for the ones the builder itself refuses.
NodeImpl* parse_yaml(char* text, size_t size, int flags);

}  // namespace zelkor::SimpleDOM
