#include "runtime/io/iouring-wrapper.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "runtime/common/utility.h"
#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-facts.h"
#include "runtime/io/no-steal.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

#if !defined(__x86_64__)
#error "the io_uring engine has been checked on x86-64 only"
#endif

static_assert(sizeof(io_uring_sqe) == 64, "one submission entry is 64 bytes");
static_assert(sizeof(io_uring_cqe) == 16, "one completion entry is 16 bytes (no CQE32 rings here)");
static_assert(sizeof(__kernel_timespec) == 16, "the kernel reads a 64-bit timespec");

namespace zelkor {

// ---------------------------------------------------------------------------------------------
// Kernel facts and the process-wide settings

namespace iouring_facts {
namespace {

const char* uname_release() {
    static char release[sizeof(utsname::release)];
    static std::once_flag once;
    std::call_once(once, [] {
        struct utsname u;
        if (::uname(&u) == 0) memcpy(release, u.release, sizeof(release));
    });
    return release;
}

int real_queue_init(unsigned entries, io_uring* ring, io_uring_params* p) {
    return io_uring_queue_init_params(entries, ring, p);
}

std::mutex g_mu;  // guards g_facts and the decision of g_settings
KernelFacts g_facts = {uname_release, real_queue_init, ::setrlimit};
// Decided once by the first engine; read-only afterwards (acquire pairs with the release below).
std::atomic<bool> g_decided{false};
Settings g_settings;

// The release up to its first '-' compared with `version`; an unreadable release counts as older.
bool at_least(const char* release, std::string_view version) {
    std::string_view r(release ? release : "");
    size_t dash = r.find('-');
    if (dash != std::string_view::npos) r = r.substr(0, dash);
    int cmp;
    if (r.empty() || version_compare(r, version, cmp) < 0) return false;
    return cmp >= 0;
}

Settings decide(const KernelFacts& f) {
    const char* rel = f.release();
    Settings s;
    s.register_files = at_least(rel, "5.5");
    s.coop_taskrun = at_least(rel, "5.19");
    s.defer_taskrun = at_least(rel, "6.1");
    s.submit_wait_by_api = at_least(rel, "5.15");
    return s;
}

}  // namespace

KernelFacts real_facts() { return {uname_release, real_queue_init, ::setrlimit}; }

void set_kernel_facts(const KernelFacts& facts) {
    std::lock_guard<std::mutex> g(g_mu);
    KernelFacts real = real_facts();
    g_facts.release = facts.release ? facts.release : real.release;
    g_facts.queue_init = facts.queue_init ? facts.queue_init : real.queue_init;
    g_facts.set_rlimit = facts.set_rlimit ? facts.set_rlimit : real.set_rlimit;
    g_decided.store(false, std::memory_order_release);
}

Settings current_settings() {
    if (g_decided.load(std::memory_order_acquire)) return g_settings;
    std::lock_guard<std::mutex> g(g_mu);
    return decide(g_facts);
}

// Decides the settings if no engine has yet, and hands back the facts in force.
Settings settle(KernelFacts* facts) {
    std::lock_guard<std::mutex> g(g_mu);
    *facts = g_facts;
    if (!g_decided.load(std::memory_order_relaxed)) {
        g_settings = decide(g_facts);
        if (g_settings.register_files) LOG_INFO("iouring: register_files is enabled");
        g_decided.store(true, std::memory_order_release);
    }
    return g_settings;
}

}  // namespace iouring_facts

namespace {

constexpr unsigned RING_ENTRIES = 16384;

// Relaxed: a statistic, read only for measurements.
std::atomic<uint64_t> g_kernel_entries{0};
int counted_submit(io_uring* ring) {
    g_kernel_entries.fetch_add(1, std::memory_order_relaxed);
    return io_uring_submit(ring);
}
constexpr unsigned MAX_FILE_SLOTS = 10000;
constexpr uint32_t POLL_READ = POLLIN | POLLRDHUP;

uint32_t poll_bits(uint32_t interests) {
    uint32_t m = 0;
    if (interests & EVENT_READ) m |= POLL_READ;
    if (interests & EVENT_WRITE) m |= POLLOUT;
    if (interests & EVENT_ERROR) m |= POLLERR;
    return m;
}

struct IoWaitFrame;

// What a submission entry's user data points to. Lives in the waiting coroutine's frame (an
// operation, its linked timeout, its cancellation) or inside a cascading entry.
struct IoWaitRecord {
    IoWaitFrame* frame;  // null for cascading records
    int32_t result;
    bool done;           // result holds a completion (-1 would read as -EPERM, so a flag)
    bool auxiliary;      // a linked timeout or a cancellation
    bool cascading;
    bool zero_copy;      // a notification completion follows a result flagged "more"
};

// The records of one operation and what is still owed by the kernel. In the waiter's frame.
struct IoWaitFrame {
    thread* coroutine;
    int pending;  // completions that still name this frame
    IoWaitRecord op, timeout, cancel;
};

struct CascadingEntry {
    IoWaitRecord record;  // first: the record's address is the entry's
    CascadingEventEngine::Event event;
    uint32_t poll_mask;
    bool one_shot;
};

uint64_t cascading_key(int fd, uint32_t poll_mask) { return (uint64_t(uint32_t(fd)) << 32) | poll_mask; }

class iouringEngine final : public MasterEventEngine, public CascadingEventEngine, public ResetHandle {
public:
    ~iouringEngine() override;

