/*
 * Checks iovector_view and iovector from the runtime library against simple models. The view tests
 * build random scatter lists, flatten them into a std::string, run one operation on a fresh copy
 * of the entries and compare both what came out and what stayed behind with substrings of that
 * string. Named cases then pin exact pointers, lengths and return values for small inputs. The
 * iovector tests plug in a fake allocator that limits buffer sizes, fails on demand and records
 * requests and releases, so that slot use, errno, log lines and buffer ownership can be checked.
 */
#include "runtime/common/iovector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/ylog.h"
#include "tests/support/log_capture.h"

namespace iovector_test {

using zelkor::IOAllocator;
using zelkor::iovector;
using zelkor::iovector_view;

namespace {

// ---- a byte-array reference model for views ----

std::string content(const iovector_view& v) {
    // Joins the bytes in entry order, so two views compare equal when they hold the same bytes,
    // however these are split into entries.
    std::string s;
    for (int i = 0; i < v.iovcnt; i++) s.append(static_cast<const char*>(v.iov[i].iov_base), v.iov[i].iov_len);
    return s;
}

// A random entry array over one backing buffer of random bytes. Entries may be empty, and are
// laid out in a shuffled order over the buffer so that adjacent entries are not adjacent memory.
struct RandomView {
    // The entries hold raw pointers into this buffer. A plain copy of the struct therefore still
    // points at the bytes of the source object until its entries are re-pointed.
    std::vector<char> backing;
    std::vector<struct iovec> entries;

    RandomView(std::mt19937& rng, int max_entries, size_t max_len) {
        int n = int(rng() % (max_entries + 1));
        std::vector<size_t> lens(n);
        size_t total = 0;
        for (auto& l : lens) {
            // About a quarter of the entries are empty; the others hold 1 to max_len bytes.
            l = (rng() % 4 == 0) ? 0 : 1 + rng() % max_len;
            total += l;
        }
        // The extra byte keeps the buffer non-empty, so entries have a real address even when
        // every length is 0.
        backing.resize(total + 1);
        for (auto& b : backing) b = char(rng());
        // Place the entries in reverse order over the buffer.
        size_t pos = total;
        // The position moves down from the end. Lengths 3, 0, 2 give a total of 5 and entries at
        // offsets 2, 2 and 0, so the first entry lies last in memory.
        for (size_t l : lens) {
            pos -= l;
            entries.push_back({backing.data() + pos, l});
        }
    }
    // The view refers to the entries themselves, not to a copy. Tests of operations that shorten
    // or consume entries copy the array first, so the model stays whole for the next count.
    iovector_view view() { return {entries.data(), int(entries.size())}; }
};

// Counts worth trying on a view: 0, 1, every entry boundary and its neighbours, the total and
// beyond, and a few random ones.
std::vector<uint64_t> counts_for(const iovector_view& v, std::mt19937& rng) {
    // For entries of 4 and 6 bytes this gives 0, 1, then 4, 3, 5, then 10, 9, 11, then 110 and
    // three random values below 10. Empty entries only add duplicates.
    std::vector<uint64_t> c = {0, 1};
    uint64_t acc = 0;
    for (int i = 0; i < v.iovcnt; i++) {
        acc += v.iov[i].iov_len;
        c.push_back(acc);
        // Without the guard, a leading empty entry would wrap 0 - 1 to the largest uint64_t, and
        // callers size strings by these counts.
        if (acc) c.push_back(acc - 1);
        c.push_back(acc + 1);
    }
    c.push_back(acc + 100);
    // An empty view has a total of 0, which must not reach the modulo.
    for (int i = 0; i < 3; i++) c.push_back(acc ? rng() % acc : 0);
    return c;
}

// Non-empty entries that cover the first (last) n bytes.
int slots_front(const iovector_view& v, uint64_t n) {
    // This is the number of output slots an extraction needs. With lengths 4, 0, 6 and n = 5, the
    // first entry leaves n = 1, the empty one is skipped and the last one brings n to 0, so the
    // result is 2. The min stops n from wrapping, and an n beyond the total counts every non-empty
    // entry.
    int k = 0;
    for (int i = 0; i < v.iovcnt && n > 0; i++) {
        if (!v.iov[i].iov_len) continue;
        k++;
        n -= std::min<uint64_t>(n, v.iov[i].iov_len);
    }
    return k;
}
int slots_back(const iovector_view& v, uint64_t n) {
    // The same count from the other end: with lengths 4, 0, 6 and n = 5 the last entry is enough,
    // so the result is 1.
    int k = 0;
    for (int i = v.iovcnt - 1; i >= 0 && n > 0; i--) {
        if (!v.iov[i].iov_len) continue;
        k++;
        n -= std::min<uint64_t>(n, v.iov[i].iov_len);
    }
    return k;
}

// Compares addresses and lengths, not bytes. It is stricter than comparing content() and shows
// that an operation left the entry array itself alone.
bool same_entries(const std::vector<struct iovec>& a, const std::vector<struct iovec>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].iov_base != b[i].iov_base || a[i].iov_len != b[i].iov_len) return false;
    }
    return true;
}

