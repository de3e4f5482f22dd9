#pragma once

// Helpers shared by the data object tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connector/objects/allocator.h"
#include "tests/support/fault_fs.h"

namespace zktest {

constexpr uint64_t MIB = 1ull << 20;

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

// Hands a buffer back the way every holder does.
inline void give_back(IBuffer* b) {
    if (b && b->release() < 0) delete b;
}

}  // namespace zktest