    int init(const IouringEngineArgs& args);

    int wait_for_fd(int fd, uint32_t interests, Deadline deadline) override;
    int wait_and_fire_events(uint64_t timeout_us) override;
    int cancel_wait() override;
    int reset() override;
    int add_interest(Event e) override;
    int rm_interest(Event e) override;
    ssize_t wait_for_events(void** data, size_t count, Deadline deadline) override;

    // Queues `proto` (and a linked timeout when the deadline is not DEADLINE_NEVER), sleeps until
    // every completion naming this frame is reaped. The non-negative result, or -1 with errno.
    // When the call was interrupted but the operation had succeeded anyway, its result is stored
    // in *late (when given) and the call still fails with the interruption's code.
    int async_io(const io_uring_sqe& proto, Deadline deadline, uint8_t sqe_flags, int* late = nullptr);
    int register_unregister_files(int fd, bool do_register);
    unsigned file_slots() const { return _file_slots; }
    bool is_master() const { return _args.is_master; }

private:
    void fini();
    // Makes room for n adjacent submission entries, flushing the queue to the kernel when it is
    // full. 0, or -1 EBUSY with an ERROR line (nothing was queued).
    int reserve(unsigned n);
    io_uring_sqe* take_sqe();  // after reserve
    int arm_eventfd_poll();
    int submit_wait(__kernel_timespec* ts);
    void reap_master();
    void complete(IoWaitRecord* rec, int res, uint32_t flags);