// Each model test seeds its own generator with a constant, so a failing round named in the trace
// comes up again on the next run.
constexpr int ROUNDS = 300;

TEST(IovectorViewModel, SumShrinkAndExtract) {
    std::mt19937 rng(1);
    for (int round = 0; round < ROUNDS; round++) {
        RandomView rv(rng, 8, 20);
        const std::string all = content(rv.view());
        ASSERT_EQ(rv.view().sum(), all.size());
        for (uint64_t n : counts_for(rv.view(), rng)) {
            SCOPED_TRACE(testing::Message() << "round " << round << " n " << n << " total " << all.size());
            // Asking for more than the view holds is not an error for the extract calls: they take
            // what is there and return that amount.
            const uint64_t held = std::min<uint64_t>(n, all.size());
            {
                // Each block starts from its own copy of the entries, because the calls move the
                // view and may shorten entries in place.
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                EXPECT_EQ(v.extract_front(n), held);
                EXPECT_EQ(content(v), all.substr(held));
                EXPECT_EQ(v.sum(), all.size() - held);
            }
            {
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                EXPECT_EQ(v.extract_back(n), held);
                EXPECT_EQ(content(v), all.substr(0, all.size() - held));
            }
            {
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                std::string buf(n, '#');
                EXPECT_EQ(v.extract_front_copy(n, buf.data()), held);
                EXPECT_EQ(buf.substr(0, held), all.substr(0, held));
                EXPECT_EQ(buf.substr(held), std::string(n - held, '#')) << "wrote past the bytes held";
                EXPECT_EQ(content(v), all.substr(held));
            }
            {
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                // The copy is aligned to the end of the n bytes. With n = 10 and 6 bytes held,
                // offsets 4 to 9 are written and offsets 0 to 3 keep their filler.
                std::string buf(n, '#');
                EXPECT_EQ(v.extract_back_copy(n, buf.data()), held);
                EXPECT_EQ(buf.substr(n - held), all.substr(all.size() - held)) << "bytes end at the n-th byte";
                EXPECT_EQ(buf.substr(0, n - held), std::string(n - held, '#'));
                EXPECT_EQ(content(v), all.substr(0, all.size() - held));
            }
            {
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                // shrink_to cuts in the middle of an entry if it must, so the view afterwards
                // holds exactly n bytes. If the view is too short, it returns the total instead of
                // n, which is how a caller notices.
                uint64_t r = v.shrink_to(n);
                if (n <= all.size()) {
                    EXPECT_EQ(r, n);
                    EXPECT_EQ(content(v), all.substr(0, n));
                    // With n = 0 no entry is left, so there is no last entry to index.
                    if (n > 0) {
                        // The view ends with the entry that reaches n.
                        uint64_t before_last = v.sum() - v.iov[v.iovcnt - 1].iov_len;
                        EXPECT_LT(before_last, n);
                    } else {
                        EXPECT_EQ(v.iovcnt, 0);
                    }
                } else {
                    EXPECT_EQ(r, all.size());
                    EXPECT_TRUE(same_entries(e, rv.entries)) << "too short: unchanged";
                    EXPECT_EQ(v.iovcnt, int(e.size()));
                }
            }
            {
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                // shrink_entries keeps or drops whole entries and returns how far the kept ones
                // overshoot n. Entries of 4 and 6 bytes with n = 5 both stay, and the result is 10
                // - 5 = 5.
                uint64_t r = v.shrink_entries(n);
                if (n == 0) {
                    EXPECT_EQ(v.iovcnt, 0);
                    // For 0 the result is the length of the first entry although no entry is kept,
                    // so the rule that the sum equals n plus the result need not hold here.
                    EXPECT_EQ(r, rv.entries.empty() ? 0 : rv.entries[0].iov_len);
                } else if (n <= all.size()) {
                    EXPECT_EQ(v.sum(), n + r) << "the excess over n";
                    EXPECT_EQ(content(v), all.substr(0, n + r));
                    EXPECT_LT(v.sum() - v.iov[v.iovcnt - 1].iov_len, n) << "no more entries than needed";
                    EXPECT_TRUE(same_entries(std::vector<struct iovec>(e.begin(), e.begin() + v.iovcnt),
                                             std::vector<struct iovec>(rv.entries.begin(),
                                                                       rv.entries.begin() + v.iovcnt)))
                        << "entries are not shortened";
                } else {
                    // An exact fit returns 0 as well, so the result alone does not tell a view
                    // that is too short from one that fits.
                    EXPECT_EQ(r, 0u);
                    EXPECT_EQ(v.iovcnt, int(e.size()));
                }
            }
        }
    }
}

