// The parallel lister: midpoint keys, every key exactly once whatever the key set and worker
// shape (against an in-memory listing peer that pages like the service, and against the fake
// object store), failures mid-listing, stopping and destruction.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/zebfs/fast_list.h"
#include "runtime/thread/thread.h"
#include "tests/connector/zebfs/zebfs_test_util.h"
#include "tests/runtime/thread/watchdog.h"
#include "tests/support/list_fs_base.h"
#include "tests/support/vcpu_fixture.h"

namespace fast_list_test {

using FileSystem::ListObjectsCallback;

namespace {

std::string utf8(const std::u32string& s) {
    std::string out;
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// The lister's threads are gone once the count is back where it was; threads joined just before
// may stay listed in /proc for a moment, so the check waits for the count to fall back.
int count_threads() { return zktest::count_os_threads(); }
int threads_back_to(int before) { return zktest::count_os_threads_at_most(before); }

// A listing peer in memory that pages like the service: keys in byte order, start-after and the
// continuation token exclusive, at most min(max_keys, page_cap) entries a page, a token exactly
// when more keys follow. Safe from any thread (the keys do not change while listed). A scripted
// failure makes one call (the n-th, from 1) fail with a given errno.
class MemListFs final : public zktest::ListFsBase {
public:
    explicit MemListFs(std::vector<std::string> keys, size_t page_cap = 1000) : keys_(std::move(keys)), cap_(page_cap) {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    }

    int32_t list_objects(std::string_view, std::string_view prefix, std::string* token, ListObjectsCallback cb,
                         int32_t max_keys, bool, const std::string& start_after) override {
        int n = calls.fetch_add(1) + 1;
        if (delay_us) zelkor::thread_usleep(zelkor::deadline_after(delay_us));
        if (n == fail_call) {
            errno = fail_errno;
            return -1;
        }
        std::string after = token && !token->empty() ? *token : start_after;
        auto it = std::upper_bound(keys_.begin(), keys_.end(), after);
        size_t limit = std::min<size_t>(size_t(max_keys), cap_);
        size_t served = 0;
        std::string last;
        for (; it != keys_.end() && served < limit; ++it) {
            if (it->compare(0, prefix.size(), prefix) != 0) {
                if (*it > std::string(prefix)) break;
                continue;
            }
            if (cb(*it, it->size(), 1700000000, false) < 0) return -1;
            last = *it;
            served++;
        }
        bool more = false;
        for (; it != keys_.end(); ++it) {
            if (it->compare(0, prefix.size(), prefix) == 0) {
                more = true;
                break;
            }
            if (*it > std::string(prefix)) break;
        }
        if (token) *token = more ? last : "";
        return 0;
    }

    std::atomic<int> calls{0};
    int fail_call = 0;
    int fail_errno = 0;
    uint64_t delay_us = 0;

private:
    std::vector<std::string> keys_;
    size_t cap_;
};

// Collects what the consumer hands out; `stop_at` (1-based) makes that call return -1.
struct Got {
    std::map<std::string, int> times;
    std::vector<std::pair<std::string, uint64_t>> entries;
    size_t stop_at = 0;

    static int add(void* ctx, std::string_view key, size_t size, time_t, bool) {
        auto* g = static_cast<Got*>(ctx);
        g->times[std::string(key)]++;
        g->entries.emplace_back(std::string(key), size);
        return g->stop_at != 0 && g->entries.size() == g->stop_at ? -1 : 0;
    }
    ListObjectsCallback cb() { return ListObjectsCallback(this, &Got::add); }
};

// The keys of `all` that begin with `prefix`, the prefix itself included: the page-by-page
// listing hands out an object whose key is the prefix.
std::set<std::string> expected(const std::vector<std::string>& all, const std::string& prefix) {
    std::set<std::string> out;
    for (const auto& k : all) {
        if (!k.empty() && k.compare(0, prefix.size(), prefix) == 0) out.insert(k);
    }
    return out;
}

// Checks that every expected key came exactly once and nothing else came.
void expect_exactly_once(const Got& got, const std::set<std::string>& want) {
    size_t dup = 0, extra = 0, missing = 0;
    std::string example;
    for (const auto& [k, n] : got.times) {
        if (n > 1) dup++, example = k;
        if (!want.count(k)) extra++, example = k;
    }
    for (const auto& k : want) {
        if (!got.times.count(k)) missing++, example = k;
    }
    EXPECT_EQ(0u, dup) << "e.g. " << example;
    EXPECT_EQ(0u, extra) << "e.g. " << example;
    EXPECT_EQ(0u, missing) << "e.g. " << example;
}

// Random key sets of several kinds.
std::vector<std::string> random_keys(std::mt19937& rng, int kind, size_t n, const std::string& prefix) {
    static const std::u32string alphabet_unicode = U"az09/._-~ !\x01\x02\x10\x11\x1F\x7F\u00E9\u00FF\u0100\u4E2D\uD7FF\uE000\uFFFD\U0001F600\U0010FFFF";
    std::vector<std::string> keys;
    auto pick = [&](size_t m) { return size_t(rng() % m); };
    for (size_t i = 0; i < n; i++) {
        std::u32string k;
        switch (kind) {
            case 0: {  // short ASCII names
                size_t len = 1 + pick(10);
                for (size_t j = 0; j < len; j++) k.push_back(U"abcdefghijklmnopqrstuvwxyz0123456789/._-"[pick(40)]);
                break;
            }
            case 1: {  // skewed: long shared runs, most keys in one corner of the space
                k = std::u32string(pick(4) == 0 ? pick(3) : 20 + pick(20), U'a');
                size_t len = 1 + pick(4);
                for (size_t j = 0; j < len; j++) k.push_back(U"ab~ "[pick(4)]);
                break;
            }
            default: {  // code points of every UTF-8 length, control and edge code points
                size_t len = 1 + pick(8);
                for (size_t j = 0; j < len; j++) k.push_back(alphabet_unicode[pick(alphabet_unicode.size())]);
            }
        }
        // Some keys outside the prefix, and the prefix itself.
        if (pick(10) == 0) keys.push_back(utf8(k));
        keys.push_back(prefix + utf8(k));
    }
    keys.push_back(prefix);
    return keys;
}

class FastListTest : public zknet::NetTest {};

// Aborts the run, naming what hung, when the scope it guards has not ended within a minute: long
// past what a call or a destruction takes under a sanitizer on a loaded machine (up to 20 s
// seen), well short of CTest's limit, which would end the test without its output.
class HangGuard {
public:
    explicit HangGuard(const std::string& what)
        : what_(what + ": not done after " + std::to_string(LIMIT_S) + " s"),
          dog_(std::chrono::seconds(LIMIT_S), what_.c_str()) {}

private:
    static constexpr int LIMIT_S = 60;
    const std::string what_;  // before the watchdog, which reads it
    zktest::Watchdog dog_;
};

// Whether the lister comes to say that it waits for room (or no longer does) within 20 s: as the
// lister tells it, not as a pause in the calls, which a worker preempted on a loaded machine makes
// as well.
bool waits_for_room_becomes(ZebFastList* fl, bool want) {
    for (int i = 0; i < 2000; i++) {
        if (zeb_fast_list_waits_for_room_for_testing(fl) == want) return true;
        zelkor::thread_usleep(zelkor::deadline_after(10000));
    }
    return false;
}

TEST(MidpointKey, Table) {
    struct Case {
        std::u32string start, end, mid;
        const char* why;
    } cases[] = {
        {U"", U"", U"O", "the whole space: halfway between blank and tilde"},
        {U"abc", U"", U"o", "no end: halfway to the highest code point"},
        {U"a", U"b", U"aO", "adjacent: one position further"},
        {U"az", U"b", U"a|", "the start's next code point against the highest"},
        {U"a~", U"b", U"a~O", "the start is at the highest: one more position"},
        {U"2023/12/31", U"2024", U"2023V", "a date prefix"},
        {U"o", U"o", U"", "empty range"},
        {U"b", U"a", U"", "inverted range"},
        {U"a", U"a ", U"a O", "an end of the start and the lowest code point: the midpoint lies past it"},
        {U"\u4E2D", U"", U"\u4E2D\u2726", "the start is the highest code point: one position further"},
        {U"a\U0001F600", U"b", U"a\U0001F600\uFB10", "a 4-byte code point widens the alphabet"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.mid, midpoint_key(c.start, c.end)) << c.why;
    }
}

TEST(MidpointKey, SplitsOnlyStrictlyInsideTheRange) {
    struct Case {
        std::u32string last, end;
        bool split;
        const char* why;
    } cases[] = {
        {U"a", U"", true, "no end"},
        {U"a", U"b", true, "aO lies between"},
        {U"a", U"a ", false, "the midpoint lies past the end"},
        {U"o", U"o", false, "nothing between"},
        {U"b", U"a", false, "past the end already"},
        {U"\uD7F0", U"\uE010", false, "the midpoint would be a surrogate, which has no UTF-8 form"},
    };
    for (const Case& c : cases) {
        std::u32string mid;
        EXPECT_EQ(c.split, choose_split(c.last, c.end, &mid)) << c.why;
        if (c.split) {
            EXPECT_LT(c.last, mid) << c.why;
            if (!c.end.empty()) {
                EXPECT_LT(mid, c.end) << c.why;
            }
        }
    }
}

TEST_F(FastListTest, EveryKeyExactlyOnceInAnyShape) {
    struct Shape {
        int threads, workers;
    } shapes[] = {{1, 1}, {2, 4}, {4, 8}};
    const size_t caps[] = {1, 3, 7, 50, 1000};
    std::mt19937 rng(20261214);
    for (const Shape& sh : shapes) {
        for (int round = 0; round < 6; round++) {
            int kind = round % 3;
            std::string prefix = round % 2 ? "p/" : "";
            size_t cap = caps[rng() % 5];
            size_t n = 200 + rng() % 1500;
            std::vector<std::string> keys = random_keys(rng, kind, n, prefix);
            SCOPED_TRACE(testing::Message() << sh.threads << "x" << sh.workers << " kind " << kind << " cap " << cap
                                            << " keys " << keys.size() << " prefix '" << prefix << "'");
            MemListFs fs(keys, cap);
            std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", prefix, sh.threads, sh.workers));
            ASSERT_NE(nullptr, fl);
            Got got;
            ASSERT_EQ(0, fl->list_objects(got.cb(), -1));
            expect_exactly_once(got, expected(keys, prefix));
            for (const auto& [k, size] : got.entries) EXPECT_EQ(k.size(), size);
        }
    }
}

TEST_F(FastListTest, FailedRequestEndsTheListing) {
    std::vector<std::string> keys;
    for (int i = 0; i < 20000; i++) keys.push_back("k" + std::to_string(i));
    struct Case {
        int errno_value, want;
        const char* why;
    } cases[] = {{EPERM, EPERM, "the request's errno"}, {0, EIO, "a failure that left no errno"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MemListFs fs(keys, 100);
        fs.fail_call = 5;
        fs.fail_errno = c.errno_value;
        int threads = count_threads();
        std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", 2, 4));
        ASSERT_NE(nullptr, fl);
        Got got;
        errno = 0;
        EXPECT_EQ(-1, fl->list_objects(got.cb(), -1));
        EXPECT_EQ(c.want, errno);
        EXPECT_LT(got.entries.size(), keys.size());
        for (const auto& [k, n] : got.times) EXPECT_EQ(1, n) << k;
        // Later calls return at once with the same error.
        EXPECT_EQ(-1, fl->list_objects(got.cb(), -1));
        EXPECT_EQ(c.want, errno);
        fl.reset();
        EXPECT_LE(threads_back_to(threads), threads);
    }
}

TEST_F(FastListTest, InvalidUtf8KeyFailsTheListingCleanly) {
    std::vector<std::string> keys = {"a", "b", std::string("c\xC3(", 3), "d", std::string("e\xED\xA0\x80", 4)};
    MemListFs fs(keys, 2);
    std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", 1, 2));
    ASSERT_NE(nullptr, fl);
    Got got;
    EXPECT_EQ(-1, fl->list_objects(got.cb(), -1));
    EXPECT_EQ(EILSEQ, errno);
    EXPECT_EQ(0, got.times.count(std::string("c\xC3(", 3)));
}

TEST_F(FastListTest, NoWorkersNoRequests) {
    MemListFs fs({"a", "b"});
    for (auto [t, w] : {std::pair{0, 4}, std::pair{4, 0}}) {
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", t, w));
        ASSERT_NE(nullptr, fl);
        Got got;
        EXPECT_EQ(0, fl->list_objects(got.cb(), -1));
        EXPECT_TRUE(got.entries.empty());
        EXPECT_TRUE(log.has("reach end"));
        EXPECT_EQ(0, fs.calls.load());
    }
}

TEST_F(FastListTest, MaxCountCallbackStopAndCallsAfterTheEnd) {
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; i++) keys.push_back("k" + std::to_string(100000 + i));
    MemListFs fs(keys, 300);
    std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", 2, 2));
    ASSERT_NE(nullptr, fl);
    Got got;
    {
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        EXPECT_EQ(0, fl->list_objects(got.cb(), 0));
        EXPECT_TRUE(log.has("list objects done [count=0]"));
    }
    EXPECT_TRUE(got.entries.empty());
    EXPECT_EQ(0, fl->list_objects(got.cb(), 10));
    EXPECT_EQ(10u, got.entries.size());
    got.stop_at = 20;  // the 20th entry's callback refuses: that call ends with 0, uncounted
    EXPECT_EQ(0, fl->list_objects(got.cb(), -1));
    EXPECT_EQ(20u, got.entries.size());
    got.stop_at = 0;
    EXPECT_EQ(0, fl->list_objects(got.cb(), -1));
    // The refused entry was taken out of the ring and dropped; everything else came once.
    EXPECT_EQ(keys.size(), got.times.size());
    std::string refused = got.entries[19].first;
    got.times.erase(refused);
    for (const auto& [k, n] : got.times) EXPECT_EQ(1, n) << k;
    // After the end a call finds nothing and returns: nothing will ever come into the ring.
    {
        HangGuard guard("a call after the end of the listing, waiting for an entry");
        EXPECT_EQ(0, fl->list_objects(got.cb(), -1));
    }
    EXPECT_EQ(keys.size(), got.entries.size());
}

TEST_F(FastListTest, StopBeforeConsuming) {
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; i++) keys.push_back("k" + std::to_string(i));
    MemListFs fs(keys, 100);
    std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", 2, 4));
    ASSERT_NE(nullptr, fl);
    EXPECT_EQ(0, fl->stop());
    Got got;
    EXPECT_EQ(0, fl->list_objects(got.cb(), -1));
    EXPECT_TRUE(got.entries.empty());
}

// Nobody consumes: the ring fills and every worker holding a range waits for room. Destroying the
// lister, or stopping it first, drops what the workers wait to queue and asks nothing more.
TEST_F(FastListTest, DestructionWithAFullRing) {
    std::vector<std::string> keys;
    for (int i = 0; i < 100000; i++) keys.push_back("key/" + std::to_string(1000000 + i));
    int threads = count_threads();
    struct Case {
        int threads, workers;
        bool stop_first;
    } cases[] = {{1, 1, false}, {4, 8, false}, {4, 8, true}};
    for (const Case& c : cases) {
        const std::string shape = std::to_string(c.threads) + "x" + std::to_string(c.workers) +
                                  (c.stop_first ? ", stopped first" : "");
        SCOPED_TRACE(shape);
        MemListFs fs(keys, 1000);
        std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", c.threads, c.workers));
        ASSERT_NE(nullptr, fl);
        ASSERT_TRUE(waits_for_room_becomes(fl.get(), true)) << "the workers never came to wait for room";
        ASSERT_GE(fs.calls.load(), 17) << "the ring (16384 slots) should be full";
        ASSERT_LT(size_t(fs.calls.load()) * 1000, keys.size()) << "the listing should not have finished";
        const int asked = fs.calls.load();
        if (c.stop_first) {
            // Nobody makes room: a worker that kept its page would wait for ever.
            EXPECT_EQ(0, fl->stop());
            EXPECT_TRUE(waits_for_room_becomes(fl.get(), false)) << "a stopped worker still waits for room";
        }
        {
            // A worker or the end marker left waiting for room would hold the destruction for ever.
            HangGuard guard("destroying a lister whose ring is full (" + shape + ")");
            fl.reset();
        }
        EXPECT_EQ(asked, fs.calls.load()) << "a stopped worker asked for another page";
        EXPECT_LE(threads_back_to(threads), threads);
    }
}

TEST_F(FastListTest, ConsumerWaitingWhileTheListerIsDestroyed) {
    // A slow peer: the consumer coroutine waits for the first entry when the owner deletes the
    // lister on the same thread.
    MemListFs fs({"a", "b", "c"}, 1);
    fs.delay_us = 300000;
    std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(&fs, "bkt", "", 1, 1));
    ASSERT_NE(nullptr, fl);
    struct Arg {
        ZebFastList* fl;
        Got got;
        int rc = 1;
    } arg{fl.get(), {}};
    zelkor::thread* th = zelkor::thread_create(
        [](void* a) -> void* {
            auto* x = static_cast<Arg*>(a);
            x->rc = x->fl->list_objects(x->got.cb(), -1);
            return nullptr;
        },
        &arg, 0, 0, zelkor::JOINABLE);
    ASSERT_NE(nullptr, th);
    zelkor::thread_usleep(zelkor::deadline_after(20000));
    {
        HangGuard guard("destroying a lister whose consumer waits on the same thread");
        fl.reset();
        zelkor::thread_join(th);
    }
    EXPECT_EQ(0, arg.rc);
}

// Against the fake object store: many keys, and a refusal mid-listing.
class FastListStoreTest : public zebtest::ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_NE(nullptr, make_fs());
    }
    void seed_keys(const std::vector<std::string>& keys) {
        std::string json = "{\"op\":\"seed_keys\",\"bucket\":\"bkt\",\"keys\":[";
        for (size_t i = 0; i < keys.size(); i++) {
            if (i) json += ",";
            json += zktest::json_quote(keys[i]);
        }
        json += "]}";
        ASSERT_NE(std::string::npos, fake->control(json).find("\"ok\": true")) << fake->error();
    }
};

