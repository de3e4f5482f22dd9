// The event engine and the hand-over of work between threads, each beside its reference in the
// same run:
// - a one-byte pipe ping-pong between two vCPUs whose coroutines wait in the epoll master engine,
//   vs the same ping-pong between two OS threads with blocking reads;
// - ring push+pop on one thread, and 4 producers with 4 consumers, vs a std::deque guarded by a
//   std::mutex;
// - executor issue-to-run latency and tasks per second from a plain thread, vs a task queue of
//   std::mutex + std::condition_variable served by one worker thread.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/bench_util.h"
#include "runtime/io/epoll.h"
#include "runtime/io/executor.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/ring-queue.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Pipe ping-pong

bool init_epoll_vcpu() {
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    return zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE) == 0;
}

// Reads the peer's one-byte answer: park in the engine until the pipe is readable, then read (in a
// ping-pong the answer is never there before the wait). false at end of stream or on an error.
bool runtime_read_byte(int fd) {
    char c;
    for (;;) {
        if (zelkor::current_vcpu()->master->wait_for_fd(fd, zelkor::EVENT_READ, zelkor::DEADLINE_NEVER) < 0) {
            return false;
        }
        ssize_t n = read(fd, &c, 1);
        if (n == 1) return true;
        if (n == 0 || errno != EAGAIN) return false;
    }
}

void BM_EpollPingPong(benchmark::State& state) {
    int ping[2], pong[2];
    if (pipe2(ping, O_NONBLOCK) < 0 || pipe2(pong, O_NONBLOCK) < 0 || !init_epoll_vcpu()) {
        state.SkipWithError("setup failed");
        return;
    }
    std::thread peer([&] {
        if (!init_epoll_vcpu()) return;
        while (runtime_read_byte(ping[0])) {
            if (write(pong[1], "o", 1) != 1) break;
        }
        zelkor::fini();
    });
    for (auto _ : state) {
        if (write(ping[1], "i", 1) != 1 || !runtime_read_byte(pong[0])) {
            state.SkipWithError("ping-pong broke");
            break;
        }
    }
    close(ping[1]);  // the peer reads end of stream
    peer.join();
    close(ping[0]);
    close(pong[0]);
    close(pong[1]);
    zelkor::fini();
}
BENCHMARK(BM_EpollPingPong)->UseRealTime();

void BM_OsThreadPingPong(benchmark::State& state) {
    int ping[2], pong[2];
    if (pipe(ping) < 0 || pipe(pong) < 0) {
        state.SkipWithError("setup failed");
        return;
    }
    std::thread peer([&] {
        char c;
        while (read(ping[0], &c, 1) == 1) {
            if (write(pong[1], "o", 1) != 1) break;
        }
    });
    char c;
    for (auto _ : state) {
        if (write(ping[1], "i", 1) != 1 || read(pong[0], &c, 1) != 1) {
            state.SkipWithError("ping-pong broke");
            break;
        }
    }
    close(ping[1]);
    peer.join();
    close(ping[0]);
    close(pong[0]);
    close(pong[1]);
}
BENCHMARK(BM_OsThreadPingPong)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Rings

class LockedDeque {
public:
    void push(uint64_t v) {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back(v);
    }
    bool pop(uint64_t& v) {
        std::lock_guard<std::mutex> g(m_);
        if (q_.empty()) return false;
        v = q_.front();
        q_.pop_front();
        return true;
    }

private:
    std::mutex m_;
    std::deque<uint64_t> q_;
};

using Ring = zelkor::RingQueue<uint64_t, 65536>;

