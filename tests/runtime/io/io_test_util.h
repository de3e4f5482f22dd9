#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "runtime/common/delegate.h"
#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/support/busy_phases.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace zktest {

// Waits on the calling OS thread, which need not be a vCPU, until pred() holds or `limit` passes.
template <typename P>
bool spin_until(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A task from a callable that outlives it.
template <typename F>
zelkor::Delegate<void> task_of(F* f) {
    return zelkor::Delegate<void>(f, [](void* p) { (*static_cast<F*>(p))(); });
}

// After 3000 round trips of single tasks through `issue`, each waited for by the calling plain
// thread (the pattern that leaves an executor or a work pool idle right after a burst), each of
// the ring's `consumers` goes to sleep on it and stays asleep through an idle second, as read
// from `idle_state` (a zelkor::RingIdleState): every consumer announces itself as a sleeper
// within a bound no busy phase comes near, none announces itself again and again through the
// second, no wake-up is banked, and no more sleep slices expire than the second holds. A
// consumer that spins never announces; one that keeps waking announces itself after each busy
// phase; one that polls the ring in short sleeps expires slice after slice. These are the
// consumers' own decisions: the processor time the threads ran or waited for, read from the
// scheduler, also counts every wake-up's wait for a processor beside busy loops, and read five
// times its bound there with every consumer asleep.
// The last 20 round trips and the idle second run with the cut that ends a busy phase on a taken
// processor turned off: on a processor shared with other work that cut alone put every idle
// consumer to sleep, even one whose idle policy had it spin for minutes. (Only the last ones:
// without the cut, a consumer that shares the test's processor spins out its busy phase between
// round trips, and the burst took two to three times as long beside a busy loop.)
template <typename Issue, typename IdleState>
void expect_asleep_after_a_burst(Issue issue, IdleState idle_state, uint64_t consumers) {
    std::atomic<int> done{0};
    auto task = [&] { done.fetch_add(1, std::memory_order_release); };
#if defined(ZK_SANITIZE_THREAD) || defined(ZK_SANITIZE_ADDRESS)
    // A fresh coroutine per task costs a sanitizer milliseconds (its stack and fiber state):
    // 3,000 of them took 67 s under ThreadSanitizer on two loaded processors.
    constexpr int ROUNDS = 500;
#else
    constexpr int ROUNDS = 3000;
#endif
    constexpr int LAST_ROUNDS = 20;
    auto round_trip = [&](int i) {
        issue(task_of(&task));
        // A short spin, then short sleeps: yielding alone hands the processor to a busy neighbour
        // for a whole time slice each round when the worker shares it (3,000 rounds passed the
        // test's 120 s under ThreadSanitizer on two processors beside a busy loop).
        const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (done.load(std::memory_order_acquire) != i) {
            if (std::chrono::steady_clock::now() < spin_end) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
    };
    for (int i = 1; i <= ROUNDS - LAST_ROUNDS; i++) round_trip(i);
    // Set before those tasks are queued: a consumer that takes one reads it after the take.
    BusyPhasesIgnoreTakenProcessor only_the_idle_policy;
    for (int i = ROUNDS - LAST_ROUNDS + 1; i <= ROUNDS; i++) round_trip(i);
    // A busy phase lasts about a millisecond of yields; 20 s is the bound of a slow, busy machine.
    // The count may run ahead of the consumers by announcements left standing by a consumer that
    // took the wake-up meant for another (which the ring allows): a consumer still in its busy
    // phase when it reaches them announces itself once more below, and no more.
    if (!spin_until([&] { return idle_state().sleepers >= consumers; }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "consumers still awake 20 s after the burst: " << idle_state().sleepers << " of "
                      << consumers << " asleep";
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const zelkor::RingIdleState before = idle_state();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const zelkor::RingIdleState after = idle_state();
    const auto idle_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(after.sleepers, before.sleepers + consumers) << "consumers woke and announced themselves again while idle";
    EXPECT_EQ(after.banked_wakeups, 0u) << "wake-ups banked for consumers that no task needs";
    // A slice is 100 ms of the runtime clock, which may lag a little: half of it is the least.
    const uint64_t slices = uint64_t(idle_us) / (zelkor::RingSleepers::SLICE_US / 2) + 2;
    EXPECT_LE(after.sleep_timeouts - before.sleep_timeouts, consumers * slices)
        << "a consumer looked at the ring more often than its sleep slice while idle (" << idle_us << " us)";
}

// A coroutine parked in its vCPU's engine on the read end of a pipe until `deadline`; it keeps
// what the wait returned. The pipe is closed by the destructor, after the coroutine ended.
struct ParkedReader {
    int fds[2] = {-1, -1};
    zelkor::Deadline deadline = zelkor::DEADLINE_NEVER;
    std::atomic<int> rc{99};
    std::atomic<int> err{0};
    std::atomic<bool> parked{false};

    ParkedReader() { EXPECT_EQ(pipe(fds), 0); }
    ~ParkedReader() {
        close(fds[0]);
        close(fds[1]);
    }
    // The body of a task or coroutine.
    void run() {
        parked = true;
        int r = zelkor::current_vcpu()->master->wait_for_fd(fds[0], zelkor::EVENT_READ, deadline);
        err = r < 0 ? zelkor::get_errno() : 0;
        rc = r;
    }
    static void* entry(void* p) {
        static_cast<ParkedReader*>(p)->run();
        return nullptr;
    }
};

// For tests that start OS threads of their own (executors, work pools): the epoll engine is
// registered, and no OS thread or descriptor may outlive the test.
class OwnThreadsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory), 0);
        // A sanitizer runtime starts its helper thread with the first thread of the process:
        // have it up before counting.
        std::thread([] {}).join();
        // Threads of the previous test that were joined may still be listed for a moment.
        threads_before_ = count_os_threads_settled();
        fds_before_ = count_fds();
    }
    void TearDown() override {
        EXPECT_LE(count_os_threads_at_most(threads_before_), threads_before_) << "an OS thread outlived the test";
        EXPECT_EQ(count_fds(), fds_before_) << "a descriptor outlived the test";
    }
    int threads_before_ = 0, fds_before_ = 0;
};

