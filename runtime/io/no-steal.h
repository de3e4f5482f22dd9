#pragma once

#include "runtime/thread/thread.h"

namespace zelkor {

// Marks a coroutine whose wait names this vCPU's kernel objects (a ring entry, an AIO request,
// a poller registration): it must not move to another vCPU until the wait is over. Flags change
// under the coroutine's lock, which a stealer holds while it looks at them.
inline void set_no_steal(thread* th, bool on) {
    th->lock.lock();
    if (on) th->flags |= NO_STEAL;
    else th->flags &= ~uint32_t(NO_STEAL);
    th->lock.unlock();
}

}  // namespace zelkor