TEST(IovectorViewModel, ExtractFrontView) {
    std::mt19937 rng(2);
    for (int round = 0; round < ROUNDS; round++) {
        RandomView rv(rng, 8, 20);
        const std::string all = content(rv.view());
        for (uint64_t n : counts_for(rv.view(), rng)) {
            int need = slots_front(rv.view(), n);
            // Tries from two slots too few up to one to spare, without going below zero. A need of
            // 3 gives capacities 1, 2, 3 and 4.
            for (int cap = std::max(0, need - 2); cap <= need + 1; cap++) {
                SCOPED_TRACE(testing::Message() << "round " << round << " n " << n << " need " << need << " cap " << cap);
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                // One slot more than the view is told about, so that the output has a real address
                // even with a capacity of 0.
                std::vector<struct iovec> slots(cap + 1);
                iovector_view out(slots.data(), cap);
                int64_t r = v.extract_front_view(n, &out);
                if (cap >= need) {
                    EXPECT_EQ(r, int64_t(std::min<uint64_t>(n, all.size())));
                    EXPECT_EQ(out.iov, slots.data());
                    EXPECT_EQ(out.iovcnt, need);
                    EXPECT_EQ(content(out), all.substr(0, size_t(r)));
                    EXPECT_EQ(content(v), all.substr(size_t(r)));
                } else {
                    // Running out of slots is a partial move, not a rollback. Entries of 4 and 6
                    // bytes with n = 10 and one slot leave 4 bytes in the output and 6 in the
                    // source. The -1 does not say how much moved; the output view does.
                    EXPECT_EQ(r, -1);
                    EXPECT_EQ(out.iovcnt, cap) << "the entries moved so far are in the output";
                    EXPECT_EQ(content(out) + content(v), all) << "no byte lost";
                }
            }
        }
    }
}

TEST(IovectorViewModel, ExtractBackViewIsAllOrNothing) {
    std::mt19937 rng(3);
    for (int round = 0; round < ROUNDS; round++) {
        RandomView rv(rng, 8, 20);
        const std::string all = content(rv.view());
        for (uint64_t n : counts_for(rv.view(), rng)) {
            int need = slots_back(rv.view(), n);
            for (int cap = std::max(0, need - 2); cap <= need + 1; cap++) {
                SCOPED_TRACE(testing::Message() << "round " << round << " n " << n << " need " << need << " cap " << cap);
                auto e = rv.entries;
                iovector_view v(e.data(), int(e.size()));
                std::vector<struct iovec> slots(cap + 1);
                iovector_view out(slots.data(), cap);
                int64_t r = v.extract_back_view(n, &out);
                if (cap >= need) {
                    uint64_t held = std::min<uint64_t>(n, all.size());
                    EXPECT_EQ(r, int64_t(held));
                    // The output's start moves forward past the unused slots: with 4 slots and 3
                    // needed it begins at slot 1. A caller must read through out.iov, not from the
                    // start of its own array.
                    EXPECT_EQ(out.iov, slots.data() + cap - need) << "filled from the end of the slots";
                    EXPECT_EQ(out.iovcnt, need);
                    EXPECT_EQ(content(out), all.substr(all.size() - held));
                    EXPECT_EQ(content(v), all.substr(0, all.size() - held));
                } else {
                    // Unlike the front extraction, a lack of slots here must leave both views and
                    // the entry array as they were, so the caller can retry with more slots.
                    EXPECT_EQ(r, -1);
                    EXPECT_EQ(out.iov, slots.data()) << "output handed back as it came";
                    EXPECT_EQ(out.iovcnt, cap);
                    EXPECT_EQ(v.iov, e.data()) << "source untouched";
                    EXPECT_EQ(v.iovcnt, int(e.size()));
                    EXPECT_TRUE(same_entries(e, rv.entries));
                    EXPECT_EQ(content(v), all);
                }
            }
        }
    }
}

