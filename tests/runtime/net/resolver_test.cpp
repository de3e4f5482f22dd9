// Name resolution through the cache, with a scripted lookup function (there is no DNS here), and
// the address utilities against the system's own getaddrinfo for loopback names.

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/net/resolver.h"
#include "runtime/net/resolver-testing.h"
#include "runtime/net/utils.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/net/net_fixture.h"

namespace resolver_test {

using namespace zelkor;
using namespace zelkor::net;
using zktest::LogCapture;

namespace {

// The scripted system resolver: per host a list of addresses; optionally it blocks after handing
// out `block_after` of them until released, as a slow resolver would.
struct FakeDns {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::vector<IPAddr>> hosts;
    std::map<std::string, int> calls;
    size_t block_after = SIZE_MAX;
    bool released = false;
    std::atomic<int> running{0};

    void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    int calls_of(const std::string& h) {
        std::lock_guard<std::mutex> g(m);
        return calls[h];
    }
};
FakeDns* g_dns = nullptr;

int fake_lookup(std::string_view host, void* ctx, HostAddrCallback cb) {
    FakeDns& d = *g_dns;
    d.running++;
    std::vector<IPAddr> addrs;
    size_t block_after;
    {
        std::lock_guard<std::mutex> g(d.m);
        d.calls[std::string(host)]++;
        addrs = d.hosts[std::string(host)];
        block_after = d.block_after;
    }
    int n = 0;
    for (size_t i = 0; i <= addrs.size(); i++) {
        if (i == block_after) {
            std::unique_lock<std::mutex> g(d.m);
            d.cv.wait(g, [&] { return d.released; });
        }
        if (i == addrs.size() || cb(ctx, addrs[i]) < 0) break;
        n++;
    }
    d.running--;
    return addrs.empty() ? -1 : n;
}

const IPAddr A("10.0.0.1"), B("10.0.0.2"), C("fd00::3");

class ResolverTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        VcpuTest::SetUp();
        threads_before_ = zktest::count_os_threads_settled();
        dns_ = std::make_unique<FakeDns>();
        g_dns = dns_.get();
        dns_->hosts["abc"] = {A, B, C};
        dns_->hosts["one"] = {A};
    }
    void TearDown() override {
        resolver_.reset();
        dns_->release();
        // Lookup threads are detached: wait until every one has gone.
        EXPECT_TRUE(zktest::run_until([&] { return dns_->running == 0 && zktest::count_os_threads() == threads_before_; }));
        g_dns = nullptr;
        VcpuTest::TearDown();
    }
    Resolver* make(uint64_t ttl = 3600000000ull, uint64_t timeout = ~uint64_t(0)) {
        resolver_.reset(new_default_resolver(ttl, timeout, &fake_lookup));
        return resolver_.get();
    }

    int threads_before_ = 0;
    std::unique_ptr<FakeDns> dns_;
    std::unique_ptr<Resolver> resolver_;
};

TEST_F(ResolverTest, RotatesThroughCachedAddresses) {
    Resolver* r = make();
    EXPECT_EQ(A, r->resolve("abc"));
    EXPECT_EQ(B, r->resolve("abc"));
    EXPECT_EQ(C, r->resolve("abc"));
    EXPECT_EQ(A, r->resolve("abc"));
    EXPECT_EQ(1, dns_->calls_of("abc")) << "answered from the cache";
}

bool only_v6(void*, const IPAddr& a) { return !a.is_ipv4(); }
bool refuse_all(void*, const IPAddr&) { return false; }

TEST_F(ResolverTest, Filters) {
    Resolver* r = make();
    {
        LogCapture cap;
        errno = 0;
        EXPECT_TRUE(r->resolve("abc", Resolver::Filter(nullptr, &refuse_all)).undefined());
        EXPECT_EQ(EHOSTUNREACH, errno);
        EXPECT_TRUE(cap.has("Domain resolution for 'abc' failed errno=113"));
    }
    EXPECT_EQ(C, r->resolve("abc", Resolver::Filter(nullptr, &only_v6))) << "nothing was cached for the failure";
    EXPECT_EQ(2, dns_->calls_of("abc"));
    EXPECT_EQ(C, r->resolve("abc")) << "the filtered list is what got cached";
}

