/*
 * Converts addresses between text, kernel sockaddr structures and the 16-byte IPAddr form, and
 * supplies the shared behaviour of the socket interfaces. Endpoint text goes through split_port,
 * then addr_from_view, then the IPAddr constructor, and text that is no address ends as the
 * undefined address instead of an error. Clients record options in a SockOptBuffer, whose
 * setsockopt later replays them on a descriptor. The server base answers option and name calls
 * with ENOSYS, while the forwarding bases hand get_underlying down a chain of wrappers and delete
 * the object below only when they own it.
 */
#include "runtime/net/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/un.h>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"

namespace zelkor {
namespace net {

IPAddr::IPAddr(const char* text) {
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET6, text, &a6) == 1) {
        memcpy(bytes, &a6, 16);
    } else if (inet_pton(AF_INET, text, &a4) == 1) {
        set_v4(a4);
    } else {
        set_undefined();
    }
}

socklen_t sockaddr_len_of(int family) {
    switch (family) {
        case AF_UNIX: return socklen_t(sizeof(sockaddr_un));
        case AF_INET: return socklen_t(sizeof(sockaddr_in));
        case AF_INET6: return socklen_t(sizeof(sockaddr_in6));
        default: return 0;
    }
}
// The byte counts promised in the header depend on the platform's structures, so a platform with
// other sizes stops the build here.
static_assert(sizeof(sockaddr_un) == 110 && sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28);
static_assert(sizeof(sockaddr_storage) == 128);

socklen_t endpoint_to_sockaddr(const EndPoint& ep, sockaddr_storage* out) {
    // Clears the fields not set below, such as the IPv6 flow information and scope, which would
    // otherwise reach the kernel as stack garbage.
    memset(out, 0, sizeof(*out));
    if (ep.addr.is_ipv4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        in->sin_port = htons(ep.port);
        in->sin_addr = ep.addr.to_v4();
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(ep.port);
    in6->sin6_addr = ep.addr.to_v6();
    return sizeof(sockaddr_in6);
}

// The family field decides how many bytes are read, so `sa` must point to a full structure of the
// family it states.
EndPoint sockaddr_to_endpoint(const sockaddr* sa) {
    EndPoint ep;
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // A mapped address received on an IPv6 socket keeps its bytes and so counts as IPv4 from
        // here on; endpoint_to_sockaddr would write it back as a sockaddr_in.
        ep.addr = IPAddr(in6->sin6_addr);
        ep.port = ntohs(in6->sin6_port);
    } else if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ep.addr = IPAddr(in->sin_addr);
        ep.port = ntohs(in->sin_port);
    }
    return ep;
}

namespace {

// Splits "host:port" (or "[v6]:port") at the last ':'. The port must start with a digit; digits
// after the first non-digit are ignored; a value above 65535 fails. On failure `host` and `port`
// are untouched.
bool split_port(std::string_view text, std::string_view* host, uint16_t* port) {
    // Searching from the end leaves the colons inside a bracketed IPv6 address to the host part.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    size_t i = colon + 1;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint32_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        v = v * 10 + uint32_t(text[i] - '0');
        // Checking after each digit keeps `v` from overflowing however long the digit run is: it
        // never exceeds 65535 * 10 + 9 = 655359.
        if (v > 65535) return false;
    }
    *port = uint16_t(v);
    // For "[::1]:80" the colon is at 5, so the host is the 3 characters from index 1, "::1". With
    // "[]:80" the colon is at 2, and the host stays "[]", which is no address.
    if (colon >= 3 && text[0] == '[') {
        // The closing bracket is not checked: "[v6]" and "[v6x" both give "v6".
        *host = text.substr(1, colon - 2);
    } else {
        *host = text.substr(0, colon);
    }
    return true;
}

// inet_pton needs a NUL-terminated copy; the longest IPv6 text is 45 characters.
constexpr size_t MAX_HOST_TEXT = 44;

