// Defaults of the stream, file, file-system and directory interfaces.

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/filesystem.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace interfaces_test {

using namespace zelkor::fs;
using zktest::arg;
using zktest::Call;

namespace {

// Left empty on purpose of the doubles: they record its address and do not read the entries. At
// namespace scope that address stays the same for every table that mentions it.
struct iovec g_iov[2];

struct DefaultCase {
    const char* name;
    // Takes the interface pointer so that the call is dispatched as a user of IFile would make it;
    // results are widened to int64_t to fit one signature.
    std::function<int64_t(IFile*)> invoke;
    Call expected;  // what the implemented operation receives
};

// Each defaulted variant ends in the plain operation with the same arguments, the flags dropped.
const std::vector<DefaultCase>& default_cases() {
    // Reads use offset 7 and writes offset 9, so a default that ended in the wrong direction or
    // lost the offset would not match. The flag rows pass different RWF_ values, none of which may
    // appear in the expected arguments.
    static const std::vector<DefaultCase> cases = {
        {"readv_modifiable", [](IFile* f) { return f->readv_modifiable(g_iov, 2); }, {"readv", {arg(g_iov), "2"}}},
        {"writev_modifiable", [](IFile* f) { return f->writev_modifiable(g_iov, 2); }, {"writev", {arg(g_iov), "2"}}},
        {"preadv_modifiable", [](IFile* f) { return f->preadv_modifiable(g_iov, 2, 7); },
         {"preadv", {arg(g_iov), "2", "7"}}},
        {"preadv2", [](IFile* f) { return f->preadv2(g_iov, 2, 7, RWF_NOWAIT); }, {"preadv", {arg(g_iov), "2", "7"}}},
        {"preadv2_modifiable", [](IFile* f) { return f->preadv2_modifiable(g_iov, 2, 7, RWF_HIPRI); },
         {"preadv", {arg(g_iov), "2", "7"}}},
        {"pwritev_modifiable", [](IFile* f) { return f->pwritev_modifiable(g_iov, 2, 9); },
         {"pwritev", {arg(g_iov), "2", "9"}}},
        {"pwritev2", [](IFile* f) { return f->pwritev2(g_iov, 2, 9, RWF_DSYNC); }, {"pwritev", {arg(g_iov), "2", "9"}}},
        {"pwritev2_modifiable", [](IFile* f) { return f->pwritev2_modifiable(g_iov, 2, 9, RWF_SYNC); },
         {"pwritev", {arg(g_iov), "2", "9"}}},
    };
    return cases;
}

TEST(IFileDefaults, VectorVariantsEndInThePlainOperation) {
    for (auto& c : default_cases()) {
        SCOPED_TRACE(c.name);
        zktest::RecordingFile f;
        // 33 and EXDEV are unlike anything a default would produce by itself, so seeing both shows
        // that the plain operation's result and errno pass through unchanged.
        f.ret = 33;
        f.err = EXDEV;
        errno = 0;
        EXPECT_EQ(c.invoke(&f), 33);
        EXPECT_EQ(errno, EXDEV);
        // Must be an ASSERT, since the next line indexes calls[0]. Exactly one entry also rules
        // out a default that splits the vector into several calls.
        ASSERT_EQ(f.calls.size(), 1u);
        EXPECT_EQ(f.calls[0], c.expected);
    }
}

struct UnimplementedCase {
    const char* name;
    std::function<int64_t(IFile*)> invoke;
    // For the timeout setter, which returns nothing, the lambda supplies this 0 and errno alone
    // carries the outcome.
    int64_t result;
    int err;  // 0: errno untouched
};

TEST(IFileDefaults, UnimplementedOperationsFailWithEnosysAndCallNothing) {
    // The rows do not all fail alike: shutdown succeeds with 0 and leaves errno alone,
    // native_handle gives 0 with ENOSYS, and the timeout getter's -1 is the largest uint64_t seen
    // as signed.
    const std::vector<UnimplementedCase> cases = {
        {"shutdown does nothing", [](IFile* f) { return f->shutdown(SHUT_RDWR); }, 0, 0},
        {"timeout getter: no timeout", [](IFile* f) { return int64_t(f->timeout()); }, -1, ENOSYS},
        {"timeout setter", [](IFile* f) { f->timeout(5); return int64_t(0); }, 0, ENOSYS},
        {"posix_fadvise", [](IFile* f) { return f->posix_fadvise(0, 10, POSIX_FADV_WILLNEED); }, -1, ENOSYS},
        {"sync_file_range", [](IFile* f) { return f->sync_file_range(0, 10, 0); }, -1, ENOSYS},
        {"fallocate", [](IFile* f) { return f->fallocate(0, 0, 10); }, -1, ENOSYS},
        {"fiemap", [](IFile* f) { return f->fiemap(nullptr); }, -1, ENOSYS},
        {"reserved_iov_call", [](IFile* f) { return f->reserved_iov_call(g_iov, 2, 1, 2); }, -1, ENOSYS},
        {"ioctl known request", [](IFile* f) { return f->ioctl(IOCTL_SET_SIZE, int64_t(5)); }, -1, ENOSYS},
        {"ioctl unknown request", [](IFile* f) { return f->ioctl(3842, "x"); }, -1, ENOSYS},
        {"native_handle", [](IFile* f) { return int64_t(f->native_handle()); }, 0, ENOSYS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        zktest::RecordingFile f;
        // Cleared so that an expected err of 0 really means the call left errno untouched.
        errno = 0;
        EXPECT_EQ(c.invoke(&f), c.result);
        EXPECT_EQ(errno, c.err);
        // The double's ret is still 0, so a -1 came from the default itself; the empty list
        // confirms that it did not fall back on another operation, such as fsync for
        // sync_file_range.
        EXPECT_TRUE(f.calls.empty());
    }
}

TEST(IFileSystemDefaults, NativeHandleIsNullWithEnosys) {
    struct Plain : zktest::RecordingFS {
        // RecordingFS overrides this operation, so the qualified call is needed to reach the
        // interface's default; an unqualified one would recurse.
        void* native_handle() override { return IFileSystem::native_handle(); }
    } fs;
    errno = 0;
    EXPECT_EQ(fs.native_handle(), nullptr);
    EXPECT_EQ(errno, ENOSYS);
}

// A listing of fixed names that counts the calls readdir makes.
class ListDir final : public zelkor::fs::DIR {
public:
    // Keeps the pointers and not the text, so the strings must outlive the listing; string
    // literals do.
    explicit ListDir(std::vector<const char*> names) : names_(std::move(names)) {}
    int closedir() override { return 0; }
    struct dirent* get() override {
        gets++;
        if (pos_ >= names_.size()) return nullptr;
        // Zeroing first, together with the copy limit of one less than the array, leaves d_name
        // terminated even for a name that is too long.
        memset(&ent_, 0, sizeof(ent_));
        strncpy(ent_.d_name, names_[pos_], sizeof(ent_.d_name) - 1);
        return &ent_;
    }
    // Returns 1 while an entry is there after the step. With two names the first call moves 0 to 1
    // and returns 1, the second moves 1 to 2 and returns 0; further calls stay at 2.
    int next() override {
        nexts++;
        if (pos_ < names_.size()) pos_++;
        return pos_ < names_.size();
    }
    void rewinddir() override { pos_ = 0; }
    // Takes a value from telldir and does not check it; a position past the last name makes get
    // return null.
    void seekdir(long loc) override { pos_ = size_t(loc); }
    long telldir() override { return long(pos_); }

    int gets = 0;
    int nexts = 0;

private:
    std::vector<const char*> names_;
    size_t pos_ = 0;
    // Shared by all calls of get: a returned pointer stays valid, but the next successful get
    // overwrites its content.
    struct dirent ent_;
};

TEST(DirDefaults, ReaddirReturnsTheCurrentEntryThenAdvancesButNotPastTheEnd) {
    ListDir d({"a", "b"});
    struct dirent* e = d.readdir();
    ASSERT_NE(e, nullptr);
    // The name is still "a" although next has already run, because next moves the position without
    // touching the entry.
    EXPECT_STREQ(e->d_name, "a");
    EXPECT_EQ(d.nexts, 1);
    e = d.readdir();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->d_name, "b");
    // The second next reports the end by returning 0, yet "b" must still be delivered: readdir may
    // not take that result for its own.
    EXPECT_EQ(d.nexts, 2);
    EXPECT_EQ(d.readdir(), nullptr);
    EXPECT_EQ(d.nexts, 2) << "readdir at the end must not advance";
    errno = 0;
    EXPECT_EQ(d.native_handle(), nullptr);
    EXPECT_EQ(errno, ENOSYS);
}

}  // namespace

}  // namespace interfaces_test
