// The out-of-order engine over an in-memory channel whose "server" answers in an order the test
// chooses: matching by tag, collector hand-over, timeouts while another collects, tag collisions,
// deletion, and a randomised run on several vCPUs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/rpc/out-of-order-execution.h"
#include "runtime/thread/sync.h"
#include "runtime/thread/thread.h"
#include "tests/runtime/rpc/rpc_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace ooo_engine_test {

using namespace zelkor;
using zkrpc::Co;
using zktest::LogCapture;

namespace {

// The value a response for `tag` carries; every operation checks it got its own.
int value_of(uint64_t tag) { return int(tag * 7 + 3); }

// Requests go into `requests`; responses are queued by the test (or a server thread) and read one
// at a time by the collector: do_completion takes the next head, do_collect its value.
struct Channel {
    struct Response {
        uint64_t tag;
        int value;
    };
    spinlock lock;
    std::deque<uint64_t> requests;
    std::deque<Response> responses;
    semaphore available;
    Response current{0, 0};        // the response being collected; collector only
    int fail_completions = 0;      // the next n do_completion calls fail with EIO
    std::atomic<int> issued{0};
    std::atomic<int> dropped{0};

    void respond(uint64_t tag) { respond_value(tag, value_of(tag)); }
    void respond_value(uint64_t tag, int value) {
        lock.lock();
        responses.push_back({tag, value});
        lock.unlock();
        available.signal(1);
    }
    size_t request_count() {
        spin_guard g(lock);
        return requests.size();
    }
    std::vector<uint64_t> take_requests() {
        spin_guard g(lock);
        std::vector<uint64_t> out(requests.begin(), requests.end());
        requests.clear();
        return out;
    }

    static int issue(void* c, OutOfOrderArgs* a) {
        auto* ch = static_cast<Channel*>(c);
        ch->lock.lock();
        ch->requests.push_back(a->tag);
        ch->lock.unlock();
        ch->issued++;
        return 0;
    }
    static int completion(void* c, OutOfOrderArgs* a) {
        auto* ch = static_cast<Channel*>(c);
        ch->lock.lock();
        if (ch->fail_completions > 0) {
            ch->fail_completions--;
            ch->lock.unlock();
            set_errno(EIO);
            return -1;
        }
        ch->lock.unlock();
        // The channel's own timeout: the collector's deadline.
        if (ch->available.wait(1, a->timeout) < 0) return -1;
        ch->lock.lock();
        ch->current = ch->responses.front();
        ch->responses.pop_front();
        ch->lock.unlock();
        a->tag = ch->current.tag;
        return 0;
    }
    static int collect(void* c, OutOfOrderArgs*) { return static_cast<Channel*>(c)->current.value; }
    static int drop(void* c, OutOfOrderArgs*) {
        static_cast<Channel*>(c)->dropped++;
        return 0;
    }
};

struct Op : OutOfOrderArgs {
    Op(OutOfOrderEngine* e, Channel* ch, bool with_drop = false, Deadline d = DEADLINE_NEVER) {
        engine = e;
        do_issue = OutOfOrderDelegate(ch, &Channel::issue);
        do_completion = OutOfOrderDelegate(ch, &Channel::completion);
        do_collect = OutOfOrderDelegate(ch, &Channel::collect);
        if (with_drop) do_drop = OutOfOrderDelegate(ch, &Channel::drop);
        timeout = d;
    }
};

// A coroutine that issues one operation and waits for it, keeping its tag, result and errno;
// `between` runs after the issue, before the wait.
struct Caller {
    uint64_t tag = 0;
    int result = 0;
    int err = 0;
    std::unique_ptr<Co> co;

    Caller(OutOfOrderEngine* e, Channel* ch, bool with_drop = false, Deadline d = DEADLINE_NEVER,
           std::function<void()> between = {}) {
        co = std::make_unique<Co>([this, e, ch, with_drop, d, between] {
            Op op(e, ch, with_drop, d);
            ASSERT_EQ(0, out_of_order_issue(&op));
            tag = op.tag;
            if (between) between();
            result = out_of_order_wait(&op);
            err = errno;
        });
    }
    void join() { co->join(); }
};

class OooEngineTest : public zktest::VcpuTest {
protected:
    void SetUp() override {
        zktest::VcpuTest::SetUp();
        engine = new_out_of_order_engine();
    }
    void TearDown() override {
        delete_out_of_order_engine(engine);
        zktest::VcpuTest::TearDown();
    }
    // Runs the vCPU until the channel has seen n requests.
    bool wait_requests(size_t n) {
        return zktest::run_until([&] { return ch.request_count() >= n; });
    }

