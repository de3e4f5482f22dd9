#include "runtime/rpc/out-of-order-execution.h"

#include <errno.h>

#include <unordered_map>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/thread/sync.h"

namespace zelkor {

class OutOfOrderEngine {
public:
    OutOfOrderEngine() { map.max_load_factor(1.0f); }

    // Every operation issued and not yet completed, failed or timed out. Guarded by map_lock.
    std::unordered_map<uint64_t, OutOfOrderArgs*> map;
    // The deleter sleeps here; woken whenever an operation or a call leaves the engine.
    wait_queue departure;
    // Waiters that do not collect. They enrol (test `collecting`, go to sleep) under
    // collect_lock, and the collector steps down and wakes one of them under the same lock, so a
    // hand-over is never missed by a waiter that was about to sleep.
    wait_queue waiters;
    // Serialises issuing, and with it the sending of requests.
    mutex issue_lock{100};
    spinlock collect_lock;
    bool collecting = false;  // guarded by collect_lock
    // A spinlock, not a sleeping mutex: nothing is held across a switch, and its release is a
    // single store, so the deleter may free the engine as soon as it has seen the engine empty.
    spinlock map_lock;
    uint64_t active = 0;      // issue and wait calls inside the engine; guarded by map_lock
    bool running = true;      // guarded by map_lock
    uint64_t tag_counter = 0; // the last tag handed out; guarded by issue_lock
};

namespace {

struct TwoLocks {
    spinlock* op;
    spinlock* collect;
};

// Runs once the sleeper is switched out, so a wake between the release and the sleep is not lost.
void unlock_two(void* p) {
    auto* t = static_cast<TwoLocks*>(p);
    t->collect->unlock();
    t->op->unlock();
}

// A call leaves the engine; the deleter may be waiting for the last one. errno is kept.
void leave(OutOfOrderEngine* e) {
    e->map_lock.lock();
    e->active--;
    e->departure.wake_one();
    e->map_lock.unlock();
}

// Takes `args` out of the map when it is still there. True when it was.
bool remove_op(OutOfOrderEngine* e, OutOfOrderArgs* args, uint64_t tag) {
    e->map_lock.lock();
    auto it = e->map.find(tag);
    bool mine = it != e->map.end() && it->second == args;
    if (mine) {
        e->map.erase(it);
        e->departure.wake_one();
    }
    e->map_lock.unlock();
    return mine;
}

// Every return from a wait wakes one sleeping waiter unless someone collects, so that collecting
// never stalls while operations wait.
void hand_over(OutOfOrderEngine* e) {
    e->collect_lock.lock();
    if (!e->collecting) e->waiters.wake_one();
    e->collect_lock.unlock();
}

// Reads responses until this coroutine's own has arrived or reading fails. The caller set
// `collecting` and holds no lock.
int collect(OutOfOrderEngine* e, OutOfOrderArgs* args) {
    thread* cur = CURRENT();
    const uint64_t own = args->tag;
    int ret = -1;
    int err = 0;
    for (;;) {
        int r = args->do_completion ? args->do_completion(args) : 0;
        if (r < 0) {
            err = get_errno();
            remove_op(e, args, own);
            LOG_ERROR("failed to do_completion() ", ERRNO(err));
            ret = -1;
            break;
        }
        uint64_t got = args->tag;
        e->map_lock.lock();
        auto it = e->map.find(got);
        if (it == e->map.end()) {
            e->map_lock.unlock();
            LOG_ERROR("response's tag ", got, " not found, response should be dropped");
            if (args->do_drop) {
                if (args->do_drop(args) >= 0) continue;
                err = get_errno();
                remove_op(e, args, own);
                LOG_ERROR("failed to drop the unclaimed response ", ERRNO(err));
                ret = -1;
                break;
            }
            remove_op(e, args, own);
            err = ENOENT;
            ret = -2;
            break;
        }
        OutOfOrderArgs* owner = it->second;
        e->map.erase(it);
        e->departure.wake_one();
        e->map_lock.unlock();

        // The owner's record stays valid: an owner that times out meanwhile finds its tag gone
        // and waits for phase 3 before it returns.
        int res = owner->do_collect ? owner->do_collect(owner) : 0;
        int collect_err = res < 0 ? get_errno() : 0;
        owner->lock.lock();
        thread* oth = owner->th;
        owner->result = res;
        owner->collect_errno = collect_err;
        owner->phase = 3;
        if (got == own) {
            owner->lock.unlock();
            if (oth == cur) {
                ret = res;
                err = collect_err;
            } else {
                LOG_ERROR("args tag ", NAMED{"args.tag", own}, " not belong to current thread ", NAMED{"CURRENT", uint64_t(uintptr_t(cur))});
                ret = -1;
                err = EINVAL;
            }
            break;
        }
        if (!oth) {
            owner->lock.unlock();
            LOG_ERROR("response recvd, but requesting thread is NULL!");
            err = ENOENT;
            ret = -2;
            break;
        }
        // Only an owner asleep in its wait is woken: it holds its lock until it is switched out,
        // and we still hold that lock, so the interrupt reaches that very sleep (an owner already
        // woken consumes it on return from the same sleep). An owner that has not started
        // waiting finds phase 3 when it does.
        if (owner->sleeping) {
            thread_interrupt(oth, EINTR);
            owner->poked = true;
        }
        owner->lock.unlock();
    }
    args->tag = own;
    e->collect_lock.lock();
    e->collecting = false;
    e->waiters.wake_one();
    e->collect_lock.unlock();
    if (ret < 0) set_errno(err);
    return ret;
}

// Called by the owner with its lock held, after a sleep. A collector interrupts only an owner
// marked asleep, but the owner may already have been woken by something else (a hand-over, another
// interrupt) and not yet have cleared the mark: the interrupt then stays pending for the thread
// and would end its next, unrelated sleep. Take it back here (when the sleep itself consumed it,
// nothing is pending). A code that is not the collector's was pending first (the first code
// wins) and is left for the next sleep.
void settle_poke(OutOfOrderArgs* args) {
    if (!args->poked) return;
    args->poked = false;
    thread_take_back_interrupt(EINTR);
}

int do_wait(OutOfOrderEngine* e, OutOfOrderArgs* args) {
    thread* cur = CURRENT();
    e->map_lock.lock();
    auto it = e->map.find(args->tag);
    bool in_map = it != e->map.end() && it->second == args;
    e->map_lock.unlock();

    args->lock.lock();
    if (!in_map && args->phase != 1 && args->phase != 3) {
        args->lock.unlock();
        LOG_ERROR_RETURN(EINVAL, -1, "context not found in map");
    }
    if (in_map && (args->phase == 0 || args->phase == 2)) {
        bool waiting = args->phase == 2;
        args->lock.unlock();
        hand_over(e);
        if (waiting) LOG_ERROR_RETURN(EINVAL, -1, "context already in waiting");
        LOG_ERROR_RETURN(EINVAL, -1, "context not issued");
    }
    TwoLocks locks{&args->lock, &e->collect_lock};
    int wake_err = 0;
    for (;;) {
        // args->lock is held here.
        switch (args->phase) {
            case 3: {
                bool mine = args->th == cur;
                int res = args->result;
                int cerr = args->collect_errno;
                args->lock.unlock();
                hand_over(e);
                if (!mine) LOG_ERROR_RETURN(EINVAL, -1, "context is not issued by current thread");
                if (res < 0) set_errno(cerr);
                return res;
            }
            case 1:
                args->phase = 2;
                args->th = cur;
                break;
            case 2:
                break;
            default:
                args->lock.unlock();
                hand_over(e);
                LOG_ERROR_RETURN(EINVAL, -1, "unexpected phase");
        }
        e->collect_lock.lock();
        if (!e->collecting) {
            e->collecting = true;
            e->collect_lock.unlock();
            args->lock.unlock();
            return collect(e, args);
        }
        args->sleeping = true;
        int s = e->waiters.sleep_unlocking(args->timeout, unlock_two, &locks);
        wake_err = s == 0 ? ETIMEDOUT : get_errno();
        args->lock.lock();
        args->sleeping = false;
        settle_poke(args);
        if (args->phase == 3) continue;
        if (wake_err == -1) continue;  // a hand-over: try to become the collector
        break;                         // the deadline passed, or someone else interrupted us
    }

    // Give up, unless a collector has already taken the operation to complete it.
    args->lock.unlock();
    if (remove_op(e, args, args->tag)) {
        hand_over(e);
        if (wake_err == ETIMEDOUT) LOG_ERROR_RETURN(ETIMEDOUT, -1, "waiting for completion timeout");
        LOG_ERROR_RETURN(wake_err, -1, "waiting for completion interrupted ", ERRNO(wake_err));
    }
    // The collector writes into this record until phase 3: it must not be given back earlier.
    args->lock.lock();
    while (args->phase != 3) {
        args->sleeping = true;
        e->collect_lock.lock();
        e->waiters.sleep_unlocking(DEADLINE_NEVER, unlock_two, &locks);
        args->lock.lock();
        args->sleeping = false;
        settle_poke(args);
    }
    int res = args->result;
    int cerr = args->collect_errno;
    args->lock.unlock();
    hand_over(e);
    if (res < 0) set_errno(cerr);
    return res;
}

}  // namespace

OutOfOrderEngine* new_out_of_order_engine() { return new OutOfOrderEngine(); }

void delete_out_of_order_engine(OutOfOrderEngine* engine) {
    if (!engine) return;
    engine->map_lock.lock();
    engine->running = false;
    while (!engine->map.empty() || engine->active != 0) {
        cvar_do_wait(engine->departure, &engine->map_lock, DEADLINE_NEVER, spinlock_relock_cb, spinlock::unlock_cb);
    }
    engine->map_lock.unlock();
    delete engine;
}

int issue_operation(OutOfOrderEngine* e, OutOfOrderArgs* args) {
    if (!e || !args) LOG_ERROR_RETURN(EINVAL, -1, "invalid arguments: engine ", e, ", args ", args);
    e->map_lock.lock();
    if (!e->running) {
        e->map_lock.unlock();
        LOG_ERROR_RETURN(ESHUTDOWN, -1, "engine is been shuting down");
    }
    e->active++;
    e->map_lock.unlock();

    int ret = 0;
    int err = 0;
    if (e->issue_lock.lock() < 0) {
        err = get_errno();
        LOG_ERROR("failed to take the issue lock ", ERRNO(err));
        leave(e);
        set_errno(err);
        return -1;
    }
    if (!args->own_tag) args->tag = ++e->tag_counter;
    thread* cur = CURRENT();
    for (;;) {
        args->lock.lock();
        args->th = cur;
        args->phase = 0;
        args->result = 0;
        args->collect_errno = 0;
        args->sleeping = false;
        args->poked = false;
        args->lock.unlock();
        e->map_lock.lock();
        auto [it, inserted] = e->map.try_emplace(args->tag, args);
        if (inserted) {
            e->map_lock.unlock();
            break;
        }
        OutOfOrderArgs* holder = it->second;
        holder->lock.lock();
        thread* holder_th = holder->th;
        holder->lock.unlock();
        e->map_lock.unlock();
        LOG_ERROR("failed to insert record into unordered hash map ", NAMED{"tag", args->tag},
                  NAMED{"CURRENT", uint64_t(uintptr_t(cur))}, NAMED{"th", uint64_t(uintptr_t(holder_th))});
        if (args->own_tag) {
            LOG_ERROR("the tag in argument is NOT valid");
            err = EINVAL;
            ret = -1;
            break;
        }
        args->tag = ++e->tag_counter;
    }
    if (ret == 0 && args->do_issue) {
        if (args->do_issue(args) < 0) {
            err = get_errno();
            remove_op(e, args, args->tag);
            LOG_ERROR("failed to do_issue() ", ERRNO(err));
            ret = -1;
        }
    }
    if (ret == 0) {
        // A collector on another vCPU may already have completed the operation (its response
        // can arrive before do_issue returns); phase 3 must not fall back to 1.
        args->lock.lock();
        if (args->phase == 0) args->phase = 1;
        args->lock.unlock();
    }
    e->issue_lock.unlock();
    leave(e);
    if (ret < 0) set_errno(err);
    return ret;
}

int wait_completion(OutOfOrderEngine* e, OutOfOrderArgs* args) {
    if (!e || !args) LOG_ERROR_RETURN(EINVAL, -1, "invalid arguments: engine ", e, ", args ", args);
    e->map_lock.lock();
    e->active++;
    e->map_lock.unlock();
    int r = do_wait(e, args);
    int err = get_errno();
    leave(e);
    set_errno(err);
    return r;
}

uint64_t out_of_order_pending_count(OutOfOrderEngine* e) {
    if (!e) return 0;
    e->map_lock.lock();
    uint64_t n = e->map.size();
    e->map_lock.unlock();
    return n;
}

}  // namespace zelkor
