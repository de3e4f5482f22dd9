/*
 * Gives a fake store a body for each listing, reading and file system call, so that it overrides
 * just those its test drives. Calls left alone end in one of two refusals: -1 where the result is
 * a number, null where it is a pointer, with errno set first in both cases. There is no state
 * here, and no call forwards to another.
 */
#pragma once

// The base of the in-process object stores of the listing and iterator tests and benchmarks:
// every operation fails with ENOSYS until a fake overrides it.

#include <cerrno>

#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"

namespace zktest {

class ListFsBase : public FileSystem::ZEBListFs {
public:
    // Neither the callback nor the output string is touched, so a refused listing reports no
    // entries.
    int32_t list_objects(std::string_view, std::string_view, std::string*, FileSystem::ListObjectsCallback, int32_t,
                         bool, const std::string&) override {
        return nosys();
    }
    int32_t list_objects(std::string_view, FileSystem::ListObjectsCallback, std::string*) override { return nosys(); }
    // Fails for a count of zero too.
    int32_t batch_read(FileSystem::BatchReadRequest*, int32_t, std::string_view) override { return nosys(); }

    // The two overloads are independent: a fake that overrides one still refuses the other, and
    // hides it from calls made through the fake's own type.
    zelkor::fs::IFile* open(const char*, int) override { return nofile(); }
    zelkor::fs::IFile* open(const char*, int, mode_t) override { return nofile(); }
    zelkor::fs::IFile* creat(const char*, mode_t) override { return nofile(); }
    int mkdir(const char*, mode_t) override { return nosys(); }
    int rmdir(const char*) override { return nosys(); }
    int symlink(const char*, const char*) override { return nosys(); }
    ssize_t readlink(const char*, char*, size_t) override { return nosys(); }
    int link(const char*, const char*) override { return nosys(); }
    int rename(const char*, const char*) override { return nosys(); }
    int unlink(const char*) override { return nosys(); }
    int chmod(const char*, mode_t) override { return nosys(); }
    int chown(const char*, uid_t, gid_t) override { return nosys(); }
    int lchown(const char*, uid_t, gid_t) override { return nosys(); }
    int statfs(const char*, struct statfs*) override { return nosys(); }
    int statvfs(const char*, struct statvfs*) override { return nosys(); }
    // The buffer stays unwritten, and overriding this does not make lstat work.
    int stat(const char*, struct stat*) override { return nosys(); }
    int lstat(const char*, struct stat*) override { return nosys(); }
    int access(const char*, int) override { return nosys(); }
    int truncate(const char*, off_t) override { return nosys(); }
    int utime(const char*, const struct utimbuf*) override { return nosys(); }
    int utimes(const char*, const struct timeval[2]) override { return nosys(); }
    int lutimes(const char*, const struct timeval[2]) override { return nosys(); }
    int mknod(const char*, mode_t, dev_t) override { return nosys(); }
    int sync() override { return nosys(); }
    // Sets errno itself because nofile() returns an IFile pointer, which does not convert to DIR.
    zelkor::fs::DIR* opendir(const char*) override {
        zelkor::set_errno(ENOSYS);
        return nullptr;
    }

protected:
    // The int -1 converts unchanged to the int32_t and ssize_t results above.
    static int nosys() {
        zelkor::set_errno(ENOSYS);
        return -1;
    }
    static zelkor::fs::IFile* nofile() {
        zelkor::set_errno(ENOSYS);
        return nullptr;
    }
};

}  // namespace zktest
