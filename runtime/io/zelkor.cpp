#include "runtime/io/zelkor.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "runtime/common/ylog.h"
#include "runtime/io/engine-registry.h"
#include "runtime/io/reset_handle.h"
#include "runtime/io/signal.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace zelkor {

namespace {

// Engine kinds by event-flag bit, in the order they are tried. Kind 2 names an engine this system
// does not have: it is tried last and always fails.
constexpr unsigned ENGINE_TRY_ORDER[] = {0, 1, 5, 2};

const char* engine_name(unsigned kind) {
    switch (kind) {
        case 0: return "epoll";
        case 1: return "io_uring";
        case 5: return "epoll_ng";
        case 2: return "kind 2";
        default: return "unknown";
    }
}

// The I/O services in start order; fini stops them in the order of its own table below.
struct ServiceFlag {
    uint64_t flag;
    const char* name;
};
constexpr ServiceFlag SERVICE_START_ORDER[] = {
    {INIT_IO_EXPORTFS, "exportfs"},
    {INIT_IO_LIBAIO, "libaio"},
    {INIT_IO_SOCKET_EDGE_TRIGGER, "et_poller"},
};
constexpr uint64_t SERVICE_STOP_ORDER[] = {INIT_IO_LIBAIO, INIT_IO_SOCKET_EDGE_TRIGGER, INIT_IO_EXPORTFS};

// What init set up on this OS thread, read by fini. The fini functions are kept from the start so
// that a later change of the registration table cannot leave a started service unstopped.
struct InitState {
    uint64_t event_flags;
    uint64_t io_flags;
    int (*service_fini[3])();  // by SERVICE_START_ORDER index
};
thread_local InitState t_state;

// Owned by the OS thread; its storage goes with the thread.
struct FiniHooks {
    Delegate<void>* items = nullptr;
    size_t count = 0;
    size_t cap = 0;
    ~FiniHooks() { free(items); }
};
thread_local FiniHooks t_fini_hooks;

std::atomic<bool> g_fork_handler_registered{false};

int service_index(uint64_t flag) {
    for (int i = 0; i < 3; i++) {
        if (SERVICE_START_ORDER[i].flag == flag) return i;
    }
    return -1;
}

// Stops the I/O services recorded in t_state, in fini order. The first errno of a failing stop is
// kept in errno.
void stop_io_services() {
    for (uint64_t flag : SERVICE_STOP_ORDER) {
        if (!(t_state.io_flags & flag)) continue;
        int i = service_index(flag);
        if (auto fn = t_state.service_fini[i]) fn();
        t_state.service_fini[i] = nullptr;
    }
}

MasterEventEngine* build_engine(uint64_t event_flags, const ZelkorOptions& o) {
    IouringEngineArgs args;
    args.is_master = true;
    args.setup_sqpoll = event_flags & INIT_EVENT_IOURING_SQPOLL;
    args.setup_sq_aff = event_flags & INIT_EVENT_IOURING_SQ_AFF;
    args.setup_iopoll = event_flags & INIT_EVENT_IOURING_IOPOLL;
    args.sq_thread_cpu = uint32_t(o.iouring_sq_thread_cpu);
    args.sq_thread_idle_ms = uint32_t(o.iouring_sq_thread_idle_ms);
    set_errno(ENOSYS);  // when no attempt is made at all (bits 3 and 4 only)
    for (unsigned kind : ENGINE_TRY_ORDER) {
        if (!(event_flags & (uint64_t(1) << kind))) continue;
        MasterEngineFactory factory = init_registry::master_engine(kind);
        if (!factory) {
            LOG_WARN("event engine ", engine_name(kind), " is not available in this build");
            set_errno(ENOSYS);
            continue;
        }
        if (MasterEventEngine* e = factory(args)) return e;
    }
    LOG_ERROR("All master engines init failed");
    return nullptr;
}

// Undoes a partial init of this thread; errno is kept.
void roll_back(bool signal_started) {
    ErrnoSaver keep;
    stop_io_services();
    if (signal_started) sync_signal_fini();
    vcpu_end_all_threads();  // see fini
    restore_null_event_engine();
    vcpu_fini();
    t_state = InitState{};
}

}  // namespace