    IouringEngineArgs _args;                  // immutable after init
    iouring_facts::Settings _settings{};      // immutable after init
    io_uring* _ring = nullptr;                // owned by the vCPU
    int _evfd = -1;
    unsigned _file_slots = 0;
    bool _rearm = false;                      // the eventfd's multishot poll ended
    std::unordered_map<uint64_t, CascadingEntry*> _cascading;
};

iouringEngine::~iouringEngine() {
    LOG_INFO("Finish event engine: iouring ", NAMED{"is_master", _args.is_master});
    fini();
    for (auto& kv : _cascading) delete kv.second;
    _cascading.clear();
}

int iouringEngine::init(const IouringEngineArgs& args) {
    _args = args;
    // A ring rebuilt after fork must not pin its poller to a CPU the child may not own.
    _args.setup_sq_aff = false;
    iouring_facts::KernelFacts facts;
    _settings = iouring_facts::settle(&facts);
    // A completion-polling ring refuses poll requests (EINVAL at completion), so it could neither
    // wait for a descriptor nor be woken through its eventfd: no role of this engine works on it.
    if (args.setup_iopoll) {
        LOG_ERROR_RETURN(EINVAL, -1, "iouring: an IOPOLL ring cannot poll descriptors, so it cannot serve as an event engine");
    }

    if (!iouring_facts::at_least(facts.release(), "5.12")) {
        // Up to 5.11 the rings are charged to locked memory.
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (facts.set_rlimit(RLIMIT_MEMLOCK, &unlimited) < 0) {
            int e = errno;
            LOG_ERROR("iouring: failed to set resource limit. \" \"Use command ",
                      "ulimit -l unlimited`, or change to root ", ERRNO(e));
            set_errno(e);
            return -1;
        }
    }

    _ring = static_cast<io_uring*>(calloc(1, sizeof(io_uring)));
    if (!_ring) LOG_ERROR_RETURN(ENOMEM, -1, "iouring: failed to allocate the ring");
    io_uring_params params;
    memset(&params, 0, sizeof(params));
    if (_settings.coop_taskrun) params.flags |= IORING_SETUP_COOP_TASKRUN;
    // A master ring is only ever entered by its own vCPU's thread, which also waits on it: the
    // kernel may then run completion work in that wait alone (no signalling of the task). Not for
    // a cascading ring (nobody waits in it, its eventfd must fire) or a polled submission queue.
    if (_settings.defer_taskrun && args.is_master && !args.setup_sqpoll) {
        params.flags |= IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    }
    if (args.setup_sqpoll) {
        params.flags |= IORING_SETUP_SQPOLL;
        params.sq_thread_idle = args.sq_thread_idle_ms;
        if (args.setup_sq_aff) {
            params.flags |= IORING_SETUP_SQ_AFF;
            params.sq_thread_cpu = args.sq_thread_cpu;
        }
    }
    for (;;) {
        int r = facts.queue_init(RING_ENTRIES, _ring, &params);
        if (r == 0) break;
        if (r == -EINVAL && (params.flags & IORING_SETUP_DEFER_TASKRUN)) {
            params.flags &= ~uint32_t(IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
            LOG_INFO("io_uring_queue_init failed, removing IORING_SETUP_DEFER_TASKRUN");
            continue;
        }
        if (r == -EINVAL && (params.flags & IORING_SETUP_COOP_TASKRUN)) {
            params.flags &= ~uint32_t(IORING_SETUP_COOP_TASKRUN);
            LOG_INFO("io_uring_queue_init failed, removing IORING_SETUP_COOP_TASKRUN");
            continue;
        }
        free(_ring);
        _ring = nullptr;
        LOG_ERROR_RETURN(-r, -1, "iouring: failed to init queue: ", ERRNO(-r));
    }

    constexpr uint32_t required = IORING_FEAT_NODROP | IORING_FEAT_RW_CUR_POS | IORING_FEAT_CUR_PERSONALITY |
                                  IORING_FEAT_FAST_POLL | IORING_FEAT_EXT_ARG;
    if ((params.features & required) != required) {
        fini();
        LOG_ERROR_RETURN(ENOSYS, -1, "iouring: required feature not supported");
    }

    io_uring_probe* probe = io_uring_get_probe_ring(_ring);
    if (!probe) {
        fini();
        LOG_ERROR_RETURN(ENOSYS, -1, "iouring: failed to get probe");
    }
    bool ops_ok = probe->last_op > 30 && io_uring_opcode_supported(probe, IORING_OP_PROVIDE_BUFFERS) &&
                  io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
    io_uring_free_probe(probe);
    if (!ops_ok) {
        fini();
        LOG_ERROR_RETURN(ENOSYS, -1, "iouring: some opcodes are not supported");
    }

    int r = io_uring_register_ring_fd(_ring);
    if (r < 0 && r != -EINVAL) {
        fini();
        LOG_ERROR_RETURN(EINVAL, -1, "iouring: unable to register ring fd ", "[ret=", r, "]");
    }

    if (_settings.register_files) {
        // The kernel refuses more slots than the descriptor limit allows (EMFILE).
        struct rlimit nofile;
        unsigned slots = MAX_FILE_SLOTS;
        if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < slots) slots = unsigned(nofile.rlim_cur);
        int* fds = static_cast<int*>(malloc(sizeof(int) * (slots ? slots : 1)));
        if (!fds) {
            fini();
            LOG_ERROR_RETURN(ENOMEM, -1, "iouring: unable to register files, ", ERRNO(ENOMEM));
        }
        memset(fds, 0xff, sizeof(int) * slots);
        r = slots ? io_uring_register_files(_ring, fds, slots) : 0;
        free(fds);
        if (r != 0) {
            fini();
            LOG_ERROR_RETURN(-r, -1, "iouring: unable to register files, ", ERRNO(-r));
        }
        _file_slots = slots;
    }

    _evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_evfd < 0) {
        int e = errno;
        _evfd = -1;
        fini();
        LOG_ERROR_RETURN(e, -1, "iouring: failed to create eventfd ", ERRNO(e));
    }

