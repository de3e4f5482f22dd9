/*
 * Builds data objects from tar members with new_tarfile_dataobject and checks their bytes, key,
 * label, size and what becomes of the buffer handed in. Real members come from an archive the test
 * helpers write and from Python's tarfile; ScriptedMember stands in where reads have to fail, come
 * in pieces or end early. A good result is a DataObjectMemRO that holds its buffer until it is
 * deleted. A failed one is another kind of object, with minus the errno as its size and the reason
 * as its label, and its pool block is back before it is deleted.
 */
#include "connector/objects/object_tar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connector/objects/allocator.h"
#include "connector/objects/object_mem.h"
#include "connector/tar/tar-archive.h"
#include "runtime/common/ylog.h"
#include "tests/connector/objects/tar_members.h"
#include "tests/support/log_capture.h"

namespace object_tar_test {

namespace {

using zktest::TarMember;

// A member whose reads can fail, stop early or come in pieces.
class ScriptedMember final : public tar::TarArchiveFile {
public:
    ScriptedMember(std::string path, std::string data) : path_(std::move(path)), data_(std::move(data)) {}
    std::string path() override { return path_; }
    uint64_t size() override { return data_.size(); }
    int close() override { return 0; }
    // Only st_size is filled in; the other fields of *st keep whatever the caller had there.
    int fstat(struct stat* st) override {
        st->st_size = off_t(data_.size());
        return 0;
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        calls++;
        // calls was just raised, so it counts from 1: with fail_first 3, calls 1 to 3 fail and
        // call 4 reads. The count is never reset, so a script is good for one object.
        if (calls <= fail_first) {
            errno = fail_errno;
            return -1;
        }
        // Tested before the minimum below, where ends_at - offset would wrap round to a huge count
        // for an offset past ends_at.
        if (uint64_t(offset) >= ends_at) return 0;
        // With 10 bytes of data and ends_at 6, a read of 10 at offset 0 gives 6, and the next, at
        // offset 6, gives 0 above. With piece 3 the same data comes as 3, 3, 3 and 1. The offset
        // must not pass the end of the data, or the second term wraps.
        size_t n = std::min({count, data_.size() - size_t(offset), size_t(ends_at - uint64_t(offset))});
        if (piece) n = std::min(n, piece);
        memcpy(buf, data_.data() + offset, n);
        return ssize_t(n);
    }