TEST_F(ResolverTest, UnknownHostFailsAndStaysUncached) {
    Resolver* r = make();
    LogCapture cap;
    // Never ENOENT, which the layers above take for a missing object.
    for (int i = 0; i < 2; i++) {
        errno = 0;
        EXPECT_TRUE(r->resolve("nowhere").undefined());
        EXPECT_EQ(EHOSTUNREACH, errno);
    }
    EXPECT_EQ(2, dns_->calls_of("nowhere"));
    EXPECT_TRUE(cap.has("Domain resolution for 'nowhere' failed"));
    errno = 0;
    EXPECT_TRUE(r->resolve("").undefined());
    EXPECT_EQ(EINVAL, errno);
}

// The test-only static table answers before the cache and the system lookup, for any resolver,
// and leaves every other name to them.
TEST_F(ResolverTest, StaticHostTableForTests) {
    Resolver* r = make();
    IPAddr fixed("127.0.0.9");
    for_tests::set_static_host("Bkt.Zeb-R1.Example", fixed);
    EXPECT_EQ(fixed, r->resolve("bkt.zeb-r1.example"));
    EXPECT_EQ(fixed, r->resolve("BKT.zeb-r1.example"));
    EXPECT_EQ(0, dns_->calls_of("bkt.zeb-r1.example"));
    EXPECT_EQ(A, r->resolve("abc")) << "other names still go to the lookup";
    {
        LogCapture cap;
        errno = 0;
        EXPECT_TRUE(r->resolve("bkt.zeb-r1.example", Resolver::Filter(nullptr, &refuse_all)).undefined())
            << "the filter applies to the table too";
        EXPECT_EQ(EHOSTUNREACH, errno);
    }
    for_tests::clear_static_hosts();
    LogCapture cap;
    EXPECT_TRUE(r->resolve("bkt.zeb-r1.example").undefined());
    EXPECT_EQ(1, dns_->calls_of("bkt.zeb-r1.example"));
}

TEST_F(ResolverTest, DropCached) {
    Resolver* r = make();
    EXPECT_EQ(A, r->resolve("abc"));
    EXPECT_EQ(0, r->drop_cached("abc", B));
    EXPECT_EQ(C, r->resolve("abc")) << "B is gone from the rotation";
    EXPECT_EQ(A, r->resolve("abc"));
    EXPECT_EQ(C, r->resolve("abc"));
    EXPECT_EQ(1, dns_->calls_of("abc"));

    EXPECT_EQ(A, r->resolve("one"));
    EXPECT_EQ(0, r->drop_cached("one", A));
    EXPECT_EQ(A, r->resolve("one")) << "the only address dropped: resolved afresh";
    EXPECT_EQ(2, dns_->calls_of("one"));
    EXPECT_EQ(0, r->drop_cached("abc", IPAddr()));
    EXPECT_EQ(A, r->resolve("abc")) << "the undefined address drops the whole entry";
    EXPECT_EQ(2, dns_->calls_of("abc"));

    dns_->hosts["later"] = {B};
    EXPECT_EQ(0, r->drop_cached("later", B));
    EXPECT_EQ(0, dns_->calls_of("later")) << "dropping starts no resolution";
    EXPECT_EQ(B, r->resolve("later")) << "and leaves no empty entry behind";
    EXPECT_EQ(1, dns_->calls_of("later"));
}

