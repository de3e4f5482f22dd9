/*
 * Maintains a shared microsecond clock that readers load without a system call. Each refresh reads
 * CLOCK_BOOTTIME and raises the stored value if the reading is larger. An optional detached thread
 * repeats this, and the owner variable both claims that role and ends it.
 */
#include "runtime/common/clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "runtime/common/ylog.h"

namespace zelkor {

std::atomic<uint64_t> runtime_clock_us{0};
std::atomic<uint32_t> runtime_clock_tsc{0};
std::atomic<long> timestamp_updater_owner{0};

ClockReading refresh_runtime_clock() {
    // Stored before the time is read: a delay in between leaves older counter bits, so the next
    // due check refreshes sooner, not later.
    runtime_clock_tsc.store(tsc_bits(), std::memory_order_relaxed);
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    uint64_t us = uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
    // Two refreshers may finish in either order; keep the larger reading so that the clock
    // never moves backwards for anyone.
    uint64_t cur = runtime_clock_us.load(std::memory_order_relaxed);
    while (cur < us &&
           !runtime_clock_us.compare_exchange_weak(cur, us, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    }
    return {us, uint64_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000)};
}

int timestamp_updater_init() {
    if (timestamp_updater_owner.load(std::memory_order_acquire) != 0) {
        LOG_WARN("Timestamp updater already started");
        return -1;
    }
    std::thread([] {
        long me = syscall(SYS_gettid);
        long expected = 0;
        // Two starts can both pass the check above; the thread that loses this exchange exits.
        if (!timestamp_updater_owner.compare_exchange_strong(expected, me)) return;
        // Comparing with its own id rather than 0 also ends an old updater whose slot was
        // reclaimed while it slept.
        while (timestamp_updater_owner.load(std::memory_order_acquire) == me) {
            struct timespec ts = {0, 500 * 1000};
            nanosleep(&ts, nullptr);
            refresh_runtime_clock();
        }
    }).detach();
    return 0;
}

int timestamp_updater_fini() {
    if (timestamp_updater_owner.exchange(0) == 0) {
        LOG_WARN("Timestamp updater not launch or already stopped");
        return -1;
    }
    return 0;
}

}  // namespace zelkor
