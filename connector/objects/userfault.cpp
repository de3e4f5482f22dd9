#include "connector/objects/userfault.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/common/current.h"

// The message and request layouts and numbers this code was written against.
static_assert(sizeof(uffd_msg) == 32, "one fault message is 32 bytes");
static_assert(UFFD_API == 0xAA);
static_assert(UFFDIO_API == 0xc018aa3f && UFFDIO_REGISTER == 0xc020aa00 && UFFDIO_UNREGISTER == 0x8010aa01 &&
              UFFDIO_COPY == 0xc028aa03 && UFFDIO_ZEROPAGE == 0xc020aa04 && UFFDIO_WAKE == 0x8010aa02);
static_assert(UFFD_EVENT_PAGEFAULT == 0x12 && UFFDIO_REGISTER_MODE_MISSING == 1);
#if defined(__x86_64__)
static_assert(SYS_userfaultfd == 323);
#endif

namespace objects_detail {

namespace {

// Consecutive fills that made no progress because the address space was changing (a fork or an
// munmap elsewhere in the process) before this fill gives up with EAGAIN.
constexpr int CHANGING_TRIES = 64;

// Pages at the start of [addr, addr + len) that are present, as mincore sees them: at least
// one, because the caller only asks after the kernel reported the first page as already there
// (mincore may disagree for a page that was swapped out, and progress must not depend on it).
uint64_t present_pages(uint64_t addr, uint64_t len) {
    constexpr uint64_t CHUNK = 256;
    unsigned char vec[CHUNK];
    uint64_t pages = len / PAGE;
    uint64_t n = 0;
    while (n < pages) {
        uint64_t step = std::min(CHUNK, pages - n);
        if (mincore(reinterpret_cast<void*>(addr + n * PAGE), step * PAGE, vec) != 0) break;
        uint64_t i = 0;
        while (i < step && (vec[i] & 1)) i++;
        n += i;
        if (i < step) break;
    }
    return std::max<uint64_t>(n, 1);
}

}  // namespace

int uffd_open() { return int(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK)); }

int uffd_api(int ufd) {
    struct uffdio_api api = {};
    api.api = UFFD_API;
    api.features = 0;
    return ioctl(ufd, UFFDIO_API, &api);
}

int uffd_register(int ufd, void* addr, uint64_t len) {
    struct uffdio_register reg = {};
    reg.range.start = reinterpret_cast<uint64_t>(addr);
    reg.range.len = len;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(ufd, UFFDIO_REGISTER, &reg) != 0) return -1;
    // The kernel lists what the range supports; filling is all this code does with it.
    if (!(reg.ioctls & (uint64_t(1) << _UFFDIO_COPY))) {
        uffd_unregister(ufd, addr, len);
        zelkor::set_errno(EOPNOTSUPP);
        return -1;
    }
    return 0;
}

int uffd_unregister(int ufd, void* addr, uint64_t len) {
    struct uffdio_range range = {reinterpret_cast<uint64_t>(addr), len};
    return ioctl(ufd, UFFDIO_UNREGISTER, &range);
}

int uffd_read_faults(int ufd, UserFault* faults, int max, bool* eof) {
    constexpr int BATCH = 16;
    uffd_msg msgs[BATCH];
    *eof = false;
    ssize_t n;
    do {
        n = ::read(ufd, msgs, sizeof(uffd_msg) * size_t(std::min(max, BATCH)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n == 0) {
        *eof = true;
        errno = EPIPE;
        return -1;
    }
    // The kernel hands out whole messages only.
    int got = 0;
    for (ssize_t i = 0; i < n / ssize_t(sizeof(uffd_msg)); i++) {
        if (msgs[i].event == UFFD_EVENT_PAGEFAULT) faults[got++].address = msgs[i].arg.pagefault.address;
    }
    return got;
}

int uffd_fill(int ufd, uint64_t dst, const void* src, uint64_t len, FillResult* out) {
    auto from = reinterpret_cast<uint64_t>(src);
    int changing = 0;
    *out = {};
    while (len > 0) {
        struct uffdio_copy c = {};
        c.dst = dst;
        c.src = from;
        c.len = len;
        c.mode = 0;  // wake the threads waiting in the range
        if (ioctl(ufd, UFFDIO_COPY, &c) == 0) {
            out->copy = c.copy;
            return 0;
        }
        int e = errno;
        out->copy = c.copy;
        // A fill that stopped part-way (another fill got to a page first, or the address space
        // changed) reports the bytes it placed and EAGAIN; those pages are awake already.
        uint64_t done = c.copy > 0 ? std::min(uint64_t(c.copy), len) : 0;
        if (done == 0 && e == EEXIST) done = present_pages(dst, len) * PAGE;
        if (done > 0) {
            dst += done;
            from += done;
            len -= done;
            changing = 0;
            continue;
        }
        if (e == EAGAIN && ++changing < CHANGING_TRIES) {
            sched_yield();
            continue;
        }
        out->err = e;
        errno = e;
        return -1;
    }
    return 0;
}

int uffd_release(int ufd, uint64_t dst, uint64_t len) {
    const uint64_t end = dst + len;
    while (dst < end) {
        struct uffdio_zeropage z = {};
        z.range.start = dst;
        z.range.len = end - dst;
        z.mode = 0;  // wake the threads waiting in the range
        if (ioctl(ufd, UFFDIO_ZEROPAGE, &z) == 0) return 0;
        // Stopped at a page that is there already (or part-way): go on after it.
        uint64_t done = z.zeropage > 0 ? uint64_t(z.zeropage) : 0;
        if (done == 0 && errno == EEXIST) done = present_pages(dst, end - dst) * PAGE;
        if (done == 0) break;
        dst += done;
    }
    if (dst >= end) return 0;
    struct uffdio_range r = {dst, end - dst};
    return ioctl(ufd, UFFDIO_WAKE, &r);
}

}  // namespace objects_detail
