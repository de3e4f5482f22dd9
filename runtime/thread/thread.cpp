#include "runtime/thread/thread.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/common/ylog.h"
#include "runtime/thread/sched-internal.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/vcpu.h"

// Creation, life and end of threads: the public calls over the switching (switch.cpp) and the
// sleeping and waking (wait.cpp) of the scheduler.

extern "C" void zk_thread_trampoline();
extern "C" [[noreturn]] void zk_thread_start(zelkor::thread* self);

namespace zelkor {

static_assert(sizeof(void*) == 8, "the stack switch saves 64-bit registers");
static_assert(offsetof(thread, prev) == 0 && offsetof(thread, next) == 8);

namespace {

// The process-wide stack hooks: one immutable record, published whole, since threads of every
// vCPU read them at each coroutine's start and end while a setter may run on another. Records
// are kept for the life of the process (a reader may still hold a replaced one); a setting that
// matches a record made before takes that record again, so they are as many as the distinct
// settings.
struct StackAllocHooks {
    void* alloc_arg = nullptr;
    stack_alloc_fn alloc = default_zelkor_thread_stack_alloc;
    void* dealloc_arg = nullptr;
    stack_dealloc_fn dealloc = default_zelkor_thread_stack_dealloc;
    const StackAllocHooks* older = nullptr;  // the records made before this one

