#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

// Asynchronous file I/O without blocking the OS thread: Linux native AIO (libaio) and POSIX AIO.
//
// Native AIO keeps one kernel AIO context per OS thread, built by libaio_wrapper_init (runtime
// initialisation does it for INIT_IO_LIBAIO). The kernel signals every completion to an eventfd;
// a collector coroutine on the thread's vCPU waits for it in the master engine, reaps the
// completions in batches and wakes the issuers. The issuers and the collector are coroutines of
// one vCPU and share the context without locks; an issuer carries NO_STEAL while its request is
// in flight. After fork the child rebuilds the eventfd and the kernel context (a reset handle) and
// keeps the collector.
//
// POSIX AIO needs no set-up: the C library runs each request on a thread of its own and its
// notification thread wakes the issuing coroutine.
//
// Both families keep the request record in the issuer's frame. A call returns only after the
// request's completion has arrived: an interruption of the issuer (thread_interrupt with anything
// but ENXIO) cancels the request once, waits for its completion, and then fails with the
// interruption's code.
//
// Results: the bytes transferred (0 for the flushes), or -1 with errno: the kernel's error for the
// request, the interruption's code, ENOSYS when native AIO is not set up on the calling OS thread.
// Direct I/O (O_DIRECT) rules apply as the descriptor was opened: a misaligned transfer fails
// with the kernel's EINVAL.

namespace zelkor {

// Builds the calling OS thread's native AIO context of depth min(depth, 2048) and starts its
// collector on the thread's vCPU. 0 (also when the context exists already: the first is kept);
// -1 with errno: EINVAL (depth < 1), ENOSYS (no vCPU, or a vCPU without an event engine to wait
// in), or the error of eventfd / io_setup.
int libaio_wrapper_init(int depth);
// Waits for the thread's requests in flight, stops the collector (within a few milliseconds)
// and releases the context. 0; does nothing without a context.
int libaio_wrapper_fini();
// The depth of the calling thread's context, 0 without one.
int libaio_wrapper_depth();
// libaio_wrapper_init with the options' libaio_queue_depth, in the form of runtime
// initialisation's registration table (register_io_service(INIT_IO_LIBAIO, ...)).
struct ZelkorOptions;
int libaio_service_init(const ZelkorOptions& options);

ssize_t libaio_pread(int fd, void* buf, size_t count, off_t offset);
ssize_t libaio_pwrite(int fd, const void* buf, size_t count, off_t offset);
ssize_t libaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset);
ssize_t libaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);

// Tag of the native AIO engine (the local file adaptors select by it).
struct libaio {};

// POSIX AIO; also the tag of that engine.
struct posixaio {
    static ssize_t pread(int fd, void* buf, size_t count, off_t offset);
    static ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
    // One request per entry, in order; a piece shorter than its entry ends the transfer, and the
    // total is returned. A failed piece fails the call with its errno.
    static ssize_t preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset);
    static ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);
    static int fsync(int fd);      // aio_fsync with O_SYNC
    static int fdatasync(int fd);  // aio_fsync with O_DSYNC
};

}  // namespace zelkor