TEST(IovectorViewModel, Slice) {
    std::mt19937 rng(4);
    for (int round = 0; round < ROUNDS; round++) {
        RandomView rv(rng, 8, 20);
        const std::string all = content(rv.view());
        // Drawn once per round, because each call takes new random values; the same list serves as
        // offsets and as a source of counts.
        auto counts = counts_for(rv.view(), rng);
        for (uint64_t offset : counts) {
            // A round holds at most 8 * 20 = 160 bytes, so 1000 always reaches past the end.
            for (uint64_t count : {uint64_t(0), uint64_t(1), uint64_t(7), counts[rng() % counts.size()], uint64_t(1000)}) {
                // substr throws for an offset past the end, so that case is mapped to an empty
                // result. It also clamps a count that is too large.
                const std::string want = offset < all.size() ? all.substr(offset, count) : std::string();
                // A view has at most 8 entries, so 9 slots can never fill up and that capacity
                // must yield the full result. The smaller ones exercise the early stop.
                for (int cap : {1, 2, 3, 9}) {
                    SCOPED_TRACE(testing::Message()
                                 << "round " << round << " offset " << offset << " count " << count << " cap " << cap);
                    auto e = rv.entries;
                    iovector_view v(e.data(), int(e.size()));
                    std::vector<struct iovec> slots(cap);
                    iovector_view out(slots.data(), cap);
                    int64_t r = v.slice(count, offset, &out);
                    // Must stop the test on failure, since r is converted to size_t below and -1
                    // would become a huge length.
                    ASSERT_GE(r, 0);
                    EXPECT_TRUE(same_entries(e, rv.entries)) << "the source is not consumed";
                    EXPECT_EQ(content(out), want.substr(0, size_t(r)));
                    // A short result is only allowed when every slot is used. Otherwise the slice
                    // must reach the wanted size.
                    if (out.iovcnt < cap) EXPECT_EQ(uint64_t(r), want.size()) << "stopped early with free slots";
                    else EXPECT_LE(uint64_t(r), want.size());
                    // Empty source entries must not take up output slots.
                    for (int i = 0; i < out.iovcnt; i++) EXPECT_GT(out.iov[i].iov_len, 0u);
                }
            }
        }
    }
}

TEST(IovectorViewModel, MemcpyToFromAndBetweenViews) {
    std::mt19937 rng(5);
    for (int round = 0; round < ROUNDS; round++) {
        RandomView dst(rng, 6, 16), src(rng, 6, 16);
        const std::string dst_all = content(dst.view()), src_all = content(src.view());
        for (uint64_t n : counts_for(dst.view(), rng)) {
            SCOPED_TRACE(testing::Message() << "round " << round << " n " << n);
            {
                // The spare byte is a guard. Since k is at most n, buf[k] exists even for n = 0
                // and must stay untouched.
                std::string buf(n + 1, '#');
                uint64_t k = std::min<uint64_t>(n, dst_all.size());
                EXPECT_EQ(dst.view().memcpy_to(buf.data(), n), k);
                EXPECT_EQ(buf.substr(0, k), dst_all.substr(0, k));
                EXPECT_EQ(buf[k], '#');
            }
            {
                RandomView d2 = dst;  // copies the bytes; re-point the entries at the copy
                // Without this step the writes would land in the buffer of dst, and later counts
                // in the round would be compared with a dst_all that is no longer true.
                for (auto& io : d2.entries)
                    io.iov_base = d2.backing.data() + (static_cast<char*>(io.iov_base) - dst.backing.data());
                std::string in(n, 'z');
                for (auto& c : in) c = char(rng());
                uint64_t k = std::min<uint64_t>(n, dst_all.size());
                EXPECT_EQ(d2.view().memcpy_from(in.data(), n), k);
                EXPECT_EQ(content(d2.view()), in.substr(0, k) + dst_all.substr(k));
            }
            {
                RandomView d2 = dst;
                for (auto& io : d2.entries)
                    io.iov_base = d2.backing.data() + (static_cast<char*>(io.iov_base) - dst.backing.data());
                auto se = src.entries;
                iovector_view sv(se.data(), int(se.size()));
                auto de = d2.entries;  // consumed in place; d2.entries keeps the whole destination
                iovector_view dv(de.data(), int(de.size()));
                // Three limits apply: the count asked for, the room in the destination and the
                // bytes in the source.
                uint64_t k = std::min<uint64_t>({n, dst_all.size(), src_all.size()});
                EXPECT_EQ(dv.memcpy_from_view(&sv, n), k);
                EXPECT_EQ(content(d2.view()), src_all.substr(0, k) + dst_all.substr(k));
                EXPECT_EQ(content(dv), dst_all.substr(k)) << "destination consumed";
                EXPECT_EQ(content(sv), src_all.substr(k)) << "source consumed";
            }
        }
    }
}