    bool same(const StackAllocHooks& o) const {
        return alloc_arg == o.alloc_arg && alloc == o.alloc && dealloc_arg == o.dealloc_arg && dealloc == o.dealloc;
    }
};
const StackAllocHooks g_default_stack_hooks;
std::atomic<const StackAllocHooks*> g_stack_hooks{&g_default_stack_hooks};
std::mutex g_stack_hooks_mutex;                          // serialises setters
const StackAllocHooks* g_stack_hooks_made = nullptr;     // newest record made, under the mutex

const StackAllocHooks& stack_hooks() { return *g_stack_hooks.load(std::memory_order_acquire); }

thread_local uint64_t thread_creation_counter = 0;

constexpr uint64_t DEFAULT_STACK = 8ull << 20;

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

// Rounds of pause instructions, doubling from 1 to 512 (1023 pauses: tens of microseconds, far
// longer than any section the lock guards takes when its holder runs), then sched_yield between
// looks. A holder that is running lets go within the spinning; one that is not needs the
// processor, which yielding hands over. Yielding early costs a waiter a whole time slice of
// whatever else is runnable, so the spinning is not cut shorter.
void spinlock::lock_contended() {
    constexpr uint32_t SPIN_ROUNDS_MAX = 512;
    uint32_t round = 1;
    for (;;) {
        while (v.load(std::memory_order_relaxed)) {
            if (round <= SPIN_ROUNDS_MAX) {
                for (uint32_t i = 0; i < round; i++) __builtin_ia32_pause();
                round *= 2;
            } else {
                sched_yield();
            }
        }
        if (!v.exchange(1, std::memory_order_acquire)) return;
    }
}

namespace sched {

// Set before main (or by the first init_page_size of a static initialiser, still on one thread):
// every later call only reads it, so vCPUs starting at once do not race on it.
uint64_t page_size = uint64_t(getpagesize());

void init_page_size() {
    if (!page_size) page_size = uint64_t(getpagesize());
}

}  // namespace sched

using namespace sched;

// ---------------------------------------------------------------------------------------------
// Creation and the end of a thread

static void thread_finish(thread* th);

}  // namespace zelkor

extern "C" void thread_entry_hook() {}

extern "C" [[noreturn]] void zk_thread_start(zelkor::thread* self) {
    zelkor::sched::after_switch(self);
    thread_entry_hook();
    void* arg = self->arg;
    self->arg = nullptr;
    auto entry = reinterpret_cast<zelkor::thread_entry>(self->entry);
    void* result = entry(arg);
    // Read CURRENT again: the thread may have migrated.
    zelkor::thread* me = zelkor::current_thread();
    me->entry = reinterpret_cast<uintptr_t>(result);
    zelkor::thread_finish(me);
    __builtin_unreachable();
}

namespace zelkor {

static void free_stack_deferred(void* p) {
    auto* th = static_cast<thread*>(p);
    void* base = th->stack_base;
    uint64_t size = th->stack_size;
    fiber_destroy(th);
    const StackAllocHooks& h = stack_hooks();
    if (h.dealloc) h.dealloc(h.dealloc_arg, base, size);
}

static void thread_finish(thread* th) {
    thread_key_run_destructors(&th->arg);
    vcpu* v = th->vcpu;
    th->lock.lock();
    th->state.store(DONE, std::memory_order_release);
    th->joiners.wake_all(-1);
    v->nthreads.fetch_sub(1, std::memory_order_relaxed);
    rq_lock(v);
    thread* next = th->next;
    list_unlink(th);
    if (th->flags & JOINABLE) {
        // The joiner frees the stack; it may do so only after this thread left it, so the lock
        // is released by the next thread.
        v->pending = SwitchAction{&th->lock, nullptr, nullptr};
    } else {
        th->lock.unlock();
        v->pending = SwitchAction{nullptr, free_stack_deferred, th};
    }
    switch_to(v, th, next, true);
    __builtin_unreachable();
}

thread* thread_create(thread_entry entry, void* arg, uint64_t stack_size, uint32_t reserved_space,
                      uint64_t flags) {
    if (stack_size == 0) stack_size = DEFAULT_STACK;
    if (reserved_space > stack_size / 2) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "[reserved_space=", reserved_space, "]must be <= half of [stack_size=",
                         stack_size, "]");
    }
    if (flags > 3) {
        LOG_ERROR_RETURN(EINVAL, nullptr, "invalid flags ", HEX(flags), ' ', ERRNO(EINVAL));
    }
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, nullptr, "Zelkor not initialized in this vCPU (OS thread)");
    init_page_size();
    uint64_t colour = (thread_creation_counter++ % 512) * 8;
    stack_size = round_up(stack_size, page_size);
    uint64_t minimum = page_size + reserved_space + colour + sizeof(thread) + 63 + 64;
    minimum = round_up(minimum > 16384 ? minimum : 16384, page_size);
    if (stack_size < minimum) {
        LOG_WARN("[stack_size=", stack_size, "]", " is less than minimal value `, use the minimal value instead",
                 minimum);
        stack_size = minimum;
    }
    const StackAllocHooks& hooks = stack_hooks();
    if (!hooks.alloc) return nullptr;
    void* base = hooks.alloc(hooks.alloc_arg, stack_size);
    if (!base) return nullptr;

    char* top = static_cast<char*>(base) + stack_size;
    uintptr_t rec = (reinterpret_cast<uintptr_t>(top) - colour - sizeof(thread)) & ~uintptr_t(63);
    auto* th = new (reinterpret_cast<void*>(rec)) thread{};
    th->prev = th->next = th;
    th->heap_index = -1;
    th->flags = uint32_t(flags);
    th->state.store(READY, std::memory_order_relaxed);
    th->arg = arg;
    th->entry = reinterpret_cast<uintptr_t>(entry);
    th->stack_base = base;
    th->stack_bottom = static_cast<char*>(base) + page_size;
    th->stack_size = stack_size;

    // Initial frame, popped by zk_switch_stack: r15 r14 r13 r12 rbx rbp(=record) return address.
    uintptr_t s = (rec - reserved_space) & ~uintptr_t(63);
    auto* frame = reinterpret_cast<uintptr_t*>(s - 64);
    for (int i = 0; i < 8; i++) frame[i] = 0;
    frame[5] = rec;
    frame[6] = reinterpret_cast<uintptr_t>(&zk_thread_trampoline);
    th->saved_sp = frame;
    fiber_create(th);

    vcpu* v = cur->vcpu;
    rq_lock(v);
    __atomic_store_n(&th->vcpu, v, __ATOMIC_RELEASE);
    v->nthreads.fetch_add(1, std::memory_order_relaxed);
    list_insert_before(cur, th);
    rq_unlock(v);
    return th;
}

