// A data object seen as a file.

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/data-object.h"
#include "runtime/fs/object-file.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace object_file_test {

namespace {

// An object of the store held in memory, with its own position.
class FakeObject : public IDataObject {
public:
    // The size field is inherited and separate from data, so it is copied here once, and a test
    // can later overwrite it to mimic a failed object. The deleted counter is optional.
    explicit FakeObject(std::string d, int* deleted = nullptr) : data(std::move(d)), deleted_(deleted) {
        size = int64_t(data.size());
    }
    ~FakeObject() override {
        if (deleted_) ++*deleted_;
    }
    // With seek_errno set, the call fails before pos is touched, so a test can check that a failed
    // seek moved nothing. An unknown whence picks size as its base but returns EINVAL before that
    // base is used.
    int64_t seek(int64_t offset, int whence) override {
        seeks++;
        if (seek_errno) {
            errno = seek_errno;
            return -1;
        }
        int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : size;
        if (whence > SEEK_END) {
            errno = EINVAL;
            return -1;
        }
        pos = base + offset;
        return pos;
    }
    int64_t readinto(void* buffer, uint64_t count) override {
        // Leaving here at or past the end also keeps the unsigned subtraction below from wrapping
        // round to a huge count.
        if (pos >= int64_t(data.size())) return 0;
        uint64_t n = std::min<uint64_t>(count, data.size() - size_t(pos));
        memcpy(buffer, data.data() + pos, n);
        pos += int64_t(n);
        return int64_t(n);
    }
    // Bytes go to written, not data, and pos stays put, so writes never change what later reads
    // return.
    int64_t write(const void* buffer, uint64_t count) override {
        written.append(static_cast<const char*>(buffer), count);
        return int64_t(count);
    }
    int close() override {
        closes++;
        return 0;
    }

    std::string data, written;
    int64_t pos = 0;
    int seeks = 0, closes = 0, seek_errno = 0;

private:
    // Borrowed, may be null, and must outlive the object because the destructor increments it.
    int* deleted_;
};

// The letters repeat every 26 bytes, so offset 100 gives 'w' (100 % 26 = 22) and offset 110 gives
// 'g'. A read from the wrong offset shows up unless it is off by a multiple of 26.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('a' + i % 26);
    return s;
}

TEST(ObjectWrapFile, PreadSeeksTheObjectAndReadContinuesFromThere) {
    FakeObject obj(pattern(300));
    ObjectWrapFile f(&obj, false);
    char buf[10];
    EXPECT_EQ(f.pread(buf, 10, 100), 10);
    EXPECT_EQ(std::string(buf, 10), obj.data.substr(100, 10));
    EXPECT_EQ(obj.pos, 110);
    EXPECT_EQ(f.read(buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), obj.data.substr(110, 10)) << "read continues at the object's position";
    // Only 300 - 295 = 5 bytes remain, so the count is short. At offset 300 the result is 0, which
    // means end of file and not an error.
    EXPECT_EQ(f.pread(buf, 10, 295), 5);
    EXPECT_EQ(f.pread(buf, 10, 300), 0);
    EXPECT_EQ(f.lseek(-1, SEEK_END), 299);
    EXPECT_EQ(f.read(buf, 10), 1);
    EXPECT_EQ(buf[0], obj.data[299]);
}

TEST(ObjectWrapFile, PreadFailsWhenTheSeekFails) {
    FakeObject obj(pattern(300));
    // A start that is neither 0 nor the requested 100 makes any movement of the object visible.
    obj.pos = 7;
    obj.seek_errno = EIO;
    ObjectWrapFile f(&obj, false);
    char buf[4] = {'#', '#', '#', '#'};
    errno = 0;
    EXPECT_EQ(f.pread(buf, 4, 100), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(obj.pos, 7) << "nothing read from the wrong place";
    EXPECT_EQ(std::string(buf, 4), "####");
}

TEST(ObjectWrapFile, ReadvUsesTheWrappersOwnCursor) {
    FakeObject obj(pattern(100));
    ObjectWrapFile f(&obj, false);
    char a[3], b[4];
    struct iovec iov[2] = {{a, 3}, {b, 4}};
    EXPECT_EQ(f.readv(iov, 2), 7);
    // The first call took bytes 0 to 6, so this one must take 7 to 13, filling a with three bytes
    // and b with four.
    EXPECT_EQ(f.readv(iov, 2), 7);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4), obj.data.substr(7, 7));
    EXPECT_EQ(f.lseek(50, SEEK_SET), 50) << "lseek moves the object, not the cursor";
    EXPECT_EQ(f.readv(iov, 2), 7);
    EXPECT_EQ(std::string(a, 3), obj.data.substr(14, 3));
}

