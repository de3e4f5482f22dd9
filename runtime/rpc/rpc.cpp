// The client side of the RPC: stubs over one stream, and pools of stubs per endpoint.

#include "runtime/rpc/rpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <string>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/net/tls-stream.h"
#include "runtime/rpc/out-of-order-execution.h"
#include "runtime/thread/object-cache.h"
#include "runtime/thread/sync.h"

namespace zelkor::rpc {

using net::EndPoint;
using net::ISocketClient;
using net::ISocketStream;

namespace {

constexpr uint64_t NO_TIMEOUT = ~uint64_t(0);

bool deadline_passed(Deadline d) { return d != DEADLINE_NEVER && d <= now_us(); }

// Bounds the stream's operations by `deadline` for the life of this object, then sets the timeout
// back to none. A call without deadline leaves the stream alone: the common case costs nothing,
// and it cannot change the timeout under an operation of another coroutine.
class StreamTimeout {
public:
    StreamTimeout(ISocketStream* s, Deadline d) : s_(d == DEADLINE_NEVER ? nullptr : s) {
        if (!s_) return;
        uint64_t now = now_us();
        s_->timeout(d > now ? d - now : 0);
    }
    ~StreamTimeout() {
        if (!s_) return;
        ErrnoSaver keep;
        s_->timeout(NO_TIMEOUT);
    }
    StreamTimeout(const StreamTimeout&) = delete;
    StreamTimeout& operator=(const StreamTimeout&) = delete;

private:
    ISocketStream* s_;
};

// One call: the engine's record, extended.
struct CallArgs : OutOfOrderArgs {
    FunctionID function = 0;
    iovector* request = nullptr;
    iovector* response = nullptr;
    RpcHeader send_header;   // written by the send step, must live until the write is done
    ssize_t transferred = 0; // bytes of the last header transfer
};

class StubImpl final : public Stub {
public:
    StubImpl(ISocketStream* stream, bool ownership)
        : m_stream(stream), m_engine(new_out_of_order_engine()), m_ownership(ownership) {}

    ~StubImpl() override {
        lock_stream(RWLOCK_WRITE);  // every call has returned once this is held
        delete_out_of_order_engine(m_engine);
        if (m_ownership) delete m_stream;
        m_lock.unlock();
    }

    ISocketStream* get_stream() override { return m_stream; }

    int set_stream(ISocketStream* stream) override {
        lock_stream(RWLOCK_WRITE);
        if (m_ownership && m_stream != stream) delete m_stream;
        m_stream = stream;
        m_lock.unlock();
        return 0;
    }

    uint64_t inflight_count() override { return out_of_order_pending_count(m_engine); }

    int set_max_payload(uint64_t bytes) override {
        if (bytes == 0 || bytes > RPC_MAX_PAYLOAD_LIMIT) {
            LOG_ERROR_RETURN(EINVAL, -1, "invalid rpc payload limit ", bytes);
        }
        __atomic_store_n(&m_max_payload, bytes, __ATOMIC_RELAXED);
        return 0;
    }

    int64_t do_call(FunctionID function, iovector* request, iovector* response, Deadline deadline) override {
        if (!request || !response) LOG_ERROR_RETURN(EINVAL, -1, "rpc call without request or response vector");
        lock_stream(RWLOCK_READ);
        int64_t r = call_locked(function, request, response, deadline);
        ErrnoSaver keep;
        m_lock.unlock();
        return r;
    }

private:
    void lock_stream(int mode) {
        // Without a deadline only an interrupt ends the wait; the lock must still be had.
        while (m_lock.lock(mode) < 0) {
        }
    }

    int64_t call_locked(FunctionID function, iovector* request, iovector* response, Deadline deadline) {
        if (deadline_passed(deadline)) {
            LOG_ERROR_RETURN(ETIMEDOUT, -1, "Timed out before rpc start ", NAMED{"tmo.timeout()", 0});
        }
        CallArgs a;
        a.engine = m_engine;
        a.tag = 0;
        a.own_tag = false;
        a.do_issue = OutOfOrderDelegate::bind<&StubImpl::send>(this);
        a.do_completion = OutOfOrderDelegate::bind<&StubImpl::receive_header>(this);
        a.do_collect = OutOfOrderDelegate::bind<&StubImpl::receive_body>(this);
        a.do_drop = OutOfOrderDelegate::bind<&StubImpl::drop_body>(this);
        a.timeout = deadline;
        a.result = -1;
        a.function = function;
        a.request = request;
        a.response = response;
        if (out_of_order_issue(&a) < 0) LOG_ERRNO_RETURN(-1, "failed to send request ", ERRNO());
        int r = out_of_order_wait(&a);
        if (r < 0) LOG_ERRNO_RETURN(-1, "failed to receive response ", ERRNO());
        if (response->view().sum() < uint64_t(r)) LOG_ERRNO_RETURN(-1, "RPC: response iov buffer is too small");
        return r;
    }