    if (_args.is_master) {
        if (arm_eventfd_poll() < 0) {
            ErrnoSaver keep;
            fini();
            return -1;
        }
        r = counted_submit(_ring);
        if (r <= 0) {
            int e = r < 0 ? -r : get_errno();
            fini();
            LOG_ERROR_RETURN(e, -1, "iouring: fail to submit multishot poll, ", ERRNO(e));
        }
    } else if (io_uring_register_eventfd(_ring, _evfd) != 0) {
        int e = get_errno();
        fini();
        LOG_ERROR_RETURN(e, -1, "iouring: failed to register cascading event fd ", ERRNO(e));
    }
    return 0;
}

void iouringEngine::fini() {
    if (_evfd >= 0) {
        if (!_args.is_master && _ring && io_uring_unregister_eventfd(_ring) != 0) {
            LOG_ERROR("iouring: failed to unregister cascading event fd ", ERRNO());
        }
        if (close(_evfd) < 0) LOG_WARN("iouring: failed to close eventfd ", ERRNO());
        _evfd = -1;
    }
    if (_ring) {
        io_uring_queue_exit(_ring);
        free(_ring);
        _ring = nullptr;
    }
    _file_slots = 0;
    _rearm = false;
}

int iouringEngine::reset() {
    // The inherited ring is the parent's: drop it, never submit to it.
    fini();
    for (auto& kv : _cascading) delete kv.second;
    _cascading.clear();
    return init(_args);
}

int iouringEngine::reserve(unsigned n) {
    if (!_ring) LOG_ERROR_RETURN(EBUSY, -1, "iouring: submission queue is full");
    if (io_uring_sq_space_left(_ring) >= n) return 0;
    // Hand the queued entries to the kernel now; they name frames that are still waiting, so
    // nothing is lost, and the room is then ours.
    int r = counted_submit(_ring);
    if (r >= 0 && io_uring_sq_space_left(_ring) >= n) return 0;
    LOG_ERROR_RETURN(EBUSY, -1, "iouring: submission queue is full");
}

io_uring_sqe* iouringEngine::take_sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(_ring);
    memset(sqe, 0, sizeof(*sqe));
    return sqe;
}

int iouringEngine::arm_eventfd_poll() {
    if (reserve(1) < 0) return -1;
    io_uring_sqe* sqe = take_sqe();
    io_uring_prep_poll_multishot(sqe, _evfd, POLL_READ);
    io_uring_sqe_set_data(sqe, this);
    _rearm = false;
    return 0;
}

