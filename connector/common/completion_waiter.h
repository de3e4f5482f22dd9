#pragma once

// The caller's side of one call handed to an executor thread.
//
// The caller builds the waiter on its own stack next to the slots the task fills (result, errno,
// arguments), issues the task and waits; the task fills the slots and calls complete() as its
// very last act:
//
//   struct Call { Args* args; ssize_t result; int err; CompletionWaiter waiter; } call{&args};
//   executor->issue({&call, &run});   // run: ...; call->err = errno; call->waiter.complete();
//   call.waiter.wait();
//   errno = call.err;
//
// A caller that is a runtime coroutine sleeps on a runtime semaphore, so its vCPU keeps running
// its other coroutines; any other OS thread blocks on a future.
//
// The wait has no deadline and nothing ends it early: the task writes through the caller's
// addresses until it completes, so a wait that returned first (on an interrupt or a timeout)
// would let it write into a dead frame. For the same reason complete() releases everything it
// touches before the waiter can return: the semaphore's signal wakes the waiter while holding the
// semaphore's spinlock, which the waiter must take before its wait returns.
//
// Header only (with run_on_executor below), so that any layer that issues tasks can use it
// without a library dependency.

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <type_traits>

#include "runtime/common/clock.h"
#include "runtime/common/current.h"
#include "runtime/common/delegate.h"
#include "runtime/common/ylog.h"
#include "runtime/io/executor.h"
#include "runtime/thread/sync.h"

class CompletionWaiter {
public:
    CompletionWaiter() : caller_is_runtime_thread_(zelkor::current_thread() != nullptr) {
        if (!caller_is_runtime_thread_) {
            // The future is taken here, before the task exists, so that taking it can never
            // race with the task's set_value.
            promise_.emplace();
            future_ = promise_->get_future();
        }
    }
    CompletionWaiter(const CompletionWaiter&) = delete;
    CompletionWaiter& operator=(const CompletionWaiter&) = delete;

    // Blocks until complete() has been called. Called once, by the thread that built the waiter.
    void wait() {
        spin_until_done();
        if (caller_is_runtime_thread_) {
            // A failed wait (an interrupt, or the runtime shutting the waiter down) only means
            // the coroutine was woken early: the task still owns the caller's slots. A waiter
            // that is shut down fails every wait at once, so it yields between tries: the task
            // may be waiting for a turn on this very vCPU.
            while (sem_.wait(1, zelkor::DEADLINE_NEVER) != 0) {
                zelkor::thread_yield();
            }
        } else {
            future_.wait();
        }
    }

    // Called once, by the task, as its last access to the caller's memory.
    void complete() {
        if (caller_is_runtime_thread_) {
            sem_.signal(1);
        } else {
            promise_->set_value();
        }
    }

    bool caller_is_runtime_thread() const { return caller_is_runtime_thread_; }

    // The waits of the calling thread that watched for completion before they slept (or instead
    // of sleeping): a statistic.
    static uint64_t watches() { return watch_record.watches; }

    // The yields of the calling plain thread that came back late, each one a time slice its
    // processor gave to other work: a statistic. After each of them the thread's waits sleep at
    // once for CONTENDED_NS, so two of them are at least that far apart.
    static uint64_t late_yields() { return watch_record.late_yields; }
    static constexpr int64_t CONTENDED_NS = 20000000;

private:
    // Putting a thread to sleep and waking it costs tens of microseconds, many times a short
    // call (a cached read) itself. So the waiter first watches for completion for a little
    // while, giving the CPU away between looks so that the executor (or a coroutine of this
    // vCPU) can run. Only the completion state is read here: the wait proper still follows, and
    // it is what orders the return after the task's last touch (the semaphore's spinlock, the
    // future's ready state).
    static constexpr int64_t SPIN_NS = 50000;

