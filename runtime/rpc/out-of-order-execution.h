#pragma once

#include <cstdint>

#include "runtime/common/clock.h"
#include "runtime/common/delegate.h"
#include "runtime/thread/thread.h"

// Out-of-order completion: many coroutines share one request/response channel whose responses
// come back in any order, each carrying the 64-bit tag of its request.
//
// Each operation is described by an OutOfOrderArgs that its owner keeps alive (usually on its
// stack) from issue_operation until wait_completion returns. The owner issues (the engine numbers
// the operation and calls do_issue under the issue lock, so requests go out one at a time in
// issue order), then waits. The first waiter becomes the collector: it reads response heads with
// do_completion and hands each response to the operation whose tag it carries, reading the body
// with that operation's do_collect. Owners that are asleep in their wait are woken one by one
// (a targeted interrupt, sent only while the owner sleeps in the wait, so it can never stay
// pending for a later sleep elsewhere). When the collector's own response has arrived or reading
// fails, it steps down and wakes one sleeping waiter to take over.
//
// The engine knows nothing about the channel. A negative do_issue or do_completion result is a
// failure of that step; do_collect's result becomes the owner's result. An optional do_drop
// consumes the body of a response whose tag nobody waits for (an owner that timed out): with it
// the collector drops the response and keeps collecting; without it the position of the channel
// is unknown and the collector gives up with -2 / ENOENT.
//
// Threading: all parties are coroutines, on any vCPUs. issue_operation and wait_completion of one
// operation run in the same coroutine. Lock order: issue lock, then map lock, then an operation's
// lock; an operation's lock, then the collector lock, then the scheduler's locks (sleep, wake,
// interrupt). The map lock is never held while a delegate runs.

namespace zelkor {

class OutOfOrderEngine;
struct OutOfOrderArgs;

using OutOfOrderDelegate = Delegate<int, OutOfOrderArgs*>;

struct OutOfOrderArgs {
    OutOfOrderEngine* engine = nullptr;
    // Assigned by issue_operation unless own_tag is set. While its coroutine collects,
    // do_completion writes the tag of the response just read here; it is set back on return.
    uint64_t tag = 0;
    OutOfOrderDelegate do_issue;       // sends the request; empty sends nothing
    OutOfOrderDelegate do_completion;  // with the collector's record: reads the next head
    OutOfOrderDelegate do_collect;     // with the owner's record: reads the body, gives the result
    OutOfOrderDelegate do_drop;        // with the collector's record: discards an unclaimed body
    thread* th = nullptr;              // the issuing, then the waiting coroutine; guarded by lock
    Deadline timeout = DEADLINE_NEVER; // limit of the wait (not of collecting)
    spinlock lock;
    int32_t phase = 0;                 // 0 none, 1 issued, 2 waiting, 3 completed; guarded by lock
    int32_t result = 0;                // guarded by lock once issued
    int32_t collect_errno = 0;         // errno of a failed do_collect; guarded by lock
    bool own_tag = false;
    bool sleeping = false;             // asleep in its wait; guarded by lock (engine-internal)
    bool poked = false;                // the collector interrupted it; guarded by lock (engine-internal)
};

// A new running engine; the caller deletes it with delete_out_of_order_engine. Never null.
OutOfOrderEngine* new_out_of_order_engine();
// Stops new issues (ESHUTDOWN from then on), then waits until every operation has left the
// engine (completed, failed or timed out) and every issue and wait call has returned, and frees
// it. Null is allowed. Runs in a coroutine.
void delete_out_of_order_engine(OutOfOrderEngine* engine);

// 0, or -1 with errno: ESHUTDOWN (engine being deleted), EINVAL (own tag in use, null arguments),
// or do_issue's errno (the operation is then removed).
int issue_operation(OutOfOrderEngine* engine, OutOfOrderArgs* args);
// The operation's result (do_collect's, or 0), or -1 with errno: ETIMEDOUT (its deadline passed;
// the operation is removed and a late response is dropped by a later collector), EINVAL (not
// issued, already waited for, waited for by another coroutine), do_completion's or do_drop's
// errno when this coroutine's collecting failed; -2 with ENOENT when the collector met a
// response nobody claims and no do_drop was given, or a response of an operation without owner.
int wait_completion(OutOfOrderEngine* engine, OutOfOrderArgs* args);

inline int out_of_order_issue(OutOfOrderArgs* args) { return issue_operation(args->engine, args); }
inline int out_of_order_wait(OutOfOrderArgs* args) { return wait_completion(args->engine, args); }
inline int out_of_order_issue_wait(OutOfOrderArgs* args) {
    int r = out_of_order_issue(args);
    return r < 0 ? r : out_of_order_wait(args);
}
// Operations issued and not yet completed, failed or timed out.
uint64_t out_of_order_pending_count(OutOfOrderEngine* engine);

}  // namespace zelkor