int thread_yield() {
    thread* cur = current_thread();
    if (!cur) return 0;
    vcpu* v = cur->vcpu;
    // rdtsc alone costs about as much as a whole switch on virtualised machines; checking on
    // every 16th switch still keeps the clock within a few microseconds.
    if ((++v->yield_ticks & 15) == 0) refresh_runtime_clock_if_due();
    rq_lock(v);
    thread* next = cur->next;
    if (next == v->idle && next != cur && idle_has_nothing(v, now_us())) next = next->next;
    if (next == cur) {
        rq_unlock(v);
        return cur->error.load(std::memory_order_relaxed);  // left pending (see thread.h)
    }
    cur->state.store(READY, std::memory_order_relaxed);
    switch_to(v, cur, next);
    return current_thread()->error.load(std::memory_order_relaxed);
}

namespace {
// After a long preemption, busy waits of the vCPU are skipped this long: once the processors are
// shared, the next busy wait would most likely lose its processor too.
constexpr uint64_t CONTENDED_US = 20000;
// A turn that took this long and saw an involuntary switch lost its processor to other work for a
// time slice. A shorter one was a woken thread's brief turn first (the server of the very reply
// this thread waits for, say), after which the processor is ours again.
constexpr int64_t LONG_TURN_NS = 200000;
// Turns further apart than this belong to different busy waits: the gap says nothing.
constexpr int64_t NEW_WAIT_NS = 10000000;

// When the calling OS thread's last busy-wait turn ended (CLOCK_MONOTONIC, ns).
thread_local int64_t last_turn_ns = 0;


bool processor_contended(vcpu* v, SpinWait kind) {
    if (now_us() < v->contended_until) return true;
    int64_t t = monotonic_ns();
    int64_t gap = t - last_turn_ns;
    last_turn_ns = t;
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return false;
    uint64_t seen = uint64_t(ru.ru_nivcsw);
    bool preempted = seen != v->preempted_seen;
    v->preempted_seen = seen;
    if (!preempted || gap > NEW_WAIT_NS) return false;
    // A brief turn of another thread says nothing about the processors being busy, so it marks
    // nothing; but the thread that took it may be the producer (see thread.h).
    if (gap < LONG_TURN_NS) return kind == SpinWait::producer;
    v->contended_until = now_us() + CONTENDED_US;
    return true;
}
}  // namespace

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Deadline producer_spin_deadline(uint64_t max_us, int64_t* since_wake_ns) {
    Deadline until = deadline_after(max_us);
    if (since_wake_ns) *since_wake_ns = -1;
    thread* cur = current_thread();
    if (!cur || cur->vcpu->foreign_woke_ns == 0) return until;
    // On the monotonic clock, not the runtime one: that moves in steps about as long as the window,
    // so a wait begun a microsecond after the wake could find the window already gone.
    constexpr int64_t WINDOW_NS = int64_t(SPIN_AFTER_FOREIGN_WAKE_US) * 1000;
    int64_t since = monotonic_ns() - cur->vcpu->foreign_woke_ns;
    if (since_wake_ns) *since_wake_ns = since;
    if (since >= 0 && since < WINDOW_NS) {
        Deadline cut = deadline_after(uint64_t(WINDOW_NS - since) / 1000);
        if (cut < until) until = cut;
    }
    return until;
}

bool thread_yield_spinning(SpinWait kind) {
    thread* cur = current_thread();
    if (!cur) {
        sched_yield();
        return false;
    }
    // No sched_yield even when nothing else of the vCPU is ready: a thread that gives its
    // processor away is queued behind every other runnable thread of it.
    cur->vcpu->engine_poll_wanted = true;
    thread_yield();
    return processor_contended(current_thread()->vcpu, kind);
}