TEST(ObjectWrapFile, OnlyStreamWritesReachTheObject) {
    FakeObject obj("");
    ObjectWrapFile f(&obj, false);
    struct iovec iov[2] = {{(void*)"ab", 2}, {(void*)"cd", 2}};
    errno = 0;
    EXPECT_EQ(f.writev(iov, 2), -1);
    EXPECT_EQ(errno, ENOSYS);
    // An empty vector has nothing to write and succeeds with 0, while the non-empty one above
    // fails.
    EXPECT_EQ(f.writev(iov, 0), 0);
    EXPECT_EQ(f.write("hello", 5), 5);
    EXPECT_EQ(obj.written, "hello");
}

TEST(ObjectWrapFile, FstatSetsOnlyTheSizeAndRefusesAFailedObject) {
    FakeObject obj(pattern(300));
    ObjectWrapFile f(&obj, false);
    struct stat st, before;
    memset(&st, 0xAB, sizeof(st));
    before = st;
    ASSERT_EQ(f.fstat(&st), 0);
    EXPECT_EQ(st.st_size, 300);
    // Putting the filler value back into the one field that may change lets memcmp compare the
    // whole struct.
    st.st_size = before.st_size;
    EXPECT_EQ(memcmp(&st, &before, sizeof(st)), 0) << "nothing but the size is written";

    zktest::LogCapture log;
    // A negative size carries the object's error: fstat must return -1 and set errno to the
    // positive code, here ENOENT.
    obj.size = -ENOENT;
    errno = 0;
    EXPECT_EQ(f.fstat(&st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(log.has("the data object failed"));
}

TEST(ObjectWrapFile, CloseNeverDeletesAndOwnershipDeletesOnce) {
    int deleted = 0;
    auto* obj = new FakeObject("x", &deleted);
    auto* f = new ObjectWrapFile(obj, true);
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(obj->closes, 1);
    EXPECT_EQ(deleted, 0);
    delete f;
    EXPECT_EQ(deleted, 1);

    // This object lives on the stack, so a wrapper that does not own it must not delete it. Its
    // own destructor bumps the counter only after the last check.
    FakeObject kept("x", &deleted);
    delete new ObjectWrapFile(&kept, false);
    EXPECT_EQ(deleted, 1);
}

TEST(ObjectWrapFile, WhatADataObjectCannotDoFailsWithEnosys) {
    FakeObject obj(pattern(10));
    ObjectWrapFile f(&obj, false);
    // Each operation is reduced to an int64_t result so one loop can check them all; filesystem
    // returns a pointer, so null is mapped to -1.
    const std::vector<std::pair<const char*, std::function<int64_t()>>> ops = {
        {"pwrite", [&] { return f.pwrite("x", 1, 0); }},
        {"pwritev", [&] {
             struct iovec v = {(void*)"x", 1};
             return f.pwritev(&v, 1, 0);
         }},
        {"fsync", [&] { return f.fsync(); }},
        {"fdatasync", [&] { return f.fdatasync(); }},
        {"fchmod", [&] { return f.fchmod(0600); }},
        {"fchown", [&] { return f.fchown(0, 0); }},
        {"ftruncate", [&] { return f.ftruncate(0); }},
        {"fallocate", [&] { return f.fallocate(0, 0, 1); }},
        {"ioctl", [&] { return f.ioctl(zelkor::fs::IOCTL_SET_SIZE, int64_t(1)); }},
        {"filesystem", [&] { return f.filesystem() ? 0 : -1; }},
    };
    for (auto& [name, op] : ops) {
        SCOPED_TRACE(name);
        // Cleared on each pass, otherwise ENOSYS left by the previous operation would satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(op(), -1);
        EXPECT_EQ(errno, ENOSYS);
    }
    EXPECT_TRUE(obj.written.empty());

    // An object that cannot be read (the interface's default).
    struct WriteOnly : IDataObject {
        // Only seek is overridden, so the read and close below reach the interface's own versions,
        // and the wrapper must pass their ENOSYS on.
        int64_t seek(int64_t, int) override { return 0; }
    } wo;
    ObjectWrapFile w(&wo, false);
    char buf[1];
    errno = 0;
    EXPECT_EQ(w.read(buf, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(w.close(), -1);
    EXPECT_EQ(errno, ENOSYS);
}

}  // namespace

}  // namespace object_file_test
