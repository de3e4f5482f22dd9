#include "runtime/io/signal.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "runtime/common/ylog.h"
#include "runtime/io/reset_handle.h"
#include "runtime/thread/event-loop.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {

namespace {

constexpr int MAX_SIGNAL = 64;

// Process-wide state. The descriptor, loop, vCPU and reset handle change only under signal_mutex
// (start, stop) or in a fork child; the handler table and the sets change under sets_lock.
std::atomic<int> signal_fd{-1};
std::atomic<void*> signal_handlers[MAX_SIGNAL + 1];
vcpu* signal_vcpu = nullptr;
sigset_t blocked_signals;   // routed to the descriptor: the signals with a handler
sigset_t we_blocked;        // the part of blocked_signals that the host had not blocked already
sigset_t siginfo_signals;   // handlers of the three-argument form
spinlock sets_lock;
mutex signal_mutex(100);
EventLoop* signal_loop = nullptr;
ResetHandle* signal_reset_handle = nullptr;
// The loop coroutine while it is parked on the descriptor; a fork child wakes it there.
std::atomic<thread*> signal_waiter{nullptr};

void* const IGNORE_HANDLER = reinterpret_cast<void*>(SIG_IGN);

struct MutexGuard {
    MutexGuard() {
        while (signal_mutex.lock() != 0) {
        }
    }
    ~MutexGuard() { signal_mutex.unlock(); }
};

// The descriptor reads exactly the routed signals, so it never takes a signal that the host
// blocked for its own sigwait. Caller holds sets_lock.
void update_descriptor_mask() {
    int fd = signal_fd.load();
    if (fd >= 0) signalfd(fd, &blocked_signals, 0);
}

// Routes signal n to the descriptor (on) or back to its default delivery (off). Caller holds
// sets_lock. 0, or the error number of the mask change.
int route(int n, bool on) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, n);
    if (on) {
        sigaddset(&blocked_signals, n);
        update_descriptor_mask();
        sigset_t old;
        int r = pthread_sigmask(SIG_BLOCK, &one, &old);
        if (r != 0) return r;
        if (!sigismember(&old, n)) sigaddset(&we_blocked, n);
        return 0;
    }
    int r = 0;
    if (sigismember(&we_blocked, n)) {
        r = pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        if (r == 0) sigdelset(&we_blocked, n);
    }
    sigdelset(&blocked_signals, n);
    update_descriptor_mask();
    return r;
}

// Unblocks what this service blocked on the calling thread and forgets every routed signal.
// Caller holds sets_lock. 0, or the error number of the mask change.
int unroute_all() {
    int r = pthread_sigmask(SIG_UNBLOCK, &we_blocked, nullptr);
    sigemptyset(&we_blocked);
    sigemptyset(&blocked_signals);
    sigemptyset(&siginfo_signals);
    update_descriptor_mask();
    return r;
}

void clear_handlers() {
    for (auto& h : signal_handlers) h.store(nullptr);
}

bool out_of_range(int n) {
    if (n > MAX_SIGNAL) {
        LOG_ERROR("signal number ", n, " too big (", MAX_SIGNAL, " maximum)");
        return true;
    }
    if (n < 1) {
        LOG_ERROR("invalid signal number ", n);
        return true;
    }
    return false;
}

void log_mask_failure(int err) {
    LOG_ERROR("failed to set sigprocmask() ", ERRNO(err));
    set_errno(err);
}

int signal_wait(void*, EventLoop*) {
    vcpu* v = current_vcpu();
    signal_waiter.store(current_thread());
    // An engine that fails without setting errno must end the loop, not make it spin.
    set_errno(0);
    int r = v->master->wait_for_fd(signal_fd.load(), EVENT_READ, DEADLINE_NEVER);
    int e = get_errno();
    signal_waiter.store(nullptr);
    if (r == 0) return 1;
    if (e == ETIMEDOUT) {
        LOG_DEBUG("timeout during wait for signal ", ERRNO(e));
        return 0;
    }
    LOG_DEBUG("wait for signalfd failed because ", ERRNO(e), ", stop watching");
    return -1;
}

