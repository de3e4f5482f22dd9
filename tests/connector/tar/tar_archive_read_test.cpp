#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/tar/tar-archive.h"
#include "connector/tar/tar-core.h"
#include "connector/tar/tar-index.h"
#include "runtime/common/checksum.h"
#include "runtime/io/work-pool.h"
#include "tests/connector/tar/tar_pool_fixture.h"
#include "tests/connector/tar/tar_test_util.h"
#include "tests/support/log_capture.h"

namespace tar_archive_read_test {

using tartest::FdFile;
using tartest::MemFile;
using tartest::Watchdog;

namespace {

constexpr uint64_t PIECE = 2 << 20;  // what an iterator reads the archive in

std::string content(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

std::string long_path(size_t len, char c) {
    std::string p;
    while (p.size() + 10 < len) p += std::string(9, c) + "/";
    p += std::string(len - p.size(), 'f');
    return p;
}

struct Member {
    std::string path, data;
};

// An archive and its index as our writer makes them, with the offset of every member worked out
// here from the layout.
struct Built {
    std::string tar, idx;
    std::vector<Member> members;
    std::vector<uint64_t> offsets;
    uint64_t end = 0;  // where the end blocks start
};

Built build(const std::vector<Member>& ms) {
    Built b;
    b.members = ms;
    MemFile t, x;
    tar::TarArchive* w = new_tar_archive(&t, &x, false);
    for (const Member& m : ms) {
        MemFile src(m.data);
        EXPECT_EQ(w->append_regfile(&src, m.path), 0) << m.path;
        b.offsets.push_back(b.end);
        b.end += (m.path.size() >= 100 ? 3 : 1) * 512 + (m.data.size() + 511) / 512 * 512;
    }
    delete w;
    b.tar = t.data;
    b.idx = x.data;
    EXPECT_EQ(b.tar.size(), b.end + 1024);
    return b;
}

std::vector<Member> varied_members() {
    return {
        {"empty", ""},
        {"one", content(1, 1)},
        {"dir/block-less-one", content(511, 2)},
        {"dir/block", content(512, 3)},
        {"dir/block-and-one", content(513, 4)},
        {long_path(150, 'p'), content(7000, 5)},  // a pax path record
        {"big", content(PIECE + (1 << 20) + 17, 6)},  // beyond one iterator piece
        {"dir/sub/hundred-k", content(100000, 7)},
        {long_path(300, 'q'), content(5, 8)},
    };
}

// Many members, mostly small, a few spanning several iterator pieces.
std::vector<Member> many_members(int n) {
    std::vector<Member> ms;
    uint32_t x = 99;
    for (int i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        size_t size = i % 97 == 50 ? PIECE * 2 + (x >> 22) : (x >> 17) % 30000;
        ms.push_back({"set/m" + std::to_string(i), content(size, uint32_t(i))});
    }
    return ms;
}

// The whole member through pread in pieces of `piece` bytes.
std::string read_member(tar::TarArchiveFile* f, size_t piece) {
    std::string out, buf(piece, '\0');
    for (uint64_t off = 0;;) {
        ssize_t r = f->pread(&buf[0], piece, off_t(off));
        if (r < 0) {
            ADD_FAILURE() << "read failed at " << off << " errno " << errno;
            break;
        }
        if (r == 0) break;
        out.append(buf.data(), size_t(r));
        off += uint64_t(r);
    }
    return out;
}

std::string index_of(const std::vector<uint32_t>& entries) {
    MemFile f;
    tar::TarArchiveIndexImpl idx(&f, true);
    for (uint32_t e : entries) idx.push_back(e);
    EXPECT_EQ(idx.save(), 0);
    return f.data;
}

std::vector<uint32_t> entries_of(const std::string& idx) {
    MemFile f(idx);
    tar::TarArchiveIndexImpl loaded(&f, false);
    EXPECT_EQ(loaded.load(), 0);
    return loaded.entries;
}

std::unique_ptr<tar::TarArchive> open_mem(MemFile& t, MemFile& x) {
    return std::unique_ptr<tar::TarArchive>(open_tar_archive(&t, &x, false));
}

// An archive of ours opened for reading over in-memory files that count their reads.
struct Opened {
    explicit Opened(const std::vector<Member>& ms) : b(build(ms)), t(b.tar), x(b.idx), a(open_mem(t, x)) {}
    Built b;
    MemFile t, x;
    std::unique_ptr<tar::TarArchive> a;
};

TEST(TarArchiveRead, OursEveryMemberByteExactWithOneReadEach) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    Opened o(varied_members());
    auto& [b, t, x, a] = o;
    ASSERT_TRUE(a);
    EXPECT_TRUE(log.has("tar archive size: 9"));
    ASSERT_EQ(a->size(), 9);
    EXPECT_EQ(t.preads.load(), 2) << "opening reads the first block and where the index ends";
    for (size_t i = 0; i < b.members.size(); i++) {
        const Member& m = b.members[i];
        int before = t.preads.load();
        std::unique_ptr<tar::TarArchiveFile> f(a->open(i));
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->path(), m.path);
        EXPECT_EQ(f->size(), m.data.size());
        EXPECT_EQ(read_member(f.get(), 4093), m.data) << m.path;
        EXPECT_EQ(read_member(f.get(), m.data.size() + 1), m.data) << m.path;
        EXPECT_EQ(t.preads.load() - before, 1) << m.path << ": the region is read once, headers and content";
        EXPECT_EQ(t.offsets().back(), off_t(b.offsets[i])) << m.path;
    }