    int calls = 0;
    int fail_first = 0;        // the first reads fail with fail_errno
    int fail_errno = EIO;
    size_t piece = 0;          // not 0: no read returns more
    uint64_t ends_at = ~0ull;  // reads at or past this offset return 0

private:
    std::string path_, data_;
};

MemAllocator* pool_of(uint64_t unit, int blocks) { return new_mem_allocator(unit, blocks); }

// Members of our writer's archive, each opened alone, become objects with all their bytes, in a
// private buffer of their own size or in a pool block.
TEST(TarMemberObject, MembersOfOurArchiveByteExact) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    // Tar pads data to 512-byte blocks, so the sizes sit around that edge: 511 needs one byte of
    // padding, 512 none and 513 needs 511. The 120-character directory is longer than the header's
    // 100-byte name field.
    std::vector<TarMember> ms = {
        {"empty", ""},
        {"one", zktest::member_bytes(1, 1)},
        {"dir/block-less-one", zktest::member_bytes(511, 2)},
        {"dir/block", zktest::member_bytes(512, 3)},
        {"dir/block-and-one", zktest::member_bytes(513, 4)},
        {std::string(120, 'p') + "/pax-path", zktest::member_bytes(7000, 5)},
        {"dir/hundred-k", zktest::member_bytes(100000, 7)},
    };
    zktest::TarImage img = zktest::write_tar(ms);
    zktest::OpenTar t;
    ASSERT_NO_FATAL_FAILURE(zktest::open_image(img, &t));
    // The unit equals the largest member, so that one fills its block to the last byte.
    MemAllocator* pool = pool_of(100000, 2);
    for (bool pooled : {false, true}) {
        for (size_t i = 0; i < ms.size(); i++) {
            std::unique_ptr<tar::TarArchiveFile> f(t.archive->open(i));
            ASSERT_TRUE(f) << i;
            IBuffer* block = pooled ? pool->alloc() : nullptr;
            IDataObject* obj = new_tarfile_dataobject(f.get(), block, i + 40);
            auto* mem = dynamic_cast<DataObjectMemRO*>(obj);
            ASSERT_NE(mem, nullptr) << ms[i].path;
            EXPECT_EQ(obj->key, ms[i].path);
            EXPECT_EQ(obj->size, int64_t(ms[i].data.size()));
            EXPECT_EQ(obj->label, std::to_string(i + 40));
            EXPECT_EQ(mem->fallback, nullptr);
            if (pooled) {
                EXPECT_EQ(mem->buf, block);
            } else {
                EXPECT_EQ(mem->buf->size, ms[i].data.size()) << "a private buffer of the member's size";
            }
            EXPECT_TRUE(zktest::object_bytes(obj) == ms[i].data) << ms[i].path;
            delete obj;
            // Holds in both passes: a private buffer never touched the pool, and a pool block
            // comes back when its object is deleted.
            EXPECT_EQ(pool->available(), 2);
        }
    }
    pool->stop();
}

// Archives of Python's tarfile: every regular member, pax and GNU names included, byte-identical
// to what tarfile extracts.
TEST(TarMemberObject, MembersOfTarfileArchivesMatchThePeer) {
    zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
    tartest::TempDir dir;
    for (const char* fmt : {"gnu", "pax"}) {
        tar::TarArchive* a = nullptr;
        std::vector<tartest::PeerMember> regular;
        std::string why;
        if (!zktest::peer_tar(dir, fmt, &a, &regular, &why)) {
            // The archive may be set even when the helper fails, and both GTEST_SKIP and FAIL
            // return from the test, so it is deleted first. A reason in why means skip; failure
            // without one is a test failure.
            if (a) delete a;
            if (!why.empty()) GTEST_SKIP() << why;
            FAIL() << fmt;
        }
        ASSERT_EQ(a->size(), int64_t(regular.size()));
        for (size_t i = 0; i < regular.size(); i++) {
            std::unique_ptr<tar::TarArchiveFile> f(a->open(i));
            ASSERT_TRUE(f);
            std::unique_ptr<IDataObject> obj(new_tarfile_dataobject(f.get(), nullptr, i));
            EXPECT_EQ(obj->key, regular[i].name) << fmt;
            ASSERT_EQ(obj->size, int64_t(regular[i].size)) << fmt << " " << regular[i].name;
            // The peer's side is kept as digests, so the object's bytes are hashed for the
            // comparison.
            EXPECT_EQ(tartest::sha256(zktest::object_bytes(obj.get())), regular[i].sha256) << fmt << " " << obj->key;
        }
        delete a;
    }
}

// Each failure gives an error object and leaves no buffer behind: a pool block is back in its
// pool, a private buffer is freed (the ASan tree sees a leak).
TEST(TarMemberObject, FailuresGiveErrorObjectsAndGiveTheBufferBack) {
    struct Row {
        const char* why;
        bool member;
        uint64_t block;     // 0: no buffer given
        int fail_first;
        size_t piece;
        uint64_t ends_at;
        int64_t want_size;  // the object's size: the member's or minus errno
        const char* want_label;
        int warns;
    };
    // Ten bytes against the blocks in the table: 4 is too small, 10 fits exactly and 16 leaves
    // room.
    const std::string data = zktest::member_bytes(10, 9);
    const Row rows[] = {
        {"no member", false, 16, 0, 0, ~0ull, -EINVAL, "invalid param for new_tarfile_dataobject", 0},
        {"member larger than the block", true, 4, 0, 0, ~0ull, -ERANGE, "tar file size exceed buf size", 0},
        {"member exactly the block", true, 10, 0, 0, ~0ull, 10, "42", 0},
        {"three failed reads, the fourth succeeds", true, 0, 3, 0, ~0ull, 10, "42", 3},
        {"four failed reads, private buffer", true, 0, 4, 0, ~0ull, -EIO, "failed to read tar file", 3},
        {"four failed reads, pool block", true, 16, 4, 0, ~0ull, -EIO, "failed to read tar file", 3},
        {"reads of 3 bytes are continued", true, 16, 0, 3, ~0ull, 10, "42", 0},
        {"member ends early", true, 16, 0, 0, 6, -EIO, "failed to read tar file", 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Captures from WARN up because the retry lines counted below are warnings. Four failed
        // reads log three of them: the fourth failure ends the attempt without another retry.
        zktest::LogCapture log(zelkor::LOG_LEVEL_WARN);
        MemAllocator* pool = r.block ? pool_of(r.block, 1) : nullptr;
        IBuffer* block = pool ? pool->alloc() : nullptr;
        ScriptedMember m("dir/ten", data);
        m.fail_first = r.fail_first;
        m.piece = r.piece;
        m.ends_at = r.ends_at;
        // The row without a member still hands over a block, so the pool check below covers that
        // early refusal too.
        IDataObject* obj = new_tarfile_dataobject(r.member ? &m : nullptr, block, 42);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->size, r.want_size);
        EXPECT_EQ(obj->label, r.want_label);
        EXPECT_EQ(obj->key, r.member ? "dir/ten" : "");
        if (r.want_size > 0) {
            EXPECT_TRUE(zktest::object_bytes(obj) == data);
        } else {
            EXPECT_EQ(dynamic_cast<DataObjectMemRO*>(obj), nullptr);
        }
        EXPECT_EQ(log.count("failed to pread, retry "), r.warns);
        if (pool) {
            // The pool has one block. A good object still holds it here, leaving 0; a failed one
            // has already returned it, leaving 1 before the delete.
            EXPECT_EQ(pool->available(), r.want_size > 0 ? 0 : 1) << "the block goes with the object only";
        }
        delete obj;
        if (pool) {
            EXPECT_EQ(pool->available(), 1);
            pool->stop();
        }
    }
}

// A member's path comes from the archive: the failure lines escape it, so that a crafted name
// cannot end the line and forge one of its own.
TEST(TarMemberObject, FailureLinesEscapeTheMembersPath) {
    const std::string path = "dir/x\n2026/12/17 00:00:00.000000|ERROR|th=0|forged:line";
    for (bool too_large : {true, false}) {
        SCOPED_TRACE(too_large ? "member larger than the block" : "four failed reads");
        // Captured at ERROR, so the retry warnings of the second case stay out and each case
        // leaves exactly one line.
        zktest::LogCapture log(zelkor::LOG_LEVEL_ERROR);
        MemAllocator* pool = pool_of(too_large ? 4 : 16, 1);
        ScriptedMember m(path, zktest::member_bytes(10, 9));
        m.fail_first = too_large ? 0 : 4;
        std::unique_ptr<IDataObject> obj(new_tarfile_dataobject(&m, pool->alloc(), 7));
        EXPECT_EQ(obj->size, too_large ? -ERANGE : -EIO);
        EXPECT_EQ(obj->key, path) << "the object keeps the name as it is";
        ASSERT_EQ(log.lines().size(), 1u) << log.all();
        std::string line = log.lines()[0];
        line.pop_back();  // the line's own newline
        // Once the final newline is dropped, one found here could only have come from the path.
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // The doubled backslash looks for the two characters backslash and n in place of the
        // path's real newline.
        EXPECT_NE(line.find("dir/x\\n2026/12/17 00:00:00.000000|ERROR|th=0|forged:line"), std::string::npos) << line;
        // obj is still alive at this point but holds no block, since both cases fail.
        pool->stop();
    }
}

}  // namespace

}  // namespace object_tar_test
