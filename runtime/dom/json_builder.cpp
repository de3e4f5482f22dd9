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
// instead of being fed "}" for ever and written on past the text. The marker is found by position,
// not by its byte, since unescaping may write there.
//
// Strings are unescaped in place: the write cursor (PutBegin/Put/PutEnd) trails the read cursor.
// The stream has no copy optimisation (the reader works on this very object), so Tell() at a
// handler call is the offset just past the value the reader has taken.
class MarkerStream {
public:
    using Ch = char;

    MarkerStream(char* text, char* marker) : begin_(text), src_(text), marker_(marker) {}

    Ch Peek() const {
        if (src_ < marker_) return *src_;
        return src_ == marker_ ? '}' : '\0';
    }
    Ch Take() {
        if (src_ < marker_) return *src_++;
        if (src_ == marker_) {
            src_++;
            return '}';
        }
        return '\0';
    }
    size_t Tell() const { return size_t(src_ - begin_); }

    Ch* PutBegin() { return dst_ = src_; }
    void Put(Ch c) { *dst_++ = c; }
    size_t PutEnd(Ch* begin) { return size_t(dst_ - begin); }
    void Flush() {}

    const char* begin() const { return begin_; }

private:
    char* const begin_;
    char* src_;           // at most marker_ + 1
    char* dst_ = nullptr;  // never ahead of src_
    char* const marker_;
};

// Collects the records of the open containers: levels_[0] holds the top-level value, each open
// object or array has the level above its own record.
class JsonTreeHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonTreeHandler> {
public:
    JsonTreeHandler(const NodeImpl* root, const MarkerStream& is) : root_(root), is_(is) {
        levels_.emplace_back();
    }

    bool Key(const char* str, rapidjson::SizeType len, bool) {
        key_ = std::string_view(str, len);
        return true;
    }
    bool String(const char* str, rapidjson::SizeType len, bool) { return add({str, len}, JSON_STRING); }
    // The reader hands over a number's text at a place that differs between its versions; the
    // stream's offset right after the number does not.
    bool RawNumber(const char*, rapidjson::SizeType len, bool) { return add(taken(len), JSON_NUMBER); }
    bool Null() { return add({}, JSON_NULL); }
    bool Bool(bool b) { return add(taken(b ? 4 : 5), JSON_BOOL); }
    bool StartObject() { return open(JSON_OBJECT); }
    bool StartArray() { return open(JSON_ARRAY); }
    bool EndObject(rapidjson::SizeType) { return close(true); }
    bool EndArray(rapidjson::SizeType) { return close(false); }

    // Set when a handler refused an event after logging the reason itself.
    bool failed() const { return failed_; }
    std::vector<JNode>& top_level() { return levels_[0]; }

private:
    std::string_view taken(size_t len) const { return {is_.begin() + is_.Tell() - len, len}; }

    bool add(std::string_view value, JsonValueType type) {
        JNode& n = levels_.back().emplace_back();
        if (!NodeAccess::init_record(n, root_, key_, value)) {
            failed_ = true;
            return false;
        }
        NodeAccess::add_flags(n, uint32_t(type) << 5);
        key_ = {};
        return true;
    }

    bool open(JsonValueType type) {
        // levels_ holds the top level plus one per open container.
        if (levels_.size() > size_t(MAX_NESTING_DEPTH)) {
            LOG_ERROR("json nested too deeply", NAMED{"limit", MAX_NESTING_DEPTH}, NAMED{"offset", is_.Tell()});
            set_errno(EINVAL);
            failed_ = true;
            return false;
        }
        if (!add({}, type)) return false;
        levels_.emplace_back();
        return true;
    }

    bool close(bool with_index) {
        std::vector<JNode> kids = std::move(levels_.back());
        levels_.pop_back();
        set_children(&levels_.back().back(), std::move(kids), with_index);
        return true;
    }

    const NodeImpl* const root_;
    const MarkerStream& is_;
    std::vector<std::vector<JNode>> levels_;
    std::string_view key_;  // the pending member name; empty when none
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
    set_children(root.get(), std::move(handler.top_level()), true);
    // Only a finished tree takes the text (see parse_xml).
    if (flags & DOC_OWN_TEXT) NodeAccess::set_owns_text(*root);
    return root.release();
}

static_assert(sizeof(JNode) < 256, "the record size must fit the root's 8-bit field");

}  // namespace zelkor::SimpleDOM
