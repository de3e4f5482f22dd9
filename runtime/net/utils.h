#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/net/socket.h"

// Address utilities, the zero-copy kernel gate and Base64. Nothing here needs a vCPU; the lookups
// block the calling OS thread (the resolver runs them on a thread of its own).

namespace zelkor {
namespace net {

// Called once per address found; a negative result stops the enumeration.
using HostAddrCallback = int (*)(void* ctx, const IPAddr& addr);

// Looks `host` up with getaddrinfo (AI_V4MAPPED | AI_ALL, stream sockets) and hands each IPv6 and
// IPv4 address (IPv4-mapped) to `cb` in the order the system returns them. The number of
// addresses delivered (the one a callback refused is not counted), or -1: an empty host or one
// holding a NUL (EINVAL), or ERROR "Fail to getaddrinfo: " with the system's reason (errno as
// before the call).
int _gethostbyname(std::string_view host, void* ctx, HostAddrCallback cb);

// The local address the kernel would use to reach `peer` (a UDP socket connected to it; nothing
// is sent), or the undefined address with an ERROR line.
IPAddr gethostbypeer(const IPAddr& peer);
// The same for the first address of a host name.
IPAddr gethostbypeer(std::string_view host);

// Whether the running kernel is 4.15 or newer (zero-copy send); computed once per process.
bool zerocopy_available();
// The same test on a kernel release string as uname reports it ("6.1.0-13-amd64"); a release
// that cannot be compared counts as older.
bool zerocopy_available_in(std::string_view release);

// Clears `list` and appends parse_endpoint(piece, default_port) for each comma-separated piece
// (undefined entries included). 0.
int parse_endpoint_list(std::string_view text, std::vector<EndPoint>& list, uint16_t default_port);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks): exactly 4 * ceil(n / 3)
// characters.
void base64_encode(std::string_view in, std::string& out);
// Accepts only a positive multiple of 4 characters from that alphabet with at most two '=' at the
// end. false for anything else (`out` is then unspecified).
bool base64_decode(std::string_view in, std::string& out);

}  // namespace net
}  // namespace zelkor
