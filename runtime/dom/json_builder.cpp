#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/json_node.h"

namespace zelkor::SimpleDOM {

namespace {

// The reader's in-place input: the characters of the text up to the end marker that fix_trail
// wrote over the last "}". The marker reads as that "}" once, and NUL follows it, without a byte
// past the marker ever being read: a string or comment still open there meets the NUL and fails,
// instead of being fed "}" for ever and written on past the text.
//
// Strings are unescaped in place: the write cursor (PutBegin/Put/PutEnd) trails the read cursor.
// Like the reader's own in-place stream, it is copied into the reader's locals while a string, a
// number or white space is read (and copied back after): the reader then hands over a number as
// the position where it began, and this object's offset is current whenever a literal is taken.
class MarkerStream {
public:
    using Ch = char;

    MarkerStream(char* text, char* marker) : begin_(text), src_(text), marker_(marker) {}

    // fix_trail has made sure that no NUL stands before the marker, and unescaping writes only
    // behind the read cursor: a NUL under the cursor is the marker or the end past it.
    Ch Peek() const {
        char c = *src_;
        return c != '\0' || src_ != marker_ ? c : '}';
    }
    Ch Take() {
        char c = *src_;
        if (c != '\0') {
            src_++;
            return c;
        }
        if (src_ == marker_) {
            src_ = const_cast<char*>(PAST_MARKER);
            return '}';
        }
        return '\0';
    }
    size_t Tell() const { return size_t((src_ == PAST_MARKER ? marker_ + 1 : src_) - begin_); }

    Ch* PutBegin() { return dst_ = src_; }
    void Put(Ch c) { *dst_++ = c; }
    size_t PutEnd(Ch* begin) { return size_t(dst_ - begin); }
    void Flush() {}

    const char* begin() const { return begin_; }
    const char* marker() const { return marker_; }

private:
    // Where the read cursor goes once the marker is taken: a NUL of its own, so that nothing past
    // the marker (possibly past the buffer) is read, whatever unescaping wrote at the marker.
    static constexpr const char* PAST_MARKER = "";

    char* begin_;
    char* src_;            // in the text up to the marker, or PAST_MARKER
    char* dst_ = nullptr;  // never ahead of the read cursor; at most the marker
    char* marker_;
};

}  // namespace
}  // namespace zelkor::SimpleDOM

template <>
struct rapidjson::StreamTraits<zelkor::SimpleDOM::MarkerStream> {
    enum { copyOptimization = 1 };
};

namespace zelkor::SimpleDOM {
namespace {

// Collects the records of the open containers on one stack: an open container's record, then the
// records under it, which move into the container's own array (allocated at its exact size) when
// it closes. The bottom of the stack is the top-level value.
class JsonTreeHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonTreeHandler> {
public:
    JsonTreeHandler(const NodeImpl* root, const MarkerStream& is) : root_(root), is_(is) {
        stack_.reserve(64);
        opened_.reserve(16);
    }

    bool Key(const char* str, rapidjson::SizeType len, bool) {
        key_ = std::string_view(str, len);
        return true;
    }
    bool String(const char* str, rapidjson::SizeType len, bool) { return add({str, len}, JSON_STRING); }
    bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
        // The reader hands an in-place number over as where it starts; make sure that is so.
        if (str < is_.begin() || str + len > is_.marker() || !(*str == '-' || (*str >= '0' && *str <= '9'))) {
            LOG_ERROR("json number not found in the text", NAMED{"offset", is_.Tell()});
            set_errno(EINVAL);
            failed_ = true;
            return false;
        }
        return add({str, len}, JSON_NUMBER);
    }
    bool Null() { return add({}, JSON_NULL); }
    bool Bool(bool b) { return add(taken(b ? 4 : 5), JSON_BOOL); }
    bool StartObject() { return open(JSON_OBJECT); }
    bool StartArray() { return open(JSON_ARRAY); }
    bool EndObject(rapidjson::SizeType) { return close(true); }
    bool EndArray(rapidjson::SizeType) { return close(false); }

    // Set when a handler refused an event after logging the reason itself.
    bool failed() const { return failed_; }
    // The top-level value, once every container has closed.
    std::vector<JNode> top_level() { return std::move(stack_); }

private:
    // A literal just taken: this stream object is the reader's current one at a literal.
    std::string_view taken(size_t len) const { return {is_.begin() + is_.Tell() - len, len}; }

    bool add(std::string_view value, JsonValueType type) {
        JNode& n = stack_.emplace_back();
        if (!NodeAccess::init_record(n, root_, key_, value)) {
            failed_ = true;
            return false;
        }
        NodeAccess::add_flags(n, uint32_t(type) << 5);
        key_ = {};
        return true;
    }

    bool open(JsonValueType type) {
        if (opened_.size() >= size_t(MAX_NESTING_DEPTH)) {
            LOG_ERROR("json nested too deeply", NAMED{"limit", MAX_NESTING_DEPTH}, NAMED{"offset", is_.Tell()});
            set_errno(EINVAL);
            failed_ = true;
            return false;
        }
        if (!add({}, type)) return false;
        opened_.push_back(stack_.size());
        return true;
    }

    bool close(bool with_index) {
        size_t first = opened_.back();
        opened_.pop_back();
        std::vector<JNode> kids;
        kids.reserve(stack_.size() - first);
        for (size_t i = first; i < stack_.size(); i++) kids.push_back(std::move(stack_[i]));
        stack_.resize(first);
        set_children(&stack_.back(), std::move(kids), with_index);
        return true;
    }

    const NodeImpl* const root_;
    const MarkerStream& is_;
    std::vector<JNode> stack_;
    std::vector<size_t> opened_;  // where the records under each open container begin
    std::string_view key_;        // the pending member name; empty when none
    bool failed_ = false;
};

constexpr unsigned READ_FLAGS = rapidjson::kParseInsituFlag | rapidjson::kParseCommentsFlag |
                                rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseStopWhenDoneFlag;

}  // namespace

NodeImpl* parse_json(char* text, size_t size, int flags) {
    if (!fix_trail(size, text, '{', '}')) return nullptr;
    char* marker = text + size;
    while (*--marker != '\0') {
    }

    std::unique_ptr<JNode> root(new JNode);
    NodeAccess::init_root(*root, text, sizeof(JNode));
    MarkerStream is(text, marker);
    JsonTreeHandler handler(root.get(), is);
    rapidjson::Reader reader;
    rapidjson::ParseResult r = reader.Parse<READ_FLAGS>(is, handler);
    if (r.IsError()) {
        if (!handler.failed()) {
            LOG_ERROR("json parsing failed with error ", int(r.Code()), " at ", r.Offset(), ", origin size ", size);
            LOG_DEBUG("json error: ", rapidjson::GetParseError_En(r.Code()));
        }
        return nullptr;
    }
    set_children(root.get(), handler.top_level(), true);
    // Only a finished tree takes the text (see parse_xml).
    if (flags & DOC_OWN_TEXT) NodeAccess::set_owns_text(*root);
    return root.release();
}

static_assert(sizeof(JNode) < 256, "the record size must fit the root's 8-bit field");

}  // namespace zelkor::SimpleDOM
