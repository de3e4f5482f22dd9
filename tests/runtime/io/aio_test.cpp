#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io/aio-wrapper.h"
#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace aio_test {

using namespace zelkor;
using zktest::Co;
using zktest::LogCapture;
using zktest::TempDir;

namespace {

void register_engine_and_libaio() {
    register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
    register_io_service(INIT_IO_LIBAIO, {&libaio_service_init, &libaio_wrapper_fini});
}

struct AlignedFree {
    void operator()(void* p) const { free(p); }
};
using AlignedBuf = std::unique_ptr<char, AlignedFree>;
AlignedBuf aligned(size_t n, char fill) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, n) != 0) return AlignedBuf();
    memset(p, fill, n);
    return AlignedBuf(static_cast<char*>(p));
}

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + (i * 13 + i / 4096) % 26);
    return s;
}

// Opens `path` for direct I/O, or explains why the file system refuses it.
int open_direct(const std::string& path, int flags, std::string* why) {
    int fd = ::open(path.c_str(), flags | O_DIRECT | O_CLOEXEC, 0644);
    if (fd < 0) *why = std::string("O_DIRECT refused here: ") + strerror(errno);
    return fd;
}

class Libaio : public ::testing::Test {
protected:
    void SetUp() override {
        register_engine_and_libaio();
        ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_LIBAIO), 0) << strerror(errno);
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        fini();
    }
    int keep(int fd) {
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
    TempDir dir_;
};

TEST_F(Libaio, DirectRoundTripAndErrors) {
    std::string why;
    int fd = keep(open_direct(dir_.file("d"), O_RDWR | O_CREAT, &why));
    if (fd < 0) GTEST_SKIP() << why;
    std::string data = pattern(3 * 4096);
    AlignedBuf w = aligned(3 * 4096, 0);
    memcpy(w.get(), data.data(), data.size());
    EXPECT_EQ(libaio_pwrite(fd, w.get(), 4096, 0), 4096);
    iovec wv[2] = {{w.get() + 4096, 4096}, {w.get() + 8192, 4096}};
    EXPECT_EQ(libaio_pwritev(fd, wv, 2, 4096), 8192);
    AlignedBuf r = aligned(3 * 4096, 0);
    EXPECT_EQ(libaio_pread(fd, r.get(), 4096, 0), 4096);
    iovec rv[2] = {{r.get() + 4096, 4096}, {r.get() + 8192, 4096}};
    EXPECT_EQ(libaio_preadv(fd, rv, 2, 4096), 8192);
    EXPECT_EQ(memcmp(r.get(), data.data(), data.size()), 0);
    EXPECT_EQ(libaio_pread(fd, r.get(), 4096, 3 * 4096), 0) << "end of file";

    struct Row {
        const char* why;
        std::function<ssize_t()> call;
        int err;
    };
    std::vector<Row> rows = {
        {"bad descriptor", [&] { return libaio_pread(-1, r.get(), 4096, 0); }, EBADF},
        {"misaligned buffer on a direct descriptor", [&] { return libaio_pread(fd, r.get() + 1, 4096, 0); }, EINVAL},
        {"misaligned offset on a direct descriptor", [&] { return libaio_pwrite(fd, w.get(), 4096, 3); }, EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        errno = 0;
        EXPECT_EQ(row.call(), -1);
        EXPECT_EQ(errno, row.err) << strerror(errno);
    }
}

// With 64 writers on a context of depth 1 the kernel refuses submissions (EAGAIN); the issuers
// park until the collector's next pass and all succeed.
TEST(LibaioContext, FullContextParksIssuers) {
    register_engine_and_libaio();
    ZelkorOptions o;
    o.libaio_queue_depth = 1;
    std::atomic<int> ok{0};
    TempDir dir;
    std::thread t([&] {
        ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_LIBAIO, o), 0);
        EXPECT_EQ(libaio_wrapper_depth(), 1);
        int fd = ::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        {
            std::vector<std::unique_ptr<Co>> cos;
            for (int i = 0; i < 64; i++) {
                cos.emplace_back(new Co([&, i] {
                    char b[512];
                    memset(b, 'a' + i % 26, sizeof(b));
                    if (libaio_pwrite(fd, b, sizeof(b), off_t(i) * 512) == 512) ok++;
                }));
            }
            for (auto& c : cos) c->wait();
        }
        close(fd);
        fini();
    });
    t.join();
    EXPECT_EQ(ok.load(), 64);
}

