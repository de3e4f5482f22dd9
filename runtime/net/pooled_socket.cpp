#include "runtime/net/pooled_socket.h"

#include <errno.h>
#include <poll.h>

#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/net/tls-stream.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {
namespace net {

namespace {

constexpr uint64_t POOL_STACK = 8ull << 20;

// Whether the peer closed the connection or sent bytes nobody asked for. Asked of the kernel
// directly: a zero-deadline wait in the event engine only yields, and would miss readiness the
// idle loop has not polled yet. A descriptor poll cannot judge counts as readable, so that it is
// dropped rather than handed out.
bool readable_now(int fd) {
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && get_errno() == EINTR);
    return r != 0;
}

// Whether a connection holds bytes nobody asked for, or is closed: in the kernel, or read into
// the TLS layer already (where the kernel's readiness no longer shows them).
bool stale(ISocketStream* conn, int fd) { return tls_stream_holds_input(conn) || (fd >= 0 && readable_now(fd)); }

constexpr Deadline WATCHED = 0;

uint64_t iov_sum(const struct iovec* iov, int iovcnt) {
    return iovector_view(const_cast<struct iovec*>(iov), iovcnt).sum();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PooledTCPSocketStream

PooledTCPSocketStream::~PooledTCPSocketStream() { m_pool->put_back(m_endpoint, m_underlay, m_drop); }

int PooledTCPSocketStream::close() {
    m_drop = true;
    m_underlay->close();
    return 0;
}

int PooledTCPSocketStream::shutdown(int how) {
    m_drop = true;
    return m_underlay->shutdown(how);
}

// Whole transfers that come back short have met the end of the stream; single transfers that
// receive nothing have too. Either way the connection is done for.

ssize_t PooledTCPSocketStream::read(void* buf, size_t count) {
    if (count == 0) return 0;
    ssize_t r = m_underlay->read(buf, count);
    if (r < ssize_t(count)) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::readv(const struct iovec* iov, int iovcnt) {
    uint64_t sum = iov_sum(iov, iovcnt);
    if (sum == 0) return 0;
    ssize_t r = m_underlay->readv(iov, iovcnt);
    if (r < 0 || uint64_t(r) < sum) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::readv_modifiable(struct iovec* iov, int iovcnt) {
    uint64_t sum = iov_sum(iov, iovcnt);
    if (sum == 0) return 0;
    ssize_t r = m_underlay->readv_modifiable(iov, iovcnt);
    if (r < 0 || uint64_t(r) < sum) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::recv(void* buf, size_t count, int flags) {
    if (count == 0) return 0;
    ssize_t r = m_underlay->recv(buf, count, flags);
    if (r <= 0) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::recv(const struct iovec* iov, int iovcnt, int flags) {
    if (iov_sum(iov, iovcnt) == 0) return 0;
    ssize_t r = m_underlay->recv(iov, iovcnt, flags);
    if (r <= 0) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::write(const void* buf, size_t count) {
    if (count == 0) return 0;
    ssize_t r = m_underlay->write(buf, count);
    if (r < ssize_t(count)) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::writev(const struct iovec* iov, int iovcnt) {
    uint64_t sum = iov_sum(iov, iovcnt);
    if (sum == 0) return 0;
    ssize_t r = m_underlay->writev(iov, iovcnt);
    if (r < 0 || uint64_t(r) < sum) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::writev_modifiable(struct iovec* iov, int iovcnt) {
    uint64_t sum = iov_sum(iov, iovcnt);
    if (sum == 0) return 0;
    ssize_t r = m_underlay->writev_modifiable(iov, iovcnt);
    if (r < 0 || uint64_t(r) < sum) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::send(const void* buf, size_t count, int flags) {
    if (count == 0) return 0;
    ssize_t r = m_underlay->send(buf, count, flags);
    if (r < 0) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::send(const struct iovec* iov, int iovcnt, int flags) {
    if (iov_sum(iov, iovcnt) == 0) return 0;
    ssize_t r = m_underlay->send(iov, iovcnt, flags);
    if (r < 0) m_drop = true;
    return r;
}

ssize_t PooledTCPSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    if (count == 0) return 0;
    ssize_t r = m_underlay->sendfile(in_fd, offset, count);
    // A short copy leaves the peer waiting for bytes that will never come.
    if (r < ssize_t(count)) m_drop = true;
    return r;
}

// ---------------------------------------------------------------------------------------------
// TCPSocketPool

TCPSocketPool::TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool client_ownership)
    : ForwardSocketClient(client, client_ownership), m_expiration(expiration_us) {
    m_idle.max_load_factor(1.0);
}

int TCPSocketPool::init() {
    if (start() == 0) return 0;
    // The caller keeps the client when the pool cannot be made.
    m_ownership = false;
    return -1;
}

int TCPSocketPool::start() {
    m_watcher = new_epoll_cascading_engine();
    if (!m_watcher) LOG_ERRNO_RETURN(-1, "failed to create the idle-connection watcher of a socket pool");
    m_timer.arg = this;
    m_timer.callback = &TCPSocketPool::expire_cb;
    // An interval of 0 would make the timer spin; with expiration 0 every idle connection is due
    // at the next round anyway.
    m_timer.default_interval_us = m_expiration ? m_expiration : 1000;
    m_timer.repeating = true;
    if (m_timer.start() < 0) LOG_ERRNO_RETURN(-1, "failed to start the expiry timer of a socket pool ", ERRNO());
    m_collector_thread = thread_create(&TCPSocketPool::collector_entry, this, POOL_STACK);
    if (!m_collector_thread) LOG_ERRNO_RETURN(-1, "failed to start the collector of a socket pool ", ERRNO());
    thread_enable_join(m_collector_thread);
    m_collector = m_collector_thread;
    return 0;
}

TCPSocketPool::~TCPSocketPool() {
    ErrnoSaver keep;
    // The timer must not fire while the idle connections go: park it in a sleep without limit.
    if (m_timer.th) {
        while (!m_timer.waiting) m_timer.wq.wait(DEADLINE_NEVER);
        m_timer.reset_interval_us = ~uint64_t(0);
        if (current_thread() != m_timer.th) {
            thread* th = m_timer.th;
            thread_interrupt(th, EAGAIN);
            thread_yield_to(th);
        }
    }
    if (m_collector_thread) {
        m_collector = nullptr;
        thread_interrupt(m_collector_thread, EINTR);
        thread_join(m_collector_thread);
        m_collector_thread = nullptr;
    }
    for (auto& [ep, head] : m_idle) {
        IdleEntry* e = head;
        do {
            IdleEntry* next = e->next;
            unwatch(e);
            delete e->conn;
            delete e;
            e = next;
        } while (e != head);
    }
    m_idle.clear();
    delete m_watcher;
    m_watcher = nullptr;
    // The timer's destructor ends and joins its coroutine; the base deletes an owned client.
}

ISocketStream* TCPSocketPool::connect(const EndPoint& remote, const EndPoint* local) {
    for (;;) {
        auto it = m_idle.find(remote);
        if (it == m_idle.end()) break;
        IdleEntry* e = it->second;
        unlink(e);
        unwatch(e);
        ISocketStream* conn = e->conn;
        delete e;
        if (!conn) break;
        int fd = underlying_fd(conn->get_underlying(~uint64_t(0)));
        if (stale(conn, fd)) {
            // Closed by the peer, or holding bytes nobody asked for: never hand it out.
            ErrnoSaver keep;
            delete conn;
            continue;
        }
        return new PooledTCPSocketStream(conn, this, remote);
    }
    ISocketStream* conn = m_underlay->connect(remote, local);
    if (!conn) return nullptr;
    return new PooledTCPSocketStream(conn, this, remote);
}

ISocketStream* TCPSocketPool::connect(const char*, size_t) {
    LOG_ERROR_RETURN(ENOSYS, nullptr, "Socket pool supports TCP-like socket only");
}

void TCPSocketPool::put_back(const EndPoint& ep, ISocketStream* conn, bool drop) {
    ErrnoSaver keep;
    if (!drop) {
        int fd = underlying_fd(conn->get_underlying(~uint64_t(0)));
        // Only this look finds bytes the TLS layer read ahead: the kernel no longer shows them. A
        // descriptor that turns readable is found by connect's probe, or by the collector once it
        // watches the entry; asking the kernel here as well would add a system call per request.
        if (!tls_stream_holds_input(conn)) {
            Deadline watch_at = fd >= 0 ? deadline_after(WATCH_AFTER_US) : WATCHED;
            auto* e = new IdleEntry{nullptr, nullptr, ep, conn, fd, timeout_to_deadline(m_expiration), watch_at};
            auto it = m_idle.find(ep);
            if (it == m_idle.end()) {
                e->prev = e->next = e;
                m_idle.emplace(ep, e);
            } else {
                IdleEntry* head = it->second;
                e->next = head;
                e->prev = head->prev;
                head->prev->next = e;
                head->prev = e;
            }
            if (watch_at != WATCHED) {
                m_unwatched = true;
                if (m_collector_parked) {
                    // Its wait has no deadline: wake it to take one.
                    m_collector_parked = false;
                    thread_interrupt(m_collector_thread, EAGAIN);
                }
            }
            return;
        }
    }
    delete conn;
}

void TCPSocketPool::unlink(IdleEntry* e) {
    auto it = m_idle.find(e->ep);
    if (e->next == e) {
        if (it != m_idle.end() && it->second == e) m_idle.erase(it);
    } else {
        e->prev->next = e->next;
        e->next->prev = e->prev;
        if (it != m_idle.end() && it->second == e) it->second = e->next;
    }
    e->prev = e->next = e;
}

void TCPSocketPool::unwatch(IdleEntry* e) {
    if (e->fd >= 0 && e->watch_at == WATCHED) m_watcher->rm_interest({e->fd, EVENT_READ, e});
}

Deadline TCPSocketPool::watch_due() {
    Deadline next = DEADLINE_NEVER;
    uint64_t now = now_us();
    for (auto& [ep, head] : m_idle) {
        IdleEntry* e = head;
        do {
            if (e->watch_at != WATCHED) {
                if (e->watch_at > now) {
                    if (e->watch_at < next) next = e->watch_at;
                    break;  // the later entries came back later still
                }
                // Unwatched, it still cannot be handed out stale: connect probes it first.
                if (m_watcher->add_interest({e->fd, EVENT_READ, e}) < 0) e->fd = -1;
                e->watch_at = WATCHED;
            }
            e = e->next;
        } while (e != head);
    }
    m_unwatched = next != DEADLINE_NEVER;
    return next;
}

void* TCPSocketPool::collector_entry(void* pool) {
    static_cast<TCPSocketPool*>(pool)->collect();
    return nullptr;
}

void TCPSocketPool::collect() {
    constexpr size_t BATCH = 16;
    void* ready[BATCH];
    while (m_collector) {
        Deadline until = m_unwatched ? watch_due() : DEADLINE_NEVER;
        m_collector_parked = until == DEADLINE_NEVER;
        ssize_t n = m_watcher->wait_for_events(ready, BATCH, until);
        m_collector_parked = false;
        // A vCPU that ends with the pool still alive (a pool nobody deleted) cancels the waits
        // that have no deadline: looking again would keep the OS thread from ever ending.
        if (n < 0 && (get_errno() == ECANCELED || get_errno() == EPERM)) break;
        // A vCPU without an event engine (the process was out of descriptors when it started)
        // fails every wait at once: looking again would spin for ever, and the coroutines of the
        // vCPU (the very calls that use this pool) would never run again. The pool keeps working
        // unwatched: connect probes an idle connection before it hands it out.
        if (n < 0 && get_errno() == ENOSYS) {
            LOG_ERROR("the idle-connection collector of a socket pool stops: this vCPU cannot wait for descriptors ",
                      ERRNO(ENOSYS));
            break;
        }
        if (n < 0) {
            // Whatever else failed the wait (an interrupt) gives the vCPU's other coroutines
            // their turn before the next look.
            thread_yield();
            continue;
        }
        if (n == 0) continue;
        IdleEntry* gone[BATCH];
        size_t m = 0;
        for (ssize_t i = 0; i < n; i++) {
            auto* e = static_cast<IdleEntry*>(ready[i]);
            if (!e) continue;
            unlink(e);
            unwatch(e);
            gone[m++] = e;
        }
        for (size_t i = 0; i < m; i++) {
            delete gone[i]->conn;
            delete gone[i];
        }
    }
}

uint64_t TCPSocketPool::expire_cb(void* pool) { return static_cast<TCPSocketPool*>(pool)->expire(); }

uint64_t TCPSocketPool::expire() {
    uint64_t now = now_us();
    Deadline next = deadline_after(m_expiration);
    std::vector<IdleEntry*> gone;
    for (auto it = m_idle.begin(); it != m_idle.end();) {
        IdleEntry* head = it->second;
        // The list runs from the longest idle to the most recently returned.
        while (head && head->expiry <= now) {
            IdleEntry* e = head;
            if (e->next == e) {
                head = nullptr;
            } else {
                head = e->next;
                e->prev->next = e->next;
                e->next->prev = e->prev;
            }
            e->prev = e->next = e;
            gone.push_back(e);
        }
        if (!head) {
            it = m_idle.erase(it);
        } else {
            if (head->expiry < next) next = head->expiry;
            it->second = head;
            ++it;
        }
    }
    for (IdleEntry* e : gone) {
        unwatch(e);
        delete e->conn;
        delete e;
    }
    return next > now ? next - now : 0;
}

ISocketClient* new_tcp_socket_pool(ISocketClient* client, uint64_t expiration_us, bool client_ownership) {
    if (!client) LOG_ERROR_RETURN(EINVAL, nullptr, "a socket pool needs a client");
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, nullptr, "a socket pool must be created on a vCPU");
    auto* pool = new TCPSocketPool(client, expiration_us, client_ownership);
    if (pool->init() < 0) {
        ErrnoSaver keep;
        delete pool;
        return nullptr;
    }
    return pool;
}

}  // namespace net
}  // namespace zelkor
