// The server side of the RPC: reads request frames from a stream and runs each request's handler
// on a pooled coroutine; responses go out under the stream's send lock in the order handlers
// finish.

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "runtime/common/current.h"
#include "runtime/common/ylog.h"
#include "runtime/rpc/rpc.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"

namespace zelkor::rpc {

using net::ISocketStream;

namespace {

constexpr uint64_t HANDLER_STACK = 8ull << 20;
constexpr uint16_t REQUEST_SLOTS = 32;
constexpr uint16_t REQUEST_FRONT = 4;
using RequestVector = iovector_fixed<REQUEST_SLOTS, REQUEST_FRONT>;

class SkeletonImpl;

// State of one serve call, on the serving coroutine's stack. Handlers reach it through their
// context until they have lowered `inflight`; serve returns only once it is 0.
struct ServeState {
    int inflight = 0;       // handlers started and not finished
    wait_queue done;        // woken by every finishing handler
    mutex send_lock{100};   // held while a response is written
};

// Filled by the serving coroutine for each request, copied by the handler's coroutine.
struct RequestContext {
    RpcHeader header;
    Skeleton::Handler handler;
    iovector* request = nullptr;
    ISocketStream* stream = nullptr;
    SkeletonImpl* skeleton = nullptr;
    bool copied = false;
    ServeState* state = nullptr;
};

// A serving coroutine, linked from its serve call's frame into the skeleton's circular list.
struct ServeEntry {
    thread* th;
    ServeEntry* prev = this;
    ServeEntry* next = this;
};

// Moves the entries and the recorded buffers of `from` into `to` (both RequestVectors), leaving
// `from` empty with nothing to free.
void move_request(iovector* from, iovector* to) {
    to->begin = from->begin;
    to->end = from->end;
    memcpy(to->iovs() + from->begin, from->iovs() + from->begin, sizeof(struct iovec) * (from->end - from->begin));
    memcpy(to->bases(), from->bases(), sizeof(void*) * from->nbases);
    to->nbases = from->nbases;
    from->nbases = 0;
    from->end = from->begin;
}

// A handler's view of its request: the copy it owns.
struct HandlerContext {
    RpcHeader header;
    ISocketStream* stream;
    ServeState* state;
};

int send_response(void* ctx, iovector* resp) {
    auto* c = static_cast<HandlerContext*>(ctx);
    if (!resp) LOG_ERROR_RETURN(EINVAL, -1, "rpc response without vector");
    uint64_t total = resp->view().sum();
    // The header's size field has 32 bits: a larger payload cannot be framed, and a truncated
    // size would make the peer read the rest as the next header.
    if (total > 0xffffffffull) LOG_ERROR_RETURN(EINVAL, -1, "response size(", total, ") toooo big!");
    if (resp->begin == 0) {
        set_errno(EINVAL);
        return -1;
    }
    if (!c->stream) LOG_ERROR_RETURN(ENOTCONN, -1, "socket closed ", ERRNO());
    RpcHeader h{RPC_MAGIC, RPC_VERSION, uint32_t(total), c->header.function, c->header.tag, 0};
    struct iovec* iov = resp->iovs() + resp->begin - 1;
    *iov = {&h, sizeof(h)};
    while (c->state->send_lock.lock() < 0) {
    }
    ssize_t n = c->stream->writev(iov, int(resp->end) - int(resp->begin) + 1);
    int e = get_errno();
    c->state->send_lock.unlock();
    if (n != ssize_t(total + sizeof(h))) {
        if (n >= 0) e = EPIPE;
        c->stream->shutdown(SHUT_RDWR);
        LOG_ERROR_RETURN(e, -1, "failed to send rpc response to stream ", static_cast<const void*>(c->stream), ' ',
                         ERRNO(e));
    }
    return 0;
}

class SkeletonImpl final : public Skeleton {
public:
    explicit SkeletonImpl(uint32_t pool_size)
        : m_pool(ThreadPool::new_thread_pool(pool_size, HANDLER_STACK)), m_vcpu(current_vcpu()) {
        m_table.max_load_factor(1.0f);
        // Handler coroutines a burst left idle go back to the system once it is over (their 8 MiB
        // stacks would otherwise stay for the skeleton's life). The scaler lives on a vCPU.
        if (m_vcpu && m_pool->enable_autoscale() != 0) {
            LOG_WARN("rpc skeleton handler pool not autoscaled, idle handlers stay ", ERRNO());
        }
    }

    ~SkeletonImpl() override {
        m_running = false;
        join_serving(true);
        delete m_pool;  // waits for handlers still running
    }

