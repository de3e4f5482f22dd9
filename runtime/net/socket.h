#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "runtime/common/clock.h"
#include "runtime/common/delegate.h"
#include "runtime/common/object.h"
#include "runtime/common/ylog.h"
#include "runtime/fs/stream.h"

// The vocabulary every network object of the runtime shares: addresses and endpoints with their
// text forms, recorded socket options, the socket interfaces, their default and forwarding bases,
// and the factories of the kernel sockets and the connection pool.
//
// Threading: a socket object belongs to the vCPU whose coroutines use it; nothing here locks.
// Operations that wait park only the calling coroutine (in its vCPU's master event engine), so
// they need a vCPU on the calling OS thread. Failures return -1 (or null) with errno set.
//
// Timeouts are microseconds, all ones meaning no limit. An operation that may wait turns the
// timeout into a Deadline once, when it starts (timeout_to_deadline): a timeout of 0 means the
// operation does not wait at all, and a multi-call operation is bounded as a whole.

namespace zelkor {
namespace net {

// 16 bytes in network order, IPv6 form. IPv4 a.b.c.d is held IPv4-mapped (::ffff:a.b.c.d). The
// undefined address is ::ffff:0.0.0.0: what a default IPAddr holds and every failed conversion
// yields.
struct IPAddr {
    uint8_t bytes[16];

    IPAddr() { set_undefined(); }
    explicit IPAddr(const in_addr& a) { set_v4(a); }
    explicit IPAddr(const in6_addr& a) { memcpy(bytes, &a, 16); }
    // Text form: an IPv6 address, else a dotted IPv4 address, else undefined. Host names are not
    // resolved here (resolver.h does that). `text` must be NUL-terminated.
    explicit IPAddr(const char* text);

    bool is_ipv4() const {
        static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return memcmp(bytes, prefix, 12) == 0;
    }
    bool undefined() const { return is_ipv4() && bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0; }
    in_addr to_v4() const {
        in_addr a;
        memcpy(&a, bytes + 12, 4);
        return a;
    }
    in6_addr to_v6() const {
        in6_addr a;
        memcpy(&a, bytes, 16);
        return a;
    }
    void set_undefined() {
        memset(bytes, 0, 10);
        bytes[10] = bytes[11] = 0xFF;
        memset(bytes + 12, 0, 4);
    }
    void set_v4(const in_addr& a) {
        set_undefined();
        memcpy(bytes + 12, &a, 4);
    }

    bool operator==(const IPAddr& o) const { return memcmp(bytes, o.bytes, 16) == 0; }
    bool operator!=(const IPAddr& o) const { return !(*this == o); }
};
static_assert(sizeof(IPAddr) == 16);

// An address with a port in host order. The default is the undefined address with port 0. Key of
// the connection pool: compared and hashed over the 16 address bytes and the 2 port bytes.
struct EndPoint {
    IPAddr addr;
    uint16_t port = 0;

    EndPoint() = default;
    EndPoint(const IPAddr& a, uint16_t p) : addr(a), port(p) {}

