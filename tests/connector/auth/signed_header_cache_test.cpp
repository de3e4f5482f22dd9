#include "connector/auth/signed-header-cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace signed_header_cache_test {

namespace {

constexpr uint64_t S = 1000000;  // one second in microseconds

struct FakeClock {
    std::atomic<uint64_t> now{1000 * S};
    SignedHeaderCache::Clock delegate() {
        return SignedHeaderCache::Clock(this, [](void* c) { return static_cast<FakeClock*>(c)->now.load(); });
    }
};

std::shared_ptr<const SignedHeaders> set_of(const std::string& sig) {
    return std::make_shared<const SignedHeaders>(SignedHeaders{{"x-zeb-date", "d"}, {"Authorization", sig}});
}

std::string sig_of(const std::shared_ptr<const SignedHeaders>& s) { return s ? s->back().second : "<none>"; }

TEST(SignedHeaderCache, Table) {
    struct Step {
        const char* why;
        char op;          // p put, g get, s sweep
        const char* key;
        uint64_t at;      // seconds after the start
        std::string expect;  // get: the signature or "<none>"; sweep: the entries left
        uint64_t due = 0;    // sweep: the delay it returns, in microseconds
    } steps[] = {
        {"nothing stored", 'g', "a", 0, "<none>"},
        {"a miss leaves an idle entry without a set", 's', "", 0, "1", 300 * S + 1},
        {"stored", 'p', "a", 0, "A1"},
        {"served", 'g', "a", 10, "A1"},
        {"served until 300 s old", 'g', "a", 300, "A1"},
        {"too old past 300 s, however often used", 'g', "a", 301, "<none>"},
        {"replaced", 'p', "a", 301, "A2"},
        {"the new one is served", 'g', "a", 302, "A2"},
        {"another key", 'p', "b", 302, "B1"},
        {"an empty set is stored as none", 'p', "c", 302, ""},
        {"and never served", 'g', "c", 302, "<none>"},
        {"nothing idle for 300 s yet: the oldest is due later", 's', "", 400, "3", 202 * S + 1},
        {"idle past 300 s: swept", 's', "", 603, "0", 0},
        {"gone after the sweep", 'g', "a", 603, "<none>"},
    };
    FakeClock clock;
    SignedHeaderCache cache(clock.delegate());
    uint64_t start = clock.now;
    for (const Step& s : steps) {
        clock.now = start + s.at * S;
        switch (s.op) {
        case 'p':
            cache.put(s.key, s.expect.empty() ? std::make_shared<const SignedHeaders>() : set_of(s.expect));
            break;
        case 'g':
            EXPECT_EQ(sig_of(cache.get(s.key)), s.expect) << s.why;
            break;
        case 's': {
            uint64_t due = cache.sweep();
            EXPECT_EQ(std::to_string(cache.size()), s.expect) << s.why;
            EXPECT_EQ(due, s.due) << s.why;
            break;
        }
        }
    }
}

TEST(SignedHeaderCache, HeldEntrySurvivesASweepAndItsSetOutlivesAReplacement) {
    FakeClock clock;
    SignedHeaderCache cache(clock.delegate());
    cache.put("k", set_of("old"));
    SignedHeaderCache::Entry* held = cache.acquire("k");
    auto kept = cache.headers_of(held);
    clock.now += 1000 * S;
    EXPECT_EQ(cache.sweep(), 0u) << "nothing is idle";
    EXPECT_EQ(cache.size(), 1u) << "a held entry is never swept";
    cache.install(held, set_of("new"));
    EXPECT_EQ(sig_of(kept), "old") << "a holder keeps its set when a newer one replaces it";
    EXPECT_EQ(sig_of(cache.headers_of(held)), "new");
    cache.release(held);
    clock.now += 301 * S;
    cache.sweep();
    EXPECT_EQ(cache.size(), 0u) << "idle once released, swept when due";
}

TEST(SignedHeaderCache, ClockBehindAStampCountsAsTooOld) {
    FakeClock clock;
    SignedHeaderCache cache(clock.delegate());
    cache.put("k", set_of("s"));
    clock.now -= 1;
    EXPECT_EQ(cache.get("k"), nullptr);
}

TEST(SignedHeaderCache, ConcurrentUseKeepsCountsConsistent) {
    FakeClock clock;
    SignedHeaderCache cache(clock.delegate());
    std::vector<std::thread> ts;
    std::atomic<int> served{0};
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                std::string key = "k" + std::to_string(i % 16);
                if ((i + t) % 3 == 0) {
                    cache.put(key, set_of(key));
                } else if (auto s = cache.get(key)) {
                    EXPECT_EQ(sig_of(s), key);
                    served++;
                }
                if (i % 100 == 0) cache.sweep();
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_GT(served.load(), 0);
    EXPECT_EQ(cache.size(), 16u);
    clock.now += 301 * S;
    EXPECT_EQ(cache.sweep(), 0u);
    EXPECT_EQ(cache.size(), 0u) << "every entry was released";
}

}  // namespace

}  // namespace signed_header_cache_test
