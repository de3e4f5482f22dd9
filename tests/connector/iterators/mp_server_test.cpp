// The list service of a multi-process listing: requests served straight through serve_request
// (with senders that capture or fail), and over its real socket.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/iterators/mp_records.h"
#include "connector/iterators/mp_server.h"
#include "runtime/common/iovector.h"
#include "runtime/rpc/rpc.h"
#include "tests/connector/iterators/mp_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/python_peer.h"
#include "tests/support/vcpu_fixture.h"
#include "tests/support/watchdog.h"

namespace mp_server_test {

namespace {

using zktest::ListSource;

// What one request got: its records, or the sender's failure.
struct Reply {
    int result = 0;
    bool sent = false;
    std::vector<BatchObjectRecord> records;
};

struct Capture {
    bool fail = false;
    bool called = false;
    std::string payload;
    static int send(void* p, zelkor::iovector* v) {
        auto* c = static_cast<Capture*>(p);
        c->called = true;
        if (c->fail) {
            errno = EPIPE;
            return -1;
        }
        uint64_t n = v->view().sum();
        c->payload.resize(n);
        v->view().memcpy_to(c->payload.data(), n);
        return 0;
    }
};

class MpServerTest : public zktest::VcpuTest {
protected:
    MPIteratorServer* start(int total, IDataObjectIterator* source) {
        uuid = zktest::unique_uuid();
        return new_mp_iterator_server(total, uuid, source);
    }
    // One request of `client` for `count` records; `fail_send` makes the sender fail.
    Reply ask(MPIteratorServer* s, int32_t client, int32_t count, bool fail_send = false) {
        std::string req = encode_next_batch_request(client, count);
        Capture cap;
        cap.fail = fail_send;
        Reply r;
        r.result = s->serve_request(req.data(), req.size(), {&cap, &Capture::send});
        r.sent = cap.called && !fail_send;
        if (r.sent) {
            EXPECT_GE(decode_next_batch_response(cap.payload.data(), cap.payload.size(), &r.records), 0);
        }
        return r;
    }

