// The coroutine runtime's core costs, each beside its reference in the same run:
// - thread_yield ping-pong between two coroutines vs a raw user-space context switch
//   (Boost.Context's fcontext jump) round trip;
// - a cross-vCPU semaphore wake ping-pong vs two OS threads handing off through
//   std::mutex + std::condition_variable;
// - an uncontended zelkor::mutex lock/unlock vs std::mutex;
// - a filtered-out log statement, and a formatted line to the null output (heap allocations
//   counted through the linker's --wrap of malloc/calloc/realloc);
// - zelkor::spinlock under oversubscription (twice as many OS threads as processors in the
//   affinity mask, each taking the lock for a short section in a loop) vs a one-byte lock that
//   spins with pause for as long as the byte is set, the runtime's former lock.

#include <boost/context/detail/fcontext.hpp>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "bench/heap_count.h"
#include "runtime/common/ylog.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace ctx = boost::context::detail;

static void fctx_partner(ctx::transfer_t t) {
    for (;;) t = ctx::jump_fcontext(t.fctx, nullptr);
}

static void BM_RawSwitchRoundTrip(benchmark::State& state) {
    constexpr size_t size = 64 * 1024;
    void* stack = std::malloc(size);
    ctx::fcontext_t c = ctx::make_fcontext(static_cast<char*>(stack) + size, size, fctx_partner);
    ctx::transfer_t t = ctx::jump_fcontext(c, nullptr);
    for (auto _ : state) t = ctx::jump_fcontext(t.fctx, nullptr);
    std::free(stack);
}
BENCHMARK(BM_RawSwitchRoundTrip);

static void BM_YieldRoundTrip(benchmark::State& state) {
    zelkor::vcpu_init();
    std::atomic<bool> stop{false};
    zelkor::thread* partner = zelkor::thread_create(
        [](void* p) -> void* {
            auto* s = static_cast<std::atomic<bool>*>(p);
            while (!s->load(std::memory_order_relaxed)) zelkor::thread_yield();
            return nullptr;
        },
        &stop, 64 * 1024, 0, zelkor::JOINABLE);
    for (auto _ : state) zelkor::thread_yield();
    stop = true;
    zelkor::thread_join(partner);
    zelkor::vcpu_fini();
}
BENCHMARK(BM_YieldRoundTrip);

static void BM_CrossVcpuSemaphoreRoundTrip(benchmark::State& state) {
    zelkor::vcpu_init();
    zelkor::semaphore ping, pong;
    std::atomic<bool> stop{false};
    std::thread other([&] {
        zelkor::vcpu_init();
        for (;;) {
            ping.wait(1);
            if (stop.load(std::memory_order_relaxed)) break;
            pong.signal(1);
        }
        zelkor::vcpu_fini();
    });
    for (auto _ : state) {
        ping.signal(1);
        pong.wait(1);
    }
    stop = true;
    ping.signal(1);
    other.join();
    zelkor::vcpu_fini();
}
BENCHMARK(BM_CrossVcpuSemaphoreRoundTrip)->UseRealTime();

