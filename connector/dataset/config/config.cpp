#include "connector/dataset/config/config.h"

#include <rapidjson/filereadstream.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

using zelkor::ERRNO;

namespace {

constexpr size_t READ_BUFFER_SIZE = 64 * 1024;

// The iterative parser accepts exactly the same texts as the recursive one, but keeps its state
// on the heap: these files are parsed on coroutine stacks, which a deeply nested text would
// otherwise overflow.
constexpr unsigned PARSE_FLAGS = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

}  // namespace

bool ParseJSON(const char* path, ConfigUtils::Config& doc) {
    // Close-on-exec: the process may fork and exec while another thread parses.
    FILE* f = fopen(path, "re");
    if (!f) {
        LOG_ERROR("error open json file: ", path, ' ', ERRNO());
        return false;
    }
    auto buffer = std::make_unique<char[]>(READ_BUFFER_SIZE);
    rapidjson::FileReadStream in(f, buffer.get(), READ_BUFFER_SIZE);
    doc.ParseStream<PARSE_FLAGS>(in);
    // The stream reads a failed fread as the end of the text; a text cut short by an I/O error
    // must not pass for a complete one, even when what was read happens to parse.
    int err = 0;
    if (ferror(f)) {
        err = zelkor::get_errno();
        if (err == 0) err = EIO;
    } else if (doc.HasParseError()) {
        err = EINVAL;
    }
    fclose(f);
    if (err != 0) {
        zelkor::set_errno(err);
        LOG_ERROR("error parse json: ", path, ' ', ERRNO());
        return false;
    }
    return true;
}
