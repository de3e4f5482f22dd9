#include "runtime/net/kernel_socket.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/net/basic_socket.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {
namespace net {

namespace {

constexpr uint64_t LOOP_STACK = 8ull << 20;

// Withdraws every interest the vCPU's engine holds for fd before the number can be reused. errno
// is kept: this runs on close and teardown paths.
void drop_engine_interest(int fd) {
    ErrnoSaver keep;
    if (vcpu* v = current_vcpu()) v->master->wait_for_fd(fd, 0, DEADLINE_NEVER);
}

// Closes a descriptor the caller owns, reporting a failure; errno is that of close.
int close_fd(int fd) {
    drop_engine_interest(fd);
    int r = ::close(fd);
    if (r != 0) LOG_ERROR("failed to close fd ", fd, ' ', ERRNO());
    return r;
}

}  // namespace

int socket(int family, int protocol, bool nonblocking, bool nodelay) {
    // Close-on-exec, like every other descriptor of the runtime: a program the process starts
    // would otherwise keep a list service's listening socket open after the process is gone, so
    // its socket file still accepted connections that nobody serves, and the job's next process 0
    // could not bind it.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) LOG_ERRNO_RETURN(-1, "failed to create socket fd ", ERRNO());
    if (nonblocking) set_fd_nonblocking(fd);
    if (nodelay) {
        int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
            LOG_WARN("failed to set TCP_NODELAY ", ERRNO());
        }
    }
    return fd;
}

// ---------------------------------------------------------------------------------------------
// KernelSocketStream

KernelSocketStream::~KernelSocketStream() {
    if (fd < 0) return;
    ErrnoSaver keep;
    ::shutdown(fd, SHUT_RDWR);
    close_fd(fd);
    fd = -1;
}

int KernelSocketStream::close() {
    if (fd < 0) return 0;
    drop_engine_interest(fd);
    int r = ::close(fd);
    fd = -1;
    return r;
}

int KernelSocketStream::shutdown(int how) { return ::shutdown(fd, how); }

ssize_t KernelSocketStream::read(void* buf, size_t count) {
    Deadline deadline = timeout_to_deadline(m_timeout);
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    ssize_t result = 0;
    while (done < count) {
        ssize_t r = do_recv(fd, p + done, count - done, 0, deadline);
        // Bytes already taken from the socket are the caller's: dropping them would make the
        // next read return later bytes as if they followed on.
        if (r < 0) {
            if (done == 0) result = -1;
            break;
        }
        if (r == 0) {
            // The end of the stream clears errno: a caller that got a short count tells it from a
            // failure by errno, and a wait on the way may have left one behind.
            set_errno(0);
            break;
        }
        done += size_t(r);
        if (done < count) await_rest(count - done);
    }
    end_rest_wait();
    return result < 0 ? -1 : ssize_t(done);
}

namespace {
// A rest below this mostly comes in one burst anyway: raising the mark would cost two system
// calls and save no wake-up.
constexpr size_t REST_WAIT_MIN = 64 * 1024;
// The highest mark asked for. A reader woken only once the whole of a large rest is in the
// kernel's queue copies all of it after the last byte came, where it could have copied most of it
// while the peer was still sending: measured on loopback against nginx, a 1 MiB mark made a 1 MiB
// reply slower than reading it burst by burst, 256 KiB made it faster with a quarter of the
// wake-ups. (The kernel also lowers the mark to half of what the receive buffer may grow to, and
// wakes the reader early when the receive window runs out.)
constexpr size_t REST_WAIT_CAP = 256 * 1024;
}  // namespace

void KernelSocketStream::await_rest(size_t rest) {
    if (m_rcvlowat_fixed) return;
    int want = rest >= REST_WAIT_MIN ? int(std::min(rest, REST_WAIT_CAP)) : 1;
    // A mark at or below the rest still holds: changing it on every transfer would cost a system
    // call each.
    bool must_lower = size_t(m_rcvlowat) > rest;
    bool worth_raising = m_rcvlowat == 1 && want > 1;
    if (must_lower || worth_raising) set_rcvlowat(want);
}

void KernelSocketStream::end_rest_wait() {
    if (m_rcvlowat != 1 && !m_rcvlowat_fixed) set_rcvlowat(1);
}

