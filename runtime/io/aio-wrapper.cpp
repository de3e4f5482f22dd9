#include "runtime/io/aio-wrapper.h"

#include <aio.h>
#include <errno.h>
#include <fcntl.h>
#include <libaio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "runtime/common/ylog.h"
#include "runtime/io/no-steal.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

static_assert(sizeof(struct iocb) == 64, "the kernel's iocb is 64 bytes");
static_assert(sizeof(struct io_event) == 32, "the kernel's io_event is 32 bytes");

namespace zelkor {

namespace {

constexpr int MAX_DEPTH = 2048;

struct LibaioRequest {
    struct iocb cb;
    thread* coroutine;
    int64_t result;
    bool done;  // result holds the completion
};

// One per OS thread at most. Owned by the OS thread; its vCPU's coroutines share it without locks.
struct LibaioContext {
    int evfd = -1;
    int state = 0;  // collector: 0 stopped, 1 reaping, 2 waiting on the eventfd, -1 stop requested
    int depth = 0;
    io_context_t ioctx = nullptr;
    thread* collector = nullptr;
    int inflight = 0;  // requests submitted and not yet reaped
    wait_queue submit_waiters;
};

class AioResetHandle final : public ResetHandle {
public:
    int reset() override;
};

thread_local LibaioContext* t_ctx = nullptr;
thread_local AioResetHandle* t_reset = nullptr;

// Runs op() until ok(result) holds or errno reads ECANCELED, at most 8 times; EINTR is retried
// without being counted; other failures back off 10, 20, 40 ... 640 ms.
template <typename Op, typename Ok>
long have_n_try(Op op, Ok ok, const char* name) {
    long r = -1;
    for (int n = 0; n < 8;) {
        r = op();
        if (ok(r)) return r;
        int e = get_errno();
        if (e == ECANCELED) return r;
        if (e == EINTR) continue;
        LOG_WARN("failed to do ", name, "() for the ", n, "-th time ", "[ret=", r, "] ", ERRNO(e));
        if (thread_usleep_for(uint64_t(10000) << n) < 0 && get_errno() == ECANCELED) {
            set_errno(ECANCELED);
            return r;
        }
        set_errno(e);
        n++;
    }
    return r;
}

void* libaio_collector(void* arg) {
    auto* ctx = static_cast<LibaioContext*>(arg);
    struct io_event events[MAX_DEPTH];
    while (ctx->state == 1) {
        ctx->state = 2;
        long w = have_n_try(
            [&] { return long(current_vcpu()->master->wait_for_fd(ctx->evfd, EVENT_READ, DEADLINE_NEVER)); },
            [](long r) { return r >= 0; }, "wait_for_fd_readable");
        if (w >= 0) {
            uint64_t counter;
            have_n_try([&] { return long(::read(ctx->evfd, &counter, sizeof(counter))); },
                       [](long r) { return r == 8; }, "::read");
        }
        if (ctx->state == -1) break;
        ctx->state = 1;
        for (;;) {
            struct timespec zero = {0, 0};
            long n = have_n_try(
                [&] {
                    int r = io_getevents(ctx->ioctx, 0, ctx->depth, events, &zero);
                    if (r < 0) set_errno(-r);
                    return long(r);
                },
                [](long r) { return r >= 0; }, "my_io_getevents");
            if (n <= 0) break;
            for (long i = 0; i < n; i++) {
                auto* req = static_cast<LibaioRequest*>(events[i].data);
                req->result = int64_t(long(events[i].res));
                req->done = true;
                ctx->inflight--;
                thread_wake_sleep(req->coroutine, ENXIO);
            }
            if (n < ctx->depth) break;
            thread_yield();
        }
        ctx->submit_waiters.wake_all();
    }
    ctx->state = 0;
    return nullptr;
}

LibaioContext* context_or_fail() {
    LibaioContext* ctx = t_ctx;
    if (!ctx) LOG_ERROR_RETURN(ENOSYS, nullptr, "libaio is not initialized on this thread");
    return ctx;
}

ssize_t submit_and_wait(LibaioRequest& req) {
    LibaioContext* ctx = context_or_fail();
    if (!ctx) return -1;
    thread* self = current_thread();
    req.coroutine = self;
    req.done = false;
    req.result = -1;
    io_set_eventfd(&req.cb, ctx->evfd);
    req.cb.data = &req;
    struct iocb* list[1] = {&req.cb};
    for (;;) {
        int r = io_submit(ctx->ioctx, 1, list);
        if (r == 1) break;
        if (r == 0 || r == -EINTR) continue;
        if (r == -EAGAIN) {
            // The context is full: the collector wakes us after its next reaping pass. An
            // interruption here is safe, nothing names our frame yet.
            if (ctx->submit_waiters.wait(DEADLINE_NEVER) < 0) return -1;
            continue;
        }
        LOG_ERROR_RETURN(-r, -1, "failed to io_submit() ", ERRNO(-r));
    }
    ctx->inflight++;
    set_no_steal(self, true);
    int interrupted = 0;
    while (!req.done) {
        int r = thread_usleep(DEADLINE_NEVER);
        int e = get_errno();
        if (req.done) break;
        if (r == 0 || e == ENXIO || interrupted) continue;
        interrupted = e;
        // The kernel keeps the request (and its pointer to this frame) until it completes or is
        // cancelled; either way its event is reaped by the collector, which we wait for.
        struct io_event ev;
        int c = io_cancel(ctx->ioctx, &req.cb, &ev);
        if (c == 0) {
            // Older kernels hand the cancelled event back here instead of through the ring.
            req.result = int64_t(long(ev.res));
            req.done = true;
            ctx->inflight--;
        }
    }
    set_no_steal(self, false);
    if (interrupted) {
        LOG_ERROR("libaio interrupted ", ERRNO(interrupted));
        set_errno(interrupted);
        return -1;
    }
    if (req.result < 0) LOG_ERROR_RETURN(int(-req.result), -1, "libaio result error ", ERRNO(int(-req.result)));
    return ssize_t(req.result);
}

int AioResetHandle::reset() {
    LibaioContext* ctx = t_ctx;
    if (!ctx) return 0;
    LOG_INFO("reset libaio by reset handle");
    if (ctx->evfd >= 0) close(ctx->evfd);
    ctx->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ctx->evfd < 0) {
        LOG_ERROR("failed to create eventfd ", ERRNO());
        exit(-1);
    }
    // The inherited context is the parent's; the child gets one of its own.
    io_destroy(ctx->ioctx);
    ctx->ioctx = nullptr;
    int r = io_setup(ctx->depth, &ctx->ioctx);
    if (r < 0) {
        LOG_ERROR("failed to create aio context by io_setup() ", "[ret=", r, "] ", ERRNO(-r));
        exit(-1);
    }
    // Requests of the parent never complete here.
    ctx->inflight = 0;
    if (ctx->collector) thread_interrupt(ctx->collector, ECANCELED);
    return 0;
}

}  // namespace

