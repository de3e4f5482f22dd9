#pragma once

#include <atomic>
#include <cstdint>

// The runtime clock: microseconds of CLOCK_BOOTTIME, refreshed cheaply on the scheduler's paths
// (only when bits 20..51 of the time-stamp counter moved) and on every sleep. Deadlines are
// absolute values of this clock.

namespace zelkor {

// Absolute expiry in microseconds of the runtime clock. 0: already expired; all ones: never.
using Deadline = uint64_t;
constexpr Deadline DEADLINE_NEVER = ~uint64_t(0);

struct ClockReading {
    uint64_t us;       // the new runtime_clock_us
    uint64_t sec;      // seconds of the same reading
    uint32_t usec;     // microseconds within that second
};

// Written with release stores by whichever thread refreshes it, read without locks.
extern std::atomic<uint64_t> runtime_clock_us;
// Bits 20..51 of the time-stamp counter at the last refresh.
extern std::atomic<uint32_t> runtime_clock_tsc;
// OS thread id of a running timestamp updater, 0 when none.
extern std::atomic<long> timestamp_updater_owner;

// Reads CLOCK_BOOTTIME and stores it. The clock never moves backwards, even when two OS
// threads refresh it at once.
ClockReading refresh_runtime_clock();

inline uint32_t tsc_bits() {
    uint32_t lo, hi;
    asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    uint64_t tsc = (uint64_t(hi) << 32) | lo;
    return uint32_t(tsc >> 20);
}

// Refreshes the clock when no updater runs and the counter bits moved since the last refresh.
inline void refresh_runtime_clock_if_due() {
    if (timestamp_updater_owner.load(std::memory_order_relaxed) != 0) return;
    if (tsc_bits() != runtime_clock_tsc.load(std::memory_order_relaxed)) refresh_runtime_clock();
}

// Refreshes unless an updater thread keeps the clock fresh.
inline void refresh_runtime_clock_unless_updater() {
    if (timestamp_updater_owner.load(std::memory_order_relaxed) == 0) refresh_runtime_clock();
}

inline uint64_t now_us() { return runtime_clock_us.load(std::memory_order_acquire); }

// now + timeout, or DEADLINE_NEVER when that would overflow.
inline Deadline deadline_after(uint64_t timeout_us) {
    uint64_t now = now_us();
    return (timeout_us >= DEADLINE_NEVER - now) ? DEADLINE_NEVER : now + timeout_us;
}

// Starts a detached OS thread that refreshes the clock every 500 us. 0, or -1 with a WARN line
// when one already runs.
int timestamp_updater_init();
// Stops it at its next check. 0, or -1 with a WARN line when none runs.
int timestamp_updater_fini();

}  // namespace zelkor
