/*
 * Socket I/O for coroutines: each primitive makes the system call first and parks the coroutine in
 * its vCPU's event engine only when the kernel says the call would block. Descriptors are
 * therefore expected to be non-blocking, or the call itself holds up the whole OS thread. The
 * single-call primitives share one retry loop, and the whole-transfer variants repeat a primitive
 * until the count is met, the stream ends or an error comes. Failures are reported as -1 with
 * errno, except where a loop has already moved bytes. The rest waits for zero-copy completions,
 * copies or skips stream data and converts socket names.
 */
#include "runtime/net/basic_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/stream.h"
#include "runtime/net/socket.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {
namespace net {

namespace {

// Parks CURRENT until fd is ready for `interest`. errno is read through the runtime's accessor
// throughout this file: a wait may resume the coroutine after a switch, and the compiler must not
// reuse an errno address computed before it.
int wait_fd(int fd, uint32_t interest, Deadline deadline) {
    // Deadline 0 means try once: the caller has already made its system call, so a call that would
    // block ends here with ETIMEDOUT and without a switch.
    if (deadline == 0) {
        set_errno(ETIMEDOUT);
        return -1;
    }
    // Reached only when a call would block, so a plain OS thread can use the primitives as long as
    // the kernel can serve them at once; otherwise it gets ENOSYS.
    vcpu* v = current_vcpu();
    if (!v) {
        set_errno(ENOSYS);
        return -1;
    }
    return v->master->wait_for_fd(fd, interest, deadline);
}

// The retry skeleton of every single-call primitive.
template <typename Call>
ssize_t do_io(int fd, uint32_t interest, Deadline deadline, Call call) {
    // Readiness is only a hint, since another reader may take the data first, so the call is
    // repeated after each wait and may park again. Each wait gets the same deadline, so repeated
    // wake-ups do not extend it.
    for (;;) {
        ssize_t r = call();
        if (r >= 0) return r;
        int e = get_errno();
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return -1;
        if (wait_fd(fd, interest, deadline) != 0) return -1;
    }
}

// The loop skeleton of the buffer loops: `call(p, n)` moves at most n bytes at p.
template <typename Call>
ssize_t do_io_n(const void* buf, size_t count, Call call) {
    auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    // A result of 0 ends the loop without an error, so the caller must compare the result with
    // count: for 10 bytes, reads of 4 and then 0 return 4. A count of 0 returns 0 without any
    // call.
    while (done < count) {
        ssize_t r = call(p + done, count - done);
        // Bytes moved are reported, never dropped: a caller that reads on would otherwise take
        // later bytes for the ones it missed.
        if (r < 0) return done > 0 ? ssize_t(done) : -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

// The loop skeleton of the vector loops, consuming the caller's entries.
template <typename Call>
ssize_t do_iov_n(struct iovec* iov, int iovcnt, Call call) {
    if (iovcnt < 0) {
        set_errno(EINVAL);
        return -1;
    }
    iovector_view v(iov, iovcnt);
    // The total is taken once, before entries are consumed, and decides when the loop ends. With
    // entries of 4 and 6 bytes and a first transfer of 5, remaining falls from 10 to 5 and the
    // next call starts one byte into the second entry.
    uint64_t remaining = v.sum();
    uint64_t done = 0;
    while (remaining > 0) {
        // Entries consumed to zero length stay at the front until the next extract: skip them,
        // so that a one-entry read is never asked for 0 bytes.
        while (v.iovcnt > 0 && v.iov->iov_len == 0) {
            v.iov++;
            v.iovcnt--;
        }
        ssize_t r = call(v.iov, v.iovcnt);
        if (r < 0) return done > 0 ? ssize_t(done) : -1;
        if (r == 0) break;
        v.extract_front(uint64_t(r));
        done += uint64_t(r);
        // Clamped because the counter is unsigned: a result above remaining would wrap it and keep
        // the loop running.
        remaining -= std::min<uint64_t>(remaining, uint64_t(r));
    }
    return ssize_t(done);
}

}  // namespace

int connect(int fd, const struct sockaddr* addr, socklen_t addrlen, Deadline deadline) {
    bool interrupted = false;
    for (;;) {
        if (::connect(fd, addr, addrlen) == 0) return 0;
        int e = get_errno();
        if (e == EINTR) {
            interrupted = true;
            continue;
        }
        // After an interrupted attempt the kernel keeps connecting; calling again reports that the
        // attempt is under way rather than starting a new one.
        bool in_progress = e == EINPROGRESS || (interrupted && (e == EADDRINUSE || e == EALREADY));
        if (!in_progress) return -1;
        break;
    }
    // Writability only tells that the attempt has ended, not how; SO_ERROR below holds the
    // outcome, 0 or the errno of the failed connect. On a timeout the descriptor stays open and is
    // the caller's to close.
    if (wait_fd(fd, EVENT_WRITE, deadline) != 0) return -1;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err == 0) return 0;
    set_errno(err);
    return -1;
}

// The accepted socket becomes non-blocking and close-on-exec in the same call, so it can go
// straight to the other primitives and no concurrent fork and exec can inherit it in between.
int accept(int fd, struct sockaddr* addr, socklen_t* addrlen, Deadline deadline) {
    return int(do_io(fd, EVENT_READ, deadline,
                     [&] { return ssize_t(::accept4(fd, addr, addrlen, SOCK_NONBLOCK | SOCK_CLOEXEC)); }));
}

ssize_t read(int fd, void* buf, size_t count, Deadline deadline) {
    return do_io(fd, EVENT_READ, deadline, [&] { return ::read(fd, buf, count); });
}

ssize_t readv(int fd, const struct iovec* iov, int iovcnt, Deadline deadline) {
    // A count of 0 is refused as well, with EINVAL. The readv_n loop does not run into this, as it
    // calls only while bytes remain.
    if (iovcnt < 1) {
        set_errno(EINVAL);
        return -1;
    }
    if (iovcnt == 1) return read(fd, iov[0].iov_base, iov[0].iov_len, deadline);
    return do_io(fd, EVENT_READ, deadline, [&] { return ::readv(fd, iov, iovcnt); });
}

ssize_t recv(int fd, void* buf, size_t count, int flags, Deadline deadline) {
    return do_io(fd, EVENT_READ, deadline, [&] { return ::recv(fd, buf, count, flags); });
}

ssize_t recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline) {
    return do_io(fd, EVENT_READ, deadline, [&] { return ::recvmsg(fd, msg, flags); });
}

ssize_t send(int fd, const void* buf, size_t count, int flags, Deadline deadline) {
    return do_io(fd, EVENT_WRITE, deadline, [&] { return ::send(fd, buf, count, flags); });
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) {
    return do_io(fd, EVENT_WRITE, deadline, [&] { return ::sendmsg(fd, msg, flags); });
}

// Goes through sendmsg because writev takes no flags: MSG_NOSIGNAL turns a write to a closed peer
// into EPIPE instead of a SIGPIPE that could end the process. The const_cast is sound since
// sendmsg does not modify the entries.
ssize_t sendv(int fd, const struct iovec* iov, int iovcnt, int flags, Deadline deadline) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = size_t(iovcnt);
    return sendmsg(fd, &msg, flags | MSG_NOSIGNAL, deadline);
}

