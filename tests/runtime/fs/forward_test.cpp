// Forwarding and owning wrappers: every forwarded operation reaches the wrapped object as the same
// variant with the same arguments, and its result and errno come back unchanged.

#include <sys/stat.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/forwardfs.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace forward_test {

using namespace zelkor::fs;
using zktest::arg;
using zktest::Call;

namespace {

// These buffers are passed for their addresses. They have static storage, so the pointer a case
// passes in and the one its expected call was built from are the same value.
struct iovec g_iov[3];
// Cases also pass this buffer cast to fiemap, utimbuf, statfs and statvfs pointers. Only the
// address counts: 16 bytes cannot hold a struct statfs, so a wrapped object used here must not
// write through such a pointer.
char g_buf[16];
struct stat g_st;

// One row of the table: `invoke` makes a single call on the outermost file and widens its result
// to int64_t, and `expected` is what the innermost file must have recorded. `name` only labels
// failures and can differ from the recorded operation, as in the ioctl rows, which expect
// "vioctl".
struct FileCase {
    const char* name;
    std::function<int64_t(IFile*)> invoke;
    Call expected;
};

// Built once on first use and shared by every wrapper depth. The variadic ioctl rows expect
// "vioctl" because C++ can hand variable arguments on only as a va_list; this holds even with no
// wrapper. The `filesystem` row casts its pointer result to an integer so that it can be compared
// like the others.
const std::vector<FileCase>& forwarded_file_cases() {
    // Neighbouring variants get different numbers so that a mix-up shows. `preadv` uses offset 101
    // and `preadv_modifiable` 102, so forwarding one as the other, or swapping count and offset,
    // gives a recorded call that does not match. Keep values distinct when adding rows.
    static const std::vector<FileCase> cases = {
        {"read", [](IFile* f) { return f->read(g_buf, 5); }, {"read", {arg(g_buf), "5"}}},
        {"readv", [](IFile* f) { return f->readv(g_iov, 3); }, {"readv", {arg(g_iov), "3"}}},
        {"readv_modifiable", [](IFile* f) { return f->readv_modifiable(g_iov, 3); },
         {"readv_modifiable", {arg(g_iov), "3"}}},
        {"write", [](IFile* f) { return f->write(g_buf, 6); }, {"write", {arg(g_buf), "6"}}},
        {"writev", [](IFile* f) { return f->writev(g_iov, 2); }, {"writev", {arg(g_iov), "2"}}},
        {"writev_modifiable", [](IFile* f) { return f->writev_modifiable(g_iov, 2); },
         {"writev_modifiable", {arg(g_iov), "2"}}},
        {"filesystem", [](IFile* f) { return int64_t(reinterpret_cast<intptr_t>(f->filesystem())); },
         {"filesystem", {}}},
        {"pread", [](IFile* f) { return f->pread(g_buf, 7, 100); }, {"pread", {arg(g_buf), "7", "100"}}},
        {"preadv", [](IFile* f) { return f->preadv(g_iov, 3, 101); }, {"preadv", {arg(g_iov), "3", "101"}}},
        {"preadv_modifiable", [](IFile* f) { return f->preadv_modifiable(g_iov, 3, 102); },
         {"preadv_modifiable", {arg(g_iov), "3", "102"}}},
        {"preadv2", [](IFile* f) { return f->preadv2(g_iov, 3, 103, RWF_NOWAIT); },
         {"preadv2", {arg(g_iov), "3", "103", arg(RWF_NOWAIT)}}},
        {"preadv2_modifiable", [](IFile* f) { return f->preadv2_modifiable(g_iov, 3, 104, RWF_HIPRI); },
         {"preadv2_modifiable", {arg(g_iov), "3", "104", arg(RWF_HIPRI)}}},
        {"pwrite", [](IFile* f) { return f->pwrite(g_buf, 8, 200); }, {"pwrite", {arg(g_buf), "8", "200"}}},
        {"pwritev", [](IFile* f) { return f->pwritev(g_iov, 1, 201); }, {"pwritev", {arg(g_iov), "1", "201"}}},
        {"pwritev_modifiable", [](IFile* f) { return f->pwritev_modifiable(g_iov, 1, 202); },
         {"pwritev_modifiable", {arg(g_iov), "1", "202"}}},
        {"pwritev2", [](IFile* f) { return f->pwritev2(g_iov, 1, 203, RWF_DSYNC); },
         {"pwritev2", {arg(g_iov), "1", "203", arg(RWF_DSYNC)}}},
        {"pwritev2_modifiable", [](IFile* f) { return f->pwritev2_modifiable(g_iov, 1, 204, RWF_SYNC); },
         {"pwritev2_modifiable", {arg(g_iov), "1", "204", arg(RWF_SYNC)}}},
        {"lseek", [](IFile* f) { return f->lseek(-3, SEEK_END); }, {"lseek", {"-3", arg(SEEK_END)}}},
        {"fsync", [](IFile* f) { return f->fsync(); }, {"fsync", {}}},
        {"fdatasync", [](IFile* f) { return f->fdatasync(); }, {"fdatasync", {}}},
        {"fchmod", [](IFile* f) { return f->fchmod(0640); }, {"fchmod", {arg(0640)}}},
        {"fchown", [](IFile* f) { return f->fchown(12, 34); }, {"fchown", {"12", "34"}}},
        {"fstat", [](IFile* f) { return f->fstat(&g_st); }, {"fstat", {arg(&g_st)}}},
        {"ftruncate", [](IFile* f) { return f->ftruncate(4096); }, {"ftruncate", {"4096"}}},
        {"posix_fadvise", [](IFile* f) { return f->posix_fadvise(1, 2, POSIX_FADV_DONTNEED); },
         {"posix_fadvise", {"1", "2", arg(POSIX_FADV_DONTNEED)}}},
        {"sync_file_range", [](IFile* f) { return f->sync_file_range(3, 4, 2u); }, {"sync_file_range", {"3", "4", "2"}}},
        {"fallocate", [](IFile* f) { return f->fallocate(3, 5, 6); }, {"fallocate", {"3", "5", "6"}}},
        {"fiemap", [](IFile* f) { return f->fiemap(reinterpret_cast<struct fiemap*>(g_buf)); },
         {"fiemap", {arg(g_buf)}}},
        {"reserved_iov_call", [](IFile* f) { return f->reserved_iov_call(g_iov, 3, 7, 8); },
         {"reserved_iov_call", {arg(g_iov), "3", "7", "8"}}},
        // The size argument travels through every layer in the caller's list.
        {"ioctl IOCTL_SET_SIZE", [](IFile* f) { return f->ioctl(IOCTL_SET_SIZE, int64_t(1234567890123)); },
         {"vioctl", {arg(int(IOCTL_SET_SIZE)), "1234567890123"}}},
        {"ioctl unknown request", [](IFile* f) { return f->ioctl(3842, "name"); }, {"vioctl", {"3842"}}},
    };
    return cases;
}

using Wrapper = ForwardFileBase_Ownership<IFile>;

// Builds `depth` non-owning wrappers around `inner`; the outermost is returned.
IFile* wrap(IFile* inner, int depth, std::vector<std::unique_ptr<IFile>>& keep) {
    // With depth 0 the loop is skipped and `inner` itself comes back. With depth 2, keep[0] wraps
    // `inner`, keep[1] wraps keep[0], and keep[1] is returned.
    IFile* f = inner;
    for (int i = 0; i < depth; i++) {
        // The wrapper is told not to own its target, because `keep` already owns each wrapper and
        // the caller owns `inner`; passing true would delete them twice. `keep` must outlive the
        // returned pointer, but may reallocate freely, since that moves the unique_ptrs and not
        // the wrappers.
        keep.emplace_back(new Wrapper(f, false));
        f = keep.back().get();
    }
    return f;
}

// The parameter is the number of wrappers placed around the recording file.
class ForwardFile : public ::testing::TestWithParam<int> {};

TEST_P(ForwardFile, EveryForwardedOperationArrivesUnchanged) {
    for (auto& c : forwarded_file_cases()) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per row keeps the call count at one and stops calls from an earlier row
        // leaking into the comparison.
        zktest::FullRecordingFile inner;
        // A positive result paired with an errno shows that both are passed back as they are, with
        // no rule such as "errno matters only on -1" applied on the way.
        inner.ret = 4321;
        inner.err = EXDEV;
        // Declared after `inner`, so the wrappers are destroyed before the file they point to.
        std::vector<std::unique_ptr<IFile>> keep;
        IFile* f = wrap(&inner, GetParam(), keep);
        // Without this reset, the EXDEV left by the previous row would satisfy the check even if
        // this call set nothing.
        errno = 0;
        EXPECT_EQ(c.invoke(f), 4321);
        EXPECT_EQ(errno, EXDEV);
        // ASSERT rather than EXPECT, because the next line indexes calls[0]. A failure here ends
        // the test, so later rows are not run.
        ASSERT_EQ(inner.calls.size(), 1u);
        EXPECT_EQ(inner.calls[0], c.expected);
    }
}

