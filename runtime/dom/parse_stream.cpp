#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/dom/simple_dom.h"
#include "runtime/fs/filesystem.h"
#include "runtime/fs/localfs.h"
#include "runtime/fs/readall.h"

namespace zelkor::SimpleDOM {

namespace {

// readall refuses a content that reaches this size; a tree cannot address much more anyway.
constexpr size_t MAX_TEXT = size_t(1) << 30;

}  // namespace

Node parse_stream(IStream* stream, int flags) {
    // readall reports an empty stream and a failure at the first read alike (no bytes): only a
    // failure sets errno.
    set_errno(0);
    ReadAllResult r = readall(stream, MAX_TEXT, 1024);
    if (r.buf == nullptr || r.size <= 0) {
        int err = get_errno();
        free(r.buf);
        set_errno(r.size == 0 && err == 0 ? EINVAL : err);
        return Node();
    }
    return parse(static_cast<char*>(r.buf), size_t(r.size), flags | DOC_FREE_ON_FAIL | DOC_OWN_TEXT);
}

Node parse_file(const char* filename, int flags, fs::IFileSystem* fs) {
    fs::IFile* file = nullptr;
    if (!filename) {
        set_errno(EINVAL);
    } else if (fs) {
        file = fs->open(filename, O_RDONLY);
    } else {
        file = fs::open_localfile_adaptor(filename, O_RDONLY, 0644, fs::ioengine_psync);
    }
    if (!file) LOG_ERRNO_RETURN(Node(), "failed to open file ", filename ? filename : "", ' ', ERRNO());

    Node root;
    // An oversized file would otherwise be read up to the limit (a 1 GiB buffer) only to be
    // dropped. A size that fstat cannot give, or that is not a file's (a pipe, a /proc entry
    // reports 0), leaves the decision to the read limit.
    struct stat st;
    if (file->fstat(&st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= MAX_TEXT) {
        LOG_ERROR("file too large to parse: ", filename, NAMED{"size", uint64_t(st.st_size)});
        set_errno(ENOBUFS);
    } else {
        root = parse_stream(file, flags);
    }
    ErrnoSaver keep;  // a failure's errno outlives the close
    delete file;
    return root;
}

}  // namespace zelkor::SimpleDOM
