#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "runtime/io/signal.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/io/io_test_util.h"
#include "tests/support/vcpu_fixture.h"

namespace signal_test {

using namespace zelkor;
using zktest::FakeRegistry;
using zktest::LogCapture;
using zktest::run_until;

namespace {

bool blocked(int sig) {
    sigset_t cur;
    pthread_sigmask(SIG_BLOCK, nullptr, &cur);
    return sigismember(&cur, sig) == 1;
}

bool pending(int sig) {
    sigset_t p;
    sigpending(&p);
    return sigismember(&p, sig) == 1;
}

// What the handlers saw; they run in the signal loop's coroutine.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> last_signal{0};
    std::atomic<thread*> ran_on{nullptr};
    std::atomic<int> code{0};
    std::atomic<int> value{0};
    std::atomic<int> pid{0};
};
Seen g_seen;

void plain_handler(int n) {
    g_seen.last_signal = n;
    g_seen.ran_on = current_thread();
    g_seen.calls++;
}

void info_handler(int n, siginfo_t* info, void*) {
    g_seen.last_signal = n;
    g_seen.code = info->si_code;
    g_seen.value = info->si_value.sival_int;
    g_seen.pid = info->si_pid;
    g_seen.calls++;
}

// The test's OS thread with a descriptor-capable engine and signal delivery started. The mask of
// the test thread is restored afterwards.
class SignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        pthread_sigmask(SIG_BLOCK, nullptr, &saved_mask_);
        g_seen.calls = 0;
        ASSERT_EQ(init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, 0), 0);
        main_ = current_thread();
    }
    void TearDown() override {
        EXPECT_EQ(fini(), 0);
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }
    bool wait_calls(int n) { return run_until([&] { return g_seen.calls.load() >= n; }); }

    FakeRegistry reg_;
    sigset_t saved_mask_;
    thread* main_ = nullptr;
};

TEST_F(SignalTest, InitTwiceKeepsOneDescriptor) {
    int fds = zktest::count_fds();
    EXPECT_EQ(sync_signal_init(), 0);
    EXPECT_EQ(sync_signal_init(), 0);
    EXPECT_EQ(zktest::count_fds(), fds);
}

TEST_F(SignalTest, HandlerRunsInTheLoopCoroutine) {
    EXPECT_FALSE(blocked(SIGUSR1));  // starting the service blocks nothing
    EXPECT_EQ(sync_signal(SIGUSR1, plain_handler), nullptr);
    EXPECT_TRUE(blocked(SIGUSR1));
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
        ASSERT_TRUE(wait_calls(i));
    }
    EXPECT_EQ(g_seen.last_signal.load(), SIGUSR1);
    EXPECT_NE(g_seen.ran_on.load(), nullptr);
    EXPECT_NE(g_seen.ran_on.load(), main_);  // not asynchronously on the interrupted thread
    EXPECT_EQ(sync_signal(SIGUSR1, nullptr), plain_handler);
    EXPECT_FALSE(blocked(SIGUSR1));
}

TEST_F(SignalTest, SigactionWithSiginfo) {
    struct sigaction act = {};
    act.sa_sigaction = info_handler;
    act.sa_flags = SA_SIGINFO;
    struct sigaction old;
    ASSERT_EQ(sync_sigaction(SIGUSR2, &act, &old), 0);
    EXPECT_EQ(old.sa_handler, nullptr);
    EXPECT_EQ(old.sa_flags, SA_RESTART);
    EXPECT_TRUE(blocked(SIGUSR2));

    union sigval v;
    v.sival_int = 4242;
    ASSERT_EQ(pthread_sigqueue(pthread_self(), SIGUSR2, v), 0);
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(g_seen.last_signal.load(), SIGUSR2);
    EXPECT_EQ(g_seen.code.load(), SI_QUEUE);
    EXPECT_EQ(g_seen.value.load(), 4242);
    EXPECT_EQ(g_seen.pid.load(), getpid());

    // The query reports the three-argument form, SA_RESTART and the blocked set.
    ASSERT_EQ(sync_sigaction(SIGUSR2, nullptr, &old), 0);
    EXPECT_EQ(old.sa_sigaction, info_handler);
    EXPECT_EQ(old.sa_flags, SA_RESTART | SA_SIGINFO);
    EXPECT_EQ(sigismember(&old.sa_mask, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&old.sa_mask, SIGUSR1), 0);
    // Back to the one-argument form with sync_signal.
    EXPECT_EQ(reinterpret_cast<void*>(sync_signal(SIGUSR2, plain_handler)), reinterpret_cast<void*>(info_handler));
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
    ASSERT_TRUE(wait_calls(2));
    EXPECT_EQ(g_seen.ran_on.load() != nullptr, true);
    sync_signal(SIGUSR2, nullptr);
    EXPECT_FALSE(blocked(SIGUSR2));
}