    bool undefined() const { return addr.undefined(); }
    bool operator==(const EndPoint& o) const { return addr == o.addr && port == o.port; }
    bool operator!=(const EndPoint& o) const { return !(*this == o); }
};

struct EndPointHash {
    size_t operator()(const EndPoint& ep) const {
        char key[18];
        memcpy(key, ep.addr.bytes, 16);
        memcpy(key + 16, &ep.port, 2);
        return std::hash<std::string_view>()(std::string_view(key, sizeof(key)));
    }
};

// Kernel socket addresses. endpoint_to_sockaddr zero-fills the whole 128-byte area and writes a
// sockaddr_in for an IPv4 endpoint, else a sockaddr_in6 (flow information and scope 0); it returns
// the length of that family. sockaddr_to_endpoint converts AF_INET and AF_INET6 and gives the
// default EndPoint for any other family (not a failure).
socklen_t endpoint_to_sockaddr(const EndPoint& ep, sockaddr_storage* out);
EndPoint sockaddr_to_endpoint(const sockaddr* sa);
// The length bind and connect pass with an address of `family`: AF_UNIX 110, AF_INET 16,
// AF_INET6 28, any other 0.
socklen_t sockaddr_len_of(int family);

// "address:port", IPv6 addresses in square brackets. A text that is no endpoint never fails
// loudly: test the result for the undefined address. The text form sets the port even when the
// host part is not an address; the view form gives the default EndPoint then, and takes
// `default_port` when the text has no port.
EndPoint parse_endpoint(const char* text);
EndPoint parse_endpoint(std::string_view text, uint16_t default_port);

// Timeout (us, all ones: none) to the deadline of one operation that starts now.
inline Deadline timeout_to_deadline(uint64_t timeout_us) {
    return timeout_us == 0 ? Deadline(0) : deadline_after(timeout_us);
}

// One recorded socket option; `opt_val` points into the owning SockOptBuffer.
struct SocketOpt {
    int level;
    int opt_name;
    const void* opt_val;
    socklen_t opt_len;
};

// The options a client or server applies to every socket it makes, in the order they were set.
// Values are copied into a 4096-byte area and together stay below 4096 bytes. Nothing is ever
// removed: an option set twice is recorded (and applied) twice. Not copyable: the records point
// into the object's own area.
class SockOptBuffer {
public:
    static constexpr size_t CAPACITY = 4096;

    SockOptBuffer() = default;
    SockOptBuffer(const SockOptBuffer&) = delete;
    SockOptBuffer& operator=(const SockOptBuffer&) = delete;
    virtual ~SockOptBuffer() = default;

    // Records a copy of the value. -1 ENOBUFS (and an ERROR line) when the value would bring the
    // area to 4096 bytes or more; nothing is recorded then. -1 EINVAL for a null value of non-zero
    // length.
    int put_opt(int level, int opt_name, const void* val, socklen_t len);
    // The first record of (level, name) whose length fits in *len is copied to `val` and *len set
    // to its length. -1 ENOENT when there is none.
    int get_opt(int level, int opt_name, void* val, socklen_t* len) const;
    // Applies every record to `fd` in order. Stops at the first failure: ERROR "Failed to
    // setsockopt [opt.level=..][opt.opt_name=..][opt.opt_val=..]" with the kernel's errno, then
    // -1 EINVAL.
    virtual int setsockopt(int fd);

    const std::vector<SocketOpt>& records() const { return opts_; }
    size_t used() const { return used_; }

private:
    std::vector<SocketOpt> opts_;
    alignas(8) char area_[CAPACITY];
    size_t used_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Interfaces

class ISocketBase {
public:
    virtual ~ISocketBase() = default;
    // The object `level` steps below this one: level 0 the one directly below, level n the one
    // below's get_underlying(n - 1). A kernel socket has nothing below and returns its descriptor
    // carried in the pointer value whatever the level, so get_underlying(-1) on any stack of
    // wrappers yields the bottom descriptor. Null with ENOSYS where there is nothing.
    virtual Object* get_underlying(uint64_t level) = 0;
    virtual int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) = 0;
    virtual int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) = 0;
};

// The descriptor that get_underlying returns from a kernel socket, or -1 when the value carries
// none (a null pointer, 0, or a negative 32-bit number).
inline int underlying_fd(Object* p) {
    auto v = int(intptr_t(p));
    return v > 0 ? v : -1;
}

class ISocketName {
public:
    virtual ~ISocketName() = default;
    // Local / peer address. A Unix-domain socket gives the default EndPoint and 0. -1 with the
    // kernel's errno, or ENAMETOOLONG when the kernel reports more than 128 bytes.
    virtual int getsockname(EndPoint& addr) = 0;
    virtual int getpeername(EndPoint& addr) = 0;
    // Local / peer Unix-domain path, copied with a bound of `count` bytes: a path of `count`
    // bytes or more is not NUL-terminated. -1 with the kernel's errno; ENOENT for an unnamed
    // socket.
    virtual int getsockname(char* path, size_t count) = 0;
    virtual int getpeername(char* path, size_t count) = 0;
};

// A connected byte stream over a socket.
//
// read, readv, write and writev move the whole request: they return the full count, less when
// the peer ends the stream or a transfer fails after some bytes moved (those bytes are reported,
// never dropped; errno then holds the failure and the next call meets it again), or -1 when the
// first transfer fails. A caller that must tell a short count from the end of the stream uses
// recv and send. recv and
// send make one transfer and return what it moved (recv: 0 at end of stream). Nothing raises
// SIGPIPE: a write to a closed peer fails with EPIPE. An operation that finds the socket not ready
// waits until it is ready or the stream's timeout expires (ETIMEDOUT). close releases the
// descriptor; the object then serves only to be deleted.
class ISocketStream : public IStream, public ISocketBase, public ISocketName {
public:
    virtual ssize_t recv(void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) = 0;
    virtual ssize_t send(const void* buf, size_t count, int flags = 0) = 0;
    virtual ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) = 0;
    // Copies `count` bytes of the file `in_fd` from `offset` into the stream. The count or -1.
    virtual ssize_t sendfile(int in_fd, off_t offset, size_t count) = 0;