int thread_yield_to(thread* target) {
    if (!target) return thread_yield();
    thread* cur = current_thread();
    if (!cur) return 0;
    if (target == cur) {
        refresh_runtime_clock_if_due();
        return 0;
    }
    vcpu* v = cur->vcpu;
    if (__atomic_load_n(&target->vcpu, __ATOMIC_ACQUIRE) != v) {
        LOG_ERROR_RETURN(EINVAL, -1, "target thread ", target, " must be run by the same vcpu as CURRENT!");
    }
    while (target->state.load(std::memory_order_acquire) == STANDBY) {
        vcpu_resume_threads(v);
    }
    if (target->state.load(std::memory_order_acquire) != READY) {
        LOG_ERROR_RETURN(EINVAL, -1, "target thread ", target, " must be READY!");
    }
    if (target == cur->next) return thread_yield();
    refresh_runtime_clock_if_due();
    rq_lock(v);
    list_unlink(target);
    // right after CURRENT
    target->prev = cur;
    target->next = cur->next;
    cur->next->prev = target;
    cur->next = target;
    cur->state.store(READY, std::memory_order_relaxed);
    switch_to(v, cur, target);
    return current_thread()->error.load(std::memory_order_relaxed);
}

// A SHUTDOWN thread sleeps at most 10 ms and always fails: EPERM when the sleep expired, the
// interrupt's code otherwise.
static int shutdown_sleep(thread* cur, Deadline deadline, void (*fn)(void*), void* arg) {
    refresh_runtime_clock_unless_updater();
    Deadline cap = deadline_after(10000);
    Deadline d = deadline < cap ? deadline : cap;
    if (!fn && d <= now_us()) {
        thread_yield();
        int e = take_pending_code(current_thread());
        set_errno(e ? e : EPERM);
        return -1;
    }
    if (sleep_current(cur, d, nullptr, fn, arg) == 0) set_errno(EPERM);
    return -1;
}

int thread_usleep(Deadline deadline) {
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    if (cur->flags & SHUTDOWN) return shutdown_sleep(cur, deadline, nullptr, nullptr);
    if (deadline == 0 || deadline <= now_us()) {
        thread_yield();
        if (int e = take_pending_code(current_thread())) {
            set_errno(e);
            return -1;
        }
        return 0;
    }
    return sleep_current(cur, deadline, nullptr, nullptr, nullptr);
}

namespace {
struct DeferredCall {
    void (*fn)(void*);
    void* arg;
};

void* deferred_call_entry(void*) {
    auto* dc = static_cast<DeferredCall*>(thread_reserved_space(current_thread(), sizeof(DeferredCall)));
    DeferredCall copy = *dc;
    copy.fn(copy.arg);
    return nullptr;
}
}  // namespace

int thread_usleep_defer(Deadline deadline, void (*fn)(void*), void* arg) {
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    vcpu* v = cur->vcpu;
    rq_lock(v);
    if (cur->next == v->idle) {
        thread* idle = v->idle;
        if (idle->next == cur) {
            // Only the idle thread would run next, and deferred work must not run on its stack:
            // give the work a thread of its own.
            rq_unlock(v);
            thread* th = thread_create(deferred_call_entry, nullptr, DEFAULT_STACK, sizeof(DeferredCall), 0);
            if (!th) return -1;
            *static_cast<DeferredCall*>(thread_reserved_space(th, sizeof(DeferredCall))) = {fn, arg};
            return thread_usleep(deadline);
        }
        // Move the idle thread one place back, behind its successor.
        thread* after = idle->next;
        list_unlink(idle);
        list_insert_before(after->next, idle);
    }
    rq_unlock(v);
    if (cur->flags & SHUTDOWN) return shutdown_sleep(cur, deadline, fn, arg);
    if (int e = take_pending_code(cur)) {
        // The pending code ends the sleep, but fn(arg) still runs only once this thread is
        // switched out: a sleep that is already due does both.
        sleep_current(cur, now_us(), nullptr, fn, arg);
        set_errno(e);
        return -1;
    }
    return sleep_current(cur, deadline, nullptr, fn, arg);
}

int thread_shutdown(thread* th, bool flag) {
    if (!th) LOG_ERROR_RETURN(EINVAL, -1, "invalid thread");
    th->lock.lock();
    if (flag) th->flags |= SHUTDOWN;
    else th->flags &= ~uint32_t(SHUTDOWN);
    th->lock.unlock();
    if (flag && th->state.load(std::memory_order_acquire) == SLEEPING) thread_interrupt(th, EPERM);
    return 0;
}

