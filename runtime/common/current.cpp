#include "runtime/common/current.h"

#include <errno.h>

namespace zelkor {

namespace {
thread_local thread* tls_current = nullptr;
}

// noinline plus an empty asm barrier: each call really recomputes the thread-local address.
__attribute__((noinline)) thread* current_thread() {
    asm volatile("" ::: "memory");
    return tls_current;
}

__attribute__((noinline)) void set_current_thread(thread* th) {
    asm volatile("" ::: "memory");
    tls_current = th;
}

__attribute__((noinline)) int get_errno() {
    asm volatile("" ::: "memory");
    return errno;
}

__attribute__((noinline)) void set_errno(int e) {
    asm volatile("" ::: "memory");
    errno = e;
}

}  // namespace zelkor
