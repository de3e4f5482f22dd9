#pragma once

#include <unordered_map>

#include "runtime/net/socket.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

// A socket client that keeps idle connections per remote endpoint and hands them out again,
// oldest first, instead of connecting anew (new_tcp_socket_pool in socket.h makes one).
//
// A stream from the pool is a PooledTCPSocketStream; deleting it returns the connection to the
// pool unless the connection can no longer be trusted: a read or write on it failed, the peer
// ended the stream, the user closed or shut it down, or its TLS layer holds bytes nobody asked
// for. Once any of these happened the connection is never pooled again, whatever succeeds
// afterwards. Deleting a stream keeps errno, so a caller that deletes it after a failed operation
// still sees that operation's errno.
//
// connect never hands out a connection that is readable (the peer closed it or sent bytes nobody
// asked for): it asks the kernel first. A connection idle for WATCH_AFTER_US is watched: a
// collector coroutine removes one that becomes readable, and a timer removes one idle for longer
// than the expiration (all ones: never expire). Watching starts late on purpose: a busy client
// takes a connection back within microseconds, and registering and unregistering it in the
// watcher each time cost two system calls per request.
//
// A pool belongs to the vCPU that created it: its users, its collector and its timer are
// coroutines of that vCPU, and nothing is locked. Streams must be deleted before their pool.
// Only TCP-like endpoints are pooled: a Unix-domain connect fails with ENOSYS.

namespace zelkor {

class CascadingEventEngine;

namespace net {

class TCPSocketPool;

class PooledTCPSocketStream final : public ForwardSocketStream {
public:
    PooledTCPSocketStream(ISocketStream* conn, TCPSocketPool* pool, const EndPoint& ep)
        : ForwardSocketStream(conn, false), m_pool(pool), m_endpoint(ep) {}
    ~PooledTCPSocketStream() override;

    // Returns 0 whatever the connection's close returned; the connection is not pooled again.
    int close() override;
    int shutdown(int how) override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t readv_modifiable(struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t writev_modifiable(struct iovec* iov, int iovcnt) override;
    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

private:
    TCPSocketPool* m_pool;
    EndPoint m_endpoint;
    bool m_drop = false;  // sticky: set once, never cleared
};

class TCPSocketPool final : public ForwardSocketClient {
public:
    static constexpr uint64_t WATCH_AFTER_US = 10000;

    TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool client_ownership);
    ~TCPSocketPool() override;

    // Starts the watcher, the timer and the collector; -1 with errno and an ERROR line, and then
    // the pool no longer owns the client (the caller keeps it).
    int init();

    // A healthy idle connection to `remote` (oldest first), else a new one from the underlying
    // client (its null and errno reach the caller). `local` is not part of the key: a reused
    // connection may be bound to another local address than the one asked for.
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override;
    // -1 ENOSYS: "Socket pool supports TCP-like socket only".
    ISocketStream* connect(const char* path, size_t count = 0) override;

    // Takes back a connection from a stream being deleted (or deletes it when `drop`). errno kept.
    void put_back(const EndPoint& ep, ISocketStream* conn, bool drop);

private:
    struct IdleEntry {
        IdleEntry* prev;
        IdleEntry* next;
        EndPoint ep;
        ISocketStream* conn;
        int fd;           // bottom descriptor, -1 when none is known
        Deadline expiry;  // 0 when the expiration is 0
        // When the watcher takes it on; 0 once it is registered there (or has no descriptor).
        // Increases along a list: entries are appended as they come back.
        Deadline watch_at;
    };

    int start();
    void unlink(IdleEntry* e);  // from its endpoint's list, removing the endpoint when emptied
    void unwatch(IdleEntry* e);
    // Registers every entry whose watch_at has come; returns the next watch_at, or never.
    Deadline watch_due();
    static void* collector_entry(void* pool);
    void collect();
    static uint64_t expire_cb(void* pool);
    uint64_t expire();

    CascadingEventEngine* m_watcher = nullptr;
    thread* m_collector = nullptr;  // null once the pool is being destroyed
    thread* m_collector_thread = nullptr;
    bool m_unwatched = false;         // some entry may wait for watch_at: the collector must look
    bool m_collector_parked = false;  // the collector waits without a deadline
    std::unordered_map<EndPoint, IdleEntry*, EndPointHash> m_idle;  // endpoint -> oldest entry
    uint64_t m_expiration;
    PeriodicTimer m_timer;
};

}  // namespace net
}  // namespace zelkor