// Depth 0 checks the table against the recorder alone, so a failure there points to the row or the
// recorder and not to forwarding. Depth 2 adds a wrapper whose target is itself a wrapper.
INSTANTIATE_TEST_SUITE_P(Depth, ForwardFile, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return "wrappers" + std::to_string(i.param); });

TEST(ForwardFileDefaults, ShutdownTimeoutAndNativeHandleAreNotForwarded) {
    zktest::FullRecordingFile inner;
    // A value none of the defaults return: a forwarded `shutdown` would give 99 instead of 0.
    inner.ret = 99;
    std::vector<std::unique_ptr<IFile>> keep;
    IFile* f = wrap(&inner, 2, keep);
    EXPECT_EQ(f->shutdown(SHUT_WR), 0);
    errno = 0;
    EXPECT_EQ(f->timeout(), ~uint64_t(0));
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    f->timeout(10);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(f->native_handle(), 0u) << "even when the wrapped file has a handle";
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(inner.calls.empty());
}

TEST(ForwardFileOwnership, OwningWrapperClosesAndDeletesOnce) {
    int deleted = 0;
    // Allocated on the heap because the owning wrapper will delete it.
    auto* inner = new zktest::FullRecordingFile;
    inner->deleted = &deleted;
    inner->ret = -1;
    inner->err = EIO;
    auto* w = new Wrapper(inner, true);
    errno = 0;
    EXPECT_EQ(w->close(), -1);
    EXPECT_EQ(errno, EIO);
    // The recorded calls have to be examined before `delete w`, which destroys `inner` too. The
    // `deleted` counter lives outside the object so it can still be read afterwards.
    ASSERT_EQ(inner->calls.size(), 1u);
    EXPECT_EQ(inner->calls[0].op, "close");
    EXPECT_EQ(deleted, 0) << "close must not delete";
    delete w;
    EXPECT_EQ(deleted, 1);
}