// The caller must have checked that `host` is at most MAX_HOST_TEXT long, because the copy below
// has no bound of its own.
IPAddr addr_from_view(std::string_view host) {
    char buf[MAX_HOST_TEXT + 1];
    memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    // An embedded NUL would make inet_pton see a shorter text than the caller gave.
    if (strlen(buf) != host.size()) return IPAddr();
    return IPAddr(buf);
}

}  // namespace

EndPoint parse_endpoint(const char* text) {
    EndPoint ep;
    if (!text || !*text) return ep;
    std::string_view host;
    uint16_t port;
    if (!split_port(text, &host, &port)) return ep;
    // Set before the host is examined, so "localhost:80" yields the undefined address with port
    // 80.
    ep.port = port;
    if (host.size() > MAX_HOST_TEXT) return ep;
    ep.addr = addr_from_view(host);
    return ep;
}

EndPoint parse_endpoint(std::string_view text, uint16_t default_port) {
    if (text.empty()) return EndPoint();
    std::string_view host = text;
    uint16_t port = default_port;
    split_port(text, &host, &port);
    if (host.size() > MAX_HOST_TEXT) return EndPoint();
    IPAddr a = addr_from_view(host);
    if (a.undefined()) return EndPoint();
    return EndPoint(a, port);
}

// ---------------------------------------------------------------------------------------------
// SockOptBuffer

int SockOptBuffer::put_opt(int level, int opt_name, const void* val, socklen_t len) {
    if (len && !val) LOG_ERROR_RETURN(EINVAL, -1, "null socket option value of length ", len);
    // The values together stay below the area's size (4095 bytes at most).
    if (used_ + len >= CAPACITY) {
        LOG_ERROR_RETURN(ENOBUFS, -1, "socket option buffer full ", NAMED{"used", used_}, NAMED{"len", len});
    }
    // The vector may reallocate as records are added, but the area never moves, so the value
    // pointers stay valid.
    char* dst = area_ + used_;
    if (len) memcpy(dst, val, len);
    opts_.push_back(SocketOpt{level, opt_name, dst, len});
    used_ += len;
    return 0;
}

int SockOptBuffer::get_opt(int level, int opt_name, void* val, socklen_t* len) const {
    for (const SocketOpt& o : opts_) {
        // A record too long for the caller's buffer is passed over rather than truncated, and the
        // search goes on to later records.
        if (o.level == level && o.opt_name == opt_name && o.opt_len <= *len) {
            if (o.opt_len) memcpy(val, o.opt_val, o.opt_len);
            *len = o.opt_len;
            return 0;
        }
    }
    set_errno(ENOENT);
    return -1;
}

