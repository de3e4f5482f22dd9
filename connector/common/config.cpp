#include "connector/common/config.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;

namespace {

constexpr size_t READ_BUFFER_SIZE = 64 * 1024;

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
        zelkor::set_errno(err);
        LOG_ERROR("error parse json: ", path, ' ', ERRNO());
        return false;
    }
    return true;
}
