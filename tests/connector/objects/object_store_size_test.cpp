// Sizes told to the ranged (type 0) and the mapped data objects over the fake object store,
// through the executor-forwarding file system as the dataset layer reads them: a size is the end
// of the object only once the store showed the object ending there.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connector/common/completion_waiter.h"
#include "connector/common/exec_fs.h"
#include "connector/objects/object_basic.h"
#include "connector/objects/object_mmap.h"
#include "runtime/io/executor.h"
#include "tests/connector/objects/objects_test_util.h"
#include "tests/connector/zebfs/proxy_file.h"
#include "tests/connector/zebfs/zebfs_test_util.h"

namespace object_store_size_test {

namespace {

using zebtest::BUCKET;
using zebtest::obj_path;
using zebtest::pattern;
using zktest::MIB;

constexpr int64_t N = 100000;
const std::string HOST_PROXY_MIRROR = "zeb-ma" + zebtest::SUFFIX;

enum Reader { RANGED, MAPPED };
const char* name_of(Reader r) { return r == RANGED ? "ranged" : "mapped"; }

class StoreSizeTest : public zebtest::ZebfsTest {
protected:
    void SetUp() override {
        ZebfsTest::SetUp();
        if (IsSkipped()) return;
        uffd_why_ = zktest::uffd_refusal();
        zelkor::net::for_tests::set_static_host(BUCKET + "." + HOST_PROXY_MIRROR, zelkor::net::IPAddr("127.0.0.1"));
        ASSERT_TRUE(fake->seed(BUCKET, "obj", object_));
    }
    void TearDown() override {
        efs_.reset();
        ZebfsTest::TearDown();
    }
    // A store file system with `o`, made on an executor of its own and read through it, as the
    // dataset layer makes and reads one. The forwarding file system owns both.
    void make(ZebFSOptions o) {
        efs_.reset();
        o.region = "r1";
        auto* ex = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
        zfs_ = run_on_executor(ex, [&] { return new_zebfs_v2(endpoint().c_str(), provider_.get(), o); });
        ASSERT_TRUE(zfs_);
        zfs_->client->backoff_step_us = 1000;
        efs_.reset(new_exec_forward_fs(zfs_, ex, zelkor::INIT_EVENT_EPOLL));
        ASSERT_TRUE(efs_);
    }
    std::unique_ptr<IDataObject> object(Reader r, int64_t told) {
        const std::string key = obj_path("obj");
        if (r == RANGED) return std::unique_ptr<IDataObject>(new_basic_dataobject(key, told, "", efs_.get()));
        return std::unique_ptr<IDataObject>(new_mmap_dataobject(key, told, "", efs_.get(), MIB, 0, 1));
    }
    // Reads `o` from its position to its end in pieces: the bytes, or the errno of the read that
    // failed (as *err; the bytes read before it are dropped).
    static std::string drain(IDataObject* o, int* err) {
        std::string got, piece(70000, '\0');
        *err = 0;
        for (;;) {
            errno = 0;
            const int64_t k = o->readinto(piece.data(), piece.size());
            if (k < 0) {
                *err = errno;
                return {};
            }
            if (k == 0) return got;
            got.append(piece.data(), size_t(k));
        }
    }

