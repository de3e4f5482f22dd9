#pragma once

#include <cstddef>

#include "runtime/dom/doc_node.h"

// The INI document kind. The root's children are the sections, ordered by name, each with its
// key lines as children (key = the key, value = the value, blanks trimmed), in the order of the
// text; the root and every section have a key index. Keys that stand before the first section
// header, or under a header with an empty name ("[]"), belong to the section with the empty name,
// which sorts first. A section appears only when at least one key line stands under it; a header
// that comes again adds its keys to the one section of that name.
//
// Lines: "[name]" starts a section; "key = value" (first "="); lines beginning "#" or ";" are
// comments, and " ;" starts a comment at its last occurrence in a line. Bad lines are logged at
// DEBUG level and left out.

namespace zelkor::SimpleDOM {

class IniNode final : public DocNode<IniNode> {
public:
    IniNode() = default;
    IniNode(IniNode&&) noexcept = default;
};

// The INI builder for parse(). The text is only read. Null when the text has bad lines and no
// good one: one ERROR line "ini_parse_string_length() failed: " with minus the number of bad
// lines, and errno -1. Null with errno EINVAL when a key or a distance from a key to its value
// cannot be held by a record. A text without any key line gives a root without children.
// Throws std::bad_alloc only.
NodeImpl* parse_ini(char* text, size_t size, int flags);

}  // namespace zelkor::SimpleDOM
