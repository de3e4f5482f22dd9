#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/common/clock.h"
#include "runtime/common/delegate.h"
#include "runtime/common/iovector.h"
#include "runtime/common/object.h"
#include "runtime/net/socket.h"

// The runtime's RPC: request and response frames over one socket stream.
//
// A frame is a 40-byte little-endian RpcHeader followed by `size` payload bytes. A call sends one
// request frame and receives the response frame carrying the same tag, which echoes the request's
// function. Many coroutines may call through one Stub at once: requests go out one after another,
// responses are matched to their callers by tag in whatever order the server answers
// (out-of-order-execution.h). A StubPool keeps one stub per endpoint (and TLS flag) in an object
// cache. A Skeleton serves request frames from a stream, each on a pooled coroutine, and writes
// each response under the stream's send lock.
//
// Framing errors (a short header or body, a wrong magic or version, a size above the receiver's
// limit) shut the stream down in both directions and fail with ECONNRESET: the holder of a stub
// then drops it from its pool (put_stub(endpoint, true)) and the next get_stub reconnects.
//
// Threading: a stub's callers are coroutines of the vCPU its stream belongs to (the engine under
// it also works across vCPUs, the socket streams do not); a pool is created and deleted on one
// vCPU (its cache timer runs there); a skeleton and every serve call run on the vCPU that created
// it (its handler pool lives there). Calls and handlers may block their coroutine, never the OS
// thread.

namespace zelkor::rpc {

using FunctionID = uint64_t;

constexpr uint64_t RPC_MAGIC = 0x87de5d02e6ab95c7ull;
constexpr uint32_t RPC_VERSION = 0;
// Payloads above this are framing errors unless a limit is set: no peer makes us allocate more.
constexpr uint64_t RPC_DEFAULT_MAX_PAYLOAD = 64ull << 20;
// Largest limit that may be set: a call's result (the payload size) is a 32-bit signed value.
constexpr uint64_t RPC_MAX_PAYLOAD_LIMIT = 0x7fffffffull;
// Handlers of one served stream running at once, unless set otherwise.
constexpr uint32_t RPC_DEFAULT_MAX_INFLIGHT = 128;

struct RpcHeader {
    uint64_t magic = RPC_MAGIC;
    uint32_t version = RPC_VERSION;
    uint32_t size = 0;       // payload bytes that follow
    uint64_t function = 0;   // FunctionID; a response carries its request's
    uint64_t tag = 0;        // chosen by the caller's engine; a response carries its request's
    uint64_t reserved = 0;   // written 0, not checked
};
static_assert(sizeof(RpcHeader) == 40 && offsetof(RpcHeader, version) == 8 && offsetof(RpcHeader, size) == 12 &&
              offsetof(RpcHeader, function) == 16 && offsetof(RpcHeader, tag) == 24 &&
              offsetof(RpcHeader, reserved) == 32);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is sent as it lies in memory");

class Stub : public Object {
public:
    virtual net::ISocketStream* get_stream() = 0;
    // Waits until no call runs, deletes the old stream if the stub owns it, and installs
    // `stream` under the same ownership. 0.
    virtual int set_stream(net::ISocketStream* stream) = 0;
    // Calls issued and not yet answered, failed or timed out.
    virtual uint64_t inflight_count() = 0;
    // Sends `request`'s payload (which must have at least one free entry in front of its data,
    // for the header) as a call of `function`, and receives the response payload into
    // `response`, cut or extended (with its own allocator) to exactly the payload size. The
    // request vector is as before when the call returns. `deadline` limits sending and waiting;
    // DEADLINE_NEVER means none.
    //
    // The payload size, or -1 with errno: ETIMEDOUT (deadline passed before or during the call;
    // the stream stays usable unless a read was cut part-way), EINVAL (request of 4 GiB or more,
    // or no free front entry), ECONNRESET (framing error or broken stream: the stream is shut
    // down and every later call fails; drop the stub), ENOBUFS (the response vector cannot hold
    // the payload). One ERROR line per failing step.
    virtual int64_t do_call(FunctionID function, iovector* request, iovector* response, Deadline deadline) = 0;
    // The largest response payload accepted (default RPC_DEFAULT_MAX_PAYLOAD); a larger one is a
    // framing error. -1 EINVAL for 0 or above RPC_MAX_PAYLOAD_LIMIT.
    virtual int set_max_payload(uint64_t bytes) = 0;
};

// A stub over `stream`; with ownership the stub deletes the stream. Deleting the stub waits until
// every call through it has returned. Null with EINVAL for a null stream.
Stub* new_rpc_stub(net::ISocketStream* stream, bool ownership);

class StubPool : public Object {
public:
    // The cached stub of (endpoint, tls), connecting and caching a new one when there is none.
    // Each success holds one reference, given back with put_stub. A TLS stub verifies the
    // server's certificate against the default trust store and the endpoint's address; a plain
    // and a TLS stub of one endpoint are separate entries. Null with the connect's errno.
    virtual Stub* get_stub(const net::EndPoint& endpoint, bool tls) = 0;
    // Gives back one reference. With `immediately` it also waits until no other holder remains,
    // then removes and deletes the stub, so that the next get_stub reconnects. 0.
    virtual int put_stub(const net::EndPoint& endpoint, bool immediately, bool tls = false) = 0;
    // The cached stub, holding one reference as get_stub does, or null; never connects.
    virtual Stub* find_stub(const net::EndPoint& endpoint, bool tls = false) = 0;
    // The socket client's (connect) timeout in microseconds.
    virtual uint64_t client_timeout() = 0;
};

// A pool of stubs over TCP (or TLS over TCP): stubs expire `expiration_us` after their last
// holder left; `connect_timeout_us` bounds each connect. `client` (null: the pool makes a TCP
// client) is borrowed and must outlive the pool; its timeout is set. `max_payload` is each stub's
// response limit. Create and delete the pool on one vCPU. Never null.
StubPool* new_stub_pool(uint64_t expiration_us, uint64_t connect_timeout_us, net::ISocketClient* client,
                        uint64_t max_payload = RPC_DEFAULT_MAX_PAYLOAD);
// A pool whose stubs all connect to the Unix-domain socket `path`; the endpoint is only the cache
// key and tls is ignored. get_stub fails with the connect's errno (ENOENT: no socket file,
// ECONNREFUSED: nobody listens). Never null.
StubPool* new_uds_stub_pool(const char* path, uint64_t expiration_us, uint64_t connect_timeout_us,
                            uint64_t max_payload = RPC_DEFAULT_MAX_PAYLOAD);

class Skeleton : public Object {
public:
    // Writes a response frame with the request's function and tag: the payload of the vector,
    // which needs one free entry in front of its data. Valid only during the handler's call.
    // 0, or -1: EINVAL (no free front entry, or a payload of 4 GiB or more; nothing written),
    // or the write's errno (the stream is then shut down).
    using ResponseSender = Delegate<int, iovector*>;
    // Called once per request, on a pooled coroutine, with the request payload (the header
    // removed), the response sender and the stream. Its result is ignored.
    using Handler = Delegate<int, iovector*, ResponseSender, net::ISocketStream*>;
    using Notify = Delegate<int, net::ISocketStream*>;