    const std::string object_ = pattern(size_t(N), 81);
    std::string uffd_why_;
    FileSystem::ZebFSV2* zfs_ = nullptr;  // owned by efs_
    std::unique_ptr<IExecForwardFS> efs_;
};

// A size told too small, read by the ranged and the mapped reader through a mirror whose own file
// system fetches the object (its file names no regular file's length), with the own endpoint after
// it or absent: the reader got the told bytes and then the end, as the whole object. The proxy
// file is now asked one byte past the told end, as the store is by a direct read: told short or
// long, the object fails with EBADMSG; told its size, it reads whole.
TEST_F(StoreSizeTest, AToldSizeReadThroughAProxyFileMirrorIsHeldByEveryReader) {
    for (bool self : {true, false}) {
        for (int64_t told : {N / 2, N - 1, N + 1, N + N / 2, N}) {
            for (Reader r : {RANGED, MAPPED}) {
                SCOPED_TRACE(std::string(self ? "own endpoint after the proxy, " : "proxy alone, ") + name_of(r) +
                             ", told " + std::to_string(told));
                if (r == MAPPED && !uffd_why_.empty()) continue;
                zebtest::ProxyFs pfs;
                ZebFSOptions o;
                ZebMirrorOption m;
                m.endpoint = "http://" + HOST_PROXY_MIRROR + ":" + std::to_string(fake->port());
                m.region = "ma";
                m.fs = &pfs;
                o.mirrors = {m};
                o.add_self_mirror = self;
                make(o);
                pfs.owner = zfs_;
                auto obj = object(r, told);
                int err;
                const std::string got = drain(obj.get(), &err);
                if (told == N) {
                    EXPECT_EQ(0, err) << strerror(err);
                    EXPECT_TRUE(object_ == got) << got.size() << " bytes";
                } else {
                    EXPECT_EQ(EBADMSG, err) << strerror(err) << ", " << got.size() << " bytes";
                }
                EXPECT_GE(pfs.opens.size(), 1u) << "read through the proxy file";
                // The file system names the proxy's, which goes with this turn.
                obj.reset();
                efs_.reset();
            }
        }
    }
}

// A size told too small and a first read at the told end, while the store answers the look past
// the told end with a shape the client refuses (a length that is not the range's) or not before
// the client's timeout: the hold fails, and the mapped reader returned the end of the object as
// success where the ranged one fails. A read at or past a size still only told returns the end
// only once the size is held, and otherwise fails with the hold's errno (the object failed with
// it); a store that answers again settles it, short (EBADMSG) or right (the end).
TEST_F(StoreSizeTest, AReadAtAToldEndFailsWithTheHoldsErrnoUntilTheSizeIsHeld) {
    const std::string refused = "\"length_delta\": 1";
    const std::string late = "\"delay_ms\": 1500";
    struct Case {
        const char* why;
        int64_t told;
        const std::string& rule;  // every GET's answer while it lasts
        int times;                // -1: for ever
        int err;                  // 0: the end (b"")
    } cases[] = {
        {"half, refused for ever", N / 2, refused, -1, EIO},
        {"half, late for ever", N / 2, late, -1, ETIMEDOUT},
        {"the object's size, refused for ever", N, refused, -1, EIO},
        {"half, refused once", N / 2, refused, 1, EBADMSG},
        {"the object's size, refused once", N, refused, 1, 0},
    };
    ZebFSOptions o;
    o.timeout = 300000;
    make(o);
    for (const Case& c : cases) {
        for (Reader r : {RANGED, MAPPED}) {
            SCOPED_TRACE(std::string(name_of(r)) + ", " + c.why);
            if (r == MAPPED && !uffd_why_.empty()) continue;
            ASSERT_TRUE(fake->clear_faults());
            ASSERT_GE(fake->add_fault("\"method\": \"GET\", \"times\": " + std::to_string(c.times) + ", " + c.rule), 0);
            auto obj = object(r, c.told);
            ASSERT_EQ(c.told, obj->seek(c.told, 0));
            char buf[10];
            errno = 0;
            const int64_t k = obj->readinto(buf, sizeof(buf));
            const int err = errno;
            if (c.err == 0) {
                EXPECT_EQ(0, k) << strerror(err);
                // Held once: the end costs nothing more.
                const size_t gets = zebtest::requests(journal(), "GET").size();
                EXPECT_EQ(0, obj->readinto(buf, sizeof(buf)));
                EXPECT_EQ(gets, zebtest::requests(journal(), "GET").size());
                continue;
            }
            EXPECT_EQ(-1, k);
            EXPECT_EQ(c.err, err) << strerror(err);
            EXPECT_EQ(-c.err, obj->size) << "the object failed with the hold's errno";
            errno = 0;
            EXPECT_EQ(-1, obj->readinto(buf, sizeof(buf))) << "and every later read fails";
            EXPECT_EQ(c.err, errno) << strerror(errno);
        }
    }
    ASSERT_TRUE(fake->clear_faults());
}

}  // namespace

}  // namespace object_store_size_test