int __zelkor_init(uint64_t event_flags, uint64_t io_flags, const ZelkorOptions* options) {
    const ZelkorOptions defaults;
    const ZelkorOptions& o = options ? *options : defaults;
    if (o.use_pooled_stack_allocator) {
        set_zelkor_thread_stack_allocator(nullptr, pooled_stack_alloc, nullptr, pooled_stack_dealloc);
    }
    if (o.bypass_threadpool) set_bypass_threadpool();

    if (vcpu_init(0) < 0) return -1;
    t_state = InitState{};

    if (event_flags & INIT_EVENT_ENGINES) {
        MasterEventEngine* engine = build_engine(event_flags, o);
        if (!engine) {
            roll_back(false);
            return -1;
        }
        current_vcpu()->master = engine;
    }

    bool signal_started = false;
    if (event_flags & INIT_EVENT_SIGNAL) {
        if (sync_signal_init() < 0) {
            roll_back(false);
            return -1;
        }
        signal_started = true;
    }
    for (int i = 0; i < 3; i++) {
        const ServiceFlag& s = SERVICE_START_ORDER[i];
        if (!(io_flags & s.flag)) continue;
        InitService service = init_registry::io_service(s.flag);
        if (!service.init) {
            LOG_ERROR("I/O service ", s.name, " is not available in this build");
            set_errno(ENOSYS);
            roll_back(signal_started);
            return -1;
        }
        if (service.init(o) < 0) {
            int e = get_errno();
            LOG_ERROR("failed to start I/O service ", s.name, ' ', ERRNO(e));
            set_errno(e);
            roll_back(signal_started);
            return -1;
        }
        // Recorded as it starts, so that a later failure stops exactly what was started.
        t_state.io_flags |= s.flag;
        t_state.service_fini[i] = service.fini;
    }

    t_state.event_flags = event_flags;
    t_state.io_flags = io_flags;

    if (!g_fork_handler_registered.exchange(true)) {
        pthread_atfork(nullptr, nullptr, reset_all_handle);
        LOG_DEBUG("reset_all_handle registed ", NAMED{"getpid()", uint64_t(getpid())});
    }
    return 0;
}

int init(uint64_t event_flags, uint64_t io_flags, const ZelkorOptions& options) {
    return __zelkor_init(event_flags, io_flags, &options);
}

int fini() {
    // A hook may register further hooks; they run in this same pass.
    for (size_t i = 0; i < t_fini_hooks.count; i++) {
        Delegate<void> h = t_fini_hooks.items[i];
        if (h) h();
    }
    t_fini_hooks.count = 0;

    stop_io_services();
    if (t_state.event_flags & INIT_EVENT_SIGNAL) sync_signal_fini();
    // Every coroutine ends while the engine is still there: one parked in it would otherwise
    // resume inside the freed engine, or never.
    vcpu_end_all_threads();
    restore_null_event_engine();
    vcpu_fini();
    t_state = InitState{};
    return 0;
}

int register_fini_hook(Delegate<void> hook) {
    FiniHooks& hooks = t_fini_hooks;
    if (hooks.count == hooks.cap) {
        size_t cap = hooks.cap ? hooks.cap * 2 : 8;
        auto* items = static_cast<Delegate<void>*>(realloc(hooks.items, sizeof(Delegate<void>) * cap));
        if (!items) LOG_ERROR_RETURN(ENOMEM, -1, "failed to grow the fini hook list");
        hooks.items = items;
        hooks.cap = cap;
    }
    hooks.items[hooks.count++] = hook;
    return 0;
}

}  // namespace zelkor
