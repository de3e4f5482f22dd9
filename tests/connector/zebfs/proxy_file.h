#pragma once

// Files of a mirror's own file system for the mirror tests: one that fetches the object itself
// with the signed headers it was handed, one that holds a copy, and the file system that opens
// either.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "connector/zebfs/zebfile.h"
#include "runtime/common/iovector.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/fs/virtual-file.h"
#include "runtime/net/http/client.h"

namespace zebtest {

// A file of a mirror's own file system that sends the ranged GET itself, with the headers the
// object-store file handed it, to the URL its path names. It may refuse reads with EPERM.
class ProxyFile final : public zelkor::fs::VirtualReadOnlyFile {
public:
    ProxyFile(FileSystem::ZebFSV2* fs, std::string url, int* eperms) : fs_(fs), url_(std::move(url)), eperms_(eperms) {}
    int close() override { return 0; }
    int fstat(struct stat*) override { return 0; }
    int vioctl(int request, va_list args) override {
        if (request != IOCTL_PROXY_HEADER) return -1;
        const char* n = va_arg(args, const char*);
        const char* v = va_arg(args, const char*);
        headers.emplace_back(n, v);
        return 0;
    }
    int posix_fadvise(off_t offset, off_t len, int advice) override {
        advice_ = {offset, len, advice};
        return 0;
    }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        if (*eperms_ != 0) {
            if (*eperms_ > 0) --*eperms_;
            errno = EPERM;
            return -1;
        }
        uint64_t n = 0;
        for (int i = 0; i < iovcnt; i++) n += iov[i].iov_len;
        zelkor::net::http::OperationOnStack<> op(fs_->client, zelkor::net::http::VERB_GET, url_);
        for (auto& [k, v] : headers) op.req.headers.insert(k, v);
        std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + off_t(n) - 1);
        op.req.headers.insert("Range", range);
        if (fs_->client->call(&op) != 0) return -1;
        if (op.status_code == 416) return 0;  // at or past the end, as a file's read there
        if (op.status_code != 206) {
            errno = op.status_code == 403 ? EPERM : EIO;
            return -1;
        }
        int64_t len = op.resp.body_length();
        ssize_t got = 0;
        zelkor::iovec_copy copy(iov, iovcnt);
        auto v = copy.view();
        v.shrink_to(uint64_t(len));
        while (got < len) {
            ssize_t r = op.resp.readv(v.iov, v.iovcnt);
            if (r <= 0) return -1;
            v.extract_front(uint64_t(r));
            got += r;
        }
        return got;
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        struct iovec v = {buf, count};
        return preadv(&v, 1, offset);
    }

    std::vector<std::pair<std::string, std::string>> headers;
    struct Advice {
        off_t offset = -1, len = -1;
        int advice = -1;
    } advice_;

private:
    FileSystem::ZebFSV2* fs_;
    std::string url_;
    int* eperms_;
};

// A file of a mirror's own file system that holds a copy of the object (as a local cache would).
class CopyFile final : public zelkor::fs::VirtualReadOnlyFile {
public:
    explicit CopyFile(std::string data) : data_(std::move(data)) {}
    int close() override { return 0; }
    int fstat(struct stat*) override { return 0; }
    int vioctl(int, va_list) override { return 0; }
    ssize_t preadv(const struct iovec* iov, int iovcnt, off_t offset) override {
        size_t at = std::min(size_t(offset), data_.size());
        ssize_t got = 0;
        for (int i = 0; i < iovcnt && at < data_.size(); i++) {
            size_t n = std::min(iov[i].iov_len, data_.size() - at);
            memcpy(iov[i].iov_base, data_.data() + at, n);
            at += n;
            got += ssize_t(n);
        }
        return got;
    }
    ssize_t pread(void* buf, size_t count, off_t offset) override {
        struct iovec v = {buf, count};
        return preadv(&v, 1, offset);
    }

private:
    std::string data_;
};

class ProxyFs final : public zelkor::fs::ForwardFSBase<> {
public:
    ProxyFs() : ForwardFSBase(nullptr) {}
    zelkor::fs::IFile* open(const char* path, int flags) override {
        opens.emplace_back(path, flags);
        if (fail_open) {
            errno = EACCES;
            return nullptr;
        }
        if (copy) return new CopyFile(*copy);
        // The path is "/" and the object's URL.
        last = new ProxyFile(owner, std::string(path + 1), &eperms);
        return last;
    }
    int truncate(const char* path, off_t length) override {
        truncates.emplace_back(path, length);
        return 0;
    }
    FileSystem::ZebFSV2* owner = nullptr;
    std::vector<std::pair<std::string, int>> opens;
    std::vector<std::pair<std::string, off_t>> truncates;
    ProxyFile* last = nullptr;
    int eperms = 0;  // reads to refuse with EPERM; -1: all
    bool fail_open = false;
    const std::string* copy = nullptr;  // files opened hold this copy instead
};

}  // namespace zebtest
