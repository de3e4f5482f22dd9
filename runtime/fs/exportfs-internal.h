#pragma once

#include <cstdint>

// What the views and the service's own tests need of the export service beyond its interface.

namespace zelkor {
namespace fs {

// Whether the calling OS thread is the vCPU the running service serves requests on.
bool exportfs_on_service_thread();
// Requests in the ring, posted and not yet taken by a consumer (a snapshot).
uint64_t exportfs_queued();

}  // namespace fs
}  // namespace zelkor