void build_siginfo(const signalfd_siginfo& s, siginfo_t* info) {
    memset(info, 0, sizeof(*info));
    info->si_signo = int(s.ssi_signo);
    info->si_errno = s.ssi_errno;
    info->si_code = s.ssi_code;
    int n = int(s.ssi_signo);
    if (n == SIGCHLD) {
        info->si_pid = pid_t(s.ssi_pid);
        info->si_uid = uid_t(s.ssi_uid);
        info->si_status = s.ssi_status;
        info->si_utime = clock_t(s.ssi_utime);
        info->si_stime = clock_t(s.ssi_stime);
    } else if (n == SIGILL || n == SIGFPE || n == SIGSEGV || n == SIGBUS || n == SIGTRAP) {
        info->si_addr = reinterpret_cast<void*>(uintptr_t(s.ssi_addr));
    } else if (n == SIGPOLL) {
        info->si_band = long(s.ssi_band);
        info->si_fd = s.ssi_fd;
    } else if (s.ssi_code == SI_TIMER) {
        info->si_timerid = int(s.ssi_tid);
        info->si_overrun = int(s.ssi_overrun);
        info->si_value.sival_ptr = reinterpret_cast<void*>(uintptr_t(s.ssi_ptr));
    } else {
        info->si_pid = pid_t(s.ssi_pid);
        info->si_uid = uid_t(s.ssi_uid);
        info->si_value.sival_ptr = reinterpret_cast<void*>(uintptr_t(s.ssi_ptr));
    }
}

int fire_signal(void*, EventLoop*) {
    signalfd_siginfo s;
    ssize_t r = ::read(signal_fd.load(), &s, sizeof(s));
    if (r == ssize_t(sizeof(s))) {
        int n = int(s.ssi_signo);
        if (n > MAX_SIGNAL) {
            LOG_ERROR("signal number ", n, " too big (", MAX_SIGNAL, " maximum)");
            set_errno(EINVAL);
            return -1;
        }
        void* h = signal_handlers[n].load();
        if (!h || h == IGNORE_HANDLER) return 0;
        sets_lock.lock();
        bool with_info = sigismember(&siginfo_signals, n);
        sets_lock.unlock();
        if (with_info) {
            siginfo_t info;
            build_siginfo(s, &info);
            reinterpret_cast<void (*)(int, siginfo_t*, void*)>(h)(n, &info, nullptr);
        } else {
            reinterpret_cast<void (*)(int)>(h)(n);
        }
        return 0;
    }
    if (r < 0) {
        LOG_ERROR("SignalFD read failed ", ERRNO());
    } else if (r > 0) {
        LOG_ERROR("SignalFD partial read");
    } else {
        LOG_ERROR("SignalFD readable happend but nothing to read");
    }
    return 0;
}

