#include "runtime/io/epoll.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string_view>
#include <vector>

#include "runtime/common/ylog.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"

namespace zelkor {

namespace {

constexpr uint32_t INTEREST_BITS = EVENT_READ | EVENT_WRITE | EVENT_ERROR | ONE_SHOT;
constexpr uint32_t EPOLL_READ_FIRES = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
constexpr uint32_t EPOLL_WRITE_FIRES = EPOLLOUT | EPOLLERR | EPOLLHUP;
constexpr int BATCH = 16;

static_assert(sizeof(epoll_event) == 12, "the kernel's x86-64 epoll_event is packed");

uint32_t epoll_mask(uint32_t interests) {
    uint32_t m = 0;
    if (interests & EVENT_READ) m |= EPOLLIN | EPOLLRDHUP;
    if (interests & EVENT_WRITE) m |= EPOLLOUT;
    if (interests & EVENT_ERROR) m |= EPOLLERR;
    if (interests & ONE_SHOT) m |= EPOLLONESHOT;
    return m;
}

// Set once epoll_pwait2 turned out missing (an older kernel, or a filter that refuses it).
std::atomic<bool> g_epoll_pwait2_missing{false};

struct InterestEntry {
    uint32_t interests;
    void* read_data;
    void* write_data;
    void* error_data;
};

}  // namespace

int epoll_wait_us(int epfd, epoll_event* events, int max_events, uint64_t timeout_us) {
    if (timeout_us == 0) return epoll_wait(epfd, events, max_events, 0);
    constexpr uint64_t MAX_US = uint64_t(INT32_MAX) * 1000;
    if (timeout_us > MAX_US) timeout_us = MAX_US;
    // Relaxed: a stale value only costs one more refused call.
    if (!g_epoll_pwait2_missing.load(std::memory_order_relaxed)) {
        struct timespec ts = {time_t(timeout_us / 1000000), long(timeout_us % 1000000) * 1000};
        int n = epoll_pwait2(epfd, events, max_events, &ts, nullptr);
        if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
        // Linux before 5.11 has no epoll_pwait2 (ENOSYS); a system-call filter that predates it
        // refuses it with EPERM, which epoll_wait itself never returns.
        int e = errno;
        if (!g_epoll_pwait2_missing.exchange(true, std::memory_order_relaxed)) {
            LOG_INFO("epoll_pwait2 is not available, epoll waits are rounded up to whole milliseconds ", ERRNO(e));
        }
    }
    return epoll_wait(epfd, events, max_events, int((timeout_us + 999) / 1000));
}

class EventEngineEPoll final : public MasterEventEngine, public CascadingEventEngine, public ResetHandle {
public:
    EventEngineEPoll() = default;
    ~EventEngineEPoll() override;

    int init();

    int wait_for_fd(int fd, uint32_t interests, Deadline deadline) override;
    int wait_and_fire_events(uint64_t timeout_us) override;
    int cancel_wait() override;
    int reset() override;
    int add_interest(Event e) override;
    int rm_interest(Event e) override;
    ssize_t wait_for_events(void** data, size_t count, Deadline deadline) override;

private:
    void close_fds();
    void log_ctl_failure(int op, int fd, uint32_t mask) const;
    int ctl(int op, int fd, uint32_t mask);
    // Fills the batch without blocking longer than `timeout_us`; false after a failure other than
    // EINTR.
    bool fetch(uint64_t timeout_us);
    // Takes the last unprocessed event of the batch. What fired is returned in *fired and the
    // entry (null for the eventfd or an unknown descriptor) in the result.
    InterestEntry* take_event(int* fd, uint32_t* fired);

