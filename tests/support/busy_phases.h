#pragma once

#include "runtime/thread/ring-queue.h"

namespace zktest {

// For its lifetime, ring consumers' busy phases do not end when their processor is taken (see
// zelkor::ring_busy_phases_ignore_taken_processor): a test of another rule that ends or bounds a
// phase holds one, so that on a processor shared with other work it still sees that rule alone.
class BusyPhasesIgnoreTakenProcessor {
public:
    BusyPhasesIgnoreTakenProcessor() { zelkor::ring_busy_phases_ignore_taken_processor(true); }
    ~BusyPhasesIgnoreTakenProcessor() { zelkor::ring_busy_phases_ignore_taken_processor(false); }
    BusyPhasesIgnoreTakenProcessor(const BusyPhasesIgnoreTakenProcessor&) = delete;
    BusyPhasesIgnoreTakenProcessor& operator=(const BusyPhasesIgnoreTakenProcessor&) = delete;
};

}  // namespace zktest