    // The standard library reads the archive we wrote the same way.
    tartest::TempDir dir;
    tartest::write_file(dir.file("ours.tar"), b.tar);
    tartest::PeerListing l;
    std::string why;
    if (!tartest::run_peer({"list", dir.file("ours.tar")}, &l, &why)) GTEST_SKIP() << why;
    ASSERT_EQ(l.members.size(), b.members.size());
    for (size_t i = 0; i < l.members.size(); i++) {
        EXPECT_EQ(l.members[i].name, b.members[i].path);
        EXPECT_EQ(l.members[i].offset, b.offsets[i]);
        EXPECT_EQ(l.members[i].sha256, tartest::sha256(b.members[i].data));
    }
}

TEST(TarArchiveRead, MemberFileOperations) {
    zktest::LogCapture log;
    Opened o({{"a", "x"}, {"data", content(10000, 3)}});
    auto& [b, t, x, a] = o;
    const std::string& d = b.members[1].data;
    ASSERT_TRUE(a);
    std::unique_ptr<tar::TarArchiveFile> f(a->open(1));
    ASSERT_TRUE(f);
    char buf[64];
    struct Read {
        const char* why;
        off_t offset;
        size_t count;
        ssize_t result;
    };
    const Read reads[] = {
        {"inside", 100, 50, 50},
        {"cut at the end", 9990, 64, 10},
        {"the last byte", 9999, 10, 1},
        {"at the end", 10000, 10, 0},
        {"beyond the end", 20000, 10, 0},
        {"nothing asked", 5, 0, 0},
    };
    for (const Read& r : reads) {
        EXPECT_EQ(f->pread(buf, r.count, r.offset), r.result) << r.why;
        if (r.result > 0) {
            EXPECT_EQ(std::string(buf, size_t(r.result)), d.substr(size_t(r.offset), size_t(r.result))) << r.why;
        }
    }
    errno = 0;
    EXPECT_EQ(f->pread(buf, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(log.has("[offset=100][count=50][m_offset=1024][data_off=1536]")) << "the DEBUG line of a read";

    // The cursor forms.
    std::string seq;
    for (;;) {
        ssize_t r = f->read(buf, sizeof(buf) - 3);
        ASSERT_GE(r, 0);
        if (r == 0) break;
        seq.append(buf, size_t(r));
    }
    EXPECT_EQ(seq, d);
    EXPECT_EQ(f->lseek(0, SEEK_END), 10000);
    EXPECT_EQ(f->lseek(4000, SEEK_SET), 4000);
    char v1[7], v2[300];
    struct iovec iov[2] = {{v1, sizeof(v1)}, {v2, sizeof(v2)}};
    EXPECT_EQ(f->readv(iov, 2), 307);
    EXPECT_EQ(std::string(v1, 7) + std::string(v2, 300), d.substr(4000, 307));
    EXPECT_EQ(f->preadv(iov, 2, 9800), 200) << "a vectored read is cut at the end too";
    EXPECT_EQ(std::string(v1, 7) + std::string(v2, 193), d.substr(9800));

    // fstat sets the size and nothing else.
    struct stat st, expect;
    memset(&st, 0x5a, sizeof(st));
    memset(&expect, 0x5a, sizeof(expect));
    expect.st_size = 10000;
    EXPECT_EQ(f->fstat(&st), 0);
    EXPECT_EQ(memcmp(&st, &expect, sizeof(st)), 0);

    // Nothing changes a member, and close is not how it is released.
    const std::pair<const char*, std::function<long()>> refused[] = {
        {"close", [&] { return long(f->close()); }},
        {"pwrite", [&] { return long(f->pwrite("x", 1, 0)); }},
        {"write", [&] { return long(f->write("x", 1)); }},
        {"pwritev", [&] { return long(f->pwritev(iov, 2, 0)); }},
        {"fsync", [&] { return long(f->fsync()); }},
        {"fdatasync", [&] { return long(f->fdatasync()); }},
        {"fchmod", [&] { return long(f->fchmod(0600)); }},
        {"fchown", [&] { return long(f->fchown(0, 0)); }},
        {"ftruncate", [&] { return long(f->ftruncate(0)); }},
    };
    for (const auto& r : refused) {
        errno = 0;
        EXPECT_EQ(r.second(), -1) << r.first;
        EXPECT_EQ(errno, ENOSYS) << r.first;
    }
    errno = 0;
    EXPECT_EQ(f->filesystem(), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_EQ(t.closes, 0) << "the archive file stays open";
    EXPECT_EQ(f->pread(buf, 10, 0), 10) << "the member still reads after the refused close";
}

TEST(TarArchiveRead, OpenOutOfRangeAndWritingArchives) {
    zktest::LogCapture log;
    Opened o({{"a", "1"}, {"b", "2"}});
    auto& [b, t, x, a] = o;
    ASSERT_TRUE(a);
    for (uint64_t i : {uint64_t(2), uint64_t(1000), uint64_t(-1)}) {
        errno = 0;
        EXPECT_EQ(a->open(i), nullptr) << i;
        EXPECT_EQ(errno, ERANGE) << i;
    }
    EXPECT_TRUE(log.has("invalid index 2"));
    MemFile src("z");
    errno = 0;
    EXPECT_EQ(a->append_regfile(&src, "c"), -1) << "an archive opened for reading takes no members";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(a->size(), 2);
    EXPECT_EQ(t.data, b.tar);

    // An archive being written has no index to read members by.
    MemFile wt, wx;
    std::unique_ptr<tar::TarArchive> w(new_tar_archive(&wt, &wx, false));
    ASSERT_EQ(w->append_regfile(&src, "m"), 0);
    errno = 0;
    EXPECT_EQ(w->open(0), nullptr);
    EXPECT_EQ(errno, ERANGE);
    std::unique_ptr<tar::TarArchiveFileIterator> it(w->iterator(0, 10, nullptr));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->next(), nullptr);
}

// Archives written by the standard library in three formats (directories, symlinks, GNU long
// names, pax records among the files), indexed by gen_tar_archive_index, read from real files.
TEST(TarArchiveRead, TarfileArchivesByteExact) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    tartest::TempDir dir;
    for (const char* fmt : {"gnu", "pax", "ustar"}) {
        std::string path = dir.file(std::string(fmt) + ".tar"), idx = dir.file(std::string(fmt) + ".idx");
        tartest::PeerListing l;
        std::string why;
        if (!tartest::run_peer({"make", fmt, path}, &l, &why)) GTEST_SKIP() << why;
        ASSERT_EQ(gen_tar_archive_index(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC)),
                  0);
        std::vector<tartest::PeerMember> regular;
        for (const auto& m : l.members) {
            if (m.regular()) regular.push_back(m);
        }
        std::atomic<int> deleted{0};
        tar::TarArchive* a =
            open_tar_archive(FdFile::open(path, O_RDONLY, &deleted), FdFile::open(idx, O_RDONLY, &deleted), true);
        ASSERT_TRUE(a) << fmt;
        ASSERT_EQ(a->size(), int64_t(regular.size())) << fmt;
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, regular.size(), nullptr));
        for (size_t i = 0; i < regular.size(); i++) {
            std::vector<char> name(regular[i].name.begin(), regular[i].name.end());
            name.push_back(0);
            std::string expect_path = tar_sanitize_path(name.data());
            std::unique_ptr<tar::TarArchiveFile> f(a->open(i));
            ASSERT_TRUE(f) << fmt << " " << i;
            EXPECT_EQ(f->path(), expect_path) << fmt;
            EXPECT_EQ(f->size(), regular[i].size) << fmt << " " << expect_path;
            EXPECT_EQ(tartest::sha256(read_member(f.get(), 1000)), regular[i].sha256) << fmt << " " << expect_path;
            std::unique_ptr<tar::TarArchiveFile> g(it->next());
            ASSERT_TRUE(g) << fmt << " " << i;
            EXPECT_EQ(g->path(), expect_path) << fmt;
            EXPECT_EQ(tartest::sha256(read_member(g.get(), 777)), regular[i].sha256) << fmt << " " << expect_path;
        }
        EXPECT_EQ(it->next(), nullptr);
        it.reset();
        EXPECT_EQ(deleted.load(), 0);
        delete a;
        EXPECT_EQ(deleted.load(), 2) << "ownership: both files go with the archive";
    }
}

