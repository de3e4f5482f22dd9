#include "runtime/thread/stack-allocator.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#if defined(ZK_SANITIZE_ADDRESS)
#include <sanitizer/asan_interface.h>
#endif

namespace zelkor {

namespace {

constexpr uint64_t CLASS0_SIZE = 4096;

struct StackClass {
    void** items;   // heap array, grown by doubling
    uint32_t count;
    uint32_t cap;
    uint32_t class_size;
};

// Trivially destructible on purpose: the teardown runs from a pthread key destructor, so a stack
// released by a later thread-exit destructor still finds a usable (re-initialised) pool instead
// of a destroyed C++ thread_local.
struct StackPool {
    uint64_t pooled_bytes;
    StackClass classes[STACK_POOL_CLASSES];
    bool initialised;
};

thread_local StackPool t_pool;

// Read without a lock by every releasing thread; a stale value only moves one decision.
std::atomic<uint64_t> pooled_stack_limit{1ull << 30};

pthread_key_t g_teardown_key;
pthread_once_t g_teardown_once = PTHREAD_ONCE_INIT;
uint64_t g_page_size = uint64_t(getpagesize());  // set before main: later calls only read it

uint64_t page_size() {
    if (!g_page_size) g_page_size = uint64_t(getpagesize());
    return g_page_size;
}

// -1 for sizes that bypass the pool.
int class_of(uint64_t size) {
    if (size <= CLASS0_SIZE) return 0;
    if (size > STACK_POOL_MAX_CLASS) return -1;
    int bits = 64 - __builtin_clzll(size - 1);  // the smallest power of two not below size
    return bits - 12;
}

void* alloc_block(uint64_t size) {
    void* p = nullptr;
    int r = posix_memalign(&p, page_size(), size);
    if (r != 0) {
        errno = r;
        return nullptr;
    }
    madvise(p, size, MADV_NOHUGEPAGE);
    stack_guard_protect(p);
    stack_back_top(p, size);
    return p;
}

void free_block(void* block, uint64_t size) {
    stack_guard_release(block);
    madvise(block, size, MADV_DONTNEED);
    free(block);
}

void pooled_stack_teardown(void*) {
    StackPool& pool = t_pool;
    for (int i = STACK_POOL_CLASSES - 1; i >= 0; i--) {
        StackClass& c = pool.classes[i];
        for (uint32_t j = 0; j < c.count; j++) free_block(c.items[j], c.class_size);
        free(c.items);
        c.items = nullptr;
        c.count = c.cap = 0;
    }
    pool.pooled_bytes = 0;
    pool.initialised = false;
}

void make_teardown_key() { pthread_key_create(&g_teardown_key, pooled_stack_teardown); }

StackPool& pool_of_this_thread() {
    StackPool& pool = t_pool;
    if (!pool.initialised) {
        for (int i = 0; i < STACK_POOL_CLASSES; i++) {
            pool.classes[i] = StackClass{nullptr, 0, 0, uint32_t(CLASS0_SIZE << i)};
        }
        pool.pooled_bytes = 0;
        pool.initialised = true;
        // Any non-null value makes the key's destructor run when the OS thread exits.
        pthread_once(&g_teardown_once, make_teardown_key);
        pthread_setspecific(g_teardown_key, &pool);
    }
    return pool;
}

}  // namespace

// Under AddressSanitizer the guard page is poisoned rather than made inaccessible: the leak
// checker reads every live heap block at exit, a stack is one (pooled ones included), and an
// inaccessible page there would crash it; a poisoned page still reports any instrumented access.
void stack_guard_protect(void* block) {
#if defined(ZK_SANITIZE_ADDRESS)
    ASAN_POISON_MEMORY_REGION(block, page_size());
#else
    mprotect(block, page_size(), PROT_NONE);
#endif
}

void stack_guard_release(void* block) {
#if defined(ZK_SANITIZE_ADDRESS)
    ASAN_UNPOISON_MEMORY_REGION(block, page_size());
#else
    mprotect(block, page_size(), PROT_READ | PROT_WRITE);
#endif
}

void stack_back_top(void* block, uint64_t size) {
    if (size <= page_size()) return;
    const uint64_t len = std::min(STACK_TOP_BACKED, size - page_size()) & ~(page_size() - 1);
    if (len == 0) return;
    // Best effort: before Linux 5.14 (EINVAL) the coroutine faults the pages in itself.
    (void)madvise(static_cast<char*>(block) + size - len, len, MADV_POPULATE_WRITE);
}

void* pooled_stack_alloc(void*, uint64_t size) {
    StackPool& pool = pool_of_this_thread();
    int k = class_of(size);
    if (k < 0) return alloc_block(size);
    StackClass& c = pool.classes[k];
    if (c.count == 0) return alloc_block(c.class_size);
    void* block = c.items[--c.count];
    pool.pooled_bytes -= c.class_size;
#if defined(ZK_SANITIZE_ADDRESS)
    // A pooled block is not handed out by malloc again, so the sanitizer still holds the frame
    // poisoning of the coroutine that ran on it last.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(block) + page_size(), c.class_size - page_size());
#endif
    return block;
}

void pooled_stack_dealloc(void*, void* block, uint64_t size) {
    if (!block) return;
    StackPool& pool = pool_of_this_thread();
    int k = class_of(size);
    if (k < 0) {
        free_block(block, size);
        return;
    }
    StackClass& c = pool.classes[k];
    if (pool.pooled_bytes + c.class_size >= pooled_stack_limit.load(std::memory_order_relaxed)) {
        free_block(block, c.class_size);
        return;
    }
    if (c.count == c.cap) {
        uint32_t cap = c.cap ? c.cap * 2 : 8;
        auto* items = static_cast<void**>(realloc(c.items, sizeof(void*) * cap));
        if (!items) {
            free_block(block, c.class_size);
            return;
        }
        c.items = items;
        c.cap = cap;
    }
    c.items[c.count++] = block;
    pool.pooled_bytes += c.class_size;
}

uint64_t pooled_stack_trim(uint64_t keep) {
    StackPool& pool = pool_of_this_thread();
    uint64_t freed = 0;
    while (pool.pooled_bytes > keep) {
        for (int i = 0; i < STACK_POOL_CLASSES && pool.pooled_bytes > keep; i++) {
            StackClass& c = pool.classes[i];
            if (c.count == 0) continue;
            free_block(c.items[--c.count], c.class_size);
            pool.pooled_bytes -= c.class_size;
            freed += c.class_size;
        }
    }
    return freed;
}

uint64_t pooled_stack_set_limit(uint64_t limit) {
    pooled_stack_limit.store(limit, std::memory_order_relaxed);
    return limit;
}

}  // namespace zelkor
