#pragma once

// Fakes and helpers shared by the iterator tests: an in-process object store behind the listing
// and batch-get interface, a file system with per-path latency and failures, a watchdog.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/iterators/iterator.h"
#include "connector/zebfs/zebfs.h"
#include "runtime/common/current.h"
#include "runtime/fs/data-object.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/thread/thread.h"
#include "tests/support/list_fs_base.h"
#include "tests/support/fault_fs.h"
#include "tests/support/watchdog.h"

namespace zktest {

// Sleeps as a coroutine on a runtime thread, as an OS thread elsewhere.
inline void nap_us(uint64_t us) {
    if (zelkor::current_thread()) zelkor::thread_usleep(zelkor::deadline_after(us));
    else std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// A FaultFS whose files take a chosen time per pread and whose opens fail on chosen paths.
class LatencyFS final : public zelkor::fs::ForwardFSBase<zelkor::fs::IFileSystem> {
public:
    LatencyFS() : ForwardFSBase(&inner) {}
    void add(const std::string& path, uint64_t size, uint64_t delay_us = 0) {
        inner.add(path, size);
        std::lock_guard<std::mutex> g(mu_);
        delay_[path] = delay_us;
    }
    void fail_open(const std::string& path, int err) {
        std::lock_guard<std::mutex> g(mu_);
        open_err_[path] = err;
    }
    zelkor::fs::IFile* open(const char* path, int flags) override {
        opens++;
        uint64_t delay = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto e = open_err_.find(path);
            if (e != open_err_.end()) {
                zelkor::set_errno(e->second);
                return nullptr;
            }
            auto d = delay_.find(path);
            if (d != delay_.end()) delay = d->second;
        }
        zelkor::fs::IFile* f = inner.open(path, flags);
        return f ? new SlowFile(f, delay, this) : nullptr;
    }

    FaultFS inner;
    std::atomic<int> opens{0};
    std::atomic<int> reading{0};       // preads under way
    std::atomic<int> most_reading{0};  // the most preads ever under way at once
    // When set, the first preads wait (10 s at most) until this many are under way; from then on
    // none waits. Tells what fills up from what a slow machine lets overlap.
    std::atomic<int> hold_until_reading{0};

private:
    class SlowFile final : public zelkor::fs::ForwardFileBase_Ownership<zelkor::fs::IFile> {
    public:
        SlowFile(zelkor::fs::IFile* f, uint64_t delay, LatencyFS* fs)
            : ForwardFileBase_Ownership(f, true), delay_(delay), fs_(fs) {}
        ssize_t pread(void* buf, size_t count, off_t offset) override {
            int now = ++fs_->reading;
            int most = fs_->most_reading.load();
            while (now > most && !fs_->most_reading.compare_exchange_weak(most, now)) {
            }
            for (int i = 0; i < 50000 && fs_->hold_until_reading.load() > 0; i++) {
                if (fs_->reading.load() >= fs_->hold_until_reading.load()) fs_->hold_until_reading.store(0);
                else nap_us(200);
            }
            if (delay_) nap_us(delay_);
            ssize_t r = file->pread(buf, count, offset);
            --fs_->reading;
            return r;
        }

    private:
        uint64_t delay_;
        LatencyFS* fs_;
    };
    std::mutex mu_;
    std::map<std::string, uint64_t> delay_;
    std::map<std::string, int> open_err_;
};

// An in-process object store behind the listing and batch-get interface. Objects live in one
// bucket map ("/" bucket "/" key in `files`, whose bytes are FaultFS's pattern); listing pages
// come from `listing` in order, `max_keys` at a time; batch get fills the requests' buffers.
class FakeListFs final : public ListFsBase {
public:
    struct Entry {
        std::string key;
        size_t size;
    };
    std::vector<Entry> listing;
    int fail_page = -1;          // 0-based page whose request fails with fail_errno
    int fail_errno = ECONNRESET;
    std::atomic<int> pages{0};   // list requests made
    std::string stuck_token;     // when set: every page is the first one, handed out with this token
    std::atomic<int> callbacks{0};

