#pragma once

#include <cstdint>

#include "runtime/net/kernel_socket.h"

// Variants of the kernel sockets (kernel_socket.h) that replace only their system-call layer, so
// that the loops, deadlines, option handling, connect sequence and accept loop stay the kernel
// sockets' own. Made by the factories in socket.h; declared here for the tests and for code that
// must tell them apart.
//
// - Edge-triggered: readiness comes from a per-OS-thread epoll instance in edge-triggered mode,
//   served by a poller coroutine (et_poller_init), instead of the vCPU's master engine. Works only
//   on an OS thread whose runtime runs that poller (INIT_IO_SOCKET_EDGE_TRIGGER); objects belong
//   to the poller of the OS thread that made them.
// - io_uring: every send, receive, connect and accept is an io_uring operation of the vCPU's
//   master engine (runtime/io/iouring-wrapper.h), which must be io_uring. The fixed-file form also
//   registers each stream's descriptor in the engine's file table, while the descriptor fits in
//   it, and then names the slot instead of the descriptor.
// - Zero-copy: sends use MSG_ZEROCOPY and return only once the kernel no longer needs the
//   caller's buffer, so the buffer may be reused at once.
// - SMC: sockets of the AF_SMC family instead of TCP (where the kernel has it; elsewhere connect
//   and bind fail with EAFNOSUPPORT).
//
// Threading and failures are those of the kernel sockets.

namespace zelkor {
namespace net {

// ---------------------------------------------------------------------------------------------
// Edge-triggered

// The coroutines waiting on one socket, one per kind of readiness; null when nobody waits. A
// second waiter of the same kind replaces the first.
struct NotifyContext {
    thread* reader = nullptr;
    thread* writer = nullptr;
    thread* error_waiter = nullptr;
};

// Starts the calling OS thread's poller: an epoll descriptor and an event loop on the calling
// vCPU that wakes the waiters of every ready socket. The descriptor, or -1 with errno when it
// cannot be made (the loop is started either way; et_poller_fini undoes both).
int et_poller_init();
// Stops the loop and closes the descriptor. 0.
int et_poller_fini();
// Whether the calling OS thread's poller runs.
bool et_poller_running();

// Parks the calling coroutine in `ctx`'s slot for `interest` (EVENT_READ, EVENT_WRITE or
// EVENT_ERROR) for up to `timeout_us` (all ones: no limit; 0: only yields). 0 when the poller
// reported readiness; -1 with ETIMEDOUT at the end of the timeout, or with the code of another
// interruption (DEBUG "failed when wait for events: ").
int wait_for_state(NotifyContext* ctx, uint32_t interest, uint64_t timeout_us);

class ETKernelSocketStream final : public KernelSocketStream, public NotifyContext {
public:
    // Registers fd (when 0 or above) in the calling OS thread's poller.
    explicit ETKernelSocketStream(int fd);
    ~ETKernelSocketStream() override;
    int close() override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;
    ssize_t do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) override;
    ssize_t do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) override;
    ssize_t do_recv(int fd, void* buf, size_t count, int flags, Deadline deadline) override;
    ssize_t do_recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline) override;
};

class ETKernelSocketClient final : public KernelSocketClient {
public:
    KernelSocketStream* make_stream(int family) override;
};

class ETKernelSocketServer final : public KernelSocketServer, public NotifyContext {
public:
    ETKernelSocketServer() : KernelSocketServer(false) {}
    ~ETKernelSocketServer() override;
    int bind(const EndPoint& ep) override;
    int bind(const char* path, size_t count = 0) override;
    KernelSocketStream* make_stream(int fd) override;
    int accept_fd(struct sockaddr* addr, socklen_t* addrlen) override;
};

// ---------------------------------------------------------------------------------------------
// io_uring

class IouringSocketStream : public KernelSocketStream {
public:
    explicit IouringSocketStream(int fd) : KernelSocketStream(fd) {}
    // Through the ring as well, 64 KiB at a time: the descriptor is blocking, and a sendfile(2) on
    // it would stall the whole vCPU, the coroutine that drains the peer included.
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;
    ssize_t do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) override;
    ssize_t do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) override;
    ssize_t do_recv(int fd, void* buf, size_t count, int flags, Deadline deadline) override;
    ssize_t do_recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline) override;

protected:
    // Submission-entry flags added to every data operation (the fixed-file flag, or none).
    virtual uint64_t entry_flags() const { return 0; }
};

class IouringSocketClient : public KernelSocketClient {
public:
    KernelSocketStream* make_stream(int family) override;
    int connect_fd(int fd, const struct sockaddr* addr, socklen_t addrlen) override;
};

class IouringSocketServer : public KernelSocketServer {
public:
    IouringSocketServer() : KernelSocketServer(false) {}
    KernelSocketStream* make_stream(int fd) override;
    int accept_fd(struct sockaddr* addr, socklen_t* addrlen) override;
};

// Occupies the file slot of its descriptor from creation to close or destruction. A descriptor
// beyond the engine's slots (or one the kernel refused) is used as it is: `registered` says which.
class IouringFixedFileSocketStream final : public IouringSocketStream {
public:
    explicit IouringFixedFileSocketStream(int fd);
    ~IouringFixedFileSocketStream() override;
    // A registered slot holds its own reference to the socket: it is released before the
    // descriptor is closed, or the peer would never see the end of the stream.
    int close() override;
    bool registered() const { return registered_; }

protected:
    uint64_t entry_flags() const override;

private:
    void unregister();
    bool registered_ = false;
};

class IouringFixedFileSocketClient final : public IouringSocketClient {
public:
    KernelSocketStream* make_stream(int family) override;
};

class IouringFixedFileSocketServer final : public IouringSocketServer {
public:
    KernelSocketStream* make_stream(int fd) override;
};

// ---------------------------------------------------------------------------------------------
// Zero-copy

class ZeroCopySocketStream final : public KernelSocketStream {
public:
    // Turns SO_ZEROCOPY on. A socket that refuses it (a Unix-domain socket, say) sends by plain
    // copy: the kernel would never confirm a zero-copy send on it.
    explicit ZeroCopySocketStream(int fd);
    ssize_t do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) override;
    ssize_t do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) override;
    // The number of zero-copy sends issued, as the kernel numbers them (wraps at 2^32).
    uint32_t send_counter() const { return counter_; }
    bool zerocopy() const { return zerocopy_; }

private:
    uint32_t counter_ = 0;
    bool zerocopy_ = false;
};

class ZeroCopySocketClient final : public KernelSocketClient {
public:
    KernelSocketStream* make_stream(int family) override;
};

class ZeroCopySocketServer final : public KernelSocketServer {
public:
    ZeroCopySocketServer() : KernelSocketServer(false) {}
    // Whether the kernel offers zero-copy send: 0, or -1 with ERROR "zerocopy not available".
    int init();
    KernelSocketStream* make_stream(int fd) override;
};

// ---------------------------------------------------------------------------------------------
// SMC

// The SMC protocol for connections of `family`: 1 (SMC over IPv6) for AF_INET6, else 0.
int smc_protocol(int family);

class SMCSocketClient final : public KernelSocketClient {
public:
    KernelSocketStream* make_stream(int family) override;
};

class SMCSocketServer final : public KernelSocketServer {
public:
    SMCSocketServer() : KernelSocketServer(false) {}
    // Creates the listening socket when none exists, without applying the recorded options.
    int bind(const EndPoint& ep) override;
    // -1 ENOSYS: SMC has no Unix-domain form.
    int bind(const char* path, size_t count = 0) override;
};

}  // namespace net
}  // namespace zelkor
