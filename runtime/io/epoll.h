#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "runtime/common/clock.h"
#include "runtime/thread/vcpu.h"

// Event engines over epoll.
//
// A master engine (zelkor::MasterEventEngine, runtime/thread/vcpu.h) is what a vCPU's coroutines
// park in while they wait for a descriptor and what its idle coroutine blocks in. A cascading
// engine gathers the readiness of many descriptors for one waiting coroutine. One engine object
// serves in one role only: both roles consume the same batch of kernel events.
//
// Threading: an engine belongs to the vCPU (OS thread) that created it; only coroutines of that
// vCPU call its operations, and it is deleted on that OS thread. The one exception is
// MasterEventEngine::cancel_wait, which any OS thread may call.
//
// After fork the child's engines forget every registration made before the fork and get
// descriptors of their own (they are runtime reset handles), so the child never changes the
// parent's kernel interest set.

struct epoll_event;

namespace zelkor {

struct IouringEngineArgs;

// Readiness of many descriptors for one coroutine. Interest bits: EVENT_READ, EVENT_WRITE,
// EVENT_ERROR and ONE_SHOT (runtime/thread/vcpu.h); other bits are dropped. All interests of one
// descriptor are either one-shot or persistent (level-triggered).
class CascadingEventEngine {
public:
    struct Event {
        int fd;
        uint32_t interests;
        void* data;  // handed back by wait_for_events when an interest fires
    };

    virtual ~CascadingEventEngine() = default;
    // Adds interests (merging with those already registered for the descriptor; adding one again
    // with the same data is allowed). 0; -1 with errno: EINVAL (negative fd), EALREADY (one-shot
    // and persistent mixed, or an interest already registered with other data), or epoll_ctl's.
    virtual int add_interest(Event e) = 0;
    // Withdraws interests. 0 (also when none of them was registered); -1 with errno: EINVAL (a
    // descriptor never registered), or epoll_ctl's.
    virtual int rm_interest(Event e) = 0;
    // Blocks the calling coroutine until at least one interest fires or the deadline passes, then
    // stores the data of fired interests (error, read, write order per descriptor) and returns how
    // many. 0 when the deadline passed or `count` is below 3; -1 with errno.
    virtual ssize_t wait_for_events(void** data, size_t count, Deadline deadline) = 0;
};

// The engine installed as a vCPU's master engine; the caller (runtime initialisation) deletes it
// on the same OS thread. Null with errno and an ERROR line when the descriptors cannot be made.
MasterEventEngine* new_epoll_master_engine();
// A cascading engine; the caller deletes it on the same OS thread. Null with errno and an ERROR
// line on failure.
CascadingEventEngine* new_epoll_cascading_engine();
// new_epoll_master_engine in the form of runtime initialisation's registration table
// (register_master_engine(INIT_EVENT_EPOLL, epoll_master_engine_factory)).
MasterEventEngine* epoll_master_engine_factory(const IouringEngineArgs& args);

// epoll_wait with a timeout in microseconds, for the engines over epoll (0: only polls). Without
// an event or a signal the wait lasts its whole timeout and little more: the kernel's timer takes
// the microseconds, or, on a kernel without epoll_pwait2, the timeout rounded up to whole
// milliseconds. A wait cut short would have the idle loop wait again for the remainder, rounded
// up to a whole millisecond, so a sleeper would wake up to a millisecond late. Timeouts beyond
// the 31-bit millisecond range (about 24 days) wait that long. The result and errno of epoll_wait.
int epoll_wait_us(int epfd, epoll_event* events, int max_events, uint64_t timeout_us);

}  // namespace zelkor
