#pragma once

// What backs a range of this process's memory: resident pages, transparent huge pages, and the
// minor faults taken so far, for tests of how memory is faulted in.

#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace zktest {

// Bytes of [p, p + n) backed by memory now (p page-aligned); -1 when mincore fails.
inline int64_t resident_bytes(const void* p, uint64_t n) {
    const uint64_t page = 4096;
    std::vector<unsigned char> vec((n + page - 1) / page);
    if (mincore(const_cast<void*>(p), n, vec.data()) != 0) return -1;
    int64_t got = 0;
    for (unsigned char v : vec) got += (v & 1) ? int64_t(page) : 0;
    return got;
}

// Bytes in transparent huge pages of the mapping that holds `at` (a mapping advised in parts
// splits into one per run of pages advised alike); -1 when /proc/self/smaps does not list it.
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

// Why a mapping that asks for transparent huge pages would not get them on this host, or "" when
// it would.
inline std::string huge_pages_unusable() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string mode;
    std::getline(f, mode);
    if (mode.empty()) return "this kernel has no transparent huge pages";
    if (mode.find("[never]") != std::string::npos) return "transparent huge pages are off on this host: " + mode;
    return "";
}

// Whether this kernel backs pages on request (MADV_POPULATE_WRITE, Linux 5.14).
inline bool kernel_backs_pages_on_request() {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool can = madvise(p, 4096, MADV_POPULATE_WRITE) == 0;
    munmap(p, 4096);
    return can;
}

// Minor page faults of the calling OS thread so far (pages backed by a madvise call count too).
inline int64_t thread_minor_faults() {
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

}  // namespace zktest