// Runs the peer into `l`: skips the test when GNU tar (or the interpreter) is missing, fails it
// when the peer fails otherwise.
#define RUN_PEER_OR_SKIP(l, ...)                                                                  \
    do {                                                                                          \
        std::string why_;                                                                         \
        if (!tartest::run_peer({__VA_ARGS__}, &(l), &why_)) {                                     \
            if (why_.find("skip: ") != std::string::npos || why_.find("not installed") != std::string::npos) \
                GTEST_SKIP() << why_;                                                             \
            FAIL() << why_;                                                                       \
        }                                                                                         \
    } while (0)

// Members over 8 GiB carry their size in base-256 (GNU tar and tarfile alike). Read as empty,
// the member would be lost and the archive inside its data would show up as outer members. The
// fixture is a sparse file: the big member's data is a small archive, then a hole.
TEST(TarArchiveRead, MembersOver8GiBWithBase256Sizes) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    constexpr uint64_t BIG = (9ull << 30) + 1000;
    for (const char* tool : {"tarfile", "gnutar"}) {
        const std::string path = dir.file(std::string(tool) + ".tar"), idx = path + ".idx";
        tartest::PeerListing l;
        RUN_PEER_OR_SKIP(l, "make-big", tool, path);
        ASSERT_EQ(l.members.size(), 2u) << tool;
        ASSERT_EQ(l.members[0].size, BIG) << tool;
        ASSERT_EQ(gen_tar_archive_index(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC)),
                  0)
            << tool;
        std::unique_ptr<tar::TarArchive> a(
            open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDONLY), true));
        ASSERT_TRUE(a) << tool;
        ASSERT_EQ(a->size(), 2) << tool << ": the inner archive's member is not an outer one";
        std::unique_ptr<tar::TarArchiveFile> big(a->open(0));
        ASSERT_TRUE(big) << tool;
        EXPECT_EQ(big->path(), "big");
        EXPECT_EQ(big->size(), BIG);
        char head[12] = {};
        ASSERT_EQ(big->pread(head, sizeof(head), 0), ssize_t(sizeof(head)));
        EXPECT_EQ(std::string(head, 12), "inner/secret") << "the data begins with the inner archive";
        std::string tail(2000, 'x');
        ASSERT_EQ(big->pread(&tail[0], tail.size(), off_t(BIG - 1000)), 1000);
        EXPECT_EQ(tail.substr(0, 1000), std::string(1000, '\0'));
        EXPECT_EQ(big->pread(&tail[0], 1, off_t(BIG)), 0);
        std::unique_ptr<tar::TarArchiveFile> after(a->open(1));
        ASSERT_TRUE(after) << tool;
        EXPECT_EQ(after->path(), "after");
        EXPECT_EQ(tartest::sha256(read_member(after.get(), 100)), l.members[1].sha256) << tool;
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, 2, nullptr));
        for (const char* name : {"big", "after"}) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            ASSERT_TRUE(f) << tool << " " << name;
            EXPECT_EQ(f->path(), name);
        }
        EXPECT_EQ(it->next(), nullptr);
        if (std::string(tool) == "gnutar") {
            // GNU tar wrote the ids beyond seven octal digits in base-256 as well.
            FdFile* raw = FdFile::open(path, O_RDONLY);
            ASSERT_TRUE(raw);
            tar::TarCore core(raw, 0);
            ASSERT_EQ(core.read_header(), 0);
            EXPECT_EQ(core.uid(), 3000000u);
            EXPECT_EQ(core.gid(), 4000000u);
            EXPECT_EQ(core.mode() & 0xf000, 0x8000u);
            delete raw;
        }
    }
}

// A pax record whose length has a leading zero is decimal, as tarfile reads it. Read as octal,
// the record would end early and its tail would give "a" a size of 999: its data would swallow
// "b"'s header, "b" would be lost, and "a" would hand out bytes the archive does not hold as "a".
TEST(TarArchiveRead, PaxLengthWithLeadingZeroAgreesWithTarfile) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    const std::string path = dir.file("pax-zero.tar"), idx = path + ".idx";
    tartest::PeerListing l;
    RUN_PEER_OR_SKIP(l, "make-pax-zero", path);
    ASSERT_EQ(l.members.size(), 3u);
    ASSERT_EQ(gen_tar_archive_index(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC)), 0)
        << log.all();
    std::unique_ptr<tar::TarArchive> a(open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDONLY), true));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), 3);
    std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, 3, nullptr));
    for (size_t i = 0; i < 3; i++) {
        std::unique_ptr<tar::TarArchiveFile> f(it->next());
        ASSERT_TRUE(f) << i;
        EXPECT_EQ(f->path(), l.members[i].name);
        EXPECT_EQ(f->size(), l.members[i].size) << l.members[i].name;
        EXPECT_EQ(tartest::sha256(read_member(f.get(), 512)), l.members[i].sha256) << l.members[i].name;
    }
    EXPECT_EQ(it->next(), nullptr);
}

