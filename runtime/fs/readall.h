#pragma once

#include <cstddef>
#include <cstdint>

class IStream;

namespace zelkor {

// The result of readall. `buf` comes from malloc and belongs to the caller, who frees it
// whenever it is not null, also on failure. Success is a non-null `buf` with a size of 0 or
// more; failure a negative size, or a null `buf` when nothing was read.
struct ReadAllResult {
    void* buf;
    // Bytes read on success. On failure minus the bytes read so far (which `buf` still holds),
    // or 0 with a null `buf` when nothing could be allocated or read.
    int64_t size;
};

// Reads `stream` to its end into one heap buffer that starts at `initial_size` bytes and doubles
// up to `max_size`. The content must be shorter than `max_size`: a stream that fills the buffer
// at the limit fails with ENOBUFS even if it would have ended there. Allocation failures also
// set ENOBUFS; a read failure keeps the stream's errno. Each failure writes one ERROR line.
// May block the coroutine as the stream's read does.
ReadAllResult readall(IStream* stream, size_t max_size, size_t initial_size);

}  // namespace zelkor