int libaio_wrapper_init(int depth) {
    if (t_ctx) return 0;
    if (depth < 1) LOG_ERROR_RETURN(EINVAL, -1, "iodepth should be greater than 0");
    vcpu* v = current_vcpu();
    if (!v) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    // The collector waits for its eventfd in the master engine; the placeholder engine cannot.
    if (is_null_event_engine()) LOG_ERROR_RETURN(ENOSYS, -1, "libaio needs an event engine on this vCPU");
    auto* ctx = new LibaioContext();
    ctx->depth = depth < MAX_DEPTH ? depth : MAX_DEPTH;
    ctx->evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ctx->evfd < 0) {
        int e = errno;
        delete ctx;
        LOG_ERROR_RETURN(e, -1, "failed to create eventfd ", ERRNO(e));
    }
    int r = io_setup(ctx->depth, &ctx->ioctx);
    if (r < 0) {
        close(ctx->evfd);
        delete ctx;
        LOG_ERROR_RETURN(-r, -1, "failed to create aio context by io_setup() ", "[ret=", r, "] ", ERRNO(-r));
    }
    ctx->state = 1;
    ctx->collector = thread_create(libaio_collector, ctx, 0, 0, JOINABLE);
    if (!ctx->collector) {
        int e = get_errno();
        io_destroy(ctx->ioctx);
        close(ctx->evfd);
        delete ctx;
        LOG_ERROR_RETURN(e, -1, "failed to start the libaio collector ", ERRNO(e));
    }
    t_ctx = ctx;
    if (!t_reset) t_reset = new AioResetHandle();
    LOG_DEBUG("libaio initialized");
    return 0;
}

int libaio_wrapper_fini() {
    LibaioContext* ctx = t_ctx;
    if (!ctx) return 0;
    // Requests in flight name their issuers' frames; they are reaped before the collector goes.
    while (ctx->inflight > 0) thread_usleep_for(1000);
    ctx->state = -1;
    if (ctx->collector) {
        thread_interrupt(ctx->collector, ECANCELED);
        thread_join(ctx->collector);
        ctx->collector = nullptr;
    }
    ctx->submit_waiters.wake_all(ECANCELED);
    io_destroy(ctx->ioctx);
    if (close(ctx->evfd) < 0) LOG_WARN("failed to close the libaio eventfd ", ERRNO());
    delete ctx;
    t_ctx = nullptr;
    delete t_reset;
    t_reset = nullptr;
    LOG_DEBUG("libaio finished");
    return 0;
}

int libaio_service_init(const ZelkorOptions& options) { return libaio_wrapper_init(options.libaio_queue_depth); }

int libaio_wrapper_depth() { return t_ctx ? t_ctx->depth : 0; }

ssize_t libaio_pread(int fd, void* buf, size_t count, off_t offset) {
    LibaioRequest req;
    io_prep_pread(&req.cb, fd, buf, count, offset);
    return submit_and_wait(req);
}

ssize_t libaio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    LibaioRequest req;
    io_prep_pwrite(&req.cb, fd, const_cast<void*>(buf), count, offset);
    return submit_and_wait(req);
}