// Numeric pax values on archives that are well formed but for one value: "a" (10 bytes in its
// size field, 700 in its pax "size" where the value is a number), "b" (700 bytes), "c" (3). The
// tarfile column is what Python's tarfile lists (member sizes; "error" when it raises part-way):
// where it reads the value loosely, or gives up, the archive has no one meaning and we refuse it
// (EINVAL, one ERROR line naming the record, escaped). GNU tar, for its part, warns "Malformed
// extended header" or "out of range" on every value refused here but the mtime forms, and then
// uses the size field.
TEST(TarArchiveRead, PaxNumericValuesAgainstTarfile) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    const std::string refused = "EINVAL";
    struct Case {
        const char* key;
        std::string value;
        const char* tarfile;
        std::string ours;
        const char* why;
    };
    const Case cases[] = {
        {"size", "5", "5 700 3", "5 700 3", "a plain size: both read 5 bytes"},
        {"size", "0010", "10 700 3", "10 700 3", "leading zeros are decimal for both"},
        {"size", "12x", "0", refused, "tarfile takes 0 and loses b and c, GNU tar takes the field (10)"},
        {"size", "-5", "-5", refused, "tarfile takes a negative size and loses b and c"},
        {"size", " 12", "12 700 3", refused, "tarfile skips blanks, GNU tar refuses the value"},
        {"size", "12 ", "12 700 3", refused, "tarfile skips blanks, GNU tar refuses the value"},
        {"size", "+12", "12 700 3", refused, "tarfile takes a sign"},
        {"size", "1_2", "12 700 3", refused, "tarfile takes '_' between digits"},
        {"size", "\xd9\xa1\xd9\xa2", "12 700 3", refused, "tarfile takes the digits of other scripts"},
        {"size", "0x10", "0", refused, "tarfile takes 0"},
        {"size", "", "0", refused, "tarfile takes 0"},
        {"size", "1\n2", "0", refused, "tarfile takes 0; the log line escapes the newline"},
        {"size", "9223372036854775808", "9223372036854775808 error", refused, "beyond 63 bits: tarfile raises"},
        {"mtime", "1700000000.5", "10 700 3", "10 700 3", "a fraction"},
        {"mtime", "-100", "10 700 3", "10 700 3", "before 1970, as tarfile writes it"},
        {"mtime", "12x", "10 700 3", refused, "tarfile takes 0 for the time, GNU tar reads 12"},
        {"mtime", "1.2.3", "10 700 3", refused, "tarfile takes 0 for the time"},
        {"uid", "3000000", "10 700 3", "10 700 3", "an id beyond the header field's 7 octal digits"},
        {"uid", "-1", "10 700 3", refused, "tarfile takes -1, GNU tar says out of range"},
        {"gid", "4294967296", "10 700 3", refused, "beyond 32 bits"},
        {"gid", "x", "10 700 3", refused, "tarfile takes 0"},
    };
    auto sizes = [](const tartest::PeerListing& l) {
        std::string s;
        for (const auto& m : l.members) s += (s.empty() ? "" : " ") + m.size_text;
        return l.error.empty() ? s : s + " error";
    };
    // How peer text reads in a log line: control bytes, DEL and '\\' as \xNN.
    auto escaped = [](const std::string& v) {
        std::string s;
        char buf[8];
        for (unsigned char ch : v) {
            if (ch < 0x20 || ch == 0x7f || ch == '\\') {
                snprintf(buf, sizeof(buf), "\\x%02X", ch);
                s += buf;
            } else {
                s += char(ch);
            }
        }
        return s;
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string hex;
        for (unsigned char ch : c.value) {
            static const char* digits = "0123456789abcdef";
            hex += digits[ch >> 4];
            hex += digits[ch & 15];
        }
        const std::string path = dir.file("pax-value-" + std::to_string(n++) + ".tar"), idx = path + ".idx";
        const std::string what = std::string(c.key) + "='" + c.value + "': " + c.why;
        tartest::PeerListing l;
        RUN_PEER_OR_SKIP(l, "make-pax-value", c.key, hex, path);
        EXPECT_EQ(sizes(l), c.tarfile) << what;
        log.clear();
        errno = 0;
        int rc = gen_tar_archive_index(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC));
        if (c.ours == refused) {
            EXPECT_EQ(rc, -1) << what;
            EXPECT_EQ(errno, EINVAL) << what;
            EXPECT_EQ(log.count("invalid pax record value"), 1) << what << "\n" << log.all();
            EXPECT_TRUE(log.has("[key=" + std::string(c.key) + "][value=" + escaped(c.value) + "]"))
                << what << "\n" << log.all();
            continue;
        }
        ASSERT_EQ(rc, 0) << what << "\n" << log.all();
        std::unique_ptr<tar::TarArchive> a(
            open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDONLY), true));
        ASSERT_TRUE(a) << what;
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, uint64_t(a->size()), nullptr));
        std::string ours;
        for (size_t i = 0;; i++) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            if (!f) break;
            ours += (ours.empty() ? "" : " ") + std::to_string(f->size());
            ASSERT_LT(i, l.members.size()) << what;
            EXPECT_EQ(f->path(), l.members[i].name) << what;
            EXPECT_EQ(tartest::sha256(read_member(f.get(), 512)), l.members[i].sha256) << what;
        }
        EXPECT_EQ(ours, c.ours) << what;
    }
}

// Sparse members of GNU tar: the old 'S' form and the three pax forms. Their data is a packed
// map and the file's non-hole pieces, never the file: the index is not built (EINVAL), and with
// an index from elsewhere the member is refused while its neighbours read as they are.
TEST(TarArchiveRead, SparseMembersRefused) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    for (const char* kind : {"gnu", "0.0", "0.1", "1.0"}) {
        const std::string path = dir.file(std::string("sparse-") + kind + ".tar"), idx = path + ".idx";
        tartest::PeerListing l;
        RUN_PEER_OR_SKIP(l, "make-sparse", kind, path);
        ASSERT_EQ(l.members.size(), 3u) << kind;
        log.clear();
        errno = 0;
        EXPECT_EQ(gen_tar_archive_index(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC)),
                  -1)
            << kind;
        EXPECT_EQ(errno, EINVAL) << kind;
        EXPECT_TRUE(log.has("sparse tar member not supported")) << kind << "\n" << log.all();

        // The index the peer's offsets give, as if every member were a plain file.
        std::vector<uint32_t> entries;
        uint64_t prev = 0;
        for (const auto& m : l.members) {
            entries.push_back(uint32_t((m.offset - prev) / 512));
            prev = m.offset;
        }
        entries.push_back(uint32_t((l.end - prev) / 512));
        tartest::write_file(idx, index_of(entries));
        std::unique_ptr<tar::TarArchive> a(
            open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDONLY), true));
        ASSERT_TRUE(a) << kind;
        ASSERT_EQ(a->size(), 3);
        std::unique_ptr<tar::TarArchiveFile> plain(a->open(0)), last(a->open(2));
        ASSERT_TRUE(plain && last) << kind;
        EXPECT_EQ(tartest::sha256(read_member(plain.get(), 4096)), l.members[0].sha256);
        EXPECT_EQ(tartest::sha256(read_member(last.get(), 4096)), l.members[2].sha256);
        errno = 0;
        EXPECT_EQ(a->open(1), nullptr) << kind;
        EXPECT_EQ(errno, EINVAL) << kind;
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, 3, nullptr));
        std::unique_ptr<tar::TarArchiveFile> first(it->next());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->path(), "plain");
        first.reset();
        EXPECT_EQ(it->next(), nullptr) << kind;
    }
}