// ---- named cases ----

TEST(IovectorView, SumOfEmptyAndNegativeCount) {
    // The entry has a length but no memory, so a sum other than 0 shows that the code looked at an
    // entry the count excludes. A negative count must act like an empty view.
    struct iovec e = {nullptr, 5};
    EXPECT_EQ(iovector_view(&e, 0).sum(), 0u);
    EXPECT_EQ(iovector_view(&e, -3).sum(), 0u);
    iovector_view v(&e, -3);
    EXPECT_EQ(v.extract_front(2), 0u);
    EXPECT_EQ(v.extract_back(2), 0u);
}

TEST(IovectorView, ShrinkToBeyondTotalChangesNothing) {
    char a[4], b[6];
    struct iovec e[2] = {{a, 4}, {b, 6}};
    iovector_view v(e, 2);
    EXPECT_EQ(v.shrink_to(11), 10u);
    EXPECT_EQ(v.iovcnt, 2);
    EXPECT_EQ(e[1].iov_len, 6u);
    // 5 bytes are the 4 of the first entry plus 1 of the second, so both entries stay and the
    // caller's own array is edited.
    EXPECT_EQ(v.shrink_to(5), 5u);
    EXPECT_EQ(v.iovcnt, 2);
    EXPECT_EQ(e[1].iov_len, 1u);
}

TEST(IovectorView, ExtractFrontExactEntryAndOneByteLess) {
    char a[4], b[6];
    struct iovec e[2] = {{a, 4}, {b, 6}};
    iovector_view v(e, 2);
    // Taking exactly one entry must step past it rather than leave an empty entry at the front.
    EXPECT_EQ(v.extract_front(4), 4u);
    EXPECT_EQ(v.iov, e + 1) << "the whole entry is removed";
    EXPECT_EQ(v.iovcnt, 1);
    // 5 of the 6 bytes leave one, so the entry stays with its base moved forward.
    EXPECT_EQ(v.extract_front(5), 5u);
    EXPECT_EQ(v.iovcnt, 1);
    EXPECT_EQ(v.iov->iov_base, b + 5);
    EXPECT_EQ(v.iov->iov_len, 1u);
}

TEST(IovectorView, ExtractBackCopyShortViewFillsTheEnd) {
    char a[] = "abc", b[] = "def";
    // The lengths leave out the terminating zeros of both arrays.
    struct iovec e[2] = {{a, 3}, {b, 3}};
    iovector_view v(e, 2);
    char buf[10];
    memset(buf, '.', sizeof(buf));
    EXPECT_EQ(v.extract_back_copy(10, buf), 6u);
    EXPECT_EQ(std::string(buf, 10), "....abcdef");
    EXPECT_EQ(v.iovcnt, 0);
}

TEST(IovectorView, SliceAcrossEntries) {
    char a[10], b[10], c[10];
    struct iovec e[3] = {{a, 10}, {b, 10}, {c, 10}};
    iovector_view v(e, 3);
    struct iovec slots[4];
    iovector_view out(slots, 4);
    // Offset 15 skips all of a and 5 bytes of b. The 10 bytes are then the last 5 of b and the
    // first 5 of c.
    EXPECT_EQ(v.slice(10, 15, &out), 10);
    ASSERT_EQ(out.iovcnt, 2);
    EXPECT_EQ(slots[0].iov_base, b + 5);
    EXPECT_EQ(slots[0].iov_len, 5u);
    EXPECT_EQ(slots[1].iov_base, c);
    EXPECT_EQ(slots[1].iov_len, 5u);
}

