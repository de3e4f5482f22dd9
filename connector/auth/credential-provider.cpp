#include "connector/auth/credential-provider.h"

#include <new>

bool reclaim_lock_after_fork(std::shared_mutex& lock) {
    if (lock.try_lock()) {
        lock.unlock();
        return false;
    }
    // Held by a thread that did not come along. Readers may still share it while a writer waits
    // (readers are preferred), so a refused shared try means a writer held it.
    bool writer_held = !lock.try_lock_shared();
    // No thread of this process holds it any more, and a lock owns no resource beyond its own
    // bytes: a new one takes its place.
    new (&lock) std::shared_mutex;
    return writer_held;
}