// What the fakes did, in order. Touched only by the OS thread under test (and its fork child).
inline std::vector<std::string> g_journal;

// A small poll(2)-based master engine that stands in for the real engines in init's table: it
// parks coroutines on descriptors and wakes them with ENXIO, like a real engine, and rebuilds its
// wake-up eventfd in a fork child. `kind` is the event-flag bit it was registered for.
class PollEngine final : public zelkor::MasterEventEngine, public zelkor::ResetHandle {
public:
    explicit PollEngine(int kind) : kind(kind), evfd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { live++; }
    ~PollEngine() override {
        close(evfd_);
        live--;
    }

    int wait_for_fd(int fd, uint32_t interests, zelkor::Deadline d) override {
        zelkor::thread* self = zelkor::current_thread();
        waiters_.push_back({fd, short(interests & zelkor::EVENT_WRITE ? POLLOUT : POLLIN), self});
        int r = zelkor::thread_usleep(d);
        int e = zelkor::get_errno();
        if (r < 0 && e == ENXIO) return 0;
        waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.th == self; }),
                       waiters_.end());
        zelkor::set_errno(r == 0 ? ETIMEDOUT : e);
        return -1;
    }

    int wait_and_fire_events(uint64_t timeout_us) override {
        std::vector<pollfd> fds{{evfd_, POLLIN, 0}};
        for (const Waiter& w : waiters_) fds.push_back({w.fd, w.events, 0});
        int ms = timeout_us == 0 ? 0 : int(std::min<uint64_t>((timeout_us + 999) / 1000, 50));
        int n = poll(fds.data(), fds.size(), ms);
        if (n <= 0) return 0;
        uint64_t drain;
        if (fds[0].revents) (void)!read(evfd_, &drain, sizeof(drain));
        std::vector<zelkor::thread*> ready;
        for (size_t i = 1; i < fds.size(); i++) {
            if (fds[i].revents) ready.push_back(waiters_[i - 1].th);
        }
        for (zelkor::thread* th : ready) {
            waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.th == th; }),
                           waiters_.end());
            zelkor::thread_interrupt(th, ENXIO);
        }
        return int(ready.size());
    }

    int cancel_wait() override {
        uint64_t one = 1;
        return write(evfd_, &one, sizeof(one)) == sizeof(one) ? 0 : -1;
    }

    int reset() override {
        g_journal.push_back("reset engine " + std::to_string(kind));
        close(evfd_);
        evfd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        return evfd_ < 0 ? -1 : 0;
    }

    int kind;
    static inline std::atomic<int> live{0};