int SockOptBuffer::setsockopt(int fd) {
    for (const SocketOpt& o : opts_) {
        if (::setsockopt(fd, o.level, o.opt_name, o.opt_val, o.opt_len) != 0) {
            LOG_ERROR("Failed to setsockopt ", "[opt.level=", o.level, "][opt.opt_name=", o.opt_name,
                      "][opt.opt_val=", o.opt_val, "] ", ERRNO());
            // Must follow the log statement, which prints the kernel's errno. Options applied
            // before the failing one remain set on `fd`.
            set_errno(EINVAL);
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// ISocketStream

ssize_t ISocketStream::recv_at_least(void* buf, size_t count, size_t least, int flags) {
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < least) {
        // Offers all the remaining room, not just what `least` still needs, so the total may
        // exceed `least`. With count 100 and least 10, a first recv of 4 bytes is followed by a
        // request for 96.
        ssize_t r = recv(p + got, count - got, flags);
        if (r < 0) return got > 0 ? ssize_t(got) : -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

ssize_t ISocketStream::recv_at_least(const struct iovec* iov, int iovcnt, size_t least, int flags) {
    if (iovcnt < 0) {
        set_errno(EINVAL);
        return -1;
    }
    // recv may not change the caller's array; consume a copy.
    std::vector<struct iovec> copy(iov, iov + iovcnt);
    iovector_view v(copy.data(), iovcnt);
    size_t got = 0;
    while (got < least) {
        ssize_t r = recv(v.iov, v.iovcnt, flags);
        if (r < 0) return got > 0 ? ssize_t(got) : -1;
        if (r == 0) break;
        got += size_t(r);
        // Drops the filled bytes from the front of the view, so the next recv continues right
        // behind them.
        v.extract_front(uint64_t(r));
    }
    return ssize_t(got);
}

// ---------------------------------------------------------------------------------------------
// Default bases

Object* SocketClientBase::get_underlying(uint64_t) {
    set_errno(ENOSYS);
    return nullptr;
}

int SocketClientBase::setsockopt(int level, int option_name, const void* option_value, socklen_t option_len) {
    return opts_.put_opt(level, option_name, option_value, option_len);
}

int SocketClientBase::getsockopt(int level, int option_name, void* option_value, socklen_t* option_len) {
    return opts_.get_opt(level, option_name, option_value, option_len);
}

Object* SocketServerBase::get_underlying(uint64_t) {
    set_errno(ENOSYS);
    return nullptr;
}

// Expands to two statements, so it may stand only as a whole function body or inside braces, not
// directly under an if.
#define ZK_ENOSYS_RETURN \
    set_errno(ENOSYS);   \
    return -1

int SocketServerBase::setsockopt(int, int, const void*, socklen_t) { ZK_ENOSYS_RETURN; }
int SocketServerBase::getsockopt(int, int, void*, socklen_t*) { ZK_ENOSYS_RETURN; }
int SocketServerBase::getsockname(EndPoint&) { ZK_ENOSYS_RETURN; }
int SocketServerBase::getpeername(EndPoint&) { ZK_ENOSYS_RETURN; }
int SocketServerBase::getsockname(char*, size_t) { ZK_ENOSYS_RETURN; }
int SocketServerBase::getpeername(char*, size_t) { ZK_ENOSYS_RETURN; }

#undef ZK_ENOSYS_RETURN

// ---------------------------------------------------------------------------------------------
// Forwarding bases

ForwardSocketStream::~ForwardSocketStream() {
    if (m_ownership) delete m_underlay;
}
Object* ForwardSocketStream::get_underlying(uint64_t level) {
    // Each wrapper takes one off the level, so all ones stays far from 0 on the way down and no
    // wrapper stops the walk early.
    return level == 0 ? m_underlay : m_underlay->get_underlying(level - 1);
}

ForwardSocketClient::~ForwardSocketClient() {
    if (m_ownership) delete m_underlay;
}
Object* ForwardSocketClient::get_underlying(uint64_t level) {
    return level == 0 ? m_underlay : m_underlay->get_underlying(level - 1);
}

ForwardSocketServer::~ForwardSocketServer() {
    if (m_ownership) delete m_underlay;
}
Object* ForwardSocketServer::get_underlying(uint64_t level) {
    return level == 0 ? m_underlay : m_underlay->get_underlying(level - 1);
}

// ---------------------------------------------------------------------------------------------
// Log output

LogLineBuffer& operator<<(LogLineBuffer& b, const IPAddr& a) {
    if (a.is_ipv4()) {
        for (int i = 12; i < 16; i++) {
            if (i > 12) b.append('.');
            b.append_unsigned(a.bytes[i], false);
        }
        return b;
    }
    // Room is checked first so that an address is printed whole or left out, never cut: the
    // longest text is 45 characters plus the NUL.
    if (b.remaining() > 45) {
        char text[INET6_ADDRSTRLEN];
        in6_addr a6 = a.to_v6();
        if (inet_ntop(AF_INET6, &a6, text, sizeof(text))) b.append(text, strlen(text));
    }
    return b;
}

LogLineBuffer& operator<<(LogLineBuffer& b, const EndPoint& ep) {
    if (ep.addr.is_ipv4()) {
        b << ep.addr;
        b.append(':');
    } else {
        // The brackets keep the port distinct from the address's own colons. They are appended
        // even when the address is left out for lack of room.
        b.append('[');
        b << ep.addr;
        b.append("]:", 2);
    }
    b.append_unsigned(ep.port, false);
    return b;
}

}  // namespace net
}  // namespace zelkor