int iouringEngine::async_io(const io_uring_sqe& proto, Deadline deadline, uint8_t sqe_flags, int* late) {
    thread* self = current_thread();
    IoWaitFrame f;
    memset(&f, 0, sizeof(f));
    f.coroutine = self;
    f.op.frame = f.timeout.frame = f.cancel.frame = &f;
    f.timeout.auxiliary = f.cancel.auxiliary = true;
    f.op.zero_copy = proto.opcode == IORING_OP_SEND_ZC || proto.opcode == IORING_OP_SENDMSG_ZC;

    __kernel_timespec ts = {0, 0};
    uint64_t now = now_us();
    // A deadline further away than the largest signed distance means none.
    bool with_timeout = deadline <= now || deadline - now <= 0x7ffffffffffffffeULL;
    if (with_timeout && deadline > now) {
        uint64_t left = deadline - now;
        ts.tv_sec = int64_t(left / 1000000);
        ts.tv_nsec = int64_t((left % 1000000) * 1000);
    }

    // Both entries are reserved before either names this frame: the link must stay adjacent, and
    // a failure here leaves nothing in the ring that could later write into a dead frame.
    if (reserve(with_timeout ? 2 : 1) < 0) return -1;
    io_uring_sqe* sqe = io_uring_get_sqe(_ring);
    *sqe = proto;
    sqe->flags |= sqe_flags;
    io_uring_sqe_set_data(sqe, &f.op);
    f.pending = f.op.zero_copy ? 2 : 1;
    if (with_timeout) {
        sqe->flags |= IOSQE_IO_LINK;
        io_uring_sqe* t = take_sqe();
        io_uring_prep_link_timeout(t, &ts, 0);
        io_uring_sqe_set_data(t, &f.timeout);
        f.pending++;
    }

    set_no_steal(self, true);
    int interrupted = 0;
    bool cancel_queued = false;
    while (f.pending > 0) {
        // Until a cancellation is queued an interrupted waiter retries every millisecond to get
        // an entry for it; otherwise the reaper's wake is all it needs.
        Deadline d = (interrupted && !cancel_queued) ? deadline_after(1000) : DEADLINE_NEVER;
        int r = thread_usleep(d);
        int e = get_errno();
        if (f.pending == 0) break;
        if (r == 0 || e == ENXIO) {
            if (!interrupted || cancel_queued) continue;
        } else if (!interrupted) {
            interrupted = e;
        }
        if (!cancel_queued && reserve(1) == 0) {
            io_uring_sqe* c = take_sqe();
            io_uring_prep_cancel(c, &f.op, 0);
            io_uring_sqe_set_data(c, &f.cancel);
            f.pending++;
            cancel_queued = true;
        }
    }
    set_no_steal(self, false);

    if (interrupted) {
        if (f.op.result >= 0 && late) *late = f.op.result;
        set_errno(interrupted);
        return -1;
    }
    int res = f.op.result;
    if (res >= 0) return res;
    if (res == -ECANCELED && with_timeout) res = -ETIMEDOUT;
    set_errno(-res);
    return -1;
}

void iouringEngine::complete(IoWaitRecord* rec, int res, uint32_t flags) {
    IoWaitFrame* f = rec->frame;
    if (flags & IORING_CQE_F_NOTIF) {
        if (res != 0) LOG_WARN("iouring: send_zc fall back to copying");
    } else {
        rec->result = res;
        rec->done = true;
        // A zero-copy send that failed (no "more" flag) gets no notification.
        if (rec->zero_copy && !(flags & IORING_CQE_F_MORE)) f->pending--;
    }
    if (--f->pending == 0) thread_wake_sleep(f->coroutine, ENXIO);
}

void iouringEngine::reap_master() {
    unsigned head, seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(_ring, head, cqe) {
        seen++;
        void* ud = io_uring_cqe_get_data(cqe);
        if (!ud) continue;
        if (ud == this) {
            eventfd_t drained;
            eventfd_read(_evfd, &drained);
            if (!(cqe->flags & IORING_CQE_F_MORE)) _rearm = true;
            continue;
        }
        auto* rec = static_cast<IoWaitRecord*>(ud);
        if (rec->cascading) continue;  // never queued on a master ring
        complete(rec, cqe->res, cqe->flags);
    }
    io_uring_cq_advance(_ring, seen);
}

int iouringEngine::submit_wait(__kernel_timespec* ts) {
    g_kernel_entries.fetch_add(1, std::memory_order_relaxed);
    if (_settings.submit_wait_by_api) {
        io_uring_cqe* cqe;
        int r = io_uring_submit_and_wait_timeout(_ring, &cqe, 1, ts, nullptr);
        if (r >= 0 || r == -ETIME || r == -EINTR) return 0;
        LOG_ERROR_RETURN(-r, -1, "iouring: failed to submit io ", ERRNO(-r));
    }
    if (io_uring_sq_space_left(_ring) < 1) LOG_ERROR_RETURN(EBUSY, -1, "iouring: submission queue is full");
    io_uring_sqe* sqe = take_sqe();
    io_uring_prep_timeout(sqe, ts, 1, 0);
    io_uring_sqe_set_data(sqe, nullptr);
    int r = io_uring_submit_and_wait(_ring, 1);
    if (r > 0 || r == -EINTR) return 0;
    LOG_ERROR_RETURN(r < 0 ? -r : EIO, -1, "iouring: failed to submit io ", ERRNO(r < 0 ? -r : EIO));
}