    int register_function(FunctionID id, Handler handler) override {
        return m_table.emplace(id, handler).second ? 0 : -1;
    }
    int unregister_function(FunctionID id) override { return m_table.erase(id) ? 0 : -1; }
    int set_begin_notify(Notify notify) override {
        m_begin = notify;
        return 0;
    }
    int set_end_notify(Notify notify) override {
        m_end = notify;
        return 0;
    }
    int set_buffer_allocator(IOAllocator allocator) override {
        m_alloc = allocator;
        return 0;
    }
    int set_limits(uint64_t max_payload, uint32_t max_inflight) override {
        if (max_payload == 0 || max_payload > 0xffffffffull || max_inflight == 0) {
            LOG_ERROR_RETURN(EINVAL, -1, "invalid rpc limits: payload ", max_payload, ", handlers ", max_inflight);
        }
        m_max_payload = max_payload;
        m_max_inflight = max_inflight;
        return 0;
    }

    int stop_serving(bool interrupt) override {
        m_running = !interrupt;
        join_serving(interrupt);
        return 0;
    }

    int interrupt_serving() override {
        m_running = false;
        if (ServeEntry* first = m_serving) {
            ServeEntry* e = first;
            do {
                thread_interrupt(e->th, EINTR);
                e = e->next;
            } while (e != first);
        }
        return 0;
    }

    int serve(ISocketStream* stream) override {
        if (!stream) LOG_ERROR_RETURN(EINVAL, -1, "serve without stream");
        if (current_vcpu() != m_vcpu) LOG_ERROR_RETURN(EINVAL, -1, "serve must run on the vcpu that made the skeleton");
        if (!m_running) {
            set_errno(ESHUTDOWN);
            return -1;
        }
        if (check_peer(stream) < 0) {
            ErrnoSaver keep;
            stream->shutdown(SHUT_RDWR);
            return -1;
        }
        ServeEntry entry{CURRENT()};
        link(&entry);
        ServeState st;
        int result = 0;
        int err = 0;
        if (m_begin) m_begin(stream);
        if (m_running) {
            RequestVector req;
            for (;;) {
                // A peer that pipelines without reading answers cannot pile up handlers.
                while (st.inflight >= int(m_max_inflight) && m_running) st.done.wait(DEADLINE_NEVER);
                if (!m_running) break;
                req.allocator() = m_alloc;
                RequestContext ctx;
                ctx.request = &req;
                ctx.stream = stream;
                ctx.skeleton = this;
                ctx.state = &st;
                bool clean_close = false;
                if (read_request(ctx, &clean_close) < 0) {
                    err = get_errno();
                    stream->shutdown(SHUT_RDWR);
                    // A peer that closes between requests leaves no errno of its own: nothing to
                    // report then.
                    if (!clean_close && err != ECANCELED && err != EAGAIN && err != EINTR && err != ENXIO) {
                        LOG_ERROR("Read request failed ", ERRNO(err));
                    }
                    req.clear();
                    result = -1;
                    break;
                }
                PooledThreadControl* ctl = ThreadPool::thread_create(m_pool, &handler_task, &ctx, false);
                if (!ctl) {
                    err = get_errno();
                    LOG_ERROR("failed to start an rpc handler ", ERRNO(err));
                    stream->shutdown(SHUT_RDWR);
                    req.clear();
                    result = -1;
                    break;
                }
                st.inflight++;
                // Let the handler take its copy at once, so the next request can be read.
                if (thread_get_state(ctl->th) == READY) thread_yield_to(ctl->th);
                while (!ctx.copied) thread_yield();
                req.clear();
                if (!m_running) break;
            }
        }
        // A stop that interrupts breaks the connection, here too when the loop left between reads:
        // a handler blocked writing to a peer that reads nothing would otherwise hold the stop
        // (and the skeleton's deletion) for as long as that peer stays connected.
        if (!m_running) stream->shutdown(SHUT_RDWR);
        if (m_end) m_end(stream);
        while (st.inflight > 0) st.done.wait(DEADLINE_NEVER);
        unlink(&entry);
        if (result < 0) set_errno(err);
        return result;
    }

private:
    static void* handler_task(void* arg) {
        auto* src = static_cast<RequestContext*>(arg);
        RequestVector req(src->request->allocator());
        move_request(src->request, &req);
        HandlerContext ctx{src->header, src->stream, src->state};
        Handler handler = src->handler;
        src->copied = true;
        thread_yield();
        handler(&req, ResponseSender(&ctx, &send_response), ctx.stream);
        // Buffers go back before serve may return: the allocator's owner may go with it.
        req.clear();
        ctx.state->inflight--;
        ctx.state->done.wake_all();
        return nullptr;
    }