    // recv repeatedly until at least `least` bytes have arrived; the total, the total so far at
    // end of stream or when a recv fails after some bytes arrived, or -1 when the first recv
    // fails.
    ssize_t recv_at_least(void* buf, size_t count, size_t least, int flags = 0);
    ssize_t recv_at_least(const struct iovec* iov, int iovcnt, size_t least, int flags = 0);
};

// Makes streams by connecting. The client's timeout bounds each connect and becomes the timeout of
// the stream it returns; the caller owns and deletes that stream. Failure: null with errno and an
// ERROR line.
class ISocketClient : public ISocketBase, public Object {
public:
    // Connects to `remote`, first binding to `local` when it is given (and of remote's family).
    virtual ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) = 0;
    // Connects to a Unix-domain path; count 0 means NUL-terminated.
    virtual ISocketStream* connect(const char* path, size_t count = 0) = 0;
    virtual uint64_t get_timeout() const = 0;
    virtual void set_timeout(uint64_t us) = 0;
};

// Makes streams by accepting. Either accept directly, or set a handler and start the accept loop,
// which hands each connection to the handler in a coroutine of its own, owns the stream and
// deletes it when the handler returns.
class ISocketServer : public ISocketBase, public ISocketName, public Object {
public:
    using Handler = Delegate<int, ISocketStream*>;

    virtual int bind(const EndPoint& ep) = 0;
    // Binds a Unix-domain path; count 0 means NUL-terminated.
    virtual int bind(const char* path, size_t count = 0) = 0;
    virtual int listen(int backlog = 1024) = 0;
    // Waits for a connection; the caller owns the stream. `peer` receives the peer's address.
    virtual ISocketStream* accept(EndPoint* peer = nullptr) = 0;
    virtual int set_handler(Handler handler) = 0;
    // Starts the accept loop in the calling coroutine (block: returns 0 once stopped) or in a new
    // one (returns 0 when it waits for connections). -1 EALREADY when a loop runs.
    virtual int start_loop(bool block = false) = 0;
    // Stops the loop and returns once it has ended. Connections already handed to handlers go on.
    virtual void stop_loop() = 0;
    virtual uint64_t get_timeout() const = 0;
    // The timeout of every stream the accept loop hands to the handler.
    virtual void set_timeout(uint64_t us) = 0;
    // At most `n` handlers run at once (0: no limit; DEFAULT_CONNECTION_LIMIT unless set). While
    // that many run, the accept loop accepts nothing: further connections wait in the listen
    // backlog (and beyond it are refused by the kernel) instead of each pinning a coroutine, its
    // stack and a descriptor. Set it before the loop starts.
    virtual void set_connection_limit(uint64_t n) = 0;
};

// A limit generous for a server of this runtime and still far below what the memory of the
// handlers' stacks allows.
constexpr uint64_t DEFAULT_CONNECTION_LIMIT = 1024;