// Depth limits, the second init, and how fast fini stops a collector that waits on its eventfd.
TEST(LibaioContext, DepthTableAndFini) {
    register_engine_and_libaio();
    struct Row {
        int depth;
        int rc;
        int err;
        int kept;
    };
    const Row rows[] = {{0, -1, EINVAL, 0}, {-3, -1, EINVAL, 0}, {1, 0, 0, 1}, {32, 0, 0, 32}, {5000, 0, 0, 2048}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.depth);
        std::thread t([&] {
            ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
            errno = 0;
            EXPECT_EQ(libaio_wrapper_init(r.depth), r.rc);
            if (r.rc < 0) {
                EXPECT_EQ(errno, r.err);
            }
            EXPECT_EQ(libaio_wrapper_depth(), r.kept);
            if (r.rc == 0) {
                EXPECT_EQ(libaio_wrapper_init(7), 0) << "a second init keeps the first context";
                EXPECT_EQ(libaio_wrapper_depth(), r.kept);
                thread_usleep_for(2000);  // the collector now waits on its eventfd
                auto t0 = std::chrono::steady_clock::now();
                EXPECT_EQ(libaio_wrapper_fini(), 0);
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
                EXPECT_LT(ms.count(), 500) << "the collector was not stopped promptly";
                EXPECT_EQ(libaio_wrapper_depth(), 0);
            }
            fini();
        });
        t.join();
    }
}

// The collector waits for its eventfd in whichever master engine the vCPU runs, and fini stops it
// there.
TEST(LibaioContext, OverEveryMasterEngine) {
    register_engine_and_libaio();
    register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine);
    register_master_engine(INIT_EVENT_EPOLL_NG, &epoll_ng_master_engine_factory);
    TempDir dir;
    std::string path = dir.make_file("f", pattern(8192));
    for (uint64_t engine : {INIT_EVENT_EPOLL, INIT_EVENT_IOURING, INIT_EVENT_EPOLL_NG}) {
        SCOPED_TRACE(engine);
        std::thread t([&] {
            if (init(engine, INIT_IO_LIBAIO) < 0) {
                ADD_FAILURE() << "init failed: " << strerror(errno);
                return;
            }
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            char b[8192];
            EXPECT_EQ(libaio_pread(fd, b, sizeof(b), 0), 8192);
            EXPECT_EQ(memcmp(b, pattern(8192).data(), sizeof(b)), 0);
            ::close(fd);
            auto t0 = std::chrono::steady_clock::now();
            fini();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            EXPECT_LT(ms.count(), 500);
        });
        t.join();
    }
}

TEST(LibaioContext, NeedsAContextAndAnEngine) {
    zktest::VcpuThread t([] {
        char b[8];
        LogCapture log;
        EXPECT_EQ(libaio_pread(0, b, 1, 0), -1);
        EXPECT_EQ(errno, ENOSYS);
        EXPECT_EQ(libaio_wrapper_init(4), -1) << "the null engine cannot wait for the eventfd";
        EXPECT_EQ(errno, ENOSYS);
    });
}

// An issuer interrupted while its direct read is in flight returns only once the kernel has
// finished with its buffer and frame: whatever it reports, the data has landed.
TEST_F(Libaio, InterruptWaitsForTheLateCompletion) {
    std::string why;
    const size_t n = 8 << 20;
    std::string data = pattern(n);
    std::string path = dir_.make_file("big", data);
    int fd = keep(open_direct(path, O_RDONLY, &why));
    if (fd < 0) GTEST_SKIP() << why;
    for (int round = 0; round < 4; round++) {
        AlignedBuf buf = aligned(n, 0);
        ssize_t rc = 0;
        int err = 0;
        Co c([&] {
            rc = libaio_pread(fd, buf.get(), n, 0);
            err = errno;
        });
        thread_yield();  // c submits and sleeps
        thread_interrupt(c.th(), EINTR);
        ASSERT_TRUE(c.wait());
        if (rc == -1) {
            EXPECT_EQ(err, EINTR);
        } else {
            EXPECT_EQ(rc, ssize_t(n));
        }
        EXPECT_EQ(memcmp(buf.get(), data.data(), n), 0) << "returned before the kernel was done";
    }
}