int iouringEngine::wait_and_fire_events(uint64_t timeout_us) {
    if (!_ring) return -1;
    if (_rearm && _args.is_master) arm_eventfd_poll();
    if (timeout_us == 0 && io_uring_sq_ready(_ring) == 0 && io_uring_cq_ready(_ring) > 0) {
        // A busy vCPU's poll with work already in the completion ring needs no kernel entry.
        reap_master();
        return 0;
    }
    __kernel_timespec ts;
    if (int64_t(timeout_us) < 0) {
        ts = {9223372036854, 775807000};
    } else {
        ts.tv_sec = int64_t(timeout_us / 1000000);
        ts.tv_nsec = int64_t((timeout_us % 1000000) * 1000);
    }
    if (submit_wait(&ts) < 0) return -1;
    reap_master();
    return 0;
}

int iouringEngine::cancel_wait() {
    if (eventfd_write(_evfd, 1) < 0) LOG_ERRNO_RETURN(-1, "iouring: write eventfd failed ", ERRNO());
    return 0;
}

int iouringEngine::wait_for_fd(int fd, uint32_t interests, Deadline deadline) {
    if (interests == 0) return 0;
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    io_uring_sqe proto;
    memset(&proto, 0, sizeof(proto));
    io_uring_prep_poll_add(&proto, fd, poll_bits(interests));
    int r = async_io(proto, deadline, 0);
    if (r < 0) return -1;
    if (r & POLLNVAL) LOG_ERROR_RETURN(EINVAL, -1, "iouring: poll invalid argument");
    return 0;
}

int iouringEngine::register_unregister_files(int fd, bool do_register) {
    if (!_settings.register_files) LOG_ERROR_RETURN(EINVAL, -1, "iouring: register_files not enabled");
    if (fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "iouring: invalid fd to register/unregister");
    if (unsigned(fd) >= _file_slots) {
        LOG_WARN("iouring: register fd exceeds max num, ignore ...", NAMED{"fd", uint64_t(fd)});
        return 0;
    }
    LOG_DEBUG(do_register ? "register " : "unregister ", NAMED{"fd", uint64_t(fd)});
    int value = do_register ? fd : -1;
    int r = io_uring_register_files_update(_ring, unsigned(fd), &value, 1);
    if (r < 0) LOG_ERROR_RETURN(-r, -1, "iouring: register_files_update failed, ", NAMED{"fd", uint64_t(fd)}, ' ', ERRNO(-r));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Cascading role

int iouringEngine::add_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    uint32_t mask = poll_bits(e.interests);
    uint64_t key = cascading_key(e.fd, mask);
    if (_cascading.count(key)) LOG_ERROR_RETURN(EEXIST, -1, "iouring: event has already been added");
    if (reserve(1) < 0) return -1;
    auto* entry = new CascadingEntry{};
    entry->record.cascading = true;
    entry->record.result = -1;
    entry->event = e;
    entry->poll_mask = mask;
    entry->one_shot = e.interests & ONE_SHOT;
    io_uring_sqe* sqe = take_sqe();
    if (entry->one_shot) io_uring_prep_poll_add(sqe, e.fd, mask);
    else io_uring_prep_poll_multishot(sqe, e.fd, mask);
    io_uring_sqe_set_data(sqe, &entry->record);
    _cascading.emplace(key, entry);
    int r = counted_submit(_ring);
    if (r < 0) {
        // The entry stays queued in the ring, so the map keeps it until its completion.
        LOG_ERROR_RETURN(-r, -1, "iouring: fail to submit when adding interest, ", ERRNO(-r));
    }
    return 0;
}

int iouringEngine::rm_interest(Event e) {
    auto it = _cascading.find(cascading_key(e.fd, poll_bits(e.interests)));
    if (it == _cascading.end()) LOG_ERROR_RETURN(ENOENT, -1, "iouring: event is either non-existent or one-shot finished");
    if (reserve(1) < 0) return -1;
    io_uring_sqe* sqe = take_sqe();
    io_uring_prep_poll_remove(sqe, reinterpret_cast<uint64_t>(&it->second->record));
    io_uring_sqe_set_data(sqe, nullptr);
    int r = counted_submit(_ring);
    if (r < 0) LOG_ERROR_RETURN(-r, -1, "iouring: fail to submit when removing interest, ", ERRNO(-r));
    return 0;
}

