#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "runtime/common/checksum.h"
#include "tests/connector/tar/tar_test_util.h"
#include "tests/support/log_capture.h"

namespace tar_index_test {

using tar::TarArchiveIndexImpl;
using tartest::MemFile;

namespace {

template <typename T>
T get(const std::string& s, size_t off) {
    T v;
    memcpy(&v, s.data() + off, sizeof(T));
    return v;
}
template <typename T>
void put(std::string& s, size_t off, T v) {
    memcpy(&s[off], &v, sizeof(T));
}

std::string saved_index(const std::vector<uint32_t>& entries) {
    MemFile f;
    TarArchiveIndexImpl idx(&f, true);
    for (uint32_t e : entries) idx.push_back(e);
    EXPECT_EQ(idx.save(), 0);
    EXPECT_EQ(f.closes, 1) << "save closes the index file";
    EXPECT_EQ(idx.size(), int64_t(entries.size()) - 1);
    return f.data;
}

// Rewrites the header checksum after a deliberate change, so that the change itself is what load
// meets.
void reseal(std::string& s) {
    put<uint32_t>(s, 508, 0);
    put<uint32_t>(s, 508, zelkor::crc32c(s.data(), 512, 0));
}

TEST(TarIndex, ChecksumIsCrc32cWithoutInversion) {
    EXPECT_EQ(zelkor::crc32c("abc", 3, 0), 0x562F9CCDu);
}

TEST(TarIndex, LayoutAndRoundTrip) {
    std::vector<uint32_t> entries = {0, 2, 2, 2, 70000, 1};
    std::string s = saved_index(entries);
    ASSERT_GT(s.size(), 512u);
    EXPECT_EQ(s.substr(0, 8), std::string("TarIdx\0\0", 8));
    EXPECT_EQ(s[8], 1);
    EXPECT_EQ(s[9], 0);
    EXPECT_EQ(s[10], 1);
    EXPECT_EQ(s[11], 6);
    EXPECT_EQ(s.substr(12, 8), std::string(8, '\0'));
    uint64_t clen = get<uint64_t>(s, 20);
    EXPECT_EQ(s.size(), 512 + clen);
    EXPECT_EQ(get<uint64_t>(s, 28), entries.size());
    EXPECT_EQ(get<uint32_t>(s, 36), zelkor::crc32c(s.data() + 512, clen, 0));
    EXPECT_EQ(s.substr(40, 468), std::string(468, '\0'));
    std::string h = s.substr(0, 512);
    put<uint32_t>(h, 508, 0);
    EXPECT_EQ(get<uint32_t>(s, 508), zelkor::crc32c(h.data(), 512, 0));
    // The data is a zlib stream of little-endian u32 values.
    std::vector<uint32_t> out(entries.size());
    uLongf n = uLongf(out.size() * 4);
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data() + 512),
                         uLong(clen)),
              Z_OK);
    EXPECT_EQ(out, entries);

    MemFile f(s);
    TarArchiveIndexImpl loaded(&f, false);
    EXPECT_EQ(loaded.size(), -1) << "nothing loaded yet";
    ASSERT_EQ(loaded.load(), 0);
    EXPECT_EQ(loaded.entries, entries);
    EXPECT_EQ(loaded.size(), 5);
    EXPECT_EQ(loaded.file_offset(0), 0u);
    EXPECT_EQ(loaded.file_offset(3), 6u * 512);
    EXPECT_EQ(loaded.file_region(3), 70000u * 512);
    EXPECT_EQ(loaded.check_archive_size((0 + 2 + 2 + 2 + 70000 + 1) * 512ull), 0);
    errno = 0;
    EXPECT_EQ(loaded.check_archive_size((0 + 2 + 2 + 2 + 70000 + 1) * 512ull - 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Offsets come from checkpoints every few entries: every file of an index spanning several of them
// must still start where the plain sum of the entries says.
TEST(TarIndex, FileOffsetsAcrossCheckpoints) {
    std::vector<uint32_t> entries(3 * TarArchiveIndexImpl::CHECKPOINT_STRIDE + 5);
    uint32_t x = 7;
    for (uint32_t& e : entries) e = (x = x * 1103515245u + 12345u) >> 20;
    MemFile f(saved_index(entries));
    TarArchiveIndexImpl idx(&f, false);
    ASSERT_EQ(idx.load(), 0);
    uint64_t blocks = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        blocks += entries[i];
        ASSERT_EQ(idx.file_offset(i), blocks * 512) << "file " << i;
    }
}

TEST(TarIndex, CorruptionTable) {
    zktest::LogCapture log;
    const std::string good = saved_index({0, 3, 1, 4, 1, 5, 9, 2, 6});
    const uint64_t clen = get<uint64_t>(good, 20);
    // Every header byte from 8 on: the header checksum catches it.
    for (size_t at = 8; at < 512; at++) {
        std::string s = good;
        s[at] ^= 0x5a;
        MemFile f(s);
        TarArchiveIndexImpl idx(&f, false);
        log.clear();
        errno = 0;
        EXPECT_EQ(idx.load(), -1) << "byte " << at;
        EXPECT_EQ(errno, EINVAL) << "byte " << at;
        EXPECT_TRUE(log.has("invalid tar index header crc")) << "byte " << at;
    }
    // The magic is checked before the checksum.
    for (size_t at = 0; at < 8; at++) {
        std::string s = good;
        s[at] ^= 1;
        MemFile f(s);
        TarArchiveIndexImpl idx(&f, false);
        log.clear();
        EXPECT_EQ(idx.load(), -1);
        EXPECT_TRUE(log.has("header magic mismatch")) << "byte " << at;
        EXPECT_FALSE(log.has("invalid tar index header crc"));
    }
    // Every byte of the data: the data checksum catches it.
    for (size_t at = 512; at < good.size(); at++) {
        std::string s = good;
        s[at] ^= 0x01;
        MemFile f(s);
        TarArchiveIndexImpl idx(&f, false);
        log.clear();
        EXPECT_EQ(idx.load(), -1);
        EXPECT_TRUE(log.has("invalid tar index crc")) << "byte " << at;
    }

    struct Case {
        const char* why;
        uint64_t num;   // the entry count written (checksums resealed)
        uint64_t clen;  // the compressed length written
        size_t cut;     // bytes of the file kept (0: all)
        const char* line;
    };
    const Case cases[] = {
        {"one entry more than stored", 10, clen, 0, "invalid index size "},
        {"one entry fewer than stored", 8, clen, 0, "failed to uncompress tar index"},
        {"no entry at all", 0, clen, 0, "invalid index size "},
        {"a count no stored stream can inflate to", uint64_t(1) << 40, clen, 0, "invalid index size "},
        {"a count at the largest ratio's edge", (clen * 1032 + 1024) / 4 + 1, clen, 0, "invalid index size "},
        {"a compressed length beyond the file", 9, uint64_t(1) << 30, 0, "failed to read index"},
        {"a compressed length far beyond any file", 9, uint64_t(1) << 50, 0, "invalid index size "},
        {"the file cut inside the data", 9, clen, 512 + size_t(clen) / 2, "failed to read index"},
        {"the file cut inside the header", 9, clen, 300, "failed to read tar index header"},
        {"an empty file", 9, clen, 1, "failed to read tar index header"},
    };
    for (const Case& c : cases) {
        std::string s = good;
        put<uint64_t>(s, 28, c.num);
        put<uint64_t>(s, 20, c.clen);
        reseal(s);
        if (c.cut) s.resize(c.cut == 1 ? 0 : c.cut);
        MemFile f(s);
        TarArchiveIndexImpl idx(&f, false);
        log.clear();
        errno = 0;
        EXPECT_EQ(idx.load(), -1) << c.why;
        EXPECT_EQ(errno, EINVAL) << c.why;
        EXPECT_TRUE(log.has(c.line)) << c.why << "\n" << log.all();
    }

    // A read error keeps its errno.
    MemFile f(good);
    f.fail_from = 2;
    f.fail_errno = ETIMEDOUT;
    TarArchiveIndexImpl idx(&f, false);
    EXPECT_EQ(idx.load(), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

TEST(TarIndex, SaveFailures) {
    zktest::LogCapture log;
    MemFile f;
    f.fail_writes_from = 1;
    TarArchiveIndexImpl idx(&f, true);
    idx.push_back(0);
    errno = 0;
    EXPECT_EQ(idx.save(), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(log.has("failed to write tar index header"));
    MemFile g;
    g.fail_writes_from = 2;
    TarArchiveIndexImpl idx2(&g, true);
    idx2.push_back(0);
    EXPECT_EQ(idx2.save(), -1);
    EXPECT_TRUE(log.has("failed to write tar index "));
}

constexpr auto blk = &tartest::ustar_blocks;

std::vector<uint32_t> gen(const std::string& archive, int* deleted, int* rc) {
    std::atomic<int> del{0};
    auto* t = new MemFile(archive);
    auto* i = new MemFile;
    std::vector<uint32_t> out;
    std::string saved;
    struct Keep : MemFile {
        std::string* into;
        ~Keep() override { *into = data; }
    };
    auto* keep = new Keep;
    keep->into = &saved;
    t->deleted = &del;
    keep->deleted = &del;
    delete i;
    *rc = gen_tar_archive_index(t, keep);
    *deleted = del.load();
    if (*rc == 0) {
        MemFile f(saved);
        TarArchiveIndexImpl idx(&f, false);
        EXPECT_EQ(idx.load(), 0);
        out = idx.entries;
    }
    return out;
}

TEST(TarIndexGen, SmallArchives) {
    zktest::LogCapture log;
    const std::string eof(1024, '\0');
    struct Case {
        const char* why;
        std::string archive;
        std::vector<uint32_t> entries;
    };
    const Case cases[] = {
        {"no files", eof, {0}},
        {"three files of one block", blk("a", '0', 10) + blk("b", '0', 512) + blk("c", '0', 1) + eof, {0, 2, 2, 2}},
        {"a directory first", blk("d/", '5', 0) + blk("d/f", '0', 1) + eof, {1, 2}},
        {"a directory between two files", blk("a", '0', 1) + blk("d/", '5', 0) + blk("b", '0', 0) + eof, {0, 3, 1}},
        {"only directories", blk("d/", '5', 0) + blk("e/", '5', 0) + eof, {2}},
        {"a symlink last", blk("a", '0', 1000) + blk("l", '2', 0) + eof, {0, 4}},
        {"no end blocks: the end of the file after a member ends the archive",
         blk("a", '0', 10) + blk("b", '0', 600), {0, 2, 3}},
        {"a pax header belongs to its member's region",
         blk("x", 'x', 20) + blk("a", '0', 1) + blk("b", '0', 1) + eof, {0, 4, 2}},
    };
    for (const Case& c : cases) {
        int deleted = 0, rc = -1;
        std::string a = c.archive;
        if (std::string(c.why).find("pax") != std::string::npos) {
            // A valid record in the pax data block.
            const std::string r = "20 comment=abcdefgh\n";
            memcpy(&a[512], r.data(), r.size());
        }
        EXPECT_EQ(gen(a, &deleted, &rc), c.entries) << c.why;
        EXPECT_EQ(rc, 0) << c.why;
        EXPECT_EQ(deleted, 2) << c.why << ": both files are deleted";
    }
    EXPECT_TRUE(log.has("generate tar archive index done"));

    // Failures also delete both files.
    int deleted = 0, rc = 0;
    std::string bad = blk("a", '0', 1) + std::string(512, 'x');
    gen(bad, &deleted, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(log.has("failed to read tar header"));

    // The file ends inside a member's data: the index would claim bytes that are not there.
    std::string cut = blk("a", '0', 10) + blk("b", '0', 2000);
    cut.resize(cut.size() - 1024);
    gen(cut, &deleted, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("tar archive truncated"));

    // A missing file: the other one is still released.
    std::atomic<int> del{0};
    auto* t = new MemFile(std::string(1024, '\0'));
    t->deleted = &del;
    errno = 0;
    EXPECT_EQ(gen_tar_archive_index(t, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(del.load(), 1);
}

TEST(TarIndexGen, RegionTooLargeForAnEntry) {
    zktest::LogCapture log;
    // A member of 2^41 bytes (a pax size) needs 2^32 blocks: no u32 entry holds its region.
    const std::string r = "22 size=2199023255552\n";
    std::string a = blk("x", 'x', r.size()) + blk("a", '0', 0);
    memcpy(&a[512], r.data(), r.size());
    // The file holds the member's data (beyond `a`, the file's pattern bytes) and ends where the
    // next header would be: the archive ends there.
    auto* t = new MemFile(a);
    t->reported_size = off_t(a.size() + (uint64_t(1) << 41));
    errno = 0;
    EXPECT_EQ(gen_tar_archive_index(t, new MemFile), -1);
    EXPECT_EQ(errno, EOVERFLOW);
    EXPECT_TRUE(log.has("tar region too large for an index entry"));
}

// An index is made only for an archive that opens with it. Each archive either gets an index
// with which it opens and serves its members, or is refused with the errno that opening gives
// the index a scan of its headers alone would make (an archive of 512 zero bytes and then three
// members was indexed, then refused when opened).
TEST(TarIndexGen, RefusesWhatOpeningRefuses) {
    zktest::LogCapture log;
    const std::string zero(512, '\0'), eof(1024, '\0');
    const std::string three = blk("a", '0', 10) + blk("b", '0', 512) + blk("c", '0', 1) + eof;
    struct Case {
        const char* why;
        std::string archive;
        int err;                              // 0: indexed
        std::vector<uint32_t> scanned;        // refused: what a scan of the headers alone gives
        std::vector<std::string> members;     // indexed: what the archive then serves
    };
    const Case cases[] = {
        {"a zero block, then a whole archive of three members", zero + three, EINVAL, {0, 3, 2, 2}, {}},
        {"an empty file", "", EINVAL, {0}, {}},
        {"a zero block, then a member and no end", zero + blk("a", '0', 10), EINVAL, {0, 3}, {}},
        {"the archive of three members itself", three, 0, {}, {"a", "b", "c"}},
        {"a zero block, then a directory: no regular file", zero + blk("d/", '5', 0) + eof, 0, {}, {}},
        {"a lone zero block between two members", blk("a", '0', 10) + zero + blk("b", '0', 3) + eof, 0, {},
         {"a", "b"}},
        {"one zero block and the end of the file", zero, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        int deleted = 0, rc = -2;
        errno = 0;
        std::vector<uint32_t> entries = gen(c.archive, &deleted, &rc);
        EXPECT_EQ(deleted, 2);
        if (c.err != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.err);
            // Opening gives the scan's index the same answer.
            errno = 0;
            EXPECT_EQ(open_tar_archive(new MemFile(c.archive), new MemFile(saved_index(c.scanned)), true), nullptr);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_EQ(rc, 0);
        tar::TarArchive* a = open_tar_archive(new MemFile(c.archive), new MemFile(saved_index(entries)), true);
        ASSERT_NE(a, nullptr) << errno;
        std::vector<std::string> got;
        for (int64_t i = 0; i < a->size(); i++) {
            std::unique_ptr<tar::TarArchiveFile> m(a->open(uint64_t(i)));
            ASSERT_NE(m, nullptr) << i;
            got.push_back(m->path());
        }
        EXPECT_EQ(got, c.members);
        delete a;
    }
    EXPECT_TRUE(log.has("not a tar file: members behind a zero first block"));
}

// Archives made by the standard library's tarfile in three formats: the index we generate agrees
// with the member offsets tarfile reports, and our reader finds the same members.
TEST(TarIndexGen, TarfileFixtures) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    for (const char* fmt : {"gnu", "pax", "ustar"}) {
        std::string path = dir.file(std::string(fmt) + ".tar");
        tartest::PeerListing l;
        std::string why;
        if (!tartest::run_peer({"make", fmt, path}, &l, &why)) GTEST_SKIP() << why;
        std::string archive = tartest::read_file(path);
        int deleted = 0, rc = -1;
        EXPECT_EQ(gen(archive, &deleted, &rc), tartest::entries_from_listing(l)) << fmt;
        EXPECT_EQ(rc, 0) << fmt;

        MemFile f(archive);
        tar::TarCore core(&f, 0);
        for (const tartest::PeerMember& m : l.members) {
            ASSERT_EQ(core.read_header(), 0) << fmt << " " << m.name;
            std::vector<char> expect(m.name.begin(), m.name.end());
            expect.push_back(0);
            EXPECT_STREQ(core.pathname(), tar_sanitize_path(expect.data())) << fmt;
            EXPECT_EQ(core.offset, m.offset_data) << fmt << " " << m.name;
            EXPECT_EQ(tar::tar_is_regular(core.header), m.regular()) << fmt << " " << m.name;
            if (m.regular()) {
                EXPECT_EQ(core.size(), m.size) << fmt << " " << m.name;
                core.offset += (m.size + 511) / 512 * 512;
            }
            if (m.type == '2') {
                EXPECT_NE(std::string(core.linkname()), ".") << fmt;
            }
        }
        EXPECT_EQ(core.read_header(), 1) << fmt;
    }
}

}  // namespace

}  // namespace tar_index_test