void KernelSocketStream::set_rcvlowat(int mark) {
    ErrnoSaver keep;  // the read's own errno is what its caller sees
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof(mark)) == 0) {
        m_rcvlowat = mark;
        return;
    }
    // A socket that takes no mark is read as before, burst by burst.
    m_rcvlowat_fixed = true;
}

ssize_t KernelSocketStream::write(const void* buf, size_t count) {
    Deadline deadline = timeout_to_deadline(m_timeout);
    auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        ssize_t r = do_send(fd, p + done, count - done, MSG_NOSIGNAL, deadline);
        if (r < 0) return done > 0 ? ssize_t(done) : -1;
        if (r == 0) break;
        done += size_t(r);
    }
    return ssize_t(done);
}

ssize_t KernelSocketStream::transfer_vector(const struct iovec* iov, int iovcnt, bool is_write) {
    if (iovcnt < 0) {
        set_errno(EINVAL);
        return -1;
    }
    Deadline deadline = timeout_to_deadline(m_timeout);
    // The loop consumes its entries; the caller's array stays as it was.
    constexpr int ON_STACK = 8;
    struct iovec local[ON_STACK];
    struct iovec* copy = local;
    if (iovcnt > ON_STACK) {
        copy = new (std::nothrow) struct iovec[size_t(iovcnt)];
        if (!copy) LOG_ERROR_RETURN(ENOMEM, -1, "no memory for a vector of ", iovcnt, " entries");
    }
    memcpy(copy, iov, sizeof(struct iovec) * size_t(iovcnt));
    iovector_view v(copy, iovcnt);
    uint64_t remaining = v.sum();
    uint64_t done = 0;
    ssize_t result = 0;
    while (remaining > 0) {
        while (v.iovcnt > 0 && v.iov->iov_len == 0) {
            v.iov++;
            v.iovcnt--;
        }
        struct msghdr msg = {};
        msg.msg_iov = v.iov;
        msg.msg_iovlen = size_t(v.iovcnt);
        ssize_t r = is_write ? do_sendmsg(fd, &msg, MSG_NOSIGNAL, deadline) : do_recvmsg(fd, &msg, 0, deadline);
        if (r < 0) {
            if (done == 0) result = -1;
            break;
        }
        if (r == 0) {
            if (!is_write) set_errno(0);  // the end of the stream, as in read
            break;
        }
        v.extract_front(uint64_t(r));
        done += uint64_t(r);
        remaining -= uint64_t(r) < remaining ? uint64_t(r) : remaining;
        if (!is_write && remaining > 0) await_rest(size_t(remaining));
    }
    if (!is_write) end_rest_wait();
    if (result == 0) result = ssize_t(done);
    if (copy != local) {
        ErrnoSaver keep;
        delete[] copy;
    }
    return result;
}

ssize_t KernelSocketStream::readv(const struct iovec* iov, int iovcnt) { return transfer_vector(iov, iovcnt, false); }

ssize_t KernelSocketStream::writev(const struct iovec* iov, int iovcnt) { return transfer_vector(iov, iovcnt, true); }

ssize_t KernelSocketStream::recv(void* buf, size_t count, int flags) {
    return do_recv(fd, buf, count, flags, timeout_to_deadline(m_timeout));
}

ssize_t KernelSocketStream::recv(const struct iovec* iov, int iovcnt, int flags) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = size_t(iovcnt);
    return do_recvmsg(fd, &msg, flags, timeout_to_deadline(m_timeout));
}

ssize_t KernelSocketStream::send(const void* buf, size_t count, int flags) {
    return do_send(fd, buf, count, flags | MSG_NOSIGNAL, timeout_to_deadline(m_timeout));
}

ssize_t KernelSocketStream::send(const struct iovec* iov, int iovcnt, int flags) {
    struct msghdr msg = {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = size_t(iovcnt);
    return do_sendmsg(fd, &msg, flags | MSG_NOSIGNAL, timeout_to_deadline(m_timeout));
}

ssize_t KernelSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    // A file transfer may take as long as the peer needs: the stream's timeout does not bound it.
    return sendfile_n(fd, in_fd, &offset, count, DEADLINE_NEVER);
}

Object* KernelSocketStream::get_underlying(uint64_t) { return reinterpret_cast<Object*>(intptr_t(fd)); }