ssize_t iouringEngine::wait_for_events(void** data, size_t count, Deadline deadline) {
    if (count == 0) return 0;
    // Completions left over from the last call (beyond its capacity) did not signal the eventfd
    // again: deliver them without waiting.
    if (io_uring_cq_ready(_ring) == 0) {
        vcpu* v = current_vcpu();
        if (!v) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
        if (v->master->wait_for_fd(_evfd, EVENT_READ, deadline) < 0) return get_errno() == ETIMEDOUT ? 0 : -1;
    }
    eventfd_t drained;
    eventfd_read(_evfd, &drained);

    size_t n = 0;
    unsigned head, seen = 0;
    io_uring_cqe* cqe;
    ssize_t failed = 0;
    io_uring_for_each_cqe(_ring, head, cqe) {
        if (n == count) break;
        auto* rec = static_cast<IoWaitRecord*>(io_uring_cqe_get_data(cqe));
        if (!rec) {
            seen++;
            continue;
        }
        bool bad_poll = (cqe->res > 0 && (cqe->res & POLLERR) && (cqe->flags & IORING_CQE_F_MORE));
        if (bad_poll || !rec->cascading) {
            // A bad completion is consumed with its error; what was gathered before it is
            // delivered first, so it is reported by the next call.
            if (n > 0) break;
            seen++;
            if (bad_poll) LOG_ERROR("iouring: multi-shot poll got POLLERR");
            else LOG_ERROR("iouring: cascading engine only needs to handle event. Must be a bug...");
            set_errno(EIO);
            failed = -1;
            break;
        }
        seen++;
        auto* entry = reinterpret_cast<CascadingEntry*>(rec);
        rec->result = cqe->res;
        uint64_t key = cascading_key(entry->event.fd, entry->poll_mask);
        if (cqe->res == -ECANCELED) {
            _cascading.erase(key);
            delete entry;
            continue;
        }
        if (cqe->res < 0) {
            LOG_WARN("iouring: poll of fd ", entry->event.fd, " ended ", ERRNO(-cqe->res));
            _cascading.erase(key);
            delete entry;
            continue;
        }
        data[n++] = entry->event.data;
        if (entry->one_shot) {
            _cascading.erase(key);
            delete entry;
        } else if (!(cqe->flags & IORING_CQE_F_MORE) && reserve(1) == 0) {
            // The kernel ended the multishot poll (e.g. its completion queue overflowed): arm it
            // again so that a persistent interest stays persistent.
            io_uring_sqe* sqe = take_sqe();
            io_uring_prep_poll_multishot(sqe, entry->event.fd, entry->poll_mask);
            io_uring_sqe_set_data(sqe, &entry->record);
        }
    }
    io_uring_cq_advance(_ring, seen);
    if (io_uring_sq_ready(_ring)) counted_submit(_ring);
    return failed < 0 ? -1 : ssize_t(n);
}

iouringEngine* build(const IouringEngineArgs& args, bool master) {
    LOG_INFO("Init event engine: iouring ", NAMED{"is_master", master}, NAMED{"setup_sqpoll", args.setup_sqpoll},
             NAMED{"setup_sq_aff", args.setup_sq_aff}, NAMED{"sq_thread_cpu", uint64_t(args.sq_thread_cpu)});
    IouringEngineArgs a = args;
    a.is_master = master;
    auto* e = new iouringEngine();
    if (e->init(a) < 0) {
        ErrnoSaver keep;
        delete e;
        return nullptr;
    }
    return e;
}

// The io_uring master engine of the calling coroutine's vCPU, or null with ENOSYS.
iouringEngine* current_engine() {
    vcpu* v = current_vcpu();
    auto* e = v ? dynamic_cast<iouringEngine*>(v->master) : nullptr;
    if (!e || !e->is_master()) LOG_ERROR_RETURN(ENOSYS, nullptr, "iouring: the vCPU's master engine is not io_uring");
    return e;
}

io_uring_sqe blank_sqe() {
    io_uring_sqe s;
    memset(&s, 0, sizeof(s));
    return s;
}

uint8_t sqe_flags_of(uint64_t flags) { return uint8_t(flags >> 32); }

int run(const io_uring_sqe& s, Deadline d, uint8_t sqe_flags) {
    iouringEngine* e = current_engine();
    return e ? e->async_io(s, d, sqe_flags) : -1;
}

