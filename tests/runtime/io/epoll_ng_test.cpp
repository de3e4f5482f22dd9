#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace epoll_ng_test {

using namespace zelkor;
using zktest::Co;
using zktest::LogCapture;
using zktest::run_until;

namespace {

class EpollNG : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(register_master_engine(INIT_EVENT_EPOLL_NG, &epoll_ng_master_engine_factory), 0);
        LogCapture log(LOG_LEVEL_INFO);
        ASSERT_EQ(init(INIT_EVENT_EPOLL_NG, INIT_IO_NONE), 0);
        ASSERT_TRUE(log.has("Init event engine: epoll-ng"));
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        fini();
    }
    void socketpair_stream(int* a, int* b) {
        int s[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
        fds_.push_back(*a = s[0]);
        fds_.push_back(*b = s[1]);
    }
    void pipe_pair(int* r, int* w) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        fds_.push_back(*r = p[0]);
        fds_.push_back(*w = p[1]);
    }
    MasterEventEngine* master() { return current_vcpu()->master; }
    std::vector<int> fds_;
};

TEST_F(EpollNG, SubPollerTable) {
    int a, b;
    socketpair_stream(&a, &b);
    // A second reader of one descriptor is refused by the READ poller itself.
    {
        int rc1 = 1;
        Co first([&] { rc1 = master()->wait_for_fd(a, EVENT_READ, deadline_after(5000000)); });
        thread_yield();
        LogCapture log;
        EXPECT_EQ(master()->wait_for_fd(a, EVENT_READ, deadline_after(5000000)), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_TRUE(log.has("failed to add event interest"));
        ASSERT_EQ(write(b, "x", 1), 1);
        ASSERT_TRUE(first.wait());
        EXPECT_EQ(rc1, 0);
        char c;
        ASSERT_EQ(read(a, &c, 1), 1);
    }
    // A wait that reaches its deadline leaves no registration behind: the next wait registers
    // again and is woken.
    {
        EXPECT_EQ(master()->wait_for_fd(a, EVENT_READ, deadline_after(20000)), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        int rc = 1;
        Co again([&] { rc = master()->wait_for_fd(a, EVENT_READ, deadline_after(5000000)); });
        thread_yield();
        ASSERT_EQ(write(b, "y", 1), 1);
        ASSERT_TRUE(again.wait());
        EXPECT_EQ(rc, 0);
    }
    // A descriptor already writable wakes its writer at once.
    EXPECT_EQ(master()->wait_for_fd(b, EVENT_WRITE, deadline_after(5000000)), 0);
}

// Registration failure of a later class undoes the earlier ones.
TEST_F(EpollNG, RollbackWhenWriteFails) {
    CascadingEventEngine* ce = new_epoll_ng_cascading_engine();
    ASSERT_NE(ce, nullptr);
    int a, b;
    socketpair_stream(&a, &b);
    int tag;
    ASSERT_EQ(ce->add_interest({a, EVENT_WRITE, &tag}), 0);
    {
        LogCapture log;
        EXPECT_EQ(ce->add_interest({a, EVENT_READ | EVENT_WRITE, &tag}), -1);
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(ce->add_interest({a, EVENT_READ, &tag}), 0) << "the READ registration was left behind";
    EXPECT_EQ(ce->rm_interest({a, EVENT_READ | EVENT_WRITE, &tag}), 0);
    {
        LogCapture log;
        EXPECT_EQ(ce->rm_interest({a, EVENT_READ, &tag}), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(ce->add_interest({-1, EVENT_READ, &tag}), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ce->rm_interest({-1, EVENT_READ, &tag}), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    delete ce;
}

// Pending events in all three classes: a capacity of 2 takes one READ and one WRITE, the ERROR
// event is delivered by the next call without waiting; capacity 0 takes nothing.
TEST_F(EpollNG, CascadingPassesAlternateClasses) {
    CascadingEventEngine* ce = new_epoll_ng_cascading_engine();
    ASSERT_NE(ce, nullptr);
    int a, b, r, w, er, ew;
    socketpair_stream(&a, &b);
    pipe_pair(&r, &w);
    pipe_pair(&er, &ew);
    int tr, tw, te;
    ASSERT_EQ(write(b, "x", 1), 1);
    close(er);  // the write end now reports an error
    for (int& fd : fds_) {
        if (fd == er) fd = -1;
    }
    ASSERT_EQ(ce->add_interest({a, EVENT_READ, &tr}), 0);
    ASSERT_EQ(ce->add_interest({w, EVENT_WRITE, &tw}), 0);
    ASSERT_EQ(ce->add_interest({ew, EVENT_ERROR, &te}), 0);
    void* got[4] = {};
    EXPECT_EQ(ce->wait_for_events(got, 0, deadline_after(10000)), 0);
    // The first call may only harvest; collect until something comes.
    ssize_t n = 0;
    for (int i = 0; i < 5 && n == 0; i++) n = ce->wait_for_events(got, 2, deadline_after(1000000));
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[0], &tr);
    EXPECT_EQ(got[1], &tw);
    ASSERT_EQ(ce->wait_for_events(got, 2, deadline_after(1000)), 1);
    EXPECT_EQ(got[0], &te);
    delete ce;
}

// cancel_wait from another OS thread ends a blocked engine wait, round after round.
TEST_F(EpollNG, ForeignWakes) {
    EXPECT_EQ(zktest::foreign_wake_rounds(300), 300) << "the rounds did not finish within 30 s";
}

TEST_F(EpollNG, ForkRebuildsTheSets) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    int a, b;
    socketpair_stream(&a, &b);
    LogCapture log(LOG_LEVEL_INFO);
    int rc = zktest::fork_child([&] {
        if (write(b, "x", 1) != 1) return 1;
        if (master()->wait_for_fd(a, EVENT_READ, deadline_after(2000000)) != 0) return 2;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    char c;
    EXPECT_EQ(read(a, &c, 1), 1) << "the child's byte";
    ASSERT_EQ(write(b, "y", 1), 1);
    EXPECT_EQ(master()->wait_for_fd(a, EVENT_READ, deadline_after(2000000)), 0);
}

}  // namespace

}  // namespace epoll_ng_test
