// The non-blocking primitives on real loopback sockets, waiting in the epoll engine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/basic_socket.h"
#include "runtime/net/kernel_socket.h"
#include "runtime/net/socket.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/net/net_fixture.h"

namespace basic_socket_test {

using namespace zelkor;
using namespace zelkor::net;
using zknet::DeadPort;
using zknet::Listener;
using zktest::LogCapture;

namespace {

// Global because a signal handler cannot capture anything, and atomic because the handler may
// interrupt any thread.
std::atomic<int> g_sigpipes{0};

// Counts SIGPIPE instead of dying of it, so that a test can assert that none was raised.
class SigpipeCounter {
public:
    // The disposition of a signal belongs to the whole process, so the old one is saved here and
    // restored by the destructor. The count starts again from zero for each test.
    SigpipeCounter() {
        struct sigaction sa = {};
        sa.sa_handler = [](int) { g_sigpipes++; };
        sigaction(SIGPIPE, &sa, &old_);
        g_sigpipes = 0;
    }
    ~SigpipeCounter() { sigaction(SIGPIPE, &old_, nullptr); }

private:
    struct sigaction old_;
};

// A connected loopback pair: `fd` is non-blocking (the side under test), `peer` a blocking socket.
class PrimitiveTest : public zknet::NetTest {
protected:
    // Builds the pair in order: the base fixture first, then the listener, the connection and the
    // accepted end. The connect finishes before accept_wait is called, because the kernel
    // completes it from the listen backlog.
    void SetUp() override {
        NetTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        listener_ = new Listener();
        fd = socket_nonblocking(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage ss;
        socklen_t len = endpoint_to_sockaddr(listener_->endpoint, &ss);
        ASSERT_EQ(0, net::connect(fd, reinterpret_cast<sockaddr*>(&ss), len, deadline_after(2000000)));
        peer = listener_->accept_wait();
        ASSERT_GE(peer, 0);
        int flags = fcntl(peer, F_GETFL);
        fcntl(peer, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Runs in reverse of SetUp: fd needs the engine when it is closed, so the base fixture is torn
    // down last.
    void TearDown() override {
        close_fd();
        if (peer >= 0) ::close(peer);
        delete listener_;
        NetTest::TearDown();
    }
    void close_fd() {
        if (fd < 0) return;
        // The empty interest mask is passed while the number still belongs to this socket; after
        // close the kernel may give the same number to a new descriptor.
        current_vcpu()->master->wait_for_fd(fd, 0, DEADLINE_NEVER);
        ::close(fd);
        fd = -1;
    }

    Listener* listener_ = nullptr;
    int fd = -1;
    // A test that closes the peer itself must set this back to -1, or TearDown closes the number a
    // second time.
    int peer = -1;
};

TEST_F(PrimitiveTest, DeadlineZeroNeverSleeps) {
    char buf[10];
    // The count goes up when the vCPU switches coroutines, so an unchanged value proves that the
    // calls returned without giving up the CPU.
    uint64_t switches = current_vcpu()->switch_count;
    errno = 0;
    EXPECT_EQ(-1, net::read(fd, buf, sizeof(buf), 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(-1, net::read_n(fd, buf, sizeof(buf), 0));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(switches, current_vcpu()->switch_count) << "the coroutine was switched out";
    // With data present the same call succeeds without waiting.
    ASSERT_EQ(3, ::write(peer, "abc", 3));
    // Loopback delivery may lag behind the write. Peeking waits for all three bytes but leaves
    // them in the socket for the read that follows.
    zktest::run_until([&] { return net::recv(fd, buf, 3, MSG_PEEK, 0) == 3; });
    EXPECT_EQ(3, net::read(fd, buf, sizeof(buf), 0));
}

TEST_F(PrimitiveTest, ReadWaitsUntilTheDeadline) {
    char buf[4];
    auto t0 = std::chrono::steady_clock::now();
    zelkor::refresh_runtime_clock();  // a deadline taken after t0 must not start before it
    Deadline d = deadline_after(20000);
    errno = 0;
    EXPECT_EQ(-1, net::read(fd, buf, sizeof(buf), d));
    EXPECT_EQ(ETIMEDOUT, errno);
    // Only a lower bound, 5 ms under the 20 ms deadline to allow for clock granularity; a slow
    // machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
}

TEST_F(PrimitiveTest, ReadNStopsAtEndOfStream) {
    // A real OS thread, because usleep and the blocking write would otherwise stop the vCPU on
    // which the reader waits.
    std::thread writer([this] {
        std::string sixty(60, 'x');
        usleep(10000);  // make the reader wait in the engine first
        ASSERT_EQ(60, ::write(peer, sixty.data(), 60));
        ::close(peer);
    });
    char buf[100];
    // End of stream ends the loop early: 60 of the 100 requested bytes are returned as a short
    // count, not as an error. The next call finds the stream already at its end and returns 0.
    EXPECT_EQ(60, net::read_n(fd, buf, sizeof(buf), deadline_after(3000000)));
    EXPECT_EQ(0, net::read_n(fd, buf, sizeof(buf), deadline_after(3000000)));
    writer.join();
    // The writer has closed the descriptor. The member is changed only after the join, when the
    // other thread no longer uses it.
    peer = -1;
}

TEST_F(PrimitiveTest, WriteToClosedPeerIsEpipeWithoutSignal) {
    SigpipeCounter counter;
    ::close(peer);
    peer = -1;
    std::string data(1000, 'y');
    ssize_t r = 0;
    // The first write may still be taken by the kernel; the peer's reset then fails the next.
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = net::write_n(fd, data.data(), data.size(), deadline_after(1000000));
        // The predicate is never true, so this only lets some time pass for the reset to arrive.
        if (r >= 0) zktest::run_until([] { return false; }, 2);
    }
    ASSERT_EQ(-1, r);
    EXPECT_EQ(EPIPE, errno);
    struct iovec iov = {data.data(), data.size()};
    // write_n and writev_n are given no flags, so they have to suppress SIGPIPE themselves,
    // whereas the send below passes MSG_NOSIGNAL explicitly.
    EXPECT_EQ(-1, net::writev_n(fd, &iov, 1, deadline_after(1000000)));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_EQ(-1, net::send(fd, data.data(), 10, MSG_NOSIGNAL, 0));
    EXPECT_EQ(0, g_sigpipes.load());
}

// A non-blocking connect can report its failure only after the wait, so the cause has to be
// fetched from the socket and placed in errno.
TEST_F(PrimitiveTest, ConnectRefusedComesFromTheSocketError) {
    DeadPort dead;
    int s = socket_nonblocking(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss;
    socklen_t len = endpoint_to_sockaddr(EndPoint(IPAddr("127.0.0.1"), dead.port), &ss);
    errno = 0;
    EXPECT_EQ(-1, net::connect(s, reinterpret_cast<sockaddr*>(&ss), len, deadline_after(2000000)));
    EXPECT_EQ(ECONNREFUSED, errno);
    current_vcpu()->master->wait_for_fd(s, 0, DEADLINE_NEVER);
    ::close(s);
}

TEST_F(PrimitiveTest, VectorPrimitives) {
    char buf[8];
    struct iovec one = {buf, sizeof(buf)};
    errno = 0;
    EXPECT_EQ(-1, net::readv(fd, &one, 0, 0));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(5, ::write(peer, "hello", 5));
    EXPECT_EQ(5, net::readv(fd, &one, 1, deadline_after(2000000))) << "one entry reads as a plain read";

    // Across entries, zero-length ones among them; the loop consumes the caller's entries.
    std::string out = "0123456789abcdefghij";
    char a[3], b[7], c[10];
    // The lengths 0 + 4 + 0 + 16 add up to 20. Empty entries, even with a null base, must neither
    // end the loop nor count as the end of the stream.
    struct iovec w[] = {{out.data(), 0}, {out.data(), 4}, {nullptr, 0}, {out.data() + 4, 16}};
    EXPECT_EQ(20, net::writev_n(fd, w, 4, deadline_after(2000000)));
    struct iovec r[] = {{a, sizeof(a)}, {nullptr, 0}, {b, sizeof(b)}, {c, sizeof(c)}};
    ssize_t got = 0;
    std::string in;
    char tmp[20];
    // A stream keeps no message boundaries, so the bytes may arrive in several pieces. Each read
    // asks only for what is still missing, which keeps the blocking socket from waiting for a 21st
    // byte.
    while (got < 20) {
        ssize_t n = ::read(peer, tmp, sizeof(tmp) - size_t(got));
        ASSERT_GT(n, 0);
        in.append(tmp, size_t(n));
        got += n;
    }
    EXPECT_EQ(out, in);
    ASSERT_EQ(20, ::write(peer, out.data(), 20));
    // The entries of 3, 0, 7 and 10 bytes take the same 20 characters, cut as "012", "3456789" and
    // "abcdefghij".
    EXPECT_EQ(20, net::readv_n(fd, r, 4, deadline_after(2000000)));
    EXPECT_EQ("012", std::string(a, 3));
    EXPECT_EQ("3456789", std::string(b, 7));
    EXPECT_EQ("abcdefghij", std::string(c, 10));
}

TEST_F(PrimitiveTest, SendfileMovesTheWholeFile) {
    std::string file = path("data");
    int in = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    std::string content(300000, 'q');
    // A repeating alphabet makes a shifted offset or a lost piece visible, which a file of equal
    // bytes would hide.
    for (size_t i = 0; i < content.size(); i++) content[i] = char('a' + i % 26);
    ASSERT_EQ(ssize_t(content.size()), ::write(in, content.data(), content.size()));
    std::string got;
    // Drains the peer while the file is being sent; 299000 bytes may exceed the socket buffers,
    // and the sender would then wait until its deadline.
    std::thread reader([&] {
        char buf[65536];
        // Stops by count because the sending side stays open, so no end of stream would arrive.
        while (got.size() < 299000) {
            ssize_t n = ::read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    });
    off_t off = 1000;
    EXPECT_EQ(299000, net::sendfile_n(fd, in, &off, 299000, deadline_after(5000000)));
    EXPECT_EQ(300000, off) << "the kernel advances the offset";
    reader.join();
    EXPECT_EQ(content.substr(1000), got);
    ::close(in);
}

TEST_F(PrimitiveTest, ZeroCopyCompletion) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof(one)) != 0) {
        GTEST_SKIP() << "SO_ZEROCOPY not available: " << strerror(errno);
    }
    // Must stay alive and unchanged until the sends are confirmed, since the kernel may read these
    // pages directly.
    std::string data(4096, 'z');
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(4096, net::send(fd, data.data(), data.size(), MSG_ZEROCOPY | MSG_NOSIGNAL, deadline_after(1000000)));
    }
    // Sends are numbered from 0; waiting for number 2 returns once all three are confirmed.
    EXPECT_EQ(0, wait_zerocopy_completion(fd, 2, deadline_after(3000000)));
    errno = 0;
    // Only numbers 0 to 2 were sent, so with deadline 0 the call gives up at once.
    EXPECT_EQ(-1, wait_zerocopy_completion(fd, 3, 0)) << "nothing more will be confirmed";
    EXPECT_EQ(ETIMEDOUT, errno);
}

// The rows fit one rule: the unsigned distance confirmed - target counts as done up to 0x80000001.
// For 4 and 5 the distance wraps to 0xFFFFFFFF, so the target is not reached; for 9 and 5 it is 4,
// so it is.
TEST(ZeroCopyCounterTest, WrapAround) {
    struct Row {
        uint32_t confirmed, target;
        bool done;
        const char* why;
    } rows[] = {
        {4, 5, false, "below the target"},
        {5, 5, true, "exactly the target"},
        {9, 5, true, "beyond the target"},
        {0xFFFFFFFF, 0xFFFFFFFE, true, "just past the target near the top"},
        {0xFFFFFFFF, 1, false, "far above with the top bit set: behind the wrap"},
        {0x80000001, 0, true, "distance 0x80000001 still counts as done"},
        {0x80000002, 0, false, "distance 0x80000002 is behind the wrap"},
        {0x7FFFFFFF, 0, true, "top bit clear"},
    };
    for (const Row& r : rows) EXPECT_EQ(r.done, zerocopy_confirmed(r.confirmed, r.target)) << r.why;
}

TEST(UdsPathTest, LengthLimit) {
    sockaddr_un un;
    // sun_path has 108 bytes and one is kept for the terminating NUL, so 107 is the longest path
    // that fits. Length 0 makes the function measure the string itself.
    std::string p107(107, 'p'), p108(108, 'p');
    ASSERT_EQ(0, fill_uds_path(&un, p107.c_str(), 0));
    EXPECT_EQ(AF_UNIX, un.sun_family);
    EXPECT_EQ(p107, std::string(un.sun_path));
    LogCapture cap;
    errno = 0;
    EXPECT_EQ(-1, fill_uds_path(&un, p108.c_str(), 0));
    EXPECT_EQ(ENAMETOOLONG, errno);
    EXPECT_TRUE(cap.has("pathname is too long (108>107)"));
    // An explicit length need not stop at a NUL.
    ASSERT_EQ(0, fill_uds_path(&un, "abcdef", 3));
    // The structure held 107 characters before, so reading back just "abc" shows that a NUL was
    // written after the copied part.
    EXPECT_EQ("abc", std::string(un.sun_path));
}

TEST(NameQueryTest, UnnamedAndBoundedPaths) {
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
    char buf[16];
    errno = 0;
    EXPECT_EQ(-1, get_name_path(sv[0], &::getsockname, buf, sizeof(buf)));
    EXPECT_EQ(ENOENT, errno) << "an unnamed socket has no path";
    // Starts from a non-default value to prove that the call overwrites it.
    EndPoint ep(IPAddr("1.2.3.4"), 9);
    EXPECT_EQ(0, get_name_endpoint(sv[0], &::getsockname, ep));
    EXPECT_EQ(EndPoint(), ep) << "a Unix-domain socket gives the default endpoint";
    ::close(sv[0]);
    ::close(sv[1]);

    char dir[] = "/tmp/zknetn.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string p = std::string(dir) + "/s";
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un;
    fill_uds_path(&un, p.c_str(), 0);
    ASSERT_EQ(0, ::bind(s, reinterpret_cast<sockaddr*>(&un), sizeof(un)));
    char big[128];
    ASSERT_EQ(0, get_name_path(s, &::getsockname, big, sizeof(big)));
    EXPECT_EQ(p, std::string(big));
    char small[8];
    memset(small, '#', sizeof(small));
    // A path longer than the buffer is cut without an error and without a NUL: the five bytes are
    // "/tmp/". The '#' fill exposes any write beyond them.
    ASSERT_EQ(0, get_name_path(s, &::getsockname, small, 5));
    EXPECT_EQ(p.substr(0, 5), std::string(small, 5));
    EXPECT_EQ('#', small[5]) << "nothing is written past the bound";
    ::close(s);
    ::unlink(p.c_str());
    ::rmdir(dir);
}

// ---------------------------------------------------------------------------------------------
// Stream helpers over scripted streams

// A stream whose reads follow a script (byte counts, 0 for end, -1 for a failure) and whose
// writes are recorded.
class ScriptedStream : public IStream {
public:
    std::vector<ssize_t> reads;
    size_t next = 0;
    std::vector<size_t> write_sizes;
    std::string written;
    ssize_t fail_write_at = -1;  // index of the write that fails with EIO

    int close() override { return 0; }
    // Only the count is simulated and the buffer stays untouched. An entry larger than the request
    // is cut to it and the excess is lost, and once the script is used up the stream is at its
    // end.
    ssize_t read(void*, size_t count) override {
        ssize_t r = next < reads.size() ? reads[next++] : 0;
        if (r < 0) {
            errno = EIO;
            return -1;
        }
        return r > ssize_t(count) ? ssize_t(count) : r;
    }
    ssize_t readv(const struct iovec*, int) override { return -1; }
    ssize_t write(const void* buf, size_t count) override {
        // A refused write is not recorded, so the index stays where it is and later writes fail as
        // well.
        if (ssize_t(write_sizes.size()) == fail_write_at) {
            errno = EIO;
            return -1;
        }
        write_sizes.push_back(count);
        written.append(static_cast<const char*>(buf), count);
        return ssize_t(count);
    }
    ssize_t writev(const struct iovec*, int) override { return -1; }
};

// An end of stream counts as success only if some bytes were skipped before it or none were asked
// for, so true does not mean that the full count was skipped.
TEST(SkipStreamTest, Outcomes) {
    struct Row {
        std::vector<ssize_t> reads;
        size_t count;
        bool result;
        const char* why;
    } rows[] = {
        {{}, 10, false, "already at its end"},
        {{4, 0}, 10, true, "ends after some bytes"},
        {{10}, 10, true, "all skipped"},
        {{1024, 1024, 952}, 3000, true, "in pieces of at most 1024"},
        {{-1}, 10, false, "a failed read is a failure"},
        {{4, -1}, 10, false, "a failure after some bytes is still a failure"},
        {{}, 0, true, "nothing to skip"},
    };
    for (const Row& r : rows) {
        ScriptedStream s;
        s.reads = r.reads;
        EXPECT_EQ(r.result, skip_stream(&s, r.count)) << r.why;
    }
}

TEST(SendfileFallbackTest, CopiesInPiecesOf64KiB) {
    char dir[] = "/tmp/zknetf.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string p = std::string(dir) + "/f";
    int fd = ::open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    std::string content(210 * 1024, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7);
    ASSERT_EQ(ssize_t(content.size()), ::write(fd, content.data(), content.size()));

    ScriptedStream s;
    // 200 KiB is 204800 bytes: three pieces of 65536 make 196608, and the last piece holds the
    // remaining 8192.
    EXPECT_EQ(200 * 1024, sendfile_fallback(&s, fd, 10 * 1024, 200 * 1024));
    EXPECT_EQ((std::vector<size_t>{65536, 65536, 65536, 8192}), s.write_sizes);
    EXPECT_EQ(content.substr(10 * 1024), s.written);
    EXPECT_EQ(0, sendfile_fallback(&s, fd, 0, 0));

    LogCapture cap;
    ScriptedStream failing;
    // The second piece fails after the first was written. The result is still -1, so the caller
    // does not learn how much went out.
    failing.fail_write_at = 1;
    errno = 0;
    EXPECT_EQ(-1, sendfile_fallback(&failing, fd, 0, 200 * 1024));
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(cap.has("failed to write to stream "));
    errno = 0;
    // Only 10 KiB remain behind offset 200 KiB of the 210 KiB file. A premature end of file sets
    // no errno of its own, so the helper has to report EIO.
    EXPECT_EQ(-1, sendfile_fallback(&s, fd, 200 * 1024, 20 * 1024)) << "the file ends first";
    EXPECT_EQ(EIO, errno);
    EXPECT_TRUE(cap.has("failed to read fd "));
    errno = 0;
    EXPECT_EQ(-1, sendfile_fallback(&s, -1, 0, 10));
    EXPECT_EQ(EBADF, errno);
    ::close(fd);
    ::unlink(p.c_str());
    ::rmdir(dir);
}

}  // namespace

}  // namespace basic_socket_test
