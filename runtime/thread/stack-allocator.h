#pragma once

#include <cstdint>

// Pooled coroutine stacks: an alternative pair of stack hooks for set_zelkor_thread_stack_allocator
// that keeps released stacks of each OS thread in power-of-two size classes (4 KiB to 64 MiB) and
// hands them out again, most recently released first, so that creating and finishing coroutines
// does not go to the system allocator each time.
//
//   set_zelkor_thread_stack_allocator(nullptr, pooled_stack_alloc, nullptr, pooled_stack_dealloc);
//
// Contract:
// - Pools are per OS thread and need no lock. A stack released on another OS thread than the one
//   that allocated it (after a migration) joins the releasing thread's pool. A thread's pool is
//   freed when the OS thread exits.
// - Every block keeps its guard page (stack_guard_protect), also while it sits in a pool.
// - Sizes above 64 MiB have no class and go straight to and from the heap.
// - Install the pair before any coroutine whose stack it will release exists, or only while the
//   coroutines still alive have power-of-two stacks: a block from another allocator is taken for
//   a block of its size class.

namespace zelkor {

// The guard page of a coroutine stack block (its lowest page), shared by every stack allocator so
// that a block released through another allocator than the one that made it (the hooks can be
// switched while coroutines live) is handled alike. protect before use; release before the block
// goes back to the heap.
void stack_guard_protect(void* block);
void stack_guard_release(void* block);

// Backs the top STACK_TOP_BACKED bytes of a new stack block (never its guard page) in one call.
// A coroutine touches its stack from the top down: its record, then the frames of its deepest
// call (a request of the object store's client, with its 16 KiB head buffer, reaches about 24
// KiB). Faulted in page by page, each page of a new stack was a trip through the kernel, and
// where a fault is a trip through the hypervisor as well (13-35 us on the virtual machines this
// runs on) the new stacks of a process's first few hundred requests cost milliseconds; one call
// costs about one fault. Blocks taken from a pool have their pages already.
constexpr uint64_t STACK_TOP_BACKED = 32ull << 10;
void stack_back_top(void* block, uint64_t size);

constexpr int STACK_POOL_CLASSES = 15;
constexpr uint64_t STACK_POOL_MAX_CLASS = 64ull << 20;

// A block of at least `size` bytes (its class size) with a guarded first page, or null with
// the allocation's errno (no log line). `arg` is ignored.
void* pooled_stack_alloc(void* arg, uint64_t size);
// Keeps the block in the calling OS thread's pool while that pool stays below the process-wide
// limit; frees it otherwise. `size` is the one given to pooled_stack_alloc.
void pooled_stack_dealloc(void* arg, void* block, uint64_t size);
// Frees pooled stacks of the calling OS thread, one per class in turn from the smallest, until at
// most `keep` bytes stay pooled. The bytes freed.
uint64_t pooled_stack_trim(uint64_t keep);
// Sets the per-OS-thread limit of pooled bytes (initially 1 GiB): a released stack is kept only
// while the pool plus its class size stays below it. Returns the limit.
uint64_t pooled_stack_set_limit(uint64_t limit);

}  // namespace zelkor