// ---------------------------------------------------------------------------------------------
// Abstract bases of the kernel sockets

class SocketStreamBase : public ISocketStream {};

// Timeout and recorded options: setsockopt records (applied to each new socket in connect),
// getsockopt answers from the records.
class SocketClientBase : public ISocketClient {
public:
    Object* get_underlying(uint64_t level) override;
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override;
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override;
    uint64_t get_timeout() const override { return timeout_; }
    void set_timeout(uint64_t us) override { timeout_ = us; }

protected:
    uint64_t timeout_ = ~uint64_t(0);
    SockOptBuffer opts_;
};

// Timeout only; the option and name operations fail with ENOSYS until a concrete class says more.
class SocketServerBase : public ISocketServer {
public:
    Object* get_underlying(uint64_t level) override;
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override;
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override;
    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;
    uint64_t get_timeout() const override { return timeout_; }
    void set_timeout(uint64_t us) override { timeout_ = us; }
    void set_connection_limit(uint64_t n) override { connection_limit_ = n; }

protected:
    uint64_t timeout_ = ~uint64_t(0);
    uint64_t connection_limit_ = DEFAULT_CONNECTION_LIMIT;
};

// ---------------------------------------------------------------------------------------------
// Forwarding bases: a socket over another one (TLS, the connection pool). Without ownership the
// caller keeps the underlying object alive for as long as the wrapper.

// Forwards the timeout, the options and the name queries; the data operations and close are the
// derived class's.
class ForwardSocketStream : public ISocketStream {
public:
    ForwardSocketStream(ISocketStream* underlay, bool ownership) : m_underlay(underlay), m_ownership(ownership) {}
    ~ForwardSocketStream() override;

    Object* get_underlying(uint64_t level) override;
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override {
        return m_underlay->setsockopt(level, option_name, option_value, option_len);
    }
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override {
        return m_underlay->getsockopt(level, option_name, option_value, option_len);
    }
    int getsockname(EndPoint& addr) override { return m_underlay->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return m_underlay->getpeername(addr); }
    int getsockname(char* path, size_t count) override { return m_underlay->getsockname(path, count); }
    int getpeername(char* path, size_t count) override { return m_underlay->getpeername(path, count); }
    uint64_t timeout() override { return m_underlay->timeout(); }
    void timeout(uint64_t us) override { m_underlay->timeout(us); }

protected:
    ISocketStream* m_underlay;
    bool m_ownership;
};

// Forwards the options and the timeout; both connects are the derived class's.
class ForwardSocketClient : public ISocketClient {
public:
    ForwardSocketClient(ISocketClient* underlay, bool ownership) : m_underlay(underlay), m_ownership(ownership) {}
    ~ForwardSocketClient() override;

    Object* get_underlying(uint64_t level) override;
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override {
        return m_underlay->setsockopt(level, option_name, option_value, option_len);
    }
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override {
        return m_underlay->getsockopt(level, option_name, option_value, option_len);
    }
    uint64_t get_timeout() const override { return m_underlay->get_timeout(); }
    void set_timeout(uint64_t us) override { m_underlay->set_timeout(us); }

protected:
    ISocketClient* m_underlay;
    bool m_ownership;
};

// Forwards everything but accept and set_handler.
class ForwardSocketServer : public ISocketServer {
public:
    ForwardSocketServer(ISocketServer* underlay, bool ownership) : m_underlay(underlay), m_ownership(ownership) {}
    ~ForwardSocketServer() override;

    Object* get_underlying(uint64_t level) override;
    int setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) override {
        return m_underlay->setsockopt(level, option_name, option_value, option_len);
    }
    int getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) override {
        return m_underlay->getsockopt(level, option_name, option_value, option_len);
    }
    int bind(const EndPoint& ep) override { return m_underlay->bind(ep); }
    int bind(const char* path, size_t count = 0) override { return m_underlay->bind(path, count); }
    int listen(int backlog = 1024) override { return m_underlay->listen(backlog); }
    int start_loop(bool block = false) override { return m_underlay->start_loop(block); }
    void stop_loop() override { m_underlay->stop_loop(); }
    uint64_t get_timeout() const override { return m_underlay->get_timeout(); }
    void set_timeout(uint64_t us) override { m_underlay->set_timeout(us); }
    void set_connection_limit(uint64_t n) override { m_underlay->set_connection_limit(n); }
    int getsockname(EndPoint& addr) override { return m_underlay->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return m_underlay->getpeername(addr); }
    int getsockname(char* path, size_t count) override { return m_underlay->getsockname(path, count); }
    int getpeername(char* path, size_t count) override { return m_underlay->getpeername(path, count); }