    // Batch get: the result of each call in turn (0, or an errno to fail the call with); calls
    // past the script succeed.
    std::deque<int> batch_script;
    std::map<std::string, int> batch_fail;  // object key -> errno of its record
    std::map<std::string, int64_t> short_answer;  // object key -> bytes the service sends at most
    std::vector<int> batch_sizes;           // records per call
    std::vector<std::string> batch_buckets;
    std::atomic<int> batch_calls{0};

    FaultFS files;

    void add(const std::string& bucket, const std::string& key, uint64_t size) {
        files.add("/" + bucket + "/" + key, size);
    }

    int32_t list_objects(std::string_view, std::string_view prefix, std::string* token, FileSystem::ListObjectsCallback cb,
                         int32_t max_keys, bool, const std::string&) override {
        int page = pages++;
        if (page == fail_page) {
            zelkor::set_errno(fail_errno);
            return -1;
        }
        size_t start = token && !token->empty() && stuck_token.empty() ? size_t(std::stoul(*token)) : 0;
        size_t i = start, n = 0;
        for (; i < listing.size() && n < size_t(max_keys); i++) {
            if (listing[i].key.compare(0, prefix.size(), prefix) != 0) continue;
            n++;
            callbacks++;
            if (cb(listing[i].key, listing[i].size, 0, false) < 0) return -1;
        }
        if (token) *token = i < listing.size() ? (stuck_token.empty() ? std::to_string(i) : stuck_token) : std::string();
        return 0;
    }
    int32_t batch_read(FileSystem::BatchReadRequest* reqs, int32_t count, std::string_view bucket) override {
        {
            std::lock_guard<std::mutex> g(mu_);
            batch_calls++;
            batch_sizes.push_back(count);
            batch_buckets.emplace_back(bucket);
            if (!batch_script.empty()) {
                int e = batch_script.front();
                batch_script.pop_front();
                if (e != 0) {
                    zelkor::set_errno(e);
                    return -1;
                }
            }
        }
        for (int32_t i = 0; i < count; i++) {
            FileSystem::BatchReadRequest& r = reqs[i];
            std::string path = "/" + std::string(bucket) + "/" + r.key;
            auto f = batch_fail.find(r.key);
            struct stat st {};
            if (f != batch_fail.end()) {
                r.res = -f->second;
                continue;
            }
            if (files.stat(path.c_str(), &st) != 0) {
                r.res = -ENOENT;
                continue;
            }
            int64_t n = std::min<int64_t>(r.count, st.st_size - r.offset);
            auto s = short_answer.find(r.key);
            if (s != short_answer.end()) n = std::min(n, s->second);
            for (int64_t j = 0; j < n; j++) r.buffer[j] = char(FaultFS::byte_at(uint64_t(r.offset + j)));
            r.res = n;
            r.size = st.st_size;
            r.crc64ecma = crc_of(r.key);
        }
        return 0;
    }

    // The checksum batch get reports for an object: made up, and never 0.
    static uint64_t crc_of(const std::string& key) { return std::hash<std::string>()(key) | 1; }

    // File operations reach the objects in `files`.
    zelkor::fs::IFile* open(const char* p, int f) override { return files.open(p, f); }
    zelkor::fs::IFile* open(const char* p, int f, mode_t m) override { return files.open(p, f, m); }
    int stat(const char* p, struct stat* b) override { return files.stat(p, b); }
    int lstat(const char* p, struct stat* b) override { return files.lstat(p, b); }

private:
    std::mutex mu_;
};

// Drains an iterator: every object next() hands out until null, deleted after `each` saw it.
template <typename Each>
int drain_iterator(IDataObjectIterator* it, Each each) {
    int n = 0;
    while (IDataObject* obj = it->next()) {
        each(obj);
        delete obj;
        n++;
    }
    return n;
}

// Sums the "count" fields of the ring drains logged in `lines`.
inline uint64_t drained_count(const std::vector<std::string>& lines) {
    uint64_t sum = 0;
    for (const std::string& l : lines) {
        size_t p = l.find("[count=");
        if (p != std::string::npos) sum += std::stoull(l.substr(p + 7));
    }
    return sum;
}

}  // namespace zktest
