/*
 * Tests HeaderStore, which keeps header lines as text growing from the front of a fixed buffer and
 * a name-sorted index of 8-byte entries growing down from its end. A store is filled through
 * insert, or by copying raw text into buf, setting used and then calling parse. Lookups, ranges
 * and iteration go through the index, so they follow name order without regard to case, while the
 * text keeps the order of insertion. Failures return -1 with errno set, except that a refused
 * duplicate returns -EEXIST. Many tests use an Area, whose guard bytes reveal writes outside the
 * buffer.
 */
#include "runtime/net/http/headers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

namespace headers_test {

using zelkor::ExtStringView;
using zelkor::net::http::HeaderStore;

namespace {

std::string S(ExtStringView v) { return std::string(v.data(), v.size()); }

// An area with guard bytes on both sides, so an overrun shows as a changed guard.
struct Area {
    // The layout is 32 guard bytes, cap bytes for the store, then 32 more guards; with cap 24 the
    // store covers bytes 32 to 55 of 88. bytes must stay declared before hs, because hs is built
    // from a pointer into it, and it must not be resized afterwards.
    explicit Area(size_t cap) : bytes(cap + 64, '#'), hs(bytes.data() + 32, uint16_t(cap)) {}
    // Checks both ends in one pass: i counts in from the front and size - 1 - i from the back.
    bool guards_intact() const {
        for (size_t i = 0; i < 32; i++) {
            if (bytes[i] != '#' || bytes[bytes.size() - 1 - i] != '#') return false;
        }
        return true;
    }
    std::string text() const { return std::string(hs.buf, hs.used); }
    std::vector<char> bytes;
    HeaderStore hs;
};

// Orders the reference multimap as the store orders its index, so "Host" and "host" count as the
// same key.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return zelkor::ascii_casecmp(a, b) < 0; }
};

TEST(HeaderStore, InsertFindAndDuplicates) {
    Area a(512);
    ASSERT_EQ(a.hs.insert("Host", "h:8080"), 0);
    ASSERT_EQ(a.hs.insert("Content-Length", "10"), 0);
    ASSERT_EQ(a.hs.insert("x-zeb-meta", "v"), 0);
    EXPECT_EQ(a.text(), "Host: h:8080\r\nContent-Length: 10\r\nx-zeb-meta: v\r\n");
    EXPECT_EQ(S(a.hs.find("content-length").value()), "10");
    EXPECT_EQ(S(a.hs.find("HOST").key()), "Host");
    EXPECT_EQ(a.hs.find("Range"), a.hs.end());
    EXPECT_TRUE(a.hs.find("Range").value().empty());

    // A refused duplicate changes nothing and leaves errno alone.
    HeaderStore before = a.hs;
    // An arbitrary value that the call must leave in place: the refusal is reported through the
    // return value alone.
    errno = 1234;
    EXPECT_EQ(a.hs.insert("content-length", "20"), -EEXIST);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(a.hs.used, before.used);
    EXPECT_EQ(a.hs.count, before.count);

    // Allowed: the newer entry comes first among equal names.
    ASSERT_EQ(a.hs.insert("content-length", "20", 1), 0);
    EXPECT_EQ(S(a.hs.find("Content-Length").value()), "20");
    // The range is half-open: the two entries sit at positions 0 and 1, so past is at 2.
    auto [first, past] = a.hs.equal_range("CONTENT-LENGTH");
    EXPECT_EQ(past.position() - first.position(), 2);
    // Iteration is in name order.
    std::vector<std::string> names;
    for (auto it = a.hs.begin(); it != a.hs.end(); ++it) names.push_back(S(it.key()));
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "Content-Length", "Host", "x-zeb-meta"}));
    EXPECT_TRUE(a.guards_intact());
}