protected:
    ISocketServer* m_underlay;
    bool m_ownership;
};

// ---------------------------------------------------------------------------------------------
// Factories. Each returns a new object the caller owns and deletes; null with errno and an ERROR
// line on failure.

// TCP client over IPv4 or IPv6. With count > 0, each connect without a local endpoint of remote's
// family binds to one of the `count` local addresses, picked at random (the array is copied).
ISocketClient* new_tcp_socket_client(const IPAddr* local_addrs = nullptr, int count = 0);
// Unix-domain client.
ISocketClient* new_uds_client();
// Server that binds an endpoint or a path.
ISocketServer* new_tcp_socket_server();
// Server for Unix-domain paths. The socket file is created with mode 0600. With autoremove, bind
// first removes a stale socket file at the path (a regular file, or a socket a live server still
// listens on, is left alone and bind fails), and the destructor removes the socket file this
// server bound (only that very file, and only while it is still a socket).
ISocketServer* new_uds_server(bool autoremove);
// Connection pool over `client` (see pooled_socket.h). Must be called on a vCPU; the pool is
// deleted on that vCPU. On failure the caller keeps `client`, whatever `client_ownership` says.
ISocketClient* new_tcp_socket_pool(ISocketClient* client, uint64_t expiration_us, bool client_ownership);

// Variants of the TCP client and server (socket_variants.h says what each changes).
// Edge-triggered: only on an OS thread whose runtime runs the edge-triggered poller
// (INIT_IO_SOCKET_EDGE_TRIGGER); null with ENOSYS elsewhere.
ISocketClient* new_et_tcp_socket_client();
ISocketServer* new_et_tcp_socket_server();
// io_uring: the vCPU's master engine must be io_uring. The fixed-file classes when the kernel
// supports registered files.
ISocketClient* new_iouring_tcp_client();
ISocketServer* new_iouring_tcp_server();
// Zero-copy send. The server is null with ERROR "zerocopy not available" on a kernel before 4.15.
ISocketClient* new_zerocopy_tcp_client();
ISocketServer* new_zerocopy_tcp_server();
// AF_SMC sockets; connect and bind fail with EAFNOSUPPORT where the kernel lacks the family.
ISocketClient* new_smc_socket_client();
ISocketServer* new_smc_socket_server();

// ---------------------------------------------------------------------------------------------
// Log output. IPv4 as a.b.c.d, other addresses as inet_ntop text (only while more than 45 bytes
// of the line remain); endpoints as a.b.c.d:port or [v6]:port. The undefined endpoint prints as
// 0.0.0.0:0.

LogLineBuffer& operator<<(LogLineBuffer& b, const IPAddr& a);
LogLineBuffer& operator<<(LogLineBuffer& b, const EndPoint& ep);

}  // namespace net

// Found by the log statements' argument lookup, so that addresses print as LOG_ERROR(.., ep, ..).
namespace log_detail {
inline void put(Ctx& c, const net::IPAddr& a) { c.buf << a; }
inline void put(Ctx& c, const net::EndPoint& ep) { c.buf << ep; }
inline void put(Ctx& c, const in_addr& a) { c.buf << net::IPAddr(a); }
inline void put(Ctx& c, const in6_addr& a) { c.buf << net::IPAddr(a); }
inline void put(Ctx& c, const sockaddr_storage& sa) {
    c.buf << net::sockaddr_to_endpoint(reinterpret_cast<const sockaddr*>(&sa));
}
}  // namespace log_detail

}  // namespace zelkor