    // Shuts the stream down after a framing error: nothing read from it later can be trusted.
    void broken() {
        ErrnoSaver keep;
        m_stream->shutdown(SHUT_RDWR);
    }

    // do_issue: sends the header and the payload with one writev, under the engine's issue lock.
    int send(OutOfOrderArgs* args) {
        auto* a = static_cast<CallArgs*>(args);
        if (deadline_passed(a->timeout)) LOG_ERROR_RETURN(ETIMEDOUT, -1, "Request timedout before send");
        iovector* req = a->request;
        uint64_t total = req->view().sum();
        if (total > 0xffffffffull) LOG_ERROR_RETURN(EINVAL, -1, "request size(", total, ") toooo big!");
        if (req->begin == 0) LOG_ERROR_RETURN(EINVAL, -1, "request vector has no free entry in front for the header");
        a->send_header = RpcHeader{RPC_MAGIC, RPC_VERSION, uint32_t(total), a->function, a->tag, 0};
        // The reserved slot in front carries the header; begin stays, so the caller's vector is
        // unchanged once the call returns.
        struct iovec* iov = req->iovs() + req->begin - 1;
        *iov = {&a->send_header, sizeof(RpcHeader)};
        StreamTimeout t(m_stream, a->timeout);
        ssize_t n = m_stream->writev(iov, int(req->end) - int(req->begin) + 1);
        a->transferred = n;
        if (n != ssize_t(total + sizeof(RpcHeader))) {
            int e = n < 0 ? get_errno() : EPIPE;
            broken();
            LOG_ERROR("Failed to write header ", ERRNO(e));
            set_errno(ECONNRESET);
            return -1;
        }
        return 0;
    }

    // do_completion, in the collector: reads the next response's header and hands its tag to the
    // engine.
    int receive_header(OutOfOrderArgs* args) {
        auto* a = static_cast<CallArgs*>(args);
        m_header.magic = 0;
        if (deadline_passed(a->timeout)) LOG_ERROR_RETURN(ETIMEDOUT, -1, "Timeout before read header ");
        m_read_deadline = a->timeout;
        StreamTimeout t(m_stream, a->timeout);
        auto* p = reinterpret_cast<char*>(&m_header);
        // One transfer first: when it times out or is interrupted nothing has been consumed, so
        // the stream stays in step and the other callers keep it. Once part of a header is in,
        // the rest must follow.
        ssize_t n = m_stream->recv(p, sizeof(RpcHeader));
        if (n < 0) {
            int e = get_errno();
            if (e == ETIMEDOUT || e == EINTR) LOG_ERROR_RETURN(e, -1, "Failed to read header ", ERRNO(e));
            broken();
            LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to read header ", ERRNO(e));
        }
        if (n > 0 && size_t(n) < sizeof(RpcHeader)) {
            ssize_t m = m_stream->read(p + n, sizeof(RpcHeader) - size_t(n));
            if (m < 0) {
                int e = get_errno();
                broken();
                LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to read header ", ERRNO(e));
            }
            n += m;
        }
        a->transferred = n;
        if (size_t(n) != sizeof(RpcHeader)) {
            broken();
            LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to read header: the stream ended after ", n, " bytes");
        }
        a->tag = m_header.tag;
        if (m_header.magic != RPC_MAGIC || m_header.version != RPC_VERSION) {
            broken();
            LOG_ERROR_RETURN(ECONNRESET, -1, "Header check failed");
        }
        uint64_t limit = __atomic_load_n(&m_max_payload, __ATOMIC_RELAXED);
        if (m_header.size > limit) {
            broken();
            LOG_ERROR_RETURN(ECONNRESET, -1, "response size(", m_header.size, ") exceeds the limit(", limit, ")");
        }
        return 0;
    }

