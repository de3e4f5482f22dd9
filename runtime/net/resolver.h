#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/common/delegate.h"
#include "runtime/common/object.h"
#include "runtime/net/socket.h"
#include "runtime/net/utils.h"

// Host names to addresses, through a cache with a time to live.
//
// A lookup that misses the cache runs on a detached OS thread of its own, so a slow system
// resolver never blocks a vCPU; the asking coroutine sleeps on a runtime semaphore until the
// answer or the resolver's timeout. Successive lookups of a host rotate through its cached
// addresses. Any coroutine on any vCPU may use a resolver; one host is resolved by at most one
// thread at a time through one resolver.

namespace zelkor {
namespace net {

class Resolver : public Object {
public:
    // true keeps the address.
    using Filter = Delegate<bool, const IPAddr&>;

    // One address of the host, or the undefined address with an ERROR line "Domain resolution for
    // '<host>' failed" and errno set (EHOSTUNREACH: no address, or none the filter kept; never
    // ENOENT, which callers above read as a missing object; ETIMEDOUT: no address before the
    // timeout; EINVAL: an empty host). Nothing is cached for a failed host. An IPv4 address in
    // any form the system resolver reads as one, or an IPv6 address, is its own and only answer:
    // never looked up, cached or dropped.
    virtual IPAddr resolve(std::string_view host) = 0;
    // As above with only the addresses `filter` keeps. The filter runs on the resolving thread,
    // under a spin lock, until the lookup returns or times out: keep it short.
    virtual IPAddr resolve(std::string_view host, Filter filter) = 0;
    // Removes `addr` from the host's cached addresses (after a connection to it failed, say).
    // When `addr` is the last one, or the undefined address, the whole entry goes instead, once
    // the lookups holding it now have taken their address from it, and the next lookup resolves
    // afresh: a lookup under way never fails for a drop. Starts no resolution. 0.
    virtual int drop_cached(std::string_view host, const IPAddr& addr) = 0;
};

// A caching resolver. Addresses live for `ttl_us` after their last use; a lookup waits at most
// `resolve_timeout_us` for the system resolver (all ones: no limit; 0: only an answer already
// there), and a timeout with some addresses gathered caches and returns those. `lookup` is the
// system call it stands on (tests inject their own). Call it on a vCPU: the cache's expiry timer
// runs there, and the resolver must be deleted on that vCPU. The caller owns the result.
Resolver* new_default_resolver(uint64_t ttl_us, uint64_t resolve_timeout_us,
                               int (*lookup)(std::string_view host, void* ctx, HostAddrCallback cb) = &_gethostbyname);

}  // namespace net
}  // namespace zelkor
