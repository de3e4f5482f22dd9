#pragma once

// A static host table that every resolver of the process consults before its cache and the
// system lookup; for a name it holds, its address is the whole answer. It exists for tests only: loopback tests name hosts (a bucket's virtual host,
// say) that resolve nowhere, and the system's hosts file is not theirs to edit. Production code
// never includes this header; with the table empty, a lookup pays one relaxed load.
//
// Set it before the lookups that need it and clear it when the test ends; it may be changed
// while other threads resolve.

#include <string_view>

#include "runtime/net/socket.h"

namespace zelkor::net::for_tests {

// Maps `host` (compared without ASCII case) to `addr`, replacing an earlier mapping.
void set_static_host(std::string_view host, const IPAddr& addr);
// Empties the table.
void clear_static_hosts();

}  // namespace zelkor::net::for_tests
