#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/yaml_node.h"

namespace zelkor::SimpleDOM {

namespace {

[[noreturn]] void fail() { throw std::runtime_error("yaml parsing failed"); }

// Logs the reader's complaint and throws; parse() catches and logs once more.
[[noreturn]] void yaml_error_callback(const yaml_parser_t& p) {
    std::string_view problem = p.problem ? std::string_view(p.problem) : std::string_view("unknown error");
    std::string_view context = p.context ? std::string_view(p.context) : std::string_view();
    LOG_ERROR("yaml parsing failed with ", problem, context.empty() ? "" : " ", context,
              NAMED{"line", p.problem_mark.line + 1}, NAMED{"column", p.problem_mark.column + 1});
    fail();
}

[[noreturn]] void refuse(const char* why, size_t offset) {
    LOG_ERROR("yaml parsing failed with ", why, NAMED{"offset", offset});
    set_errno(EINVAL);
    fail();
}

// The reader counts positions in characters; the tree needs bytes. The reader's positions move
// forward through the text, so a cursor walking UTF-8 lead bytes from the last position costs
// little. The text is valid UTF-8 (the reader refuses anything else before it reports a position
// past it). Bytes before `floor` may have been overwritten by processed scalars, so the cursor
// never walks back over them: a position there is refused (npos) rather than miscounted.
class CharToByte {
public:
    static constexpr size_t npos = ~size_t(0);

    CharToByte(const char* text, size_t size, size_t first_byte) : text_(text), size_(size), byte_(first_byte), floor_(first_byte) {}

    size_t offset(size_t char_index) {
        while (char_ < char_index && byte_ < size_) {
            byte_++;
            while (byte_ < size_ && (uint8_t(text_[byte_]) & 0xC0) == 0x80) byte_++;
            char_++;
        }
        while (char_ > char_index && byte_ > floor_) {
            byte_--;
            while (byte_ > floor_ && (uint8_t(text_[byte_]) & 0xC0) == 0x80) byte_--;
            char_--;
        }
        return char_ == char_index ? byte_ : npos;
    }
    // The bytes before `byte` may change from now on.
    void protect_below(size_t byte) { floor_ = byte; }

private:
    const char* const text_;
    const size_t size_;
    size_t byte_;
    size_t floor_;
    size_t char_ = 0;
};

struct ParserHolder {
    yaml_parser_t p;
    ParserHolder() {
        if (!yaml_parser_initialize(&p)) throw std::bad_alloc();
    }
    ~ParserHolder() { yaml_parser_delete(&p); }
};

struct EventHolder {
    yaml_event_t e;
    bool live = false;
    ~EventHolder() { clear(); }
    void clear() {
        if (live) yaml_event_delete(&e);
        live = false;
    }
};

// One open mapping, sequence or document.
struct Level {
    std::vector<YAMLNode> records;
    bool is_seq = false;
    bool expect_key = false;  // a mapping whose next scalar is a key
    std::string_view key;     // the key of the value to come (mappings)
};

class YamlTreeBuilder {
public:
    YamlTreeBuilder(char* text, size_t size, const NodeImpl* root)
        : text_(text), size_(size), root_(root), chars_(text, size, bom_length(text, size)) {}

    // Reads the whole stream; the documents end up in docs_.
    void run() {
        ParserHolder parser;
        yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_), size_);
        EventHolder ev;
        for (;;) {
            if (!yaml_parser_parse(&parser.p, &ev.e)) yaml_error_callback(parser.p);
            ev.live = true;
            bool end = ev.e.type == YAML_STREAM_END_EVENT;
            on_event(ev.e);
            ev.clear();
            if (end) break;
        }
    }

    // Gives the root its children.
    void finish(YAMLNode* root) {
        if (docs_.size() == 1) {
            set_children(root, std::move(docs_[0].records), !docs_[0].is_seq);
            return;
        }
        std::vector<YAMLNode> docs;
        docs.reserve(docs_.size());
        for (Doc& d : docs_) {
            YAMLNode& n = docs.emplace_back();
            init(n, {}, d.value);
            set_children(&n, std::move(d.records), !d.is_seq);
        }
        set_children(root, std::move(docs), false);
    }

private:
    // A document: its children (a mapping's or sequence's) or its lone scalar.
    struct Doc {
        std::vector<YAMLNode> records;
        bool is_seq = false;
        std::string_view value;
    };

