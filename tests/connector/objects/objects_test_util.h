#pragma once

// Helpers shared by the data object tests.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/objects/allocator.h"
#include "connector/objects/userfault.h"
#include "runtime/common/current.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "tests/support/fault_fs.h"
#include "tests/support/memory_pages.h"

namespace zktest {

constexpr uint64_t MIB = 1ull << 20;

// A pool of one block of `unit` bytes (which starts on a huge page when the unit spans one) and
// that block, taken; null when either cannot be had.
inline IBuffer* one_block_pool(uint64_t unit, MemAllocator** pool) {
    *pool = new_mem_allocator(unit, 1);
    return *pool ? (*pool)->alloc() : nullptr;
}

// Whether [p, p + n) holds the pattern bytes of an object of FaultFS from `offset` on; the first
// mismatch goes to *bad.
inline bool is_pattern(const uint8_t* p, uint64_t n, uint64_t offset, uint64_t* bad = nullptr) {
    for (uint64_t i = 0; i < n; i++) {
        if (p[i] != FaultFS::byte_at(offset + i)) {
            if (bad) *bad = i;
            return false;
        }
    }
    return true;
}

inline void fill_pattern(uint8_t* p, uint64_t n, uint64_t offset = 0) {
    for (uint64_t i = 0; i < n; i++) p[i] = FaultFS::byte_at(offset + i);
}

// The (offset, count) of each logged pread, in call order.
inline std::vector<std::pair<int64_t, uint64_t>> preads(const FaultFS& fs) {
    std::vector<std::pair<int64_t, uint64_t>> out;
    for (const FsCall& c : fs.calls(FsOp::PREAD)) out.push_back({c.offset, c.count});
    return out;
}

// Positions and counts every read of an object of `size` bytes (at least 10) must clamp alike:
// counts near 2^64 come from Python as they are, positions anywhere come from seek.
struct BoundsRow {
    int64_t pos;
    uint64_t count;
    int64_t want;  // bytes the read gives
    const char* why;
};
inline std::vector<BoundsRow> bounds_rows(int64_t size) {
    const uint64_t all = ~uint64_t(0);
    return {
        {3, 4, 4, "inside"},
        {3, uint64_t(size) + 100, size - 3, "clamped to the end"},
        {3, all - 1, size - 3, "pos + count wraps: still clamped"},
        {3, all - 2, size - 3, "pos + count wraps to below the size"},
        {size - 1, all, 1, "READ_ALL"},
        {size, 1, 0, "at the end"},
        {size + 500, 1, 0, "past the end"},
        {-1, 4, 0, "a negative position reads as the end"},
        {INT64_MIN, all, 0, "the most negative position"},
        {0, 0, 0, "nothing asked"},
    };
}

// The comm names of this process's threads.
inline std::multiset<std::string> thread_names() {
    std::multiset<std::string> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(f, name)) out.insert(name);
    }
    closedir(d);
    return out;
}

// Polls `pred` until it holds or `limit_ms` pass; whether it held.
inline bool wait_for(const std::function<bool()>& pred, int limit_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// An engine factory that fails, standing in for a thread whose runtime cannot start.
inline zelkor::MasterEventEngine* refuse_engine(const zelkor::IouringEngineArgs&) {
    zelkor::set_errno(ENODEV);
    return nullptr;
}

// While alive, no thread can start the runtime with the epoll engine (threads already running
// keep theirs).
struct NoEpollEngine {
    NoEpollEngine() { zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &refuse_engine); }
    ~NoEpollEngine() { zelkor::register_master_engine(zelkor::INIT_EVENT_EPOLL, &zelkor::epoll_master_engine_factory); }
};

// Hands a buffer back the way every holder does.
inline void give_back(IBuffer* b) {
    if (b && b->release() < 0) delete b;
}

// Why userfaultfd cannot be used here, or empty when it can.
inline std::string uffd_refusal() {
    int fd = objects_detail::uffd_open();
    if (fd < 0) return std::string("userfaultfd refused: ") + strerror(errno);
    int r = objects_detail::uffd_api(fd);
    int e = errno;
    close(fd);
    return r == 0 ? std::string() : std::string("UFFDIO_API refused: ") + strerror(e);
}

}  // namespace zktest
