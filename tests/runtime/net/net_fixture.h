#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/net/socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace zknet {

// The test's OS thread runs the runtime with the epoll engine; descriptors must balance.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool registered = [] {
            zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
            return true;
        }();
        (void)registered;
        fds_before_ = zktest::count_fds();
        ASSERT_EQ(0, zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE));
        char tmpl[] = "/tmp/zknet.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        zelkor::fini();
        remove_dir();
        EXPECT_EQ(fds_before_, zktest::count_fds()) << "descriptors leaked";
    }

    std::string path(const char* name) const { return dir_ + "/" + name; }

    void remove_dir() {
        if (dir_.empty()) return;
        if (DIR* d = opendir(dir_.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (e->d_name[0] != '.') ::unlink((dir_ + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
        ::rmdir(dir_.c_str());
        dir_.clear();
    }

    int fds_before_ = 0;
    std::string dir_;
};

// A plain blocking listener on a loopback address, the real peer of the client tests.
class Listener {
public:
    explicit Listener(const char* addr = "127.0.0.1") {
        zelkor::net::EndPoint ep(zelkor::net::IPAddr(addr), 0);
        sockaddr_storage ss;
        socklen_t len = zelkor::net::endpoint_to_sockaddr(ep, &ss);
        fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
            ADD_FAILURE() << "listener on " << addr << ": " << strerror(errno);
            return;
        }
        len = sizeof(ss);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        endpoint = zelkor::net::sockaddr_to_endpoint(reinterpret_cast<sockaddr*>(&ss));
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    // Takes one queued connection without blocking; -1 when none is queued.
    int accept_now() { return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }
    // Takes one connection, running the vCPU's coroutines while none is queued (bounded). The
    // result is a blocking socket, for peers on plain OS threads.
    int accept_wait(int limit_ms = 3000) {
        int c = -1;
        zktest::run_until([&] { return (c = accept_now()) >= 0; }, limit_ms);
        if (c >= 0) ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) & ~O_NONBLOCK);
        return c;
    }

    int fd = -1;
    zelkor::net::EndPoint endpoint;
};

// A loopback port where nothing listens: bound but never listening, so that no other test can
// take the port while this one expects refusals.
class DeadPort {
public:
    DeadPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) ADD_FAILURE() << strerror(errno);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~DeadPort() { ::close(fd); }
    int fd;
    uint16_t port = 0;
};

inline std::string to_text(const zelkor::net::EndPoint& ep) {
    zelkor::LogLineBuffer b(zelkor::null_log_output);
    b << ep;
    return std::string(b.begin(), b.end());
}

}  // namespace zknet
