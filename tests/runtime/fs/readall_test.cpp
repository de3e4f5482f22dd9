// Reading a whole stream into one growing buffer.

#include <sys/uio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/readall.h"
#include "runtime/fs/stream.h"
#include "tests/runtime/fs/fs_test_util.h"

namespace readall_test {

namespace {

// Delivers `content`, then either the end or, after `fail_after` bytes, EIO. Records how much
// room each read offered.
class ContentStream final : public IStream {
public:
    // With the default of SIZE_MAX the position never reaches the failure point, so the stream
    // simply ends.
    explicit ContentStream(std::string c, size_t fail_after = SIZE_MAX) : content(std::move(c)), fail_after_(fail_after) {}
    int close() override { return 0; }
    // Gives the smallest of the room offered, the content left and the bytes left before the
    // failure. With 5000 bytes failing after 3000, reads bring 1024, 1024 and 952, and the next
    // one fails. Once the content runs out the result is 0, the end of the stream.
    ssize_t read(void* buf, size_t count) override {
        offered.push_back(count);
        if (pos_ >= fail_after_) {
            errno = EIO;
            return -1;
        }
        size_t n = std::min({count, content.size() - pos_, fail_after_ - pos_});
        memcpy(buf, content.data() + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    ssize_t readv(const struct iovec*, int) override { return -1; }
    ssize_t write(const void*, size_t) override { return -1; }
    ssize_t writev(const struct iovec*, int) override { return -1; }

    std::string content;
    std::vector<size_t> offered;

private:
    size_t fail_after_;
    size_t pos_ = 0;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The values repeat only every 256 bytes, so data shifted by a smaller distance does not
    // compare equal.
    for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + 3);
    return s;
}

// The caller owns the returned buffer and releases it with free(). The guard does so even when an
// ASSERT leaves the test early, and a null buffer is harmless to free.
struct Freer {
    void* p;
    ~Freer() { free(p); }
};

TEST(ReadAll, BufferDoublesFromItsInitialSize) {
    ContentStream s(pattern(3000));
    zelkor::ReadAllResult r = zelkor::readall(&s, 1 << 30, 1024);
    Freer f{r.buf};
    ASSERT_EQ(r.size, 3000);
    EXPECT_EQ(std::string(static_cast<char*>(r.buf), 3000), s.content);
    // 1024 filled, grown to 2048, filled, grown to 4096: 952 arrive, then the end.
    EXPECT_EQ(s.offered, (std::vector<size_t>{1024, 1024, 2048, 1096}));
}

TEST(ReadAll, LimitsAndFailures) {
    struct Case {
        const char* why;
        size_t content;
        size_t fail_after;
        size_t max;
        size_t initial;
        // On failure this is the negated number of bytes read: 3000 bytes and then EIO give -3000.
        // At the limit it is the negated limit, so 700 bytes against 512 give -512.
        int64_t size;
        int err;
        // Null means that nothing may be logged at all.
        const char* line;
    };
    const Case cases[] = {
        {"empty stream", 0, SIZE_MAX, 4096, 1024, 0, 0, nullptr},
        {"one byte under the limit", 4095, SIZE_MAX, 4096, 1024, 4095, 0, nullptr},
        {"exactly the limit is refused", 4096, SIZE_MAX, 4096, 1024, -4096, ENOBUFS,
         "content size in stream exceeds upper limit 4096"},
        {"past the limit", 10000, SIZE_MAX, 4096, 1000, -4096, ENOBUFS, "exceeds upper limit"},
        {"first buffer larger than the limit", 700, SIZE_MAX, 512, 1024, -512, ENOBUFS, "exceeds upper limit"},
        {"failure after 100 bytes", 5000, 100, 1 << 20, 1024, -100, EIO, "failed to read from stream errno=5"},
        {"failure after growing", 5000, 3000, 1 << 20, 1024, -3000, EIO, "failed to read from stream"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.why);
        zktest::LogCapture log;
        ContentStream s(pattern(c.content), c.fail_after);
        errno = 0;
        zelkor::ReadAllResult r = zelkor::readall(&s, c.max, c.initial);
        Freer f{r.buf};
        // Holds for the empty stream too: zero bytes still come with a buffer.
        ASSERT_NE(r.buf, nullptr) << "what was read is handed back";
        EXPECT_EQ(r.size, c.size);
        size_t got = size_t(r.size < 0 ? -r.size : r.size);
        EXPECT_EQ(std::string(static_cast<char*>(r.buf), got), s.content.substr(0, got));
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        if (c.line) {
            EXPECT_TRUE(log.has(c.line)) << (log.lines().empty() ? "" : log.lines().back());
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

// Zero has no sign, so a size of 0 cannot tell a failure at the first read from an empty stream.
// The null buffer makes the difference, with errno giving the cause.
TEST(ReadAll, FailureBeforeAnyByteIsNotMistakenForAnEmptyStream) {
    zktest::LogCapture log;
    ContentStream s("abc", 0);
    errno = 0;
    zelkor::ReadAllResult r = zelkor::readall(&s, 4096, 1024);
    EXPECT_EQ(r.buf, nullptr);
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(log.has("failed to read from stream"));
}

TEST(ReadAll, ZeroSizesAreRefused) {
    zktest::LogCapture log;
    ContentStream s("abc");
    // The pairs are limit and initial size, with one of them zero each time. The stream's record
    // stays empty, so the refusal comes before any read.
    for (auto sizes : {std::pair<size_t, size_t>{4096, 0}, std::pair<size_t, size_t>{0, 1024}}) {
        errno = 0;
        zelkor::ReadAllResult r = zelkor::readall(&s, sizes.first, sizes.second);
        EXPECT_EQ(r.buf, nullptr);
        EXPECT_EQ(r.size, 0);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(s.offered.empty());
}

}  // namespace

}  // namespace readall_test
