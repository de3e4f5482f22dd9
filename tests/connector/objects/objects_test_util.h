#pragma once

// Helpers shared by the data object tests.

#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector/objects/allocator.h"
#include "runtime/common/current.h"
#include "runtime/io/epoll.h"
#include "runtime/io/zelkor.h"
#include "tests/support/fault_fs.h"

namespace zktest {

constexpr uint64_t MIB = 1ull << 20;

// Bytes of [p, p + n) backed by memory now (p page-aligned); -1 when mincore fails.
inline int64_t resident_bytes(const void* p, uint64_t n) {
    const uint64_t page = 4096;
    std::vector<unsigned char> vec((n + page - 1) / page);
    if (mincore(const_cast<void*>(p), n, vec.data()) != 0) return -1;
    int64_t got = 0;
    for (unsigned char v : vec) got += (v & 1) ? int64_t(page) : 0;
    return got;
}

// Bytes in transparent huge pages of the mapping that holds `at` (a pool's region splits into
// one mapping per run of spans advised alike); -1 when /proc/self/smaps does not list it.
inline int64_t huge_bytes_at(const void* at) {
    std::ifstream f("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto a = reinterpret_cast<uintptr_t>(at);
    while (std::getline(f, line)) {
        unsigned long lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-')) {
            inside = a >= lo && a < hi;
        } else if (inside && line.rfind("AnonHugePages:", 0) == 0) {
            return int64_t(atol(line.c_str() + strlen("AnonHugePages:"))) * 1024;
        }
    }
    return -1;
}

// Minor page faults of the calling OS thread so far.
inline int64_t thread_minor_faults() {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// Why a mapping that asks for transparent huge pages would not get them here, or "" when it would.
inline std::string huge_pages_unusable() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(f, mode);
    if (mode.empty()) return "this kernel has no transparent huge pages";
    if (mode.find("[never]") != std::string::npos) return "transparent huge pages are off on this host: " + mode;
    return "";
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

}  // namespace zktest
