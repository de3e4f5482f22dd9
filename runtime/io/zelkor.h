#pragma once

#include <cstdint>

#include "runtime/common/delegate.h"

// Runtime initialisation of one OS thread. Every OS thread that runs coroutines calls init first
// and fini last:
//
//   if (zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}) < 0) return -1;
//   ...
//   zelkor::fini();
//
// init makes the calling OS thread a vCPU, installs the first master event engine that the event
// flags allow and that starts, and starts the per-thread services the flags ask for. It touches
// only the calling thread's state, except the process-wide options (stack hooks, thread-pool
// bypass) and the fork handler, which it registers once per process.

namespace zelkor {

class MasterEventEngine;

struct ZelkorOptions {
    int32_t libaio_queue_depth = 32;
    int32_t iouring_sq_thread_cpu = 0;
    int32_t iouring_sq_thread_idle_ms = 1000;
    bool use_pooled_stack_allocator = false;  // process-wide, never undone by fini
    bool bypass_threadpool = false;           // process-wide, never undone by fini
};

// Event flags. Bits 0 to 5 select engines, tried in the order epoll, io_uring, epoll with
// sub-pollers, then bit 2 (an engine kind that does not exist here and always fails); bits 3 and
// 4 name no engine.
constexpr uint64_t INIT_EVENT_NONE = 0;
constexpr uint64_t INIT_EVENT_EPOLL = 0x1;
constexpr uint64_t INIT_EVENT_IOURING = 0x2;
constexpr uint64_t INIT_EVENT_EPOLL_NG = 0x20;
constexpr uint64_t INIT_EVENT_IOURING_SQPOLL = 0x40;
constexpr uint64_t INIT_EVENT_IOURING_SQ_AFF = 0x80;
constexpr uint64_t INIT_EVENT_IOURING_IOPOLL = 0x100;
constexpr uint64_t INIT_EVENT_SIGNAL = 0x400;
constexpr uint64_t INIT_EVENT_ENGINES = 0x3f;

// I/O flags. 0x2 is accepted and has no effect.
constexpr uint64_t INIT_IO_NONE = 0;
constexpr uint64_t INIT_IO_LIBAIO = 0x1;
constexpr uint64_t INIT_IO_SOCKET_EDGE_TRIGGER = 0x4;
constexpr uint64_t INIT_IO_EXPORTFS = 0x400;

// What the io_uring engine is built with; init fills it from the event flags and the options and
// hands it to every engine factory (the others ignore it).
struct IouringEngineArgs {
    bool is_master = true;
    bool setup_sqpoll = false;
    bool setup_sq_aff = false;
    bool setup_iopoll = false;
    uint32_t sq_thread_cpu = 0;
    uint32_t sq_thread_idle_ms = 1000;
};

// 0, or -1 with errno:
// - the OS thread already is a vCPU: -1, nothing logged, errno untouched;
// - no engine the flags allow could be built: ERROR "All master engines init failed", errno of the
//   last attempt (ENOSYS for an engine that is not available in this build);
// - a service failed to start: its errno (ENOSYS when it is not available in this build).
// A failure undoes everything this call set up on the thread (services, engine, vCPU), so a later
// init on the same thread can succeed.
int init(uint64_t event_flags, uint64_t io_flags, const ZelkorOptions& options = ZelkorOptions());
int __zelkor_init(uint64_t event_flags, uint64_t io_flags, const ZelkorOptions* options);

// Runs the fini hooks in registration order, stops the services init started, waits for the
// thread's coroutines to finish (those that wait with no deadline, on a descriptor or anything
// else, are interrupted with ECANCELED once nothing else can run; see vcpu_end_all_threads),
// then drops the engine and ends the vCPU. 0 (also on a thread
// that is no vCPU, where it only runs the hooks and logs "vcpu not initialized").
int fini();

// Appends a hook to the calling OS thread's list, run by fini before any service stops. A hook
// with a null function is skipped. 0; -1 ENOMEM.
int register_fini_hook(Delegate<void> hook);

// ---------------------------------------------------------------------------------------------
// Registration point of the engines and services that init selects. The table starts with what
// this build provides (engine-registry.cpp); tests and libraries above this one may register
// more at run time, before the init calls that should see them. A flag whose entry is empty fails
// as an engine or a service that cannot start (ENOSYS).

// Null with errno (and its own log line) when the engine cannot start.
using MasterEngineFactory = MasterEventEngine* (*)(const IouringEngineArgs& args);
// `engine_flag` is exactly one of INIT_EVENT_EPOLL, INIT_EVENT_IOURING, INIT_EVENT_EPOLL_NG; a null
// factory empties the entry. 0; -1 EINVAL for another flag.
int register_master_engine(uint64_t engine_flag, MasterEngineFactory factory);

// A per-OS-thread service: init returns 0 or -1 with errno; fini is called on the same thread.
struct InitService {
    int (*init)(const ZelkorOptions& options) = nullptr;
    int (*fini)() = nullptr;
};
// `io_flag` is exactly one of INIT_IO_LIBAIO, INIT_IO_EXPORTFS, INIT_IO_SOCKET_EDGE_TRIGGER; an
// empty service empties the entry. 0; -1 EINVAL for another flag.
int register_io_service(uint64_t io_flag, InitService service);

}  // namespace zelkor