    zktest::MpRunDir run;
    std::string uuid;
    zktest::Watchdog dog{60};
};

TEST_F(MpServerTest, TenObjectsForThreeClientsOfFourEach) {
    MPIteratorServer* s = start(3, new ListSource(10));
    ASSERT_NE(s, nullptr);
    std::multiset<std::string> seen;
    std::vector<size_t> counts;
    for (int round = 0; round < 3; round++) {
        for (int client : {2, 0, 1}) {
            Reply r = ask(s, client, 4);
            ASSERT_TRUE(r.sent);
            counts.push_back(r.records.size());
            for (auto& rec : r.records) {
                seen.insert(rec.key);
                EXPECT_EQ(rec.size, atoi(rec.key.c_str() + 4) + 1) << rec.key;
            }
        }
    }
    EXPECT_EQ(counts, (std::vector<size_t>{4, 4, 2, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(seen.size(), 10u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(seen.count("/b/k" + std::to_string(i)), 1u) << i;
    EXPECT_EQ(s->served_clients(), 3);
    EXPECT_EQ(s->success_count(), 10u);
    auto t0 = std::chrono::steady_clock::now();
    delete s;  // every client served: no wait
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

TEST_F(MpServerTest, AnEmptySourceAnswersZero) {
    zktest::LogCapture log;
    MPIteratorServer* s = start(1, new ListSource(0));
    ASSERT_NE(s, nullptr);
    Reply r = ask(s, 0, 4);
    ASSERT_TRUE(r.sent);
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(log.has("server list done"));
    delete s;
}

TEST_F(MpServerTest, AFailingSourceCarriesItsFailureAndThenEnds) {
    zktest::LogCapture log;
    MPIteratorServer* s = start(2, new ListSource(10, 5));
    ASSERT_NE(s, nullptr);
    Reply a = ask(s, 0, 4), b = ask(s, 1, 4), c = ask(s, 0, 4);
    ASSERT_EQ(a.records.size(), 4u);
    // The request that takes the failure carries the object taken before it.
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(b.records[0].key, "/b/k4");
    EXPECT_EQ(b.records[1].key, "");
    EXPECT_EQ(b.records[1].size, -EIO);
    EXPECT_EQ(b.records[1].label, "failed to list objects");
    // And the failure stays: the next request gets it again, nothing more of the source.
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(c.records[0].key, "");
    EXPECT_EQ(c.records[0].size, -EIO);
    EXPECT_TRUE(log.has("server list exit with exception"));
    delete s;
}

// The failure went into the one reply that drew it, and every later request got count 0, which a
// process takes for the end: the others ended as if the listing were complete. Every process that
// asks after the failure gets it, the failure alone, and nothing more of the source.
TEST_F(MpServerTest, EveryProcessThatAsksAfterAFailureGetsIt) {
    struct Case {
        const char* why;
        int total;
        int fail_after;
    };
    for (Case c : {Case{"2 processes, failure after 5 objects", 2, 5}, Case{"2 processes, failure first", 2, 0},
                   Case{"4 processes, failure after 5 objects", 4, 5}, Case{"4 processes, failure first", 4, 0}}) {
        SCOPED_TRACE(c.why);
        MPIteratorServer* s = start(c.total, new ListSource(10, c.fail_after));
        ASSERT_NE(s, nullptr);
        // Client 0 draws the failure; the others ask after it, one of them twice (a reply lost
        // to a failed send is asked for again).
        std::set<std::string> listed;
        for (;;) {
            Reply r = ask(s, 0, 4);
            ASSERT_TRUE(r.sent);
            ASSERT_FALSE(r.records.empty()) << "told the end of a failed listing";
            for (auto& rec : r.records) {
                if (!rec.key.empty()) {
                    EXPECT_TRUE(listed.insert(rec.key).second) << rec.key;
                }
            }
            if (r.records.back().key.empty()) break;
        }
        EXPECT_EQ(listed.size(), size_t(c.fail_after));
        EXPECT_FALSE(s->every_client_ended());
        EXPECT_LT(ask(s, 1, 4, true).result, 0);
        for (int client = 1; client < c.total; client++) {
            Reply r = ask(s, client, 4);
            ASSERT_TRUE(r.sent) << client;
            ASSERT_EQ(r.records.size(), 1u) << client;
            EXPECT_EQ(r.records[0].key, "") << client;
            EXPECT_EQ(r.records[0].size, -EIO) << client;
            EXPECT_EQ(r.records[0].label, "failed to list objects") << client;
        }
        // Told the failure, every process has ended: the socket may go to the next listing.
        EXPECT_TRUE(s->every_client_ended());
        delete s;
    }
}

TEST_F(MpServerTest, AReplyThatFailsToSendIsServedAgain) {
    struct Case {
        const char* why;
        int objects;
    };
    for (Case c : {Case{"in the middle of the listing", 10}, Case{"as the last batch", 3}}) {
        MPIteratorServer* s = start(2, new ListSource(c.objects));
        ASSERT_NE(s, nullptr);
        Reply lost = ask(s, 0, 4, true);
        EXPECT_LT(lost.result, 0) << c.why;
        EXPECT_EQ(s->failure_count(), uint64_t(std::min(4, c.objects))) << c.why;
        // Another process gets the same objects first, in the order they were taken, even though
        // the source has ended meanwhile in the second case.
        std::vector<std::string> keys;
        for (;;) {
            Reply r = ask(s, 1, 4);
            ASSERT_TRUE(r.sent);
            if (r.records.empty()) break;
            for (auto& rec : r.records) keys.push_back(rec.key);
        }
        ASSERT_EQ(keys.size(), size_t(c.objects)) << c.why;
        for (int i = 0; i < c.objects; i++) EXPECT_EQ(keys[size_t(i)], "/b/k" + std::to_string(i)) << c.why;
        EXPECT_EQ(s->success_count(), uint64_t(c.objects)) << c.why;
        ask(s, 0, 1);  // client 0 is served once, so teardown does not wait
        delete s;
    }
}

TEST_F(MpServerTest, RefusedRequestsTakeNothing) {
    MPIteratorServer* s = start(3, new ListSource(5));
    ASSERT_NE(s, nullptr);
    struct Case {
        const char* why;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"payload under 8 bytes", encode_next_batch_request(0, 4).substr(0, 7)},
        {"empty payload", ""},
        {"negative client id", encode_next_batch_request(-1, 4)},
        {"client id equal to total", encode_next_batch_request(3, 4)},
        {"client id far out", encode_next_batch_request(1 << 30, 4)},
        {"negative count", encode_next_batch_request(0, -4)},
        {"count 0, which would read as the end", encode_next_batch_request(0, 0)},
    };
    for (auto& c : cases) {
        Capture cap;
        errno = 0;
        EXPECT_EQ(s->serve_request(c.payload.data(), c.payload.size(), {&cap, &Capture::send}), -1) << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
        EXPECT_FALSE(cap.called) << c.why;
    }
    EXPECT_EQ(s->served_clients(), 0);
    // A huge count is served as the cap allows: everything here, and nothing was lost above.
    Reply r = ask(s, 0, INT32_MAX);
    ASSERT_EQ(r.records.size(), 5u);
    EXPECT_EQ(r.records[0].key, "/b/k0");
    s->unserved_wait_steps = 0;
    s->client_gone(0);
    delete s;
}

TEST_F(MpServerTest, ABadUuidTouchesNothingOnDisk) {
    // A file where "../<name>" would point: the service must neither remove nor replace it.
    const std::string victim = run.dir() + "/../zk-mp-victim-" + std::to_string(getpid()) + ".sock";
    { std::ofstream(victim) << "keep"; }
    for (std::string uuid : {"../zk-mp-victim-" + std::to_string(getpid()), std::string("a/b"), std::string(200, 'x')}) {
        errno = 0;
        EXPECT_EQ(new_mp_iterator_server(1, uuid, new ListSource(1)), nullptr) << uuid;
        EXPECT_EQ(errno, EINVAL) << uuid;
    }
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    unlink(victim.c_str());
}

TEST_F(MpServerTest, TheSocketIsPrivateAndAStaleOneIsReplaced) {
    uuid = zktest::unique_uuid();
    std::string path;
    ASSERT_EQ(mp_socket_path(uuid, &path), 0);
    // A socket file left by a process that died without teardown.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);
    MPIteratorServer* s = new_mp_iterator_server(1, uuid, new ListSource(1));
    ASSERT_NE(s, nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Somebody listens there now.
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    close(fd);
    // A second service for the same uuid cannot take a live one's socket.
    EXPECT_EQ(new_mp_iterator_server(1, uuid, new ListSource(1)), nullptr);
    s->client_gone(0);
    delete s;
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "teardown leaves the socket file";
}

// A service whose executor could not make its event engine (one descriptor left: the engine takes
// two) bound its socket all the same, and then failed every accept and request with ENOSYS: the
// processes of the listing saw a service that hung up on them. It is refused with the cause.
TEST_F(MpServerTest, AServiceWhoseExecutorHasNoEventEngineIsRefusedWithItsCause) {
    uuid = zktest::unique_uuid();
    std::string path;
    ASSERT_EQ(mp_socket_path(uuid, &path), 0);
    int limit = 0;
    for (int free_slots = 0; free_slots < 1; limit++) {
        if (fcntl(limit, F_GETFD) < 0) free_slots++;
    }
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = rlim_t(limit);
    zktest::LogCapture log;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    errno = 0;
    MPIteratorServer* s = new_mp_iterator_server(1, uuid, new ListSource(1));
    int err = errno;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    if (s) {
        s->client_gone(0);
        delete s;
    }
    EXPECT_EQ(s, nullptr) << "a service that cannot serve was started";
    EXPECT_EQ(err, EMFILE);
    EXPECT_TRUE(log.has("no event engine for the list service's executor errno=24(")) << log.all();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "nothing is bound at the socket path";
}

// A listing whose every process was told the end keeps its service until its iterator goes; the
// next service of the uuid (the next epoch's listing, made while the last iterator is still bound)
// stops it and takes the socket. One that a process has yet to be told the end keeps it.
TEST_F(MpServerTest, AnEndedServiceGivesItsSocketToTheNext) {
    MPIteratorServer* s1 = start(2, new ListSource(3));
    ASSERT_NE(s1, nullptr);
    std::string path;
    ASSERT_EQ(mp_socket_path(uuid, &path), 0);
    EXPECT_EQ(ask(s1, 0, 4).records.size(), 3u);
    EXPECT_EQ(ask(s1, 0, 4).records.size(), 0u);
    errno = 0;
    EXPECT_EQ(new_mp_iterator_server(2, uuid, new ListSource(2)), nullptr) << "client 1 was not told the end";
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(ask(s1, 1, 4).records.size(), 0u);
    EXPECT_TRUE(s1->every_client_ended());
    MPIteratorServer* s2 = new_mp_iterator_server(2, uuid, new ListSource(2));
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(ask(s2, 1, 4).records.size(), 2u);
    delete s1;  // stopped already: its teardown leaves the new service's socket alone
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    close(fd);
    EXPECT_EQ(ask(s2, 0, 4).records.size(), 0u);
    EXPECT_EQ(ask(s2, 1, 4).records.size(), 0u);
    delete s2;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A client over the service's real socket, speaking the wire by hand, so that a test decides when
// its connection closes. Blocking calls with a 10 s receive timeout: never a hang.
class RawClient {
public:
    explicit RawClient(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct timeval tv = {10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof(a.sun_path) - 1));
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // One call of `client` for `count` records: whether a whole reply came back (its number of
    // records into `got`).
    bool ask(int32_t client, int32_t count, int32_t* got = nullptr) {
        const std::string body = encode_next_batch_request(client, count);
        zelkor::rpc::RpcHeader h;
        h.size = uint32_t(body.size());
        h.function = MP_NEXT_BATCH_FUNCTION;
        h.tag = 1;
        std::string frame(reinterpret_cast<const char*>(&h), sizeof(h));
        frame += body;
        if (!connected_ || send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return false;
        zelkor::rpc::RpcHeader reply;
        if (!read_all(&reply, sizeof(reply))) return false;
        std::string payload(reply.size, '\0');
        if (reply.function != MP_NEXT_BATCH_FUNCTION || !read_all(payload.data(), payload.size())) return false;
        std::vector<BatchObjectRecord> records;
        const int32_t n = decode_next_batch_response(payload.data(), payload.size(), &records);
        if (got) *got = n;
        return n >= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool read_all(void* p, size_t n) {
        for (size_t got = 0; got < n;) {
            ssize_t r = recv(fd_, static_cast<char*>(p) + got, n - got, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

// The service's thread holding still between the reply that tells a process the end and its count
// of that process as told, as a preempted thread would. Held there until the test lets it go.
struct EndMarkHold {
    static void hook() {
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait(g, [] { return released; });
    }
    static void release() {
        std::lock_guard<std::mutex> g(m);
        released = true;
        cv.notify_all();
    }
    // Set for one scope; whatever ends it lets a held handler go.
    struct Armed {
        Armed() {
            held = released = false;
            set_mp_before_end_mark_for_testing(&hook);
        }
        ~Armed() {
            set_mp_before_end_mark_for_testing(nullptr);
            release();
        }
    };
    static inline std::mutex m;
    static inline std::condition_variable cv;
    static inline bool held = false;
    static inline bool released = false;
};

// A process that has its end may make the next listing of the uuid before the service's thread
// has run on past the send and counted it as told: the ended service is stopped all the same and
// the new one takes its socket. The handler is held in that window until the next listing is
// decided (a listing that waits for the handler is let go after a second: it can only succeed by
// waiting for it), so the window is open whenever the next listing looks.
TEST_F(MpServerTest, TheNextListingStopsAnEndedServiceWhoseThreadHasNotCountedTheEnd) {
    MPIteratorServer* s1 = start(1, new ListSource(3));
    ASSERT_NE(s1, nullptr);
    std::string path;
    ASSERT_EQ(mp_socket_path(uuid, &path), 0);
    RawClient c(path);
    int32_t got = -1;
    ASSERT_TRUE(c.ask(0, 4, &got));
    EXPECT_EQ(got, 3);
    std::optional<EndMarkHold::Armed> armed(std::in_place);
    ASSERT_TRUE(c.ask(0, 4, &got));
    EXPECT_EQ(got, 0) << "the end reached the process";
    std::unique_lock<std::mutex> g(EndMarkHold::m);
    const bool held = EndMarkHold::cv.wait_for(g, std::chrono::seconds(20), [] { return EndMarkHold::held; });
    g.unlock();
    EXPECT_TRUE(held) << "the handler never came to count the end";
    EXPECT_FALSE(s1->every_client_ended()) << "the window is open";

    MPIteratorServer* s2 = nullptr;
    int err = 0;
    bool decided = false;
    std::thread next([&] {
        MPIteratorServer* s = new_mp_iterator_server(1, uuid, new ListSource(2));
        const int e = errno;
        std::lock_guard<std::mutex> lock(EndMarkHold::m);
        s2 = s;
        err = e;
        decided = true;
        EndMarkHold::cv.notify_all();
    });
    g.lock();
    EndMarkHold::cv.wait_for(g, std::chrono::seconds(1), [&] { return decided; });
    g.unlock();
    armed.reset();
    next.join();
    ASSERT_NE(s2, nullptr) << "the new listing got no service: " << strerror(err);
    EXPECT_TRUE(s1->every_client_ended());
    RawClient c2(path);
    ASSERT_TRUE(c2.ask(0, 4, &got));
    EXPECT_EQ(got, 2) << "the socket is the new service's";
    c.close();
    delete s1;  // stopped already: its teardown leaves the new service's socket alone
    ASSERT_TRUE(c2.ask(0, 4, &got));
    EXPECT_EQ(got, 0);
    c2.close();
    delete s2;
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// Teardown waits for another process that may still ask: one never served (a second), or one
// served and not yet told the end while a connection it asked over is open (here asking nothing,
// for the idle wait, a second here). Never for a client declared gone (the owning process's own,
// deleted early) nor for one whose connections have all closed (another process's iterator
// deleted early): either would cost every early delete the whole wait. Where it must not wait,
// both waits are made long: a teardown that ends before them did not wait for any client, however
// slowly the machine stops the service.
TEST_F(MpServerTest, TeardownWaitsOnlyForProcessesThatMayStillAsk) {
    struct Conn {
        int32_t client;  // asks for 1 record over its own connection; -1: connects and asks nothing
        bool closes;     // closed before teardown, else open until after it
    };
    struct Case {
        const char* why;
        int total;
        std::vector<int32_t> asks;  // the clients asking for 2 records each, in turn, out of 4
        std::vector<Conn> conns;    // then these connections, in turn
        bool own_gone;              // client 0 is declared gone before teardown
        bool waits;
    };
    const std::vector<Case> cases = {
        {"process 2 never asked", 3, {0, 1}, {}, false, true},
        {"one process, deleted before its end", 1, {0}, {}, true, false},
        {"one process, never asked", 1, {}, {}, true, false},
        {"the other process told the end, the own one gone", 2, {0, 1, 1}, {}, true, false},
        {"the other process served, not told the end", 2, {0, 1}, {}, true, true},
        {"the own client not declared gone", 2, {0, 1, 1}, {}, false, true},
        {"of 2, the other process asked and closed its connection", 2, {}, {{1, true}}, true, false},
        {"of 4, the other three asked and closed their connections", 4, {}, {{1, true}, {2, true}, {3, true}}, true,
         false},
        {"of 2, the other process asked and keeps its connection", 2, {}, {{1, false}}, true, true},
        {"of 4, one of the other three keeps its connection", 4, {}, {{1, true}, {2, false}, {3, true}}, true, true},
        {"the other process closed a connection and asks over a new one", 2, {}, {{1, true}, {1, false}}, true, true},
        {"a connection that never asked tells nothing of process 1", 2, {}, {{-1, true}}, true, true},
        {"every client, the own one too, closed without being declared gone", 2, {}, {{0, true}, {1, true}}, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MPIteratorServer* s = start(c.total, new ListSource(4));
        ASSERT_NE(s, nullptr);
        const auto window = c.waits ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(8000);
        s->idle_wait_ms = uint64_t(window.count());
        s->unserved_wait_steps = int(window.count() / 10);
        const std::string path = s->path();
        for (int32_t client : c.asks) ask(s, client, 2);
        std::vector<std::unique_ptr<RawClient>> open;
        for (const Conn& conn : c.conns) {
            auto raw = std::make_unique<RawClient>(path);
            if (conn.client >= 0) {
                EXPECT_TRUE(raw->ask(conn.client, 1)) << conn.client;
            }
            if (conn.closes) raw->close();
            open.push_back(std::move(raw));
        }
        if (c.own_gone) s->client_gone(0);
        s->client_gone(c.total);  // out of range: ignored
        s->client_gone(-1);
        auto t0 = std::chrono::steady_clock::now();
        delete s;
        auto waited = std::chrono::steady_clock::now() - t0;
        if (c.waits) {
            EXPECT_GE(waited, window - std::chrono::milliseconds(100));
            // And then no longer: a client that asks nothing does not hold the teardown for ever.
            EXPECT_LT(waited, window + std::chrono::seconds(10));
        } else {
            EXPECT_LT(waited, window) << "teardown waited for a process that cannot ask again";
        }
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

// A process served and not yet told the end, holding its connection, is waited for as long as it
// keeps asking, however much longer than a second that takes: teardown closed the service after
// a second, and a slow reader found it gone at its next request although the listing it was
// about to be told the end of was complete. Told the end, it releases the teardown at once (the
// idle wait is made long there: a teardown that ends well before it was released by the end);
// one that stops asking is waited for the idle wait from its last request, then cut off (its
// connection broken).
TEST_F(MpServerTest, TeardownWaitsForAProcessThatKeepsAsking) {
    struct Case {
        const char* why;
        std::vector<int32_t> counts;  // what its requests of 1 record, 400 ms apart, get once
                                      // teardown has begun; ending in 0: it is told the end
        std::chrono::milliseconds idle_wait;
    };
    const std::vector<Case> cases = {
        {"a slow reader asks until it is told the end", {1, 1, 1, 0}, std::chrono::milliseconds(20000)},
        {"a reader that stops asking part way", {1, 1}, std::chrono::milliseconds(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MPIteratorServer* s = start(2, new ListSource(8));
        ASSERT_NE(s, nullptr);
        s->idle_wait_ms = uint64_t(c.idle_wait.count());
        RawClient reader(s->path());
        int32_t got = -1;
        ASSERT_TRUE(reader.ask(1, 1, &got));
        ASSERT_EQ(got, 1);
        ASSERT_EQ(ask(s, 0, 4).records.size(), 4u);  // process 0 took its share; three objects left
        s->client_gone(0);
        std::atomic<bool> deleted{false};
        const auto t0 = std::chrono::steady_clock::now();
        std::thread teardown([&] {
            delete s;
            deleted.store(true);
        });
        std::vector<int32_t> counts;
        auto last = t0;
        for (size_t i = 0; i < c.counts.size(); i++) {
            usleep(400000);
            EXPECT_FALSE(deleted.load()) << "teardown ended while the reader was still asking, ask " << i;
            got = -1;
            EXPECT_TRUE(reader.ask(1, 1, &got)) << "ask " << i;
            counts.push_back(got);
            last = std::chrono::steady_clock::now();
        }
        teardown.join();
        const auto done = std::chrono::steady_clock::now();
        EXPECT_EQ(counts, c.counts);
        if (c.counts.back() == 0) {
            EXPECT_LT(done - last, c.idle_wait) << "the reader's end did not release teardown";
        } else {
            // Asked nothing after its last request: waited for the idle wait from it (not from the
            // start of the teardown), then cut off rather than waited for again.
            EXPECT_GE(done - last, c.idle_wait - std::chrono::milliseconds(100));
            EXPECT_LT(done - last, 2 * c.idle_wait);
            EXPECT_FALSE(reader.ask(1, 1)) << "the connection outlived the service";
        }
        EXPECT_GE(done - t0, std::chrono::milliseconds(400 * c.counts.size()));
    }
}

// A peer that is neither this user nor root is refused even when the socket file lets it in
// (its mode changed by mistake): the connection is closed without an answer, possibly before the
// peer has sent its call.
TEST_F(MpServerTest, APeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // The system's interpreter: the test's own lives under root's home, closed to other users.
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no system python for the peer";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to change user";
    chmod(run.dir().c_str(), 0755);
    MPIteratorServer* s = start(1, new ListSource(3));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(chmod(s->path().c_str(), 0666), 0);
    // The peer sends one well-formed call and prints what comes back.
    const std::string script =
        "import socket,struct,sys\n"
        "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.settimeout(10)\n"
        "body=struct.pack('<ii',0,4)\n"
        "try:\n"
        "    s.sendall(struct.pack('<QIIQQQ',0x87de5d02e6ab95c7,0,len(body),0x100006753,1,0)+body)\n"
        "    print('got', len(s.recv(1000)))\n"
        "except (ConnectionResetError, BrokenPipeError):\n"
        "    print('got 0')\n"
        "except Exception as e:\n"
        "    print('error', repr(e))\n";
    zktest::Spawned peer({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python, "-I", "-c",
                          script, s->path()});
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.finish(15000), 0) << peer.output();
    EXPECT_EQ(peer.output(), "got 0\n");
    // Nothing was taken for it.
    Reply r = ask(s, 0, 4);
    EXPECT_EQ(r.records.size(), 3u);
    s->client_gone(0);
    delete s;
}

}  // namespace

}  // namespace mp_server_test