// Hard links as GNU tar writes them in each of its formats and as tarfile writes them: the link
// has no data of its own, and the index has no way to point it at its target's. The archive is
// refused (EINVAL) rather than listed with two files of three.
TEST(TarArchiveRead, HardLinksRefused) {
    zktest::LogCapture log;
    tartest::TempDir dir;
    for (const char* tool : {"tarfile", "gnu", "oldgnu", "posix", "ustar", "v7"}) {
        const std::string path = dir.file(std::string("hardlink-") + tool + ".tar"), idx = path + ".idx";
        tartest::PeerListing l;
        RUN_PEER_OR_SKIP(l, "make-hardlink", tool, path);
        ASSERT_EQ(l.members.size(), 3u) << tool;
        ASSERT_EQ(l.members[2].type, '1') << tool;
        log.clear();
        std::atomic<int> deleted{0};
        errno = 0;
        EXPECT_EQ(gen_tar_archive_index(FdFile::open(path, O_RDONLY, &deleted),
                                        FdFile::open(idx, O_RDWR | O_CREAT | O_TRUNC, &deleted)),
                  -1)
            << tool;
        EXPECT_EQ(errno, EINVAL) << tool;
        EXPECT_EQ(deleted.load(), 2) << tool;
        EXPECT_TRUE(log.has("hard link tar member not supported")) << tool << "\n" << log.all();
        EXPECT_TRUE(log.has("[path=linked][link=first]")) << tool << "\n" << log.all();

        // Indexes from elsewhere: one that counts the link as a file of its own, and one that
        // counts only members with data, as this system's builder did before links were refused,
        // so that the link lies in the region of "second", the member before it. Either way the
        // members that are what the index says read whole, the one the link touches fails with
        // EINVAL and the link's line, and nothing is handed out in its place.
        const auto& m = l.members;
        struct Layout {
            const char* why;
            std::vector<uint32_t> entries;
            size_t fails;  // the member that fails
            const char* line;  // its own line, besides the link's
        };
        const Layout layouts[] = {
            {"the link as a file",
             {uint32_t(m[0].offset / 512), uint32_t((m[1].offset - m[0].offset) / 512),
              uint32_t((m[2].offset - m[1].offset) / 512), uint32_t((l.end - m[2].offset) / 512)},
             2, "failed to read tar header, offset"},
            {"the link in the region of the member before it",
             {uint32_t(m[0].offset / 512), uint32_t((m[1].offset - m[0].offset) / 512),
              uint32_t((l.end - m[1].offset) / 512)},
             1, "failed to read tar header after member"},
        };
        for (const Layout& lay : layouts) {
            const std::string what = std::string(tool) + ", " + lay.why;
            tartest::write_file(idx, index_of(lay.entries));
            std::unique_ptr<tar::TarArchive> a(
                open_tar_archive(FdFile::open(path, O_RDONLY), FdFile::open(idx, O_RDONLY), true));
            ASSERT_TRUE(a) << what;
            ASSERT_EQ(a->size(), int64_t(lay.entries.size() - 1)) << what;
            for (size_t i = 0; i < lay.fails; i++) {
                std::unique_ptr<tar::TarArchiveFile> f(a->open(i));
                ASSERT_TRUE(f) << what << " " << i;
                EXPECT_EQ(f->path(), m[i].name) << what;
                EXPECT_EQ(tartest::sha256(read_member(f.get(), 4096)), m[i].sha256) << what;
            }
            log.clear();
            errno = 0;
            EXPECT_EQ(a->open(lay.fails), nullptr) << what;
            EXPECT_EQ(errno, EINVAL) << what;
            EXPECT_TRUE(log.has("hard link tar member not supported")) << what << "\n" << log.all();
            EXPECT_TRUE(log.has("[path=linked][link=first]")) << what << "\n" << log.all();
            EXPECT_TRUE(log.has(lay.line)) << what << "\n" << log.all();
            // An iterator over the whole range hands out the same members, then stops at the
            // failing one with its errno, and stays there.
            std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, uint64_t(a->size()), nullptr));
            for (size_t i = 0; i < lay.fails; i++) {
                std::unique_ptr<tar::TarArchiveFile> f(it->next());
                ASSERT_TRUE(f) << what << " " << i;
                EXPECT_EQ(tartest::sha256(read_member(f.get(), 4096)), m[i].sha256) << what;
            }
            for (int again = 0; again < 2; again++) {
                errno = 0;
                EXPECT_EQ(it->next(), nullptr) << what;
                EXPECT_EQ(errno, EINVAL) << what;
            }
        }
    }
}