    int _evfd = -1;
    int _engine_fd = -1;
    std::vector<InterestEntry> _fd_table;  // indexed by descriptor; grows by doubling, never shrinks
    epoll_event _batch[BATCH];
    uint16_t _batch_count = 0;             // unprocessed events of _batch, taken from the last
    uint64_t _resets = 0;                  // fork-child rebuilds so far (see wait_for_fd)
};

namespace {

EventEngineEPoll* new_epoll_engine(std::string_view name) {
    LOG_INFO("Init epoll event engine: ", name);
    auto* e = new EventEngineEPoll();
    if (e->init() < 0) {
        ErrnoSaver keep;
        delete e;
        return nullptr;
    }
    return e;
}

}  // namespace

MasterEventEngine* new_epoll_master_engine() { return new_epoll_engine("master"); }

CascadingEventEngine* new_epoll_cascading_engine() {
    EventEngineEPoll* e = new_epoll_engine("cascading");
    return e ? static_cast<CascadingEventEngine*>(e) : nullptr;
}

MasterEventEngine* epoll_master_engine_factory(const IouringEngineArgs&) { return new_epoll_master_engine(); }

int EventEngineEPoll::init() {
    // Close-on-exec like the eventfd: a program exec'd by the process must not inherit the set.
    _engine_fd = epoll_create1(EPOLL_CLOEXEC);
    if (_engine_fd < 0) {
        int e = errno;
        _engine_fd = -1;
        LOG_ERROR_RETURN(e, -1, "failed to epoll_create(1) ", ERRNO(e));
    }
    _evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_evfd < 0) {
        int e = errno;
        _evfd = -1;
        LOG_ERROR("failed to create eventfd ", ERRNO(e));
        close_fds();
        set_errno(e);
        return -1;
    }
    if (ctl(EPOLL_CTL_ADD, _evfd, EPOLLIN | EPOLLRDHUP | EPOLLET) < 0) {
        int e = errno;
        LOG_ERROR("failed to add eventfd(", _evfd, ") to epollfd(", _engine_fd, ") ", ERRNO(e));
        close_fds();
        set_errno(e);
        return -1;
    }
    return 0;
}

void EventEngineEPoll::close_fds() {
    if (_engine_fd >= 0 && close(_engine_fd) < 0) LOG_WARN("failed to close epollfd(", _engine_fd, ") ", ERRNO());
    if (_evfd >= 0 && close(_evfd) < 0) LOG_WARN("failed to close eventfd(", _evfd, ") ", ERRNO());
    _engine_fd = -1;
    _evfd = -1;
}

EventEngineEPoll::~EventEngineEPoll() {
    LOG_INFO("Finish event engine: epoll");
    close_fds();
}

void EventEngineEPoll::log_ctl_failure(int op, int fd, uint32_t mask) const {
    LOG_WARN("failed to call epoll_ctl(", "[_engine_fd=", _engine_fd, "]", "[op=", op, "]", "[fd=", fd, "]",
             "{", "[events=", HEX(mask), "]", "[data=", HEX(uint64_t(int64_t(fd))).width(16), "]", "}) ",
             ERRNO());
}

int EventEngineEPoll::ctl(int op, int fd, uint32_t mask) {
    epoll_event ev;
    ev.events = mask;
    ev.data.u64 = uint64_t(int64_t(fd));
    if (epoll_ctl(_engine_fd, op, fd, &ev) == 0) return 0;
    log_ctl_failure(op, fd, mask);
    return -1;
}

