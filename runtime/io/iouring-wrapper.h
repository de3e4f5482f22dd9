#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

#include "runtime/common/clock.h"

// The io_uring event engine and the asynchronous operations that run through it.
//
// One engine owns one ring of 16384 submission entries. In the master role it is what a vCPU's
// coroutines park in while they wait for a descriptor or for an operation, and what the idle
// coroutine blocks in: one submit-and-wait per idle pass submits every queued entry and reaps
// every completion, so an operation costs no system call of its own. In the cascading role it
// gathers poll readiness of many descriptors for one coroutine (CascadingEventEngine,
// runtime/io/epoll.h), its completions signalled through an eventfd.
//
// Threading: an engine belongs to the vCPU that built it; only that vCPU's coroutines submit and
// reap. MasterEventEngine::cancel_wait may be called from any OS thread. A coroutine with an
// operation in flight carries NO_STEAL, so it stays on the vCPU whose ring names its frame.
//
// Frames: every completion the kernel may still post for an operation (the operation itself, its
// linked timeout, a cancellation, a zero-copy notification) names a record in the waiting
// coroutine's frame. An operation call returns only after all of them have been reaped, whether
// it finished, timed out or was interrupted.
//
// After fork the child rebuilds the ring with the same arguments (the engine is a runtime reset
// handle); registrations and registered file slots are lost.
//
// Kernel features are probed when the engine starts (see iouring-facts.h): a kernel without the
// features or opcodes the engine relies on makes the factory fail, and runtime initialisation
// tries its next engine.

namespace zelkor {

struct IouringEngineArgs;
class MasterEventEngine;
class CascadingEventEngine;

// The master engine of the calling OS thread's vCPU; runtime initialisation installs it and
// deletes it on the same OS thread. `args.is_master` is taken as true. Null with errno and an
// ERROR line when the ring cannot be set up or the kernel lacks a required feature. Has the
// signature of runtime initialisation's registration table.
MasterEventEngine* new_iouring_event_engine(const IouringEngineArgs& args);
// A cascading engine (`args.is_master` taken as false). The caller deletes it on the same OS
// thread. Null with errno and an ERROR line on failure.
CascadingEventEngine* new_iouring_cascading_engine(const IouringEngineArgs& args);

// ---------------------------------------------------------------------------------------------
// Operations. Each runs one system call through the io_uring master engine of the calling
// coroutine's vCPU and sleeps only the calling coroutine. On a vCPU whose master engine is not
// io_uring they fail with ENOSYS (and an ERROR line) without touching any ring.
//
// Results: the completion's non-negative result (bytes, a new descriptor for open and accept, 0
// for the others), or -1 with errno:
// - the kernel's error, unchanged (EBADF, ENOENT, EAGAIN, ECONNRESET, ...);
// - ETIMEDOUT when `deadline` passed first (a deadline already passed still submits the entry
//   with a zero timeout, so a ready descriptor still succeeds);
// - EBUSY when the submission queue stays full after flushing it; nothing is queued then;
// - the code of an interruption (thread_interrupt with anything but ENXIO): the operation is
//   cancelled and the call returns once the kernel has confirmed it. A descriptor that an
//   interrupted open or accept produced anyway is closed.
//
// `flags`: the low 32 bits are the message flags of send and receive (ignored by the read and
// write calls); the high 32 bits are submission-entry flags, e.g. IOSQE_FIXED_FILE
// (IOURING_FIXED_FILE below) to name a registered file slot instead of a descriptor.
constexpr uint64_t IOURING_FIXED_FILE = uint64_t(1) << 32;

ssize_t iouring_pread(int fd, void* buf, size_t count, off_t offset, uint64_t flags = 0,
                      Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_pwrite(int fd, const void* buf, size_t count, off_t offset, uint64_t flags = 0,
                       Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset, uint64_t flags = 0,
                       Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset, uint64_t flags = 0,
                        Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_send(int fd, const void* buf, size_t len, uint64_t flags = 0, Deadline deadline = DEADLINE_NEVER);
// Returns once both the result and the kernel's notification that the buffer is free again have
// arrived; a notification that reports a copy logs WARN "iouring: send_zc fall back to copying".
ssize_t iouring_send_zc(int fd, const void* buf, size_t len, uint64_t flags = 0, Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_sendmsg(int fd, const struct msghdr* msg, uint64_t flags = 0, Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_sendmsg_zc(int fd, const struct msghdr* msg, uint64_t flags = 0, Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_recv(int fd, void* buf, size_t len, uint64_t flags = 0, Deadline deadline = DEADLINE_NEVER);
ssize_t iouring_recvmsg(int fd, struct msghdr* msg, uint64_t flags = 0, Deadline deadline = DEADLINE_NEVER);
int iouring_connect(int fd, const struct sockaddr* addr, socklen_t addrlen, Deadline deadline = DEADLINE_NEVER);
int iouring_accept(int fd, struct sockaddr* addr, socklen_t* addrlen, Deadline deadline = DEADLINE_NEVER);
int iouring_fsync(int fd);
int iouring_fdatasync(int fd);
int iouring_open(const char* path, int flags, mode_t mode);
int iouring_mkdir(const char* path, mode_t mode);
int iouring_close(int fd);

// How many times the engines of this process have called into the kernel through the ring
// (submissions, submit-and-wait; an upper bound: liburing skips the call when nothing needs it).
// For measurements: operations per kernel entry.
uint64_t iouring_kernel_entries();

// Tag of the io_uring engine (the local file adaptors select by it).
struct iouring {};

// Registered file slots. Slot n holds descriptor n. The engine registers min(10000, the soft
// descriptor limit) slots when it starts (kernel 5.5 or later); a descriptor at or above that
// count is not registered: both calls return 0 after a WARN line and the caller keeps using the
// plain descriptor.
// Whether the kernel supports them; meaningful once an io_uring engine has started.
bool iouring_register_files_enabled();
// 0, or -1 with errno: EINVAL (no support: "iouring: register_files not enabled"; negative fd),
// ENOSYS (no io_uring master engine), or the kernel's error.
int iouring_register_files(int fd);
int iouring_unregister_files(int fd);
// The number of registered file slots of the calling vCPU's io_uring master engine: descriptors
// below it occupy their slot once registered. 0 without such an engine or without support.
unsigned iouring_file_slots();

}  // namespace zelkor
