#pragma once

// HTTP/1.1 body streams: IStreams that carry one message body over a socket stream once the head
// has been sent or received. The message (message.h) installs and deletes them; none of them owns
// the socket stream, which must outlive it.
//
// Reading (read, readv; write and writev fail with ENOSYS):
// - plain: a body of known length, or one that runs until the peer closes. Bytes that arrived
//   with the head are served first, then the socket is read.
// - chunked: decodes chunked transfer coding.
// Both return 0 at the end of the body. A body that ends early (the peer closes before the
// declared length or the last chunk) fails with ECONNRESET, and malformed chunked framing fails
// with EBADMSG: a truncated body is never reported as complete. A read that fails part-way
// (a timeout, a socket error) returns the bytes it moved; that failure is then sticky: every
// later read fails with its errno and close() says the connection must be dropped, so no read
// can ever return bytes from a later offset as if they followed on.
// close() tells the owner whether the connection may carry another message: 0 when the body was
// read completely (a plain body with at most 4096 bytes left on the socket is discarded first),
// -1 when it must be dropped.
//
// Writing (write, writev; read and readv fail with ENOSYS; the timeout slots forward to the
// socket stream):
// - plain: at most the declared length; excess bytes are cut with a WARN line "data size
//   overflow" and the short count is returned. close() fails with EIO when fewer bytes than
//   declared were written, since the peer would wait for the rest.
// - chunked: every non-empty write is one chunk; close() sends the last chunk.
// - discarding: for a message that has no body whatever its headers say (an answer to HEAD, a
//   1xx, 204 or 304): writes report their count and send nothing, so that a handler writing a
//   GET's body for a HEAD request works unchanged.
//
// Deadline: a stream made with one (not DEADLINE_NEVER) sets the socket stream's timeout to
// what is left of it before each transfer, so that the whole body, not each transfer, is
// bounded; once it has passed, transfers fail with ETIMEDOUT. Without one the socket stream's
// timeout stands as it is.
//
// A stream is used by one coroutine at a time; its calls park the coroutine in the socket
// stream's waits.

#include <cstdint>

#include "runtime/common/clock.h"

class IStream;

namespace zelkor::net {
class ISocketStream;
}

namespace zelkor::net::http {

// Body size of a plain read stream that ends when the peer closes the connection.
constexpr uint64_t BODY_UNTIL_CLOSE = ~uint64_t(0);

// Bytes of line buffer a chunked read stream uses from `early` onwards.
constexpr uint64_t CHUNK_LINE_BUFFER = 4096;

// Each factory returns a new stream the caller deletes.
// `early` points at `early_count` body bytes that arrived with the head (they stay in the
// caller's buffer while the stream lives).
IStream* new_body_read_stream(ISocketStream* stream, uint64_t early_count, const char* early, uint64_t body_size,
                             Deadline deadline = DEADLINE_NEVER);
// `early` is also the start of the stream's line buffer: CHUNK_LINE_BUFFER writable bytes there,
// of which the first `early_count` (at most CHUNK_LINE_BUFFER) are the bytes that came with the
// head. Null with EINVAL when early_count is larger.
IStream* new_chunked_body_read_stream(ISocketStream* stream, uint64_t early_count, char* early,
                                      Deadline deadline = DEADLINE_NEVER);
IStream* new_body_write_stream(ISocketStream* stream, uint64_t size, Deadline deadline = DEADLINE_NEVER);
IStream* new_chunked_body_write_stream(ISocketStream* stream, Deadline deadline = DEADLINE_NEVER);
IStream* new_discarding_body_write_stream(ISocketStream* stream);

// Whether `s`, a read stream made here, is a plain body whose rest did not all come with the head:
// its close() would then drain the rest from the socket (waiting for as long as the peer holds it
// back) or drop the connection. False for a chunked stream, whose close() never receives, and for
// any other stream.
bool body_close_would_drain(IStream* s);

// Brings the deadline of `s`, a read stream made here, forward to `d` when that is earlier; later
// transfers fail with ETIMEDOUT once it has passed. Any other stream is left as it is.
void cut_body_read_deadline(IStream* s, Deadline d);

// Whether `s`, a write stream made here, has carried its whole body: the declared size written,
// or the last chunk sent. False for any other stream.
bool body_write_finished(IStream* s);

}  // namespace zelkor::net::http