    // A Unix-domain peer must be this user or root: the socket file's mode is the first gate,
    // this is the second (a file made reachable by mistake, a descriptor passed on).
    static int check_peer(ISocketStream* stream) {
        int domain = 0;
        socklen_t len = sizeof(domain);
        if (stream->getsockopt(SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return 0;
        struct ucred cred = {};
        len = sizeof(cred);
        if (stream->getsockopt(SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            int e = get_errno();
            LOG_ERROR("cannot read the rpc peer's credentials ", ERRNO(e));
            set_errno(EACCES);
            return -1;
        }
        uid_t self = geteuid();
        if (cred.uid != self && cred.uid != 0) {
            LOG_ERROR("refused rpc peer with uid ", cred.uid, " (pid ", cred.pid, "): only uid ", self,
                      " or root may call");
            set_errno(EACCES);
            return -1;
        }
        return 0;
    }

    // Reads one request frame into ctx. -1 with errno; *clean_close when the peer ended the
    // stream before a new header.
    int read_request(RequestContext& ctx, bool* clean_close) {
        ISocketStream* s = ctx.stream;
        RpcHeader& h = ctx.header;
        ssize_t n = s->read(&h, sizeof(h));
        if (n == 0) {
            *clean_close = true;
            return -1;
        }
        if (n != ssize_t(sizeof(h))) {
            int e = n < 0 ? get_errno() : ECONNRESET;
            s->shutdown(SHUT_RDWR);
            LOG_ERROR_RETURN(e, -1, "Failed to read rpc header ", static_cast<const void*>(s), " [ret=", n, "] ",
                             ERRNO(e));
        }
        if (h.magic != RPC_MAGIC) LOG_ERROR_RETURN(ECONNRESET, -1, "header magic doesn't match ", static_cast<const void*>(s));
        if (h.version != RPC_VERSION) {
            LOG_ERROR_RETURN(ECONNRESET, -1, "protocol version doesn't match ", static_cast<const void*>(s));
        }
        if (h.size > m_max_payload) {
            LOG_ERROR_RETURN(ECONNRESET, -1, "rpc request size(", h.size, ") exceeds the limit(", m_max_payload, ") ",
                             static_cast<const void*>(s));
        }
        auto it = m_table.find(h.function);
        if (it == m_table.end()) LOG_ERROR_RETURN(ENOSYS, -1, "unable to find function service for ID ", h.function);
        ctx.handler = it->second;
        if (h.size == 0) return 0;
        iovector* req = ctx.request;
        if (req->push_back_more(h.size) != h.size) {
            LOG_ERROR_RETURN(ENOMEM, -1, "Failed to allocate iov ", ERRNO());
        }
        n = s->readv(req->iovs() + req->begin, int(req->end) - int(req->begin));
        if (n != ssize_t(h.size)) {
            int e = n < 0 ? get_errno() : ECONNRESET;
            s->shutdown(SHUT_RDWR);
            LOG_ERROR_RETURN(e, -1, "failed to read rpc request body from stream ", static_cast<const void*>(s),
                             " [ret=", n, "] ", ERRNO(e));
        }
        return 0;
    }

    void link(ServeEntry* e) {
        if (!m_serving) {
            m_serving = e;
            return;
        }
        e->next = m_serving;
        e->prev = m_serving->prev;
        m_serving->prev->next = e;
        m_serving->prev = e;
    }
    void unlink(ServeEntry* e) {
        if (e->next == e) {
            m_serving = nullptr;
            return;
        }
        if (m_serving == e) m_serving = e->next;
        e->prev->next = e->next;
        e->next->prev = e->prev;
    }

    // Until no serve call is left: make each serving coroutine joinable, interrupt it when asked,
    // and join it.
    void join_serving(bool interrupt) {
        while (ServeEntry* e = m_serving) {
            thread* th = e->th;
            if (th == CURRENT()) {
                LOG_ERROR("a serving coroutine cannot wait for its own serve call");
                return;
            }
            thread_enable_join(th);
            if (interrupt) thread_interrupt(th, EINTR);
            thread_join(th);
        }
    }

    // The table is not locked: functions are registered before serving starts.
    std::unordered_map<FunctionID, Handler> m_table;
    Notify m_begin;
    Notify m_end;
    IOAllocator m_alloc = IOAllocator::standard();
    ServeEntry* m_serving = nullptr;  // changed by serving coroutines, all on m_vcpu
    bool m_running = true;
    ThreadPool* m_pool;               // owned
    vcpu* m_vcpu;                     // where the pool lives and every serve call runs
    uint64_t m_max_payload = RPC_DEFAULT_MAX_PAYLOAD;
    uint32_t m_max_inflight = RPC_DEFAULT_MAX_INFLIGHT;
};

}  // namespace

Skeleton* new_skeleton(uint32_t pool_size) { return new SkeletonImpl(pool_size); }

}  // namespace zelkor::rpc