TEST(IovectorView, OutputViewMissingOrWithoutSlots) {
    char a[10];
    struct iovec e[1] = {{a, 10}};
    iovector_view v(e, 1);
    struct iovec slot;
    iovector_view none(&slot, 0);
    EXPECT_EQ(v.slice(5, 0, nullptr), -1);
    EXPECT_EQ(v.slice(5, 0, &none), -1);
    EXPECT_EQ(v.extract_front_view(5, nullptr), -1);
    EXPECT_EQ(v.extract_back_view(5, nullptr), -1);
    EXPECT_EQ(v.extract_back_view(5, &none), -1);
    // Checked before the next call, because a front extraction that fails may already have moved
    // entries, while the calls above must not consume anything.
    EXPECT_EQ(v.sum(), 10u);
    EXPECT_EQ(v.extract_front_view(5, &none), -1);
    EXPECT_EQ(v.sum(), 10u) << "nothing was moved: no slot to move it to";
}

// ---- iovectors ----

// An allocator that hands out at most `chunk` bytes per buffer, can fail after a number of
// buffers, and records what it was asked and what it released.
struct FakeAllocator {
    int chunk = INT_MAX;
    int succeed = INT_MAX;  // allocations that succeed before it fails
    bool no_buffer = false; // report success without a buffer
    // Filled before the failure check, so refused requests can be inspected too.
    std::vector<IOAllocator::Range> asked;
    // Only real buffers, in allocation order. Comparing it with released shows both leaks and a
    // wrong release order.
    std::vector<void*> given;
    std::vector<void*> released;

    // Returns the size of the buffer, or 0 for failure. It ignores the minimum of the range and
    // gives the smaller of the maximum and chunk.
    static int allocate(void* ctx, IOAllocator::Range r, void** buf) {
        auto* self = static_cast<FakeAllocator*>(ctx);
        self->asked.push_back(r);
        if (self->succeed-- <= 0) return 0;
        int n = std::min(r.max, self->chunk);
        *buf = self->no_buffer ? nullptr : malloc(size_t(n));
        if (*buf) self->given.push_back(*buf);
        return n;
    }
    static int deallocate(void* ctx, void* buf) {
        auto* self = static_cast<FakeAllocator*>(ctx);
        self->released.push_back(buf);
        free(buf);
        return 0;
    }
    // The result carries a pointer to this object, so the object must stay in place and outlive
    // each iovector that uses it. The tests declare it first, so it is destroyed last.
    IOAllocator allocator() { return {{this, &allocate}, {this, &deallocate}}; }
};

TEST(Iovector, PushBackDefaultAllocatorGivesOneBuffer) {
    // The arguments are the capacity and the number of slots reserved in front, so begin and end
    // both start at 2 and the first pushed buffer lands in slot 2.
    zelkor::iovector_fixed<8, 2> v(IOAllocator::standard());
    EXPECT_EQ(v.capacity, 8);
    EXPECT_EQ(v.begin, 2);
    EXPECT_EQ(v.end, 2);
    EXPECT_EQ(v.push_back_more(100000), 100000u);
    EXPECT_EQ(v.end, 3);
    EXPECT_EQ(v.nbases, 1);
    memset(v.iovs()[2].iov_base, 1, 100000);  // the sanitizer build checks the size
    EXPECT_EQ(v.view().sum(), 100000u);
    EXPECT_EQ(v.push_back_more(0), 0u);
    v.clear();
    EXPECT_EQ(v.nbases, 0);
    EXPECT_EQ(v.end, v.begin);
    EXPECT_EQ(v.push_back_more(10), 10u);  // left for the destructor to release
}

TEST(Iovector, PushBackInChunksAsksForWhatIsMissing) {
    FakeAllocator fa;
    fa.chunk = 100;
    zelkor::iovector_fixed<8, 0> v(fa.allocator());
    EXPECT_EQ(v.push_back_more(350), 350u);
    ASSERT_EQ(v.end - v.begin, 4);
    const size_t lens[] = {100, 100, 100, 50};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(v.iovs()[i].iov_len, lens[i]);
        EXPECT_EQ(v.iovs()[i].iov_base, fa.given[i]);
        EXPECT_EQ(fa.asked[i].min, 1);
        // Each request asks for all that is still missing: 350, 250, 150, then 50. The last one is
        // below the chunk size, which is why the last entry has 50 bytes.
        EXPECT_EQ(fa.asked[i].max, int32_t(350 - 100 * i));
    }
    EXPECT_EQ(v.nbases, 4);
}

