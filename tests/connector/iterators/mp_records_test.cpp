// The multi-process listing's wire: records survive a round trip, and no malformed reply reads a
// byte outside the payload (each payload lies in a heap block of exactly its size, so the address
// sanitizer tree catches any read past it).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "connector/iterators/mp_records.h"
#include "tests/support/log_capture.h"

namespace mp_records_test {

namespace {

// Checks the framing used between the list service and its clients by building payloads in memory,
// without sockets or processes. A helper encodes records into an area followed by a 24-byte
// trailer, and tests either decode the result directly or first overwrite chosen bytes in it.
// Decoding goes through a heap block sized to the payload, so valid, hand-broken and randomly
// damaged replies take the same path. Requests and the mapping from uuid to socket path are
// checked the same way, with rejected input expected to return -1 and set errno to EINVAL.
std::string encode(const std::vector<BatchObjectRecord>& recs) {
    std::string area;
    for (auto& r : recs) append_batch_record(&area, r.key, r.size, r.label);
    finish_batch_response(&area, int32_t(recs.size()));
    return area;
}

// Decodes from a block of exactly the payload's size.
int32_t decode_exact(const std::string& payload, std::vector<BatchObjectRecord>* out) {
    // An empty payload still gets one byte of storage, but the decoder is told its length is 0.
    std::unique_ptr<uint8_t[]> block(new uint8_t[payload.size() ? payload.size() : 1]);
    memcpy(block.get(), payload.data(), payload.size());
    return decode_next_batch_response(block.get(), payload.size(), out);
}

// Overwrites bytes in host order through memcpy, because fields here may be unaligned: a trailer
// can start at offset 47. The caller must keep at + sizeof(T) within the string.
template <typename T>
void poke(std::string* s, size_t at, T v) {
    memcpy(s->data() + at, &v, sizeof(v));
}

TEST(MpRecords, RecordsSurviveEncodeAndDecode) {
    // The cases cover an empty batch, a size beyond 32 bits, a negative errno in place of a size,
    // and a record with an empty key, the form in which a failed listing is reported.
    const std::vector<std::vector<BatchObjectRecord>> cases = {
        {},
        {{"/b/k", 10, ""}},
        {{"/b/a", 0, ""}, {"/b/" + std::string(5000, 'x'), int64_t(1) << 40, "label"}, {"/b/gone", -ENOENT, "no such"}},
        {{"", -EIO, "failed to list objects"}},
    };
    for (auto& recs : cases) {
        std::string p = encode(recs);
        // The trailer: count, padding, an address field that shows nothing, the area's length.
        ASSERT_GE(p.size(), MP_TRAILER_BYTES + 1);
        int32_t count;
        uint64_t addr, n;
        memcpy(&count, p.data() + p.size() - 24, 4);
        memcpy(&addr, p.data() + p.size() - 16, 8);
        memcpy(&n, p.data() + p.size() - 8, 8);
        EXPECT_EQ(count, int32_t(recs.size()));
        EXPECT_EQ(addr, 0u);
        // The length counts the closing zero byte but not the trailer, so an empty batch has n = 1
        // in a 25-byte payload.
        EXPECT_EQ(n, p.size() - 24);
        EXPECT_EQ(p[n - 1], '\0');
        std::vector<BatchObjectRecord> out;
        ASSERT_EQ(decode_exact(p, &out), int32_t(recs.size()));
        ASSERT_EQ(out.size(), recs.size());
        for (size_t i = 0; i < recs.size(); i++) {
            EXPECT_EQ(out[i].key, recs[i].key);
            EXPECT_EQ(out[i].size, recs[i].size);
            EXPECT_EQ(out[i].label, recs[i].label);
        }
    }
}

TEST(MpRecords, MalformedRepliesAreDataErrors) {
    const std::string good = encode({{"/b/key", 7, "lbl"}, {"/b/k2", 3, ""}});
    // Each record takes 16 fixed bytes plus its key and label: 25 for the first, 21 for the
    // second. With the closing zero byte the trailer starts at 47.
    const size_t t = good.size() - 24;  // trailer offset
    struct Case {
        const char* why;
        std::string payload;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a trailer", good.substr(good.size() - 23)});
    cases.push_back({"empty", ""});
    {
        std::string p = good;
        poke<uint64_t>(&p, t + 16, 0);
        cases.push_back({"area without its zero byte (n = 0)", p});
    }
    {
        std::string p = good;
        // The area may end at t at the latest; one byte more would overlap the trailer.
        poke<uint64_t>(&p, t + 16, t + 1);
        cases.push_back({"area longer than the payload", p});
    }
    {
        std::string p = good;
        poke<uint64_t>(&p, t + 16, ~uint64_t(0));
        cases.push_back({"area length that wraps", p});
    }
    {
        std::string p = good;
        poke<int32_t>(&p, t, -1);
        cases.push_back({"negative count", p});
    }
    {
        std::string p = good;
        poke<int32_t>(&p, t, MP_MAX_BATCH_COUNT + 1);
        cases.push_back({"count above the cap", p});
    }
    {
        std::string p = good;
        poke<int32_t>(&p, t, 3);
        cases.push_back({"more records counted than present", p});
    }
    {
        std::string p = good;
        poke<uint32_t>(&p, 0, 1000);
        cases.push_back({"key length past the area", p});
    }
    {
        std::string p = good;
        // In 32 bits, 0xfffffff8 + 16 wraps to 8, which would pass a bounds check that sums before
        // comparing.
        poke<uint32_t>(&p, 0, 0xfffffff8u);
        cases.push_back({"key length that would wrap a 32-bit sum", p});
    }
    {
        std::string p = good;
        // Skips the first record's key length (4), its key "/b/key" (6) and its size (8) to reach
        // the label length at offset 18.
        poke<uint32_t>(&p, 4 + 6 + 8, 1000);
        cases.push_back({"label length past the area", p});
    }
    {
        // The key of the last record runs into the zero byte that closes the area.
        std::string p = encode({{"/b/k", 1, ""}});
        // The record fills bytes 0 to 19 and the zero byte is at 20. A key length of 5 shifts the
        // later fields by one, so the label length is read from 17 to 20 and is still 0.
        // Everything stays inside the area, and only the rule that the zero byte belongs to no
        // record rejects it.
        poke<uint32_t>(&p, 0, 5);
        cases.push_back({"key reaching into the closing zero byte", p});
    }
    for (auto& c : cases) {
        std::vector<BatchObjectRecord> out;
        // Cleared so that EINVAL left by the previous case cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(decode_exact(c.payload, &out), -1) << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
    }
}

TEST(MpRecords, MutatedRepliesNeverReadOutsideThePayload) {
    zktest::LogCapture quiet(zelkor::LOG_LEVEL_FATAL);
    const std::string good = encode({{"/bucket/a", 11, ""}, {"/bucket/bb", -2, "gone"}, {"/bucket/ccc", 0, "x"}});
    // The fixed seed repeats the same mutations on each run, so a failing round can be reproduced.
    std::mt19937_64 rng(20261214);
    int rejected = 0, accepted = 0;
    for (int round = 0; round < 20000; round++) {
        std::string p = good;
        const int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; e++) {
            switch (rng() % 3) {
                case 0:
                    p[rng() % p.size()] = char(rng());
                    break;
                case 1: {  // a length field set to something near the edges
                    // Leaves only the switch. With 3 bytes the modulus below would be zero, and
                    // with fewer it would wrap.
                    if (p.size() < 4) break;
                    static const uint32_t edge[] = {0, 1, 15, 16, 0x7fffffff, 0xffffffff, 0xfffffff0};
                    size_t at = rng() % (p.size() - 3);
                    poke<uint32_t>(&p, at, edge[rng() % 7]);
                    break;
                }
                default:
                    // The new length is below the old one, so this always shortens the payload and
                    // may empty it.
                    p.resize(rng() % p.size());
                    break;
            }
            // Ends the edits, since another would take a remainder by zero.
            if (p.empty()) break;
        }
        std::vector<BatchObjectRecord> out;
        errno = 0;
        int32_t r = decode_exact(p, &out);
        if (r < 0) {
            ASSERT_EQ(errno, EINVAL);
            rejected++;
            continue;
        }
        accepted++;
        ASSERT_EQ(out.size(), size_t(r));
        // Lengths are summed as they would lie on the wire, 16 bytes per record plus strings. The
        // trailer and zero byte make the payload strictly larger, so a bigger sum means bytes were
        // invented or counted twice.
        size_t bytes = 0;
        for (auto& rec : out) bytes += 16 + rec.key.size() + rec.label.size();
        ASSERT_LT(bytes, p.size()) << "records larger than the payload they came from";
    }
    // Both outcomes must occur, or a decoder that refused everything would pass the loop
    // unnoticed.
    EXPECT_GT(rejected, 0);
    EXPECT_GT(accepted, 0);
}

TEST(MpRecords, RequestsNeedEightBytes) {
    std::string req = encode_next_batch_request(2, 100);
    ASSERT_EQ(req.size(), 8u);
    int32_t id = -1, count = -1;
    ASSERT_EQ(decode_next_batch_request(req.data(), req.size(), &id, &count), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(count, 100);
    for (size_t len = 0; len < 8; len++) {
        std::unique_ptr<uint8_t[]> block(new uint8_t[len ? len : 1]);
        memcpy(block.get(), req.data(), len);
        errno = 0;
        EXPECT_EQ(decode_next_batch_request(block.get(), len, &id, &count), -1) << len;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(MpRecords, SocketPathsComeOnlyFromPlainUuids) {
    // The run directory outlives this test, so it is saved here and put back at the end.
    const std::string saved = mp_run_dir();
    EXPECT_EQ(saved, "/var/run/zeb-connector/");
    set_mp_run_dir_for_testing("/tmp/run/");
    std::string path;
    // An empty uuid is accepted and gives "/tmp/run/.sock"; single dots are allowed, even in
    // front.
    for (const char* ok : {"", "abc-DEF_012.x", "4f1c2d3e-aaaa-bbbb-cccc-0123456789ab", ".hidden"}) {
        ASSERT_EQ(mp_socket_path(ok, &path), 0) << ok;
        EXPECT_EQ(path, std::string("/tmp/run/") + ok + ".sock");
    }
    struct Bad {
        std::string uuid;
        const char* why;
    };
    const std::vector<Bad> bad = {
        {"../etc/x", "climbs out of the run directory"},
        {"..", "parent directory"},
        {"a..b", "two dots anywhere"},
        {"a/b", "a slash"},
        {"/abs", "an absolute path"},
        {"a b", "a space"},
        {"a\nb", "a control byte"},
        {std::string("a\0b", 3), "a zero byte"},
        {"caf\xc3\xa9", "a non-ASCII byte"},
        {std::string(120, 'u'), "longer than a Unix-domain address"},
    };
    for (auto& b : bad) {
        // A refused uuid must leave the output as it was, which this marker value makes visible.
        path = "untouched";
        errno = 0;
        EXPECT_EQ(mp_socket_path(b.uuid, &path), -1) << b.why;
        EXPECT_EQ(errno, EINVAL) << b.why;
        EXPECT_EQ(path, "untouched") << b.why;
    }
    // The longest uuid that still fits: path plus its zero byte in 108 bytes.
    const std::string fits(108 - 1 - strlen("/tmp/run/") - strlen(".sock"), 'f');
    // 9 + 93 + 5 is 107 characters, 108 with the zero byte; one more character would need 109.
    EXPECT_EQ(mp_socket_path(fits, &path), 0);
    EXPECT_EQ(mp_socket_path(fits + "f", &path), -1);
    set_mp_run_dir_for_testing(saved);
}

}  // namespace

}  // namespace mp_records_test
