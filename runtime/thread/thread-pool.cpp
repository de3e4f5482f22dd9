/*
 * Runs functions on reusable coroutines kept by the identity pool base, which is given the
 * callbacks that create and stop them. Starting a function publishes it in a coroutine's control
 * block under the block's lock and wakes the coroutine. When the function has returned, worker and
 * joiner meet through `joining` and `joinable`, and the outcome decides which side puts the block
 * back. With zero capacity or the bypass switch on, a fresh coroutine runs the function instead.
 */
#include "runtime/thread/thread-pool.h"

#include <errno.h>

#include <new>

#include "runtime/common/ylog.h"

namespace zelkor {

namespace {

constexpr uint64_t DEFAULT_STACK = 8ull << 20;

}  // namespace

ThreadPool* ThreadPool::new_thread_pool(uint32_t capacity, uint64_t stack_size) {
    return new (capacity) ThreadPool(capacity, stack_size ? stack_size : DEFAULT_STACK);
}

ThreadPool::ThreadPool(uint32_t capacity, uint64_t stack_size)
    : IdentityPoolBase(capacity, Ctor(this, &ThreadPool::create_pooled_thread),
                       Dtor(this, &ThreadPool::stop_pooled_thread)) {
    owner_word_ = stack_size;
}

int ThreadPool::create_pooled_thread(void* p, void** slot) {
    auto* pool = static_cast<ThreadPool*>(p);
    thread* self = current_thread();
    if (!self) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this vCPU (OS thread)");
    // The new coroutine reads its creator from this word and leaves its control block's address.
    void* word = self;
    thread* th = zelkor::thread_create(&ThreadPool::pooled_thread_body, &word, pool->owner_word_, 0, 0);
    if (!th) return -1;
    // The cast below is right only once the new coroutine has run and overwritten `word`, which
    // until then holds the creator's thread.
    thread_yield_to(th);
    auto* ctl = static_cast<PooledThreadControl*>(word);
    ctl->th = th;
    ctl->pool = pool;
    ctl->fn = nullptr;
    *slot = ctl;
    return 0;
}

void* ThreadPool::pooled_thread_body(void* creator_word) {
    void** word = static_cast<void**>(creator_word);
    thread* creator = static_cast<thread*>(*word);
    PooledThreadControl ctl;
    *word = &ctl;
    thread_yield_to(creator);
    for (;;) {
        ctl.lock.lock();
        if (!wait_for_work(&ctl)) {
            ctl.lock.unlock();
            break;
        }
        thread_entry fn = ctl.fn;
        void* arg = ctl.arg;
        ctl.lock.unlock();
        fn(arg);
        // Done before the joiner is told, so a finished join implies that the key destructors have
        // run.
        thread_key_run_destructors(nullptr);
        if (!after_work_done(&ctl)) ctl.pool->put(&ctl);
    }
    return nullptr;
}

// `fn` is tested before the first wait, so work published while the coroutine was not yet waiting
// is not missed.
bool ThreadPool::wait_for_work(PooledThreadControl* ctl) {
    while (!ctl->fn) ctl->cond.wait_spin(ctl->lock);
    return ctl->fn != &pooled_thread_body;
}

// Joiner first: `joining` is already set, and clearing it below lets the joiner go on once the
// lock is free. Worker first: it sets `joining` itself and sleeps until the joiner clears
// `joinable`. With neither flag set there is no wait.
bool ThreadPool::after_work_done(PooledThreadControl* ctl) {
    ctl->lock.lock();
    bool joiner_waiting = ctl->joining;
    if (joiner_waiting) {
        ctl->cond.notify_all();
    } else if (ctl->joinable) {
        // Wait for the joiner: it clears `joinable` when it comes.
        ctl->joining = true;
        while (ctl->joinable) ctl->cond.wait_spin(ctl->lock);
    }
    ctl->fn = nullptr;
    ctl->joinable = false;
    ctl->joining = false;
    ctl->lock.unlock();
    return joiner_waiting;
}

int ThreadPool::do_thread_join(PooledThreadControl* ctl) {
    ctl->lock.lock();
    const char* bad = nullptr;
    if (!ctl->joinable) bad = "thread is not joinable";
    else if (!ctl->fn) bad = "thread is not running";
    else if (ctl->fn == &pooled_thread_body) bad = "thread is dying";
    if (bad) {
        ctl->lock.unlock();
        LOG_ERROR_RETURN(EINVAL, -1, bad);
    }
    if (ctl->joining) {
        // The function has returned and its coroutine waits for us; it returns itself.
        ctl->joinable = false;
        ctl->cond.notify_all();
        ctl->lock.unlock();
        return 0;
    }
    // The function is still running: after_work_done will clear `joining`, and the 1 tells the
    // caller that the coroutine does not put itself back.
    ctl->joining = true;
    while (ctl->joining) ctl->cond.wait_spin(ctl->lock);
    ctl->lock.unlock();
    return 1;
}

PooledThreadControl* ThreadPool::thread_create(ThreadPool* pool, thread_entry fn, void* arg, bool joinable) {
    if (pool->capacity() == 0 || get_bypass_threadpool()) {
        thread* th = zelkor::thread_create(fn, arg, pool->owner_word_, sizeof(PooledThreadControl),
                                           joinable ? uint64_t(JOINABLE) : 0);
        if (!th) return nullptr;
        // `pool` stays null in this block, which is how join later picks the plain thread join.
        auto* ctl = new (thread_reserved_space(th, sizeof(PooledThreadControl))) PooledThreadControl;
        ctl->th = th;
        return ctl;
    }
    auto* ctl = static_cast<PooledThreadControl*>(pool->get());
    if (!ctl) return nullptr;
    ctl->lock.lock();
    ctl->joinable = joinable;
    ctl->joining = false;
    ctl->arg = arg;
    ctl->fn = fn;
    ctl->cond.notify_one();
    ctl->lock.unlock();
    return ctl;
}

int ThreadPool::join(ThreadPool*, PooledThreadControl* ctl) {
    if (!ctl) LOG_ERROR_RETURN(EINVAL, -1, "thread is not joinable");
    if (!ctl->pool) {
        // Fresh-coroutine mode: a plain joinable runtime thread.
        thread_join(ctl->th);
        return 0;
    }
    int r = do_thread_join(ctl);
    if (r == 1) ctl->pool->put(ctl);
    return r < 0 ? -1 : 0;
}

// A function that is still running is made joinable even if it was started otherwise, so that
// do_thread_join accepts it. After a result of 1 the coroutine has reset `fn` to null, and the
// stop marker can take its place.
int ThreadPool::stop_pooled_thread(void*, void* item) {
    auto* ctl = static_cast<PooledThreadControl*>(item);
    ctl->lock.lock();
    if (ctl->fn && ctl->fn != &pooled_thread_body) {
        // Still running a function: let it finish first.
        ctl->joinable = true;
        ctl->lock.unlock();
        // 0: the coroutine had already finished and returns itself to the pool; it stays there.
        if (do_thread_join(ctl) == 0) return 0;
        ctl->lock.lock();
    }
    ctl->fn = &pooled_thread_body;
    ctl->cond.notify_all();
    ctl->lock.unlock();
    thread_yield();  // the coroutine sees the marker and ends
    return 0;
}

}  // namespace zelkor
