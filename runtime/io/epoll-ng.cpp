/*
 * Waits for descriptor readiness with nested epoll sets: one each for read, write and error
 * interests, and a main set that watches those three plus an eventfd used to end a wait. Readiness
 * passes from a wait on the main set through harvest_main into the batches of the ready
 * sub-pollers, and from there to the consumer. As a master engine it takes each item as the record
 * of a sleeping coroutine and wakes it; as a cascading engine it hands the registered pointers
 * back. Both paths deliver from kept batches before waiting again, so one call may only collect
 * what the next one delivers.
 */
#include "runtime/io/epoll-ng.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/common/ylog.h"
#include "runtime/io/epoll.h"
#include "runtime/io/no-steal.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {

namespace {

static_assert(sizeof(epoll_event) == 12, "the kernel's x86-64 epoll_event is packed");

constexpr int BATCH = 16;
constexpr int MAIN = 0, READ = 1, WRITE = 2, ERROR = 3;
// Follows the sub-poller indexes 1 to 3, so a word from the main set names either a poller or the
// eventfd.
constexpr uint64_t EVFD_WORD = 4;

struct SubPoller {
    epoll_event events[BATCH];
    int epfd = -1;
    int count = 0;  // unprocessed events, taken from the last towards the first

    int init() {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        if (epfd < 0) {
            int e = errno;
            epfd = -1;
            LOG_ERROR_RETURN(e, -1, "failed to epoll_create1 ", ERRNO(e));
        }
        return 0;
    }
    // Can be repeated: a failed init() has already run fini() when the destructor runs it again,
    // and the -1 prevents a second close of a number that may since have been reused. Unprocessed
    // events are dropped with the set.
    void close_fd() {
        if (epfd >= 0 && ::close(epfd) < 0) LOG_WARN("failed to close epollfd(", epfd, ") ", ERRNO());
        epfd = -1;
        count = 0;
    }
    // 0, or -1 with errno and a WARN line.
    int ctl(int op, int fd, uint32_t mask, uint64_t data) {
        epoll_event ev;
        ev.events = mask;
        ev.data.u64 = data;
        if (epoll_ctl(epfd, op, fd, &ev) == 0) return 0;
        int e = errno;
        LOG_WARN("failed to call epoll_ctl(", "[epfd=", epfd, "]", "[op=", op, "]", "[fd=", fd, "]", "{",
                 "[events=", HEX(mask), "]", "[data=", HEX(data).width(16), "]", "}) ", ERRNO(e));
        // Set again because the logging above may have changed errno.
        set_errno(e);
        return -1;
    }
    // Drains up to BATCH ready events without blocking; only while the batch is empty.
    void harvest() {
        // A refill would overwrite events not yet taken. Skipping it loses nothing, as the kernel
        // keeps the rest ready in this set.
        if (epfd < 0 || count > 0) return;
        int n;
        do {
            n = epoll_wait(epfd, events, BATCH, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // Pauses so that an epoll_wait that keeps failing at once does not become a busy loop;
            // the batch stays empty.
            usleep(1024);
            return;
        }
        count = n;
    }
    bool take(uint64_t* data) {
        if (count == 0) return false;
        *data = events[--count].data.u64;
        return true;
    }
};

}  // namespace

class EventEngineEPollNG final : public MasterEventEngine, public CascadingEventEngine, public ResetHandle {
public:
    ~EventEngineEPollNG() override {
        LOG_INFO("Finish event engine: epoll-ng");
        fini();
    }

    int init();
    void fini();

    int wait_for_fd(int fd, uint32_t interests, Deadline deadline) override;
    int wait_and_fire_events(uint64_t timeout_us) override;
    int cancel_wait() override;
    int reset() override;
    int add_interest(Event e) override;
    int rm_interest(Event e) override;
    ssize_t wait_for_events(void** data, size_t count, Deadline deadline) override;

private:
    void harvest_main();
    // MAIN is left out because harvest_main empties its batch before either wait path returns.
    bool pending() const { return _pollers[READ].count || _pollers[WRITE].count || _pollers[ERROR].count; }

    SubPoller _pollers[4];  // owned by the vCPU
    int _evfd = -1;
};

// The sets and the eventfd must exist before they can be nested in the main set. Each failure goes
// through fini(), which copes with a half-built engine, and errno is kept across it.
int EventEngineEPollNG::init() {
    for (int i = 0; i < 4; i++) {
        if (_pollers[i].init() < 0) {
            int e = get_errno();
            LOG_ERROR("Failed to create sub poller ", i, ", because ", ERRNO(e));
            fini();
            set_errno(e);
            return -1;
        }
    }
    _evfd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_evfd < 0) {
        int e = errno;
        _evfd = -1;
        fini();
        LOG_ERROR_RETURN(e, -1, "failed to create eventfd ", ERRNO(e));
    }
    // An epoll descriptor is itself readable while its set has ready events, so one wait on MAIN
    // covers all three. The data is the index into _pollers.
    for (int i = READ; i <= ERROR; i++) {
        if (_pollers[MAIN].ctl(EPOLL_CTL_ADD, _pollers[i].epfd, EPOLLIN, uint64_t(i)) < 0) {
            ErrnoSaver keep;
            fini();
            return -1;
        }
    }
    if (_pollers[MAIN].ctl(EPOLL_CTL_ADD, _evfd, EPOLLIN, EVFD_WORD) < 0) {
        ErrnoSaver keep;
        fini();
        return -1;
    }
    return 0;
}

