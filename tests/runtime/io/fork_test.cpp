#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/io/epoll.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/signal.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/engine_test_util.h"
#include "tests/runtime/io/io_test_util.h"
#include "tests/support/vcpu_fixture.h"

namespace fork_test {

using namespace zelkor;
using zktest::FakeRegistry;
using zktest::g_journal;
using zktest::LogCapture;
using zktest::fork_child;
using zktest::run_until;

namespace {

using Journal = std::vector<std::string>;

class NamedHandle final : public ResetHandle {
public:
    explicit NamedHandle(std::string name) : name_(std::move(name)) {}
    int reset() override {
        g_journal.push_back("reset " + name_);
        return 0;
    }

private:
    std::string name_;
};

std::atomic<int> g_handled{0};
void count_handler(int) { g_handled++; }

void* add_one(void* p) {
    thread_usleep_for(1000);
    ++*static_cast<int*>(p);
    return nullptr;
}

// In the child, the forking thread's runtime objects are rebuilt in construction order: the
// engine, the signal service, then the handles made after them. Handlers set before the fork are
// dropped, signals are delivered again on the new descriptor, and coroutines still run. The
// parent is untouched.
TEST(Fork, ChildResetsInConstructionOrderAndKeepsRunning) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    FakeRegistry reg;
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, nullptr, &saved);
    ASSERT_EQ(init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, 0), 0);
    auto* a = new NamedHandle("a");
    auto* b = new NamedHandle("b");
    auto* c = new NamedHandle("c");
    delete b;  // a handle that left the list is not reset
    auto* d = new NamedHandle("d");
    ASSERT_EQ(sync_signal(SIGUSR1, count_handler), nullptr);
    g_journal.clear();
    LogCapture log;

    int status = fork_child([&]() -> int {
        if (g_journal != Journal({"reset engine 0", "reset a", "reset c", "reset d"})) return 1;
        if (!log.has("reset all handle called")) return 2;
        if (!log.has("reset signalfd by reset handle")) return 3;
        if (get_vcpu_count() != 1) return 4;
        // Handlers of the parent are gone and their signals unblocked.
        if (sync_signal(SIGUSR1, nullptr) != nullptr) return 5;
        sigset_t cur;
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        if (sigismember(&cur, SIGUSR1)) return 6;
        // Delivery works on the rebuilt descriptor and engine.
        g_handled = 0;
        sync_signal(SIGUSR2, count_handler);
        pthread_kill(pthread_self(), SIGUSR2);
        if (!run_until([] { return g_handled.load() == 1; })) return 7;
        sync_signal(SIGUSR2, nullptr);
        int ran = 0;
        thread* th = thread_create(add_one, &ran, 0, 0, JOINABLE);
        if (!th) return 8;
        thread_join(th);
        if (ran != 1) return 9;
        delete a;
        delete c;
        delete d;
        if (fini() != 0 || current_thread()) return 10;
        return 0;
    });
    EXPECT_EQ(status, 0);

    EXPECT_TRUE(g_journal.empty());  // nothing was reset in the parent
    EXPECT_FALSE(log.has("reset all handle called"));
    g_handled = 0;
    pthread_kill(pthread_self(), SIGUSR1);
    // The child's rebuild must not have touched the parent's descriptor (they share its mask).
    EXPECT_TRUE(run_until([] { return g_handled.load() == 1; }));
    EXPECT_EQ(sync_signal(SIGUSR1, nullptr), count_handler);
    delete a;
    delete c;
    delete d;
    EXPECT_EQ(fini(), 0);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// A child forked with the real engine and the signal service starts clean: the signal loop, parked
// in the parent's engine, wakes in the child's rebuilt engine and waits again without an ERROR
// line (its registration went with the parent's engine; there is nothing to remove).
TEST(Fork, ChildWithTheRealEngineLogsNoError) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    ASSERT_EQ(register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory), 0);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, nullptr, &saved);
    ASSERT_EQ(init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, 0), 0);
    LogCapture log(LOG_LEVEL_ERROR);
    int status = fork_child([&]() -> int {
        for (int i = 0; i < 10; i++) thread_usleep_for(1000);  // the signal loop runs again
        if (log.count("") != 0) {
            fprintf(stderr, "child logged: %s\n", log.all().c_str());
            return 1;
        }
        g_handled = 0;
        sync_signal(SIGUSR2, count_handler);
        pthread_kill(pthread_self(), SIGUSR2);
        if (!run_until([] { return g_handled.load() == 1; })) return 2;
        sync_signal(SIGUSR2, nullptr);
        if (fini() != 0) return 3;
        return log.count("") == 0 ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fini(), 0);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Other OS threads take the vCPU list locks all the time; a child forked at any moment has only
// its own vCPU in the list, and the list locks work there.
TEST(Fork, ChildDoesNotInheritOtherThreadsLocksOrVcpus) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    ZK_SKIP_FORK_WITH_ALLOCATING_THREADS();  // the churn thread allocates every vCPU it starts
    ASSERT_EQ(init(0, 0), 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            if (vcpu_init() >= 1) vcpu_fini();
        }
    });
    zktest::VcpuThread idle([&] {
        while (!stop.load()) thread_usleep_for(1000);
    });
    for (int i = 0; i < 40; i++) {
        SCOPED_TRACE(i);
        int status = fork_child([]() -> int {
            if (get_vcpu_count() != 1) return 1;
            int ran = 0;
            thread* th = thread_create(add_one, &ran, 0, 0, JOINABLE);
            if (!th) return 2;
            thread_join(th);
            if (ran != 1) return 3;
            // Ending and starting vCPUs takes the list locks.
            if (fini() != 0 || get_vcpu_count() != 0) return 4;
            if (vcpu_init() != 1) return 5;
            if (vcpu_fini() != 0) return 6;
            return 0;
        });
        ASSERT_EQ(status, 0);
        thread_usleep_for(200);
    }
    EXPECT_GE(get_vcpu_count(), 2);  // the parent's list is untouched
    stop = true;
    churn.join();
    idle.join();
    EXPECT_EQ(fini(), 0);
}

// vCPU list locks in the child: a forked child ends its vCPU and starts a new one.
TEST(Fork, ChildCanEndAndRestartItsVcpu) {
    ZK_SKIP_FORK_WITH_COROUTINES();
    FakeRegistry reg;
    ASSERT_EQ(init(INIT_EVENT_EPOLL, 0), 0);
    zktest::VcpuThread other([] { thread_usleep_for(200000); });
    int status = fork_child([]() -> int {
        if (fini() != 0 || current_thread()) return 1;
        if (get_vcpu_count() != 0) return 2;
        if (init(INIT_EVENT_EPOLL, 0) != 0) return 3;
        if (get_vcpu_count() != 1) return 4;
        if (fini() != 0) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    other.join();
    EXPECT_EQ(fini(), 0);
}

}  // namespace

}  // namespace fork_test
