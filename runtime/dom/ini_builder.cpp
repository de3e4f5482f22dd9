/*
 * Turns INI text into a two-level tree: a root, its sections, and their keys. A line scanner first
 * gathers a flat list of entries, each tagged with the section in force at that point. Sorting
 * that list brings the entries of one section together, so a single pass can build each section's
 * keys and close the section when the name changes. The entries are views into the caller's text,
 * so the text must outlive them.
 */
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/ini_node.h"

namespace zelkor::SimpleDOM {

namespace {

struct IniEntry {
    std::string_view section;
    std::string_view key;
    std::string_view value;
};

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_trimmed(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_trimmed(s.back())) s.remove_suffix(1);
    return s;
}

// Collects the key lines of the text; returns the number of bad lines.
int do_parse_ini(std::string_view text, std::vector<IniEntry>* entries) {
    int errors = 0;
    std::string_view section;  // keys before any header belong to the empty-named section
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '\r' || text[pos] == '\n') {
            pos++;
            continue;
        }
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end;

        // Cutting at the last " ;" keeps earlier ones: "a = b ; c ; d" gives the value "b ; c".
        size_t comment = line.rfind(" ;");
        if (comment != std::string_view::npos) line = line.substr(0, comment);
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // A lone "[" fails this test, so the line has at least two characters below and size()
            // - 2 cannot wrap. A header refused here leaves the previous section in force for the
            // keys that follow.
            if (line.back() == ']') {
                section = trim(line.substr(1, line.size() - 2));
            } else {
                errors++;
                LOG_DEBUG("section with no ending: ", line);
            }
            continue;
        }
        size_t eq = line.find('=');
        // The line is already trimmed, so "= v" has its "=" at 0 and "k =" has it at the end.
        // Whatever passes has a non-empty key and value.
        if (eq == std::string_view::npos || eq == 0 || eq == line.size() - 1) {
            errors++;
            LOG_DEBUG("ill formed kv: ", line);
            continue;
        }
        IniEntry e{section, trim(line.substr(0, eq)), trim(line.substr(eq + 1))};
        entries->push_back(e);
        LOG_DEBUG("[section=", e.section, "][key=", e.key, "][val=", e.value, "]");
    }
    return errors;
}

// Only ever clears *ok, so one flag can gather the result of many calls.
void make_record(IniNode& n, const NodeImpl* root, std::string_view key, std::string_view value, bool* ok) {
    if (!NodeAccess::init_record(n, root, key, value)) *ok = false;
}

}  // namespace

NodeImpl* parse_ini(char* text, size_t size, int flags) {
    std::vector<IniEntry> entries;
    int errors = do_parse_ini(std::string_view(text, size), &entries);
    // Bad lines alone fail the parse; one good entry is enough to go on.
    if (errors > 0 && entries.empty()) {
        LOG_ERROR("ini_parse_string_length() failed: ", -errors);
        set_errno(-1);
        return nullptr;
    }
    // By section name only, and stable: the keys of a section keep the order of the text, so that
    // a key given twice resolves the same way on every run (the first one is found by key).
    std::stable_sort(entries.begin(), entries.end(),
                     [](const IniEntry& a, const IniEntry& b) { return a.section < b.section; });

    std::unique_ptr<IniNode> root(new IniNode);
    NodeAccess::init_root(*root, text, sizeof(IniNode));
    std::vector<IniNode> sections;
    std::vector<IniNode> keys;
    bool ok = true;
    for (size_t i = 0; i < entries.size() && ok; i++) {
        const IniEntry& e = entries[i];
        if (i == 0 || e.section != entries[i - 1].section) {
            // The finished section must get its keys before emplace_back makes another one the
            // last.
            if (!sections.empty()) set_children(&sections.back(), std::move(keys), true);
            keys.clear();
            make_record(sections.emplace_back(), root.get(), e.section, {}, &ok);
        }
        make_record(keys.emplace_back(), root.get(), e.key, e.value, &ok);
    }
    if (!ok) return nullptr;  // logged, errno EINVAL
    // The loop closes a section only when the next begins, so the last one is closed here, before
    // the sections move into the root.
    if (!sections.empty()) {
        set_children(&sections.back(), std::move(keys), true);
        set_children(root.get(), std::move(sections), true);
    }
    if (flags & DOC_OWN_TEXT) NodeAccess::set_owns_text(*root);
    return root.release();
}

static_assert(sizeof(IniNode) < 256, "the record size must fit the root's 8-bit field");

}  // namespace zelkor::SimpleDOM
