#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/thread/identity-pool.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

// Thread pools: reusable coroutines with a fixed stack size that run one function after another,
// so that starting a function costs a hand-over instead of a stack allocation.
//
// Contract:
// - A pool's coroutines live on the vCPU that created the pool; thread_create, join and delete
//   run in coroutines of that vCPU.
// - Fresh-coroutine mode (capacity 0, or the process-wide bypass switch set when thread_create
//   runs): every function gets a new coroutine from zelkor::thread_create, which the pool does
//   not track.
// - A function starts with no thread-local keys; the destructors of the keys it set run when it
//   returns.
// - A joinable function must be joined exactly once with ThreadPool::join. The control block of a
//   non-joinable function must not be used after the function may have returned.
// - delete waits (in slices of 10 s, with a WARN line each) until every pooled coroutine handed
//   out has finished its function, then stops the idle ones.

namespace zelkor {

// The process-wide switch under which thread pools start a fresh coroutine for every function
// instead of reusing pooled ones. Runtime initialisation and the dataset layer set it; nothing
// clears it.
inline std::atomic<bool> g_bypass_threadpool{false};

inline void set_bypass_threadpool() { g_bypass_threadpool.store(true, std::memory_order_release); }
inline bool get_bypass_threadpool() { return g_bypass_threadpool.load(std::memory_order_acquire); }

class ThreadPool;

// The hand-over record of one pooled coroutine. It lives on that coroutine's own stack; in
// fresh-coroutine mode it sits in the new coroutine's reserved space and only `th` is set.
struct PooledThreadControl {
    thread* th = nullptr;
    ThreadPool* pool = nullptr;  // null in fresh-coroutine mode
    // Guarded by `lock`:
    // null: idle; the address of the pooled coroutines' own body marks a coroutine that must end
    thread_entry fn = nullptr;
    void* arg = nullptr;
    condition_variable cond;     // work arrived, the function finished, or its joiner came
    bool joinable = false;
    bool joining = false;        // set by whichever of worker and joiner reaches the hand-over first
    spinlock lock;
};

class ThreadPool final : public IdentityPoolBase {
public:
    // A pool keeping up to `capacity` idle coroutines with stacks of `stack_size` bytes (0: 8 MiB).
    // The caller deletes it, on the same vCPU. Never null.
    static ThreadPool* new_thread_pool(uint32_t capacity, uint64_t stack_size = 0);

    // Runs fn(arg) in a pooled coroutine (or a fresh one, see the file comment). The pooled
    // coroutine runs when next scheduled; callers that need it at once switch to the result's
    // `th` with thread_yield_to. Null with errno when no coroutine can be made.
    static PooledThreadControl* thread_create(ThreadPool* pool, thread_entry fn, void* arg, bool joinable);
    // Waits until the joinable function of `ctl` has returned. 0; -1 EINVAL with an ERROR line
    // when it is not joinable, not running, or its coroutine is stopping.
    static int join(ThreadPool* pool, PooledThreadControl* ctl);

    uint64_t stack_size() const { return owner_word_; }

private:
    friend class IdentityPoolBase;
    ThreadPool(uint32_t capacity, uint64_t stack_size);

    static int create_pooled_thread(void* pool, void** slot);
    static int stop_pooled_thread(void* pool, void* ctl);
    static void* pooled_thread_body(void* creator_word);
    // True when fn is set and not the stop marker; the caller holds ctl->lock.
    static bool wait_for_work(PooledThreadControl* ctl);
    // True when a joiner was already waiting (it then returns the control block to the pool).
    static bool after_work_done(PooledThreadControl* ctl);
    // 1 when the caller must put the control block back into the pool, 0 when the coroutine puts
    // itself back, -1 with EINVAL and an ERROR line when there is nothing to join.
    static int do_thread_join(PooledThreadControl* ctl);
};

}  // namespace zelkor
