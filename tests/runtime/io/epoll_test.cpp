#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace epoll_test {

using namespace zelkor;
using namespace std::chrono_literals;
using zktest::run_until;

namespace {

// The test's own OS thread runs the runtime with the epoll master engine.
class Epoll : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory), 0);
        ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
        ASSERT_FALSE(is_null_event_engine());
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        fini();
    }
    void make_pipe(int* r, int* w) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        *r = p[0];
        *w = p[1];
        fds_.push_back(p[0]);
        fds_.push_back(p[1]);
    }
    void make_socketpair(int* a, int* b) {
        *a = *b = -1;  // what the caller holds when the pair cannot be made
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
        *a = s[0];
        *b = s[1];
        fds_.push_back(s[0]);
        fds_.push_back(s[1]);
    }
    // Closes a descriptor made by this fixture early.
    void close_fd(int fd) {
        for (int& f : fds_) {
            if (f == fd) f = -1;
        }
        close(fd);
    }
    static void fill(int fd) {
        static char buf[65536];
        while (write(fd, buf, sizeof(buf)) > 0) {
        }
    }
    static void drain(int fd) {
        static char buf[65536];
        while (read(fd, buf, sizeof(buf)) > 0) {
        }
    }
    std::vector<int> fds_;
};

// One coroutine parked in wait_for_fd.
struct Waiter {
    int fd;
    uint32_t interest;
    Deadline deadline = DEADLINE_NEVER;
    int rc = 1;      // 1 while waiting
    int err = 0;
    thread* th = nullptr;

    void start() {
        th = thread_create(
            [](void* p) -> void* {
                auto* w = static_cast<Waiter*>(p);
                w->rc = current_vcpu()->master->wait_for_fd(w->fd, w->interest, w->deadline);
                w->err = get_errno();
                return nullptr;
            },
            this, 0, 0, JOINABLE);
        thread_yield();  // let it register and park
    }
    bool done() const { return rc != 1; }
    // A waiter that never woke is interrupted, so a failed test ends instead of hanging.
    void join() {
        if (!th) return;
        if (!done()) thread_interrupt(th, EINTR);
        thread_join(th);
        th = nullptr;
    }
};

CascadingEventEngine* as_cascading(MasterEventEngine* m) { return dynamic_cast<CascadingEventEngine*>(m); }

// A reader and a writer on one descriptor share its entry: only the reader wakes when only
// readability is reported, and the writer stays registered until the descriptor is writable.
TEST_F(Epoll, ReaderAndWriterOnOneDescriptor) {
    int a, b;
    make_socketpair(&a, &b);
    fill(a);  // a is no longer writable
    Waiter reader{a, EVENT_READ};
    Waiter writer{a, EVENT_WRITE};
    reader.start();
    writer.start();
    ASSERT_EQ(write(b, "x", 1), 1);
    ASSERT_TRUE(run_until([&] { return reader.done(); }));
    EXPECT_EQ(reader.rc, 0);
    thread_usleep(deadline_after(10000));
    EXPECT_FALSE(writer.done()) << "the writer woke without the descriptor being writable";
    drain(b);
    ASSERT_TRUE(run_until([&] { return writer.done(); }));
    EXPECT_EQ(writer.rc, 0);
    reader.join();
    writer.join();
}

