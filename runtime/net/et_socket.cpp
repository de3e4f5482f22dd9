// Edge-triggered kernel sockets: readiness through a per-OS-thread epoll instance in
// edge-triggered mode, served by a poller coroutine, instead of the vCPU's master engine.
//
// Because the registration is edge-triggered, an edge is reported once: every operation first
// makes its system call and waits only after the kernel answered EAGAIN, then calls again. A wake
// that comes with nobody waiting is dropped, which is harmless for the same reason.

#include <errno.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/socket_variants.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {
namespace net {

namespace {

constexpr int MAX_EVENTS = 1024;
constexpr uint64_t POLL_SLICE_US = 1000;
constexpr uint64_t NO_LIMIT = ~uint64_t(0);

// Owned by one OS thread: its poller.
struct PollerState {
    int epfd = 0;  // 0: not running
    EventLoop* loop = nullptr;
};
thread_local PollerState t_poller;

int et_poller_wait(void* ctx, EventLoop*) {
    auto* st = static_cast<PollerState*>(ctx);
    vcpu* v = current_vcpu();
    if (!v) return -1;
    if (v->master->wait_for_fd(st->epfd, EVENT_READ, deadline_after(POLL_SLICE_US)) == 0) return 1;
    return get_errno() == ETIMEDOUT ? 0 : -1;
}

// The poller runs on the waiters' vCPU, so a waiter it finds registered is asleep in its wait or
// was just woken from it (by its deadline: the edge then counts; otherwise it is dropped).
void wake(thread* th) {
    if (th) thread_wake_sleep(th, ENXIO);
}

int et_poller_on_event(void* ctx, EventLoop*) {
    auto* st = static_cast<PollerState*>(ctx);
    struct epoll_event events[MAX_EVENTS];
    int n = ::epoll_wait(st->epfd, events, MAX_EVENTS, 0);
    for (int i = 0; i < n; i++) {
        auto* nc = static_cast<NotifyContext*>(events[i].data.ptr);
        uint32_t e = events[i].events;
        if (e & (EPOLLIN | EPOLLRDHUP)) wake(nc->reader);
        if (e & EPOLLOUT) wake(nc->writer);
        if (e & EPOLLERR) wake(nc->error_waiter);
    }
    return 0;
}

// The results are ignored: an object made on a thread without a poller simply waits to its
// timeout (the factories refuse to make one there).
void poller_add(int fd, NotifyContext* ctx) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = ctx;
    ::epoll_ctl(t_poller.epfd, EPOLL_CTL_ADD, fd, &ev);
}

void poller_del(int fd) {
    ErrnoSaver keep;
    struct epoll_event ev = {};
    ::epoll_ctl(t_poller.epfd, EPOLL_CTL_DEL, fd, &ev);
}

// The time left until `deadline`: all ones for none, 0 once it has passed.
uint64_t remaining(Deadline deadline) {
    if (deadline == DEADLINE_NEVER) return NO_LIMIT;
    uint64_t now = now_us();
    return deadline > now ? deadline - now : 0;
}

// One system call, repeated on EINTR, waiting for `interest` through the stream's context on
// EAGAIN. `call` returns the system call's result.
template <typename Call>
ssize_t with_retry(NotifyContext* ctx, uint32_t interest, Deadline deadline, Call call) {
    for (;;) {
        ssize_t r = call();
        if (r >= 0) return r;
        int e = get_errno();
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EINPROGRESS) return -1;
        if (wait_for_state(ctx, interest, remaining(deadline)) != 0) return -1;
    }
}

int service_init(const ZelkorOptions&) {
    if (et_poller_init() >= 0) return 0;
    ErrnoSaver keep;
    et_poller_fini();
    return -1;
}

// Runtime initialisation starts the poller for INIT_IO_SOCKET_EDGE_TRIGGER once this file is
// linked in.
[[maybe_unused]] const bool registered = [] {
    register_io_service(INIT_IO_SOCKET_EDGE_TRIGGER, InitService{&service_init, &et_poller_fini});
    return true;
}();

}  // namespace

int et_poller_init() {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    int e = get_errno();
    if (fd < 0) LOG_ERROR("failed to create the edge-triggered poller's epoll descriptor ", ERRNO(e));
    t_poller.epfd = fd;
    t_poller.loop = new_event_loop(EventLoopCallback(&t_poller, &et_poller_wait),
                                   EventLoopCallback(&t_poller, &et_poller_on_event));
    if (t_poller.loop) t_poller.loop->async_run();
    set_errno(e);
    return fd;
}

int et_poller_fini() {
    if (t_poller.loop) t_poller.loop->stop();
    if (t_poller.epfd > 0) ::close(t_poller.epfd);
    t_poller.epfd = 0;
    delete t_poller.loop;
    t_poller.loop = nullptr;
    return 0;
}