// Implemented with send for the sake of MSG_NOSIGNAL, so fd must be a socket; a pipe or a file
// fails with ENOTSOCK.
ssize_t write(int fd, const void* buf, size_t count, Deadline deadline) {
    return send(fd, buf, count, MSG_NOSIGNAL, deadline);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt, Deadline deadline) {
    return sendv(fd, iov, iovcnt, 0, deadline);
}

// Only out_fd is waited for, so in_fd should be a source that does not report EAGAIN, such as a
// regular file.
ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count, Deadline deadline) {
    return do_io(out_fd, EVENT_WRITE, deadline, [&] { return ::sendfile(out_fd, in_fd, offset, count); });
}

ssize_t read_n(int fd, void* buf, size_t count, Deadline deadline) {
    return do_io_n(buf, count, [&](const char* p, size_t n) { return read(fd, const_cast<char*>(p), n, deadline); });
}

// The caller's iovec array is consumed on the way: its bases and lengths are changed afterwards,
// so it cannot be reused for another transfer without being refilled.
ssize_t readv_n(int fd, struct iovec* iov, int iovcnt, Deadline deadline) {
    return do_iov_n(iov, iovcnt, [&](struct iovec* v, int n) { return readv(fd, v, n, deadline); });
}

// Flags are passed unchanged; unlike sendv_n, this does not add MSG_NOSIGNAL, which write_n
// supplies itself.
ssize_t send_n(int fd, const void* buf, size_t count, int flags, Deadline deadline) {
    return do_io_n(buf, count, [&](const char* p, size_t n) { return send(fd, p, n, flags, deadline); });
}