// An address written as one is its own answer: the lookup is never asked (it would answer B
// here), and a drop after a failed connection leaves nothing to resolve.
TEST_F(ResolverTest, AddressLiteralsAreNeverLookedUpOrDropped) {
    Resolver* r = make();
    struct {
        const char* text;
        IPAddr addr;
    } rows[] = {
        {"127.0.0.1", IPAddr("127.0.0.1")},
        {"127.1", IPAddr("127.0.0.1")},  // the short form the system resolver reads too
        {"::1", IPAddr("::1")},
        {"fd00::3", C},
        {"::ffff:10.0.0.1", A},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        dns_->hosts[row.text] = {B};
        for (int round = 0; round < 2; round++) {
            EXPECT_EQ(row.addr, r->resolve(row.text));
            EXPECT_EQ(0, r->drop_cached(row.text, row.addr));
            EXPECT_EQ(0, r->drop_cached(row.text, IPAddr()));
        }
        {
            LogCapture cap;
            errno = 0;
            EXPECT_TRUE(r->resolve(row.text, Resolver::Filter(nullptr, &refuse_all)).undefined());
            EXPECT_EQ(EHOSTUNREACH, errno);
        }
        EXPECT_EQ(0, dns_->calls_of(row.text));
    }
    dns_->hosts["127.0.0.1.example"] = {B};
    EXPECT_EQ(B, r->resolve("127.0.0.1.example")) << "a name that starts like an address is a name";
}

// Lookups that wait for a host's resolution while a failed connection drops its only address
// (on one vCPU they queue behind the resolving one): each gets that address. The drop emptied
// the entry under them, and they failed as if the name had no address (EHOSTUNREACH), which
// the HTTP client reported instead of the refused connection; the next lookup still resolves
// afresh.
TEST_F(ResolverTest, DroppingTheLastAddressFailsNoLookupUnderWay) {
    dns_->block_after = 0;
    Resolver* r = make();
    struct Call {
        Resolver* r;
        bool drop;
        IPAddr got;
        int err = 0;
    };
    // Drops queue between lookups, so that whichever order the waiters wake in, some lookup
    // comes after a drop.
    std::vector<Call> calls;
    for (int i = 0; i < 9; i++) calls.push_back(Call{r, i % 3 == 1, IPAddr()});
    std::vector<zelkor::thread*> ths;
    for (auto& c : calls) {
        ths.push_back(zelkor::thread_create(
            [](void* arg) -> void* {
                auto* c = static_cast<Call*>(arg);
                if (c->drop) {
                    c->r->drop_cached("one", A);
                } else {
                    c->got = c->r->resolve("one");
                    c->err = errno;
                }
                return nullptr;
            },
            &c));
        ASSERT_NE(nullptr, ths.back());
        zelkor::thread_enable_join(ths.back());
        // Each call in turn reaches the entry: the first starts the lookup, the others queue.
        ASSERT_TRUE(zktest::run_until([&] { return dns_->running == 1; }));
        zelkor::thread_yield();
    }
    LogCapture cap;
    dns_->release();
    for (auto* th : ths) zelkor::thread_join(th);
    for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i].drop) continue;
        EXPECT_EQ(A, calls[i].got) << "call " << i << " errno " << calls[i].err;
    }
    EXPECT_FALSE(cap.has("Domain resolution")) << cap.all();
    EXPECT_EQ(1, dns_->calls_of("one"));
    EXPECT_EQ(A, r->resolve("one"));
    EXPECT_EQ(2, dns_->calls_of("one")) << "the dropped address was resolved afresh";
}

TEST_F(ResolverTest, TimeoutZeroDoesNotWait) {
    dns_->block_after = 0;
    Resolver* r = make(3600000000ull, 0);
    LogCapture cap;
    errno = 0;
    EXPECT_TRUE(r->resolve("abc").undefined());
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_TRUE(cap.has("Domain resolution for 'abc' failed"));
}

TEST_F(ResolverTest, PartialAnswerAtTimeoutIsCachedAndLateOnesDropped) {
    dns_->block_after = 1;
    Resolver* r = make(3600000000ull, 20000);
    auto t0 = std::chrono::steady_clock::now();
    zelkor::refresh_runtime_clock();  // a deadline taken after t0 must not start before it
    EXPECT_EQ(A, r->resolve("abc")) << "what arrived before the timeout";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
    dns_->release();
    ASSERT_TRUE(zktest::run_until([&] { return dns_->running == 0; }));
    EXPECT_EQ(A, r->resolve("abc"));
    EXPECT_EQ(A, r->resolve("abc")) << "late addresses were not added";
    EXPECT_EQ(1, dns_->calls_of("abc"));
}

