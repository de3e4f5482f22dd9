#pragma once

#include <sys/socket.h>

#include <memory>
#include <vector>

#include "runtime/net/socket.h"
#include "runtime/thread/thread.h"

// TCP and Unix-domain sockets over non-blocking kernel descriptors, waiting through the vCPU's
// master event engine (basic_socket.h). Made by the factories of socket.h; declared here because
// other socket kinds derive from them and replace only their system-call layer.
//
// Every object belongs to the vCPU whose coroutines use it and holds no lock. A stream may be read
// by one coroutine while another writes it. Failures of stream operations return -1 with the
// errno of the system call or the wait and log nothing; client and server failures log one ERROR
// line.

namespace zelkor {
namespace net {

// Creates a SOCK_STREAM descriptor, close-on-exec, non-blocking when asked, with TCP_NODELAY when
// asked (a failure to set it only logs a WARN line). -1 with errno and ERROR "failed to create
// socket fd".
int socket(int family, int protocol, bool nonblocking, bool nodelay);

// A connected stream over one descriptor, owned from creation to close or destruction. The
// timeout (initially none) becomes one deadline per operation; sendfile is not bounded by it. A
// whole read (read, readv) that meets the end of the stream leaves errno 0, so that a short count
// with errno 0 is the end of the stream and one with an errno is a failure.
class KernelSocketStream : public SocketStreamBase {
public:
    explicit KernelSocketStream(int fd) : fd(fd) {}
    ~KernelSocketStream() override;

    int close() override;
    int shutdown(int how) override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    uint64_t timeout() override { return m_timeout; }
    void timeout(uint64_t us) override { m_timeout = us; }

    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

    // The descriptor, whatever the level.
    Object* get_underlying(uint64_t level) override;
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override;
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override;
    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;

    // One system call each, waiting as basic_socket.h does; other socket kinds replace these.
    virtual ssize_t do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline);
    virtual ssize_t do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline);
    virtual ssize_t do_recv(int fd, void* buf, size_t count, int flags, Deadline deadline);
    virtual ssize_t do_recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline);

    int fd;  // -1 once closed

protected:
    // readv / writev: loops one do_recvmsg / do_sendmsg per step over a copy of the vector.
    ssize_t transfer_vector(const struct iovec* iov, int iovcnt, bool is_write);
    // A whole read (read, readv) that still misses `rest` bytes after a transfer: when that is
    // much, the socket's receive low-water mark is raised towards it, so that the wait for the
    // rest ends once a useful part of it has arrived instead of at every burst the peer sends
    // (each a wake-up of this vCPU). The mark never exceeds what the read still misses, so the
    // read completes no later than it would have without it (end of stream and errors end the
    // wait as always; a read that times out leaves the bytes below the mark in the socket).
    // end_rest_wait puts the kernel's default back before the read returns: a mark left behind
    // would hold up the next reader of the socket, and a readiness poll of the pool.
    void await_rest(size_t rest);
    void end_rest_wait();
    void set_rcvlowat(int mark);

    uint64_t m_timeout = ~uint64_t(0);

private:
    // Owned by the stream's vCPU: the low-water mark set on the socket (1, the kernel's default,
    // between reads), and whether the stream leaves it alone (a caller set its own through
    // setsockopt, or the socket refused one).
    int m_rcvlowat = 1;
    bool m_rcvlowat_fixed = false;
};

// Makes KernelSocketStreams by connecting, with the recorded options applied to every new socket.
class KernelSocketClient : public SocketClientBase {
public:
    KernelSocketClient() = default;
    // Local addresses to bind to (port 0), one picked at random per connect.
    KernelSocketClient(const IPAddr* local_addrs, int count);

    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override;
    ISocketStream* connect(const char* path, size_t count = 0) override;

    // A stream over a new socket of `family` (TCP_NODELAY unless AF_UNIX), or null.
    virtual KernelSocketStream* make_stream(int family);
    // Connects with the deadline made from the client's timeout now.
    virtual int connect_fd(int fd, const struct sockaddr* addr, socklen_t addrlen);

protected:
    ISocketStream* connect_sequence(const sockaddr_storage& remote, const sockaddr_storage* local);

    std::vector<sockaddr_storage> m_local_addrs;
};

// Binds, listens, accepts, and runs an accept loop that hands each connection to the handler in a
// coroutine of its own (8 MiB stack) on the loop's vCPU, deleting the stream when the handler
// returns; the handler's result is ignored. Recorded options are applied to the listening socket
// when bind creates it and to every accepted socket.
//
// Unix-domain paths: the socket file is made with mode 0600 (bind fails, and removes the file,
// when that cannot be set). A handler that serves other processes reads the peer's credentials
// with getsockopt(SOL_SOCKET, SO_PEERCRED, struct ucred) on its stream.
//
// At most the connection limit of handlers run at once; at the limit the loop waits for one to
// end before it accepts again (see ISocketServer::set_connection_limit).
//
// stop_loop and the destructor stop a running loop wherever it is (in accept, in the pause after a
// failed accept, or starting a handler) and return only once it has ended; they may run in any
// coroutine of the loop's vCPU. Handler coroutines still running are not waited for: they own
// their streams, and whatever the handler's context points at must outlive them.
class KernelSocketServer : public SocketServerBase {
public:
    explicit KernelSocketServer(bool autoremove);
    ~KernelSocketServer() override;

    // The listening descriptor.
    Object* get_underlying(uint64_t level) override;
    // Applied to the listening socket at once when it exists (-1 with an ERROR line when that
    // fails, and nothing is recorded), then recorded (-1 ENOBUFS when the record area is full).
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override;
    // The listening socket's value when it exists, else the first recorded one (-1 ENOENT).
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override;
    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;

    int bind(const EndPoint& ep) override;
    int bind(const char* path, size_t count = 0) override;
    int listen(int backlog = 1024) override;
    ISocketStream* accept(EndPoint* peer = nullptr) override;
    int set_handler(Handler handler) override;
    int start_loop(bool block = false) override;
    void stop_loop() override;

    // A stream over an accepted descriptor.
    virtual KernelSocketStream* make_stream(int fd);
    // Waits without limit for a connection (until interrupted). The descriptor or -1.
    virtual int accept_fd(struct sockaddr* addr, socklen_t* addrlen);

protected:
    int accept_loop();
    static void* loop_entry(void* server);
    static void* handler_entry(void* unused);

    SockOptBuffer m_opts;
    bool m_autoremove;
    bool m_nonblocking = true;
    bool m_block = false;    // the loop runs in the coroutine that called start_loop
    bool m_waiting = false;  // the loop is inside accept
    Handler m_handler;
    thread* m_loop = nullptr;         // the running loop's coroutine; cleared to ask it to stop
    thread* m_loop_co = nullptr;      // the coroutine running the loop's code, until it returns
    thread* m_loop_thread = nullptr;  // a background loop's coroutine until joined
    int m_stoppers = 0;               // stop_loop calls in progress; teardown waits for them
    // Handlers running, shared with their coroutines, which may outlive the server.
    std::shared_ptr<struct HandlerSlots> m_slots;
    wait_queue m_loop_done;           // stoppers waiting for the loop, teardown for stoppers
    int m_listen_fd = -1;
    // The socket file this server bound, so that teardown removes that very file only.
    bool m_bound_path = false;
    dev_t m_bound_dev = 0;
    ino_t m_bound_ino = 0;
};

}  // namespace net
}  // namespace zelkor
