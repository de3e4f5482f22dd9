/*
 * Turns host names into addresses, finds the local address that faces a peer, gates zero-copy send
 * on the kernel release, splits endpoint lists and converts Base64. Name lookups go through one
 * enumerator that feeds a callback; the peer lookup by name stops it at the first address and
 * passes that to the overload that asks the kernel for a route. The Base64 decoder uses a reverse
 * table built at compile time from the encoder's alphabet. The only state kept between calls is
 * the cached kernel test.
 */
#include "runtime/net/utils.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>

#include "runtime/common/current.h"
#include "runtime/common/utility.h"
#include "runtime/common/ylog.h"

namespace zelkor {
namespace net {

int _gethostbyname(std::string_view host, void* ctx, HostAddrCallback cb) {
    // An embedded NUL would cut the name short at c_str(), so "a\0b" would silently look up "a".
    if (host.empty() || host.find('\0') != std::string_view::npos) {
        set_errno(EINVAL);
        return -1;
    }
    std::string name(host);
    struct addrinfo hints = {};
    hints.ai_flags = AI_V4MAPPED | AI_ALL;
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo may list the same address once per type, and the callback
    // would see duplicates.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    struct addrinfo* result = nullptr;
    int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0) LOG_ERRNO_RETURN(-1, "Fail to getaddrinfo: ", gai_strerror(rc));
    int count = 0;
    for (struct addrinfo* ai = result; ai; ai = ai->ai_next) {
        IPAddr addr;
        if (ai->ai_family == AF_INET6) {
            addr = IPAddr(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        } else if (ai->ai_family == AF_INET) {
            addr = IPAddr(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else {
            LOG_DEBUG("skip unsupported address family ", ai->ai_family);
            continue;
        }
        // Leaves the loop rather than the function, so the list is still freed.
        if (cb(ctx, addr) < 0) break;
        count++;
    }
    ::freeaddrinfo(result);
    return count;
}

IPAddr gethostbypeer(const IPAddr& peer) {
    int family = peer.is_ipv4() ? AF_INET : AF_INET6;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) LOG_ERRNO_RETURN(IPAddr(), "Cannot create udp socket ", ERRNO());
    sockaddr_storage ss;
    socklen_t len = endpoint_to_sockaddr(EndPoint(peer, 8080), &ss);
    // A datagram connect sends nothing: it only has the kernel choose a route and a source.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ErrnoSaver keep;
        LOG_ERROR("Cannot connect remote ", ERRNO());
        ::close(fd);
        return IPAddr();
    }
    sockaddr_storage local;
    socklen_t llen = sizeof(local);
    IPAddr result;
    // getsockname reports the full address length even when it had to truncate, so a larger llen
    // means an incomplete address.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0 && llen <= sizeof(local)) {
        if (local.ss_family == AF_INET6) {
            result = IPAddr(reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
        } else if (local.ss_family == AF_INET) {
            result = IPAddr(reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
        }
    }
    ::close(fd);
    return result;
}

IPAddr gethostbypeer(std::string_view host) {
    IPAddr first;
    // Captures nothing, so that it converts to the plain function pointer; the result travels
    // through ctx instead.
    auto keep_first = [](void* ctx, const IPAddr& addr) -> int {
        *static_cast<IPAddr*>(ctx) = addr;
        return -1;
    };
    // The refused address is not counted, so success shows as 0 with `first` set.
    if (_gethostbyname(host, &first, keep_first) < 0 || first.undefined()) return IPAddr();
    LOG_DEBUG("Resolved remote host ip [remote=", first, "]");
    return gethostbypeer(first);
}

bool zerocopy_available_in(std::string_view release) {
    // Drops the distribution suffix before comparing: "6.1.0-13-amd64" becomes "6.1.0".
    size_t dash = release.find('-');
    if (dash != std::string_view::npos) release = release.substr(0, dash);
    int result = 0;
    return version_compare(release, "4.15", result) == 0 && result >= 0;
}

bool zerocopy_available() {
    static std::once_flag once;
    static bool available = false;
    // Concurrent first callers wait for the one probe. A failed uname leaves the answer false for
    // the life of the process.
    std::call_once(once, [] {
        struct utsname u;
        if (::uname(&u) != 0) {
            LOG_ERROR("Unable to detect kernel version, uname failed ", ERRNO());
            return;
        }
        available = zerocopy_available_in(u.release);
    });
    return available;
}

int parse_endpoint_list(std::string_view text, std::vector<EndPoint>& list, uint16_t default_port) {
    list.clear();
    size_t start = 0;
    // Each comma ends a piece, empty ones included: "a,,b" gives three entries and an empty text
    // gives one.
    for (;;) {
        size_t comma = text.find(',', start);
        std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        list.push_back(parse_endpoint(piece, default_port));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Base64

namespace {

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table over '+' .. 'z'; 0xFF marks a character outside the alphabet.
struct B64Reverse {
    uint8_t v['z' - '+' + 1];
    constexpr B64Reverse() : v() {
        for (auto& x : v) x = 0xFF;
        for (int i = 0; i < 64; i++) v[B64_ALPHABET[i] - '+'] = uint8_t(i);
    }
};
constexpr B64Reverse B64_REVERSE;

inline int b64_value(char c) {
    // This range check keeps the table index in bounds, also for bytes above 127, whether char is
    // signed or not.
    if (c < '+' || c > 'z') return -1;
    uint8_t x = B64_REVERSE.v[c - '+'];
    return x == 0xFF ? -1 : x;
}

}  // namespace

void base64_encode(std::string_view in, std::string& out) {
    size_t n = in.size();
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters. `in` must not view `out`,
    // which is resized before the input is read.
    out.resize((n + 2) / 3 * 4);
    auto* src = reinterpret_cast<const uint8_t*>(in.data());
    char* dst = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // "Man" packs to 0x4D616E, whose 6-bit parts 19, 22, 5, 46 give "TWFu".
        uint32_t g = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        *dst++ = B64_ALPHABET[g >> 18];
        *dst++ = B64_ALPHABET[(g >> 12) & 63];
        *dst++ = B64_ALPHABET[(g >> 6) & 63];
        *dst++ = B64_ALPHABET[g & 63];
    }
    size_t rest = n - i;
    if (rest) {
        // The missing bytes count as zero and src[i + 1] is read only if present: "M" gives
        // "TQ==", "Ma" gives "TWE=".
        uint32_t g = uint32_t(src[i]) << 16 | (rest == 2 ? uint32_t(src[i + 1]) << 8 : 0);
        *dst++ = B64_ALPHABET[g >> 18];
        *dst++ = B64_ALPHABET[(g >> 12) & 63];
        *dst++ = rest == 2 ? B64_ALPHABET[(g >> 6) & 63] : '=';
        *dst++ = '=';
    }
}

bool base64_decode(std::string_view in, std::string& out) {
    size_t n = in.size();
    // Empty input is refused although encoding nothing yields an empty string, so callers must
    // handle that case themselves.
    if (n == 0 || n % 4 != 0) return false;
    size_t pad = 0;
    // n is at least 4 here, so n - 2 is in range. An '=' anywhere before the padding fails the
    // table lookup below.
    if (in[n - 1] == '=') pad = (in[n - 2] == '=') ? 2 : 1;
    out.resize(n / 4 * 3);
    char* dst = out.data();
    for (size_t i = 0; i < n; i += 4) {
        uint32_t g = 0;
        for (size_t k = 0; k < 4; k++) {
            size_t pos = i + k;
            int v;
            if (pos >= n - pad) {
                v = 0;  // trailing '=' counts as 0
            } else {
                v = b64_value(in[pos]);
                if (v < 0) return false;
            }
            g = g << 6 | uint32_t(v);
        }
        *dst++ = char(g >> 16);
        *dst++ = char((g >> 8) & 0xFF);
        *dst++ = char(g & 0xFF);
    }
    // Whole groups were written, so the bytes that came from padding are cut off: "TQ==" wrote 3
    // and keeps 1.
    out.resize(n / 4 * 3 - pad);
    return true;
}

}  // namespace net
}  // namespace zelkor