TEST(Iovector, HugeRequestIsCappedPerBuffer) {
    FakeAllocator fa;
    fa.succeed = 0;  // only look at the request
    zelkor::iovector_fixed<4, 0> v(fa.allocator());
    // 5 GiB does not fit the int32_t range of a request, so the maximum must be clamped rather
    // than truncated.
    EXPECT_EQ(v.push_back_more(uint64_t(5) << 30), 0u);
    ASSERT_EQ(fa.asked.size(), 1u);
    EXPECT_EQ(fa.asked[0].max, INT32_MAX);
}

TEST(Iovector, PushBackRunsOutOfEntrySlots) {
    FakeAllocator fa;
    fa.chunk = 100;
    zelkor::iovector_fixed<4, 1> v(fa.allocator());
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(v.push_back_more(1000), 300u) << "three slots after the reserved one";
    EXPECT_EQ(errno, ENOBUFS);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("no more buffer space in iovs[] (capacity: 4)"), std::string::npos) << log.lines()[0];
    errno = 0;
    EXPECT_EQ(v.push_back_more(1), 0u);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Iovector, PushBackRunsOutOfBufferRecordsWithoutLogLine) {
    FakeAllocator fa;
    fa.chunk = 100;
    zelkor::iovector_fixed<4, 0> v(fa.allocator());
    EXPECT_EQ(v.push_back_more(300), 300u);
    // Entry slots and buffer records run out separately. After three buffers and one more, all 4
    // records are used while end is only 1, so the next push fails for lack of a record although
    // entry slots are free.
    v.end = v.begin;  // the user trimmed the entries; the buffers stay recorded
    EXPECT_EQ(v.push_back_more(100), 100u);
    EXPECT_EQ(v.nbases, 4);
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    errno = 0;
    EXPECT_EQ(v.push_back_more(100), 0u);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Iovector, AllocatorFailureEndsSilently) {
    FakeAllocator fa;
    fa.chunk = 100;
    fa.succeed = 1;
    zelkor::iovector_fixed<8, 0> v(fa.allocator());
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    errno = 0;
    // The second request is refused, so the push returns the 100 bytes it has. The caller has to
    // compare the result with the request, as neither errno nor the log reports the shortfall.
    EXPECT_EQ(v.push_back_more(300), 100u);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(v.end, 1);
}

TEST(Iovector, SuccessWithoutBufferIsRecordedAndStops) {
    FakeAllocator fa;
    fa.no_buffer = true;
    zelkor::iovector_fixed<8, 0> v(fa.allocator());
    // The allocator claims 300 bytes but hands over a null pointer. That uses up a buffer record,
    // yet must not create an entry without memory.
    EXPECT_EQ(v.push_back_more(300), 0u);
    EXPECT_EQ(v.nbases, 1);
    EXPECT_EQ(v.end, 0);
}

TEST(Iovector, EmptyAllocatorGivesNothing) {
    // Two slots are reserved so that the front push fails because of the allocator, not for lack
    // of space.
    zelkor::iovector_fixed<8, 2> v;
    EXPECT_EQ(v.push_back_more(10), 0u);
    EXPECT_EQ(v.push_front_more(10), 0u);
    EXPECT_EQ(v.nbases, 0);
}

TEST(Iovector, PushFrontUsesReservedSlots) {
    FakeAllocator fa;
    fa.chunk = 100;
    zelkor::iovector_fixed<8, 3> v(fa.allocator());
    EXPECT_EQ(v.push_back_more(10), 10u);
    // The front grows downwards from the data in slot 3: 100 bytes go to slot 2, 100 to slot 1 and
    // the last 50 to slot 0. given[0] belongs to the earlier back push, so the first front buffer
    // is given[1].
    EXPECT_EQ(v.push_front_more(250), 250u);
    EXPECT_EQ(v.begin, 0);
    EXPECT_EQ(v.iovs()[2].iov_base, fa.given[1]) << "the first new buffer goes right before the data";
    EXPECT_EQ(v.iovs()[0].iov_len, 50u);
    EXPECT_EQ(v.view().sum(), 260u);
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(v.push_front_more(1), 0u);
    EXPECT_EQ(errno, ENOBUFS);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("no more preserved space iovs[]"), std::string::npos) << log.lines()[0];
}