TEST(TarArchiveOpen, NullFiles) {
    zktest::LogCapture log;
    for (bool ownership : {false, true}) {
        std::atomic<int> deleted{0};
        auto* t = new MemFile(build({{"a", "1"}}).tar);
        t->deleted = &deleted;
        errno = 0;
        EXPECT_EQ(open_tar_archive(t, nullptr, ownership), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(log.has("tar file or index file is nullptr"));
        EXPECT_EQ(deleted.load(), ownership ? 1 : 0) << "with ownership the file given is released";
        if (!ownership) delete t;
    }
}

// Every way an archive or its index can be unfit to open, each with and without ownership.
TEST(TarArchiveOpen, Refusals) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    const Built b = build({{"first", content(700, 1)}, {"second", content(3000, 2)}, {"third", content(1, 3)}});
    const std::vector<uint32_t> entries = entries_of(b.idx);
    struct Case {
        const char* why;
        std::function<void(MemFile& t, MemFile& x)> spoil;
        int err;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"a flipped byte in the first header", [](MemFile& t, MemFile&) { t.data[3] ^= 1; }, EINVAL,
         {"tar header checksum error", "not a tar file"}},
        {"a checksum field without digits", [](MemFile& t, MemFile&) { memcpy(&t.data[148], "xxxxxx", 6); },
         EINVAL, {"tar header checksum error", "not a tar file"}},
        {"a first block of NUL bytes", [](MemFile& t, MemFile&) { memset(&t.data[0], 0, 512); }, EINVAL,
         {"tar header checksum error", "not a tar file"}},
        {"an archive shorter than a block", [](MemFile& t, MemFile&) { t.data.resize(100); }, EINVAL,
         {"read tar file header error, expect 512, ret 100", "not a tar file"}},
        {"an empty archive file", [](MemFile& t, MemFile&) { t.data.clear(); }, EINVAL,
         {"read tar file header error, expect 512, ret 0", "not a tar file"}},
        {"a failing archive read",
         [](MemFile& t, MemFile&) {
             t.fail_from = 1;
             t.fail_errno = ETIMEDOUT;
         },
         ETIMEDOUT, {"read tar file header failed", "not a tar file"}},
        {"an index with a broken magic", [](MemFile&, MemFile& x) { x.data[0] ^= 1; }, EINVAL,
         {"header magic mismatch", "failed to load tar index"}},
        {"a failing index read",
         [](MemFile&, MemFile& x) {
             x.fail_from = 1;
             x.fail_errno = ECONNRESET;
         },
         ECONNRESET, {"failed to read tar index header", "failed to load tar index"}},
        {"a valid index claiming one block more than the archive holds",
         [&](MemFile&, MemFile& x) {
             std::vector<uint32_t> e = entries;
             e.back() += 3;  // the two end blocks and one more
             x.data = index_of(e);
         },
         EINVAL, {"tar index exceeds archive", "failed to load tar index"}},
        {"a valid index with a member region of 4 GiB",
         [&](MemFile&, MemFile& x) {
             std::vector<uint32_t> e = entries;
             e[1] = UINT32_MAX;
             x.data = index_of(e);
         },
         EINVAL, {"tar index exceeds archive", "failed to load tar index"}},
        {"the archive cut inside its last member", [&](MemFile& t, MemFile&) { t.data.resize(b.end - 1); }, EINVAL,
         {"tar index exceeds archive", "failed to load tar index"}},
        // An index written for another archive under the same name, as a failed upload of the
        // index leaves the previous one beside the new archive: the index's end falls on a
        // member's header, inside data, or on a partial block.
        {"an index of the first two members only: a member where it ends",
         [&](MemFile&, MemFile& x) { x.data = index_of({entries[0], entries[1], entries[2]}); }, EIO,
         {"tar index does not match the archive", "failed to load tar index"}},
        {"an index that ends inside the last member's data",
         [&](MemFile&, MemFile& x) {
             std::vector<uint32_t> e = entries;
             e.back() -= 1;
             x.data = index_of(e);
         },
         EIO, {"tar index does not match the archive", "failed to load tar index"}},
        {"one zero block, then a header, where the index ends",
         [&](MemFile& t, MemFile&) {
             t.data.resize(b.end + 512);
             t.data += tartest::ustar_blocks("more", '0', 3);
         },
         EIO, {"tar index does not match the archive", "failed to load tar index"}},
        {"a partial block where the index ends", [&](MemFile& t, MemFile&) { t.data.resize(b.end + 100); }, EIO,
         {"tar index does not match the archive", "failed to load tar index"}},
        {"an index of no members beside an archive with members",
         [](MemFile&, MemFile& x) { x.data = index_of({0}); }, EIO,
         {"tar index does not match the archive", "failed to load tar index"}},
        {"an index of no members, a zero block, then the members",
         [](MemFile& t, MemFile& x) {
             t.data.insert(0, 512, '\0');
             x.data = index_of({0});
         },
         EIO, {"tar index does not match the archive", "failed to load tar index"}},
        {"a failing read where the index ends",
         [](MemFile& t, MemFile&) {
             t.fail_from = 2;
             t.fail_errno = ECONNRESET;
         },
         ECONNRESET, {"failed to read the end of tar archive", "failed to load tar index"}},
        {"an archive that cannot be stat'ed", [](MemFile& t, MemFile&) { t.fail_fstat = EACCES; }, EACCES,
         {"failed to stat tar file", "errno=13"}},
    };
    for (const Case& c : cases) {
        for (bool ownership : {false, true}) {
            std::atomic<int> deleted{0};
            auto* t = new MemFile(b.tar);
            auto* x = new MemFile(b.idx);
            t->deleted = x->deleted = &deleted;
            c.spoil(*t, *x);
            log.clear();
            errno = 0;
            EXPECT_EQ(open_tar_archive(t, x, ownership), nullptr) << c.why;
            EXPECT_EQ(errno, c.err) << c.why;
            for (const std::string& line : c.lines) EXPECT_TRUE(log.has(line)) << c.why << ": " << line << "\n" << log.all();
            EXPECT_EQ(deleted.load(), ownership ? 2 : 0) << c.why;
            EXPECT_TRUE(log.has("destruct TarArchiveImpl done")) << c.why;
            if (!ownership) {
                delete t;
                delete x;
            }
        }
    }

    // What still opens: the end blocks counted into the last region (the index then claims the
    // whole file), an archive with one end block or none, one padded with zero blocks beyond the
    // two, and a first header summed over signed bytes as some old writers did.
    struct Opens {
        const char* why;
        uint64_t archive_size;  // the archive cut or padded with NUL bytes to this
        uint32_t extra_blocks;  // added to the last region
    };
    const Opens opens[] = {
        {"the end blocks counted into the last region", b.end + 1024, 2},
        {"the second end block counted into the last region", b.end + 1024, 1},
        {"one end block", b.end + 512, 0},
        {"no end block", b.end, 0},
        {"zero blocks up to a record of 10 KiB", 10240, 0},
    };
    for (const Opens& c : opens) {
        MemFile t(b.tar), x(b.idx);
        t.data.resize(c.archive_size, '\0');
        std::vector<uint32_t> e = entries;
        e.back() += c.extra_blocks;
        x.data = index_of(e);
        auto a = open_mem(t, x);
        ASSERT_TRUE(a) << c.why << "\n" << log.all();
        std::unique_ptr<tar::TarArchiveFile> f(a->open(2));
        ASSERT_TRUE(f) << c.why;
        EXPECT_EQ(read_member(f.get(), 10), b.members[2].data) << c.why;
    }
    {
        MemFile t(b.tar), x(b.idx);
        t.data[265] = char(0xe9);  // uname: a byte that the two sums count differently
        memset(&t.data[148], ' ', 8);
        int sum = 0;
        for (int i = 0; i < 512; i++) sum += int(static_cast<signed char>(t.data[size_t(i)]));
        char field[8];
        snprintf(field, sizeof(field), "%06o", sum);
        memcpy(&t.data[148], field, 7);
        ASSERT_NE(tar::tar_unsigned_checksum(t.data.data()), sum);
        auto a = open_mem(t, x);
        ASSERT_TRUE(a);
        std::unique_ptr<tar::TarArchiveFile> f(a->open(0));
        ASSERT_TRUE(f);
        EXPECT_EQ(read_member(f.get(), 100), b.members[0].data);
    }
}

// Archives of no entries, as writers make them: nothing but zero blocks, two (ours, tarfile), a
// record of them (GNU tar) or a single one. With an index of no members they open as archives of
// size 0: no member opens, and every iterator ends at once.
TEST(TarArchiveOpen, ArchivesOfNoEntries) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    const Built ours = build({});
    ASSERT_EQ(ours.tar, std::string(1024, '\0'));
    ASSERT_EQ(entries_of(ours.idx), std::vector<uint32_t>{0});
    struct Case {
        const char* why;
        size_t zeros;
    };
    const Case cases[] = {
        {"two end blocks", 1024},
        {"a record of 10 KiB of zero blocks", 10240},
        {"one end block", 512},
    };
    for (const Case& c : cases) {
        log.clear();
        MemFile t(std::string(c.zeros, '\0')), x(ours.idx);
        auto a = open_mem(t, x);
        ASSERT_TRUE(a) << c.why << "\n" << log.all();
        EXPECT_EQ(a->size(), 0) << c.why;
        EXPECT_TRUE(log.has("tar archive size: 0")) << c.why;
        errno = 0;
        EXPECT_EQ(a->open(0), nullptr) << c.why;
        EXPECT_EQ(errno, ERANGE) << c.why;
        for (uint64_t end : {uint64_t(0), uint64_t(1), UINT64_MAX}) {
            std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, end, nullptr));
            ASSERT_TRUE(it) << c.why;
            EXPECT_EQ(it->next(), nullptr) << c.why << " " << end;
        }
    }
}