ssize_t libaio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    LibaioRequest req;
    io_prep_preadv(&req.cb, fd, iov, iovcnt, offset);
    return submit_and_wait(req);
}

ssize_t libaio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    LibaioRequest req;
    io_prep_pwritev(&req.cb, fd, iov, iovcnt, offset);
    return submit_and_wait(req);
}

// ---------------------------------------------------------------------------------------------
// POSIX AIO

namespace {

struct PosixAioRequest {
    struct aiocb cb;
    thread* coroutine;
    ssize_t result;
    int error;
    // 0 in flight, 1 the notification is delivering, 2 the notification touches nothing more.
    std::atomic<int> phase{0};
};

// Runs on the C library's notification thread.
void posix_aio_done(union sigval v) {
    auto* req = static_cast<PosixAioRequest*>(v.sival_ptr);
    req->error = aio_error(&req->cb);
    req->result = aio_return(&req->cb);
    thread* th = req->coroutine;
    req->phase.store(1, std::memory_order_release);
    // Ends the issuer's sleep, or stays pending when the issuer is not asleep: it then never
    // sleeps for this request again (it sees phase 1 or 2) and takes the code back.
    thread_interrupt(th, ENXIO);
    // The last touch: once the issuer sees 2 it may return and its frame is gone.
    req->phase.store(2, std::memory_order_release);
}

ssize_t async_perform(PosixAioRequest& req, int (*issue)(struct aiocb*), int fsync_op = 0) {
    req.coroutine = current_thread();
    if (!req.coroutine) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    req.cb.aio_sigevent.sigev_notify = SIGEV_THREAD;
    req.cb.aio_sigevent.sigev_notify_function = posix_aio_done;
    req.cb.aio_sigevent.sigev_value.sival_ptr = &req;
    int r = issue ? issue(&req.cb) : aio_fsync(fsync_op, &req.cb);
    if (r < 0) return -1;
    set_no_steal(req.coroutine, true);
    int interrupted = 0;
    bool woken = false;  // a sleep returned the notification's code
    for (;;) {
        int phase = req.phase.load(std::memory_order_acquire);
        if (phase == 2) break;
        if (phase == 1) {
            // The notification is between its wake and its last store: a few instructions.
            thread_yield();
            continue;
        }
        int s = thread_usleep(DEADLINE_NEVER);
        int e = get_errno();
        if (s < 0 && e == ENXIO) {
            woken = true;
        } else if (s < 0 && !interrupted) {
            LOG_ERROR("unexpected wakeup! ", ERRNO(e));
            interrupted = e;
            aio_cancel(req.cb.aio_fildes, &req.cb);
        }
    }
    // The notification came while this coroutine was awake (woken by something else, or not yet
    // asleep): its code is pending and would end the next, unrelated sleep.
    if (!woken) thread_take_back_interrupt(ENXIO);
    set_no_steal(req.coroutine, false);
    if (interrupted) {
        set_errno(interrupted);
        return -1;
    }
    if (req.result < 0) {
        set_errno(req.error ? req.error : EIO);
        return -1;
    }
    return req.result;
}

ssize_t posix_rw(int fd, void* buf, size_t count, off_t offset, bool write) {
    PosixAioRequest req;
    memset(&req.cb, 0, sizeof(req.cb));
    req.cb.aio_fildes = fd;
    req.cb.aio_buf = buf;
    req.cb.aio_nbytes = count;
    req.cb.aio_offset = offset;
    return async_perform(req, write ? aio_write : aio_read);
}

int posix_sync(int fd, int op) {
    PosixAioRequest req;
    memset(&req.cb, 0, sizeof(req.cb));
    req.cb.aio_fildes = fd;
    return int(async_perform(req, nullptr, op));
}

ssize_t posix_vec(int fd, const struct iovec* iov, int iovcnt, off_t offset, bool write) {
    ssize_t total = 0;
    for (int i = 0; i < iovcnt; i++) {
        ssize_t n = posix_rw(fd, iov[i].iov_base, iov[i].iov_len, offset + total, write);
        if (n < 0) {
            int e = get_errno();
            LOG_ERROR(write ? "failed to posixaio_pwrite() " : "failed to posixaio_preadv ", ERRNO(e));
            set_errno(e);
            return -1;
        }
        total += n;
        if (size_t(n) < iov[i].iov_len) break;
    }
    return total;
}

}  // namespace

ssize_t posixaio::pread(int fd, void* buf, size_t count, off_t offset) { return posix_rw(fd, buf, count, offset, false); }

ssize_t posixaio::pwrite(int fd, const void* buf, size_t count, off_t offset) {
    return posix_rw(fd, const_cast<void*>(buf), count, offset, true);
}

ssize_t posixaio::preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return posix_vec(fd, iov, iovcnt, offset, false);
}

ssize_t posixaio::pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    return posix_vec(fd, iov, iovcnt, offset, true);
}

int posixaio::fsync(int fd) { return posix_sync(fd, O_SYNC); }

int posixaio::fdatasync(int fd) { return posix_sync(fd, O_DSYNC); }

}  // namespace zelkor
