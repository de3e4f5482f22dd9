// SMC sockets: the AF_SMC family in place of TCP, with the kernel socket's loops. The addresses
// stay those of IPv4 or IPv6; the protocol says which of the two the connection runs over.

#include <errno.h>
#include <sys/socket.h>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/net/socket_variants.h"

namespace zelkor {
namespace net {

namespace {

constexpr int SMCPROTO_SMC = 0;
constexpr int SMCPROTO_SMC6 = 1;

}  // namespace

int smc_protocol(int family) { return family == AF_INET6 ? SMCPROTO_SMC6 : SMCPROTO_SMC; }

KernelSocketStream* SMCSocketClient::make_stream(int family) {
    int fd = net::socket(AF_SMC, smc_protocol(family), true, true);
    if (fd < 0) return nullptr;
    return new KernelSocketStream(fd);
}

int SMCSocketServer::bind(const EndPoint& ep) {
    sockaddr_storage ss;
    socklen_t len = endpoint_to_sockaddr(ep, &ss);
    if (m_listen_fd < 0) {
        int fd = net::socket(AF_SMC, smc_protocol(ss.ss_family), m_nonblocking, true);
        if (fd < 0) return -1;
        m_listen_fd = fd;
    }
    int r = ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&ss), len);
    if (r != 0) LOG_ERRNO_RETURN(r, "failed to bind to ", ep, ' ', ERRNO());
    return 0;
}

int SMCSocketServer::bind(const char*, size_t) {
    set_errno(ENOSYS);
    return -1;
}

ISocketClient* new_smc_socket_client() { return new SMCSocketClient(); }

ISocketServer* new_smc_socket_server() { return new SMCSocketServer(); }

}  // namespace net
}  // namespace zelkor