    // do_collect, in the collector, with the owner's record: reads the payload into the owner's
    // response vector. The body is read by the later of the two deadlines: once a header is in,
    // breaking off the body would break the stream for every caller.
    int receive_body(OutOfOrderArgs* args) {
        auto* a = static_cast<CallArgs*>(args);
        uint64_t size = m_header.size;
        iovector* resp = a->response;
        iovector_view v = resp->view();
        uint64_t have = v.sum();
        if (have > size) {
            v.shrink_to(size);
            resp->end = uint16_t(resp->begin + v.iovcnt);
        } else if (have < size) {
            resp->push_back_more(size - have);
        }
        int fit_err = get_errno();
        bool fits = resp->view().sum() == size;
        StreamTimeout t(m_stream, std::max(a->timeout, m_read_deadline));
        ssize_t n = 0;
        if (fits && size > 0) n = m_stream->readv(resp->iovs() + resp->begin, int(resp->end) - int(resp->begin));
        if (!fits || n != ssize_t(size)) {
            int e = !fits ? fit_err : n < 0 ? get_errno() : 0;
            broken();
            LOG_ERROR("Failed to read body ", "[ret=", n, "][m_header.size=", size, "] ", ERRNO(e));
            set_errno(fits ? ECONNRESET : ENOBUFS);
            return -1;
        }
        return int(size);
    }

    // do_drop, in the collector: reads and discards the payload of a response nobody waits for
    // (its caller timed out), so that the next header is read where it starts. Bounded by the
    // payload limit the header passed.
    int drop_body(OutOfOrderArgs*) {
        char buf[16384];
        uint64_t left = m_header.size;
        StreamTimeout t(m_stream, m_read_deadline);
        while (left > 0) {
            size_t chunk = size_t(std::min<uint64_t>(left, sizeof(buf)));
            ssize_t n = m_stream->read(buf, chunk);
            if (n != ssize_t(chunk)) {
                int e = n < 0 ? get_errno() : 0;
                broken();
                LOG_ERROR_RETURN(ECONNRESET, -1, "Failed to drop the body of an unclaimed response ",
                                 "[ret=", n, "][m_header.size=", m_header.size, "] ", ERRNO(e));
            }
            left -= chunk;
        }
        return 0;
    }

    RpcHeader m_header;               // written and read by the collector only
    ISocketStream* m_stream;          // replaced under m_lock held exclusively
    OutOfOrderEngine* m_engine;       // owned
    bool m_ownership;
    rwlock m_lock;                    // calls hold it shared, set_stream and teardown exclusively
    Deadline m_read_deadline = DEADLINE_NEVER;  // the collector's; collector only
    uint64_t m_max_payload = RPC_DEFAULT_MAX_PAYLOAD;
};

// ---------------------------------------------------------------------------------------------
// Pools

// Security context is part of the key: a TLS caller never gets a plain stream, nor the reverse.
struct StubKey {
    EndPoint ep;
    bool tls = false;
    bool operator==(const StubKey& o) const { return ep == o.ep && tls == o.tls; }
};

}  // namespace
}  // namespace zelkor::rpc

template <>
struct std::hash<zelkor::rpc::StubKey> {
    size_t operator()(const zelkor::rpc::StubKey& k) const { return zelkor::net::EndPointHash()(k.ep) * 31 + k.tls; }
};

namespace zelkor::rpc {

Stub* new_rpc_stub(ISocketStream* stream, bool ownership) {
    if (!stream) LOG_ERROR_RETURN(EINVAL, nullptr, "rpc stub without stream");
    return new StubImpl(stream, ownership);
}

namespace {

class StubPoolImpl : public StubPool {
public:
    StubPoolImpl(uint64_t expiration_us, uint64_t connect_timeout_us, ISocketClient* client, uint64_t max_payload,
                 bool tcp)
        : m_max_payload(max_payload), m_tcp(tcp), m_cache(expiration_us, expiration_us / 16) {
        if (!tcp) return;
        if (client) {
            m_client = client;
        } else {
            m_own_client = net::new_tcp_socket_client();
            m_client = m_own_client;
        }
        if (m_client) m_client->set_timeout(connect_timeout_us);
        m_tls = net::new_tls_context(nullptr, nullptr, nullptr, 2);
        if (m_tls) {
            m_tls->set_verify_mode(net::TLS_VERIFY_PEER);
        } else {
            LOG_ERROR("stub pool without TLS: the TLS context could not be made ", ERRNO());
        }
    }

    ~StubPoolImpl() override {
        m_cache.clear();
        delete m_tls;
        delete m_own_client;
    }

    Stub* get_stub(const EndPoint& endpoint, bool tls) override { return acquire(key_of(endpoint, tls)); }

    int put_stub(const EndPoint& endpoint, bool immediately, bool tls) override {
        m_cache.release(key_of(endpoint, tls), immediately);
        return 0;
    }

    Stub* find_stub(const EndPoint& endpoint, bool tls) override {
        StubKey key = key_of(endpoint, tls);
        Cache::ProbeItem probe(key);
        if (m_cache.find(&probe)) {
            if (Stub* s = m_cache.acquire(key, [] { return static_cast<Stub*>(nullptr); })) return s;
        }
        set_errno(ENOENT);
        return nullptr;
    }

