// io_uring sockets: every send, receive, connect and accept is an operation of the vCPU's
// io_uring master engine. Their descriptors are blocking: the ring, not the descriptor, decides
// when an operation waits.

#include <errno.h>
#include <sys/socket.h>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/net/basic_socket.h"
#include "runtime/net/socket_variants.h"

namespace zelkor {
namespace net {

namespace {

// The cast through uint32_t keeps a negative flags value from being sign-extended: with bit 31
// set, 0x80000000 stays 0x0000000080000000 instead of also setting the upper 32 bits, which would
// mix into the entry flags.
uint64_t with_entry(int flags, uint64_t entry_flags) { return uint64_t(uint32_t(flags)) | entry_flags; }

}  // namespace

ssize_t IouringSocketStream::do_send(int fd, const void* buf, size_t count, int flags, Deadline deadline) {
    // MSG_WAITALL makes the ring carry on after a short send instead of completing with part of
    // the buffer sent.
    if (flags & MSG_ZEROCOPY) return iouring_send_zc(fd, buf, count, with_entry(flags | MSG_WAITALL, entry_flags()), deadline);
    return iouring_send(fd, buf, count, with_entry(flags, entry_flags()), deadline);
}

ssize_t IouringSocketStream::do_sendmsg(int fd, const struct msghdr* msg, int flags, Deadline deadline) {
    if (flags & MSG_ZEROCOPY) return iouring_sendmsg_zc(fd, msg, with_entry(flags | MSG_WAITALL, entry_flags()), deadline);
    return iouring_sendmsg(fd, msg, with_entry(flags, entry_flags()), deadline);
}

ssize_t IouringSocketStream::do_recv(int fd, void* buf, size_t count, int flags, Deadline deadline) {
    return iouring_recv(fd, buf, count, with_entry(flags, entry_flags()), deadline);
}

ssize_t IouringSocketStream::do_recvmsg(int fd, struct msghdr* msg, int flags, Deadline deadline) {
    return iouring_recvmsg(fd, msg, with_entry(flags, entry_flags()), deadline);
}

// io_uring has no sendfile operation, so the shared fallback moves the bytes, writing to this
// stream.
ssize_t IouringSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    return sendfile_fallback(this, in_fd, offset, count);
}

KernelSocketStream* IouringSocketClient::make_stream(int family) {
    int fd = net::socket(family, 0, false, family != AF_UNIX);
    if (fd < 0) return nullptr;
    return new IouringSocketStream(fd);
}

// The timeout becomes a deadline at the call, so each connect attempt gets the whole of it.
int IouringSocketClient::connect_fd(int fd, const struct sockaddr* addr, socklen_t addrlen) {
    return iouring_connect(fd, addr, addrlen, timeout_to_deadline(timeout_));
}

KernelSocketStream* IouringSocketServer::make_stream(int fd) { return new IouringSocketStream(fd); }

// There is no deadline here: an idle listener waits until a connection or an error ends the
// operation.
int IouringSocketServer::accept_fd(struct sockaddr* addr, socklen_t* addrlen) {
    return iouring_accept(m_listen_fd, addr, addrlen, DEADLINE_NEVER);
}

// ---------------------------------------------------------------------------------------------
// Fixed files: slot n holds descriptor n. A descriptor beyond the engine's slots is accepted by
// the registration call but not registered, so the stream must not name a slot for it.

IouringFixedFileSocketStream::IouringFixedFileSocketStream(int fd) : IouringSocketStream(fd) {
    // The sign is tested first because -1 cast to unsigned is a huge number. With 1024 slots,
    // descriptor 1023 is registered and 1024 is not.
    if (fd >= 0 && unsigned(fd) < iouring_file_slots()) {
        // A failed registration is no failure of the stream, which then goes on with its plain
        // descriptor, so errno must not show it.
        ErrnoSaver keep;
        registered_ = iouring_register_files(fd) == 0;
    }
}

IouringFixedFileSocketStream::~IouringFixedFileSocketStream() { unregister(); }

int IouringFixedFileSocketStream::close() {
    // The slot is given up while the descriptor is still open. Once closed, its number can be
    // reused at once, and a late unregister would empty the slot of the new stream holding it.
    unregister();
    return IouringSocketStream::close();
}

void IouringFixedFileSocketStream::unregister() {
    // This makes a second call harmless, as when the destructor runs after close().
    if (!registered_ || fd < 0) return;
    ErrnoSaver keep;
    iouring_unregister_files(fd);
    registered_ = false;
}

// Read anew on each call, so operations stop naming the slot as soon as unregister() has cleared
// registered_.
uint64_t IouringFixedFileSocketStream::entry_flags() const { return registered_ ? IOURING_FIXED_FILE : 0; }

KernelSocketStream* IouringFixedFileSocketClient::make_stream(int family) {
    int fd = net::socket(family, 0, false, family != AF_UNIX);
    if (fd < 0) return nullptr;
    return new IouringFixedFileSocketStream(fd);
}

KernelSocketStream* IouringFixedFileSocketServer::make_stream(int fd) { return new IouringFixedFileSocketStream(fd); }

ISocketClient* new_iouring_tcp_client() {
    // The choice is fixed when the client is made; a stream that gets no slot still works through
    // its descriptor.
    if (iouring_register_files_enabled()) return new IouringFixedFileSocketClient();
    return new IouringSocketClient();
}

ISocketServer* new_iouring_tcp_server() {
    if (iouring_register_files_enabled()) return new IouringFixedFileSocketServer();
    return new IouringSocketServer();
}

}  // namespace net
}  // namespace zelkor
