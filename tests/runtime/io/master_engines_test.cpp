#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"

using namespace zelkor;
using zktest::Co;

namespace {

struct EngineCase {
    const char* name;
    uint64_t flag;
};

// The master-engine contract, the same for every engine runtime initialisation can install.
class MasterEngine : public ::testing::TestWithParam<EngineCase> {
protected:
    void SetUp() override {
        register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory);
        register_master_engine(INIT_EVENT_IOURING, &new_iouring_event_engine);
        register_master_engine(INIT_EVENT_EPOLL_NG, &epoll_ng_master_engine_factory);
        if (init(GetParam().flag, INIT_IO_NONE) < 0) {
            int e = errno;
            if (e == ENOSYS || e == EPERM) GTEST_SKIP() << GetParam().name << " refused here: " << strerror(e);
            FAIL() << strerror(e);
        }
        inited_ = true;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        if (inited_) fini();
    }
    void pipe_pair(int* r, int* w) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        fds_.push_back(*r = p[0]);
        fds_.push_back(*w = p[1]);
    }
    MasterEventEngine* engine() { return current_vcpu()->master; }
    std::vector<int> fds_;
    bool inited_ = false;
};

TEST_P(MasterEngine, ReadyTimeoutAndInterrupt) {
    int r, w;
    pipe_pair(&r, &w);
    EXPECT_EQ(engine()->wait_for_fd(r, EVENT_READ, deadline_after(20000)), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(engine()->wait_for_fd(w, EVENT_WRITE, deadline_after(1000000)), 0);

    int rc = 1, err = 0;
    Co waiter([&] {
        rc = engine()->wait_for_fd(r, EVENT_READ, deadline_after(10000000));
        err = errno;
    });
    thread_usleep_for(2000);
    ASSERT_FALSE(waiter.done());
    thread_interrupt(waiter.th(), EINTR);
    ASSERT_TRUE(waiter.wait());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);

    // Neither the timeout nor the interruption left anything behind that a new wait trips on.
    Co again([&] { rc = engine()->wait_for_fd(r, EVENT_READ, deadline_after(5000000)); });
    thread_usleep_for(1000);
    ASSERT_EQ(write(w, "x", 1), 1);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(rc, 0);
}

// Many coroutines wait for many descriptors at once; each wakes for its own.
TEST_P(MasterEngine, ManyWaiters) {
    constexpr int N = 64;
    std::vector<int> rs(N), ws(N), rcs(N, 1);
    for (int i = 0; i < N; i++) pipe_pair(&rs[i], &ws[i]);
    std::vector<std::unique_ptr<Co>> cos;
    for (int i = 0; i < N; i++) {
        cos.emplace_back(new Co([&, i] { rcs[i] = engine()->wait_for_fd(rs[i], EVENT_READ, deadline_after(10000000)); }));
    }
    thread_usleep_for(2000);
    for (int i = 0; i < N; i += 2) ASSERT_EQ(write(ws[i], "x", 1), 1);
    for (int i = 0; i < N; i += 2) ASSERT_TRUE(cos[size_t(i)]->wait());
    for (int i = 1; i < N; i += 2) EXPECT_FALSE(cos[size_t(i)]->done()) << i << " woke without data";
    for (int i = 1; i < N; i += 2) ASSERT_EQ(write(ws[i], "x", 1), 1);
    for (auto& c : cos) ASSERT_TRUE(c->wait());
    for (int i = 0; i < N; i++) EXPECT_EQ(rcs[i], 0) << i;
}

TEST_P(MasterEngine, ForeignWakes) {
    EXPECT_EQ(zktest::foreign_wake_rounds(200), 200);
}

const EngineCase ENGINES[] = {
    {"epoll", INIT_EVENT_EPOLL},
    {"iouring", INIT_EVENT_IOURING},
    {"epoll_ng", INIT_EVENT_EPOLL_NG},
};

INSTANTIATE_TEST_SUITE_P(Engines, MasterEngine, ::testing::ValuesIn(ENGINES),
                         [](const ::testing::TestParamInfo<EngineCase>& i) { return std::string(i.param.name); });

}  // namespace