static void BM_OsThreadHandoffRoundTrip(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;  // 0: main's, 1: other's, 2: stop
    std::thread other([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(m);
        turn = 1;
        cv.notify_all();
        cv.wait(l, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> l(m);
        turn = 2;
    }
    cv.notify_all();
    other.join();
}
BENCHMARK(BM_OsThreadHandoffRoundTrip)->UseRealTime();

static void BM_MutexUncontended(benchmark::State& state) {
    zelkor::vcpu_init();
    zelkor::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
    zelkor::vcpu_fini();
}
BENCHMARK(BM_MutexUncontended);

static void BM_StdMutexUncontended(benchmark::State& state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexUncontended);

static void BM_LogFilteredOut(benchmark::State& state) {
    int saved = zelkor::main_log_channel.level;
    zelkor::main_log_channel.level = zelkor::LOG_LEVEL_ERROR;
    uint64_t v = 0;
    for (auto _ : state) {
        LOG_DEBUG("filtered ", v, " value");
        benchmark::DoNotOptimize(++v);
    }
    zelkor::main_log_channel.level = saved;
}
BENCHMARK(BM_LogFilteredOut);

static double g_allocs_per_line = -1;

static void BM_LogLineToNull(benchmark::State& state) {
    zelkor::LogChannel saved = zelkor::main_log_channel;
    zelkor::main_log_channel = {zelkor::null_log_output, zelkor::LOG_LEVEL_DEBUG};
    uint64_t v = 0;
    uint64_t before = zkbench::heap_allocs();
    for (auto _ : state) {
        LOG_ERROR("a formatted line ", v, ' ', zelkor::HEX(v).width(8), " errno ", zelkor::ERRNO(2));
        v++;
    }
    uint64_t allocs = zkbench::heap_allocs() - before;
    g_allocs_per_line = double(allocs) / double(state.iterations());
    zelkor::main_log_channel = saved;
    state.counters["heap_allocs_per_line"] = g_allocs_per_line;
}
BENCHMARK(BM_LogLineToNull);

// The lock the runtime had before: exchange, then pause for as long as the byte reads set.
struct UnboundedSpinlock {
    std::atomic<uint8_t> v{0};
    void lock() {
        while (v.exchange(1, std::memory_order_acquire)) {
            while (v.load(std::memory_order_relaxed)) __builtin_ia32_pause();
        }
    }
    void unlock() { v.store(0, std::memory_order_release); }
};

int processors_in_mask() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

double process_cpu_seconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Each iteration: 2 x processors OS threads take the lock `rounds` times each around a section of
// a few hundred nanoseconds, all at once. A holder preempted by a waiter's time slice stalls
// every waiter that does not give its processor away. Besides the wall time, the processor time
// of the whole process per lock taken (cpu_ns_per_lock): what waiting burns, which other load on
// the machine disturbs less than the wall time.
template <typename Lock>
void oversubscribed_lock(benchmark::State& state) {
    const int threads = 2 * processors_in_mask();
    const int rounds = zkbench::g_smoke ? 200 : 200000;
    Lock lock;
    uint64_t shared[8] = {};
    const double cpu0 = process_cpu_seconds();
    for (auto _ : state) {
        std::atomic<bool> go{false};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++) {
            ts.emplace_back([&] {
                while (!go.load(std::memory_order_acquire)) sched_yield();
                for (int i = 0; i < rounds; i++) {
                    lock.lock();
                    for (int k = 0; k < 64; k++) shared[k & 7] += uint64_t(k) ^ shared[(k + 1) & 7];
                    lock.unlock();
                }
            });
        }
        go.store(true, std::memory_order_release);
        for (auto& t : ts) t.join();
    }
    benchmark::DoNotOptimize(shared);
    const double locks = double(state.iterations()) * threads * rounds;
    state.SetItemsProcessed(int64_t(locks));
    state.counters["threads"] = threads;
    state.counters["cpu_ns_per_lock"] = (process_cpu_seconds() - cpu0) * 1e9 / locks;
}
void BM_SpinlockOversubscribed(benchmark::State& state) { oversubscribed_lock<zelkor::spinlock>(state); }
void BM_UnboundedSpinOversubscribed(benchmark::State& state) { oversubscribed_lock<UnboundedSpinlock>(state); }
BENCHMARK(BM_SpinlockOversubscribed)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnboundedSpinOversubscribed)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("yield_vs_raw_switch", c.ns("BM_YieldRoundTrip") / c.ns("BM_RawSwitchRoundTrip"), "<=", 2.0);
        zkbench::target("cross_vcpu_wake_vs_os_handoff",
                        c.ns("BM_CrossVcpuSemaphoreRoundTrip/real_time") / c.ns("BM_OsThreadHandoffRoundTrip/real_time"),
                        "<=", 1.0);
        zkbench::target("mutex_vs_std_mutex", c.ns("BM_MutexUncontended") / c.ns("BM_StdMutexUncontended"), "<=", 2.0);
        zkbench::target("log_filtered_ns", c.ns("BM_LogFilteredOut"), "<=", 2.0);
        zkbench::target("log_line_heap_allocs", g_allocs_per_line, "<=", 0);
        zkbench::target("spinlock_oversubscribed_vs_unbounded_spin",
                        c.ns("BM_UnboundedSpinOversubscribed/iterations:3/real_time") /
                            c.ns("BM_SpinlockOversubscribed/iterations:3/real_time"),
                        ">=", 1.0);
        zkbench::target("spinlock_oversubscribed_cpu_vs_unbounded_spin",
                        c.counter("BM_UnboundedSpinOversubscribed/iterations:3/real_time", "cpu_ns_per_lock") /
                            c.counter("BM_SpinlockOversubscribed/iterations:3/real_time", "cpu_ns_per_lock"),
                        ">=", 1.5);
    });
}
