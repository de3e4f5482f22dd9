#include "runtime/net/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/common/current.h"
#include "runtime/common/estring.h"
#include "runtime/common/ylog.h"
#include "runtime/net/resolver-testing.h"
#include "runtime/thread/object-cache.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"

namespace zelkor {
namespace net {

namespace {

// The test-only static host table (resolver-testing.h). `g_static_used` lets lookups skip the
// lock while the table has never been filled; relaxed: a test fills the table before it starts
// the lookups that need it, and the mutex orders the entries themselves. A few names at most: a
// scan, compared without case in place, so that a lookup allocates nothing.
std::atomic<bool> g_static_used{false};
std::mutex g_static_mutex;
std::vector<std::pair<std::string, IPAddr>>& static_table() {
    static auto* table = new std::vector<std::pair<std::string, IPAddr>>;  // never destroyed: exit order
    return *table;
}

bool static_lookup(std::string_view host, IPAddr* out) {
    if (!g_static_used.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> g(g_static_mutex);
    for (const auto& [name, addr] : static_table()) {
        if (ascii_casecmp(name, host) == 0) {
            *out = addr;
            return true;
        }
    }
    return false;
}

// An IPv4 address in any form the system resolver reads without asking anyone ("127.1" too), or
// an IPv6 address: its own and only address, never looked up, cached or dropped.
bool address_literal(std::string_view host, IPAddr* out) {
    char text[INET6_ADDRSTRLEN];
    if (host.size() >= sizeof(text)) return false;
    memcpy(text, host.data(), host.size());
    text[host.size()] = '\0';
    in_addr a4;
    in6_addr a6;
    if (inet_aton(text, &a4) != 0) {
        *out = IPAddr(a4);
    } else if (inet_pton(AF_INET6, text, &a6) == 1) {
        *out = IPAddr(a6);
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace for_tests {

void set_static_host(std::string_view host, const IPAddr& addr) {
    std::lock_guard<std::mutex> g(g_static_mutex);
    auto& table = static_table();
    for (auto& entry : table) {
        if (ascii_casecmp(entry.first, host) == 0) {
            entry.second = addr;
            return;
        }
    }
    table.emplace_back(std::string(host), addr);
    g_static_used.store(true, std::memory_order_relaxed);
}

void clear_static_hosts() {
    std::lock_guard<std::mutex> g(g_static_mutex);
    static_table().clear();
}

}  // namespace for_tests

using HostLookup = int (*)(std::string_view host, void* ctx, HostAddrCallback cb);

class DefaultResolver final : public Resolver {
public:
    DefaultResolver(uint64_t ttl_us, uint64_t resolve_timeout_us, HostLookup lookup)
        : m_cache(ttl_us, ttl_us / 16 > 1000 ? ttl_us / 16 : 1000), m_resolve_timeout(resolve_timeout_us),
          m_lookup(lookup) {}

    IPAddr resolve(std::string_view host) override { return do_resolve(host, Filter()); }
    IPAddr resolve(std::string_view host, Filter filter) override { return do_resolve(host, filter); }
    int drop_cached(std::string_view host, const IPAddr& addr) override;

    // The cached answer for one host: a ring of addresses whose `first` advances on every lookup.
    struct IPAddrList {
        struct Node {
            Node* prev;
            Node* next;
            IPAddr addr;
        };
        Node* first = nullptr;  // guarded by lock
        spinlock lock;

        IPAddrList() = default;
        IPAddrList(const IPAddrList&) = delete;
        IPAddrList& operator=(const IPAddrList&) = delete;
        ~IPAddrList();
        // Both with `lock` held. remove takes out the first node holding `a`.
        void append(const IPAddr& a);
        void remove(const IPAddr& a);
    };

    // Shared by the asking coroutine and the resolving OS thread; each holds one reference. The
    // thread touches only this, under `lock`, so that a late answer after a timeout lands nowhere.
    struct ResolveCtx {
        std::atomic<int> refs{2};
        std::string host;        // immutable
        HostLookup lookup;       // immutable
        spinlock lock;
        Filter filter;           // guarded by lock; emptied when the asker stops waiting
        IPAddrList* list = nullptr;  // guarded by lock; detached likewise
        semaphore done;          // signalled once by the thread, from outside the runtime

        void unref() {
            if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
        }
    };

private:
    IPAddr do_resolve(std::string_view host, Filter filter);
    // The cache's constructor: a list with at least one address, or null with errno.
    IPAddrList* build(const std::string& host, Filter filter);
    static int collect_addr(void* ctx, const IPAddr& addr);
    static void* resolve_thread(void* ctx);

    ObjectCache<std::string, IPAddrList> m_cache;
    uint64_t m_resolve_timeout;  // immutable
    HostLookup m_lookup;         // immutable
};

DefaultResolver::IPAddrList::~IPAddrList() {
    Node* n = first;
    while (n) {
        Node* next = n->next == first ? nullptr : n->next;
        delete n;
        n = next;
    }
}

void DefaultResolver::IPAddrList::append(const IPAddr& a) {
    auto* n = new Node{nullptr, nullptr, a};
    if (!first) {
        n->prev = n->next = n;
        first = n;
        return;
    }
    n->prev = first->prev;
    n->next = first;
    first->prev->next = n;
    first->prev = n;
}

void DefaultResolver::IPAddrList::remove(const IPAddr& a) {
    Node* n = first;
    if (!n) return;
    do {
        if (n->addr == a) {
            if (n->next == n) {
                first = nullptr;
            } else {
                n->prev->next = n->next;
                n->next->prev = n->prev;
                if (first == n) first = n->next;
            }
            delete n;
            return;
        }
        n = n->next;
    } while (n != first);
}

int DefaultResolver::collect_addr(void* c, const IPAddr& addr) {
    auto* ctx = static_cast<ResolveCtx*>(c);
    spin_guard g(ctx->lock);
    if (!ctx->list) return -1;  // the asker gave up: nobody will read more
    if (ctx->filter && !ctx->filter(addr)) return 0;
    ctx->list->append(addr);
    return 0;
}

void* DefaultResolver::resolve_thread(void* c) {
    auto* ctx = static_cast<ResolveCtx*>(c);
    ctx->lookup(ctx->host, ctx, &collect_addr);
    ctx->done.signal(1);
    ctx->unref();
    return nullptr;
}

DefaultResolver::IPAddrList* DefaultResolver::build(const std::string& host, Filter filter) {
    auto* list = new IPAddrList;
    auto* ctx = new ResolveCtx;
    ctx->host = host;
    ctx->lookup = m_lookup;
    ctx->filter = filter;
    ctx->list = list;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, &resolve_thread, ctx);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        LOG_ERROR("failed to start a lookup thread for '", host, "' ", ERRNO(rc));
        delete ctx;
        delete list;
        set_errno(rc);
        return nullptr;
    }

    Deadline deadline = timeout_to_deadline(m_resolve_timeout);
    int r;
    int e = 0;
    while ((r = ctx->done.wait(1, deadline)) != 0) {
        e = get_errno();
        if (e == ESHUTDOWN || e == ETIMEDOUT) break;
    }
    {
        spin_guard g(ctx->lock);
        ctx->list = nullptr;
        ctx->filter = Filter();
    }
    ctx->unref();

    if (list->first) return list;  // possibly a partial answer gathered before the timeout
    delete list;
    set_errno(r == 0 ? EHOSTUNREACH : e);
    return nullptr;
}

IPAddr DefaultResolver::do_resolve(std::string_view host, Filter filter) {
    if (host.empty()) LOG_ERROR_RETURN(EINVAL, IPAddr(), "Domain resolution for '' failed ", ERRNO(EINVAL));
    IPAddr fixed;
    if (address_literal(host, &fixed) || static_lookup(host, &fixed)) {
        // A literal is its own address, and the table the whole answer for a name it holds.
        if (!filter || filter(fixed)) return fixed;
        LOG_ERROR_RETURN(EHOSTUNREACH, IPAddr(), "Domain resolution for '", host, "' failed ", ERRNO(EHOSTUNREACH));
    }
    std::string key(host);
    // Lookups that share a failure within the cooldown do not start threads of their own. Not
    // ENOENT: callers above the HTTP layer read that as a missing object, and a failed lookup
    // (an outage, a mistyped host) must not pass for one.
    int err = EHOSTUNREACH;
    IPAddrList* list = m_cache.acquire(
        key,
        [&]() -> IPAddrList* {
            IPAddrList* l = build(key, filter);
            if (!l) err = get_errno();
            return l;
        },
        1000);
    if (list) {
        IPAddr result;
        bool got = false;
        {
            spin_guard g(list->lock);
            if (list->first) {
                result = list->first->addr;
                list->first = list->first->next;
                got = true;
            }
        }
        if (got) {
            m_cache.release(key, false);
            return result;
        }
        // The empty entry drop_cached puts up for a host it finds uncached: recycle, so that the
        // next lookup resolves afresh.
        m_cache.release(key, true);
    }
    LOG_ERROR_RETURN(err, IPAddr(), "Domain resolution for '", host, "' failed ", ERRNO(err));
}

int DefaultResolver::drop_cached(std::string_view host, const IPAddr& addr) {
    std::string key(host);
    // An uncached host gets an empty entry, recycled at once: no resolution starts.
    IPAddrList* list = m_cache.acquire(key, []() -> IPAddrList* { return new IPAddrList; }, 0);
    if (!list) return 0;
    bool recycle;
    {
        spin_guard g(list->lock);
        // The last address stays for the lookups that hold the entry now: emptied, it failed
        // them as a name without addresses (EHOSTUNREACH) although the name has one, and the
        // connection they would have tried reports what is wrong with it. Recycled, the entry
        // is resolved afresh once they let it go.
        recycle = addr.undefined() || !list->first ||
                  (list->first->next == list->first && list->first->addr == addr);
        if (!recycle) list->remove(addr);
    }
    m_cache.release(key, recycle);
    return 0;
}

Resolver* new_default_resolver(uint64_t ttl_us, uint64_t resolve_timeout_us, HostLookup lookup) {
    if (!current_thread()) LOG_ERROR_RETURN(ENOSYS, nullptr, "a resolver must be created on a vCPU");
    if (!lookup) LOG_ERROR_RETURN(EINVAL, nullptr, "a resolver needs a lookup function");
    return new DefaultResolver(ttl_us, resolve_timeout_us, lookup);
}

}  // namespace net
}  // namespace zelkor