TEST_F(Epoll, HangUpAndErrorWakeEveryWaiter) {
    struct Case {
        const char* name;
        bool socket;  // socket pair: the peer's close hangs up both directions
    };
    for (Case c : {Case{"socket peer closed", true}, Case{"pipe reader closed", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<Waiter*> waiters;
        Waiter reader{-1, EVENT_READ}, writer{-1, EVENT_WRITE}, error{-1, EVENT_ERROR};
        int peer;
        if (c.socket) {
            int a;
            make_socketpair(&a, &peer);
            fill(a);
            reader.fd = writer.fd = a;
            waiters = {&reader, &writer};
        } else {
            int r, w;
            make_pipe(&r, &w);
            fill(w);
            writer.fd = error.fd = w;
            peer = r;
            waiters = {&writer, &error};
        }
        for (Waiter* w : waiters) w->start();
        close_fd(peer);
        ASSERT_TRUE(run_until([&] {
            for (Waiter* w : waiters) {
                if (!w->done()) return false;
            }
            return true;
        }));
        for (Waiter* w : waiters) {
            EXPECT_EQ(w->rc, 0);
            w->join();
        }
    }
}

TEST_F(Epoll, TimeoutLeavesTheDescriptorUsable) {
    int r, w;
    make_pipe(&r, &w);
    Waiter first{r, EVENT_READ, deadline_after(20000)};
    first.start();
    ASSERT_TRUE(run_until([&] { return first.done(); }));
    EXPECT_EQ(first.rc, -1);
    EXPECT_EQ(first.err, ETIMEDOUT);
    first.join();
    Waiter second{r, EVENT_READ};
    second.start();
    ASSERT_EQ(write(w, "x", 1), 1);
    ASSERT_TRUE(run_until([&] { return second.done(); }));
    EXPECT_EQ(second.rc, 0);
    second.join();
}

// A descriptor closed and reopened under the same number is waited for again without a warning:
// the one-shot re-arm falls back from MOD to ADD.
TEST_F(Epoll, DescriptorClosedAndReopenedUnderTheSameNumber) {
    int r, w;
    make_pipe(&r, &w);
    ASSERT_EQ(write(w, "x", 1), 1);
    MasterEventEngine* m = current_vcpu()->master;
    ASSERT_EQ(m->wait_for_fd(r, EVENT_READ, DEADLINE_NEVER), 0);
    close_fd(r);
    close_fd(w);
    int r2, w2;
    make_pipe(&r2, &w2);
    ASSERT_EQ(r2, r) << "the descriptor number was not reused";
    zktest::LogCapture log(LOG_LEVEL_WARN);
    Waiter again{r2, EVENT_READ};
    again.start();
    ASSERT_EQ(write(w2, "y", 1), 1);
    ASSERT_TRUE(run_until([&] { return again.done(); }));
    EXPECT_EQ(again.rc, 0);
    again.join();
    EXPECT_EQ(log.count("epoll_ctl"), 0);
}

TEST_F(Epoll, InterestTableRules) {
    int r, w;
    make_pipe(&r, &w);
    MasterEventEngine* m = current_vcpu()->master;
    CascadingEventEngine* c = as_cascading(m);
    ASSERT_NE(c, nullptr);
    zktest::LogCapture log(LOG_LEVEL_WARN);
    struct Bad {
        const char* name;
        int fd;
        uint32_t interests;
        const char* message;
    };
    for (const Bad& b : {Bad{"negative fd", -1, EVENT_READ, "invalid fd"},
                         Bad{"two interests", r, EVENT_READ | EVENT_WRITE, "can not wait for multiple interests"},
                         Bad{"interest and one-shot", r, EVENT_READ | ONE_SHOT, "can not wait for multiple interests"}}) {
        int logged = log.count(b.message);
        errno = 0;
        EXPECT_EQ(m->wait_for_fd(b.fd, b.interests, DEADLINE_NEVER), -1) << b.name;
        EXPECT_EQ(errno, EINVAL) << b.name;
        EXPECT_EQ(log.count(b.message), logged + 1) << b.name;
    }
    // After a one-shot wait the entry keeps ONE_SHOT, so a persistent interest conflicts.
    ASSERT_EQ(write(w, "x", 1), 1);
    ASSERT_EQ(m->wait_for_fd(r, EVENT_READ, DEADLINE_NEVER), 0);
    errno = 0;
    EXPECT_EQ(c->add_interest({r, EVENT_READ, nullptr}), -1);
    EXPECT_EQ(errno, EALREADY);
    EXPECT_EQ(log.count("conflicted ONE_SHOT flag"), 1);
    // rm_interest beyond the table fails; add_interest grows it.
    errno = 0;
    EXPECT_EQ(c->rm_interest({1000, EVENT_READ, nullptr}), -1);
    EXPECT_EQ(errno, EINVAL);
    // Forgetting a descriptor never watched (a socket closed after a refused connect) is quiet.
    size_t errors = log.errors().size();
    EXPECT_EQ(m->wait_for_fd(1001, 0, DEADLINE_NEVER), 0);
    EXPECT_EQ(log.errors().size(), errors) << log.all();
    // wait_for_fd with no interest withdraws everything registered for the descriptor.
    Waiter waiter{r, EVENT_READ, deadline_after(50000)};
    drain(r);
    waiter.start();
    EXPECT_EQ(m->wait_for_fd(r, 0, DEADLINE_NEVER), 0);
    ASSERT_EQ(write(w, "x", 1), 1);
    ASSERT_TRUE(run_until([&] { return waiter.done(); }));
    EXPECT_EQ(waiter.rc, -1) << "a withdrawn registration still woke its waiter";
    EXPECT_EQ(waiter.err, ETIMEDOUT);
    waiter.join();
}

// Any OS thread may cancel a blocked wait_and_fire_events.
TEST_F(Epoll, CancelWaitFromAnotherThread) {
    MasterEventEngine* e = new_epoll_master_engine();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->wait_and_fire_events(0), 0);  // polls without blocking
    std::thread canceller([e] {
        std::this_thread::sleep_for(20ms);
        e->cancel_wait();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(e->wait_and_fire_events(10'000'000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    canceller.join();
    // A cancel that comes first is not lost either.
    e->cancel_wait();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(e->wait_and_fire_events(10'000'000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    delete e;
}

// One coroutine watches several descriptors through a cascading engine.
TEST_F(Epoll, CascadingEngineReportsEveryReadyDescriptor) {
    CascadingEventEngine* c = new_epoll_cascading_engine();
    ASSERT_NE(c, nullptr);
    int r[3], w[3];
    int tag[3];
    for (int i = 0; i < 3; i++) {
        make_pipe(&r[i], &w[i]);
        ASSERT_EQ(c->add_interest({r[i], EVENT_READ, &tag[i]}), 0);
        ASSERT_EQ(c->add_interest({r[i], EVENT_READ, &tag[i]}), 0);  // same data again: allowed
    }
    errno = 0;
    EXPECT_EQ(c->add_interest({r[0], EVENT_READ, &tag[1]}), -1);
    EXPECT_EQ(errno, EALREADY);

    void* got[8];
    EXPECT_EQ(c->wait_for_events(got, 8, deadline_after(10000)), 0);  // deadline passes
    ASSERT_EQ(write(w[0], "x", 1), 1);
    ASSERT_EQ(write(w[2], "x", 1), 1);
    EXPECT_EQ(c->wait_for_events(got, 2, DEADLINE_NEVER), 0);  // fewer than 3 slots
    ssize_t n = c->wait_for_events(got, 8, deadline_after(5'000'000));
    ASSERT_EQ(n, 2);
    std::vector<void*> seen(got, got + n);
    EXPECT_NE(std::find(seen.begin(), seen.end(), &tag[0]), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), &tag[2]), seen.end());
    // Persistent (level-triggered): still reported until withdrawn.
    EXPECT_EQ(c->wait_for_events(got, 8, deadline_after(5'000'000)), 2);
    EXPECT_EQ(c->rm_interest({r[0], EVENT_READ, nullptr}), 0);
    EXPECT_EQ(c->rm_interest({r[0], EVENT_READ, nullptr}), 0);  // nothing left to remove
    ASSERT_EQ(c->wait_for_events(got, 8, deadline_after(5'000'000)), 1);
    EXPECT_EQ(got[0], &tag[2]);
    delete c;
}

// Descriptor 0 is an ordinary descriptor once standard input is closed: as the engine's own epoll
// descriptor and as a watched one.
TEST(EpollDescriptorZero, EngineAndWatchedDescriptorZero) {
    ASSERT_EQ(register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory), 0);
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);  // its epoll descriptor takes number 0
    char link[64] = {};
    ASSERT_GT(readlink("/proc/self/fd/0", link, sizeof(link) - 1), 0);
    ASSERT_STREQ(link, "anon_inode:[eventpoll]");
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    Waiter w{p[0], EVENT_READ};
    w.start();
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return w.done(); }));
    EXPECT_EQ(w.rc, 0);
    w.join();
    close(p[0]);
    close(p[1]);
    fini();

    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(p[0], 0);
    ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
    Waiter z{0, EVENT_READ};
    z.start();
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return z.done(); }));
    EXPECT_EQ(z.rc, 0);
    z.join();
    fini();
    close(p[1]);
    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
}

