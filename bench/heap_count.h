#pragma once

// Counts the heap allocations of the calling OS thread, for benchmarks that promise a number of
// them. The program is linked with --wrap for malloc, calloc, realloc and operator new (see
// ZK_BENCH_HEAP_WRAP in bench/CMakeLists.txt); include this header in that program's one source
// file. Per thread, so that a peer running in the same process (a server thread, a second
// benchmark thread) is not counted.

#include <cstddef>
#include <cstdint>

namespace zkbench {
inline thread_local uint64_t t_heap_allocs = 0;
inline uint64_t heap_allocs() { return t_heap_allocs; }
}  // namespace zkbench

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
    zkbench::t_heap_allocs++;
    return __real_malloc(n);
}
void* __wrap_calloc(size_t a, size_t b) {
    zkbench::t_heap_allocs++;
    return __real_calloc(a, b);
}
void* __wrap_realloc(void* p, size_t n) {
    zkbench::t_heap_allocs++;
    return __real_realloc(p, n);
}

// operator new calls malloc inside the shared C++ library, where --wrap cannot see it: its own
// symbols are wrapped as well.
void* __real__Znwm(size_t);
void* __real__Znam(size_t);
void* __wrap__Znwm(size_t n) {
    zkbench::t_heap_allocs++;
    return __real__Znwm(n);
}
void* __wrap__Znam(size_t n) {
    zkbench::t_heap_allocs++;
    return __real__Znam(n);
}
}
