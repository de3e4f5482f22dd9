#pragma once

#include "runtime/io/zelkor.h"

// What init reads from the registration table. Not for use outside runtime/io.

namespace zelkor {
namespace init_registry {

// kind = event-flag bit index (0 epoll, 1 io_uring, 5 epoll with sub-pollers); null when empty.
MasterEngineFactory master_engine(unsigned kind);
// Empty when the flag has no service.
InitService io_service(uint64_t io_flag);

}  // namespace init_registry
}  // namespace zelkor