// The child after fork gets an epoll set of its own: what it registers or withdraws never reaches
// the parent's set, which still wakes the parent's waiter.
TEST_F(Epoll, ForkChildLeavesTheParentsSetAlone) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    int r, w;
    make_pipe(&r, &w);
    Waiter waiter{r, EVENT_READ};
    waiter.start();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        zktest::LogCapture quiet(LOG_LEVEL_WARN);
        // Withdraw every registration of the descriptor, then wait on it briefly.
        MasterEventEngine* m = current_vcpu()->master;
        m->wait_for_fd(r, 0, DEADLINE_NEVER);
        m->wait_for_fd(r, EVENT_READ, 0);
        CascadingEventEngine* c = as_cascading(m);
        int ok = c && c->add_interest({r, EVENT_READ | ONE_SHOT, nullptr}) == 0 &&
                 c->rm_interest({r, EVENT_READ | ONE_SHOT, nullptr}) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(write(w, "x", 1), 1);
    EXPECT_TRUE(run_until([&] { return waiter.done(); }, 2000)) << "the child changed the parent's epoll set";
    waiter.join();
}

TEST_F(Epoll, NoDescriptorLeaks) {
    int before = zktest::count_fds();
    for (int i = 0; i < 10; i++) {
        CascadingEventEngine* c = new_epoll_cascading_engine();
        ASSERT_NE(c, nullptr);
        delete c;
    }
    EXPECT_EQ(zktest::count_fds(), before);
}

}  // namespace

}  // namespace epoll_test