int EventEngineEPoll::add_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    if (e.interests == 0) return 0;
    size_t fd = size_t(e.fd);
    if (fd >= _fd_table.size()) _fd_table.resize(fd * 2 > fd + 1 ? fd * 2 : fd + 1, InterestEntry{});
    InterestEntry& entry = _fd_table[fd];
    uint32_t nw = e.interests & INTEREST_BITS;
    uint32_t old = entry.interests & INTEREST_BITS;
    int op = EPOLL_CTL_ADD;
    uint32_t merged = nw;
    if (old) {
        if ((e.interests ^ entry.interests) & ONE_SHOT) LOG_ERROR_RETURN(EALREADY, -1, "conflicted ONE_SHOT flag");
        uint32_t both = nw & old;
        if (((both & EVENT_READ) && entry.read_data != e.data) || ((both & EVENT_WRITE) && entry.write_data != e.data) ||
            ((both & EVENT_ERROR) && entry.error_data != e.data)) {
            LOG_ERROR_RETURN(EALREADY, -1, "conflicted interest(s)");
        }
        op = EPOLL_CTL_MOD;
        merged = nw | old;
    }
    uint32_t mask = epoll_mask(merged);
    bool done = false;
    if ((merged & ONE_SHOT) && op == EPOLL_CTL_MOD) {
        // A disarmed one-shot registration stays in the set; it is gone only when the descriptor
        // was closed (and its number maybe reused), and then it is added afresh.
        epoll_event ev;
        ev.events = mask;
        ev.data.u64 = uint64_t(int64_t(e.fd));
        if (epoll_ctl(_engine_fd, EPOLL_CTL_MOD, e.fd, &ev) == 0) {
            done = true;
        } else if (errno == ENOENT) {
            op = EPOLL_CTL_ADD;
        } else {
            int err = errno;
            log_ctl_failure(EPOLL_CTL_MOD, e.fd, mask);
            LOG_ERROR_RETURN(err, -1, "failed to add_interest()");
        }
    }
    if (!done && ctl(op, e.fd, mask) < 0) {
        int err = errno;
        LOG_ERROR_RETURN(err, -1, "failed to add_interest()");
    }
    entry.interests |= merged;
    if (nw & EVENT_READ) entry.read_data = e.data;
    if (nw & EVENT_WRITE) entry.write_data = e.data;
    if (nw & EVENT_ERROR) entry.error_data = e.data;
    return 0;
}

int EventEngineEPoll::rm_interest(Event e) {
    if (e.fd < 0 || size_t(e.fd) >= _fd_table.size()) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    InterestEntry& entry = _fd_table[size_t(e.fd)];
    uint32_t removed = e.interests & entry.interests & INTEREST_BITS;
    if (!removed) return 0;
    uint32_t remaining = (entry.interests & INTEREST_BITS) & ~removed;
    if (remaining == ONE_SHOT) {
        // The one-shot registration has fired, or stays armed and is ignored when it fires.
    } else if (remaining == 0) {
        epoll_event ev{};
        ev.data.u64 = uint64_t(int64_t(e.fd));
        if (epoll_ctl(_engine_fd, EPOLL_CTL_DEL, e.fd, &ev) < 0 && errno != ENOENT) {
            int err = errno;
            log_ctl_failure(EPOLL_CTL_DEL, e.fd, 0);
            LOG_ERROR_RETURN(err, -1, "failed to rm_interest()");
        }
    } else if (ctl(EPOLL_CTL_MOD, e.fd, epoll_mask(remaining)) < 0) {
        int err = errno;
        LOG_ERROR_RETURN(err, -1, "failed to rm_interest()");
    }
    entry.interests &= ~removed;
    if (removed & EVENT_READ) entry.read_data = nullptr;
    if (removed & EVENT_WRITE) entry.write_data = nullptr;
    if (removed & EVENT_ERROR) entry.error_data = nullptr;
    return 0;
}