// An operation whose result is a new descriptor: one that an interrupted call produced anyway is
// closed, so that the interruption leaks nothing.
int run_fd_result(const io_uring_sqe& s, Deadline d) {
    iouringEngine* e = current_engine();
    if (!e) return -1;
    int late = -1;
    int r = e->async_io(s, d, 0, &late);
    if (r < 0 && late >= 0) {
        ErrnoSaver keep;
        ::close(late);
    }
    return r;
}

}  // namespace

MasterEventEngine* new_iouring_event_engine(const IouringEngineArgs& args) { return build(args, true); }

CascadingEventEngine* new_iouring_cascading_engine(const IouringEngineArgs& args) { return build(args, false); }

ssize_t iouring_pread(int fd, void* buf, size_t count, off_t offset, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_read(&s, fd, buf, unsigned(count), uint64_t(offset));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_pwrite(int fd, const void* buf, size_t count, off_t offset, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_write(&s, fd, buf, unsigned(count), uint64_t(offset));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_readv(&s, fd, iov, unsigned(iovcnt), uint64_t(offset));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_writev(&s, fd, iov, unsigned(iovcnt), uint64_t(offset));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_send(int fd, const void* buf, size_t len, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_send(&s, fd, buf, len, int(uint32_t(flags)));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_send_zc(int fd, const void* buf, size_t len, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_send_zc(&s, fd, buf, len, int(uint32_t(flags)), 0);
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_sendmsg(int fd, const struct msghdr* msg, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_sendmsg(&s, fd, msg, unsigned(uint32_t(flags)));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_sendmsg_zc(int fd, const struct msghdr* msg, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_sendmsg_zc(&s, fd, msg, unsigned(uint32_t(flags)));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_recv(int fd, void* buf, size_t len, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_recv(&s, fd, buf, len, int(uint32_t(flags)));
    return run(s, deadline, sqe_flags_of(flags));
}

ssize_t iouring_recvmsg(int fd, struct msghdr* msg, uint64_t flags, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_recvmsg(&s, fd, msg, unsigned(uint32_t(flags)));
    return run(s, deadline, sqe_flags_of(flags));
}

int iouring_connect(int fd, const struct sockaddr* addr, socklen_t addrlen, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_connect(&s, fd, addr, addrlen);
    return run(s, deadline, 0);
}

int iouring_accept(int fd, struct sockaddr* addr, socklen_t* addrlen, Deadline deadline) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_accept(&s, fd, addr, addrlen, SOCK_CLOEXEC);
    return run_fd_result(s, deadline);
}

int iouring_fsync(int fd) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_fsync(&s, fd, 0);
    return run(s, DEADLINE_NEVER, 0);
}

int iouring_fdatasync(int fd) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_fsync(&s, fd, IORING_FSYNC_DATASYNC);
    return run(s, DEADLINE_NEVER, 0);
}

int iouring_open(const char* path, int flags, mode_t mode) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_openat(&s, AT_FDCWD, path, flags, mode);
    return run_fd_result(s, DEADLINE_NEVER);
}

int iouring_mkdir(const char* path, mode_t mode) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_mkdirat(&s, AT_FDCWD, path, mode);
    return run(s, DEADLINE_NEVER, 0);
}

int iouring_close(int fd) {
    io_uring_sqe s = blank_sqe();
    io_uring_prep_close(&s, fd);
    return run(s, DEADLINE_NEVER, 0);
}

uint64_t iouring_kernel_entries() { return g_kernel_entries.load(std::memory_order_relaxed); }

bool iouring_register_files_enabled() { return iouring_facts::current_settings().register_files; }

int iouring_register_files(int fd) {
    iouringEngine* e = current_engine();
    return e ? e->register_unregister_files(fd, true) : -1;
}

int iouring_unregister_files(int fd) {
    iouringEngine* e = current_engine();
    return e ? e->register_unregister_files(fd, false) : -1;
}

unsigned iouring_file_slots() {
    vcpu* v = current_vcpu();
    auto* e = v ? dynamic_cast<iouringEngine*>(v->master) : nullptr;
    return e && e->is_master() ? e->file_slots() : 0;
}

}  // namespace zelkor