    // 0, or -1 when the id is registered already (the old handler stays). Register before serving.
    virtual int register_function(FunctionID id, Handler handler) = 0;
    // 0 when a handler was removed, -1 when there was none.
    virtual int unregister_function(FunctionID id) = 0;
    virtual int set_begin_notify(Notify notify) = 0;
    virtual int set_end_notify(Notify notify) = 0;
    // Serves request frames from `stream` until it fails or closes (-1) or the skeleton stops
    // running (0); waits for this stream's handlers before returning. The stream stays with the
    // caller. On a Unix-domain stream the peer must run as this process's user or as root
    // (SO_PEERCRED); any other peer is refused: -1 EACCES, stream shut down. -1 ESHUTDOWN when
    // the skeleton is not running, EINVAL on another vCPU than the skeleton's.
    virtual int serve(net::ISocketStream* stream) = 0;
    // Where request payload buffers come from, for requests read from now on.
    virtual int set_buffer_allocator(IOAllocator allocator) = 0;
    // Sets running to !interrupt, then waits until every serve call has ended (with interrupt:
    // after breaking each out of its read with EINTR and shutting its stream down, so that a
    // handler blocked writing to a peer that reads nothing fails instead of holding the stop).
    // Each serving coroutine is joined, so it must be one that ends once serve returns (such as a
    // socket server's connection handler).
    virtual int stop_serving(bool interrupt) = 0;
    // Clears running and interrupts every serve call, without waiting. 0.
    virtual int interrupt_serving() = 0;
    // The largest request payload accepted (above it: framing error) and the number of handlers
    // one stream may run at once (reading pauses at the limit). -1 EINVAL for a payload limit of
    // 0 or above 4 GiB - 1, or a handler limit of 0.
    virtual int set_limits(uint64_t max_payload, uint32_t max_inflight) = 0;
};

// A running skeleton whose handlers run on a pool of `pool_size` coroutines with 8 MiB stacks.
// Create, use and delete it on one vCPU; deleting it interrupts and joins every serve call, then
// waits for the handlers. Never null.
Skeleton* new_skeleton(uint32_t pool_size);

}  // namespace zelkor::rpc