// The collector reaps a request whose issuer an interrupt has woken but that has not run yet:
// the collector's wake must not stay behind and end the issuer's next, unrelated sleep.
TEST_F(Libaio, CompletionForAnIssuerWokenOtherwiseLeavesNothingPending) {
    std::string data = pattern(4096);
    std::string path = dir_.make_file("f", data);
    int fd = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    ssize_t rc = 0;
    int err = 0;
    zktest::NextSleep next;
    Co c([&] {
        rc = libaio_pread(fd, buf, sizeof(buf), 0);
        err = errno;
        next.run();
    });
    thread_yield();  // c submits (a buffered read completes at once) and sleeps
    ASSERT_EQ(thread_get_state(c.th()), SLEEPING);
    // The engine makes the collector ready first, then the interrupt queues the issuer behind it.
    current_vcpu()->master->wait_and_fire_events(0);
    thread_interrupt(c.th(), EINTR);
    ASSERT_EQ(thread_get_state(c.th()), READY);
    ASSERT_TRUE(c.wait());
    if (rc < 0) {
        EXPECT_EQ(err, EINTR);
    } else {
        EXPECT_EQ(rc, ssize_t(sizeof(buf)));
        EXPECT_EQ(memcmp(buf, data.data(), sizeof(buf)), 0);
    }
    next.expect_full();
}

