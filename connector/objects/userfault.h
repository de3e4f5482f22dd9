#pragma once

// The few userfaultfd operations the memory-mapped object needs, in one place: opening a
// descriptor, registering a range for missing-page faults, reading fault messages and filling
// pages.
//
// A range registered for missing pages holds every thread that touches an unfilled page in the
// kernel until some fill covers that page and wakes it. Fills are idempotent: a page is filled
// once, and a fill that meets a page already there skips it. Every call here may run on any OS
// thread at once; none blocks except where a comment says so. Each returns -1 with errno on
// failure and logs nothing: the callers own the log lines.
//
// Fork: the descriptor is not inherited in a useful way. A child gets the same open file (it
// refers to the parent's address space, so no ioctl may be issued on it there) and its copy of a
// registered range is a plain anonymous range whose unfilled pages read as zeros.

#include <cstddef>
#include <cstdint>

namespace objects_detail {

constexpr uint64_t PAGE = 4096;
// `n` rounded up to whole pages; n must be below 2^64 - PAGE.
constexpr uint64_t page_round_up(uint64_t n) { return (n + PAGE - 1) & ~(PAGE - 1); }

// One missing-page fault as read from the descriptor.
struct UserFault {
    uint64_t address;  // the faulting address (not page aligned)
};

// A new userfaultfd descriptor (close-on-exec, non-blocking). -1 with errno: EPERM when the
// kernel refuses unprivileged callers, ENOSYS when the kernel lacks the call, EMFILE.
int uffd_open();
// The API handshake (no extra features). 0 or -1 with errno.
int uffd_api(int ufd);
// Registers [addr, addr + len) for missing-page faults. 0 or -1 with errno.
int uffd_register(int ufd, void* addr, uint64_t len);
// Undoes uffd_register; threads still held in the range are released (they then see an
// ordinary anonymous page). 0 or -1 with errno.
int uffd_unregister(int ufd, void* addr, uint64_t len);

// Reads up to `max` queued messages; page faults go to `faults`, other events are dropped. The
// number of faults stored (possibly 0), or -1 with errno: EAGAIN once nothing is queued, or the
// read's errno; *eof is set (errno EPIPE) when the read returned 0 bytes. Callers drain the
// queue by calling it until it fails: with a level-triggered wait, messages left queued would
// only be read at the next wake-up, and with an edge-triggered one never.
int uffd_read_faults(int ufd, UserFault* faults, int max, bool* eof);

// The outcome of one fill, for the callers' log lines.
struct FillResult {
    int64_t copy = 0;  // what the kernel reported on the last request (bytes or minus errno)
    int err = 0;       // errno of the failure, 0 on success
};
// Fills [dst, dst + len) (page aligned) from `src` and wakes the threads waiting there. A fill
// cut short is continued where it stopped; pages already filled are skipped. 0 once every page
// of the range holds bytes (from this call or another), or -1 with errno: EAGAIN when the
// address space kept changing under it (nothing is lost: a thread that still waits faults
// again), or the kernel's errno (ENOENT or ESRCH while the range is being torn down, ENOMEM).
int uffd_fill(int ufd, uint64_t dst, const void* src, uint64_t len, FillResult* out);

// Lets the threads waiting in [dst, dst + len) (page aligned) go when no fill could be made, or
// none is worth making (the object failed): maps the zero page over the pages still missing
// there (it takes no page of its own, so it works where a fill ran out of memory) and wakes the
// threads. Where even that fails, wakes them alone: each touches its page again and is held
// again, by a fault of its own. 0, or -1 with errno of the wake.
int uffd_release(int ufd, uint64_t dst, uint64_t len);

}  // namespace objects_detail