ssize_t sendv_n(int fd, struct iovec* iov, int iovcnt, int flags, Deadline deadline) {
    return do_iov_n(iov, iovcnt, [&](struct iovec* v, int n) { return sendv(fd, v, n, flags, deadline); });
}

ssize_t write_n(int fd, const void* buf, size_t count, Deadline deadline) {
    return send_n(fd, buf, count, MSG_NOSIGNAL, deadline);
}

ssize_t writev_n(int fd, struct iovec* iov, int iovcnt, Deadline deadline) {
    return sendv_n(fd, iov, iovcnt, 0, deadline);
}

ssize_t sendfile_n(int out_fd, int in_fd, off_t* offset, size_t count, Deadline deadline) {
    size_t done = 0;
    while (done < count) {
        // The offset is not advanced here because the kernel does it: through the pointer, or in
        // in_fd's own file position when offset is null.
        ssize_t r = sendfile(out_fd, in_fd, offset, count - done, deadline);
        if (r < 0) return done > 0 ? ssize_t(done) : -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

void set_fd_nonblocking(int fd) {
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear others such as O_APPEND.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int set_socket_nonblocking(int fd) {
    int on = 1;
    return ::ioctl(fd, FIONBIO, &on);
}

int socket_nonblocking(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

// ---------------------------------------------------------------------------------------------
// Zero-copy completions

int recv_errqueue(int fd, uint32_t* counter) {
    alignas(struct cmsghdr) char control[128];
    struct msghdr msg = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // Reading the error queue never blocks, whatever the socket's mode: an empty queue gives
    // EAGAIN, which wait_zerocopy_completion relies on. No data buffer is supplied, since the
    // notification is in the control message.
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE) < 0) return -1;
    struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (msg.msg_controllen < 16 || !cm) LOG_ERRNO_RETURN(-1, "Fail to get control message header");
    auto* ee = reinterpret_cast<struct sock_extended_err*>(CMSG_DATA(cm));
    if (ee->ee_origin != SO_EE_ORIGIN_ZEROCOPY) LOG_ERROR_RETURN(EPROTO, -1, "wrong origin");
    if (ee->ee_errno != 0) LOG_ERROR_RETURN(EPROTO, -1, "wrong error code ", ee->ee_errno);
    // The kernel copied the data after all; the send is still complete, so this is only logged.
    // One notification can cover a range of sends, and ee_data is the last of them.
    if (ee->ee_code & SO_EE_CODE_ZEROCOPY_COPIED) LOG_DEBUG("deferred copy occurs, might harm performance");
    *counter = ee->ee_data;
    return 0;
}

bool zerocopy_confirmed(uint32_t c, uint32_t target) {
    if (c < target) return false;
    // Send counters are 32 bits and wrap. With target 1 and c 0xFFFFFFFF the difference is
    // 0xFFFFFFFE, so c is taken as a counter from before the wrap and does not confirm; with
    // target 5 and c 9 the difference is 4 and it does.
    if (c > target && (c & 0x80000000u) && c - target >= 0x80000002u) return false;
    return true;
}

int wait_zerocopy_completion(int fd, uint32_t counter, Deadline deadline) {
    for (;;) {
        uint32_t c;
        if (recv_errqueue(fd, &c) == 0) {
            if (zerocopy_confirmed(c, counter)) return 0;
            // An older notification is dropped and the queue read again at once, so the coroutine
            // parks only when it is empty. Notifications read here are gone for any other waiter
            // on the same socket.
            continue;
        }
        int e = get_errno();
        if (e == EINTR) continue;
        if (e != EAGAIN) return -1;
        // Pending error-queue entries are signalled as an error condition, not as readability,
        // hence EVENT_ERROR.
        if (wait_fd(fd, EVENT_ERROR, deadline) != 0) return -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Stream helpers

ssize_t sendfile_fallback(IStream* stream, int in_fd, off_t offset, size_t count) {
    constexpr size_t PIECE = 64 * 1024;
    // Takes 64 KiB of the calling coroutine's stack, which must have room for it.
    char buf[PIECE];
    size_t done = 0;
    while (done < count) {
        // For 150000 bytes the pieces are 65536, 65536 and 18928. A failure returns -1 even when
        // earlier pieces have reached the stream, unlike the whole-transfer loops above.
        size_t piece = std::min(count - done, PIECE);
        ssize_t r;
        do {
            // The explicit offset leaves in_fd's file position alone, so other users of the
            // descriptor are not disturbed.
            r = ::pread(in_fd, buf, piece, offset);
        } while (r < 0 && get_errno() == EINTR);
        if (r != ssize_t(piece)) {
            // A short read of a file means it ended before `count` bytes.
            if (r >= 0) set_errno(EIO);
            LOG_ERRNO_RETURN(-1, "failed to read fd ", in_fd, ' ', ERRNO());
        }
        ssize_t w = stream->write(buf, piece);
        if (w != ssize_t(piece)) {
            // A short whole-transfer write means the peer ended the stream.
            if (w >= 0) set_errno(EPIPE);
            LOG_ERRNO_RETURN(-1, "failed to write to stream ", static_cast<const void*>(stream), ' ', ERRNO());
        }
        offset += off_t(piece);
        done += piece;
    }
    return ssize_t(done);
}

namespace {
// Shared by every skip: its contents are never read, so concurrent writers do no harm.
char g_skip_scratch[1024];
}  // namespace

bool skip_stream(IStream* stream, size_t count) {
    size_t skipped = 0;
    while (skipped < count) {
        // Never asks for more than is left to skip, so the bytes after them stay in the stream for
        // the next reader.
        size_t piece = std::min(count - skipped, sizeof(g_skip_scratch));
        ssize_t r = stream->read(g_skip_scratch, piece);
        if (r < 0) return false;
        if (r == 0) return skipped > 0;
        skipped += size_t(r);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Names

int fill_uds_path(struct sockaddr_un* addr, const char* path, size_t length) {
    constexpr size_t MAX_PATH_LEN = sizeof(addr->sun_path) - 1;
    static_assert(MAX_PATH_LEN == 107);
    // A length of 0 stands for a NUL-terminated path; any other length is taken as given and path
    // needs no terminator.
    if (length == 0) length = strlen(path);
    if (length > MAX_PATH_LEN) {
        LOG_ERROR_RETURN(ENAMETOOLONG, -1, "pathname is too long (", length, ">", MAX_PATH_LEN, ")");
    }
    // Clears the tail too, because callers such as uds_connect_probe pass the whole structure to
    // the kernel.
    memset(addr, 0, sizeof(*addr));
    memcpy(addr->sun_path, path, length);
    addr->sun_path[length] = '\0';
    addr->sun_family = AF_UNIX;
    return 0;
}

// Returns the errno itself rather than -1: 0 when a listener took the connection, ECONNREFUSED
// when the socket file exists but nobody listens. Being non-blocking, it does not wait on a full
// backlog.
int uds_connect_probe(const struct sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return get_errno();
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // Saved before close, which may overwrite errno.
    int e = r == 0 ? 0 : get_errno();
    ::close(fd);
    return e;
}

int get_name_endpoint(int fd, name_call_t name_call, EndPoint& ep) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (name_call(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    // The kernel reports the full length of the name even when it had to cut it to the buffer, so
    // a larger len means truncation.
    if (len > sizeof(ss)) {
        set_errno(ENAMETOOLONG);
        return -1;
    }
    // A Unix-domain name may be shorter than the family field's end; read nothing beyond `len`.
    if (len < sizeof(sa_family_t)) {
        ep = EndPoint();
        return 0;
    }
    ep = sockaddr_to_endpoint(reinterpret_cast<sockaddr*>(&ss));
    return 0;
}

int get_name_path(int fd, name_call_t name_call, char* path, size_t count) {
    struct sockaddr_un un;
    socklen_t len = sizeof(un);
    if (name_call(fd, reinterpret_cast<sockaddr*>(&un), &len) != 0) return -1;
    // The family field takes 2 bytes, so a length below 3 holds no path byte: the socket is
    // unnamed.
    if (len < 3) {
        set_errno(ENOENT);
        return -1;
    }
    if (len > sizeof(un)) {
        set_errno(ENAMETOOLONG);
        return -1;
    }
    // A 108-byte path fills sun_path without a NUL; never read beyond what the kernel reported.
    size_t plen = strnlen(un.sun_path, len - offsetof(struct sockaddr_un, sun_path));
    // A longer path is cut to count without an error, and the NUL is added only if there is room:
    // a 10-byte path in a 10-byte buffer is left unterminated.
    size_t n = std::min(plen, count);
    memcpy(path, un.sun_path, n);
    if (n < count) path[n] = '\0';
    return 0;
}

}  // namespace net
}  // namespace zelkor