TEST_F(FastListStoreTest, FiftyThousandSkewedAndUnicodeKeys) {
    std::mt19937 rng(7);
    std::vector<std::string> keys = random_keys(rng, 1, 25000, "ds/");
    std::vector<std::string> uni = random_keys(rng, 2, 25000, "ds/");
    keys.insert(keys.end(), uni.begin(), uni.end());
    seed_keys(keys);
    std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(fs_.get(), "bkt", "ds/", 4, 8));
    ASSERT_NE(nullptr, fl);
    Got got;
    ASSERT_EQ(0, fl->list_objects(got.cb(), -1));
    expect_exactly_once(got, expected(keys, "ds/"));
    for (const auto& [k, size] : got.entries) EXPECT_EQ(k.size(), size);
}

// A service that repeats, cycles or renews its tokens for the same keys, answers empty pages under
// fresh tokens, or ignores start-after, cannot keep the parallel lister going: it fails with EIO,
// no key handed out twice, no thread left. The rules answer 200 times: a lister that loops shows
// as duplicates and another errno. Pages that say they are truncated but carry no token fail it
// with EBADMSG: taken as the end of their ranges, they ended the listing after its first page,
// 1000 of 5000 keys reported as complete.
TEST_F(FastListStoreTest, AListingThatDoesNotAdvanceOrIsCutShortFails) {
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; i++) keys.push_back("r/" + std::to_string(10000 + i));
    seed_keys(keys);
    const char* no_advance = "the listing does not advance";
    struct {
        const char* rule;
        int err;
        const char* log;
    } cases[] = {
        {R"("list_token": "repeat")", EIO, no_advance},
        {R"("list_token": "cycle")", EIO, no_advance},
        {R"("list_token": "fresh")", EIO, no_advance},
        {R"("list_token": "empty")", EIO, no_advance},
        {R"("ignore_start_after": true)", EIO, no_advance},
        {R"("list_token": "drop")", EBADMSG, "truncated without a continuation token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ASSERT_TRUE(fake->clear_faults());
        ASSERT_GE(fake->add_fault(std::string(R"("method": "GET", "query": "list-type", "times": 200, )") + c.rule), 0);
        int threads = count_threads();
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(fs_.get(), "bkt", "r/", 2, 4));
        ASSERT_NE(nullptr, fl);
        Got got;
        errno = 0;
        EXPECT_EQ(-1, fl->list_objects(got.cb(), -1));
        EXPECT_EQ(c.err, errno) << strerror(errno);
        for (const auto& [k, n] : got.times) EXPECT_EQ(1, n) << k;
        EXPECT_TRUE(log.has(c.log)) << log.all();
        fl.reset();
        EXPECT_LE(threads_back_to(threads), threads);
    }
}

TEST_F(FastListStoreTest, RefusedMidListing) {
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; i++) keys.push_back("r/" + std::to_string(10000 + i));
    seed_keys(keys);
    // The first page of each range passes; every continued page is refused.
    ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"query\": \"continuation-token\", \"status\": 403, \"times\": -1"), 0);
    int threads = count_threads();
    std::unique_ptr<ZebFastList> fl(new_zeb_fast_list(fs_.get(), "bkt", "r/", 2, 4));
    ASSERT_NE(nullptr, fl);
    Got got;
    EXPECT_EQ(-1, fl->list_objects(got.cb(), -1));
    EXPECT_EQ(EPERM, errno);
    for (const auto& [k, n] : got.times) EXPECT_EQ(1, n) << k;
    fl.reset();
    EXPECT_LE(threads_back_to(threads), threads);
}

}  // namespace

}  // namespace fast_list_test