    OutOfOrderEngine* engine = nullptr;
    Channel ch;
};

TEST_F(OooEngineTest, PendingCountFollowsIssueAndCompletion) {
    EXPECT_EQ(0u, out_of_order_pending_count(engine));
    Op a(engine, &ch);
    ASSERT_EQ(0, out_of_order_issue(&a));
    EXPECT_EQ(1u, a.tag) << "the first generated tag is 1";
    EXPECT_EQ(1u, out_of_order_pending_count(engine));
    ch.respond(a.tag);
    EXPECT_EQ(value_of(1), out_of_order_wait(&a));
    EXPECT_EQ(0u, out_of_order_pending_count(engine));
}

TEST_F(OooEngineTest, TwoWaitersAnsweredInReverseOrderEachGetTheirOwn) {
    Caller a(engine, &ch), b(engine, &ch);
    ASSERT_TRUE(wait_requests(2));
    ch.respond(b.tag);  // the second caller's answer first: the collector (A) hands it over
    ch.respond(a.tag);
    a.join();
    b.join();
    EXPECT_NE(a.tag, b.tag);
    EXPECT_EQ(value_of(a.tag), a.result);
    EXPECT_EQ(value_of(b.tag), b.result);
    EXPECT_EQ(0u, out_of_order_pending_count(engine));
}

// An owner that has issued but sleeps elsewhere before waiting is completed by the collector
// without being woken: its other sleep runs to its end, and its wait returns at once.
TEST_F(OooEngineTest, CollectorLeavesOwnersThatAreNotWaitingAlone) {
    int slept = -1;
    uint64_t deadline = 0, woke_at = 0;
    Caller a(engine, &ch, false, DEADLINE_NEVER, [&] {
        // Measured on the runtime's clock, which the deadline is taken from: on a loaded machine
        // that clock may lag the system's by milliseconds when the sleep starts.
        deadline = deadline_after(100000);
        slept = thread_usleep(deadline);
        woke_at = now_us();
    });
    Caller b(engine, &ch);
    ASSERT_TRUE(wait_requests(2));
    ch.respond(a.tag);  // collected by B while A sleeps in thread_usleep
    ch.respond(b.tag);
    a.join();
    b.join();
    EXPECT_EQ(0, slept) << "the sleep was interrupted (errno " << errno << ")";
    EXPECT_GE(woke_at, deadline) << "the sleep ended early";
    EXPECT_EQ(value_of(a.tag), a.result);
    EXPECT_EQ(value_of(b.tag), b.result);
}

// A waiter whose deadline passes while another coroutine collects gives up with ETIMEDOUT; its
// late response then meets the collector. Without a drop step the collector cannot know where
// the next head starts and gives up with ENOENT; with one it drops the body and collects on.
TEST_F(OooEngineTest, TimeoutWhileAnotherCollectsThenLateResponse) {
    struct Case {
        bool with_drop;
        int collector_result_is_own;  // 1: B gets its value; 0: B gets -2 ENOENT
    } cases[] = {{false, 0}, {true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.with_drop ? "with drop" : "without drop");
        LogCapture logs;
        Caller b(engine, &ch, c.with_drop);
        ASSERT_TRUE(wait_requests(1));  // B issued and sits in its wait as the collector
        Caller a(engine, &ch, c.with_drop, deadline_after(20000));
        a.join();
        EXPECT_EQ(-1, a.result);
        EXPECT_EQ(ETIMEDOUT, a.err);
        EXPECT_TRUE(logs.has("waiting for completion timeout")) << logs.all();
        EXPECT_EQ(1u, out_of_order_pending_count(engine)) << "only the collector's operation is left";
        ch.respond(a.tag);  // late
        ch.respond(b.tag);
        b.join();
        EXPECT_TRUE(logs.has("response's tag " + std::to_string(a.tag) + " not found, response should be dropped"))
            << logs.all();
        if (c.collector_result_is_own) {
            EXPECT_EQ(value_of(b.tag), b.result);
            EXPECT_EQ(1, ch.dropped.load());
        } else {
            EXPECT_EQ(-2, b.result);
            EXPECT_EQ(ENOENT, b.err);
            // B's own answer is still queued: take it out so the next case starts clean.
            ASSERT_EQ(0, ch.available.wait(1, deadline_after(1000000)));
            ch.responses.clear();
        }
        EXPECT_EQ(0u, out_of_order_pending_count(engine));
        ch.take_requests();
        ch.dropped = 0;
    }
}

TEST_F(OooEngineTest, OwnTagInFlightIsRefusedAndGeneratedTagsSkipIt) {
    LogCapture logs;
    Op first(engine, &ch);
    first.own_tag = true;
    first.tag = 1;
    ASSERT_EQ(0, out_of_order_issue(&first));

    Op clash(engine, &ch);
    clash.own_tag = true;
    clash.tag = 1;
    errno = 0;
    EXPECT_EQ(-1, out_of_order_issue(&clash));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(logs.has("failed to insert record into unordered hash map")) << logs.all();
    EXPECT_TRUE(logs.has("the tag in argument is NOT valid")) << logs.all();
    EXPECT_EQ(1u, out_of_order_pending_count(engine));

    Caller generated(engine, &ch);
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ(2u, generated.tag) << "tag 1 is taken: the counter moves on";
    ch.respond(2);
    ch.respond(1);
    EXPECT_EQ(value_of(1), out_of_order_wait(&first));
    generated.join();
    EXPECT_EQ(value_of(2), generated.result);
}

TEST_F(OooEngineTest, WaitMisuseIsRefused) {
    LogCapture logs;
    Op never(engine, &ch);
    EXPECT_EQ(-1, out_of_order_wait(&never));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_TRUE(logs.has("context not found in map"));

    Op failing(engine, &ch);
    failing.do_issue = OutOfOrderDelegate(nullptr, [](void*, OutOfOrderArgs*) {
        set_errno(EPIPE);
        return -1;
    });
    EXPECT_EQ(-1, out_of_order_issue(&failing));
    EXPECT_EQ(EPIPE, errno) << "do_issue's errno reaches the caller";
    EXPECT_TRUE(logs.has("failed to do_issue()"));
    EXPECT_EQ(0u, out_of_order_pending_count(engine)) << "a failed issue leaves nothing behind";
    EXPECT_EQ(-1, out_of_order_wait(&failing));
    EXPECT_EQ(EINVAL, errno);
}

// The collector's read fails: it alone fails (with the read's errno); the next waiter takes over
// collecting and the others get their answers.
TEST_F(OooEngineTest, CollectorFailureHandsCollectingOver) {
    ch.fail_completions = 1;
    Caller c0(engine, &ch), c1(engine, &ch), c2(engine, &ch);
    ASSERT_TRUE(wait_requests(3));
    ch.respond(c2.tag);
    ch.respond(c1.tag);
    c0.join();
    c1.join();
    c2.join();
    EXPECT_EQ(-1, c0.result);
    EXPECT_EQ(EIO, c0.err);
    EXPECT_EQ(value_of(c1.tag), c1.result);
    EXPECT_EQ(value_of(c2.tag), c2.result);
    EXPECT_EQ(0u, out_of_order_pending_count(engine));
}

TEST_F(OooEngineTest, DeletionWaitsForOperationsInFlightAndRefusesNewOnes) {
    LogCapture logs;
    Caller waiter(engine, &ch);
    ASSERT_TRUE(wait_requests(1));
    std::atomic<bool> deleted{false};
    OutOfOrderEngine* e = engine;
    engine = nullptr;
    Co deleter([&] {
        delete_out_of_order_engine(e);
        deleted = true;
    });
    thread_usleep(deadline_after(20000));
    EXPECT_FALSE(deleted.load()) << "deletion returned with an operation in flight";
    Op late(e, &ch);
    EXPECT_EQ(-1, out_of_order_issue(&late));
    EXPECT_EQ(ESHUTDOWN, errno);
    EXPECT_TRUE(logs.has("engine is been shuting down"));
    ch.respond(waiter.tag);
    waiter.join();
    deleter.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_EQ(value_of(waiter.tag), waiter.result);
}

// 1000 operations from coroutines on four vCPUs, answered by a server thread in random order in
// random batches; each must get exactly its own value, and the engine must end empty.
TEST(OooEngineProperty, ThousandOperationsInRandomOrderOnSeveralVcpus) {
    constexpr int VCPUS = 4, PER_VCPU_COROUTINES = 10, PER_COROUTINE = 25;
    constexpr int TOTAL = VCPUS * PER_VCPU_COROUTINES * PER_COROUTINE;
    static_assert(TOTAL == 1000);
    OutOfOrderEngine* engine = new_out_of_order_engine();
    Channel ch;
    std::atomic<int> ok{0}, bad{0}, answered{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::mt19937 rng(20261214);
        std::vector<uint64_t> held;
        while (!stop.load() && answered.load() < TOTAL) {
            for (uint64_t t : ch.take_requests()) held.push_back(t);
            if (held.empty()) {
                std::this_thread::yield();
                continue;
            }
            std::shuffle(held.begin(), held.end(), rng);
            size_t n = 1 + rng() % held.size();
            for (size_t i = 0; i < n; i++) ch.respond(held[i]);
            held.erase(held.begin(), held.begin() + long(n));
            answered += int(n);
        }
    });
    {
        std::vector<std::unique_ptr<zktest::VcpuThread>> vcpus;
        for (int v = 0; v < VCPUS; v++) {
            vcpus.push_back(std::make_unique<zktest::VcpuThread>([&] {
                std::vector<std::unique_ptr<Co>> cos;
                for (int c = 0; c < PER_VCPU_COROUTINES; c++) {
                    cos.push_back(std::make_unique<Co>([&] {
                        for (int i = 0; i < PER_COROUTINE; i++) {
                            Op op(engine, &ch);
                            int r = out_of_order_issue_wait(&op);
                            (r == value_of(op.tag) ? ok : bad)++;
                        }
                    }));
                }
                for (auto& c : cos) c->join();
            }));
        }
        for (auto& v : vcpus) v->join();
    }
    stop = true;
    server.join();
    EXPECT_EQ(TOTAL, ok.load());
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0u, out_of_order_pending_count(engine));
    ASSERT_EQ(1, zelkor::vcpu_init());
    delete_out_of_order_engine(engine);
    zelkor::vcpu_fini();
}

}  // namespace

}  // namespace ooo_engine_test
