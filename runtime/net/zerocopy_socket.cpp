// Zero-copy sockets: every send carries MSG_ZEROCOPY and returns only once the kernel has
// confirmed, through the socket's error queue, that it no longer needs the caller's buffer.
//
// The kernel numbers the zero-copy sends of a socket from 0; the stream's counter follows that
// numbering, so it advances only for a send the kernel has taken as zero-copy: a failed send
// takes no number, and a send of no bytes gets none.

#include <errno.h>
#include <sys/socket.h>

#include "runtime/common/current.h"
#include "runtime/common/iovector.h"
#include "runtime/common/ylog.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/socket_variants.h"
#include "runtime/net/utils.h"

namespace zelkor {
namespace net {

ZeroCopySocketStream::ZeroCopySocketStream(int fd) : KernelSocketStream(fd) {
    if (fd < 0) return;
    ErrnoSaver keep;
    int one = 1;
    zerocopy_ = ::setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) == 0;
}

ssize_t ZeroCopySocketStream::do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) {
    struct iovec v = {const_cast<void*>(buf), count};
    struct msghdr msg = {};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    return do_sendmsg(fd, &msg, flags, deadline);
}

ssize_t ZeroCopySocketStream::do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) {
    // Without SO_ZEROCOPY the kernel ignores the flag and would never confirm anything.
    if (!zerocopy_) return net::sendmsg(fd, msg, flags & ~MSG_ZEROCOPY, deadline);
    ssize_t n = net::sendmsg(fd, msg, flags | MSG_ZEROCOPY, deadline);
    if (n <= 0) return n;
    uint32_t number = counter_++;
    int r = wait_zerocopy_completion(fd, number, deadline);
    return r < 0 ? r : n;
}

KernelSocketStream* ZeroCopySocketClient::make_stream(int family) {
    int fd = net::socket(family, 0, true, family != AF_UNIX);
    if (fd < 0) return nullptr;
    return new ZeroCopySocketStream(fd);
}

int ZeroCopySocketServer::init() {
    if (!zerocopy_available()) LOG_ERRNO_RETURN(-1, "zerocopy not available");
    return 0;
}

KernelSocketStream* ZeroCopySocketServer::make_stream(int fd) { return new ZeroCopySocketStream(fd); }

ISocketClient* new_zerocopy_tcp_client() { return new ZeroCopySocketClient(); }

ISocketServer* new_zerocopy_tcp_server() {
    auto* server = new ZeroCopySocketServer();
    if (server->init() < 0) {
        ErrnoSaver keep;
        delete server;
        return nullptr;
    }
    return server;
}

}  // namespace net
}  // namespace zelkor
