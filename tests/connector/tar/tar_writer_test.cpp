/*
 * Checks the tar writer from outside: archives are built through new_tar_archive and
 * append_regfile, and deleting the archive object finishes them, so results are examined after the
 * delete. The bytes are compared with headers the test lays out itself, with the saved index as
 * load_index reads it back, and, where the Python peer runs, with what tarfile lists. Further
 * tests script failures into in-memory files to pin down what a refused member, a torn member and
 * a failed factory call leave behind, including who deletes the files.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "tests/connector/tar/tar_test_util.h"
#include "tests/support/log_capture.h"

namespace tar_writer_test {

using tartest::FdFile;
using tartest::MemFile;

namespace {

// 2^33 - 1, the largest value that eleven octal digits can hold; one byte more needs a pax "size"
// record.
constexpr uint64_t MAX_OCTAL = 0x1ffffffffull;

std::string path_of(size_t len, char c = 'p') {
    // Directories of 9 bytes, then the leaf filled up to the length.
    std::string p;
    while (p.size() + 10 < len) p += std::string(8, c) + "/";
    p += std::string(len - p.size(), 'f');
    return p;
}

std::vector<uint32_t> load_index(const std::string& data) {
    MemFile f(data);
    tar::TarArchiveIndexImpl idx(&f, false);
    // EXPECT and not ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(idx.load(), 0);
    return idx.entries;
}

// The header blocks this system writes, built by the test from the layout rather than by the
// writer's code: fields, then the checksum over the block.
std::string expected_headers(const std::string& path, uint64_t size) {
    // Fills the type, magic and size, then the checksum, which has to come last because it covers
    // the others. Without with_size the size field keeps its NUL bytes.
    auto finish = [](char* b, char type, uint64_t size_field, bool with_size) {
        b[156] = type;
        memcpy(b + 257, "ustar\0" "00", 8);
        if (with_size) {
            char tmp[32];
            // Eleven space-padded digits and a space make the 12 bytes. The detour through tmp
            // keeps snprintf's NUL out of the field that follows.
            snprintf(tmp, sizeof(tmp), "%11llo ", (unsigned long long)size_field);
            memcpy(b + 124, tmp, 12);
        }
        // Counts the checksum field as eight spaces, and the loop leaves out bytes 148 to 155 in
        // return.
        unsigned sum = 8 * ' ';
        for (int i = 0; i < 512; i++) {
            if (i < 148 || i >= 156) sum += (unsigned char)b[i];
        }
        char tmp[16];
        snprintf(tmp, sizeof(tmp), "%6o ", sum);
        // The eight bytes are six digits, a space and the NUL that snprintf added.
        memcpy(b + 148, tmp, 8);
    };
    std::string out;
    std::string records;
    auto rec = [](const std::string& k, const std::string& v) {
        // The length counts its own digits, so lengths are tried until one fits. With 98 other
        // bytes, "99" makes 100 and "100" makes 101, and 101 is the first that agrees.
        for (size_t len = 1;; len++) {
            std::string r = std::to_string(len) + " " + k + "=" + v + "\n";
            if (r.size() == len) return r;
        }
    };
    // The order matters for the byte comparison: the size record precedes the path record.
    if (size > MAX_OCTAL) records += rec("size", std::to_string(size));
    // A path of 99 bytes still leaves a NUL in the 100-byte name field; from 100 on, the path
    // moves to a record and the name field stays empty.
    if (path.size() >= 100) records += rec("path", path);
    if (!records.empty()) {
        char x[512] = {};
        finish(x, 'x', records.size(), true);
        out.append(x, 512);
        std::string data = records;
        // Pads the records to their single block. A longer set would be cut here, but the writer
        // refuses such members, so none reaches this function.
        data.resize(512, '\0');
        out += data;
    }
    char h[512] = {};
    if (path.size() < 100) memcpy(h, path.data(), path.size());
    finish(h, '0', size, size <= MAX_OCTAL);
    out.append(h, 512);
    return out;
}

// A source of any size whose reads fill nothing: the writer copies what the buffer holds, which
// the sparse sink below drops. Lets a test write members of 8 GiB.
class SizedSource final : public MemFile {
public:
    explicit SizedSource(uint64_t size) { reported_size = off_t(size); }
    ssize_t pread(void*, size_t count, off_t offset) override {
        uint64_t size = uint64_t(reported_size);
        // Reading at or past the end returns 0, as a real file does at its end.
        if (uint64_t(offset) >= size) return 0;
        // Claims the bytes without touching the buffer, so gigabytes cost no copying.
        return ssize_t(std::min<uint64_t>(count, size - uint64_t(offset)));
    }
};

// An archive file that leaves a hole for every full 1 MiB content piece and writes everything
// else (headers, short pieces, end blocks) for real.
class SparseSink final : public FdFile {
public:
    using FdFile::FdFile;
    ssize_t write(const void* buf, size_t count) override {
        // Moves the cursor past the piece without storing it. The next real write lands behind the
        // gap, and the gap reads back as zeros.
        if (count == (1u << 20)) {
            cursor += off_t(count);
            return ssize_t(count);
        }
        return FdFile::write(buf, count);
    }
};

TEST(TarPaxRecord, Lengths) {
    struct Case {
        const char* why;
        std::string key, value;
        size_t len;
        const char* head;
    };
    // Each length is key, value, the three bytes " ", "=" and newline, and the digits themselves.
    // For the 502-byte path that is 4 + 502 + 3 + 3 = 512.
    const Case cases[] = {
        {"size of 0x200000000", "size", "8589934592", 19, "19 size="},
        {"a path of 100 bytes", "path", std::string(100, 'a'), 110, "110 path="},
        {"the digits carry into one more digit (98 + 2 -> 101)", "k", std::string(94, 'v'), 101, "101 k="},
        {"the carry at the 9 to 10 edge", "k", "v", 6, "6 k=v"},
        {"one digit short of the edge", "k", "vvvvv", 11, "11 k="},
        {"a path of 502 bytes fills a block", "path", std::string(502, 'a'), 512, "512 path="},
    };
    for (const Case& c : cases) {
        std::string r = tar::make_pax_record(c.key, c.value);
        EXPECT_EQ(r.size(), c.len) << c.why;
        EXPECT_EQ(r.substr(0, strlen(c.head)), c.head) << c.why;
        EXPECT_EQ(r.back(), '\n') << c.why;
    }
}

// Paths of 99, 100 and 502 bytes with sizes 0, 1000, 0x1ffffffff and 0x200000000: every header
// byte as expected, the index entries as expected, and tarfile lists the members.
TEST(TarWriter, HeadersByteExactAndReadByTarfile) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    std::string tar_path = dir.file("big.tar"), idx_path = dir.file("big.idx");
    // The archive is created with ownership of both files, so the test never deletes them itself.
    auto* tf = new SparseSink(::open(tar_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto* xf = FdFile::open(idx_path, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_NE(xf, nullptr);
    tar::TarArchive* a = new_tar_archive(tf, xf, true);
    ASSERT_NE(a, nullptr);
    struct Member {
        std::string path;
        uint64_t size;
    };
    std::vector<Member> written;
    // An index starts with the distance to the first member, which is 0 because that member opens
    // the archive.
    std::vector<uint32_t> entries = {0};
    for (size_t plen : {99, 100, 502}) {
        for (uint64_t size : {uint64_t(0), uint64_t(1000), MAX_OCTAL, MAX_OCTAL + 1}) {
            // The letter follows the number of accepted members, which keeps the paths distinct.
            std::string p = path_of(plen, char('a' + written.size()));
            SizedSource src(size);
            int r = a->append_regfile(&src, p);
            // The path record alone takes 512 bytes and the size record 19 more. The refused
            // member adds nothing to `written` or `entries`, so the later comparisons also show
            // that it left no trace.
            if (plen == 502 && size > MAX_OCTAL) {
                // A "size" record and a 502-byte "path" record do not fit one block.
                EXPECT_EQ(r, -1);
                EXPECT_EQ(errno, ENAMETOOLONG);
                continue;
            }
            ASSERT_EQ(r, 0) << plen << " " << size;
            written.push_back({p, size});
            // Three blocks are the pax header, its records and the member's own header. A
            // 1000-byte member with a 99-byte path gives 1 + 2 = 3.
            uint64_t hdr = (plen >= 100 || size > MAX_OCTAL) ? 3 : 1;
            entries.push_back(uint32_t(hdr + (size + 511) / 512));
        }
    }
    // The destructor saves the index and writes the end blocks, so neither file is complete before
    // this.
    delete a;
    EXPECT_EQ(load_index(tartest::read_file(idx_path)), entries);

    int fd = ::open(tar_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t off = 0;
    for (const Member& m : written) {
        std::string want = expected_headers(m.path, m.size);
        std::string got(want.size(), '\0');
        ASSERT_EQ(::pread(fd, &got[0], got.size(), off_t(off)), ssize_t(got.size()));
        EXPECT_EQ(got, want) << m.path.size() << "-byte path, size " << m.size;
        // Steps over the headers and the content rounded up to whole blocks, to where the next
        // member must start.
        off += want.size() + (m.size + 511) / 512 * 512;
    }
    char end[1024];
    // Two zero blocks close the archive; reading them also shows that the holes before them gave
    // the file its full length.
    ASSERT_EQ(::pread(fd, end, sizeof(end), off_t(off)), 1024);
    EXPECT_EQ(std::string(end, 1024), std::string(1024, '\0'));
    ::close(fd);

    // The size field as it reads for two of the sizes.
    std::string h1000 = expected_headers(path_of(99), 1000);
    EXPECT_EQ(h1000.substr(124, 12), "       1750 ");
    std::string hmax = expected_headers(path_of(99), MAX_OCTAL);
    EXPECT_EQ(hmax.substr(124, 12), "77777777777 ");

    tartest::PeerListing l;
    std::string why;
    // Placed after the byte comparisons, so those have already run when there is no Python to ask.
    if (!tartest::run_peer({"list", tar_path}, &l, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(l.members.size(), written.size());
    for (size_t i = 0; i < written.size(); i++) {
        EXPECT_EQ(l.members[i].name, written[i].path);
        EXPECT_EQ(l.members[i].size, written[i].size);
        EXPECT_EQ(l.members[i].type, '0');
    }
    // Agrees because the peer's offset for a member with records is that of its pax header, not of
    // the header after it.
    EXPECT_EQ(tartest::entries_from_listing(l), entries);
}

// Real content through a real file: tarfile reads every member back byte for byte, and the index
// generated from the archive equals the one the writer saved.
TEST(TarWriter, ContentRoundTripWithTarfile) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    std::string tar_path = dir.file("c.tar"), idx_path = dir.file("c.idx");
    auto* tf = FdFile::open(tar_path, O_RDWR | O_CREAT | O_TRUNC);
    auto* xf = FdFile::open(idx_path, O_RDWR | O_CREAT | O_TRUNC);
    tar::TarArchive* a = new_tar_archive(tf, xf, true);
    ASSERT_NE(a, nullptr);
    struct Member {
        std::string path, data;
    };
    std::vector<Member> ms;
    // Paired by position with plens. The sizes sit around the edges of a 512-byte block and a 1
    // MiB copy piece, the path lengths around 100, where records begin, and at 502, the longest
    // accepted.
    size_t sizes[] = {0, 1, 511, 512, 513, (1u << 20) + 1, 3u << 20, 1000};
    size_t plens[] = {5, 99, 100, 101, 300, 502, 40, 150};
    for (size_t i = 0; i < 8; i++) {
        std::string data(sizes[i], '\0');
        // 131 is odd, so 256 successive bytes take all 256 values, and i shifts the pattern: i =
        // 1, k = 2 gives 269, stored as 13. A shifted or swapped piece changes the hash.
        for (size_t k = 0; k < data.size(); k++) data[k] = char((k * 131 + i * 7) & 0xff);
        std::string p = path_of(plens[i], char('a' + i));
        MemFile src(data);
        ASSERT_EQ(a->append_regfile(&src, p), 0);
        if (sizes[i] == (1u << 20) + 1) {
            EXPECT_EQ(src.preads.load(), 2) << "two pieces, the second of one byte";
        }
        ms.push_back({p, data});
    }
    delete a;
    std::string archive = tartest::read_file(tar_path);
    std::vector<uint32_t> saved = load_index(tartest::read_file(idx_path));

    // Our own generator agrees with the writer.
    {
        std::string regen;
        struct Keep final : MemFile {
            std::string* into;
            // The generator deletes the files it is given, so the index bytes are copied out at
            // the last moment they exist.
            ~Keep() override { *into = data; }
        };
        auto* k = new Keep;
        k->into = &regen;
        ASSERT_EQ(gen_tar_archive_index(new MemFile(archive), k), 0);
        EXPECT_EQ(load_index(regen), saved);
    }

    tartest::PeerListing l;
    std::string why;
    if (!tartest::run_peer({"list", tar_path}, &l, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(l.members.size(), ms.size());
    for (size_t i = 0; i < ms.size(); i++) {
        EXPECT_EQ(l.members[i].name, ms[i].path) << i;
        EXPECT_EQ(l.members[i].size, ms[i].data.size()) << i;
        EXPECT_EQ(l.members[i].sha256, tartest::sha256(ms[i].data)) << i;
    }
    EXPECT_EQ(tartest::entries_from_listing(l), saved);
    // Nothing follows the two end blocks: the writer does not pad the archive to a larger record.
    EXPECT_EQ(l.end + 1024, archive.size());
}

TEST(TarWriter, EmptyArchive) {
    zktest::LogCapture log;
    auto* tf = new MemFile;
    auto* xf = new MemFile;
    std::string tar_data, idx_data;
    // Without ownership the archive closes the files but does not delete them, so their contents
    // can be checked after it is gone.
    tar::TarArchive* a = new_tar_archive(tf, xf, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size(), -1) << "an index being built has no count yet";
    delete a;
    EXPECT_EQ(tf->data, std::string(1024, '\0'));
    EXPECT_EQ(tf->closes, 1);
    // The single entry is the distance from the start to the end of the members, 0 blocks.
    EXPECT_EQ(load_index(xf->data), std::vector<uint32_t>{0});
    EXPECT_TRUE(log.has("destruct TarArchiveImpl done"));
    delete tf;
    delete xf;
}

TEST(TarWriter, RefusalsWriteNothing) {
    zktest::LogCapture log;
    MemFile tf, xf;
    tar::TarArchive* a = new_tar_archive(&tf, &xf, false);
    ASSERT_NE(a, nullptr);
    struct Case {
        const char* why;
        std::string path;
        uint64_t size;
        int err;
    };
    // The 489-byte path makes a record of 499 bytes, and 19 for the size bring it to 518, over the
    // block's 512. For the last case, 2^41 bytes are 2^32 blocks, one more than a 32-bit entry can
    // hold even before the header.
    const Case cases[] = {
        {"a path of 503 bytes", path_of(503), 10, ENAMETOOLONG},
        {"a path of 4096 bytes", path_of(4096), 10, ENAMETOOLONG},
        {"a path of 489 bytes with a size record", path_of(489), MAX_OCTAL + 1, ENAMETOOLONG},
        {"a path with a NUL byte", std::string("a\0b", 3), 10, EINVAL},
        {"a member whose blocks overflow an index entry", "big", (uint64_t(1) << 41), EFBIG},
    };
    for (const Case& c : cases) {
        SizedSource src(c.size);
        // Cleared so that the value checked below must come from this call.
        errno = 0;
        EXPECT_EQ(a->append_regfile(&src, c.path), -1) << c.why;
        EXPECT_EQ(errno, c.err) << c.why;
        // All cases share one archive, so this also shows that the refusals before left nothing.
        EXPECT_EQ(tf.data.size(), 0u) << c.why;
    }
    // A failed stat writes nothing either, and the archive stays usable.
    MemFile bad;
    bad.fail_fstat = EACCES;
    EXPECT_EQ(a->append_regfile(&bad, "x"), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_TRUE(log.has("failed to stat file "));
    // A path of 502 bytes without a size record fills the pax block exactly and is accepted.
    MemFile ok_small("abc");
    EXPECT_EQ(a->append_regfile(&ok_small, path_of(502)), 0);
    delete a;
    // The 502-byte path costs three header blocks and "abc" one content block, hence 4. The
    // refused members have no entries.
    EXPECT_EQ(load_index(xf.data), (std::vector<uint32_t>{0, 4}));
}

TEST(TarWriter, PartlyWrittenMemberFailsTheArchive) {
    zktest::LogCapture log;
    struct Case {
        const char* why;
        std::function<void(MemFile& src, MemFile& tar)> setup;
        int err;
        const char* line;
    };
    // In the first case the source holds 3000 bytes but reports 5000. A read that merely ends
    // early sets no errno, so the writer has to supply EIO; in the other cases the file's own
    // errno must come through.
    const Case cases[] = {
        {"the source reads fewer bytes than it reported", [](MemFile& s, MemFile&) { s.stat_size = 5000; }, EIO,
         "failed to read block "},
        {"the source fails", [](MemFile& s, MemFile&) { s.fail_from = 1; s.fail_errno = ECONNRESET; }, ECONNRESET,
         "failed to read block "},
        {"the archive's content write fails", [](MemFile&, MemFile& t) { t.fail_writes_from = 2; }, ENOSPC,
         "failed to write file "},
        {"the archive's header write fails", [](MemFile&, MemFile& t) { t.fail_writes_from = 1; }, ENOSPC,
         "failed to write tar header"},
    };
    for (const Case& c : cases) {
        log.clear();
        MemFile tf, xf;
        tar::TarArchive* a = new_tar_archive(&tf, &xf, false);
        ASSERT_NE(a, nullptr);
        MemFile first("first member");
        ASSERT_EQ(a->append_regfile(&first, "first"), 0) << c.why;
        MemFile src(std::string(3000, 's'));
        // Applied after the first member is in, so the fault strikes an archive that already holds
        // a good one.
        c.setup(src, tf);
        errno = 0;
        EXPECT_EQ(a->append_regfile(&src, "second"), -1) << c.why;
        EXPECT_EQ(errno, c.err) << c.why;
        EXPECT_TRUE(log.has(c.line)) << c.why;
        MemFile later("later");
        // The file accepts writes again, so the EIO below can come only from the archive
        // remembering that it is torn.
        tf.fail_writes_from = 0;
        EXPECT_EQ(a->append_regfile(&later, "later"), -1) << c.why;
        EXPECT_EQ(errno, EIO) << c.why;
        // Part of the second member may already be in the file, so the check compares with this
        // size instead of a fixed one.
        size_t before = tf.data.size();
        delete a;
        EXPECT_EQ(tf.data.size(), before) << c.why << ": no end blocks after a torn member";
        EXPECT_EQ(xf.data.size(), 0u) << c.why << ": no index for a torn archive";
        EXPECT_EQ(tf.closes, 1) << c.why;
        EXPECT_TRUE(log.has("tar archive failed")) << c.why;
    }
}

TEST(TarWriter, FactoryFailures) {
    zktest::LogCapture log;
    // Declared before the files that point to it, and it lives until the test ends, so a late
    // deletion can still count.
    std::atomic<int> deleted{0};
    auto* tf = new MemFile;
    tf->deleted = &deleted;
    errno = 0;
    EXPECT_EQ(new_tar_archive(tf, nullptr, true), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("tar file or index file is nullptr"));
    EXPECT_EQ(deleted.load(), 1) << "with ownership the file handed over is released";
    // On the stack and passed without ownership: the failing factory must leave it alone.
    MemFile kept;
    EXPECT_EQ(new_tar_archive(nullptr, &kept, false), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(TarWriter, OwnershipDeletesBothFiles) {
    zktest::LogCapture log;
    std::atomic<int> deleted{0};
    auto* tf = new MemFile;
    auto* xf = new MemFile;
    tf->deleted = &deleted;
    xf->deleted = &deleted;
    tar::TarArchive* a = new_tar_archive(tf, xf, true);
    ASSERT_NE(a, nullptr);
    MemFile src("x");
    EXPECT_EQ(a->append_regfile(&src, "x"), 0);
    delete a;
    // One deletion for each file; a double delete or a leak would give another count.
    EXPECT_EQ(deleted.load(), 2);
}

}  // namespace

}  // namespace tar_writer_test