void thread_enable_join(thread* th, bool flag) {
    if (!th) return;
    th->lock.lock();
    if (flag) th->flags |= JOINABLE;
    else th->flags &= ~uint32_t(JOINABLE);
    th->lock.unlock();
}

void* thread_join(thread* th) {
    if (!th || !(th->flags & JOINABLE)) {
        LOG_ERROR_RETURN(ENOSYS, nullptr, "join is not enabled for thread ", th);
    }
    th->lock.lock();
    while (th->state.load(std::memory_order_acquire) != DONE) {
        cvar_do_wait(th->joiners, &th->lock, DEADLINE_NEVER, spinlock_relock_cb, spinlock::unlock_cb);
    }
    th->lock.unlock();
    void* result = reinterpret_cast<void*>(th->entry);
    fiber_destroy(th);
    const StackAllocHooks& h = stack_hooks();
    if (h.dealloc) h.dealloc(h.dealloc_arg, th->stack_base, th->stack_size);
    return result;
}

void thread_exit(void* result) {
    thread* cur = current_thread();
    cur->entry = reinterpret_cast<uintptr_t>(result);
    thread_finish(cur);
    __builtin_unreachable();
}

ThreadState thread_get_state(thread* th) {
    return th ? ThreadState(th->state.load(std::memory_order_acquire)) : READY;
}

namespace {
struct MigrateArgs {
    thread* th;
    vcpu* target;
};

// A READY thread of the calling vCPU goes to the target's standby list.
void migrate_ready(thread* th, vcpu* target) {
    vcpu* v = th->vcpu;
    rq_lock(v);
    list_unlink(th);
    rq_unlock(v);
    v->nthreads.fetch_sub(1, std::memory_order_relaxed);
    th->state.store(STANDBY, std::memory_order_relaxed);
    __atomic_store_n(&th->vcpu, target, __ATOMIC_RELEASE);
    target->nthreads.fetch_add(1, std::memory_order_relaxed);
    target->standby_lock.lock();
    standby_append(target, th);
    // Under the standby lock: once it is released the target may take the thread in, run it to
    // its end and end itself (engine and record freed) before a later cancel_wait.
    target->master->cancel_wait();
    target->standby_lock.unlock();
}

void migrate_deferred(void* p) {
    auto* a = static_cast<MigrateArgs*>(p);
    migrate_ready(a->th, a->target);
}

void gc_range(thread* th) {
    if (!th->stack_base) return;
    uintptr_t base = reinterpret_cast<uintptr_t>(th->stack_base);
    uintptr_t len = reinterpret_cast<uintptr_t>(th->saved_sp) - base;
    len &= ~uintptr_t(page_size - 1);
    // The guard page stays inaccessible; MADV_DONTNEED over it is harmless.
    if (len) madvise(th->stack_base, len, MADV_DONTNEED);
}

void gc_deferred(void* p) { gc_range(static_cast<thread*>(p)); }
}  // namespace

int thread_migrate(thread* th, vcpu* target) {
    if (!th || !target) LOG_ERROR_RETURN(EINVAL, -1, "target thread / vcpu must be specified");
    thread* cur = current_thread();
    if (!cur) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    vcpu* v = cur->vcpu;
    if (target == v) return 0;
    if (th == cur) {
        MigrateArgs a{cur, target};  // lives on this stack until the deferred action ran
        rq_lock(v);
        thread* next = cur->next;
        cur->state.store(READY, std::memory_order_relaxed);
        v->pending = SwitchAction{nullptr, migrate_deferred, &a};
        switch_to(v, cur, next);
        return 0;
    }
    if (th->vcpu != v) {
        LOG_ERROR_RETURN(EINVAL, -1, "Try to migrate thread ", th, ", which is not on current vcpu.");
    }
    if (th->state.load(std::memory_order_acquire) != READY) {
        LOG_ERROR_RETURN(EINVAL, -1, "Try to migrate thread ", th, ", which is not ready.");
    }
    migrate_ready(th, target);
    return 0;
}