int new_signal_descriptor() {
    return signalfd(-1, &blocked_signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

class SignalResetHandle final : public ResetHandle {
public:
    // In the child only this OS thread is left: locks held by others at fork time start over.
    int reset() override {
        if (signal_fd.load() < 0) return 0;
        LOG_INFO("reset signalfd by reset handle");
        new (&sets_lock) spinlock();
        new (&signal_mutex) mutex(100);
        // The inherited descriptor shares its mask with the parent's: drop it before any mask
        // change, which would otherwise silence the parent's signal delivery.
        ::close(signal_fd.exchange(-1));
        int r = unroute_all();
        if (r != 0) log_mask_failure(r);
        clear_handlers();
        int fd = new_signal_descriptor();
        if (fd < 0) {
            LOG_ERROR("failed to create signalfd() or kqueue() ", ERRNO());
            exit(1);
        }
        signal_fd.store(fd);
        // Makes the parked loop return with "no event" and wait again, on the new descriptor.
        if (thread* w = signal_waiter.load()) thread_interrupt(w, ETIMEDOUT);
        return 0;
    }
};

}  // namespace

int sync_signal_init() {
    vcpu* v = current_vcpu();
    if (!v) LOG_ERROR_RETURN(ENOSYS, -1, "zelkor not initialized on this thread: no signal handling");
    MutexGuard guard;
    if (signal_fd.load() >= 0) return 0;
    // The null engine cannot wait for a descriptor: its loop would end at once and every signal
    // given a handler would stay blocked for good.
    if (is_null_event_engine()) {
        LOG_ERROR_RETURN(ENOSYS, -1, "signal handling needs an event engine that waits for descriptors");
    }
    clear_handlers();
    sets_lock.lock();
    sigemptyset(&blocked_signals);
    sigemptyset(&we_blocked);
    sigemptyset(&siginfo_signals);
    sets_lock.unlock();
    int fd = new_signal_descriptor();
    if (fd < 0) {
        int e = get_errno();
        LOG_ERROR("failed to create signalfd() or kqueue() ", ERRNO(e));
        set_errno(e);
        return -1;
    }
    signal_fd.store(fd);
    signal_vcpu = v;
    signal_loop = new_event_loop({nullptr, signal_wait}, {nullptr, fire_signal});
    if (!signal_loop || signal_loop->async_run() < 0) {
        delete signal_loop;
        signal_loop = nullptr;
        signal_vcpu = nullptr;
        ::close(fd);
        signal_fd.store(-1);
        LOG_ERROR_RETURN(EFAULT, -1, "failed to thread_create() for signal handling");
    }
    thread_yield();  // the loop starts waiting
    if (!signal_reset_handle) signal_reset_handle = new SignalResetHandle();
    LOG_INFO("signalfd initialized");
    return 0;
}

int sync_signal_fini() {
    EventLoop* loop;
    ResetHandle* handle;
    {
        MutexGuard guard;
        if (current_vcpu() != signal_vcpu || signal_fd.load() < 0) return 0;
        signal_loop->stop();
        sets_lock.lock();
        ::close(signal_fd.load());
        signal_fd.store(-1);
        sets_lock.unlock();
        loop = signal_loop;
        handle = signal_reset_handle;
        signal_loop = nullptr;
        signal_reset_handle = nullptr;
        signal_vcpu = nullptr;
    }
    delete loop;
    delete handle;
    LOG_INFO("signalfd finished");
    sets_lock.lock();
    int r = unroute_all();
    sets_lock.unlock();
    if (r != 0) {
        log_mask_failure(r);
        return -1;
    }
    return 0;
}

sync_signal_handler sync_signal(int signum, sync_signal_handler handler) {
    if (out_of_range(signum)) {
        set_errno(EINVAL);
        return nullptr;
    }
    void* h = reinterpret_cast<void*>(handler);
    sets_lock.lock();
    void* old = signal_handlers[signum].exchange(h);
    sigdelset(&siginfo_signals, signum);
    int r = (!old != !h) ? route(signum, h != nullptr) : 0;
    sets_lock.unlock();
    if (r != 0) log_mask_failure(r);
    return reinterpret_cast<sync_signal_handler>(old);
}

int sync_sigaction(int signum, const struct sigaction* act, struct sigaction* old) {
    if (out_of_range(signum)) {
        set_errno(EINVAL);
        return -1;
    }
    sets_lock.lock();
    void* prev = signal_handlers[signum].load();
    if (old) {
        memset(old, 0, sizeof(*old));
        old->sa_mask = blocked_signals;
        old->sa_flags = SA_RESTART;
        if (sigismember(&siginfo_signals, signum)) {
            old->sa_flags |= SA_SIGINFO;
            old->sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(prev);
        } else {
            old->sa_handler = reinterpret_cast<sync_signal_handler>(prev);
        }
    }
    int r = 0;
    if (act) {
        bool with_info = act->sa_flags & SA_SIGINFO;
        void* h = with_info ? reinterpret_cast<void*>(act->sa_sigaction) : reinterpret_cast<void*>(act->sa_handler);
        signal_handlers[signum].store(h);
        if (with_info) sigaddset(&siginfo_signals, signum);
        else sigdelset(&siginfo_signals, signum);
        if (!prev != !h) r = route(signum, h != nullptr);
    }
    sets_lock.unlock();
    if (r != 0) log_mask_failure(r);
    return 0;
}

int block_all_signals() {
    sigset_t all, old;
    sigfillset(&all);
    sets_lock.lock();
    int r = pthread_sigmask(SIG_BLOCK, &all, &old);
    if (r == 0) {
        for (int n = 1; n <= MAX_SIGNAL; n++) {
            if (sigismember(&all, n) == 1 && !sigismember(&old, n)) sigaddset(&we_blocked, n);
        }
        blocked_signals = all;
        update_descriptor_mask();
    }
    sets_lock.unlock();
    if (r != 0) {
        log_mask_failure(r);
        return -1;
    }
    return 0;
}

}  // namespace zelkor
