#pragma once

// Helpers of the file benchmarks: a scratch file in the page cache, and per-call latencies kept
// for a median (a burst of load elsewhere on a shared machine stretches a few calls, not the
// median).

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zkbench {

inline uint64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// The median of `v` (0 when empty); v is taken by value and reordered.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Makes a scratch directory from `tmpl` (ending in XXXXXX) holding the file "f" of `size` bytes
// of 'z', written through the page cache; returns the directory. Aborts on failure: a benchmark
// without its file measures nothing.
inline std::string make_scratch_file(std::string tmpl, size_t size) {
    if (!mkdtemp(tmpl.data())) abort();
    std::string data(size, 'z');
    int fd = ::open((tmpl + "/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
    ::close(fd);
    return tmpl;
}

inline void remove_scratch(const std::string& dir) { (void)!system(("rm -rf '" + dir + "'").c_str()); }

// Latencies in nanoseconds, the first million of a run.
class Latencies {
public:
    Latencies() { v_.reserve(1 << 20); }
    void add(uint64_t ns) {
        if (v_.size() < v_.capacity()) v_.push_back(uint32_t(std::min<uint64_t>(ns, ~0u)));
    }
    // 0 when nothing was recorded.
    double median() {
        if (v_.empty()) return 0;
        std::nth_element(v_.begin(), v_.begin() + v_.size() / 2, v_.end());
        return double(v_[v_.size() / 2]);
    }

private:
    std::vector<uint32_t> v_;
};

}  // namespace zkbench