int stack_pages_gc(thread* th) {
    thread* cur = current_thread();
    if (!th || !cur) LOG_ERROR_RETURN(EINVAL, -1, "target thread ", th, " must be run on CURRENT vCPU");
    if (th->vcpu != cur->vcpu) LOG_ERROR_RETURN(EINVAL, -1, "target thread ", th, " must be run on CURRENT vCPU");
    init_page_size();
    if (th != cur) {
        if (th->state.load(std::memory_order_acquire) != RUNNING) gc_range(th);
        return 0;
    }
    vcpu* v = cur->vcpu;
    rq_lock(v);
    thread* next = cur->next;
    if (next == cur) {
        rq_unlock(v);
        return 0;
    }
    cur->state.store(READY, std::memory_order_relaxed);
    v->pending = SwitchAction{nullptr, gc_deferred, cur};
    switch_to(v, cur, next);
    return 0;
}

void create_and_join_threads(uint64_t n, thread_entry entry, void* arg, uint64_t stack_size) {
    if (n == 0) return;
    auto** ths = static_cast<thread**>(calloc(n, sizeof(thread*)));
    if (!ths) return;
    uint64_t made = 0;
    for (; made < n; made++) {
        ths[made] = thread_create(entry, arg, stack_size, 0, 0);
        if (!ths[made]) break;
        thread_enable_join(ths[made], true);
    }
    for (uint64_t i = 0; i < made; i++) thread_join(ths[i]);
    free(ths);
}

void* thread_stack_carve(uint32_t n) {
    thread* cur = current_thread();
    if (!cur) return nullptr;
    char* block = static_cast<char*>(cur->stack_bottom);
    memcpy(block + n, &n, sizeof(int32_t));
    cur->stack_bottom = block + n + 8;
    return block;
}

void thread_stack_restore() {
    thread* cur = current_thread();
    if (!cur) return;
    char* p = static_cast<char*>(cur->stack_bottom) - 8;
    int32_t n;
    memcpy(&n, p, sizeof(n));
    cur->stack_bottom = p - n;
}

vcpu* get_vcpu(thread* th) { return th ? __atomic_load_n(&th->vcpu, __ATOMIC_ACQUIRE) : nullptr; }
uint64_t get_sleeping_count(vcpu* v) { return v ? v->heap_size : 0; }
thread* get_sleeping_thread(vcpu* v, uint64_t i) {
    return (v && i < v->heap_size) ? v->sleep_heap[i] : nullptr;
}

void set_zelkor_thread_stack_allocator(void* alloc_arg, stack_alloc_fn alloc, void* dealloc_arg,
                                       stack_dealloc_fn dealloc) {
    const StackAllocHooks wanted{alloc_arg, alloc, dealloc_arg, dealloc};
    std::lock_guard<std::mutex> g(g_stack_hooks_mutex);
    if (g_stack_hooks.load(std::memory_order_relaxed)->same(wanted)) return;
    const StackAllocHooks* rec = g_default_stack_hooks.same(wanted) ? &g_default_stack_hooks : nullptr;
    for (const StackAllocHooks* r = g_stack_hooks_made; r && !rec; r = r->older) {
        if (r->same(wanted)) rec = r;
    }
    if (!rec) {
        auto* made = new StackAllocHooks(wanted);
        made->older = g_stack_hooks_made;
        g_stack_hooks_made = made;
        rec = made;
    }
    g_stack_hooks.store(rec, std::memory_order_release);
}

void* default_zelkor_thread_stack_alloc(void*, uint64_t size) {
    init_page_size();
    void* p = nullptr;
    int r = posix_memalign(&p, page_size, size);
    if (r != 0) {
        LOG_ERROR("Failed to allocate zelkor stack! ", ERRNO(r));
        set_errno(r);
        return nullptr;
    }
    madvise(p, size, MADV_NOHUGEPAGE);
    stack_guard_protect(p);
    return p;
}

void default_zelkor_thread_stack_dealloc(void*, void* block, uint64_t size) {
    if (!block) return;
    init_page_size();
    stack_guard_release(block);
    madvise(block, size, MADV_DONTNEED);
    free(block);
}

}  // namespace zelkor
