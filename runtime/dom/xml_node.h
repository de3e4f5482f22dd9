#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/dom/doc_node.h"

// The XML document kind. Element names are keys; an element's value is its first run of
// character data that holds anything but white space, kept with its surrounding white space and
// with entity and character references expanded; child elements are children, in document order,
// with a key index; attributes hang on a separate node reached with the key "__attributes__".
// Character data past the first run, CDATA sections, comments, declarations, processing
// instructions and document type declarations leave no node.

namespace zelkor::SimpleDOM {

class XMLNode final : public DocNode<XMLNode> {
public:
    XMLNode() = default;
    XMLNode(XMLNode&& o) noexcept : DocNode<XMLNode>(std::move(o)), attributes_(o.attributes_) {
        o.attributes_ = nullptr;
    }
    ~XMLNode() override { delete attributes_; }

    // "__attributes__" gives the attributes node (null for an element without attributes); any
    // other key is an ordinary lookup.
    const NodeImpl* child_by_key(std::string_view key) const override;

private:
    // Owned; its children are the attributes in document order. It stands in no children array.
    XMLNode* attributes_ = nullptr;

    friend struct XMLBuilder;
};

// The XML builder for parse(): the trailer check ("<" and ">"), then the reader over the text in
// place, then the tree. Null after a failed trailer check (logged, errno EINVAL); every other
// failure is thrown (reader errors, BuildError, std::bad_alloc) with nothing left behind.
// The last ">" of the text becomes the end marker, which the reader takes only in place of a
// closing tag's ">": a text must end with a closing tag. Nesting deeper than MAX_NESTING_DEPTH
// is refused.
NodeImpl* parse_xml(char* text, size_t size, int flags);

}  // namespace zelkor::SimpleDOM
