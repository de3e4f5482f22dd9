#include <cerrno>
#include <cstdlib>

#include "runtime/common/current.h"
#include "runtime/dom/simple_dom.h"
#include "runtime/fs/readall.h"

namespace zelkor::SimpleDOM {

Node parse_stream(IStream* stream, int flags) {
    // readall reports an empty stream and a failure at the first read alike (no bytes): only a
    // failure sets errno.
    set_errno(0);
    ReadAllResult r = readall(stream, size_t(1) << 30, 1024);
    if (r.buf == nullptr || r.size <= 0) {
        int err = get_errno();
        free(r.buf);
        set_errno(r.size == 0 && err == 0 ? EINVAL : err);
        return Node();
    }
    return parse(static_cast<char*>(r.buf), size_t(r.size), flags | DOC_FREE_ON_FAIL | DOC_OWN_TEXT);
}

}  // namespace zelkor::SimpleDOM
