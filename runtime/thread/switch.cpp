#include <pthread.h>
#include <stdlib.h>

#include <new>

#include "runtime/thread/sched-internal.h"

#if defined(ZK_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(ZK_SANITIZE_THREAD)
#include <sanitizer/tsan_interface.h>
#endif

// Switching between threads of one vCPU: the stack switch itself (switch.S), the work the next
// thread does for the one it replaced, and the sanitizers' bookkeeping of stacks.

extern "C" void zk_switch_stack(void** save_sp, void* load_sp);

namespace zelkor {
namespace sched {

namespace {

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

#if defined(ZK_SANITIZE_ADDRESS)
// Bounds of a thread's usable stack for the sanitizer's fiber bookkeeping.
inline void stack_bounds(thread* th, const void** bottom, size_t* size) {
    *bottom = th->stack_bottom;
    if (th->stack_base) {
        *size = size_t(static_cast<char*>(th->stack_base) + th->stack_size -
                       static_cast<char*>(th->stack_bottom));
    } else {
        *size = th->stack_size;
    }
}
#endif

}  // namespace

// ThreadSanitizer follows each stack as a fiber of its own. The next thread runs after everything
// the previous one did on this OS thread, as the cooperative scheduler guarantees: a release on an
// address of the OS thread before the switch and an acquire on it first thing after, which also
// covers a new fiber's first run (the sanitizer's own switch synchronisation misses that one).
// What threads on other OS threads share is still checked.
#if defined(ZK_SANITIZE_THREAD)
namespace {
thread_local char t_switch_sync;
}
#endif

void fiber_create(thread* th) {
#if defined(ZK_SANITIZE_THREAD)
    th->tsan_fiber = __tsan_create_fiber(0);
#else
    (void)th;
#endif
}

void fiber_destroy(thread* th) {
#if defined(ZK_SANITIZE_THREAD)
    if (th->tsan_fiber) __tsan_destroy_fiber(th->tsan_fiber);
    th->tsan_fiber = nullptr;
#else
    (void)th;
#endif
}

// ---------------------------------------------------------------------------------------------
// Switching

void after_switch(thread* self) {
#if defined(ZK_SANITIZE_THREAD)
    __tsan_acquire(&t_switch_sync);
#endif
#if defined(ZK_SANITIZE_ADDRESS)
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, nullptr, nullptr);
#endif
    vcpu* v = self->vcpu;
    if (__builtin_expect(!v->pending.release_lock && !v->pending.fn, 1)) {
        rq_unlock(v);
        return;
    }
    SwitchAction a = v->pending;
    v->pending = SwitchAction{};
    rq_unlock(v);
    if (a.release_lock) a.release_lock->unlock();
    if (a.fn) a.fn(a.arg);
}

void switch_to(vcpu* v, thread* old, thread* next, bool leaving) {
    next->state.store(RUNNING, std::memory_order_relaxed);
    set_current_thread(next);
    v->switch_count++;
#if defined(ZK_SANITIZE_ADDRESS)
    const void* bottom;
    size_t size;
    stack_bounds(next, &bottom, &size);
    __sanitizer_start_switch_fiber(leaving ? nullptr : &old->asan_fake_stack, bottom, size);
#endif
    void** save = leaving ? nullptr : &old->saved_sp;
    void* load = next->saved_sp;
#if defined(ZK_SANITIZE_THREAD)
    // Nothing of either thread is touched between the release and the switch.
    void* fiber = next->tsan_fiber;
    __tsan_release(&t_switch_sync);
    __tsan_switch_to_fiber(fiber, __tsan_switch_to_fiber_no_sync);
#endif
    zk_switch_stack(save, load);
    after_switch(old);
}


thread* make_main_thread(vcpu* v) {
    void* mem = aligned_alloc(64, round_up(sizeof(thread), 64));
    if (!mem) return nullptr;
    auto* th = new (mem) thread{};
    th->prev = th->next = th;
    th->vcpu = v;
    th->heap_index = -1;
    th->state.store(RUNNING, std::memory_order_relaxed);
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &addr, &size);
        pthread_attr_destroy(&attr);
    }
    th->stack_bottom = addr;
    th->stack_size = size;
#if defined(ZK_SANITIZE_THREAD)
    th->tsan_fiber = __tsan_get_current_fiber();  // the OS thread's own; never destroyed here
#endif
    return th;
}


}  // namespace sched
}  // namespace zelkor