int KernelSocketStream::setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) {
    int r = ::setsockopt(fd, level, option_name, option_value, option_len);
    // A mark the caller chose stays as it is: whole reads raise and reset only the default.
    if (r == 0 && level == SOL_SOCKET && option_name == SO_RCVLOWAT && option_len >= socklen_t(sizeof(int))) {
        int mark = *static_cast<const int*>(option_value);
        m_rcvlowat = mark > 1 ? mark : 1;  // the kernel takes 0 as 1
        m_rcvlowat_fixed = mark > 1;
    }
    return r;
}

int KernelSocketStream::getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) {
    return ::getsockopt(fd, level, option_name, option_value, option_len);
}

int KernelSocketStream::getsockname(EndPoint& addr) { return get_name_endpoint(fd, &::getsockname, addr); }
int KernelSocketStream::getpeername(EndPoint& addr) { return get_name_endpoint(fd, &::getpeername, addr); }
int KernelSocketStream::getsockname(char* path, size_t count) { return get_name_path(fd, &::getsockname, path, count); }
int KernelSocketStream::getpeername(char* path, size_t count) { return get_name_path(fd, &::getpeername, path, count); }

ssize_t KernelSocketStream::do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) {
    return net::send(fd, buf, count, flags, deadline);
}
ssize_t KernelSocketStream::do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) {
    return net::sendmsg(fd, msg, flags, deadline);
}
ssize_t KernelSocketStream::do_recv(int fd, void* buf, size_t count, int flags, Deadline deadline) {
    return net::recv(fd, buf, count, flags, deadline);
}
ssize_t KernelSocketStream::do_recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline) {
    return net::recvmsg(fd, msg, flags, deadline);
}

// ---------------------------------------------------------------------------------------------
// KernelSocketClient

KernelSocketClient::KernelSocketClient(const IPAddr* local_addrs, int count) {
    for (int i = 0; i < count; i++) {
        sockaddr_storage ss;
        endpoint_to_sockaddr(EndPoint(local_addrs[i], 0), &ss);
        m_local_addrs.push_back(ss);
    }
}

KernelSocketStream* KernelSocketClient::make_stream(int family) {
    int fd = net::socket(family, 0, true, family != AF_UNIX);
    if (fd < 0) return nullptr;
    return new KernelSocketStream(fd);
}

int KernelSocketClient::connect_fd(int fd, const struct sockaddr* addr, socklen_t addrlen) {
    return net::connect(fd, addr, addrlen, timeout_to_deadline(timeout_));
}

ISocketStream* KernelSocketClient::connect_sequence(const sockaddr_storage& remote, const sockaddr_storage* local) {
    KernelSocketStream* s = make_stream(remote.ss_family);
    if (!s || s->fd < 0) {
        ErrnoSaver keep;
        LOG_ERROR("Failed to create socket fd");
        delete s;
        return nullptr;
    }
    if (opts_.setsockopt(s->fd) < 0) {
        ErrnoSaver keep;
        delete s;
        return nullptr;
    }
    s->timeout(timeout_);
    if (local && ::bind(s->fd, reinterpret_cast<const sockaddr*>(local), sockaddr_len_of(local->ss_family)) != 0) {
        ErrnoSaver keep;
        LOG_ERROR("fail to bind socket ", ERRNO());
        delete s;
        return nullptr;
    }
    if (connect_fd(s->fd, reinterpret_cast<const sockaddr*>(&remote), sockaddr_len_of(remote.ss_family)) != 0) {
        ErrnoSaver keep;
        LOG_ERROR("Failed to connect to ", sockaddr_to_endpoint(reinterpret_cast<const sockaddr*>(&remote)), ' ',
                  ERRNO());
        delete s;
        return nullptr;
    }
    return s;
}

ISocketStream* KernelSocketClient::connect(const EndPoint& remote, const EndPoint* local) {
    sockaddr_storage r;
    endpoint_to_sockaddr(remote, &r);
    sockaddr_storage l;
    const sockaddr_storage* chosen = nullptr;
    if (local && local->addr.is_ipv4() == remote.addr.is_ipv4()) {
        endpoint_to_sockaddr(*local, &l);
        chosen = &l;
    } else if (!m_local_addrs.empty()) {
        // rand(): no allocation and no lock on the connect path; the spread need not be exact.
        chosen = &m_local_addrs[size_t(rand()) % m_local_addrs.size()];
    }
    return connect_sequence(r, chosen);
}