void EventEngineEPollNG::fini() {
    for (int i = ERROR; i >= MAIN; i--) _pollers[i].close_fd();
    if (_evfd >= 0 && ::close(_evfd) < 0) LOG_WARN("failed to close eventfd(", _evfd, ") ", ERRNO());
    _evfd = -1;
}

int EventEngineEPollNG::reset() {
    LOG_INFO("Finish event engine: epoll-ng");
    // The inherited descriptors name the parent's kernel objects: drop them, never change them.
    fini();
    // The new sets start empty: earlier interests are not registered again here.
    return init();
}

// An epoll set holds a descriptor once, so separate sets let a reader and a writer of the same fd
// register different data. Adding the same class twice for one fd fails with the kernel's EEXIST.
int EventEngineEPollNG::add_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    uint32_t one_shot = (e.interests & ONE_SHOT) ? uint32_t(EPOLLONESHOT) : 0u;
    uint64_t data = reinterpret_cast<uint64_t>(e.data);
    // READ, WRITE, ERROR in turn; a failure withdraws what this call added, newest first.
    static constexpr struct {
        uint32_t interest;
        int poller;
        // EPOLLRDHUP lets a peer's half-close wake a reader. Epoll reports EPOLLERR and EPOLLHUP
        // even when not asked, so the READ and WRITE sets can deliver them too.
        uint32_t mask;
    } classes[] = {
        {EVENT_READ, READ, EPOLLIN | EPOLLRDHUP},
        {EVENT_WRITE, WRITE, EPOLLOUT},
        {EVENT_ERROR, ERROR, EPOLLERR},
    };
    for (int c = 0; c < 3; c++) {
        if (!(e.interests & classes[c].interest)) continue;
        if (_pollers[classes[c].poller].ctl(EPOLL_CTL_ADD, e.fd, classes[c].mask | one_shot, data) == 0) continue;
        ErrnoSaver keep;
        // With READ and WRITE asked and WRITE failing, c is 1 and the loop deletes the fd from the
        // READ set only.
        for (int u = c - 1; u >= 0; u--) {
            if (e.interests & classes[u].interest) _pollers[classes[u].poller].ctl(EPOLL_CTL_DEL, e.fd, 0, data);
        }
        return -1;
    }
    return 0;
}

// A failed removal does not stop the others; the first errno is the one reported.
int EventEngineEPollNG::rm_interest(Event e) {
    if (e.fd < 0) LOG_ERROR_RETURN(EINVAL, -1, "invalid file descriptor ", e.fd);
    int rc = 0, first_errno = 0;
    const uint32_t bits[] = {EVENT_READ, EVENT_WRITE, EVENT_ERROR};
    for (int c = 0; c < 3; c++) {
        if (!(e.interests & bits[c])) continue;
        // READ + c relies on bits[] being in the order of the poller indexes 1, 2, 3.
        if (_pollers[READ + c].ctl(EPOLL_CTL_DEL, e.fd, 0, reinterpret_cast<uint64_t>(e.data)) < 0) {
            if (!first_errno) first_errno = get_errno();
            rc = -1;
        }
    }
    if (rc < 0) set_errno(first_errno);
    return rc;
}

void EventEngineEPollNG::harvest_main() {
    uint64_t word;
    while (_pollers[MAIN].take(&word)) {
        if (word >= READ && word <= ERROR) {
            _pollers[word].harvest();
        } else if (word == EVFD_WORD) {
            eventfd_t drained;
            // The eventfd is watched level-triggered, so an unread counter would keep the main set
            // readable and end every later wait at once.
            eventfd_read(_evfd, &drained);
        } else {
            LOG_ERROR("Catch unknown event by engine ", word);
            set_errno(EINVAL);
        }
    }
}