    uint64_t client_timeout() override { return m_client ? m_client->get_timeout() : 0; }

protected:
    using Cache = ObjectCache<StubKey, Stub>;

    // A Unix-domain pool speaks no TLS: its flag is ignored.
    StubKey key_of(const EndPoint& endpoint, bool tls) const { return StubKey{endpoint, tls && m_tcp}; }

    Stub* acquire(const StubKey& key) {
        int err = 0;
        Stub* s = m_cache.acquire(key, [&]() -> Stub* {
            Stub* made = connect(key);
            if (!made) err = get_errno();
            return made;
        });
        if (!s) set_errno(err ? err : ENOENT);
        return s;
    }

    Stub* make_stub(ISocketStream* stream) {
        stream->timeout(NO_TIMEOUT);
        Stub* stub = new_rpc_stub(stream, true);
        stub->set_max_payload(m_max_payload);
        return stub;
    }

    virtual Stub* connect(const StubKey& key) {
        if (!m_client) LOG_ERROR_RETURN(ENOSYS, nullptr, "stub pool without socket client");
        ISocketStream* stream = m_client->connect(key.ep);
        if (!stream) LOG_ERRNO_RETURN(nullptr, "failed to connect to ", key.ep, ' ', ERRNO());
        LOG_DEBUG("connected to ", key.ep);
        if (!key.tls) return make_stub(stream);
        if (!m_tls) {
            delete stream;
            LOG_ERROR_RETURN(EPROTONOSUPPORT, nullptr, "no TLS context for a TLS stub to ", key.ep);
        }
        ISocketStream* tls = net::new_tls_stream(m_tls, stream, net::TLS_ROLE_CLIENT, true);
        if (!tls) {
            ErrnoSaver keep;
            delete stream;
            return nullptr;
        }
        // The certificate must be valid for the address we connected to.
        char text[INET6_ADDRSTRLEN] = {};
        const net::IPAddr& a = key.ep.addr;
        if (a.is_ipv4()) {
            in_addr v4 = a.to_v4();
            inet_ntop(AF_INET, &v4, text, sizeof(text));
        } else {
            in6_addr v6 = a.to_v6();
            inet_ntop(AF_INET6, &v6, text, sizeof(text));
        }
        if (net::tls_stream_set_hostname(tls, text) < 0) {
            ErrnoSaver keep;
            delete tls;
            return nullptr;
        }
        return make_stub(tls);
    }

    uint64_t m_max_payload;
    bool m_tcp;
    ISocketClient* m_client = nullptr;      // borrowed or m_own_client
    ISocketClient* m_own_client = nullptr;  // owned
    net::TLSContext* m_tls = nullptr;       // owned
    Cache m_cache;                          // emptied first on teardown
};

class UDSStubPoolImpl final : public StubPoolImpl {
public:
    UDSStubPoolImpl(const char* path, uint64_t expiration_us, uint64_t connect_timeout_us, uint64_t max_payload)
        : StubPoolImpl(expiration_us, connect_timeout_us, nullptr, max_payload, false),
          m_path(path ? path : ""),
          m_uds(net::new_uds_client()) {
        if (m_uds) m_uds->set_timeout(connect_timeout_us);
    }
    ~UDSStubPoolImpl() override {
        m_cache.clear();
        delete m_uds;
    }

    uint64_t client_timeout() override { return m_uds ? m_uds->get_timeout() : 0; }

private:
    Stub* connect(const StubKey&) override {
        if (!m_uds) LOG_ERROR_RETURN(ENOSYS, nullptr, "Connect to unix domain socket failed: no client");
        ISocketStream* stream = m_uds->connect(m_path.c_str());
        if (!stream) LOG_ERRNO_RETURN(nullptr, "Connect to unix domain socket failed ", ERRNO());
        return make_stub(stream);
    }

    std::string m_path;
    ISocketClient* m_uds;  // owned
};

}  // namespace

StubPool* new_stub_pool(uint64_t expiration_us, uint64_t connect_timeout_us, ISocketClient* client,
                        uint64_t max_payload) {
    return new StubPoolImpl(expiration_us, connect_timeout_us, client, max_payload, true);
}

StubPool* new_uds_stub_pool(const char* path, uint64_t expiration_us, uint64_t connect_timeout_us,
                            uint64_t max_payload) {
    return new UDSStubPoolImpl(path, expiration_us, connect_timeout_us, max_payload);
}

}  // namespace zelkor::rpc
