#include <cerrno>
#include <memory>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/xml_node.h"

#define ZK_RAPIDXML_MAX_DEPTH ::zelkor::SimpleDOM::MAX_NESTING_DEPTH
#include "zk_rapidxml.hpp"  // generated in the build tree from the installed RapidXML

namespace zelkor::SimpleDOM {

using XmlElement = zk_rapidxml::xml_node<char>;
using XmlDocument = zk_rapidxml::xml_document<char>;

namespace {

std::string_view name_of(const XmlElement* e) { return {e->name(), e->name_size()}; }
// An element or attribute without a value answers with a static empty string outside the text:
// only its length matters.
std::string_view value_of(const XmlElement* e) { return {e->value(), e->value_size()}; }
std::string_view name_of(const zk_rapidxml::xml_attribute<char>* a) { return {a->name(), a->name_size()}; }
std::string_view value_of(const zk_rapidxml::xml_attribute<char>* a) { return {a->value(), a->value_size()}; }

}  // namespace

struct XMLBuilder {
    // Fills `node` from the reader's element, depth first.
    static void build_xml_tree(XMLNode* node, const NodeImpl* root, const XmlElement* elem, int depth) {
        // The reader refuses this nesting first; the check keeps the builder's own recursion
        // bounded whatever reader feeds it.
        if (depth > MAX_NESTING_DEPTH) {
            LOG_ERROR("elements nested too deeply", NAMED{"limit", MAX_NESTING_DEPTH});
            set_errno(EINVAL);
            throw BuildError();
        }
        size_t count = 0;
        for (const XmlElement* c = elem->first_node(); c != nullptr; c = c->next_sibling())
            if (c->name_size() != 0) count++;
        if (count != 0) {
            std::vector<XMLNode> kids;
            kids.reserve(count);
            for (const XmlElement* c = elem->first_node(); c != nullptr; c = c->next_sibling()) {
                if (c->name_size() == 0) continue;  // character data and CDATA
                XMLNode& kid = kids.emplace_back();
                if (!NodeAccess::init_record(kid, root, name_of(c), value_of(c))) throw BuildError();
                build_xml_tree(&kid, root, c, depth + 1);
            }
            set_children(node, std::move(kids), true);
        }

        if (elem->first_attribute() == nullptr) return;
        std::vector<XMLNode> attrs;
        for (auto* a = elem->first_attribute(); a != nullptr; a = a->next_attribute()) {
            if (a->name_size() == 0) continue;
            XMLNode& rec = attrs.emplace_back();
            if (!NodeAccess::init_record(rec, root, name_of(a), value_of(a))) throw BuildError();
        }
        std::unique_ptr<XMLNode> holder(new XMLNode);
        NodeAccess::init_detached(*holder, root);
        set_children(holder.get(), std::move(attrs), true);
        delete node->attributes_;
        node->attributes_ = holder.release();
    }
};

const NodeImpl* XMLNode::child_by_key(std::string_view key) const {
    if (key == std::string_view("__attributes__", 14)) return attributes_;
    return DocNode<XMLNode>::child_by_key(key);
}

NodeImpl* parse_xml(char* text, size_t size, int flags) {
    if (!fix_trail(size, text, '<', '>')) return nullptr;
    // 64 KiB of first pool block inside: never on a coroutine stack.
    std::unique_ptr<XmlDocument> doc(new XmlDocument);
    // Default flags; the reader skips a UTF-8 byte-order mark itself, and offsets still count
    // from the start of the buffer.
    doc->parse<0>(text);

    std::unique_ptr<XMLNode> root(new XMLNode);
    NodeAccess::init_root(*root, text, sizeof(XMLNode));
    XMLBuilder::build_xml_tree(root.get(), root.get(), doc.get(), 0);
    // Only a finished tree takes the text: a tree deleted part-way must not free what parse()
    // frees again under DOC_FREE_ON_FAIL.
    if (flags & DOC_OWN_TEXT) NodeAccess::set_owns_text(*root);
    return root.release();
}

static_assert(sizeof(XMLNode) < 256, "the record size must fit the root's 8-bit field");

}  // namespace zelkor::SimpleDOM