// Takes one event per sub-poller in each round, so a busy class cannot hold back the others. With
// two READ events and one WRITE, the order is READ, WRITE, READ and the result is 3. It blocks
// only when nothing was kept, and then returns 0 even if events arrived.
int EventEngineEPollNG::wait_and_fire_events(uint64_t timeout_us) {
    int fired = 0;
    for (bool again = true; again;) {
        again = false;
        for (int p = READ; p <= ERROR; p++) {
            uint64_t word;
            if (!_pollers[p].take(&word)) continue;
            // Valid only for interests added by wait_for_fd, whose data points to an Event in the
            // waiter's frame.
            auto* rec = reinterpret_cast<Event*>(word);
            // ONE_SHOT merely disables the entry; without the delete, the next wait on this fd
            // would fail to add it. It comes before the wake because the record lives only until
            // the waiter returns.
            rm_interest(*rec);
            thread_wake_sleep(static_cast<thread*>(rec->data), ENXIO);
            fired++;
            again = true;
        }
    }
    if (fired) return fired;
    SubPoller& main = _pollers[MAIN];
    if (main.epfd >= 0 && main.count == 0) {
        int n;
        do {
            n = epoll_wait_us(main.epfd, main.events, BATCH, timeout_us);
        } while (n < 0 && errno == EINTR);
        if (n < 0) usleep(1024);
        main.count = n < 0 ? 0 : n;
    }
    // Fired by the next call, which finds them pending and does not block.
    harvest_main();
    return 0;
}

// A result of 0 means a timeout, a cancel, or events just moved into the batches for the next
// call. With count 2, two READ events and one WRITE, this call returns one of each and the second
// READ stays kept.
ssize_t EventEngineEPollNG::wait_for_events(void** data, size_t count, Deadline deadline) {
    if (count == 0) return 0;
    // Events kept from the last call do not make the main set readable again: deliver them first.
    if (!pending()) {
        vcpu* v = current_vcpu();
        if (!v) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
        // Only the calling coroutine sleeps: the main set's descriptor is waited for in the vCPU's
        // own master engine.
        if (v->master->wait_for_fd(_pollers[MAIN].epfd, EVENT_READ, deadline) < 0) {
            return get_errno() == ETIMEDOUT ? 0 : -1;
        }
    }
    size_t n = 0;
    for (bool again = true; again && n < count;) {
        again = false;
        for (int p = READ; p <= ERROR && n < count; p++) {
            uint64_t word;
            if (!_pollers[p].take(&word)) continue;
            data[n++] = reinterpret_cast<void*>(word);
            again = true;
        }
    }
    if (n) return ssize_t(n);
    SubPoller& main = _pollers[MAIN];
    if (main.epfd >= 0 && main.count == 0) {
        int k;
        do {
            k = epoll_wait(main.epfd, main.events, BATCH, 0);
        } while (k < 0 && errno == EINTR);
        main.count = k < 0 ? 0 : k;
    }
    harvest_main();
    return 0;
}

int EventEngineEPollNG::wait_for_fd(int fd, uint32_t interests, Deadline deadline) {
    if (interests == 0) return 0;
    thread* self = current_thread();
    if (!self) LOG_ERROR_RETURN(ENOSYS, -1, "Zelkor not initialized in this thread");
    // The kernel holds this record's address until the interest is withdrawn and every batch
    // that may hold it has been fired.
    Event rec{fd, interests | ONE_SHOT, self};
    // The registered data is the address of rec, not the thread, so the firing side finds both the
    // interests to withdraw and the coroutine to wake.
    if (add_interest({fd, interests | ONE_SHOT, &rec}) < 0) LOG_ERRNO_RETURN(-1, "failed to add event interest");
    set_no_steal(self, true);
    int r = thread_usleep(deadline);
    int e = get_errno();
    set_no_steal(self, false);
    // ENXIO is the code wait_and_fire_events wakes with, and it has already withdrawn the
    // interest.
    if (r < 0 && e == ENXIO) return 0;
    // Withdrawing first stops new harvests from picking up rec; the call after it then empties the
    // batches that may already hold it.
    rm_interest({fd, interests, &rec});
    wait_and_fire_events(0);
    // A sleep that ran its full time gives ETIMEDOUT; otherwise the interrupter's code, saved
    // before the cleanup, is passed on.
    set_errno(r == 0 ? ETIMEDOUT : e);
    return -1;
}

// The counter stays set until harvest_main reads it, so a cancel issued before the wait begins
// still ends it, and several cancels may merge into one.
int EventEngineEPollNG::cancel_wait() {
    if (eventfd_write(_evfd, 1) < 0) LOG_ERRNO_RETURN(-1, "failed to write the cancel eventfd ", ERRNO());
    return 0;
}

namespace {

EventEngineEPollNG* new_epoll_ng_engine() {
    LOG_INFO("Init event engine: epoll-ng");
    auto* e = new EventEngineEPollNG();
    if (e->init() < 0) {
        ErrnoSaver keep;
        delete e;
        return nullptr;
    }
    return e;
}

}  // namespace

MasterEventEngine* new_epoll_ng_master_engine() { return new_epoll_ng_engine(); }

CascadingEventEngine* new_epoll_ng_cascading_engine() {
    EventEngineEPollNG* e = new_epoll_ng_engine();
    return e ? static_cast<CascadingEventEngine*>(e) : nullptr;
}

// The arguments are ignored; the parameter is there to fit the factory type of the engine table.
MasterEventEngine* epoll_ng_master_engine_factory(const IouringEngineArgs&) { return new_epoll_ng_master_engine(); }

}  // namespace zelkor