ISocketStream* KernelSocketClient::connect(const char* path, size_t count) {
    sockaddr_storage r;
    memset(&r, 0, sizeof(r));
    if (fill_uds_path(reinterpret_cast<sockaddr_un*>(&r), path, count) < 0) return nullptr;
    return connect_sequence(r, nullptr);
}

ISocketClient* new_tcp_socket_client(const IPAddr* local_addrs, int count) {
    if (count > 0 && !local_addrs) LOG_ERROR_RETURN(EINVAL, nullptr, "null local address list of ", count, " entries");
    return new KernelSocketClient(local_addrs, count > 0 ? count : 0);
}

ISocketClient* new_uds_client() { return new KernelSocketClient(); }

// ---------------------------------------------------------------------------------------------
// KernelSocketServer

namespace {

// Whether a server listens on the socket file at `un` right now. Only a refused connect proves
// the file stale; anything else (accepted, backlog full, no permission) leaves it alone.
bool uds_is_live(const sockaddr_un& un) { return uds_connect_probe(un) != ECONNREFUSED; }

}  // namespace

// The running handlers of a server. Every handler coroutine holds a reference: handlers are not
// waited for at teardown, and the last one out may end after the server has gone.
struct HandlerSlots {
    std::atomic<uint64_t> running{0};
    wait_queue freed;  // the accept loop, waiting for a handler to end
};

namespace {

struct HandlerStart {
    ISocketServer::Handler handler;
    ISocketStream* stream;
    std::shared_ptr<HandlerSlots> slots;
};
constexpr uint32_t HANDLER_RESERVED = (sizeof(HandlerStart) + 15) & ~15u;

}  // namespace

// The slots are made with the server, not when its loop starts: the loop may start while the
// process is out of descriptors, and nothing there should need more than the accept itself.
KernelSocketServer::KernelSocketServer(bool autoremove)
    : m_autoremove(autoremove), m_slots(std::make_shared<HandlerSlots>()) {}

KernelSocketServer::~KernelSocketServer() {
    ErrnoSaver keep;
    stop_loop();
    // Another coroutine (a handler, say) may be inside stop_loop still: it must be out before the
    // server goes.
    while (m_stoppers > 0) m_loop_done.wait(deadline_after(1000));
    if (m_listen_fd < 0) return;
    ::shutdown(m_listen_fd, SHUT_RDWR);
    if (m_autoremove && m_bound_path) {
        char path[4096];
        struct stat st;
        // Only the very file this server bound, and only while it is still a socket: the path may
        // have been replaced by someone else's file since.
        if (get_name_path(m_listen_fd, &::getsockname, path, sizeof(path) - 1) == 0) {
            path[sizeof(path) - 1] = '\0';
            if (path[0] && ::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == m_bound_dev &&
                st.st_ino == m_bound_ino && ::unlink(path) != 0) {
                LOG_ERROR("failed to remove socket file '", path, "' ", ERRNO());
            }
        }
    }
    close_fd(m_listen_fd);
    m_listen_fd = -1;
}

Object* KernelSocketServer::get_underlying(uint64_t) { return reinterpret_cast<Object*>(intptr_t(m_listen_fd)); }

int KernelSocketServer::setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) {
    if (m_listen_fd >= 0 && ::setsockopt(m_listen_fd, level, option_name, option_value, option_len) != 0) {
        LOG_ERRNO_RETURN(-1, "failed to setsockopt for fd ", m_listen_fd, ' ', ERRNO());
    }
    return m_opts.put_opt(level, option_name, option_value, option_len);
}

int KernelSocketServer::getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) {
    if (m_listen_fd >= 0 && ::getsockopt(m_listen_fd, level, option_name, option_value, option_len) == 0) return 0;
    return m_opts.get_opt(level, option_name, option_value, option_len);
}

int KernelSocketServer::getsockname(EndPoint& addr) { return get_name_endpoint(m_listen_fd, &::getsockname, addr); }
int KernelSocketServer::getpeername(EndPoint& addr) { return get_name_endpoint(m_listen_fd, &::getpeername, addr); }
int KernelSocketServer::getsockname(char* path, size_t count) {
    return get_name_path(m_listen_fd, &::getsockname, path, count);
}
int KernelSocketServer::getpeername(char* path, size_t count) {
    return get_name_path(m_listen_fd, &::getpeername, path, count);
}

