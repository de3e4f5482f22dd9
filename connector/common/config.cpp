#include "connector/common/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;

namespace {

constexpr size_t READ_BUFFER_SIZE = 64 * 1024;
constexpr size_t MAX_NESTING = 128;  // levels of objects and arrays, the root's included

// The iterative parser accepts exactly the same texts as the recursive one, but keeps its state
// on the heap: these files are parsed on coroutine stacks, which a deeply nested text would
// otherwise overflow. The parser stops after the root value; the rest of the text is then
// checked here.
constexpr unsigned PARSE_FLAGS =
    rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;

// A RapidJSON input stream over a FILE through one buffer. Unlike RapidJSON's own file stream it
// tells a NUL byte in the text from the end of the file (at_end), so that a NUL followed by junk
// after the root value cannot pass for the end of the document.
class FileInput {
public:
    using Ch = char;

    FileInput(FILE* f, char* buf, size_t size) : f_(f), buf_(buf), size_(size) { fill(); }

    Ch Peek() const { return pos_ < len_ ? buf_[pos_] : '\0'; }
    Ch Take() {
        if (pos_ >= len_) return '\0';
        Ch c = buf_[pos_++];
        if (pos_ == len_) fill();
        return c;
    }
    size_t Tell() const { return consumed_ + pos_; }
    bool at_end() const { return pos_ >= len_; }

    // Input only.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    void fill() {
        consumed_ += len_;
        len_ = fread(buf_, 1, size_, f_);
        pos_ = 0;
    }

    FILE* f_;
    char* buf_;
    size_t size_;
    size_t len_ = 0;
    size_t pos_ = 0;
    size_t consumed_ = 0;
};

bool only_white_space_left(FileInput& in) {
    for (;;) {
        char c = in.Peek();
        if (in.at_end()) return true;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
        in.Take();
    }
}

// How deep `root` nests (a scalar root is 1), counted without recursion; stops counting once past
// `limit`.
size_t nesting_depth(const rapidjson::Value& root, size_t limit) {
    std::vector<std::pair<const rapidjson::Value*, size_t>> todo{{&root, 1}};
    size_t deepest = 0;
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > limit) break;
        if (v->IsObject()) {
            for (const auto& m : v->GetObject()) todo.push_back({&m.value, depth + 1});
        } else if (v->IsArray()) {
            for (const auto& e : v->GetArray()) todo.push_back({&e, depth + 1});
        }
    }
    return deepest;
}

}  // namespace

bool ParseJSON(const char* path, ConfigUtils::Config& doc) {
    // Close-on-exec: the process may fork and exec while another thread parses.
    FILE* f = fopen(path, "re");
    if (!f) {
        LOG_ERROR("error open json file: ", path, ' ', ERRNO());
        return false;
    }
    auto buffer = std::make_unique<char[]>(READ_BUFFER_SIZE);
    FileInput in(f, buffer.get(), READ_BUFFER_SIZE);
    doc.ParseStream<PARSE_FLAGS>(in);
    // A failed fread reads as the end of the text; a text cut short by an I/O error must not pass
    // for a complete one, even when what was read happens to parse.
    int err = 0;
    if (!doc.HasParseError() && !only_white_space_left(in)) err = EINVAL;
    // The parse keeps its state on the heap, but whoever reads the document afterwards (a deep
    // copy of a section, a type test) walks it recursively on a thread's stack: a document nested
    // a few thousand levels deep would overflow it, where these files need a handful.
    bool too_deep = false;
    if (err == 0 && !doc.HasParseError() && nesting_depth(doc, MAX_NESTING) > MAX_NESTING) {
        err = EINVAL;
        too_deep = true;
    }
    if (ferror(f)) {
        err = zelkor::get_errno();
        if (err == 0) err = EIO;
    } else if (doc.HasParseError()) {
        err = EINVAL;
    }
    // The buffer may hold secrets (the credentials file is parsed here too).
    explicit_bzero(buffer.get(), READ_BUFFER_SIZE);
    fclose(f);
    if (err != 0) {
        if (too_deep) {
            // Nothing of a refused document is kept.
            doc.SetNull();
            LOG_ERROR("error parse json: ", path, " nests deeper than ", MAX_NESTING, " levels ", ERRNO(err));
        } else {
            LOG_ERROR("error parse json: ", path, ' ', ERRNO(err));
        }
        zelkor::set_errno(err);
        return false;
    }
    return true;
}
