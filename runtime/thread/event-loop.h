#pragma once

#include <cstdint>

#include "runtime/common/delegate.h"

// A wait-then-handle cycle in a coroutine: `wait` blocks until something is ready and reports it,
// `on_event` deals with it, and the loop repeats until `wait` asks to stop or someone calls stop().
//
// Contract:
// - wait(loop) returns > 0 when an event is ready, 0 when nothing happened and it should simply be
//   called again, < 0 to end the loop (it logs what it needs). on_event's result is ignored.
// - Callbacks run in the loop's coroutine. They must not call stop() or delete their own loop (that
//   would wait for itself); a wait callback ends the loop by returning a negative value.
// - stop() may be called from any coroutine of any vCPU. A loop started by async_run() whose wait
//   callback is sleeping is interrupted with EINTR (thread_interrupt), so that callback should
//   return when its sleep fails; a loop driven by run() stops when its wait callback returns.
// - After the loop ended (state IDLE) it may be started again.

namespace zelkor {

class EventLoop;
using EventLoopCallback = Delegate<int, EventLoop*>;

class EventLoop {
public:
    enum State : int32_t {
        STOP = -1,     // a stop was requested; the loop ends at its next check
        IDLE = 0,      // not running (initial state, and after the loop ended)
        RUNNING = 1,   // running the handler, or started and about to wait
        WAITING = 2,   // inside the wait callback
    };

    // Stops the loop first (as stop(), and also waits for a stop another caller requested).
    virtual ~EventLoop() = default;
    // Runs the loop in the calling coroutine until it ends. 0; -1 EBUSY when the loop is not IDLE.
    virtual int run() = 0;
    // Starts the loop in a new coroutine (8 MiB stack) on the calling vCPU; it starts when next
    // scheduled. RUNNING when started; the current state, starting nothing, when not IDLE; -1 with
    // errno and an ERROR line when the coroutine cannot be created.
    virtual int async_run() = 0;
    // 0 once the loop has ended; the current state (IDLE or STOP) when it was idle or another
    // caller is already stopping it. Blocks the calling coroutine (or, off a vCPU, the OS thread)
    // until the loop ended.
    virtual int stop() = 0;
    virtual State state() const = 0;
};

// A new loop in state IDLE; the caller deletes it. `wait` must be set: null with EINVAL and an
// ERROR line otherwise. `on_event` may be empty (the loop then only calls wait).
EventLoop* new_event_loop(EventLoopCallback wait, EventLoopCallback on_event);

}  // namespace zelkor
