#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "runtime/common/clock.h"

struct sockaddr_un;
class IStream;

// Non-blocking socket primitives for coroutines. Each performs one system call and, when the
// kernel answers EAGAIN, parks the calling coroutine in its vCPU's master event engine until the
// descriptor is ready or the deadline passes, then calls again. EINTR is retried at once.
//
// - The deadline is absolute (runtime clock): 0 means do not wait at all (the call fails with
//   ETIMEDOUT instead of waiting), all ones means no limit.
// - Failures return -1 with the errno of the system call, ETIMEDOUT at the deadline, or the code
//   of an interrupt that woke the coroutine (EINTR from a server's stop, for example). ENOSYS when
//   a wait is needed on an OS thread that is no vCPU. The primitives log nothing.
// - Every send adds MSG_NOSIGNAL: a closed peer gives EPIPE, never SIGPIPE.
// - Two coroutines may wait on one descriptor for different interests (one reading, one writing).

namespace zelkor {
namespace net {

struct EndPoint;

// Single-call primitives. connect waits for writability and then reports the socket's own error
// (SO_ERROR), so a refused connect fails with ECONNREFUSED.
int connect(int fd, const struct sockaddr* addr, socklen_t addrlen, Deadline deadline);
// accept4 with SOCK_NONBLOCK.
int accept(int fd, struct sockaddr* addr, socklen_t* addrlen, Deadline deadline);
ssize_t read(int fd, void* buf, size_t count, Deadline deadline);
// EINVAL for fewer than one entry; one entry is a plain read.
ssize_t readv(int fd, const struct iovec* iov, int iovcnt, Deadline deadline);
ssize_t recv(int fd, void* buf, size_t count, int flags, Deadline deadline);
ssize_t recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline);
ssize_t send(int fd, const void* buf, size_t count, int flags, Deadline deadline);
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline);
// sendmsg of the vector alone, flags | MSG_NOSIGNAL.
ssize_t sendv(int fd, const struct iovec* iov, int iovcnt, int flags, Deadline deadline);
// send with MSG_NOSIGNAL.
ssize_t write(int fd, const void* buf, size_t count, Deadline deadline);
// sendv with flags 0.
ssize_t writev(int fd, const struct iovec* iov, int iovcnt, Deadline deadline);
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count, Deadline deadline);

// Whole-transfer loops: the full count, less when a call returns 0 (end of stream) or fails after
// some bytes moved (they are reported, with errno set to the failure), or -1 when the first call
// fails. The vector loops consume the caller's iovec
// entries in place; pass a copy when the array is needed afterwards.
ssize_t read_n(int fd, void* buf, size_t count, Deadline deadline);
ssize_t readv_n(int fd, struct iovec* iov, int iovcnt, Deadline deadline);
ssize_t send_n(int fd, const void* buf, size_t count, int flags, Deadline deadline);
ssize_t sendv_n(int fd, struct iovec* iov, int iovcnt, int flags, Deadline deadline);
ssize_t write_n(int fd, const void* buf, size_t count, Deadline deadline);
ssize_t writev_n(int fd, struct iovec* iov, int iovcnt, Deadline deadline);
// The kernel advances *offset.
ssize_t sendfile_n(int out_fd, int in_fd, off_t* offset, size_t count, Deadline deadline);

// Descriptor set-up. set_fd_nonblocking reports nothing; set_socket_nonblocking returns ioctl's
// result; socket_nonblocking is socket(2) with SOCK_NONBLOCK and SOCK_CLOEXEC added to `type`.
// Accepted sockets are close-on-exec too.
void set_fd_nonblocking(int fd);
int set_socket_nonblocking(int fd);
int socket_nonblocking(int family, int type, int protocol);

// Zero-copy completions. recv_errqueue reads one notification from the error queue and stores the
// upper bound of the confirmed range in *counter: 0, or -1 (EAGAIN when none is queued; an ERROR
// line for a malformed notification). wait_zerocopy_completion returns 0 once the send numbered
// `counter` is confirmed (the 32-bit counter may wrap), or -1.
int recv_errqueue(int fd, uint32_t* counter);
int wait_zerocopy_completion(int fd, uint32_t counter, Deadline deadline);
// Whether a confirmed counter `confirmed` covers send number `target`, allowing for the wrap:
// a confirmed value far above target is taken as lying behind it.
bool zerocopy_confirmed(uint32_t confirmed, uint32_t target);

// Copies `count` bytes of `in_fd` from `offset` into any stream, 64 KiB at a time, for streams
// without a descriptor of their own. The count, or -1 with an ERROR line ("failed to read fd ",
// "failed to write to stream ").
ssize_t sendfile_fallback(IStream* stream, int in_fd, off_t offset, size_t count);
// Reads and discards `count` bytes. true when all were skipped, or when the stream ended after
// some bytes; false when it ended before any byte, or when a read failed (errno from the read):
// a connection whose skip failed must not be reused.
bool skip_stream(IStream* stream, size_t count);

// Fills a Unix-domain address (always used with the length 110). length 0: `path` is
// NUL-terminated. -1 ENAMETOOLONG with an ERROR line above 107 bytes.
int fill_uds_path(struct sockaddr_un* addr, const char* path, size_t length);

// Connects to the Unix-domain socket at `addr` without blocking, logging or keeping the
// connection: 0 when the connect was taken, else its errno (ECONNREFUSED: a file nobody listens
// on; EAGAIN: a listener whose backlog is full).
int uds_connect_probe(const struct sockaddr_un& addr);

// The name queries behind ISocketName; `name_call` is ::getsockname or ::getpeername.
using name_call_t = int (*)(int, struct sockaddr*, socklen_t*);
// Other families than IPv4 and IPv6 give the default EndPoint and 0. -1 ENAMETOOLONG when the
// kernel reports more than 128 bytes.
int get_name_endpoint(int fd, name_call_t name_call, EndPoint& ep);
// Copies at most `count` bytes of the path (not NUL-terminated when it has `count` bytes or
// more). -1 ENOENT for an unnamed socket.
int get_name_path(int fd, name_call_t name_call, char* path, size_t count);

}  // namespace net
}  // namespace zelkor