int EventEngineEPoll::wait_for_fd(int fd, uint32_t interests, Deadline deadline) {
    if (fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid fd");
    if (__builtin_popcount(interests) > 1) LOG_ERROR_RETURN(EINVAL, -1, "can not wait for multiple interests");
    if (interests == 0) {
        // Forgetting an fd this engine never watched (a socket closed before its first wait, as
        // after a refused connect) is no error: there is nothing to remove.
        if (size_t(fd) >= _fd_table.size()) return 0;
        return rm_interest({fd, INTEREST_BITS, nullptr});
    }
    thread* self = current_thread();
    if (!self) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    if (add_interest({fd, interests | ONE_SHOT, self}) < 0) LOG_ERRNO_RETURN(-1, "failed to add event interest");
    // The registration names this engine, so the coroutine must stay on this vCPU until it wakes.
    self->lock.lock();
    self->flags |= NO_STEAL;
    self->lock.unlock();
    uint64_t resets = _resets;
    int r = thread_usleep(deadline);
    int e = get_errno();
    self->lock.lock();
    self->flags &= ~uint32_t(NO_STEAL);
    self->lock.unlock();
    if (r < 0 && e == ENXIO) return 0;
    // A fork child's rebuild dropped the registration with the parent's set: nothing to remove.
    if (resets == _resets) rm_interest({fd, interests, nullptr});
    set_errno(r == 0 ? ETIMEDOUT : e);
    return -1;
}

bool EventEngineEPoll::fetch(uint64_t timeout_us) {
    int n;
    do {
        n = epoll_wait_us(_engine_fd, _batch, BATCH, timeout_us);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Nothing sensible to do but not to spin on a broken set.
        usleep(1024);
        return false;
    }
    _batch_count = uint16_t(n);
    return true;
}

InterestEntry* EventEngineEPoll::take_event(int* fd, uint32_t* fired) {
    const epoll_event& ev = _batch[--_batch_count];
    uint32_t events = ev.events;
    *fd = int(int64_t(ev.data.u64));
    *fired = 0;
    if (*fd == _evfd) {
        eventfd_t drained;
        eventfd_read(_evfd, &drained);
        return nullptr;
    }
    if (*fd < 0 || size_t(*fd) >= _fd_table.size()) return nullptr;
    InterestEntry* entry = &_fd_table[size_t(*fd)];
    if ((events & EPOLLERR) && (entry->interests & EVENT_ERROR)) *fired |= EVENT_ERROR;
    if ((events & EPOLL_READ_FIRES) && (entry->interests & EVENT_READ)) *fired |= EVENT_READ;
    if ((events & EPOLL_WRITE_FIRES) && (entry->interests & EVENT_WRITE)) *fired |= EVENT_WRITE;
    return entry;
}

int EventEngineEPoll::wait_and_fire_events(uint64_t timeout_us) {
    if (_batch_count == 0) {
        // Descriptor 0 is a valid epoll descriptor once standard input is closed.
        if (_engine_fd < 0) return 0;
        if (!fetch(timeout_us) || _batch_count == 0) return 0;
    }
    int woken = 0;
    while (_batch_count > 0) {
        int fd;
        uint32_t fired;
        InterestEntry* entry = take_event(&fd, &fired);
        if (!entry || !fired) continue;
        if (fired & EVENT_ERROR) thread_wake_sleep(static_cast<thread*>(entry->error_data), ENXIO);
        if (fired & EVENT_READ) thread_wake_sleep(static_cast<thread*>(entry->read_data), ENXIO);
        if (fired & EVENT_WRITE) thread_wake_sleep(static_cast<thread*>(entry->write_data), ENXIO);
        woken += __builtin_popcount(fired);
        if (entry->interests & ONE_SHOT) rm_interest({fd, fired, nullptr});
    }
    return woken;
}

ssize_t EventEngineEPoll::wait_for_events(void** data, size_t count, Deadline deadline) {
    if (count < 3) return 0;
    // Events left over from the last call are returned without waiting: the kernel may not report
    // the epoll descriptor readable again for them (a one-shot registration has disarmed).
    if (_batch_count == 0) {
        vcpu* v = current_vcpu();
        if (!v) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
        if (v->master->wait_for_fd(_engine_fd, EVENT_READ, deadline) < 0) return get_errno() == ETIMEDOUT ? 0 : -1;
        if (!fetch(0)) return 0;
    }
    size_t n = 0;
    while (_batch_count > 0 && count - n >= 3) {
        int fd;
        uint32_t fired;
        InterestEntry* entry = take_event(&fd, &fired);
        if (!entry || !fired) continue;
        if (fired & EVENT_ERROR) data[n++] = entry->error_data;
        if (fired & EVENT_READ) data[n++] = entry->read_data;
        if (fired & EVENT_WRITE) data[n++] = entry->write_data;
        if (entry->interests & ONE_SHOT) rm_interest({fd, fired, nullptr});
    }
    return ssize_t(n);
}

int EventEngineEPoll::cancel_wait() { return eventfd_write(_evfd, 1); }

int EventEngineEPoll::reset() {
    // The inherited descriptors name the parent's kernel objects: drop them, never change them.
    close_fds();
    _fd_table.clear();
    _batch_count = 0;
    _resets++;
    return init();
}

}  // namespace zelkor
