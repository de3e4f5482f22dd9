#include "connector/auth/digest.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/python_peer.h"

namespace digest_test {

namespace {

std::string hex(const unsigned char* p, size_t n) {
    return zktest::to_hex(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::string sha256_hex(const std::string& data) {
    unsigned char out[SHA256_DIGEST_BYTES];
    if (!sha256_digest(data.data(), data.size(), out)) return "failed";
    return hex(out, sizeof(out));
}

std::string hmac_hex(const std::string& key, const std::string& data) {
    unsigned char out[SHA256_DIGEST_BYTES];
    if (!hmac_sha256(key.data(), key.size(), data.data(), data.size(), out)) return "failed";
    return hex(out, sizeof(out));
}

// Published answers (FIPS 180-2 examples, RFC 4231 test cases 1, 2, 6 and 7), asked in one
// thread one after the other, so that each call finds the contexts the last one left: a key
// longer than a block (hashed first) followed by a short one, and the reverse.
TEST(Digest, PublishedAnswers) {
    struct Case {
        std::string data, want;
    } digests[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& k : digests) EXPECT_EQ(sha256_hex(k.data), k.want) << k.data;

    struct MacCase {
        std::string key, data, want;
    } macs[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (int round = 0; round < 2; round++) {
        for (const MacCase& k : macs) EXPECT_EQ(hmac_hex(k.key, k.data), k.want) << k.data;
    }
}

// Several threads at once, each interleaving digests and MACs with keys of every length (the
// empty key among them) and texts of every length, each result checked against OpenSSL's own
// one-shot calls.
TEST(Digest, ThreadsAtOnceAgreeWithOneShotCalls) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 400;
    std::vector<int> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([t, &mismatches] {
            std::mt19937 rng(uint32_t(1234 + t));
            for (int i = 0; i < ROUNDS; i++) {
                std::string key(rng() % 200, '\0'), data(rng() % 1000, '\0');
                for (char& c : key) c = char(rng());
                for (char& c : data) c = char(rng());
                unsigned char want[32], got[32];
                unsigned int len = 32;
                HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size(), want, &len);
                if (!hmac_sha256(key.data(), key.size(), data.data(), data.size(), got) || memcmp(want, got, 32) != 0) {
                    mismatches[size_t(t)]++;
                }
                SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), want);
                if (!sha256_digest(data.data(), data.size(), got) || memcmp(want, got, 32) != 0) {
                    mismatches[size_t(t)]++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < THREADS; t++) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

// A thread's contexts are freed by its thread_local destructors. A destructor that runs after
// them (one of an object made earlier on that thread, or a static one at exit) may still sign: it
// gets the right answer, with contexts of its own, and touches nothing freed.
std::string g_late_mac;

struct SignsWhenDestroyed {
    bool armed = false;
    ~SignsWhenDestroyed() {
        if (armed) g_late_mac = hmac_hex("Jefe", "what do ya want for nothing?");
    }
};

TEST(Digest, ADestructorAfterTheThreadsContextsStillGetsItsAnswer) {
    g_late_mac.clear();
    std::thread th([] {
        // Made before the contexts, so destroyed after them.
        static thread_local SignsWhenDestroyed late;
        late.armed = true;
        EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
                  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    });
    th.join();
    EXPECT_EQ(g_late_mac, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace

}  // namespace digest_test
