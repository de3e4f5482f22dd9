/*
 * Runs the io_uring engine against the real kernel in three ways: as the vCPU's master engine, as
 * a separate cascading engine, and as engines built by hand on top of faked kernel facts. The
 * first fixture installs the engine through runtime initialisation, so its tests call the iouring_
 * operations directly or from coroutines and compare result and errno with what the kernel should
 * answer. The second fixture swaps the kernel-fact hooks, builds an engine, and must store it in
 * the current vCPU's master before an operation can use it. A kernel that refuses io_uring leads
 * to a skip, not a failure.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io/epoll.h"
#include "runtime/io/iouring-facts.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace iouring_test {

using namespace zelkor;
using zktest::Co;
using zktest::LogCapture;
using zktest::run_until;
using zktest::TempDir;

namespace {

// The test's own OS thread runs the runtime with the io_uring master engine.
class Iouring : public ::testing::Test {
protected:
    void SetUp() override {
        // The factory has to be registered before init, which looks up the engine for the
        // INIT_EVENT_IOURING flag. ENOSYS and EPERM mean that the kernel lacks or forbids
        // io_uring, so they skip the test, while another errno fails it.
        ASSERT_EQ(register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine), 0);
        if (init(INIT_EVENT_IOURING, INIT_IO_NONE) < 0) {
            int e = errno;
            if (e == ENOSYS || e == EPERM) GTEST_SKIP() << "io_uring refused by this kernel: " << strerror(e);
            FAIL() << "init failed: " << strerror(e);
        }
        inited_ = true;
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp skipped or failed, so fini depends on inited_. The
        // descriptors are closed while the runtime is still up.
        for (int fd : fds_) close(fd);
        if (inited_) fini();
    }
    // Hands the descriptor to the fixture, which closes it in TearDown. A test must not close a
    // kept descriptor itself, or the number would be closed twice and might belong to something
    // else by then.
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    void socketpair_stream(int* a, int* b) {
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        *a = keep(s[0]);
        *b = keep(s[1]);
    }
    // A connected loopback TCP pair (for the zero-copy send, which needs a TCP socket).
    void tcp_pair(int* client, int* server) {
        // The address starts zeroed, so bind sees port 0 and the kernel picks a free port.
        // getsockname then writes that port back into the same address, which the connect below
        // uses.
        int l = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_EQ(listen(l, 4), 0);
        socklen_t len = sizeof(a);
        ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
        int c = keep(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int accepted = -1;
        // The accept waits on a coroutine of its own while this one connects. The lambda writes to
        // a local of this function, so the coroutine must be waited for before that value is read.
        Co acceptor([&] { accepted = iouring_accept(l, nullptr, nullptr); });
        ASSERT_EQ(iouring_connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        ASSERT_TRUE(acceptor.wait());
        ASSERT_GE(accepted, 0);
        *client = c;
        *server = keep(accepted);
    }
    std::vector<int> fds_;
    // Set only once init has succeeded; it tells TearDown whether there is a runtime to shut down.
    bool inited_ = false;
    TempDir dir_;
};

// Result of one call: err is the error when rc is negative and 0 otherwise, so a stale errno from
// a successful call does not show up.
struct Outcome {
    long rc;
    int err;
};
template <typename F>
Outcome outcome(F f) {
    // Clears errno first and reads the error straight after the call, on the coroutine that made
    // it, before other work there can overwrite it.
    errno = 0;
    long rc = long(f());
    return {rc, rc < 0 ? get_errno() : 0};
}

// The operation table: each row runs one call on a coroutine of the io_uring vCPU and states the
// kernel's answer.
TEST_F(Iouring, OperationTable) {
    // The rows share this 11-byte file and build on each other, so their order matters. The read
    // at offset 11 finds the end of file, then "!!" written there makes 13 bytes, then "AB" and
    // "CDE" replace "hello", leaving "ABCDE world!!". The vectored read of 3 and 4 bytes therefore
    // yields "ABC" and "DE w".
    std::string path = dir_.make_file("data", "hello world");
    int fd = keep(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(fd, 0);
    int a, b;
    socketpair_stream(&a, &b);
    char buf[64];
    std::string missing = dir_.file("missing");
    std::string newdir = dir_.file("sub");
    // Not passed to keep, because the table closes it: the first close must succeed and the second
    // must find the descriptor gone.
    int closable = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closable, 0);
    // One call with its expected outcome; err is compared only when rc is negative.
    struct Row {
        const char* why;
        std::function<long()> call;
        long rc;
        int err;
    };
    // iov_base is not const, hence the casts; a gathering write only reads from these literals.
    const iovec wv[2] = {{const_cast<char*>("AB"), 2}, {const_cast<char*>("CDE"), 3}};
    std::vector<Row> rows = {
        {"pread of the start", [&] { return iouring_pread(fd, buf, 5, 0); }, 5, 0},
        {"pread at end of file returns 0", [&] { return iouring_pread(fd, buf, 8, 11); }, 0, 0},
        {"pwrite past the end extends the file", [&] { return iouring_pwrite(fd, "!!", 2, 11); }, 2, 0},
        {"pwritev gathers both entries", [&] { return iouring_pwritev(fd, wv, 2, 0); }, 5, 0},
        {"preadv scatters", [&] {
             // The buffers live on the coroutine's own stack, so their content is checked inside
             // the call. A mismatch is turned into -100, which cannot equal the expected 7 and so
             // fails the row.
             char x[3], y[4];
             iovec rv[2] = {{x, 3}, {y, 4}};
             long r = iouring_preadv(fd, rv, 2, 0);
             return (r == 7 && memcmp(x, "ABC", 3) == 0 && memcmp(y, "DE w", 4) == 0) ? r : -100;
         }, 7, 0},
        {"fsync", [&] { return iouring_fsync(fd); }, 0, 0},
        {"fdatasync", [&] { return iouring_fdatasync(fd); }, 0, 0},
        {"open of a missing path without O_CREAT", [&] { return iouring_open(missing.c_str(), O_RDONLY, 0644); }, -1, ENOENT},
        {"mkdir", [&] { return iouring_mkdir(newdir.c_str(), 0755); }, 0, 0},
        {"mkdir again", [&] { return iouring_mkdir(newdir.c_str(), 0755); }, -1, EEXIST},
        {"close", [&] { return iouring_close(closable); }, 0, 0},
        {"close of a closed descriptor", [&] { return iouring_close(closable); }, -1, EBADF},
        {"pread of a bad descriptor", [&] { return iouring_pread(-5, buf, 1, 0); }, -1, EBADF},
        {"send naming a slot never registered", [&] { return iouring_send(a, "x", 1, IOURING_FIXED_FILE); }, -1, EBADF},
        {"send", [&] { return iouring_send(a, "ping", 4); }, 4, 0},
        {"recv gets what was sent", [&] { return iouring_recv(b, buf, sizeof(buf)); }, 4, 0},
    };
    // Each row gets a fresh coroutine and is waited for before the next one starts. This keeps the
    // file's state predictable and lets the rows share one buffer.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        Outcome o{};
        Co c([&] { o = outcome(r.call); });
        ASSERT_TRUE(c.wait());
        EXPECT_EQ(o.rc, r.rc);
        if (r.rc < 0) {
            EXPECT_EQ(o.err, r.err) << strerror(o.err);
        }
    }
    // 11 original bytes plus the 2 appended; the vectored write at offset 0 replaced bytes and
    // added none.
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 13);
    // An open that succeeds hands out a descriptor of its own.
    int opened = iouring_open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(opened, 0);
    EXPECT_EQ(iouring_pread(keep(opened), buf, 5, 0), 5);
    EXPECT_EQ(std::string(buf, 5), "ABCDE");
}

TEST_F(Iouring, RecvDeadlineThenStillUsable) {
    int a, b;
    socketpair_stream(&a, &b);
    char buf[8];
    // Nothing has been sent, so only the deadline can end this receive. If it were still pending
    // in the kernel afterwards, it could swallow "late" and the second receive would time out.
    EXPECT_EQ(iouring_recv(b, buf, sizeof(buf), 0, deadline_after(20000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(write(a, "late", 4), 4);
    EXPECT_EQ(iouring_recv(b, buf, sizeof(buf), 0, deadline_after(5000000)), 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

TEST_F(Iouring, PastDeadlineTimesOutAndTheSocketStillWorks) {
    int a, b;
    socketpair_stream(&a, &b);
    MasterEventEngine* m = current_vcpu()->master;
    // A deadline of 0 already lies in the past, and the socket has no data, so the wait must
    // report a timeout instead of blocking.
    EXPECT_EQ(m->wait_for_fd(b, EVENT_READ, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // Ready already: the zero timeout loses against the readiness found at submission.
    ASSERT_EQ(write(a, "x", 1), 1);
    // With no deadline, readiness alone can end this wait; the byte written above is already in
    // the socket.
    EXPECT_EQ(m->wait_for_fd(b, EVENT_READ, DEADLINE_NEVER), 0);
    char c;
    // Takes the byte out again, so that the next waiter finds the socket empty and really has to
    // block.
    EXPECT_EQ(read(b, &c, 1), 1);
    Co waiter([&] { EXPECT_EQ(m->wait_for_fd(b, EVENT_READ, deadline_after(5000000)), 0); });
    // Sleeping gives the waiter a chance to run and park. Finding it unfinished shows that the
    // later write is what wakes it.
    thread_usleep(deadline_after(2000));
    EXPECT_FALSE(waiter.done());
    ASSERT_EQ(write(a, "y", 1), 1);
    EXPECT_TRUE(waiter.wait());
}

TEST_F(Iouring, WaitForAClosedDescriptorFails) {
    int a, b;
    socketpair_stream(&a, &b);
    // dup followed by close yields a number that was valid a moment ago and is now unused, while
    // the original socket stays open. The wait has to report EBADF well before its deadline, and
    // the last check shows that the engine still serves the original.
    int dead = dup(a);
    close(dead);
    EXPECT_EQ(current_vcpu()->master->wait_for_fd(dead, EVENT_READ, deadline_after(1000000)), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(current_vcpu()->master->wait_for_fd(a, EVENT_WRITE, deadline_after(1000000)), 0);
}

// An interrupted operation returns only after the kernel has let go of every record in its frame
// (the operation, its linked timeout, the cancellation); under AddressSanitizer a late write into
// the dead frame would be reported. The cancelled receive consumes nothing.
TEST_F(Iouring, InterruptedOperationReturnsAfterAllItsCompletions) {
    int a, b;
    socketpair_stream(&a, &b);
    // Covers both forms of the operation. The finite deadline is far beyond the test's short
    // sleeps, so in either round it is the interrupt that ends the receive.
    for (Deadline d : {DEADLINE_NEVER, deadline_after(60000000)}) {
        SCOPED_TRACE(d == DEADLINE_NEVER ? "no deadline" : "with a linked timeout");
        char buf[8];
        Outcome o{0, 0};
        Co r([&] { o = outcome([&] { return iouring_recv(b, buf, sizeof(buf), 0, d); }); });
        // Lets the receive start and block before it is interrupted; the check below confirms that
        // it has not ended by itself.
        thread_usleep(deadline_after(2000));
        ASSERT_FALSE(r.done());
        thread_interrupt(r.th(), EINTR);
        ASSERT_TRUE(r.wait());
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, EINTR);
        // Use the stack where the frame was, then let the kernel deliver anything late.
        char scrub[4096];
        memset(scrub, 0xa5, sizeof(scrub));
        for (int i = 0; i < 5; i++) thread_usleep(deadline_after(1000));
        // The three bytes must all reach the next receive. Had the cancelled one still been
        // active, it would have taken them and this one would run into its deadline.
        ASSERT_EQ(write(a, "abc", 3), 3);
        EXPECT_EQ(iouring_recv(b, buf, sizeof(buf), 0, deadline_after(5000000)), 3);
        EXPECT_EQ(scrub[100], char(0xa5));
    }
}

// A foreign OS thread wakes a sleeping coroutine through cancel_wait 1000 times; the eventfd's
// multishot poll must keep firing (a lost one would stall each round for the idle wait's 10 s).
TEST_F(Iouring, ThousandForeignWakes) {
    EXPECT_EQ(zktest::foreign_wake_rounds(1000), 1000) << "the rounds did not finish within 30 s";
}

TEST_F(Iouring, RegisteredFileSlots) {
    if (!iouring_register_files_enabled()) GTEST_SKIP() << "registered files need kernel 5.5";
    std::string path = dir_.make_file("data", "slotted");
    int fd = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[16];
    // With IOURING_FIXED_FILE the number names a registered slot and not an open descriptor. The
    // descriptor is open here, yet the read fails with EBADF until it is registered, and again
    // after it is unregistered.
    EXPECT_EQ(iouring_pread(fd, buf, 7, 0, IOURING_FIXED_FILE), -1) << "the slot is still empty";
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(iouring_register_files(fd), 0);
    EXPECT_EQ(iouring_pread(fd, buf, 7, 0, IOURING_FIXED_FILE), 7);
    EXPECT_EQ(std::string(buf, 7), "slotted");
    ASSERT_EQ(iouring_unregister_files(fd), 0);
    EXPECT_EQ(iouring_pread(fd, buf, 7, 0, IOURING_FIXED_FILE), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(iouring_register_files(-1), -1);
    EXPECT_EQ(errno, EINVAL);

    // Descriptor 10000 lies beyond the slots: nothing is registered, the plain descriptor works.
    struct rlimit nofile;
    // dup2 can only create numbers below the soft limit, so descriptor 12000 needs a limit of at
    // least 12001.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile), 0);
    if (nofile.rlim_cur <= 12000) GTEST_SKIP() << "descriptor limit " << nofile.rlim_cur << " below 12001";
    for (int high : {10000, 12000}) {
        SCOPED_TRACE(high);
        // dup2 picks the exact number, which gives a valid descriptor beyond the slot range
        // without opening thousands of files.
        ASSERT_EQ(dup2(fd, high), high);
        keep(high);
        LogCapture log(LOG_LEVEL_WARN);
        // Registration reports 0 here although no slot was filled. The warning is the visible
        // sign, and a later call with the fixed-file flag fails with EBADF while the plain one
        // works.
        EXPECT_EQ(iouring_register_files(high), 0);
        EXPECT_TRUE(log.has("iouring: register fd exceeds max num, ignore ..."));
        EXPECT_EQ(iouring_pread(high, buf, 7, 0), 7);
        EXPECT_EQ(iouring_pread(high, buf, 7, 0, IOURING_FIXED_FILE), -1);
        EXPECT_EQ(errno, EBADF);
    }
}

TEST_F(Iouring, ZeroCopySendWaitsForItsNotification) {
    int client = -1, server = -1;
    tcp_pair(&client, &server);
    std::string big(256 * 1024, 'z');
    for (int i = 0; i < 4; i++) {
        ssize_t sent = 0;
        // The reader drains the socket at the same time as the sends below. 256 KiB may exceed
        // what the socket buffers hold, and without a reader a send could then wait until its
        // deadline. A failed or ended receive leaves the loop, and the size check reports the
        // shortfall.
        Co reader([&] {
            std::string got;
            char buf[65536];
            while (got.size() < big.size()) {
                ssize_t n = iouring_recv(server, buf, sizeof(buf), 0, deadline_after(5000000));
                if (n <= 0) break;
                got.append(buf, size_t(n));
            }
            EXPECT_EQ(got.size(), big.size());
        });
        size_t off = 0;
        // A send may accept only part of the data, so the loop continues from the first unsent
        // byte until the whole string is out.
        while (off < big.size()) {
            sent = iouring_send_zc(client, big.data() + off, big.size() - off, 0, deadline_after(5000000));
            ASSERT_GT(sent, 0) << strerror(errno);
            off += size_t(sent);
        }
        // Waiting here keeps the rounds apart: the next round's bytes cannot end up with this
        // reader, and the reader's references to the loop's locals stay valid.
        ASSERT_TRUE(reader.wait());
    }
    msghdr msg{};
    iovec iov = {const_cast<char*>("msg"), 3};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The same 3-byte message goes out once by zero copy and once normally. The single receive
    // uses MSG_WAITALL to collect 3 + 3 = 6 bytes even if they arrive separately.
    EXPECT_EQ(iouring_sendmsg_zc(client, &msg), 3);
    EXPECT_EQ(iouring_sendmsg(client, &msg), 3);
    char buf[8];
    msghdr in{};
    iovec iin = {buf, 6};
    in.msg_iov = &iin;
    in.msg_iovlen = 1;
    EXPECT_EQ(iouring_recvmsg(server, &in, MSG_WAITALL), 6);
    EXPECT_EQ(std::string(buf, 6), "msgmsg");
}

TEST_F(Iouring, ManyOperationsInFlightFromOneVcpu) {
    std::string content(1 << 20, '\0');
    // The page number has to be mixed in: 4096 * 7 is a multiple of 256, so i * 7 alone would give
    // identical pages and a read from the wrong page would pass. With i >> 12 running from 0 to
    // 255, each of the 256 pages has different content.
    for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 + (i >> 12));
    std::string path = dir_.make_file("big", content);
    int fd = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::unique_ptr<Co>> cos;
    std::atomic<int> bad{0};
    for (int c = 0; c < 64; c++) {
        // The index c is captured by value because the loop changes it while earlier coroutines
        // may not have run yet; the rest is shared by reference.
        cos.emplace_back(new Co([&, c] {
            char buf[4096];
            for (int i = 0; i < 32; i++) {
                // 64 coroutines with 32 reads each make 2048 page reads over a 256-page file, so
                // the offset wraps and each page is read 8 times. Coroutine 8, for example, starts
                // at page 8 * 32 = 256, which wraps to offset 0.
                off_t off = off_t(((c * 32 + i) * 4096) % content.size());
                if (iouring_pread(fd, buf, sizeof(buf), off) != 4096 || memcmp(buf, content.data() + off, 4096) != 0) bad++;
            }
        }));
    }
    for (auto& c : cos) ASSERT_TRUE(c->wait());
    EXPECT_EQ(bad.load(), 0);
}

// The child of a fork rebuilds its ring and serves operations; the parent's ring is untouched.
TEST_F(Iouring, ForkRebuildsTheRing) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    std::string path = dir_.make_file("data", "forked");
    int fd = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // The child reports through its return code, with a different number for each failing step, so
    // rc shows the parent which one went wrong.
    int rc = zktest::fork_child([&] {
        char buf[8];
        if (iouring_pread(fd, buf, 6, 0) != 6) return 1;
        if (memcmp(buf, "forked", 6) != 0) return 2;
        // A regular file polls as readable at once, so this checks the child's descriptor wait
        // without needing a writer.
        if (current_vcpu()->master->wait_for_fd(fd, EVENT_READ, deadline_after(1000000)) != 0) return 3;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    char buf[8];
    EXPECT_EQ(iouring_pread(fd, buf, 6, 0), 6);
}

// ---------------------------------------------------------------------------------------------
// Cascading role

TEST_F(Iouring, CascadingEngine) {
    // This engine is separate from the vCPU's master engine and belongs to the test, which deletes
    // it at the end.
    CascadingEventEngine* ce = new_iouring_cascading_engine(IouringEngineArgs{});
    ASSERT_NE(ce, nullptr);
    int r1 = -1, w1 = -1, r2 = -1, w2 = -1;
    {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        r1 = keep(p[0]);
        w1 = keep(p[1]);
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        r2 = keep(p[0]);
        w2 = keep(p[1]);
    }
    // The tags are never given values: only their addresses matter, as the engine hands back the
    // pointer stored with an interest.
    int tag1, tag2, tag3;
    // Three kinds of interest: a persistent read, a one-shot read and a one-shot write. Both pipes
    // are empty, so at first just the write end can fire.
    ASSERT_EQ(ce->add_interest({r1, EVENT_READ, &tag1}), 0);
    ASSERT_EQ(ce->add_interest({r2, EVENT_READ | ONE_SHOT, &tag2}), 0);
    ASSERT_EQ(ce->add_interest({w1, EVENT_WRITE | ONE_SHOT, &tag3}), 0);
    {
        LogCapture log;
        // A second identical interest for a descriptor that is still registered is refused and
        // logged; the first one stays in force.
        EXPECT_EQ(ce->add_interest({r1, EVENT_READ, &tag1}), -1);
        EXPECT_TRUE(log.has("iouring: event has already been added"));
    }
    void* got[4];
    // Only the writable end is ready.
    ASSERT_EQ(ce->wait_for_events(got, 4, deadline_after(5000000)), 1);
    EXPECT_EQ(got[0], &tag3);
    ASSERT_EQ(write(w1, "a", 1), 1);
    ASSERT_EQ(write(w2, "b", 1), 1);
    // Capacity 1: the second event stays for the next call, which must not wait for the eventfd.
    void* one[1];
    ASSERT_EQ(ce->wait_for_events(one, 1, deadline_after(5000000)), 1);
    // Which pipe is reported first is not fixed, so the checks accept either order but require two
    // different tags.
    void* first = one[0];
    ASSERT_EQ(ce->wait_for_events(one, 1, deadline_after(100000)), 1);
    EXPECT_NE(one[0], first);
    EXPECT_TRUE((first == &tag1 && one[0] == &tag2) || (first == &tag2 && one[0] == &tag1));
    // The one-shot interest is gone (it can be added again); the persistent one stays until
    // removed. Drained pipes fire nothing more.
    char drain[4];
    // Each pipe holds exactly one byte. Both must be emptied before the interests are renewed and
    // removed, or leftover data would count as a new event.
    ASSERT_EQ(read(r1, drain, 4), 1);
    ASSERT_EQ(read(r2, drain, 4), 1);
    EXPECT_EQ(ce->add_interest({r2, EVENT_READ | ONE_SHOT, &tag2}), 0);
    ASSERT_EQ(ce->rm_interest({r1, EVENT_READ, &tag1}), 0);
    // The interest was added with ONE_SHOT but is removed without it: the removal still matches.
    // It has not fired since it was added again, because its pipe is empty.
    ASSERT_EQ(ce->rm_interest({r2, EVENT_READ, &tag2}), 0);
    // The removals' completions are reaped; nothing else is delivered.
    EXPECT_EQ(ce->wait_for_events(got, 4, deadline_after(20000)), 0);
    EXPECT_EQ(ce->wait_for_events(got, 4, deadline_after(20000)), 0);
    EXPECT_EQ(ce->add_interest({r1, EVENT_READ, &tag1}), 0) << "the removed entry was not forgotten";
    // The read interest on r1 is still registered at this point, so deletion also covers an engine
    // with a live interest. The pipes are closed later, in TearDown.
    delete ce;
}

// ---------------------------------------------------------------------------------------------
// Engines outside init: kernel facts, ring flags, foreign vCPUs

class IouringFacts : public zktest::VcpuTest {
protected:
    // The faked facts outlive the test that set them, so the real ones are put back here, even
    // when a test stopped early.
    void TearDown() override {
        iouring_facts::set_kernel_facts(iouring_facts::real_facts());
        zktest::VcpuTest::TearDown();
    }
};

// The fact hooks are plain function pointers and cannot capture anything, so each row passes its
// values to the fakes below through globals.
const char* g_release = "6.1.0";
const char* fake_release() { return g_release; }
int g_rlimit_errno = 0;
int fake_rlimit(int, const struct rlimit*) {
    if (g_rlimit_errno) {
        errno = g_rlimit_errno;
        return -1;
    }
    return 0;
}
// Refuses a ring that asks for either flag, so the engine can only start once it has dropped both.
// The error is a negative errno value, as liburing returns it.
int reject_coop(unsigned entries, io_uring* ring, io_uring_params* p) {
    if (p->flags & (IORING_SETUP_COOP_TASKRUN | IORING_SETUP_DEFER_TASKRUN)) return -EINVAL;
    return io_uring_queue_init_params(entries, ring, p);
}
int no_ext_arg(unsigned entries, io_uring* ring, io_uring_params* p) {
    // The real call has to come first, since it fills in the features. Clearing the bit afterwards
    // gives a working ring that seems to lack the feature.
    int r = io_uring_queue_init_params(entries, ring, p);
    p->features &= ~uint32_t(IORING_FEAT_EXT_ARG);
    return r;
}
int out_of_memory(unsigned, io_uring*, io_uring_params*) { return -ENOMEM; }
uint32_t g_seen_flags = 0;
// Notes the requested flags before the call, then creates a real ring, so a row can check the
// request and still use the engine.
int record_flags(unsigned entries, io_uring* ring, io_uring_params* p) {
    g_seen_flags = p->flags;
    return io_uring_queue_init_params(entries, ring, p);
}

// Each branch that the kernel facts select, on this kernel: the engine either starts (and then
// serves a read and a wait through the branch's submit-and-wait routine) or fails as stated.
TEST_F(IouringFacts, BranchTable) {
    std::string content = "facts";
    TempDir dir;
    std::string path = dir.make_file("f", content);
    struct Row {
        const char* why;
        const char* release;
        int (*queue_init)(unsigned, io_uring*, io_uring_params*);
        int rlimit_errno;
        bool starts;
        const char* line;  // a log line the row must produce ("" for none)
        bool register_files, coop, by_api, defer;
    };
    const Row rows[] = {
        {"current kernel", "6.1.0-13-amd64", record_flags, 0, true, "iouring: register_files is enabled", true, true, true, true},
        {"5.19: COOP_TASKRUN without DEFER_TASKRUN", "5.19.1", record_flags, 0, true, "", true, true, true, false},
        {"5.16: no COOP_TASKRUN", "5.16.2", record_flags, 0, true, "", true, false, true, false},
        {"5.10: timer waits, locked memory raised", "5.10.0", record_flags, 0, true, "", true, false, false, false},
        {"5.10 where the limit cannot be raised", "5.10.0", nullptr, EPERM, false,
         "iouring: failed to set resource limit", true, false, false, false},
        {"5.4: no registered files", "5.4.0", record_flags, 0, true, "", false, false, false, false},
        {"an unreadable release counts as old", "garbage", record_flags, 0, true, "", false, false, false, false},
        {"COOP_TASKRUN refused by the kernel", "6.1", reject_coop, 0, true,
         "io_uring_queue_init failed, removing IORING_SETUP_COOP_TASKRUN", true, true, true, true},
        {"no IORING_FEAT_EXT_ARG", "6.1", no_ext_arg, 0, false, "iouring: required feature not supported", true, true,
         true, true},
        {"queue init fails", "6.1", out_of_memory, 0, false, "iouring: failed to init queue: ", true, true, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // The globals must be set before the hooks are installed and the settings read, because
        // the fakes answer from them.
        g_release = r.release;
        g_rlimit_errno = r.rlimit_errno;
        g_seen_flags = 0;
        iouring_facts::set_kernel_facts({fake_release, r.queue_init, fake_rlimit});
        iouring_facts::Settings s = iouring_facts::current_settings();
        EXPECT_EQ(s.register_files, r.register_files);
        EXPECT_EQ(s.coop_taskrun, r.coop);
        EXPECT_EQ(s.submit_wait_by_api, r.by_api);
        EXPECT_EQ(s.defer_taskrun, r.defer);
        LogCapture log;
        MasterEventEngine* e = new_iouring_event_engine(IouringEngineArgs{});
        // The log is checked before the branch on starting, so rows that fail must also produce
        // their message.
        if (*r.line) {
            EXPECT_TRUE(log.has(r.line)) << log.all();
        }
        if (!r.starts) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr) << log.all();
        // Other hooks do not record the flags, so g_seen_flags would still be 0 for them and the
        // comparison would mean nothing.
        if (r.queue_init == record_flags) {
            EXPECT_EQ((g_seen_flags & IORING_SETUP_COOP_TASKRUN) != 0, r.coop);
            EXPECT_EQ((g_seen_flags & IORING_SETUP_DEFER_TASKRUN) != 0, r.defer);
        }
        // Operations find their engine through the current vCPU, so the new one must be installed
        // before the read below.
        current_vcpu()->master = e;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[8];
        EXPECT_EQ(iouring_pread(fd, buf, 5, 0), 5);
        EXPECT_EQ(std::string(buf, 5), content);
        EXPECT_EQ(e->wait_for_fd(fd, EVENT_READ, deadline_after(1000000)), 0);
        if (!r.register_files) {
            LogCapture l2;
            EXPECT_EQ(iouring_register_files(fd), -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_TRUE(l2.has("iouring: register_files not enabled"));
        }
        close(fd);
        // Detaches this row's engine, so that the next row starts from the same state.
        restore_null_event_engine();
    }
}

TEST_F(IouringFacts, PollingRingsStartOrSkip) {
    struct Row {
        const char* why;
        bool sqpoll, sq_aff;
    };
    const Row rows[] = {
        {"SQPOLL", true, false},
        {"SQPOLL pinned to CPU 0", true, true},
    };
    std::vector<std::string> skipped;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        IouringEngineArgs args;
        args.setup_sqpoll = r.sqpoll;
        args.setup_sq_aff = r.sq_aff;
        args.sq_thread_idle_ms = 10;
        MasterEventEngine* e = new_iouring_event_engine(args);
        if (!e) {
            // errno is saved at once, before later calls can change it. The listed values count as
            // a refusal by the kernel or its configuration; another value fails the test.
            int err = errno;
            ASSERT_TRUE(err == EPERM || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) << strerror(err);
            skipped.push_back(std::string(r.why) + ": " + strerror(err));
            continue;
        }
        // A polled submission ring serves operations like any other.
        current_vcpu()->master = e;
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(write(p[1], "sq", 2), 2);
        char buf[2];
        // A pipe has no position, and offset -1 asks io_uring for a read at the current position,
        // which works on a stream. The two bytes were written beforehand, so the read has data
        // waiting.
        EXPECT_EQ(iouring_pread(p[0], buf, 2, -1), 2);
        EXPECT_EQ(e->wait_for_fd(p[1], EVENT_WRITE, deadline_after(1000000)), 0);
        close(p[0]);
        close(p[1]);
        restore_null_event_engine();
    }
    // A completion-polling ring cannot poll descriptors at all: refused, so that runtime
    // initialisation goes on to its next engine.
    {
        IouringEngineArgs args;
        args.setup_iopoll = true;
        LogCapture log;
        EXPECT_EQ(new_iouring_event_engine(args), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has("an IOPOLL ring cannot poll descriptors"));
    }
    // The skip is raised only here, so one refused ring type prevents neither the other row nor
    // the IOPOLL check from running.
    if (!skipped.empty()) {
        std::string why;
        for (auto& s : skipped) why += s + "; ";
        GTEST_SKIP() << "refused by the kernel: " << why;
    }
}

// Operations on a vCPU whose master engine is not io_uring fail cleanly.
TEST_F(IouringFacts, OperationsNeedAnIouringVcpu) {
    char buf[4];
    LogCapture log;
    // The fixture's initial master engine is not an io_uring one, so the call fails before
    // descriptor 0 is read. The same must hold below with an epoll engine installed, for opening a
    // file and for registering one.
    EXPECT_EQ(iouring_pread(0, buf, 1, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    current_vcpu()->master = new_epoll_master_engine();
    EXPECT_EQ(iouring_open("/", O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(iouring_register_files(3), -1);
    EXPECT_EQ(errno, ENOSYS);
    restore_null_event_engine();
    EXPECT_TRUE(log.has("master engine is not io_uring"));
}

}  // namespace

}  // namespace iouring_test
