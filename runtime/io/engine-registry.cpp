#include "runtime/io/engine-registry.h"

#include <errno.h>

#include <atomic>

#include "runtime/common/ylog.h"
#include "runtime/io/aio-wrapper.h"
#include "runtime/io/epoll-ng.h"
#include "runtime/io/epoll.h"
#include "runtime/io/iouring-wrapper.h"

// The engines and services of this build. An engine or service of this library enters here as
// the initial value of its slot; its object file is then linked in with init (a self-registering
// static object in an otherwise unreferenced member of a static library would be dropped by the
// linker).

namespace zelkor {

namespace {

constexpr unsigned ENGINE_KINDS = 6;

// Indexed by event-flag bit. Written at start-up or by tests, read by every init.
std::atomic<MasterEngineFactory> g_engines[ENGINE_KINDS] = {
    &epoll_master_engine_factory, &new_iouring_event_engine, nullptr, nullptr, nullptr, &epoll_ng_master_engine_factory};

struct ServiceSlot {
    uint64_t flag;
    std::atomic<int (*)(const ZelkorOptions&)> init;
    std::atomic<int (*)()> fini;
};
ServiceSlot g_services[] = {
    {INIT_IO_LIBAIO, {&libaio_service_init}, {&libaio_wrapper_fini}},
    {INIT_IO_EXPORTFS, {nullptr}, {nullptr}},
    {INIT_IO_SOCKET_EDGE_TRIGGER, {nullptr}, {nullptr}},
};

int kind_of(uint64_t engine_flag) {
    switch (engine_flag) {
        case INIT_EVENT_EPOLL: return 0;
        case INIT_EVENT_IOURING: return 1;
        case INIT_EVENT_EPOLL_NG: return 5;
        default: return -1;
    }
}

ServiceSlot* slot_of(uint64_t io_flag) {
    for (ServiceSlot& s : g_services) {
        if (s.flag == io_flag) return &s;
    }
    return nullptr;
}

}  // namespace

int register_master_engine(uint64_t engine_flag, MasterEngineFactory factory) {
    int kind = kind_of(engine_flag);
    if (kind < 0) LOG_ERROR_RETURN(EINVAL, -1, "no engine is selected by event flag ", HEX(engine_flag));
    g_engines[kind].store(factory, std::memory_order_release);
    return 0;
}

int register_io_service(uint64_t io_flag, InitService service) {
    ServiceSlot* s = slot_of(io_flag);
    if (!s) LOG_ERROR_RETURN(EINVAL, -1, "no service is started by I/O flag ", HEX(io_flag));
    // A service is whole only with both halves; init reads init first, fini last.
    s->fini.store(service.fini, std::memory_order_release);
    s->init.store(service.init, std::memory_order_release);
    return 0;
}

namespace init_registry {

MasterEngineFactory master_engine(unsigned kind) {
    return kind < ENGINE_KINDS ? g_engines[kind].load(std::memory_order_acquire) : nullptr;
}

InitService io_service(uint64_t io_flag) {
    InitService out;
    if (ServiceSlot* s = slot_of(io_flag)) {
        out.init = s->init.load(std::memory_order_acquire);
        out.fini = s->fini.load(std::memory_order_acquire);
    }
    return out;
}

}  // namespace init_registry

}  // namespace zelkor
