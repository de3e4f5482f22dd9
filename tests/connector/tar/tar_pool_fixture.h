#pragma once

// The fixture of the tests that read ahead on a work pool: the test thread is a vCPU, and the pool
// has two workers that run each task in a coroutine of its own (thread mode 0, so refills may
// wait). No OS thread or descriptor may outlive a test.

#include <gtest/gtest.h>

#include <memory>

#include "runtime/io/work-pool.h"
#include "runtime/io/zelkor.h"
#include "tests/runtime/io/io_test_util.h"

namespace tartest {

class PoolTest : public zktest::OwnThreadsTest {
protected:
    void SetUp() override {
        OwnThreadsTest::SetUp();
        ASSERT_EQ(zelkor::init(zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE), 0);
        pool = std::make_unique<zelkor::WorkPool>(2, zelkor::INIT_EVENT_EPOLL, zelkor::INIT_IO_NONE, 0);
        ASSERT_EQ(pool->get_vcpu_num(), 2);
    }
    void TearDown() override {
        pool.reset();
        zelkor::fini();
        OwnThreadsTest::TearDown();
    }
    std::unique_ptr<zelkor::WorkPool> pool;
};

}  // namespace tartest