// Indexes that fit the archive's size but not its members, as a damaged or hostile index file
// with valid checksums would be. Archive: "a" (1000 bytes) at block 0, directory "d/" at block 3,
// "b" (10 bytes) at block 4, end blocks at 6.
TEST(TarArchiveRead, IndexThatDisagreesWithTheArchive) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    const std::string archive = tartest::ustar_blocks("a", '0', 1000) + tartest::ustar_blocks("d/", '5', 0) +
                                tartest::ustar_blocks("b", '0', 10) + std::string(1024, '\0');
    struct Case {
        const char* why;
        std::vector<uint32_t> entries;
        uint64_t bad;     // the first member that must be refused
        int err;
        const char* line;
    };
    const Case cases[] = {
        {"the true index: the directory is inside a's region", {0, 4, 2}, 2, 0, nullptr},
        {"b placed on the directory", {0, 3, 3}, 1, EIO, "not a regular file, offset 1536, type 5"},
        {"a's region shorter than its content", {0, 2, 4}, 0, EIO, "tar member exceeds its index region"},
        {"the first member placed inside a's content", {1, 3, 2}, 0, EINVAL, "failed to read tar header, offset 512"},
        {"a member where the end blocks are", {0, 4, 2, 1}, 2, EIO, "failed to read tar header, offset 3072, ret 1"},
        {"b with an empty region, the next entry taking its blocks", {0, 4, 0, 2}, 1, EIO,
         "tar member exceeds its index region"},
        // An index made for another archive that ends at the same place: b would be left out
        // of the listing without a word.
        {"b inside a's region, where only entries without data may be", {0, 6}, 0, EIO,
         "tar index does not match the archive: an unindexed file after member"},
    };
    for (const Case& c : cases) {
        MemFile t(archive), x(index_of(c.entries));
        auto a = open_mem(t, x);
        ASSERT_TRUE(a) << c.why;
        const uint64_t n = c.entries.size() - 1;
        const char* expect[] = {"a", "b"};
        for (uint64_t i = 0; i < n; i++) {
            log.clear();
            errno = 0;
            std::unique_ptr<tar::TarArchiveFile> f(a->open(i));
            if (i < c.bad) {
                ASSERT_TRUE(f) << c.why << " " << i;
                EXPECT_EQ(f->path(), expect[i]);
                EXPECT_EQ(read_member(f.get(), 100), std::string(i == 0 ? 1000 : 10, 'd'));
            } else if (i == c.bad) {
                EXPECT_FALSE(f) << c.why;
                EXPECT_EQ(errno, c.err) << c.why;
                EXPECT_TRUE(log.has(c.line)) << c.why << "\n" << log.all();
            }
        }
        // The iterator stops at the same member, and stays there: it never skips past a member
        // it could not read.
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, n, nullptr));
        for (uint64_t i = 0; i < c.bad && i < n; i++) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            ASSERT_TRUE(f) << c.why << " " << i;
            EXPECT_EQ(f->path(), expect[i]);
        }
        if (c.bad < n) {
            for (int again = 0; again < 2; again++) {
                errno = 0;
                EXPECT_EQ(it->next(), nullptr) << c.why;
                EXPECT_EQ(errno, c.err) << c.why;
            }
        } else {
            EXPECT_EQ(it->next(), nullptr);
        }
    }
}

// A lone zero block between two members is skipped by the reader, and a writer may count it into
// either member's region: both indexes read the same two members.
// The region check names the member read and the entry found after it, both from the archive:
// escaped, so that a crafted name cannot forge or break the line.
TEST(TarArchiveRead, RegionCheckLogsNamesEscaped) {
    zktest::LogCapture log;
    MemFile t(tartest::ustar_blocks("a\tb", '0', 3) + tartest::ustar_blocks("evil\n2026|ERROR|x", '0', 3) +
              std::string(1024, '\0'));
    MemFile x(index_of({0, 4}));
    auto a = open_mem(t, x);
    ASSERT_TRUE(a) << log.all();
    errno = 0;
    EXPECT_EQ(a->open(0), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(log.has("[path=a\\tb][found=evil\\n2026|ERROR|x]")) << log.all();
    for (std::string line : log.lines()) {
        line.pop_back();  // the line's own newline
        EXPECT_EQ(line.find_first_of("\t\n"), std::string::npos) << line;
    }
}

TEST(TarArchiveRead, LoneZeroBlockInEitherRegion) {
    zktest::LogCapture log;
    const std::string archive = tartest::ustar_blocks("a", '0', 1000) + std::string(512, '\0') +
                                tartest::ustar_blocks("b", '0', 10) + std::string(1024, '\0');
    for (const std::vector<uint32_t>& entries : {std::vector<uint32_t>{0, 3, 3}, std::vector<uint32_t>{0, 4, 2}}) {
        MemFile t(archive), x(index_of(entries));
        auto a = open_mem(t, x);
        ASSERT_TRUE(a) << entries[1];
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, 2, nullptr));
        for (const char* name : {"a", "b"}) {
            std::unique_ptr<tar::TarArchiveFile> f(a->open(name[0] == 'a' ? 0 : 1)), g(it->next());
            ASSERT_TRUE(f && g) << entries[1] << " " << name << "\n" << log.all();
            EXPECT_EQ(f->path(), name);
            EXPECT_EQ(g->path(), name);
        }
    }
}

