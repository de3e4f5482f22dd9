/*
 * Drains a stream into one growing malloc buffer: an inner loop fills the current capacity however
 * short the reads come, and an outer loop enlarges the buffer until the stream ends, a call fails
 * or the limit is hit.
 */
#include "runtime/fs/readall.h"

#include <cerrno>
#include <cstdlib>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/stream.h"

namespace zelkor {

ReadAllResult readall(IStream* stream, size_t max_size, size_t initial_size) {
    // A zero-sized first buffer would never grow, and a first buffer above the limit would let
    // content past the limit through.
    if (initial_size == 0 || max_size == 0) {
        LOG_ERROR_RETURN(EINVAL, (ReadAllResult{nullptr, 0}), "invalid sizes: initial ", initial_size,
                         ", maximum ", max_size);
    }
    if (initial_size > max_size) initial_size = max_size;

    size_t capacity = initial_size;
    char* buf = static_cast<char*>(malloc(capacity));
    if (!buf) LOG_ERROR_RETURN(ENOBUFS, (ReadAllResult{nullptr, 0}), "failed to malloc(", capacity, ")");
    size_t size = 0;
    for (;;) {
        while (size < capacity) {
            ssize_t n = stream->read(buf + size, capacity - size);
            if (n < 0) {
                LOG_ERROR("failed to read from stream ", ERRNO());
                if (size == 0) {
                    // Size 0 with a buffer reads as an empty stream: hand back none instead.
                    ErrnoSaver saved;
                    free(buf);
                    return {nullptr, 0};
                }
                return {buf, -int64_t(size)};
            }
            if (n == 0) return {buf, int64_t(size)};
            size += size_t(n);
        }
        // Reached only with a full buffer and no end of stream seen yet, so content of exactly
        // max_size bytes is refused too.
        if (size >= max_size) {
            LOG_ERROR_RETURN(ENOBUFS, (ReadAllResult{buf, -int64_t(size)}),
                             "content size in stream exceeds upper limit ", max_size);
        }
        // Doubling is capped at the limit: from 4 bytes with a maximum of 10, the capacities are
        // 4, 8 and 10.
        size_t grown = size * 2 < max_size ? size * 2 : max_size;
        // A failed realloc leaves the old block allocated, so buf is kept until success and can
        // still be returned with its content.
        char* bigger = static_cast<char*>(realloc(buf, grown));
        if (!bigger) {
            LOG_ERROR_RETURN(ENOBUFS, (ReadAllResult{buf, -int64_t(size)}), "failed to realloc(", grown, ")");
        }
        buf = bigger;
        capacity = grown;
    }
}

}  // namespace zelkor
