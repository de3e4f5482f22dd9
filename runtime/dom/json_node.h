#pragma once

#include <cstddef>

#include "runtime/dom/doc_node.h"

// The JSON document kind. Every value is a node: a member's key is its name, an element of an
// array or the top-level value has an empty key. Strings are unescaped in place, numbers are kept
// as written, true and false as their four or five letters, null as an empty value; objects have
// a key index, arrays have none. The root's one child is the top-level value.

namespace zelkor::SimpleDOM {

enum JsonValueType : int {
    JSON_STRING = 0,
    JSON_NUMBER = 1,
    JSON_NULL = 2,
    JSON_BOOL = 3,
    JSON_OBJECT = 4,
    JSON_ARRAY = 5,
};

class JNode final : public DocNode<JNode> {
public:
    JNode() = default;
    JNode(JNode&&) noexcept = default;

    // The kind of value the node holds; JSON_STRING for the root.
    JsonValueType value_type() const { return JsonValueType((word() >> 5) & 7); }
};

// The JSON builder for parse(): the trailer check ("{" and "}"), then the reader over the text in
// place, which stops after the first complete value. Comments ("/* */", "//") may stand wherever
// white space may, and a comma may precede a closing "}" or "]". Null after a failure with one
// ERROR line: a failed trailer check, a key or a distance from a key to its value that a record
// cannot hold, or nesting deeper than MAX_NESTING_DEPTH (errno EINVAL); a reader error, logged as
// "json parsing failed with error N at OFFSET, origin size SIZE" (errno unchanged). Throws
// std::bad_alloc only.
NodeImpl* parse_json(char* text, size_t size, int flags);

}  // namespace zelkor::SimpleDOM
