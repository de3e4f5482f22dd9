/*
 * Checks parse_stream against an in-memory stream that delivers its text in small pieces and then
 * ends or fails. The reader has to keep calling read until it gets 0 or an error, and the tests
 * look at the tree, errno and the number of log lines that result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/dom/simple_dom.h"
#include "runtime/fs/stream.h"
#include "tests/support/log_capture.h"

namespace parse_stream_test {

using namespace zelkor::SimpleDOM;
using zktest::LogCapture;

namespace {

// Hands out its content a few bytes per read, then fails with `fail_errno` (0: end of stream).
class ChunkedStream final : public IStream {
public:
    ChunkedStream(std::string content, size_t chunk, int fail_errno = 0)
        : content_(std::move(content)), chunk_(chunk), fail_errno_(fail_errno) {}
    int close() override { return 0; }
    ssize_t read(void* buf, size_t count) override {
        // A result of 0 means the content is used up, as pos_ never passes its size. The scripted
        // error therefore comes after the last byte was delivered, not in place of it.
        size_t n = std::min({count, chunk_, content_.size() - pos_});
        if (n == 0 && fail_errno_ != 0) {
            errno = fail_errno_;
            return -1;
        }
        memcpy(buf, content_.data() + pos_, n);
        pos_ += n;
        return ssize_t(n);
    }
    // The other transfer calls fail with ENOSYS, so a parser that used one of them would not get a
    // tree.
    ssize_t readv(const struct iovec*, int) override { return fail(); }
    ssize_t write(const void*, size_t) override { return fail(); }
    ssize_t writev(const struct iovec*, int) override { return fail(); }

private:
    static ssize_t fail() {
        errno = ENOSYS;
        return -1;
    }
    std::string content_;
    size_t chunk_;
    size_t pos_ = 0;
    int fail_errno_;
};

TEST(ParseStream, ReadsTheWholeStreamAndTheTreeOwnsIt) {
    std::string xml = "<r>";
    for (int i = 0; i < 300; i++) xml += "<k>" + std::to_string(i) + "</k>";
    xml += "<last>end</last></r>\n";  // several times the first 1024-byte buffer
    // The text is 2914 bytes, so 7 per read takes 417 reads and cuts through tags and values.
    ChunkedStream s(xml, 7);
    Node root = parse_stream(&s, DOC_XML);
    ASSERT_TRUE(root);
    // The 300 k elements and the one named last.
    EXPECT_EQ(root->child_by_key("r")->child_count(), 301u);
    EXPECT_EQ(Node(root->child_by_key("r")->child_by_key("last")).value(), "end");
}

TEST(ParseStream, Failures) {
    struct {
        const char* why;
        std::string content;
        int fail_errno;
        int err;
        size_t lines;
    } rows[] = {
        {"empty stream: nothing logged here", "", 0, EINVAL, 0},
        {"read fails at once", "", EIO, EIO, 1},
        {"read fails part-way (the bytes read are freed)", "<a>v</a>", ECONNRESET, ECONNRESET, 1},
        {"malformed document (the buffer is freed)", "<a>v</a> junk", 0, EINVAL, 1},
    };
    for (const auto& r : rows) {
        LogCapture log;
        // With 3 bytes per read, the 8 bytes of the part-way row arrive as 3, 3 and 2 before the
        // error.
        ChunkedStream s(r.content, 3, r.fail_errno);
        errno = 0;
        EXPECT_FALSE(parse_stream(&s, DOC_XML)) << r.why;
        EXPECT_EQ(errno, r.err) << r.why;
        // An exact count: a failure reported twice, or a line for the empty stream, breaks the
        // test.
        EXPECT_EQ(log.lines().size(), r.lines) << r.why << ": " << log.all();
    }
}

}  // namespace

}  // namespace parse_stream_test