TEST(Iovector, ClearReleasesInAllocationOrder) {
    FakeAllocator fa;
    fa.chunk = 10;
    {
        zelkor::iovector_fixed<8, 2> v(fa.allocator());
        EXPECT_EQ(v.push_back_more(25), 25u);
        // The back push made buffers of 10, 10 and 5 bytes. This fourth one sits in front of them
        // in slot 1 but must still be released last.
        EXPECT_EQ(v.push_front_more(5), 5u);
        v.clear();
        EXPECT_EQ(fa.released, fa.given);
        EXPECT_EQ(v.nbases, 0);
        EXPECT_EQ(v.end, v.begin);
        EXPECT_EQ(v.begin, 1) << "reserved slots used by the front push stay used";
        // The iovector is usable again after clear, and this buffer is left for the end of the
        // block.
        EXPECT_EQ(v.push_back_more(10), 10u);
    }
    EXPECT_EQ(fa.released, fa.given) << "the destructor releases what is left";
}

TEST(Iovector, ClearWithEmptyDeallocateReleasesNothing) {
    FakeAllocator fa;
    fa.chunk = 10;
    IOAllocator a = fa.allocator();
    a.deallocate = {};
    zelkor::iovector_fixed<8, 0> v(a);
    EXPECT_EQ(v.push_back_more(30), 30u);
    v.clear();
    EXPECT_TRUE(fa.released.empty());
    // The records are dropped even though nothing was freed, so ownership stays with whoever holds
    // the pointers; here the test frees them itself.
    EXPECT_EQ(v.nbases, 0);
    EXPECT_EQ(v.end, v.begin);
    for (void* p : fa.given) free(p);
}

TEST(Iovector, HeapIovector) {
    FakeAllocator fa;
    fa.chunk = 64;
    iovector* v = zelkor::new_iovector(16, 4, fa.allocator());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 16);
    EXPECT_EQ(v->begin, 4);
    EXPECT_EQ(v->push_back_more(64 * 12), 64u * 12) << "all twelve free slots";
    EXPECT_EQ(v->push_front_more(64 * 4), 64u * 4) << "and the four reserved ones";
    EXPECT_EQ(v->nbases, 16);
    // Deleting through the plain iovector pointer must release all 16 buffers, again in allocation
    // order.
    delete v;
    EXPECT_EQ(fa.released, fa.given);
}

TEST(Iovector, InvalidShapes) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    errno = 0;
    EXPECT_EQ(zelkor::new_iovector(0, 0, IOAllocator::standard()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    // A reserve of 5 cannot fit in 4 slots. Each refused shape logs one line of its own.
    EXPECT_EQ(zelkor::new_iovector(4, 5, IOAllocator::standard()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Iovector, FixedStorageIsWhereTheAccessorsLook) {
    FakeAllocator fa;
    zelkor::iovector_fixed<5, 1> v(fa.allocator());
    char* self = reinterpret_cast<char*>(&v);
    // The entry array starts 8 bytes into the object, and the buffer records end exactly at its
    // last byte. A field added to iovector or padding at the end would break these equalities.
    EXPECT_EQ(reinterpret_cast<char*>(v.iovs()), self + 8);
    EXPECT_EQ(v.allocator().allocate.ctx, &fa);
    EXPECT_EQ(v.allocator().deallocate.func, &FakeAllocator::deallocate);
    EXPECT_EQ(reinterpret_cast<char*>(v.bases() + 5), self + sizeof(v));
    EXPECT_EQ(sizeof(v), iovector::storage_size(5));
}

TEST(Iovector, DebugPrintIsOneLine) {
    zelkor::iovector_fixed<4, 1> v;
    // The addresses are made up and must only be printed, never followed. Slot 0 is reserved and
    // does not show up in the output.
    v.iovs()[1] = {reinterpret_cast<void*>(0x1000), 5};
    v.iovs()[2] = {reinterpret_cast<void*>(0xabc0), 7};
    v.end = 3;
    {
        zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
        v.debug_print();
        EXPECT_TRUE(log.lines().empty()) << "DEBUG only";
    }
    zktest::LogCapture log(zelkor::LOG_LEVEL_DEBUG);
    // Set beforehand to show that logging leaves the caller's errno alone.
    errno = EAGAIN;
    v.debug_print();
    EXPECT_EQ(errno, EAGAIN);
    ASSERT_EQ(log.lines().size(), 1u);
    // The sum is 5 + 7 = 12. Addresses appear in upper-case hex without a prefix, and each entry
    // ends with a comma and a space, the last one included.
    EXPECT_NE(log.lines()[0].find("|debug_print:iov sum: 12, {addr: 1000, len: 5}, {addr: ABC0, len: 7}, \n"),
              std::string::npos)
        << log.lines()[0];
    v.end = v.begin;  // the entries are not ours to release (nbases is 0 anyway)
}

}  // namespace

}  // namespace iovector_test