TEST_F(Libaio, ChildRebuildsAfterFork) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    std::string path = dir_.make_file("f", pattern(4096));
    int fd = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int rc = zktest::fork_child([&] {
        char b[4096];
        if (libaio_pread(fd, b, sizeof(b), 0) != 4096) return 1;
        if (memcmp(b, pattern(4096).data(), 4096) != 0) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    char b[16];
    EXPECT_EQ(libaio_pread(fd, b, sizeof(b), 0), 16);
}

// ---------------------------------------------------------------------------------------------
// POSIX AIO

// The C library's worker threads leave a second after they fall idle; the test waits for them,
// so that none outlives it.
class PosixAio : public zktest::VcpuTest {
protected:
    void SetUp() override {
#if defined(ZK_SANITIZE_THREAD)
        // The C library starts its AIO worker threads from inside itself, where ThreadSanitizer
        // never sees them start: their first allocation crashes the sanitizer's runtime.
        GTEST_SKIP() << "ThreadSanitizer cannot run the C library's own AIO worker threads";
#endif
        threads_before_ = zktest::count_os_threads();
        zktest::VcpuTest::SetUp();
    }
    void TearDown() override {
        if (IsSkipped()) return;
        for (int fd : fds_) close(fd);
        zktest::VcpuTest::TearDown();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (zktest::count_os_threads() > threads_before_ && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_LE(zktest::count_os_threads(), threads_before_) << "a C library AIO thread outlived the test";
    }
    int threads_before_ = 0;
    int keep(int fd) {
        fds_.push_back(fd);
        return fd;
    }
    std::vector<int> fds_;
    TempDir dir_;
};

TEST_F(PosixAio, OperationTable) {
    std::string path = dir_.make_file("f", "0123456789");
    int fd = keep(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    char a[4], b[4], c[4];
    memset(c, '#', sizeof(c));
    struct Row {
        const char* why;
        std::function<ssize_t()> call;
        ssize_t rc;
        int err;
    };
    iovec three[3] = {{a, 4}, {b, 4}, {c, 4}};
    std::vector<Row> rows = {
        {"pread", [&] { return posixaio::pread(fd, a, 4, 2); }, 4, 0},
        {"pread at end of file", [&] { return posixaio::pread(fd, a, 4, 10); }, 0, 0},
        {"pwrite extends", [&] { return posixaio::pwrite(fd, "AB", 2, 10); }, 2, 0},
        {"preadv over three pieces to the end", [&] { return posixaio::preadv(fd, three, 3, 2); }, 4 + 4 + 2, 0},
        {"pwritev", [&] {
             iovec w[2] = {{const_cast<char*>("xy"), 2}, {const_cast<char*>("z"), 1}};
             return posixaio::pwritev(fd, w, 2, 0);
         }, 3, 0},
        {"fsync", [&] { return ssize_t(posixaio::fsync(fd)); }, 0, 0},
        {"fdatasync", [&] { return ssize_t(posixaio::fdatasync(fd)); }, 0, 0},
        {"bad descriptor", [&] { return posixaio::pread(-1, a, 4, 0); }, -1, EBADF},
        {"write to a read-only descriptor", [&] {
             int ro = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
             return posixaio::pwrite(ro, "q", 1, 0);
         }, -1, EBADF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        errno = 0;
        ssize_t rc = r.call();
        EXPECT_EQ(rc, r.rc);
        if (r.rc < 0) {
            EXPECT_EQ(errno, r.err) << strerror(errno);
        }
    }
    // A read that ends inside the second piece leaves the third untouched.
    memset(c, '#', sizeof(c));
    EXPECT_EQ(posixaio::preadv(fd, three, 3, 6), 4 + 2);
    EXPECT_EQ(std::string(a, 4), "6789");
    EXPECT_EQ(std::string(b, 2), "AB");
    EXPECT_EQ(std::string(c, 4), "####") << "the piece after a short one was read";
    char all[12];
    EXPECT_EQ(pread(fd, all, 12, 0), 12);
    EXPECT_EQ(std::string(all, 12), "xyz3456789AB");
}

// A request that the C library cannot finish yet (a read from an empty pipe), interrupted: the
// issuer waits for its completion, which then fills the issuer's buffer, and reports the
// interruption. Whether the completion comes while the issuer sleeps again or while it is still
// awake (woken, not run yet), its wake does not stay behind to end the issuer's next sleep.
TEST_F(PosixAio, InterruptedRequestWaitsForItsCompletion) {
    for (bool while_awake : {false, true}) {
        SCOPED_TRACE(while_awake ? "completion while the issuer is awake" : "completion while it sleeps again");
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        keep(p[0]);
        keep(p[1]);
        char buf[8] = {};
        ssize_t rc = 0;
        int err = 0;
        zktest::NextSleep next;
        Co c([&] {
            rc = posixaio::pread(p[0], buf, 3, 0);
            err = errno;
            next.run();
        });
        thread_usleep_for(5000);
        ASSERT_EQ(thread_get_state(c.th()), SLEEPING);
        LogCapture log;
        thread_interrupt(c.th(), EINTR);
        if (while_awake) {
            ASSERT_EQ(thread_get_state(c.th()), READY);
            ASSERT_EQ(write(p[1], "abc", 3), 3);
            // This vCPU holds still while the C library completes the request.
            ::usleep(30000);
        } else {
            for (int i = 0; i < 20; i++) thread_usleep_for(1000);
            EXPECT_FALSE(c.done()) << "returned while the C library still holds the request";
            ASSERT_EQ(write(p[1], "abc", 3), 3);
        }
        ASSERT_TRUE(c.wait());
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EINTR);
        EXPECT_EQ(std::string(buf, 3), "abc");
        EXPECT_TRUE(log.has("unexpected wakeup!"));
        next.expect_full();
    }
}

// Many requests in flight at once from coroutines of one vCPU, each woken exactly once.
TEST_F(PosixAio, ManyConcurrentRequests) {
    std::string data = pattern(256 * 1024);
    std::string path = dir_.make_file("f", data);
    int fd = keep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::atomic<int> bad{0};
    std::vector<std::unique_ptr<Co>> cos;
    for (int i = 0; i < 32; i++) {
        cos.emplace_back(new Co([&, i] {
            char b[4096];
            for (int k = 0; k < 8; k++) {
                off_t off = off_t(((i * 8 + k) * 4096) % data.size());
                if (posixaio::pread(fd, b, sizeof(b), off) != 4096 || memcmp(b, data.data() + off, 4096) != 0) bad++;
            }
        }));
    }
    for (auto& c : cos) ASSERT_TRUE(c->wait(20000));
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace

}  // namespace aio_test
