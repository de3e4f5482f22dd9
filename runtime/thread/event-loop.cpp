#include "runtime/thread/event-loop.h"

#include <errno.h>
#include <time.h>

#include <atomic>
#include <new>

#include "runtime/common/ylog.h"
#include "runtime/thread/thread.h"

namespace zelkor {

namespace {

constexpr uint64_t LOOP_STACK = 8ull << 20;
// How often a stopper off a vCPU looks at the state again.
constexpr uint64_t STOP_POLL_US = 1000;

class EventLoopImpl final : public EventLoop {
public:
    EventLoopImpl(EventLoopCallback wait, EventLoopCallback on_event) : wait_(wait), on_event_(on_event) {}

    ~EventLoopImpl() override {
        stop();
        wait_idle();
    }

    int run() override {
        int32_t expected = IDLE;
        if (!state_.compare_exchange_strong(expected, WAITING)) {
            set_errno(EBUSY);
            return -1;
        }
        loop(true);
        return 0;
    }

    int async_run() override {
        int32_t expected = IDLE;
        if (!state_.compare_exchange_strong(expected, RUNNING)) return expected;
        thread* th = thread_create(&EventLoopImpl::entry, this, LOOP_STACK);
        if (!th) {
            int e = get_errno();
            finish();
            LOG_ERROR("failed to create the coroutine of an event loop ", ERRNO(e));
            set_errno(e);
            return -1;
        }
        // The new coroutine has not run yet (it runs when this one switches out), so it cannot
        // have finished and cleared th_ before this store.
        lock_.lock();
        th_ = th;
        lock_.unlock();
        return RUNNING;
    }

    int stop() override {
        int32_t s = state_.load();
        do {
            if (s < RUNNING) return s;
        } while (!state_.compare_exchange_weak(s, STOP));
        lock_.lock();
        // th_ is cleared under lock_ when the loop ends, so while it is set here the coroutine is
        // alive. A loop that is still on its way into the wait keeps the code pending, and the
        // wait's first sleep returns it.
        if (s == WAITING && th_) thread_interrupt(th_, EINTR);
        lock_.unlock();
        wait_idle();
        return 0;
    }

    State state() const override { return State(state_.load()); }

private:
    static void* entry(void* arg) {
        auto* self = static_cast<EventLoopImpl*>(arg);
        if (self->state_.load() == RUNNING) self->loop(false);
        else self->finish();  // a stop came before the coroutine started
        return nullptr;
    }

    // Every state change the loop makes itself is a compare-and-swap from the state it left, so a
    // STOP stored meanwhile is never overwritten.
    void loop(bool waiting) {
        for (;;) {
            if (!waiting) {
                int32_t expected = RUNNING;
                if (!state_.compare_exchange_strong(expected, WAITING)) break;
            }
            int r = wait_(this);
            if (r < 0 || state_.load() == STOP) break;
            if (r == 0) {
                waiting = true;
                continue;
            }
            int32_t expected = WAITING;
            if (!state_.compare_exchange_strong(expected, RUNNING)) break;
            waiting = false;
            if (!on_event_) continue;
            on_event_(this);
            if (state_.load() != RUNNING) break;
        }
        finish();
    }

    // The loop's last touch of the object: a stopper may free it as soon as lock_ is released.
    void finish() {
        lock_.lock();
        th_ = nullptr;
        state_.store(IDLE);
        cond_.wake_all();
        lock_.unlock();
    }

    void wait_idle() {
        if (!current_thread()) {
            // Off a vCPU nothing can sleep in cond_: poll.
            while (state_.load() != IDLE) {
                struct timespec ts = {0, long(STOP_POLL_US) * 1000};
                nanosleep(&ts, nullptr);
            }
            return;
        }
        lock_.lock();
        while (state_.load() != IDLE) {
            cond_.sleep_unlocking(DEADLINE_NEVER, spinlock::unlock_cb, &lock_);
            lock_.lock();
        }
        lock_.unlock();
    }

    thread* th_ = nullptr;            // the async_run coroutine; guarded by lock_
    std::atomic<int32_t> state_{IDLE};
    wait_queue cond_;                 // stoppers waiting for IDLE; sleep under lock_
    EventLoopCallback wait_;          // immutable after construction
    EventLoopCallback on_event_;      // immutable after construction
    spinlock lock_;                   // orders the loop's end against stoppers
};

}  // namespace

EventLoop* new_event_loop(EventLoopCallback wait, EventLoopCallback on_event) {
    if (!wait) LOG_ERROR_RETURN(EINVAL, nullptr, "an event loop needs a wait callback");
    auto* loop = new (std::nothrow) EventLoopImpl(wait, on_event);
    if (!loop) LOG_ERROR_RETURN(ENOMEM, nullptr, "failed to allocate an event loop");
    return loop;
}

}  // namespace zelkor