    bool done() {
        return caller_is_runtime_thread_ ? sem_.count() != 0
                                         : future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    static int64_t now_ns() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    // Watching only helps when the task can run on another CPU at the same time.
    static bool worth_spinning() {
        static const bool several_cpus = [] {
            cpu_set_t set;
            return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 1;
        }();
        return several_cpus;
    }
    // A plain thread's yield that came back this late gave its processor to another thread for a
    // time slice: the processors are busy with other work. A watcher then returns only when that
    // slice ends (milliseconds), long after the task completed, where a sleeper that is woken runs
    // at once. So it sleeps, and so do the watches of the thread's next CONTENDED_NS, which would
    // most likely lose their processor too. (A clock read around the yield costs no system call.)
    static constexpr int64_t LONG_YIELD_NS = 200000;
    static inline thread_local int64_t contended_until_ns = 0;

    // A thread whose calls outlast the watch (a reply of 64 KiB or more, a store farther away, or
    // processors busy with other work) pays for every watch in system calls (an engine poll and a
    // look at its switch count per turn) and still sleeps. So after MISSES_TO_STOP watches in a
    // row that ended before their call, the thread's next waits sleep at once; every
    // PROBE_EVERY-th of them watches again, and one that sees its call complete brings the
    // watching back, for calls that have become short.
    static constexpr uint32_t MISSES_TO_STOP = 8;
    static constexpr uint32_t PROBE_EVERY = 16;
    // Owned by one thread; zero as every thread-local starts.
    struct WatchRecord {
        uint32_t misses;       // watches in a row that ended before their call
        uint32_t skipped;      // waits that slept at once since the last watch
        uint64_t watches;      // waits that watched (a statistic)
        uint64_t late_yields;  // a plain thread's yields that came back late (a statistic)
    };
    static inline thread_local WatchRecord watch_record{};

    void spin_until_done() {
        if (!worth_spinning()) return;
        int64_t now = now_ns();
        if (!caller_is_runtime_thread_ && now < contended_until_ns) return;
        WatchRecord& rec = watch_record;
        if (rec.misses >= MISSES_TO_STOP && ++rec.skipped % PROBE_EVERY != 0) return;
        rec.skipped = 0;
        rec.watches++;
        bool seen = watch(now);
        rec.misses = seen ? 0 : std::min(rec.misses + 1, MISSES_TO_STOP);
    }

    // Watches for completion from `now` on; whether it was seen.
    bool watch(int64_t now) {
        int64_t until = now + SPIN_NS;
        for (;;) {
            if (done()) return true;
            if (now >= until) return false;
            if (caller_is_runtime_thread_) {
                // The caller's vCPU keeps taking up its own I/O meanwhile; on processors busy
                // with other work the caller sleeps at once.
                if (zelkor::thread_yield_spinning()) return false;
                now = now_ns();
            } else {
                sched_yield();
                int64_t after = now_ns();
                if (after - now >= LONG_YIELD_NS) {
                    watch_record.late_yields++;
                    contended_until_ns = after + CONTENDED_NS;
                    return false;
                }
                now = after;
            }
        }
    }

    zelkor::semaphore sem_;                     // count 0; used by a runtime caller only
    std::optional<std::promise<void>> promise_;  // set by the task for a plain-thread caller
    std::future<void> future_;
    const bool caller_is_runtime_thread_;        // immutable after construction
};

// Runs fn() as a task on `ex` while the caller waits, and returns its result; the caller's errno
// becomes the one the task ended with, after a success as after a failure. fn reads everything
// through references into the caller's frame, at the moment the task runs.
template <typename Fn>
auto run_on_executor(zelkor::Executor* ex, Fn&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    struct Call {
        std::remove_reference_t<Fn>* fn;
        R result{};
        int err = 0;
        CompletionWaiter waiter;  // built here, on the caller's thread: it tells which wait applies
    } call;
    call.fn = &fn;
    if (ex->issue(zelkor::Delegate<void>(&call, [](void* p) {
            auto* c = static_cast<Call*>(p);
            c->result = (*c->fn)();
            c->err = zelkor::get_errno();
            c->waiter.complete();  // last touch of the caller's frame
        })) != 0) {
        // An executor whose thread never started takes no task: nothing would complete the wait.
        int e = zelkor::get_errno();
        LOG_ERROR("the executor refused the task ", zelkor::ERRNO(e));
        zelkor::set_errno(e);
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return R(-1);
        }
    }
    call.waiter.wait();
    zelkor::set_errno(call.err);
    return call.result;
}
