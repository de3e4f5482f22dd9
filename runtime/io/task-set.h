#pragma once

#include <vector>

#include "runtime/thread/thread.h"

// The task coroutines an executor or a work pool worker has running, pooled or fresh alike, so that
// its end can wait for every one of them. Tasks add themselves when they start and remove
// themselves as their last touch of the owner; the owner's end waits in wait_all.

namespace zelkor {

class TaskSet {
public:
    // Any vCPU (a task may have migrated). The set keeps the thread record only while the task runs.
    void add(thread* th);
    void remove(thread* th);
    // In a coroutine. Sleeps in 1 ms slices until no task is left. When every task left has slept
    // with no deadline for two slices in a row (nothing but another OS thread could wake them),
    // they are interrupted with ECANCELED, with one WARN line, so that the end cannot hang.
    void wait_all();

private:
    spinlock lock_;             // taken before any task's thread lock
    std::vector<thread*> ths_;  // guarded by lock_
};

}  // namespace zelkor
