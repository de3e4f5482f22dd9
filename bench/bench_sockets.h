#pragma once

// Blocking loopback sockets for the references the network benchmarks measure against.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace zkbench {

inline void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A connected loopback TCP pair of blocking descriptors with TCP_NODELAY, as the runtime's are.
inline void connected_pair(int* a, int* b) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(l, 1) != 0) abort();
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    *a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(*a, reinterpret_cast<sockaddr*>(&addr), len) != 0) abort();
    *b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    if (*b < 0) abort();
    close(l);
    set_nodelay(*a);
    set_nodelay(*b);
}

}  // namespace zkbench
