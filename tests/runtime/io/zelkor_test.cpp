/*
 * Exercises the runtime's init and fini, mostly against fake engines and I/O services and in one
 * test against the real epoll engine. The fakes record service starts and stops in the shared
 * g_journal, which the tests compare with an expected list, while PollEngine::live counts the
 * engines that still exist. Both calls act on the calling thread, and a second init on a thread
 * that is already set up fails. A test that gets through init therefore has to reach fini before
 * the next one starts.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/io/signal.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread-pool.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/vcpu.h"
#include "tests/runtime/io/io_test_util.h"
#include "tests/runtime/thread/watchdog.h"
#include "tests/support/vcpu_fixture.h"

namespace zelkor_test {

using namespace zelkor;
using zktest::FakeRegistry;
using zktest::g_journal;
using zktest::LogCapture;
using zktest::PollEngine;

namespace {

using Journal = std::vector<std::string>;

// Engine bits are tried in order of preference until one starts, and kind equals the index of the
// bit that won. Event 0x25 with kind 0 failing, for example, moves from bit 0 to bit 5 and
// installs kind 5. When no attempt succeeds, init returns -1 with the errno of the last attempt.
TEST(Init, EngineFlagTable) {
    struct Case {
        const char* why;
        uint64_t event;
        uint64_t io;
        std::vector<int> failing;     // kinds whose factory fails
        std::vector<uint64_t> absent; // engine flags left unregistered
        int kind;                     // engine installed; -1 null engine; -2 init fails
        int err;                      // errno of a failing init
    } cases[] = {
        {"epoll alone", 0x1, 0, {}, {}, 0, 0},
        {"epoll wins over epoll with sub-pollers", 0x21, 0, {}, {}, 0, 0},
        {"epoll with sub-pollers alone", 0x20, 0, {}, {}, 5, 0},
        {"epoll wins over io_uring", 0x3, 0, {}, {}, 0, 0},
        {"io_uring when epoll cannot start", 0x3, 0, {0}, {}, 1, 0},
        {"sub-pollers after epoll failed, bit 2 never reached", 0x25, 0, {0}, {}, 5, 0},
        {"bit 2 names an engine this system does not have", 0x4, 0, {}, {}, -2, ENOSYS},
        {"bit 3 names no engine", 0x8, 0, {}, {}, -2, ENOSYS},
        {"no engine bit keeps the null engine", 0, 0, {}, {}, -1, 0},
        {"an io_uring option bit alone selects no engine", 0x100, 0, {}, {}, -1, 0},
        {"an engine not built yet fails as one that cannot start", 0x2, 0, {}, {INIT_EVENT_IOURING}, -2, ENOSYS},
        {"fallback over an engine not built yet", 0x3, 0, {}, {INIT_EVENT_EPOLL}, 1, 0},
        {"the last attempt's errno is kept", 0x21, 0, {0, 5}, {}, -2, EMFILE},
        {"I/O bit 0x2 is accepted and does nothing", 0x1, 0x2, {}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeRegistry reg;
        LogCapture log;
        for (int k : c.failing) zktest::g_engine_fails[k] = true;
        // A null factory takes the flag out of the table, so init treats that engine like one that
        // cannot start and moves on to the next bit.
        for (uint64_t f : c.absent) register_master_engine(f, nullptr);
        // Cleared so that the errno checked after a failure comes from this init and not from an
        // earlier row.
        errno = 0;
        int r = init(c.event, c.io);
        if (c.kind == -2) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, c.err);
            EXPECT_TRUE(log.has("All master engines init failed"));
            // Rolled back: no vCPU, no engine left behind.
            EXPECT_EQ(current_thread(), nullptr);
            EXPECT_EQ(PollEngine::live.load(), 0);
            // No fini on this path: the failed init has already returned the thread to its
            // uninitialised state.
            continue;
        }
        ASSERT_EQ(r, 0);
        PollEngine* e = zktest::installed_engine();
        if (c.kind == -1) {
            EXPECT_TRUE(is_null_event_engine());
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, c.kind);
        }
        EXPECT_TRUE(g_journal.empty());  // no service started
        EXPECT_EQ(fini(), 0);
        EXPECT_EQ(current_thread(), nullptr);
        EXPECT_EQ(PollEngine::live.load(), 0);  // fini deleted the engine
    }
}

TEST(Init, IouringArgsComeFromFlagsAndOptions) {
    FakeRegistry reg;
    ZelkorOptions o;
    o.iouring_sq_thread_cpu = 3;
    o.iouring_sq_thread_idle_ms = 250;
    ASSERT_EQ(init(INIT_EVENT_IOURING | INIT_EVENT_IOURING_SQPOLL | INIT_EVENT_IOURING_IOPOLL, 0, o), 0);
    EXPECT_TRUE(zktest::g_last_args.is_master);
    EXPECT_TRUE(zktest::g_last_args.setup_sqpoll);
    // Affinity has its own flag, so a CPU number in the options does not switch it on.
    EXPECT_FALSE(zktest::g_last_args.setup_sq_aff);
    EXPECT_TRUE(zktest::g_last_args.setup_iopoll);
    EXPECT_EQ(zktest::g_last_args.sq_thread_cpu, 3u);
    EXPECT_EQ(zktest::g_last_args.sq_thread_idle_ms, 250u);
    fini();
}

// Registration takes one selectable bit at a time. 0x4 has no engine behind it, 0x3 is two bits at
// once, and I/O bit 0x2 starts no service even though init accepts it.
TEST(Init, RegistrationRejectsFlagsThatSelectNothing) {
    errno = 0;
    EXPECT_EQ(register_master_engine(0x4, zktest::make_poll_engine<0>), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(register_master_engine(0x3, zktest::make_poll_engine<0>), -1);
    EXPECT_EQ(register_io_service(0x2, {zktest::fake_service_init<1>, zktest::fake_service_fini<1>}), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Init, ServicesStartInOrderAndStopInFini) {
    FakeRegistry reg;
    ZelkorOptions o;
    o.libaio_queue_depth = 7;
    // The upload threads' flags: epoll, signals, native AIO, and the no-op I/O bit.
    ASSERT_EQ(init(0x407, 0x3, o), 0);
    ASSERT_NE(zktest::installed_engine(), nullptr);
    // 0x407 also contains bits 0x2 and 0x4, but bit 0x1 is preferred, hence kind 0.
    EXPECT_EQ(zktest::installed_engine()->kind, 0);
    EXPECT_EQ(g_journal, Journal({"init service 1 depth 7"}));
    // Signal delivery runs: a second start is a no-op.
    EXPECT_EQ(sync_signal_init(), 0);
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(g_journal, Journal({"init service 1 depth 7", "fini service 1"}));

    // A second init on the same thread, now with three services. They start as 2, 1, 3 and stop as
    // 1, 3, 2, so the stop order is not simply the reverse of the start order.
    g_journal.clear();
    ASSERT_EQ(init(0x1, INIT_IO_EXPORTFS | INIT_IO_LIBAIO | INIT_IO_SOCKET_EDGE_TRIGGER, o), 0);
    EXPECT_EQ(g_journal, Journal({"init service 2 depth 7", "init service 1 depth 7", "init service 3 depth 7"}));
    fini();
    EXPECT_EQ(g_journal, Journal({"init service 2 depth 7", "init service 1 depth 7", "init service 3 depth 7",
                                  "fini service 1", "fini service 3", "fini service 2"}));
}

// A failure part-way undoes what this call set up, keeps the failure's errno, and the thread can
// be initialised again.
TEST(Init, FailurePartWayRollsBack) {
    struct Case {
        const char* why;
        uint64_t io;
        bool edge_absent;
        // The errno injected into the fake service; 0 injects nothing, and the row then expects
        // ENOSYS from the missing service.
        int fail_errno;
        // A service that had started gets its stop entry during the rollback, while one that
        // failed to start leaves no entry at all. Depth 32 appears because this init passes no
        // options.
        Journal journal;
        const char* line;
    } cases[] = {
        {"a service not built yet", INIT_IO_LIBAIO | INIT_IO_SOCKET_EDGE_TRIGGER, true, 0,
         {"init service 1 depth 32", "fini service 1"}, "I/O service et_poller is not available"},
        {"a service that fails to start", INIT_IO_LIBAIO, false, EAGAIN, {}, "failed to start I/O service libaio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FakeRegistry reg;
        LogCapture log;
        if (c.edge_absent) register_io_service(INIT_IO_SOCKET_EDGE_TRIGGER, {});
        zktest::g_service_fail_errno = c.fail_errno;
        // Counted before init, so that a descriptor the rollback leaves open shows up as a
        // difference.
        int fds = zktest::count_fds();
        errno = 0;
        EXPECT_EQ(init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, c.io), -1);
        EXPECT_EQ(errno, c.fail_errno ? c.fail_errno : ENOSYS);
        EXPECT_TRUE(log.has(c.line));
        EXPECT_EQ(g_journal, c.journal);
        EXPECT_EQ(current_thread(), nullptr);
        EXPECT_EQ(PollEngine::live.load(), 0);
        EXPECT_EQ(zktest::count_fds(), fds);  // engine and signal descriptors closed
        zktest::g_service_fail_errno = 0;
        // This succeeds only if the rollback left no vCPU behind, because init on a thread that
        // still has one returns -1.
        ASSERT_EQ(init(INIT_EVENT_EPOLL | INIT_EVENT_SIGNAL, 0), 0);
        EXPECT_EQ(fini(), 0);
    }
}

// A repeated init is turned away before it changes anything: the first engine stays installed, no
// second one is built, and the requested libaio service is not started.
TEST(Init, SecondInitOnTheSameThreadFailsQuietly) {
    FakeRegistry reg;
    ASSERT_EQ(init(INIT_EVENT_EPOLL, 0), 0);
    PollEngine* first = zktest::installed_engine();
    LogCapture log;
    // An arbitrary marker. Unlike the other init failures, this one must leave errno as the caller
    // had it.
    errno = 1234;
    EXPECT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_LIBAIO), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_FALSE(log.has("|ERROR|"));
    EXPECT_EQ(zktest::installed_engine(), first);
    EXPECT_EQ(PollEngine::live.load(), 1);
    EXPECT_TRUE(g_journal.empty());
    EXPECT_EQ(fini(), 0);
    ASSERT_EQ(init(INIT_EVENT_EPOLL, 0), 0);  // again after fini
    EXPECT_EQ(fini(), 0);
}

struct HookLog {
    static void a(void*) { g_journal.push_back("hook a"); }
    static void b(void*) { g_journal.push_back("hook b"); }
    // Registers another hook while fini is walking the list, so that walk has to cope with the
    // list growing under it.
    static void adds_c(void*) {
        g_journal.push_back("hook adds c");
        register_fini_hook({nullptr, [](void*) { g_journal.push_back("hook c"); }});
    }
};

TEST(Init, FiniHooksRunInOrderBeforeServicesStop) {
    FakeRegistry reg;
    ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_LIBAIO), 0);
    // Drops the service's start entry, leaving only what fini adds.
    g_journal.clear();
    EXPECT_EQ(register_fini_hook({nullptr, HookLog::a}), 0);
    EXPECT_EQ(register_fini_hook({nullptr, HookLog::b}), 0);
    EXPECT_EQ(register_fini_hook({nullptr, nullptr}), 0);  // skipped
    EXPECT_EQ(register_fini_hook({nullptr, HookLog::a}), 0);  // twice: runs twice
    EXPECT_EQ(register_fini_hook({nullptr, HookLog::adds_c}), 0);
    EXPECT_EQ(fini(), 0);
    // The hook added during the walk still runs in the same fini, and the service stops only after
    // the last hook, so hooks can still use it.
    EXPECT_EQ(g_journal, Journal({"hook a", "hook b", "hook a", "hook adds c", "hook c", "fini service 1"}));
    // The list was emptied.
    g_journal.clear();
    ASSERT_EQ(init(INIT_EVENT_EPOLL, 0), 0);
    EXPECT_EQ(fini(), 0);
    EXPECT_TRUE(g_journal.empty());
}

// Without a vCPU, fini still runs the registered hooks and returns 0; the missing vCPU is only
// logged.
TEST(Init, FiniOnAThreadThatIsNoVcpu) {
    LogCapture log;
    g_journal.clear();
    register_fini_hook({nullptr, HookLog::a});
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(g_journal, Journal({"hook a"}));
    EXPECT_TRUE(log.has("vcpu not initialized"));
}

// With no event bits there is no descriptor polling, but sleeping, switching and joining must
// still work.
TEST(Init, NullEngineRunsCoroutines) {
    ASSERT_EQ(init(0, 0), 0);
    EXPECT_TRUE(is_null_event_engine());
    int ran = 0;
    thread* th = thread_create(
        [](void* p) -> void* {
            thread_usleep_for(2000);
            ++*static_cast<int*>(p);
            return nullptr;
        },
        &ran, 0, 0, JOINABLE);
    ASSERT_NE(th, nullptr);
    // Wakes before the coroutine's 2000 us sleep is over, so the join below still has to wait. The
    // join also keeps ran alive until the coroutine has written to it.
    EXPECT_EQ(thread_usleep_for(1000), 0);
    thread_join(th);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(fini(), 0);
}

// fini ends the coroutines while the engine is still there: one parked on a descriptor gets its
// event, its deadline, or (waiting for ever) ECANCELED, and its wait never runs in a freed engine.
TEST(Init, FiniEndsCoroutinesParkedInTheEngineFirst) {
    // The fault this test looks for is a hang, which no expectation could report, so the watchdog
    // bounds the run.
    zktest::Watchdog watchdog(std::chrono::seconds(60), "fini hangs on a coroutine parked in the engine");
    struct Case {
        const char* why;
        uint64_t timeout_us;  // 0: no deadline
        bool data_comes;  // written right before fini
        int rc, err;
    };
    const Case cases[] = {
        {"waits for ever: cancelled", 0, false, -1, ECANCELED},
        {"waits with a deadline: the deadline", 30000, false, -1, ETIMEDOUT},
        {"data already waits when fini starts: ready, not cancelled", 0, true, 0, 0},
    };
    // The real epoll factory is needed here, since the coroutine has to be parked on an actual
    // descriptor.
    ASSERT_EQ(register_master_engine(INIT_EVENT_EPOLL, &epoll_master_engine_factory), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(init(INIT_EVENT_EPOLL, INIT_IO_NONE), 0);
        zktest::ParkedReader r;
        if (c.timeout_us) r.deadline = deadline_after(c.timeout_us);
        ASSERT_NE(thread_create(&zktest::ParkedReader::entry, &r), nullptr);
        // Lets the reader run up to its wait; without this, fini would meet a coroutine that has
        // not parked yet.
        thread_yield();
        ASSERT_TRUE(r.parked.load());
        if (c.data_comes) {
            // Nothing yields between this write and fini, so the reader is still parked with its
            // event pending when fini starts.
            EXPECT_EQ(write(r.fds[1], "x", 1), 1);
        }
        EXPECT_EQ(fini(), 0);
        EXPECT_EQ(r.rc.load(), c.rc);
        EXPECT_EQ(r.err.load(), c.err);
    }
}

TEST(Init, ProcessWideOptionsStayAfterFini) {
    ZelkorOptions o;
    o.use_pooled_stack_allocator = true;
    o.bypass_threadpool = true;
    ASSERT_EQ(init(0, 0, o), 0);
    EXPECT_TRUE(get_bypass_threadpool());
    auto noop = [](void*) -> void* { return nullptr; };
    thread* a = thread_create(noop, nullptr, 0, 0, JOINABLE);
    // Read before the join, because the thread object must not be touched once it has been joined.
    void* base = a->stack_base;
    thread_join(a);
    thread* b = thread_create(noop, nullptr, 0, 0, JOINABLE);
    EXPECT_EQ(b->stack_base, base);  // the pooled stack came back
    thread_join(b);
    EXPECT_EQ(fini(), 0);
    ASSERT_EQ(init(0, 0), 0);  // options not given again: the pooled hooks stay
    thread* c = thread_create(noop, nullptr, 0, 0, JOINABLE);
    EXPECT_EQ(c->stack_base, base);
    thread_join(c);
    EXPECT_EQ(fini(), 0);
    // The hooks outlive fini, so the default ones are put back by hand; later tests would
    // otherwise run on pooled stacks. The trim to 0 then empties the pool.
    set_zelkor_thread_stack_allocator(nullptr, default_zelkor_thread_stack_alloc, nullptr,
                                      default_zelkor_thread_stack_dealloc);
    pooled_stack_trim(0);
}

TEST(Init, ForkHandlerIsRegisteredOnce) {
    FakeRegistry reg;
    LogCapture log;
    // Repeated cycles would log the registration up to three times if init did not remember it
    // across fini.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(init(INIT_EVENT_EPOLL, 0), 0);
        EXPECT_EQ(fini(), 0);
    }
    // Exactly once per process: this test may not hold the process's first init.
    EXPECT_LE(log.count("reset_all_handle registed [getpid()="), 1);
}

}  // namespace

}  // namespace zelkor_test