// The module runs inside a host (the Python interpreter) that owns the signal mask: only the
// signals that get a handler are blocked, and only those blocked here are unblocked again.
TEST_F(SignalTest, HostSignalMaskIsLeftAlone) {
    EXPECT_EQ(fini(), 0);
    sigset_t host;
    sigemptyset(&host);
    sigaddset(&host, SIGUSR2);
    sigaddset(&host, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &host, nullptr);
    ASSERT_EQ(init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, 0), 0);
    EXPECT_TRUE(blocked(SIGUSR2));
    EXPECT_TRUE(blocked(SIGWINCH));

    // A signal the host blocked for itself, without a handler here, is not taken from it.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGWINCH), 0);
    thread_usleep_for(20000);
    EXPECT_TRUE(pending(SIGWINCH));

    // A handler for a host-blocked signal works; removing it leaves the host's block in place.
    sync_signal(SIGUSR2, plain_handler);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR2), 0);
    ASSERT_TRUE(wait_calls(1));
    sync_signal(SIGUSR2, nullptr);
    EXPECT_TRUE(blocked(SIGUSR2));

    sync_signal(SIGUSR1, plain_handler);
    EXPECT_TRUE(blocked(SIGUSR1));
    EXPECT_EQ(sync_signal_fini(), 0);
    EXPECT_FALSE(blocked(SIGUSR1));  // blocked here, unblocked here
    EXPECT_TRUE(blocked(SIGUSR2));
    EXPECT_TRUE(blocked(SIGWINCH));
    EXPECT_TRUE(pending(SIGWINCH));
    struct timespec zero = {0, 0};
    EXPECT_EQ(sigtimedwait(&host, nullptr, &zero), SIGWINCH);
}

TEST_F(SignalTest, OutOfRangeNumbers) {
    struct Case {
        int n;
        const char* line;
    } cases[] = {
        {65, "signal number 65 too big (64 maximum)"},
        {1000, "signal number 1000 too big (64 maximum)"},
        {0, "invalid signal number 0"},
        {-3, "invalid signal number -3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        LogCapture log;
        errno = 0;
        EXPECT_EQ(sync_signal(c.n, plain_handler), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has(c.line));
        struct sigaction act = {};
        act.sa_handler = plain_handler;
        errno = 0;
        EXPECT_EQ(sync_sigaction(c.n, &act, nullptr), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST_F(SignalTest, IgnoredSignalIsSwallowed) {
    sync_signal(SIGUSR1, SIG_IGN);
    EXPECT_TRUE(blocked(SIGUSR1));
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
    ASSERT_TRUE(run_until([] { return !pending(SIGUSR1); }));
    EXPECT_EQ(g_seen.calls.load(), 0);
    EXPECT_EQ(sync_signal(SIGUSR1, plain_handler), SIG_IGN);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
    ASSERT_TRUE(wait_calls(1));
    sync_signal(SIGUSR1, nullptr);
}

TEST_F(SignalTest, FiniStopsTheLoopAndClosesTheDescriptor) {
    sync_signal(SIGUSR1, plain_handler);
    int fds = zktest::count_fds();
    int threads = current_vcpu()->nthreads.load();
    LogCapture log;
    EXPECT_EQ(sync_signal_fini(), 0);
    EXPECT_TRUE(log.has("signalfd finished"));
    EXPECT_EQ(zktest::count_fds(), fds - 1);
    EXPECT_FALSE(blocked(SIGUSR1));
    ASSERT_TRUE(run_until([&] { return current_vcpu()->nthreads.load() == threads - 1; }));  // loop ended
    // Only the serving vCPU stops the service; a second stop is a no-op.
    EXPECT_EQ(sync_signal_fini(), 0);
    // Started again: handlers set before are gone.
    EXPECT_EQ(sync_signal_init(), 0);
    EXPECT_EQ(sync_signal(SIGUSR1, nullptr), nullptr);
}

TEST_F(SignalTest, OnlyTheServingVcpuStopsTheService) {
    int fds = zktest::count_fds();
    std::atomic<int> other_init{-2}, other_fini{-2};
    zktest::VcpuThread other([&] {
        other_init = sync_signal_init();  // already served by the test's vCPU
        other_fini = sync_signal_fini();
    });
    other.join();
    EXPECT_EQ(other_init.load(), 0);
    EXPECT_EQ(other_fini.load(), 0);
    EXPECT_EQ(zktest::count_fds(), fds);  // still open
    sync_signal(SIGUSR1, plain_handler);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
    ASSERT_TRUE(wait_calls(1));
    sync_signal(SIGUSR1, nullptr);
}

TEST_F(SignalTest, BlockAllSignalsRoutesEverything) {
    EXPECT_EQ(block_all_signals(), 0);
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGWINCH));
    // Without a handler the descriptor takes it and drops it.
    ASSERT_EQ(pthread_kill(pthread_self(), SIGWINCH), 0);
    ASSERT_TRUE(run_until([] { return !pending(SIGWINCH); }));
    sync_signal(SIGUSR1, plain_handler);
    ASSERT_EQ(pthread_kill(pthread_self(), SIGUSR1), 0);
    ASSERT_TRUE(wait_calls(1));
    EXPECT_EQ(sync_signal_fini(), 0);
    EXPECT_FALSE(blocked(SIGINT));
    EXPECT_FALSE(blocked(SIGUSR1));
}

TEST(Signal, NeedsAnEngineThatWaitsForDescriptors) {
    LogCapture log;
    errno = 0;
    EXPECT_EQ(sync_signal_init(), -1);  // no vCPU
    EXPECT_EQ(errno, ENOSYS);
    ASSERT_EQ(init(0, 0), 0);
    int fds = zktest::count_fds();
    errno = 0;
    EXPECT_EQ(sync_signal_init(), -1);  // the null engine
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(log.has("signal handling needs an event engine that waits for descriptors"));
    EXPECT_EQ(zktest::count_fds(), fds);
    EXPECT_EQ(fini(), 0);
    // Through init: the failure rolls the thread back.
    errno = 0;
    EXPECT_EQ(init(INIT_EVENT_SIGNAL, 0), -1);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(current_thread(), nullptr);
}

}  // namespace

}  // namespace signal_test