template <typename Q>
void push_pop_single(benchmark::State& state) {
    auto q = std::make_unique<Q>();
    uint64_t v = 0, out = 0;
    for (auto _ : state) {
        q->push(v++);
        q->pop(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
void BM_RingPushPop(benchmark::State& state) { push_pop_single<Ring>(state); }
void BM_LockedDequePushPop(benchmark::State& state) { push_pop_single<LockedDeque>(state); }
BENCHMARK(BM_RingPushPop);
BENCHMARK(BM_LockedDequePushPop);

// Threads 0..3 push, threads 4..7 pop; every thread runs the same number of iterations, so the
// consumers take exactly what the producers put. A consumer that finds the queue empty yields its
// CPU (both queues alike): on a machine shared with other work, spinning consumers would take the
// CPU from the producers they wait for.
template <typename Q>
void four_by_four(benchmark::State& state) {
    static Q* q;
    if (state.thread_index() == 0) q = new Q();
    bool producer = state.thread_index() < state.threads() / 2;
    uint64_t v = 0, out;
    // The timed loop starts and ends with a barrier of all threads: q is made before any thread
    // uses it and deleted after all are done.
    for (auto _ : state) {
        if (producer) {
            q->push(v++);
        } else {
            while (!q->pop(out)) sched_yield();  // as the runtime's consumers do on an empty ring
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) delete q;
}
void BM_Ring4x4(benchmark::State& state) { four_by_four<Ring>(state); }
void BM_LockedDeque4x4(benchmark::State& state) { four_by_four<LockedDeque>(state); }
BENCHMARK(BM_Ring4x4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LockedDeque4x4)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// Executor

// The reference: one worker thread serving a mutex + condition-variable queue of delegates.
class LockedTaskQueue {
public:
    LockedTaskQueue() : worker_([this] { run(); }) {}
    ~LockedTaskQueue() {
        issue(zelkor::Delegate<void>());
        worker_.join();
    }
    void issue(zelkor::Delegate<void> task) {
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(task);
        }
        cv_.notify_one();
    }

private:
    void run() {
        for (;;) {
            zelkor::Delegate<void> task;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [&] { return !q_.empty(); });
                task = q_.front();
                q_.pop_front();
            }
            if (!task) return;
            task();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<zelkor::Delegate<void>> q_;
    std::thread worker_;
};

std::unique_ptr<zelkor::Executor> make_executor() {
    zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory);
    return std::make_unique<zelkor::Executor>(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, zelkor::ZelkorOptions(),
                                              zelkor::QueueIdleOptions());
}

// What the tasks count. Only the worker touches `ran`; the issuer polls `reached`, on a line of its
// own, so that its polling does not slow every task down by pulling the counter's line away.
struct TaskCounter {
    alignas(64) std::atomic<uint64_t> ran{0};
    uint64_t target = 0;  // written by the issuer before it issues the batch that reaches it
    alignas(64) std::atomic<uint64_t> reached{0};
};

void bump(void* p) {
    auto* c = static_cast<TaskCounter*>(p);
    // Relaxed: only this worker writes the counter; `reached` publishes the result.
    uint64_t v = c->ran.load(std::memory_order_relaxed) + 1;
    c->ran.store(v, std::memory_order_relaxed);
    if (v == c->target) c->reached.store(v, std::memory_order_release);
}

template <typename Q>
void run_batches(benchmark::State& state, Q& q, int batch) {
    TaskCounter counter;
    uint64_t target = 0;
    for (auto _ : state) {
        target += batch;
        counter.target = target;
        for (int i = 0; i < batch; i++) q.issue(zelkor::Delegate<void>(&counter, &bump));
        while (counter.reached.load(std::memory_order_acquire) != target) __builtin_ia32_pause();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

constexpr int BATCH = 1000;

template <typename Q>
void issue_to_run(benchmark::State& state, Q& q) {
    run_batches(state, q, 1);
}

template <typename Q>
void throughput(benchmark::State& state, Q& q) {
    run_batches(state, q, BATCH);
}

void BM_ExecutorIssueToRun(benchmark::State& state) {
    auto ex = make_executor();
    issue_to_run(state, *ex);
}
void BM_LockedQueueIssueToRun(benchmark::State& state) {
    LockedTaskQueue q;
    issue_to_run(state, q);
}
void BM_ExecutorTasks(benchmark::State& state) {
    auto ex = make_executor();
    throughput(state, *ex);
}
void BM_LockedQueueTasks(benchmark::State& state) {
    LockedTaskQueue q;
    throughput(state, q);
}
BENCHMARK(BM_ExecutorIssueToRun)->UseRealTime();
BENCHMARK(BM_LockedQueueIssueToRun)->UseRealTime();
BENCHMARK(BM_ExecutorTasks)->UseRealTime();
BENCHMARK(BM_LockedQueueTasks)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return zkbench::main(argc, argv, [](const zkbench::Collector& c) {
        zkbench::target("ring_4x4_vs_locked_deque",
                        c.ns("BM_LockedDeque4x4/real_time/threads:8") / c.ns("BM_Ring4x4/real_time/threads:8"), ">=", 5);
        zkbench::target("executor_vs_locked_queue",
                        c.counter("BM_ExecutorTasks/real_time", "items_per_second") /
                            c.counter("BM_LockedQueueTasks/real_time", "items_per_second"),
                        ">=", 2);
        zkbench::target("epoll_pingpong_vs_os_threads",
                        c.ns("BM_EpollPingPong/real_time") / c.ns("BM_OsThreadPingPong/real_time"), "<=", 1);
    });
}