TEST(ForwardFileOwnership, NonOwningWrapperNeitherClosesNorDeletes) {
    int deleted = 0;
    zktest::FullRecordingFile inner;
    inner.deleted = &deleted;
    // Makes a forwarded close visible: it would return -1, whereas the wrapper is expected to
    // return 0 by itself.
    inner.ret = -1;
    auto* w = new Wrapper(&inner, false);
    EXPECT_EQ(w->close(), 0);
    delete w;
    EXPECT_TRUE(inner.calls.empty());
    EXPECT_EQ(deleted, 0);
    // Detaches the counter once the checks are done, so the destruction of `inner` at the end of
    // the scope is not counted.
    inner.deleted = nullptr;
}

// The file system counterpart of FileCase. The two forms of `open` are told apart by the recorded
// name: "open" without a mode, "open3" with one.
struct FSCase {
    const char* name;
    std::function<int64_t(IFileSystem*)> invoke;
    Call expected;
};

TEST(ForwardFS, EveryOperationArrivesUnchangedThroughTwoWrappers) {
    // Static so that the lambdas below can use these without a capture.
    static struct timeval tv[2];
    static struct utimbuf* ub = reinterpret_cast<struct utimbuf*>(g_buf);
    static struct statfs* sfs = reinterpret_cast<struct statfs*>(g_buf);
    static struct statvfs* svfs = reinterpret_cast<struct statvfs*>(g_buf);
    // Calls that are easily confused get different arguments: `chown` passes 1 and 2 and `lchown`
    // 3 and 4, while `symlink` passes "t" and "/l" so that a reversed pair would not match.
    const std::vector<FSCase> cases = {
        {"open", [](IFileSystem* fs) { return int64_t(reinterpret_cast<intptr_t>(fs->open("/a", O_RDONLY))); },
         {"open", {"/a", arg(O_RDONLY)}}},
        {"open with mode",
         [](IFileSystem* fs) { return int64_t(reinterpret_cast<intptr_t>(fs->open("/a", O_CREAT | O_RDWR, 0600))); },
         {"open3", {"/a", arg(O_CREAT | O_RDWR), arg(0600)}}},
        {"creat", [](IFileSystem* fs) { return int64_t(reinterpret_cast<intptr_t>(fs->creat("/c", 0644))); },
         {"creat", {"/c", arg(0644)}}},
        {"mkdir", [](IFileSystem* fs) { return fs->mkdir("/d", 0755); }, {"mkdir", {"/d", arg(0755)}}},
        {"rmdir", [](IFileSystem* fs) { return fs->rmdir("/d"); }, {"rmdir", {"/d"}}},
        {"symlink", [](IFileSystem* fs) { return fs->symlink("t", "/l"); }, {"symlink", {"t", "/l"}}},
        {"readlink", [](IFileSystem* fs) { return fs->readlink("/l", g_buf, 9); }, {"readlink", {"/l", arg(g_buf), "9"}}},
        {"link", [](IFileSystem* fs) { return fs->link("/o", "/n"); }, {"link", {"/o", "/n"}}},
        {"rename", [](IFileSystem* fs) { return fs->rename("/o", "/n"); }, {"rename", {"/o", "/n"}}},
        {"unlink", [](IFileSystem* fs) { return fs->unlink("/u"); }, {"unlink", {"/u"}}},
        {"chmod", [](IFileSystem* fs) { return fs->chmod("/m", 0700); }, {"chmod", {"/m", arg(0700)}}},
        {"chown", [](IFileSystem* fs) { return fs->chown("/m", 1, 2); }, {"chown", {"/m", "1", "2"}}},
        {"lchown", [](IFileSystem* fs) { return fs->lchown("/m", 3, 4); }, {"lchown", {"/m", "3", "4"}}},
        {"statfs", [](IFileSystem* fs) { return fs->statfs("/s", sfs); }, {"statfs", {"/s", arg(g_buf)}}},
        {"statvfs", [](IFileSystem* fs) { return fs->statvfs("/s", svfs); }, {"statvfs", {"/s", arg(g_buf)}}},
        {"stat", [](IFileSystem* fs) { return fs->stat("/s", &g_st); }, {"stat", {"/s", arg(&g_st)}}},
        {"lstat", [](IFileSystem* fs) { return fs->lstat("/s", &g_st); }, {"lstat", {"/s", arg(&g_st)}}},
        {"access", [](IFileSystem* fs) { return fs->access("/a", R_OK); }, {"access", {"/a", arg(R_OK)}}},
        {"truncate", [](IFileSystem* fs) { return fs->truncate("/t", 77); }, {"truncate", {"/t", "77"}}},
        {"utime", [](IFileSystem* fs) { return fs->utime("/t", ub); }, {"utime", {"/t", arg(g_buf)}}},
        {"utimes", [](IFileSystem* fs) { return fs->utimes("/t", tv); }, {"utimes", {"/t", arg(tv)}}},
        {"lutimes", [](IFileSystem* fs) { return fs->lutimes("/t", tv); }, {"lutimes", {"/t", arg(tv)}}},
        {"mknod", [](IFileSystem* fs) { return fs->mknod("/n", S_IFIFO | 0600, 0); },
         {"mknod", {"/n", arg(S_IFIFO | 0600), "0"}}},
        {"sync", [](IFileSystem* fs) { return fs->sync(); }, {"sync", {}}},
        {"opendir", [](IFileSystem* fs) { return int64_t(reinterpret_cast<intptr_t>(fs->opendir("/d"))); },
         {"opendir", {"/d"}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::RecordingFS inner;
        inner.ret = 0x5150;
        inner.err = ENOSPC;
        // The call path is w2, w1, `inner`. All three are locals destroyed in reverse order, so
        // neither wrapper may own its target.
        ForwardFSBase_Ownership<IFileSystem> w1(&inner, false);
        ForwardFSBase_Ownership<IFileSystem> w2(&w1, false);
        errno = 0;
        EXPECT_EQ(c.invoke(&w2), 0x5150);
        EXPECT_EQ(errno, ENOSPC);
        ASSERT_EQ(inner.calls.size(), 1u);
        EXPECT_EQ(inner.calls[0], c.expected);
    }
}

TEST(ForwardFS, NativeHandleAndExtendedAttributesAreNotForwarded) {
    zktest::RecordingFS inner;
    ForwardFSBase_Ownership<IFileSystem> w(&inner, false);
    errno = 0;
    EXPECT_EQ(w.native_handle(), nullptr);
    EXPECT_EQ(errno, ENOSYS);
    EXPECT_TRUE(inner.calls.empty());
    // Confirms first that the wrapped object does offer the extended attribute interface, so the
    // null on the next line is down to the wrapper. Code that probes for the interface with
    // dynamic_cast will not find it through this wrapper.
    EXPECT_NE(dynamic_cast<IFileSystemXAttr*>(static_cast<IFileSystem*>(&inner)), nullptr);
    EXPECT_EQ(dynamic_cast<IFileSystemXAttr*>(static_cast<IFileSystem*>(&w)), nullptr);
}

TEST(ForwardFS, OwnershipDeletesTheWrappedFileSystemOnce) {
    int deleted = 0;
    auto* owned = new zktest::RecordingFS;
    owned->deleted = &deleted;
    delete new ForwardFSBase_Ownership<IFileSystem>(owned, true);
    EXPECT_EQ(deleted, 1);

    zktest::RecordingFS kept;
    kept.deleted = &deleted;
    // The counter is not reset, so it still holds 1 from the owned case; a wrongful delete of
    // `kept` would raise it to 2.
    delete new ForwardFSBase_Ownership<IFileSystem>(&kept, false);
    EXPECT_EQ(deleted, 1);
    kept.deleted = nullptr;
}

}  // namespace

}  // namespace forward_test