// Several threads open members of one archive at once and read them while the others do.
TEST(TarArchiveRead, MembersOpenedAndReadConcurrently) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    Opened o(many_members(120));
    auto& [b, t, x, a] = o;
    ASSERT_TRUE(a);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; k++) {
        threads.emplace_back([&, k] {
            std::vector<std::unique_ptr<tar::TarArchiveFile>> files;
            for (size_t i = size_t(k); i < o.b.members.size(); i += 4) files.emplace_back(o.a->open(i));
            for (size_t j = 0; j < files.size(); j++) {
                const std::string& want = o.b.members[size_t(k) + 4 * j].data;
                std::string buf(want.size() + 1, '\0');
                if (!files[j] || files[j]->pread(&buf[0], buf.size(), 0) != ssize_t(want.size()) ||
                    buf.compare(0, want.size(), want) != 0) {
                    bad++;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(t.preads.load(), 2 + int(b.members.size()))
        << "the first block and the end at opening, then one read per member";
}

class TarIterate : public tartest::PoolTest {};

// Every chunking of a 300-member archive, each chunk read through its own iterator, gives every
// member once, byte-exact, in order; the archive is read once per 2 MiB piece of each range.
TEST_F(TarIterate, ChunkedRangesWithAndWithoutPool) {
    Watchdog wd(240);
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    const uint64_t n = 300;
    Opened o(many_members(int(n)));
    auto& [b, t, x, a] = o;
    ASSERT_TRUE(a);
    for (zelkor::WorkPool* p : {static_cast<zelkor::WorkPool*>(nullptr), pool.get()}) {
        for (uint64_t chunk : {uint64_t(1), uint64_t(31), uint64_t(32), uint64_t(127), uint64_t(128), n, 1000ul}) {
            uint64_t next_member = 0;
            for (uint64_t start = 0; start < n; start += chunk) {
                const uint64_t end = std::min(start + chunk, n);
                const uint64_t first = b.offsets[start], last = end < n ? b.offsets[end] : b.end;
                int before = t.preads.load();
                {
                    std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(start, start + chunk, p));
                    ASSERT_TRUE(it);
                    for (uint64_t i = start; i < end; i++) {
                        std::unique_ptr<tar::TarArchiveFile> f(it->next());
                        ASSERT_TRUE(f) << "chunk " << chunk << " member " << i;
                        ASSERT_EQ(i, next_member++);
                        EXPECT_EQ(f->path(), b.members[i].path);
                        ASSERT_EQ(read_member(f.get(), 65536 - 7), b.members[i].data) << "member " << i;
                    }
                    EXPECT_EQ(it->next(), nullptr);
                    EXPECT_EQ(it->next(), nullptr) << "the end stays the end";
                }
                int reads = t.preads.load() - before;
                const bool ahead = p && end - start >= 32;
                if (ahead) {
                    // Pieces aligned to 2 MiB, each read once, none starting past the range; every
                    // piece that starts 512 bytes or more before the range's end holds bytes the
                    // reader needs (padding is shorter), so it must be there.
                    // A piece that ends with the file is read on until a read returns nothing.
                    std::vector<off_t> all = t.offsets();
                    std::vector<off_t> mine(all.end() - reads, all.end());
                    mine.erase(std::remove(mine.begin(), mine.end(), off_t(t.data.size())), mine.end());
                    std::set<off_t> got(mine.begin(), mine.end());
                    EXPECT_EQ(got.size(), mine.size()) << "a piece read twice, chunk " << chunk;
                    for (off_t o : got) {
                        EXPECT_EQ(uint64_t(o) % PIECE, 0u) << o;
                        EXPECT_GE(uint64_t(o), first / PIECE * PIECE) << o;
                        EXPECT_LT(uint64_t(o), last) << o;
                    }
                    for (uint64_t k = first / PIECE; k * PIECE + 512 <= last; k++) {
                        EXPECT_EQ(got.count(off_t(k * PIECE)), 1u) << "piece " << k << " chunk " << chunk;
                    }
                } else {
                    // One 2 MiB window after another: never more reads than pieces in the range.
                    EXPECT_LE(uint64_t(reads), (last - first + PIECE - 1) / PIECE) << "chunk " << chunk;
                    EXPECT_GE(reads, 1);
                }
            }
            EXPECT_EQ(next_member, n) << "chunk " << chunk;
        }
    }
    EXPECT_EQ(t.in_flight.load(), 0);
}

TEST_F(TarIterate, BufferCountsAndRanges) {
    Watchdog wd(60);
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    const uint64_t n = 200;
    Opened o(many_members(int(n)));
    auto& [b, t, x, a] = o;
    ASSERT_TRUE(a);
    struct Case {
        const char* why;
        uint64_t start, end;
        bool with_pool;
        uint64_t buffers, count;
    };
    const Case cases[] = {
        {"31 members with a pool", 10, 41, true, 1, 31},
        {"32 members with a pool", 10, 42, true, 2, 32},
        {"127 members with a pool", 0, 127, true, 2, 127},
        {"128 members with a pool", 0, 128, true, 4, 128},
        {"128 members without a pool", 0, 128, false, 1, 128},
        {"the end cut to the archive", 190, 5000, false, 1, 10},
        {"the end cut with a pool", 100, uint64_t(-1), true, 2, 100},
        {"start at the archive's end", 200, 300, true, 1, 0},
        {"start beyond the archive", 1000, 2000, true, 1, 0},
        {"end before start", 50, 40, true, 1, 0},
        {"an empty range", 7, 7, false, 1, 0},
    };
    for (const Case& c : cases) {
        log.clear();
        std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(c.start, c.end, c.with_pool ? pool.get() : nullptr));
        ASSERT_TRUE(it) << c.why;
        EXPECT_EQ(log.count("[buffer_size=2097152][buffer_num=" + std::to_string(c.buffers) + "]"), 1)
            << c.why << "\n" << log.all();
        uint64_t got = 0;
        for (;;) {
            std::unique_ptr<tar::TarArchiveFile> f(it->next());
            if (!f) break;
            EXPECT_EQ(f->path(), b.members[c.start + got].path) << c.why;
            // Pieces of 64 KiB: clearing a fresh 1 MiB buffer per member through ThreadSanitizer's
            // memset took this test past a minute on two busy processors.
            EXPECT_EQ(read_member(f.get(), 65536), b.members[c.start + got].data) << c.why;
            got++;
        }
        EXPECT_EQ(got, c.count) << c.why;
        EXPECT_TRUE(log.has("reach end ")) << c.why;
    }
}

// Deleting an iterator part-way, while the pool still fills pieces from a slow archive, waits for
// those reads and leaves none behind.
TEST_F(TarIterate, DeletedPartWay) {
    Watchdog wd(120);
    zktest::LogCapture log(zelkor::LOG_LEVEL_INFO);
    Opened o(many_members(400));
    auto& [b, t, x, a] = o;
    t.delay_us = 3000;
    ASSERT_TRUE(a);
    for (int taken : {0, 1, 40, 150}) {
        {
            std::unique_ptr<tar::TarArchiveFileIterator> it(a->iterator(0, 400, pool.get()));
            for (int i = 0; i < taken; i++) {
                std::unique_ptr<tar::TarArchiveFile> f(it->next());
                ASSERT_TRUE(f) << i;
                ASSERT_EQ(read_member(f.get(), 100000), b.members[size_t(i)].data);
            }
        }
        EXPECT_EQ(t.in_flight.load(), 0) << "a refill outlived the iterator after " << taken;
        int reads = t.preads.load();
        zelkor::thread_usleep_for(20000);
        EXPECT_EQ(t.preads.load(), reads) << "a refill started after the iterator was gone";
    }
}

}  // namespace

}  // namespace tar_archive_read_test