TEST(HeaderStore, FillLimitsAreExactAndFailuresChangeNothing) {
    // "ab: cd\r\n" is 8 text bytes plus an 8-byte entry.
    Area a(16 + 8);
    ASSERT_EQ(a.hs.insert("ab", "cd"), 0);
    // 8 bytes left: a line of 0-byte name... "x: \r\n" is 5 bytes + 8 entry = 13 > 8.
    errno = 0;
    EXPECT_EQ(a.hs.insert("x", ""), -1);
    EXPECT_EQ(errno, ENOBUFS);

    // Exactly full: used + 8 * count == capacity.
    Area b(8 + 8 + 9 + 8);
    // "ab: cd\r\n" takes 8 + 8 bytes and "abc: de\r\n" takes 9 + 8, which adds up to the 33 bytes
    // of the area.
    ASSERT_EQ(b.hs.insert("ab", "cd"), 0);
    ASSERT_EQ(b.hs.insert("abc", "de"), 0);
    EXPECT_EQ(b.hs.used + 8 * b.hs.count, b.hs.capacity);
    EXPECT_TRUE(b.guards_intact());

    // One byte more than fits fails and leaves text and index byte for byte as they were.
    Area c(8 + 8 + 9 + 8);
    ASSERT_EQ(c.hs.insert("ab", "cd"), 0);
    // Copies guards, text and index together, so a failed insert that wrote anything before its
    // fit check would differ. The line "abc: def\r\n" needs 10 + 8 = 18 bytes where 17 are left.
    std::vector<char> snapshot = c.bytes;
    EXPECT_EQ(c.hs.insert("abc", "def"), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(c.bytes, snapshot);
    EXPECT_EQ(c.hs.used, 8);
    EXPECT_EQ(c.hs.count, 1);

    // Lengths whose 16-bit sum would wrap to a small number must not pass the fit test.
    Area d(64);
    // Name 1, value 65533 and the 4 bytes of ": " and CRLF make 65538, which is 2 in 16 bits and
    // would seem to fit in 64.
    std::string huge(65533, 'v');
    EXPECT_EQ(d.hs.insert("n", huge), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // The same trap through the name: 65535 + 4 = 65539 wraps to 3.
    std::string huge_name(65535, 'n');
    EXPECT_EQ(d.hs.insert(huge_name, ""), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(d.guards_intact());
    EXPECT_EQ(d.hs.used, 0);
}

// The 256-byte area has ample room for these rows, so EINVAL can only come from the bytes
// themselves. Rows with a NUL pass an explicit length, since a plain literal would end at the NUL.
TEST(HeaderStore, RefusesLineBreakingBytes) {
    struct Row {
        std::string name, value, why;
    } rows[] = {
        {"X-A", "v\r\nInjected: 1", "CRLF in value would add a header"},
        {"X-A", "v\nInjected: 1", "bare LF in value"},
        {"X-A", "v\rx", "bare CR in value"},
        {"X-A", std::string("v\0x", 3), "NUL in value"},
        {"X-A\r\nB", "v", "CRLF in name"},
        {std::string("X\0A", 3), "v", "NUL in name"},
        {"", "v", "empty name"},
    };
    // A fresh area per row makes zero used and count mean that the refused call left no partial
    // line.
    for (const Row& r : rows) {
        Area a(256);
        errno = 0;
        EXPECT_EQ(a.hs.insert(r.name, r.value), -1) << r.why;
        EXPECT_EQ(errno, EINVAL) << r.why;
        EXPECT_EQ(a.hs.used, 0) << r.why;
        EXPECT_EQ(a.hs.count, 0) << r.why;
    }
}

// value_append extends the value of the entry that last points at, and the closing CRLF moves
// along: "b: 1\r\n" becomes "b: 123\r\n". This works only while that line is the final one in the
// text.
TEST(HeaderStore, ValueAppend) {
    Area a(256);
    EXPECT_FALSE(a.hs.value_append("x"));  // no entry yet
    ASSERT_EQ(a.hs.insert("b", "1"), 0);
    ASSERT_TRUE(a.hs.value_append("23"));
    EXPECT_EQ(S(a.hs.find("b").value()), "123");
    EXPECT_EQ(a.text(), "b: 123\r\n");
    EXPECT_FALSE(a.hs.value_append("\r\nX: y"));
    EXPECT_EQ(errno, EINVAL);

    // Once another line follows, appending would write into that line: refused.
    ASSERT_EQ(a.hs.insert("a", "z"), 0);
    // last is a position in the sorted index, not in the text: inserting "a" moves "b" from 0 to
    // 1.
    ASSERT_EQ(a.hs.last, 0);  // "a" sorts first
    a.hs.last = 1;            // point at "b", whose line is no longer the final one
    EXPECT_FALSE(a.hs.value_append("4"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(a.text(), "b: 123\r\na: z\r\n");

    // Room for exactly one more byte: 13 text + 16 index.
    Area b(13 + 16);
    // Two 6-byte lines and two index entries take 12 + 16 = 28 of 29 bytes, so the first append
    // fits and the second does not.
    ASSERT_EQ(b.hs.insert("b", "1"), 0);
    ASSERT_EQ(b.hs.insert("a", "z"), 0);
    EXPECT_TRUE(b.hs.value_append("9"));
    EXPECT_FALSE(b.hs.value_append("9"));
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(b.text(), "b: 1\r\na: z9\r\n");
    EXPECT_TRUE(b.guards_intact());
}

TEST(HeaderStore, KvAddSortAndKvAdd) {
    Area a(128);
    const char text[] = "Zed: 1\r\nAlpha: 2\r\n";
    memcpy(a.hs.buf, text, sizeof(text) - 1);
    // The text was copied in by hand, so used must be set to cover it; the index may only take the
    // room beyond it.
    a.hs.used = uint16_t(sizeof(text) - 1);
    // The fields are name offset, name length, value offset and value length, counted from buf.
    // "Zed" is 3 bytes at 0 with its value at 5; its line is 8 bytes long, so "Alpha" starts at 8
    // and its value at 15.
    ASSERT_NE(a.hs.kv_add_sort(HeaderStore::KV{0, 3, 5, 1}.pack()), nullptr);
    ASSERT_NE(a.hs.kv_add_sort(HeaderStore::KV{8, 5, 15, 1}.pack()), nullptr);
    EXPECT_EQ(S(a.hs.name_at(0)), "Alpha");
    EXPECT_EQ(S(a.hs.find("zed").value()), "1");
    // kv_add puts the entry in slot 0 without sorting, so "Zed" now stands ahead of "Alpha". Name
    // order is broken from here on, and the test does no more lookups.
    HeaderStore::KV* raw = a.hs.kv_add(HeaderStore::KV{0, 3, 5, 1}.pack());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw, a.hs.kv(0));
    EXPECT_EQ(a.hs.count, 3);
    // kv_add_sort needs room strictly beyond the new slot.
    Area b(8);
    // One entry would fill these 8 bytes exactly. insert may fill a store to the last byte, but
    // kv_add_sort may not.
    EXPECT_EQ(b.hs.kv_add_sort(0), nullptr);
    EXPECT_EQ(errno, ENOBUFS);
}

// One head and its expected outcome. head is a string_view so that a row can carry a NUL with an
// explicit length; err is compared only when rc is negative.
struct ParseRow {
    std::string_view head;
    int rc;
    int err;
    std::vector<std::pair<std::string, std::string>> want;  // in name order
    const char* why;
};

// The head may end at an empty line, with whatever follows ignored, or right after a complete
// line. Text that stops inside a line fails with EBADMSG, and one malformed line fails the whole
// head even when its neighbours are good.
TEST(HeaderStore, ParseTable) {
    const ParseRow rows[] = {
        {"\r\n", 0, 0, {}, "empty head"},
        {"A: 1\r\nb: 2\r\n\r\nBODY", 0, 0, {{"A", "1"}, {"b", "2"}}, "stops at the empty line"},
        {"A:1\r\n\r\n", 0, 0, {{"A", "1"}}, "no blank after colon"},
        {"A:    \r\n\r\n", 0, 0, {{"A", ""}}, "only blanks"},
        {"A: \t x y \t\r\n\r\n", 0, 0, {{"A", "x y"}}, "blanks and tabs around the value go, inner ones stay"},
        {"A:\tchunked\r\n\r\n", 0, 0, {{"A", "chunked"}}, "a tab before the value goes"},
        {"A: x\ty\r\n\r\n", 0, 0, {{"A", "x\ty"}}, "a tab inside the value stays"},
        {"A: 1\r\nB: 2\r\n", 0, 0, {{"A", "1"}, {"B", "2"}}, "text ends after a whole line"},
        {"A :1\r\n\r\n", -1, EBADMSG, {}, "blank before colon"},
        {"A\t:1\r\n\r\n", -1, EBADMSG, {}, "tab before colon"},
        {"A: 1\r\n B: 2\r\n\r\n", -1, EBADMSG, {}, "folded line"},
        {"A: 1\r\n\tB: 2\r\n\r\n", -1, EBADMSG, {}, "folded line with tab"},
        {"A: 1\rB: 2\r\n\r\n", -1, EBADMSG, {}, "bare CR"},
        {"A: 1\nB: 2\r\n\r\n", -1, EBADMSG, {}, "bare LF"},
        {"A: 1\r\nB: 2\n\r\n", -1, EBADMSG, {}, "bare LF before the empty line"},
        {std::string_view("A: x\0y\r\n\r\n", 10), -1, EBADMSG, {}, "NUL in a value"},
        {"A: x\x01y\r\n\r\n", -1, EBADMSG, {}, "control byte in a value"},
        {"A: x\x7fy\r\n\r\n", -1, EBADMSG, {}, "DEL in a value"},
        {"A\x01: 1\r\n\r\n", -1, EBADMSG, {}, "control byte in a name"},
        {"A(B: 1\r\n\r\n", -1, EBADMSG, {}, "separator in a name"},
        {": 1\r\n\r\n", -1, EBADMSG, {}, "empty name"},
        {"A: 1", -1, EBADMSG, {}, "text ends without CRLF"},
        {"A:   ", -1, EBADMSG, {}, "text ends among blanks"},
        {"c: 3\r\nB: 2\r\na: 1\r\n\r\n", 0, 0, {{"a", "1"}, {"B", "2"}, {"c", "3"}}, "sorted without case"},
        {"A: a:b\r\n\r\n", 0, 0, {{"A", "a:b"}}, "colon inside the value"},
        {"A: 1\r\nnocolon\r\nB: 2\r\n\r\n", -1, EBADMSG, {}, "line without colon fails"},
        {"nocolon\r\n\r\n", -1, EBADMSG, {}, "only line without colon"},
        {"A: 1\r\nnocolon", -1, EBADMSG, {}, "trailing line without colon"},
    };
    for (const ParseRow& r : rows) {
        Area a(256);
        size_t n = r.head.size();
        // parse indexes the text where it lies in buf, so the head is copied there first and used
        // tells parse where it ends.
        memcpy(a.hs.buf, r.head.data(), n);
        a.hs.used = uint16_t(n);
        errno = 0;
        ASSERT_EQ(a.hs.parse(), r.rc) << r.why;
        if (r.rc < 0) {
            EXPECT_EQ(errno, r.err) << r.why;
            continue;
        }
        // Iteration follows the index, so lines received as c, B, a are expected as a, B, c.
        std::vector<std::pair<std::string, std::string>> got;
        for (auto it = a.hs.begin(); it != a.hs.end(); ++it) got.emplace_back(S(it.key()), S(it.value()));
        EXPECT_EQ(got, r.want) << r.why;
        EXPECT_TRUE(a.guards_intact()) << r.why;
    }
}

TEST(HeaderStore, ParseIndexSpace) {
    // Three lines need 24 index bytes beyond the text, strictly.
    const char head[] = "A: 1\r\nB: 2\r\nC: 3\r\n\r\n";
    size_t n = sizeof(head) - 1;
    // The head is 20 bytes and its three entries need 24, so capacities 20 to 45 are tried and
    // only 45 succeeds. At 44 the index would touch the text, which parse refuses with ENOBUFS.
    for (size_t cap = n; cap <= n + 25; cap++) {
        Area a(cap);
        memcpy(a.hs.buf, head, n);
        a.hs.used = uint16_t(n);
        int rc = a.hs.parse();
        if (cap > n + 24) {
            EXPECT_EQ(rc, 0) << cap;
            EXPECT_EQ(a.hs.count, 3);
        } else {
            EXPECT_EQ(rc, -1) << cap;
            EXPECT_EQ(errno, ENOBUFS);
        }
        EXPECT_TRUE(a.guards_intact());
    }
}

TEST(HeaderStore, RandomisedAgainstMultimap) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    const char* names[] = {"Host", "host", "Content-Length", "x-zeb-a", "X-ZEB-A", "x-zeb-b", "A", "a", "Zz", "Etag"};
    for (int round = 0; round < 200; round++) {
        Area a(2048);
        std::multimap<std::string, std::string, CaseLess> ref;
        int ops = int(rng() % 60);
        for (int i = 0; i < ops; i++) {
            // The 10 must match the length of names. Several names differ only in case, so
            // duplicates also arise across spellings.
            std::string name = names[rng() % 10];
            std::string value(rng() % 12, 'a' + char(rng() % 26));
            int dup = int(rng() % 2);
            bool present = ref.count(name) != 0;
            int rc = a.hs.insert(name, value, dup);
            // An insert ends in one of three ways: a refused duplicate, a stored entry that the
            // reference copies, or no room, in which case the reference stays as it was.
            if (!dup && present) {
                ASSERT_EQ(rc, -EEXIST);
            } else if (rc == 0) {
                // The newest entry of a name comes first: keep the reference in that order too.
                ref.insert(ref.lower_bound(name), {name, value});
            } else {
                ASSERT_EQ(errno, ENOBUFS);
            }
            // The rule that keeps text and index apart: together they may fill the buffer but not
            // overlap.
            ASSERT_LE(a.hs.used + 8 * a.hs.count, a.hs.capacity);
        }
        ASSERT_EQ(a.hs.count, ref.size());
        size_t i = 0;
        for (auto& [k, v] : ref) {
            EXPECT_EQ(zelkor::ascii_casecmp(a.hs.name_at(uint16_t(i)), k), 0);
            i++;
        }
        for (const char* name : names) {
            auto [f, p] = a.hs.equal_range(name);
            auto [rf, rp] = ref.equal_range(name);
            ASSERT_EQ(size_t(p.position() - f.position()), size_t(std::distance(rf, rp)));
            if (rf != rp) {
                // The reference puts the newest entry first among equals, so its first match is
                // the value find must return.
                EXPECT_EQ(S(a.hs.find(name).value()), rf->second);
            }
        }
        // The text parses back to the same multiset of lines.
        std::string text = a.text() + "\r\n";
        // The extra byte is needed because parse wants room strictly beyond the index; text plus 8
        // bytes per entry alone would fail with ENOBUFS.
        Area b(text.size() + 8 * a.hs.count + 1);
        memcpy(b.hs.buf, text.data(), text.size());
        b.hs.used = uint16_t(text.size());
        ASSERT_EQ(b.hs.parse(), 0);
        // Compared as multisets, so the order parse gives to equal names does not matter here. The
        // pairs are case-sensitive, so the spelling of names must survive.
        std::multiset<std::pair<std::string, std::string>> x, y;
        for (auto it = a.hs.begin(); it != a.hs.end(); ++it) x.emplace(S(it.key()), S(it.value()));
        for (auto it = b.hs.begin(); it != b.hs.end(); ++it) y.emplace(S(it.key()), S(it.value()));
        EXPECT_EQ(x, y);
    }
}

TEST(HeaderStore, ParsedOrderMatchesAsciiCasecmp) {
    // Names made of the bytes around the letter ranges and above 0x7F, of every length around
    // the 8-byte steps of the comparison. A received head holds token names only, so those go
    // through parse (which sorts); the other bytes reach a store through insert (which bisects).
    const char tokens[] = {'A', 'Z', 'a', 'z', '^', '_', '`', '|', '~', '-', '0'};
    // '@', '[', '`' and '{' border the letter ranges. 0xC1, 0xDA and 0xFA are 'A', 'Z' and 'z'
    // with the top bit set, so case folding that ignored that bit would confuse them with letters.
    const char any[] = {'A', 'Z', 'a', 'z', '@', '[', '`', '{', '-', '0', char(0x80), char(0xC1), char(0xDA),
                        char(0xFA), char(0xFF)};
    std::mt19937 rng(42);
    for (int round = 0; round < 600; round++) {
        bool parsed = round % 2 == 0;
        const char* alphabet = parsed ? tokens : any;
        size_t letters = parsed ? sizeof(tokens) : sizeof(any);
        std::string head;
        std::vector<std::string> names;
        int n = 1 + int(rng() % 40);
        for (int i = 0; i < n; i++) {
            // Lengths 1 to 20 cover names shorter than one 8-byte step, whole steps, and one or
            // two steps with a tail.
            std::string name(1 + rng() % 20, 'x');
            for (char& c : name) c = alphabet[rng() % letters];
            names.push_back(name);
            head += name + ": v" + std::to_string(i) + "\r\n";
        }
        head += "\r\n";
        Area a(head.size() + 8 * size_t(n) + 1);
        if (parsed) {
            memcpy(a.hs.buf, head.data(), head.size());
            a.hs.used = uint16_t(head.size());
            ASSERT_EQ(a.hs.parse(), 0);
        } else {
            // Random names can repeat, so duplicates are allowed; without the final 1 a repeat
            // would return -EEXIST.
            for (int i = 0; i < n; i++) ASSERT_EQ(a.hs.insert(names[size_t(i)], "v" + std::to_string(i), 1), 0);
        }
        // Neighbours may compare equal, since names can repeat apart from case; a positive result
        // would mean the index is out of order.
        for (uint16_t i = 1; i < a.hs.count; i++) {
            ASSERT_LE(zelkor::ascii_casecmp(a.hs.name_at(uint16_t(i - 1)), a.hs.name_at(i)), 0) << round;
        }
        for (const std::string& name : names) {
            auto it = a.hs.find(name);
            ASSERT_NE(it, a.hs.end());
            EXPECT_EQ(zelkor::ascii_casecmp(it.key(), name), 0);
            auto [f, p] = a.hs.equal_range(name);
            size_t want = 0;
            // Counts the matches by comparing every name, without using any order, so a wrong
            // bound in equal_range cannot hide.
            for (const std::string& other : names) want += zelkor::ascii_casecmp(other, name) == 0;
            EXPECT_EQ(size_t(p.position() - f.position()), want);
        }
    }
}

TEST(HeaderStore, ResetHost) {
    // The block lies behind a 10-byte start line in a message buffer, index at the end.
    std::vector<char> msg(300, '#');
    // The store covers bytes 10 to 289 of msg, which leaves room in front for the block to start
    // earlier.
    HeaderStore hs(msg.data() + 10, 280);  // bytes 290..299 stay guards
    ASSERT_EQ(hs.insert("Host", "h"), 0);
    ASSERT_EQ(hs.insert("X-A", "1"), 0);
    ASSERT_EQ(hs.insert("Content-Length", "5"), 0);
    char* index_end = hs.buf + hs.capacity;

    // The first argument shifts the start of the block: it moves from 10 to 15 and capacity drops
    // by 5, so the index end stays put. The value grows from 1 to 16 bytes, so the lines after
    // Host move 15 bytes further from buf and their index offsets must follow.
    ASSERT_EQ(hs.reset_host(5, "longer-host:8080"), 0);
    EXPECT_EQ(hs.buf, msg.data() + 15);
    EXPECT_EQ(hs.buf + hs.capacity, index_end);
    EXPECT_EQ(std::string(hs.buf, hs.used), "Host: longer-host:8080\r\nX-A: 1\r\nContent-Length: 5\r\n");
    EXPECT_EQ(S(hs.find("host").value()), "longer-host:8080");
    EXPECT_EQ(S(hs.find("x-a").value()), "1");
    EXPECT_EQ(S(hs.find("content-length").value()), "5");

    ASSERT_EQ(hs.reset_host(-12, "s"), 0);
    EXPECT_EQ(hs.buf, msg.data() + 3);
    EXPECT_EQ(std::string(hs.buf, hs.used), "Host: s\r\nX-A: 1\r\nContent-Length: 5\r\n");
    EXPECT_EQ(S(hs.find("Content-Length").value()), "5");
    EXPECT_EQ(msg[290], '#');

    // The new host value is held to the same rule as insert: a line break would add a header, so
    // it is refused.
    EXPECT_EQ(hs.reset_host(0, "a\r\nInjected: 1"), -1);
    EXPECT_EQ(errno, EINVAL);

    // No room: nothing changes.
    std::string before(hs.buf, hs.used);
    // 300 bytes of host exceed the whole capacity, so the call must fail before it moves any text.
    EXPECT_EQ(hs.reset_host(0, std::string(300, 'h')), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(std::string(hs.buf, hs.used), before);

    // Not a request block.
    Area a(128);
    // With no Host entry there is no value to replace, which gives EINVAL rather than ENOBUFS.
    ASSERT_EQ(a.hs.insert("X", "1"), 0);
    EXPECT_EQ(a.hs.reset_host(0, "h"), -1);
    EXPECT_EQ(errno, EINVAL);
}

// An end of -1 means open-ended, and a start of -1 means that end holds a suffix length:
// "bytes=-500" gives -1 and 500. A missing or unreadable range gives 0 and -1, the whole content.
// The "bytes=" prefix may be absent, and a start too large for 64 bits becomes INT64_MAX.
TEST(HeaderStore, Range) {
    struct Row {
        const char* value;  // null: no Range header
        int64_t start, end;
    } rows[] = {
        {nullptr, 0, -1},          {"bytes=0-99", 0, 99},   {"bytes=100-", 100, -1},
        {"bytes=-500", -1, 500},   {"0-9", 0, 9},           {"bytes=x-", 0, -1},
        {"bytes=99999999999999999999999-", INT64_MAX, -1},  {"bytes", 0, -1},
    };
    for (const Row& r : rows) {
        Area a(256);
        if (r.value) {
            ASSERT_EQ(a.hs.insert("Range", r.value), 0);
        }
        auto [s, e] = a.hs.range();
        EXPECT_EQ(s, r.start) << (r.value ? r.value : "none");
        EXPECT_EQ(e, r.end) << (r.value ? r.value : "none");
    }
}

}  // namespace

}  // namespace headers_test
