#pragma once

// The shared prefetch resources a dataset lends its prefetching iterators (an executor, a work
// pool and a buffer pool), made afresh for each test. A test that ends with a pool block not
// handed back fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "connector/objects/allocator.h"
#include "runtime/io/executor.h"
#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "runtime/thread/stack-allocator.h"
#include "runtime/thread/thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/vcpu_fixture.h"

namespace zktest {

class PrefetchTest : public VcpuTest {
protected:
    void SetUp() override {
        // Read tasks run on pooled stacks, as in every process that makes a dataset: a fresh
        // 8 MiB stack per task costs a mapping, a guard page and (in the sanitizer tree) poisoning
        // of the whole stack, which made the tests that push thousands of entries slow.
        zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::pooled_stack_alloc, nullptr,
                                                  zelkor::pooled_stack_dealloc);
        VcpuTest::SetUp();
        // Made before the threads that may log into it and dropped after they ended: a capture
        // taken over by the test once they run could go while one of them still writes to it.
        log_ = std::make_unique<LogCapture>(__atomic_load_n(&zelkor::main_log_channel.level, __ATOMIC_RELAXED));
        executor = new zelkor::Executor(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, {}, {});
        work_pool = new zelkor::WorkPool(4, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
    }
    void TearDown() override {
        delete work_pool;
        delete executor;
        if (pool) {
            EXPECT_EQ(pool->available(), pool->total()) << "a block was not handed back";
            pool->stop();
        }
        log_.reset();
        VcpuTest::TearDown();
        zelkor::set_zelkor_thread_stack_allocator(nullptr, zelkor::default_zelkor_thread_stack_alloc, nullptr,
                                                  zelkor::default_zelkor_thread_stack_dealloc);
    }
    void make_pool(int blocks, uint64_t unit) { pool = new_mem_allocator(unit, blocks); }
    // The fixture's capture of the main channel, emptied, now taking lines of `level`.
    LogCapture& capture(int level = zelkor::LOG_LEVEL_DEBUG) {
        log_->clear();
        log_->set_level(level);
        return *log_;
    }

    zelkor::Executor* executor = nullptr;
    zelkor::WorkPool* work_pool = nullptr;
    MemAllocator* pool = nullptr;

private:
    std::unique_ptr<LogCapture> log_;
};

}  // namespace zktest
