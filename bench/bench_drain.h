#pragma once

// Draining an iterator of equal-size objects the way a training loop consumes them: each object
// read whole into one buffer, then deleted.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connector/iterators/iterator.h"
#include "runtime/fs/data-object.h"

namespace zkbench {

// The number of objects the iterator handed out (it stays the caller's). An object of another
// size, or one that cannot be read whole, aborts the benchmark.
inline int64_t drain_objects(IDataObjectIterator* it, uint64_t member_size) {
    std::string sink(member_size, '\0');
    int64_t n = 0;
    while (IDataObject* o = it->next()) {
        if (o->size != int64_t(member_size) || o->readinto(&sink[0], member_size) != int64_t(member_size)) abort();
        benchmark::DoNotOptimize(sink.data());
        delete o;
        n++;
    }
    return n;
}

}  // namespace zkbench