bool et_poller_running() { return t_poller.epfd > 0 && t_poller.loop; }

int wait_for_state(NotifyContext* ctx, uint32_t interest, uint64_t timeout_us) {
    thread** slot = interest == EVENT_READ ? &ctx->reader : interest == EVENT_WRITE ? &ctx->writer : &ctx->error_waiter;
    *slot = current_thread();
    Deadline deadline = timeout_us == 0 ? Deadline(0) : deadline_after(timeout_us);
    int r = thread_usleep(deadline);
    int e = get_errno();
    *slot = nullptr;
    if (r == 0) {
        set_errno(ETIMEDOUT);
        return -1;
    }
    if (e == ENXIO) return 0;
    LOG_DEBUG("failed when wait for events: ", ERRNO(e));
    set_errno(e);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Stream

ETKernelSocketStream::ETKernelSocketStream(int fd) : KernelSocketStream(fd) {
    if (fd >= 0) poller_add(fd, this);
}

ETKernelSocketStream::~ETKernelSocketStream() {
    if (fd >= 0) poller_del(fd);
}

int ETKernelSocketStream::close() {
    if (fd >= 0) poller_del(fd);
    return KernelSocketStream::close();
}

ssize_t ETKernelSocketStream::do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) {
    return with_retry(this, EVENT_WRITE, deadline, [&] { return ::send(fd, buf, count, flags | MSG_NOSIGNAL); });
}

ssize_t ETKernelSocketStream::do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) {
    return with_retry(this, EVENT_WRITE, deadline, [&] { return ::sendmsg(fd, msg, flags | MSG_NOSIGNAL); });
}

// The receive flags are applied: MSG_PEEK must leave the bytes in place.
ssize_t ETKernelSocketStream::do_recv(int fd, void* buf, size_t count, int flags, Deadline deadline) {
    return with_retry(this, EVENT_READ, deadline, [&] { return ::recv(fd, buf, count, flags); });
}

ssize_t ETKernelSocketStream::do_recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline) {
    return with_retry(this, EVENT_READ, deadline, [&] { return ::recvmsg(fd, msg, flags); });
}

// Each wait gets the stream's whole timeout: a file transfer is bounded per stall, not as a whole.
ssize_t ETKernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    size_t total = 0;
    while (total < count) {
        ssize_t r = ::sendfile(fd, in_fd, &offset, count - total);
        if (r < 0) {
            int e = get_errno();
            if (e == EINTR) continue;
            if (e != EAGAIN && e != EINPROGRESS) return -1;
            if (wait_for_state(this, EVENT_WRITE, m_timeout) != 0) return -1;
            continue;
        }
        if (r == 0) break;
        total += size_t(r);
    }
    return ssize_t(total);
}

// ---------------------------------------------------------------------------------------------
// Client and server

KernelSocketStream* ETKernelSocketClient::make_stream(int family) {
    int fd = net::socket(family, 0, true, family != AF_UNIX);
    if (fd < 0) return nullptr;
    return new ETKernelSocketStream(fd);
}

ETKernelSocketServer::~ETKernelSocketServer() {
    // The accept loop is stopped first: it may be parked in this object's context.
    stop_loop();
    if (m_listen_fd >= 0) poller_del(m_listen_fd);
}

int ETKernelSocketServer::bind(const EndPoint& ep) {
    bool had = m_listen_fd >= 0;
    int r = KernelSocketServer::bind(ep);
    if (!had && m_listen_fd >= 0) poller_add(m_listen_fd, this);
    return r;
}

int ETKernelSocketServer::bind(const char* path, size_t count) {
    bool had = m_listen_fd >= 0;
    int r = KernelSocketServer::bind(path, count);
    if (!had && m_listen_fd >= 0) poller_add(m_listen_fd, this);
    return r;
}

KernelSocketStream* ETKernelSocketServer::make_stream(int fd) { return new ETKernelSocketStream(fd); }

int ETKernelSocketServer::accept_fd(struct sockaddr* addr, socklen_t* addrlen) {
    for (;;) {
        int fd = ::accept4(m_listen_fd, addr, addrlen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        int e = get_errno();
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EINPROGRESS) return -1;
        if (wait_for_state(this, EVENT_READ, NO_LIMIT) != 0) return -1;
    }
}

namespace {

bool poller_ready() {
    if (et_poller_running()) return true;
    LOG_ERROR("edge-triggered sockets need the poller of INIT_IO_SOCKET_EDGE_TRIGGER on this thread");
    set_errno(ENOSYS);
    return false;
}

}  // namespace

ISocketClient* new_et_tcp_socket_client() { return poller_ready() ? new ETKernelSocketClient() : nullptr; }

ISocketServer* new_et_tcp_socket_server() { return poller_ready() ? new ETKernelSocketServer() : nullptr; }

}  // namespace net
}  // namespace zelkor