int KernelSocketServer::bind(const EndPoint& ep) {
    sockaddr_storage ss;
    socklen_t len = endpoint_to_sockaddr(ep, &ss);
    if (m_listen_fd < 0) {
        int fd = net::socket(ss.ss_family, 0, m_nonblocking, true);
        if (fd < 0) return -1;
        m_listen_fd = fd;
    }
    if (m_opts.setsockopt(m_listen_fd) < 0) return -1;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        LOG_ERRNO_RETURN(-1, "failed to bind to ", ep, ' ', ERRNO());
    }
    return 0;
}

int KernelSocketServer::bind(const char* path, size_t count) {
    // The NUL-terminated copy in the address is what every file operation below uses.
    sockaddr_un un;
    if (fill_uds_path(&un, path, count) < 0) return -1;
    const char* p = un.sun_path;
    bool on_disk = p[0] != '\0';  // a leading NUL names an abstract socket, which has no file
    struct stat st;
    if (m_autoremove && on_disk && ::lstat(p, &st) == 0 && S_ISSOCK(st.st_mode) && !uds_is_live(un)) {
        if (::unlink(p) != 0) LOG_ERRNO_RETURN(-1, "[path=", p, "] ", ERRNO());
    }
    if (m_listen_fd < 0) {
        int fd = net::socket(AF_UNIX, 0, true, false);
        if (fd < 0) LOG_ERRNO_RETURN(-1, "failed to create UNIX domain socket at ", p, ' ', ERRNO());
        m_listen_fd = fd;
    }
    if (m_opts.setsockopt(m_listen_fd) < 0) return -1;
    // The file bind creates takes the socket's own mode (less the umask), so it is born 0600:
    // no chmod by path afterwards, which would follow a symbolic link swapped in meanwhile.
    if (on_disk && ::fchmod(m_listen_fd, 0600) != 0) {
        LOG_ERRNO_RETURN(-1, "failed to set mode 0600 on the socket for '", p, "' ", ERRNO());
    }
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) {
        LOG_ERRNO_RETURN(-1, "failed to bind to '", p, "' ", ERRNO());
    }
    if (!on_disk) return 0;
    // lstat, never stat: the path is checked, not what a link there may point at.
    bool found = ::lstat(p, &st) == 0;
    if (!found || !S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
        int e = found ? EPERM : get_errno();
        LOG_ERROR("socket file '", p, "' is not a socket of mode 0600 or tighter ", ERRNO(e));
        if (found && S_ISSOCK(st.st_mode)) ::unlink(p);
        set_errno(e);
        return -1;
    }
    m_bound_path = true;
    m_bound_dev = st.st_dev;
    m_bound_ino = st.st_ino;
    return 0;
}

int KernelSocketServer::listen(int backlog) {
    if (::listen(m_listen_fd, backlog) != 0) LOG_ERRNO_RETURN(-1, "failed to listen on fd ", m_listen_fd, ' ', ERRNO());
    return 0;
}

KernelSocketStream* KernelSocketServer::make_stream(int fd) { return new KernelSocketStream(fd); }

int KernelSocketServer::accept_fd(struct sockaddr* addr, socklen_t* addrlen) {
    return net::accept(m_listen_fd, addr, addrlen, DEADLINE_NEVER);
}

ISocketStream* KernelSocketServer::accept(EndPoint* peer) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    int fd = peer ? accept_fd(reinterpret_cast<sockaddr*>(&ss), &len) : accept_fd(nullptr, nullptr);
    if (fd < 0) return nullptr;
    if (peer) {
        if (len > sizeof(ss)) {
            close_fd(fd);
            set_errno(ENAMETOOLONG);
            return nullptr;
        }
        *peer = len >= sizeof(sa_family_t) ? sockaddr_to_endpoint(reinterpret_cast<sockaddr*>(&ss)) : EndPoint();
    }
    if (m_opts.setsockopt(fd) < 0) {
        // The descriptor is ours alone: nobody else would ever close it.
        ErrnoSaver keep;
        close_fd(fd);
        return nullptr;
    }
    return make_stream(fd);
}

int KernelSocketServer::set_handler(Handler handler) {
    m_handler = handler;
    return 0;
}