TEST_F(ResolverTest, EntriesExpireAfterTheirTimeToLive) {
    Resolver* r = make(2000);
    EXPECT_EQ(A, r->resolve("one"));
    EXPECT_EQ(A, r->resolve("one"));
    EXPECT_EQ(1, dns_->calls_of("one"));
    thread_usleep(deadline_after(20000));
    EXPECT_EQ(A, r->resolve("one"));
    EXPECT_EQ(2, dns_->calls_of("one")) << "resolved again after the time to live";
}

// ---------------------------------------------------------------------------------------------
// The system resolver, for names that need no DNS

TEST(HostLookupTest, LoopbackNamesThroughGetaddrinfo) {
    std::vector<IPAddr> got;
    auto collect = [](void* ctx, const IPAddr& a) -> int {
        static_cast<std::vector<IPAddr>*>(ctx)->push_back(a);
        return 0;
    };
    EXPECT_EQ(1, _gethostbyname("127.0.0.1", &got, collect));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(IPAddr("127.0.0.1"), got[0]) << "IPv4 comes back IPv4-mapped";
    got.clear();
    EXPECT_EQ(1, _gethostbyname("::1", &got, collect));
    EXPECT_EQ(IPAddr("::1"), got.at(0));
    got.clear();
    int n = _gethostbyname("localhost", &got, collect);
    EXPECT_GE(n, 1);
    EXPECT_EQ(size_t(n), got.size());
    bool loopback = false;
    for (const IPAddr& a : got) loopback |= a == IPAddr("127.0.0.1") || a == IPAddr("::1");
    EXPECT_TRUE(loopback);

    auto refuse = [](void*, const IPAddr&) -> int { return -1; };
    EXPECT_EQ(0, _gethostbyname("127.0.0.1", nullptr, refuse)) << "a refused address is not counted";
    errno = 0;
    EXPECT_EQ(-1, _gethostbyname("", nullptr, collect));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, _gethostbyname(std::string_view("local\0host", 10), nullptr, collect));
}

TEST_F(ResolverTest, DefaultLookupIsTheSystemResolver) {
    std::unique_ptr<Resolver> r(new_default_resolver(3600000000ull, 5000000));
    IPAddr a = r->resolve("localhost");
    EXPECT_TRUE(a == IPAddr("127.0.0.1") || a == IPAddr("::1"));
}

TEST(HostByPeerTest, LocalAddressTowardsAPeer) {
    EXPECT_EQ(IPAddr("127.0.0.1"), gethostbypeer(IPAddr("127.0.0.1")));
    EXPECT_EQ(IPAddr("::1"), gethostbypeer(IPAddr("::1")));
    EXPECT_EQ(IPAddr("127.0.0.1"), gethostbypeer(std::string_view("127.0.0.1")));
    LogCapture cap;
    // A link-local peer without a scope cannot be routed.
    EXPECT_TRUE(gethostbypeer(IPAddr("fe80::1")).undefined());
    EXPECT_TRUE(cap.has("Cannot connect remote "));
    EXPECT_TRUE(gethostbypeer(std::string_view("")).undefined());
}

TEST(ZeroCopyGateTest, MatchesTheRunningKernel) {
    struct utsname u;
    ASSERT_EQ(0, uname(&u));
    int major = 0, minor = 0;
    sscanf(u.release, "%d.%d", &major, &minor);
    bool expected = major > 4 || (major == 4 && minor >= 15);
    EXPECT_EQ(expected, zerocopy_available());
    EXPECT_EQ(expected, zerocopy_available()) << "cached";
}

}  // namespace

}  // namespace resolver_test