private:
    struct Waiter {
        int fd;
        short events;
        zelkor::thread* th;
    };
    std::vector<Waiter> waiters_;  // owned by the engine's vCPU
    int evfd_;
};

// Factories for init's table. A kind listed in `failing` fails like an engine whose kernel
// resources cannot be created.
inline bool g_engine_fails[6] = {};
inline int g_engine_fail_errno = EMFILE;
inline zelkor::IouringEngineArgs g_last_args;

template <int KIND>
zelkor::MasterEventEngine* make_poll_engine(const zelkor::IouringEngineArgs& args) {
    g_last_args = args;
    if (g_engine_fails[KIND]) {
        LOG_ERROR("fake engine ", KIND, " cannot start");
        zelkor::set_errno(g_engine_fail_errno);
        return nullptr;
    }
    return new PollEngine(KIND);
}

inline PollEngine* installed_engine() {
    zelkor::vcpu* v = zelkor::current_vcpu();
    return v ? dynamic_cast<PollEngine*>(v->master) : nullptr;
}

// A per-thread I/O service that journals its start and stop; it fails to start while
// g_service_fail_errno is set.
inline int g_service_fail_errno = 0;
template <int ID>
int fake_service_init(const zelkor::ZelkorOptions& o) {
    if (g_service_fail_errno) {
        zelkor::set_errno(g_service_fail_errno);
        return -1;
    }
    g_journal.push_back("init service " + std::to_string(ID) + " depth " + std::to_string(o.libaio_queue_depth));
    return 0;
}
template <int ID>
int fake_service_fini() {
    g_journal.push_back("fini service " + std::to_string(ID));
    return 0;
}

// Registers the fake engines for every kind (and, with services, the fake I/O services) for the
// duration of a test, and leaves the table empty afterwards.
class FakeRegistry {
public:
    explicit FakeRegistry(bool services = true) {
        zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, make_poll_engine<0>);
        zelkor::register_master_engine(zelkor::INIT_EVENT_IOURING, make_poll_engine<1>);
        zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL_NG, make_poll_engine<5>);
        if (services) {
            zelkor::register_io_service(zelkor::INIT_IO_LIBAIO, {fake_service_init<1>, fake_service_fini<1>});
            zelkor::register_io_service(zelkor::INIT_IO_EXPORTFS, {fake_service_init<2>, fake_service_fini<2>});
            zelkor::register_io_service(zelkor::INIT_IO_SOCKET_EDGE_TRIGGER, {fake_service_init<3>, fake_service_fini<3>});
        }
        std::fill(std::begin(g_engine_fails), std::end(g_engine_fails), false);
        g_service_fail_errno = 0;
        g_journal.clear();
    }
    ~FakeRegistry() {
        for (uint64_t f : {zelkor::INIT_EVENT_EPOLL, zelkor::INIT_EVENT_IOURING, zelkor::INIT_EVENT_EPOLL_NG}) {
            zelkor::register_master_engine(f, nullptr);
        }
        for (uint64_t f : {zelkor::INIT_IO_LIBAIO, zelkor::INIT_IO_EXPORTFS, zelkor::INIT_IO_SOCKET_EDGE_TRIGGER}) {
            zelkor::register_io_service(f, {});
        }
    }
};

}  // namespace zktest
