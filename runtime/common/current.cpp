#include "runtime/common/current.h"

#include <errno.h>

namespace zelkor {

namespace {
// initial-exec: the default model for position-independent code calls __tls_get_addr on every
// access, which costs as much as the rest of a switch. One pointer fits in the static TLS
// surplus that the C library keeps for modules loaded later (the Python extension).
__attribute__((tls_model("initial-exec"))) thread_local thread* tls_current = nullptr;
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
