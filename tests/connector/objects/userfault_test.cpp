// The userfaultfd wrapper against the kernel: fills that meet pages already filled, at the
// start, in the middle and at the end of their range, and fault messages read in batches.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connector/objects/userfault.h"

namespace userfault_test {

namespace {

using objects_detail::PAGE;

constexpr uint64_t PAGES = 16;

// A registered anonymous range of PAGES pages.
class UserfaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ufd = objects_detail::uffd_open();
        if (ufd < 0) GTEST_SKIP() << "userfaultfd refused: " << strerror(errno);
        if (objects_detail::uffd_api(ufd) != 0) GTEST_SKIP() << "UFFDIO_API refused: " << strerror(errno);
        map = static_cast<uint8_t*>(mmap(nullptr, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(map, MAP_FAILED);
        ASSERT_EQ(objects_detail::uffd_register(ufd, map, PAGES * PAGE), 0) << strerror(errno);
    }
    void TearDown() override {
        if (map && map != MAP_FAILED) {
            EXPECT_EQ(objects_detail::uffd_unregister(ufd, map, PAGES * PAGE), 0);
            munmap(map, PAGES * PAGE);
        }
        if (ufd >= 0) close(ufd);
    }
    uint64_t at(uint64_t page) const { return reinterpret_cast<uint64_t>(map) + page * PAGE; }
    // Fills `n` pages from `page` with `byte`.
    int fill(uint64_t page, uint64_t n, uint8_t byte) {
        std::vector<uint8_t> src(n * PAGE, byte);
        objects_detail::FillResult r;
        return objects_detail::uffd_fill(ufd, at(page), src.data(), n * PAGE, &r);
    }
    // Which pages are present, without touching (and so faulting) any.
    std::string present() const {
        unsigned char vec[PAGES];
        if (mincore(map, PAGES * PAGE, vec) != 0) return "mincore failed";
        std::string s;
        for (uint64_t i = 0; i < PAGES; i++) s += (vec[i] & 1) ? '#' : '.';
        return s;
    }

    int ufd = -1;
    uint8_t* map = nullptr;
};

TEST_F(UserfaultTest, AFillSkipsPagesAlreadyFilledAndFillsTheRest) {
    struct Row {
        const char* why;
        std::vector<uint64_t> before;  // pages filled with 'A' first
    } rows[] = {
        {"nothing filled", {}},
        {"the first page", {0}},
        {"one page in the middle: the kernel stops part-way", {5}},
        {"several runs", {1, 2, 7, 8, 9, 15}},
        {"the last page", {15}},
        {"every page", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        TearDown();
        SetUp();
        for (uint64_t p : r.before) ASSERT_EQ(fill(p, 1, 'A'), 0);
        ASSERT_EQ(fill(0, PAGES, 'B'), 0);
        ASSERT_EQ(present(), std::string(PAGES, '#')) << "every page filled: reading cannot hang";
        for (uint64_t p = 0; p < PAGES; p++) {
            bool earlier = std::find(r.before.begin(), r.before.end(), p) != r.before.end();
            uint8_t want = earlier ? 'A' : 'B';
            for (uint64_t i = 0; i < PAGE; i += 1021) ASSERT_EQ(map[p * PAGE + i], want) << "page " << p;
        }
    }
}

TEST_F(UserfaultTest, FaultsOfSeveralThreadsAreReadAndServed) {
    constexpr int THREADS = 6;
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < THREADS; i++) {
        readers.emplace_back([&, i] {
            volatile uint8_t v = map[uint64_t(i) * 2 * PAGE + 17];
            (void)v;
            done++;
        });
    }
    // Serve every fault until all readers are through; each page once.
    std::vector<bool> served(PAGES, false);
    int faults = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() < THREADS && std::chrono::steady_clock::now() < deadline) {
        objects_detail::UserFault batch[4];
        bool eof = false;
        int n = objects_detail::uffd_read_faults(ufd, batch, 4, &eof);
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_FALSE(eof);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        for (int i = 0; i < n; i++) {
            uint64_t page = (batch[i].address - reinterpret_cast<uint64_t>(map)) / PAGE;
            faults++;
            if (page < PAGES && !served[page]) {
                EXPECT_EQ(fill(page, 1, uint8_t(page)), 0);
                served[page] = true;
            }
        }
    }
    // Should a fault have gone unserved, unregistering lets its reader go, so the joins end.
    if (done.load() < THREADS) objects_detail::uffd_unregister(ufd, map, PAGES * PAGE);
    for (auto& t : readers) t.join();
    EXPECT_EQ(done.load(), THREADS);
    EXPECT_EQ(faults, THREADS);
    for (int i = 0; i < THREADS; i++) EXPECT_EQ(map[uint64_t(i) * 2 * PAGE], uint8_t(i * 2));
}

}  // namespace

}  // namespace userfault_test
