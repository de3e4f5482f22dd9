#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

// ThreadSanitizer does not carry the parent's coroutine fibers over fork: a child that runs
// coroutines of a vCPU made before the fork reports races that are none. Such tests skip in the
// ThreadSanitizer tree (the other two trees run them).
#if defined(ZK_SANITIZE_THREAD)
#define ZK_SKIP_FORK_WITH_COROUTINES() \
    GTEST_SKIP() << "ThreadSanitizer does not follow coroutine stacks across fork"
#else
#define ZK_SKIP_FORK_WITH_COROUTINES() (void)0
#endif

// This AddressSanitizer's allocator does not hold its locks across fork: a child forked while
// another thread of the parent was inside malloc inherits that lock taken and hangs at its first
// allocation (seen: a child's new executor thread waiting on the allocator's futex for ever).
// Tests that fork while runtime threads of the parent may allocate skip in that tree; the release
// tree runs them.
#if defined(ZK_SANITIZE_ADDRESS)
#define ZK_SKIP_FORK_WITH_ALLOCATING_THREADS() \
    GTEST_SKIP() << "the AddressSanitizer allocator is not fork-safe while other threads allocate"
#else
#define ZK_SKIP_FORK_WITH_ALLOCATING_THREADS() (void)0
#endif

namespace zktest {

// Makes the test's own OS thread a vCPU for the duration of a test.
class VcpuTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(zelkor::vcpu_init(), 1); }
    void TearDown() override { ASSERT_GE(zelkor::vcpu_fini(), 0); }
};

// An OS thread that is a vCPU and runs `body` in its main thread, then tears the vCPU down.
// ready() hands out its vcpu record once it is up.
class VcpuThread {
public:
    explicit VcpuThread(std::function<void()> body, uint64_t flags = 0) {
        th_ = std::thread([this, body, flags] {
            if (zelkor::vcpu_init(flags) < 1) {
                failed_ = true;
                up_.store(true);
                return;
            }
            vcpu_.store(zelkor::current_vcpu());
            up_.store(true);
            body();
            zelkor::vcpu_fini();
        });
        while (!up_.load()) std::this_thread::yield();
    }
    ~VcpuThread() { join(); }
    void join() {
        if (th_.joinable()) th_.join();
    }
    zelkor::vcpu* vcpu() const { return vcpu_.load(); }
    bool failed() const { return failed_; }

private:
    std::atomic<bool> up_{false};
    std::atomic<zelkor::vcpu*> vcpu_{nullptr};
    bool failed_ = false;
    std::thread th_;
};

// Runs the scheduler of the calling vCPU until pred() holds or the wall-clock limit passes.
inline bool run_until(const std::function<bool()>& pred, int limit_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        zelkor::thread_usleep(zelkor::deadline_after(100));
    }
    return true;
}

// Waits in a coroutine, without a time limit, until pred() holds, where another OS thread makes
// it hold: for tests that race that thread and should see its step soon after it is taken. The
// first 100 us spin on thread_yield, which catches a quick step at once when the two threads have
// a processor each; after that every turn sleeps 50 us. Spinning on alone would not do: with
// nothing else ready on the vCPU thread_yield returns at once and keeps the processor, so on a
// processor the two threads share (one processor, or two beside other work) the other one would
// run only when the kernel's time slice ends, every step. A yield of the OS thread (sched_yield)
// would not do either: beside busy threads it hands the processor to one of them for a whole
// slice, where a thread that wakes from a sleep is let in at once.
template <typename P>
void wait_for_other_thread(P pred) {
    const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (!pred()) {
        if (std::chrono::steady_clock::now() < spin_end) {
            zelkor::thread_yield();
        } else {
            zelkor::thread_usleep(zelkor::deadline_after(50));
        }
    }
}

// Counts the OS threads of this process (entries of /proc/self/task).
int count_os_threads();
// The count once threads that were just joined have left the list (it stops falling).
int count_os_threads_settled();
// The count once it is at most `at_most`, or after limit_ms: threads joined just before may
// still be listed for a moment. Leak checks compare it with "at most" the count taken before, not
// "equal": a thread on its way out when that count was taken (one just joined, or the kernel's
// I/O worker of an io_uring instance just closed, which it ends on its own time) may be gone by
// the end, most often on a loaded machine.
int count_os_threads_at_most(int at_most, int limit_ms = 5000);
// Counts the open descriptors of this process.
int count_fds();

}  // namespace zktest