    static size_t bom_length(const char* t, size_t n) {
        return n >= 3 && memcmp(t, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    }

    void init(YAMLNode& n, std::string_view key, std::string_view value) {
        if (!NodeAccess::init_record(n, root_, key, value)) fail();
    }

    // Writes the processed scalar over the start of its span and returns the view of it there.
    std::string_view place(const yaml_event_t& e) {
        auto [begin, end] = span(e);
        size_t len = e.data.scalar.length;
        if (len == 0) return {};
        if (len > end - begin) refuse("a scalar longer after processing than in the text", begin);
        chars_.protect_below(end);
        memcpy(text_ + begin, e.data.scalar.value, len);
        return {text_ + begin, len};
    }

    std::string_view alias_text(const yaml_event_t& e) {
        auto [begin, end] = span(e);
        return {text_ + begin, end - begin};
    }

    // The byte offsets of an event's start and end.
    std::pair<size_t, size_t> span(const yaml_event_t& e) {
        size_t begin = byte_offset(e.start_mark.index);
        size_t end = byte_offset(e.end_mark.index);
        if (end < begin) refuse("positions out of order", begin);
        return {begin, end};
    }

    size_t byte_offset(size_t char_index) {
        size_t b = chars_.offset(char_index);
        if (b == CharToByte::npos) refuse("positions out of order", char_index);
        return b;
    }

    void on_event(const yaml_event_t& e) {
        switch (e.type) {
        case YAML_STREAM_START_EVENT:
            if (e.data.stream_start.encoding != YAML_UTF8_ENCODING) refuse("a text that is not UTF-8", 0);
            break;
        case YAML_DOCUMENT_START_EVENT:
            docs_.emplace_back();
            break;
        case YAML_SCALAR_EVENT:
            value(place(e));
            break;
        case YAML_ALIAS_EVENT:
            value(alias_text(e));
            break;
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT:
            open(e);
            break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
            close();
            break;
        default:
            break;
        }
    }

    // A scalar or alias: a key, a value in a mapping or sequence, or a document of its own.
    void value(std::string_view v) {
        if (levels_.empty()) {
            docs_.back().value = v;
            return;
        }
        Level& l = levels_.back();
        if (l.expect_key) {
            l.key = v;
            l.expect_key = false;
            return;
        }
        init(l.records.emplace_back(), l.key, v);
        after_value(l);
    }

    void after_value(Level& l) {
        if (l.is_seq) return;
        l.key = {};
        l.expect_key = true;
    }

    void open(const yaml_event_t& e) {
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        if (levels_.size() >= size_t(MAX_NESTING_DEPTH))
            refuse("nesting deeper than the limit", byte_offset(e.start_mark.index));
        if (!levels_.empty()) {
            Level& parent = levels_.back();
            if (parent.expect_key)
                refuse("a mapping key that is not a scalar", byte_offset(e.start_mark.index));
            init(parent.records.emplace_back(), parent.key, {});
        }
        Level& l = levels_.emplace_back();
        l.is_seq = seq;
        l.expect_key = !seq;
    }

    void close() {
        Level done = std::move(levels_.back());
        levels_.pop_back();
        if (levels_.empty()) {
            docs_.back().records = std::move(done.records);
            docs_.back().is_seq = done.is_seq;
            return;
        }
        Level& parent = levels_.back();
        set_children(&parent.records.back(), std::move(done.records), !done.is_seq);
        after_value(parent);
    }

    char* const text_;
    const size_t size_;
    const NodeImpl* const root_;
    CharToByte chars_;
    std::vector<Level> levels_;
    std::vector<Doc> docs_;
};

}  // namespace

NodeImpl* parse_yaml(char* text, size_t size, int flags) {
    std::unique_ptr<YAMLNode> root(new YAMLNode);
    NodeAccess::init_root(*root, text, sizeof(YAMLNode));
    YamlTreeBuilder b(text, size, root.get());
    b.run();
    b.finish(root.get());
    // Only a finished tree takes the text (see parse_xml).
    if (flags & DOC_OWN_TEXT) NodeAccess::set_owns_text(*root);
    return root.release();
}

static_assert(sizeof(YAMLNode) < 256, "the record size must fit the root's 8-bit field");

}  // namespace zelkor::SimpleDOM