void* KernelSocketServer::handler_entry(void*) {
    auto* start = static_cast<HandlerStart*>(thread_reserved_space(current_thread(), HANDLER_RESERVED));
    HandlerStart copy = std::move(*start);
    start->~HandlerStart();
    if (copy.handler) copy.handler(copy.stream);
    delete copy.stream;
    copy.slots->running.fetch_sub(1);
    copy.slots->freed.wake_one();
    return nullptr;
}

void* KernelSocketServer::loop_entry(void* server) {
    return reinterpret_cast<void*>(intptr_t(static_cast<KernelSocketServer*>(server)->accept_loop()));
}

int KernelSocketServer::accept_loop() {
    thread* me = current_thread();
    while (m_loop == me) {
        // Back-pressure: at the limit, connections wait in the kernel's backlog, not in ours.
        // The wait is bounded so that a wake lost to a handler ending on another vCPU between
        // the test and the sleep costs a moment, not the loop.
        if (connection_limit_ != 0 && m_slots->running.load() >= connection_limit_) {
            m_slots->freed.wait(deadline_after(100000));
            continue;
        }
        m_waiting = true;
        ISocketStream* s = accept(nullptr);
        m_waiting = false;
        if (m_loop != me) {
            // Accepted in the same moment as the stop: no handler will take it.
            if (s) {
                ErrnoSaver keep;
                delete s;
            }
            break;
        }
        if (!s) {
            LOG_WARN("KernelSocketServer: failed to accept new connections: ", ERRNO());
            thread_usleep(deadline_after(1000));
            continue;
        }
        s->timeout(timeout_);
        thread* th = thread_create(&handler_entry, nullptr, LOOP_STACK, HANDLER_RESERVED);
        if (!th) {
            ErrnoSaver keep;
            LOG_ERROR("failed to start a handler coroutine ", ERRNO());
            delete s;
            continue;
        }
        m_slots->running.fetch_add(1);
        new (thread_reserved_space(th, HANDLER_RESERVED)) HandlerStart{m_handler, s, m_slots};
    }
    if (m_loop == me) m_loop = nullptr;
    m_loop_co = nullptr;
    // The loop's last touch of the server: a stopper may free it as soon as it runs again.
    m_loop_done.wake_all();
    return 0;
}

int KernelSocketServer::start_loop(bool block) {
    // A loop stopped from inside its own coroutine counts until it has actually ended, and a stop
    // still in progress owns the previous loop until it returns.
    if (m_loop || m_loop_co || m_stoppers) LOG_ERROR_RETURN(EALREADY, -1, "Already listening");
    if (m_loop_thread) {
        thread* old = m_loop_thread;
        m_loop_thread = nullptr;
        thread_join(old);
    }
    m_block = block;
    if (block) {
        m_loop = m_loop_co = current_thread();
        return accept_loop();
    }
    thread* th = thread_create(&loop_entry, this, LOOP_STACK);
    if (!th) LOG_ERRNO_RETURN(-1, "failed to start the accept loop ", ERRNO());
    thread_enable_join(th);
    m_loop = m_loop_co = m_loop_thread = th;
    thread_yield_to(th);
    return 0;
}

void KernelSocketServer::stop_loop() {
    m_loop = nullptr;
    thread* me = current_thread();
    // From inside the loop's own coroutine: it ends at its next check.
    if (m_loop_co == me) return;
    if (!m_loop_co && !m_loop_thread) return;
    m_stoppers++;
    // Wake the loop wherever it waits: in accept, in its pause after a failed accept, or queued
    // to run. An interrupt that finds a wake already pending is lost, so repeat it until the loop
    // has gone.
    while (m_loop_co) {
        thread_interrupt(m_loop_co, EINTR);
        m_loop_done.wait(deadline_after(1000));
    }
    if (m_loop_thread && m_loop_thread != me) {
        thread* t = m_loop_thread;
        m_loop_thread = nullptr;
        thread_join(t);
    }
    m_stoppers--;
    // The last touch of the server by this stopper: teardown may be waiting for it.
    m_loop_done.wake_all();
}

ISocketServer* new_tcp_socket_server() { return new KernelSocketServer(false); }

ISocketServer* new_uds_server(bool autoremove) { return new KernelSocketServer(autoremove); }

}  // namespace net
}  // namespace zelkor
