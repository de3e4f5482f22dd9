#include "runtime/net/http/body.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/runtime/net/http/fake_stream.h"

namespace body_test {

using namespace zelkor::net::http;
using zktest::FakeSocketStream;
using zktest::read_all;

namespace {

// A chunked read stream over `wire`, with `early` bytes of it placed in the line buffer as if
// they had come with the head; the rest arrives in the given pieces.
struct ChunkedReader {
    ChunkedReader(const std::string& wire, size_t early, const std::vector<size_t>& splits) : line(4096, '\0') {
        memcpy(line.data(), wire.data(), early);
        size_t pos = early;
        for (size_t s : splits) {
            if (pos >= wire.size()) break;
            size_t n = std::min(s, wire.size() - pos);
            sock.pieces.push_back(wire.substr(pos, n));
            pos += n;
        }
        if (pos < wire.size()) sock.pieces.push_back(wire.substr(pos));
        s.reset(new_chunked_body_read_stream(&sock, early, line.data()));
    }
    std::vector<char> line;
    FakeSocketStream sock;
    std::unique_ptr<IStream> s;
};

std::string chunked(const std::vector<std::string>& chunks, const std::string& tail = "0\r\n\r\n") {
    std::string w;
    char line[32];
    for (auto& c : chunks) {
        snprintf(line, sizeof(line), "%zx\r\n", c.size());
        w += line + c + "\r\n";
    }
    return w + tail;
}

TEST(PlainBodyRead, EarlyBytesThenSocket) {
    FakeSocketStream sock("567890NEXT");
    std::unique_ptr<IStream> s(new_body_read_stream(&sock, 4, "1234", 10));
    char buf[100];
    EXPECT_EQ(s->read(buf, 100), 10);
    EXPECT_EQ(std::string(buf, 10), "1234567890");
    EXPECT_EQ(s->read(buf, 100), 0);
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(sock.pending(), 4u);  // the next message's bytes stay on the socket
    EXPECT_EQ(s->write("x", 1), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST(PlainBodyRead, TruncatedBodyIsNeverComplete) {
    FakeSocketStream sock("456");
    std::unique_ptr<IStream> s(new_body_read_stream(&sock, 3, "123", 10));
    char buf[100];
    EXPECT_EQ(s->read(buf, 100), 6);
    errno = 0;
    EXPECT_EQ(s->read(buf, 100), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(s->read(buf, 100), -1);
    EXPECT_EQ(s->close(), -1);
}

TEST(PlainBodyRead, UntilClose) {
    FakeSocketStream sock;
    sock.pieces = {"bc", "def"};
    std::unique_ptr<IStream> s(new_body_read_stream(&sock, 1, "a", BODY_UNTIL_CLOSE));
    ssize_t rc;
    EXPECT_EQ(read_all(s.get(), 2, &rc), "abcdef");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s->close(), -1);  // the connection ended with the body
}

TEST(PlainBodyRead, CloseDrainsOnlySmallRemainders) {
    struct Row {
        uint64_t body, early, on_socket;
        int rc;
        size_t left_on_socket;
        const char* why;
    } rows[] = {
        {100, 0, 100, 0, 0, "100 unread bytes are discarded"},
        {4096, 0, 4096, 0, 0, "4096 is still drained"},
        {5000, 0, 5000, -1, 5000, "5000 unread: drop the connection"},
        {10, 10, 0, 0, 0, "everything came with the head"},
        {10, 12, 0, -1, 0, "bytes beyond the body came with the head"},
        {100, 0, 40, -1, 0, "peer closes while draining"},
    };
    for (const Row& r : rows) {
        FakeSocketStream sock(std::string(r.on_socket, 'x'));
        std::string early(r.early, 'e');
        std::unique_ptr<IStream> s(new_body_read_stream(&sock, r.early, early.data(), r.body));
        EXPECT_EQ(s->close(), r.rc) << r.why;
        EXPECT_EQ(sock.pending(), r.left_on_socket) << r.why;
    }
}

// A body of known length asks its socket for the whole rest in one read, which lets a kernel
// socket wait for the rest as a whole instead of waking at every burst; a body that runs until
// the peer closes is owed no count and takes what each receive brings.
TEST(PlainBodyRead, KnownLengthAsksTheSocketForTheWholeRest) {
    struct Row {
        uint64_t size;
        int whole_reads;
        const char* why;
    } rows[] = {
        {10, 1, "known length: one whole read of the 8 bytes still owed"},
        {BODY_UNTIL_CLOSE, 0, "until close: receives only"},
    };
    for (const Row& r : rows) {
        FakeSocketStream sock;
        sock.pieces = {"cd", "efgh", "ij"};
        std::unique_ptr<IStream> s(new_body_read_stream(&sock, 2, "ab", r.size));
        char buf[100];
        ssize_t rc;
        EXPECT_EQ(read_all(s.get(), sizeof(buf), &rc), "abcdefghij") << r.why;
        EXPECT_EQ(rc, 0) << r.why;
        EXPECT_EQ(sock.read_calls, r.whole_reads) << r.why;
    }
}

TEST(PlainBodyRead, ReadvFillsEntriesInOrder) {
    FakeSocketStream sock("cdefghij");
    std::unique_ptr<IStream> s(new_body_read_stream(&sock, 2, "ab", 10));
    std::vector<char> store(40 * 2);
    std::vector<struct iovec> iov(40);
    for (int i = 0; i < 40; i++) iov[i] = {store.data() + 2 * i, 2};
    EXPECT_EQ(s->readv(iov.data(), 40), 10);  // stops at the end of the body
    EXPECT_EQ(std::string(store.data(), 10), "abcdefghij");
}

TEST(ChunkedBodyRead, DecodesEverySplit) {
    std::vector<std::string> chunks = {"hello", std::string(300, 'x'), "w", std::string(5000, 'y'), "end"};
    std::string body;
    for (auto& c : chunks) body += c;
    std::string wire = chunked(chunks);

    // One byte per receive.
    {
        ChunkedReader r(wire, 0, std::vector<size_t>(wire.size(), 1));
        ssize_t rc;
        EXPECT_EQ(read_all(r.s.get(), 7, &rc), body);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.s->close(), 0);
    }
    // Random splits, random early bytes, random read sizes.
    std::mt19937 rng(99);
    for (int round = 0; round < 300; round++) {
        std::vector<size_t> splits;
        for (size_t pos = 0; pos < wire.size();) {
            size_t n = 1 + rng() % 700;
            splits.push_back(n);
            pos += n;
        }
        size_t early = rng() % 64;
        ChunkedReader r(wire, early, splits);
        ssize_t rc;
        std::string got = read_all(r.s.get(), 1 + rng() % 2000, &rc);
        ASSERT_EQ(got, body) << round;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.s->close(), 0);
    }
}

TEST(ChunkedBodyRead, HelloOneBytePerReceiveThenEnd) {
    ChunkedReader r("5\r\nhello\r\n0\r\n\r\n", 0, std::vector<size_t>(20, 1));
    char buf[5];
    EXPECT_EQ(r.s->read(buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The read that ended the chunk already fetched the last chunk: close knows the body is whole.
    EXPECT_EQ(r.s->close(), 0);
    EXPECT_EQ(r.s->read(buf, 5), 0);
}

TEST(ChunkedBodyRead, AcceptedForms) {
    struct Row {
        std::string wire, body, why;
    } rows[] = {
        {"5;name=value\r\nhello\r\n0\r\n\r\n", "hello", "extension"},
        {"5 ;x\r\nhello\r\n0\r\n\r\n", "hello", "blank before the extension"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", "upper-case hex"},
        {"5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", "hello", "trailers are consumed"},
        {"0\r\n\r\n", "", "empty body"},
        {"000\r\n\r\n", "", "zero with leading zeros"},
    };
    for (const Row& row : rows) {
        ChunkedReader r(row.wire, 0, {3});
        ssize_t rc;
        EXPECT_EQ(read_all(r.s.get(), 64, &rc), row.body) << row.why;
        EXPECT_EQ(rc, 0) << row.why;
        EXPECT_EQ(r.s->close(), 0) << row.why;
    }
    // Bytes after the last chunk: the body is whole, but the connection is out of step.
    ChunkedReader r("5\r\nhello\r\n0\r\n\r\nJUNK", 0, {});
    ssize_t rc;
    EXPECT_EQ(read_all(r.s.get(), 64, &rc), "hello");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(r.s->close(), -1);
}

TEST(ChunkedBodyRead, MalformedAndTruncatedFail) {
    struct Row {
        std::string wire;
        int err;
        const char* why;
    } rows[] = {
        {"zz\r\nhello\r\n0\r\n\r\n", EBADMSG, "size line without hex digits"},
        {"\r\nhello\r\n0\r\n\r\n", EBADMSG, "empty size line"},
        {"5x\r\nhello\r\n0\r\n\r\n", EBADMSG, "junk after the size"},
        {"-5\r\nhello\r\n0\r\n\r\n", EBADMSG, "signed size"},
        {"1000000000000000\r\nx\r\n0\r\n\r\n", EBADMSG, "16 hex digits"},
        {"5\r\nhelloXX0\r\n\r\n", EBADMSG, "data not followed by CRLF"},
        {"5\r\nhello\n0\r\n\r\n", EBADMSG, "data followed by bare LF"},
        {"5\r\nhello\r\n" + std::string(5000, '1'), EBADMSG, "size line longer than the buffer"},
        {"5\r\nhel", ECONNRESET, "ends inside the data"},
        {"5\r\nhello\r\n", ECONNRESET, "ends before the last chunk"},
        {"5\r\nhello\r\n0\r\n", ECONNRESET, "ends before the final empty line"},
        {"5\r\nhello\r\n0\r\nX: 1\r\n", ECONNRESET, "ends inside the trailers"},
        {"5\r", ECONNRESET, "ends inside the size line"},
    };
    for (const Row& row : rows) {
        for (size_t split : {size_t(1), size_t(4096)}) {
            ChunkedReader r(row.wire, 0, std::vector<size_t>(row.wire.size() / split + 1, split));
            ssize_t rc;
            errno = 0;
            read_all(r.s.get(), 3, &rc);
            EXPECT_EQ(rc, -1) << row.why;
            EXPECT_EQ(errno, row.err) << row.why;
            char c;
            EXPECT_EQ(r.s->read(&c, 1), -1) << row.why;  // stays failed, never reads as the end
            EXPECT_EQ(r.s->close(), -1) << row.why;
        }
    }
}

TEST(ChunkedBodyRead, SocketErrorIsReturned) {
    ChunkedReader r("5\r\nhe", 0, {});
    r.sock.error_at_end = ETIMEDOUT;
    char buf[16];
    EXPECT_EQ(r.s->read(buf, 16), 2);
    errno = 0;
    EXPECT_EQ(r.s->read(buf, 16), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(r.s->close(), -1);
}

// A read that fails part-way hands out what it took from the socket; every later read fails the
// same way, even when the socket would give more, so that no read returns bytes from a later
// offset as if they followed on.
TEST(BodyRead, FailurePartWayIsFinal) {
    struct Case {
        const char* name;
        bool chunked;
        std::string first, later;  // what the socket gives before and after the failure
        std::string want;          // the bytes the failing read returns
    } cases[] = {
        {"plain", false, "abcd", "efghij", "abcd"},
        {"chunked, in the data", true, "a\r\n0123", "456789\r\n0\r\n\r\n", "0123"},
        {"chunked, in the framing", true, "a\r\n0123456789\r", "\n0\r\n\r\n", "0123456789"},
    };
    for (auto& c : cases) {
        FakeSocketStream sock;
        sock.pieces.push_back(c.first);
        sock.error_at_end = ETIMEDOUT;
        std::vector<char> line(CHUNK_LINE_BUFFER);
        std::unique_ptr<IStream> s(c.chunked ? new_chunked_body_read_stream(&sock, 0, line.data())
                                             : new_body_read_stream(&sock, 0, nullptr, 10));
        char buf[16];
        ssize_t r = s->read(buf, 10);
        ASSERT_EQ(ssize_t(c.want.size()), r) << c.name;
        EXPECT_EQ(c.want, std::string(buf, size_t(r))) << c.name;
        sock.pieces.push_back(c.later);
        sock.error_at_end = 0;
        for (int i = 0; i < 2; i++) {
            errno = 0;
            EXPECT_EQ(-1, s->read(buf, sizeof(buf))) << c.name;
            EXPECT_EQ(ETIMEDOUT, errno) << c.name;
        }
        EXPECT_EQ(-1, s->close()) << c.name << ": the connection must be dropped";
    }
}

// A deadline brought forward bounds the rest of a body, plain or chunked: each receive waits at
// most what is left of it, a later deadline leaves it standing, and once it has passed the read
// fails with ETIMEDOUT without asking the socket, and the connection is not reused.
TEST(BodyRead, DeadlineBroughtForward) {
    constexpr uint64_t FAR_US = 60000000, NEAR_US = 50000;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "plain");
        FakeSocketStream sock;
        sock.pieces.push_back(chunked ? "a\r\n01234" : "01234");
        std::vector<char> line(CHUNK_LINE_BUFFER);
        zelkor::Deadline d = zelkor::deadline_after(FAR_US);
        std::unique_ptr<IStream> s(chunked ? new_chunked_body_read_stream(&sock, 0, line.data(), d)
                                           : new_body_read_stream(&sock, 0, nullptr, 10, d));
        cut_body_read_deadline(s.get(), zelkor::deadline_after(NEAR_US));
        cut_body_read_deadline(s.get(), zelkor::deadline_after(2 * FAR_US));
        char buf[16];
        ASSERT_EQ(5, s->read(buf, 5));
        EXPECT_EQ("01234", std::string(buf, 5));
        EXPECT_LE(sock.timeout_us, NEAR_US);
        cut_body_read_deadline(s.get(), zelkor::now_us());
        sock.pieces.push_back("56789\r\n0\r\n\r\n");
        const int calls = sock.recv_calls;
        errno = 0;
        EXPECT_EQ(-1, s->read(buf, 5));
        EXPECT_EQ(ETIMEDOUT, errno);
        EXPECT_EQ(calls, sock.recv_calls) << "the socket was asked past the deadline";
        EXPECT_EQ(-1, s->close());
    }
}

TEST(BodyWrite, DiscardingTakesAndDropsWrites) {
    FakeSocketStream sock;
    std::unique_ptr<IStream> s(new_discarding_body_write_stream(&sock));
    EXPECT_EQ(5, s->write("hello", 5));
    struct iovec iov[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cde"), 3}};
    EXPECT_EQ(5, s->writev(iov, 2));
    EXPECT_TRUE(body_write_finished(s.get()));
    EXPECT_EQ(0, s->close());
    EXPECT_EQ("", sock.out);
}

TEST(BodyWrite, PlainCutsAtTheDeclaredSize) {
    FakeSocketStream sock;
    std::unique_ptr<IStream> s(new_body_write_stream(&sock, 10));
    EXPECT_EQ(s->write("0123456789AB", 12), 10);
    EXPECT_EQ(sock.out, "0123456789");
    EXPECT_EQ(s->write("x", 1), 0);
    EXPECT_EQ(s->close(), 0);

    FakeSocketStream sock2;
    std::unique_ptr<IStream> v(new_body_write_stream(&sock2, 10));
    struct iovec iov[3] = {{(void*)"0123", 4}, {(void*)"4567", 4}, {(void*)"89AB", 4}};
    EXPECT_EQ(v->writev(iov, 3), 10);
    EXPECT_EQ(sock2.out, "0123456789");
    EXPECT_EQ(std::string((char*)iov[2].iov_base, iov[2].iov_len), "89AB");  // caller's array untouched

    // Fewer bytes than declared: the body is not complete.
    FakeSocketStream sock3;
    std::unique_ptr<IStream> w(new_body_write_stream(&sock3, 10));
    EXPECT_EQ(w->write("abc", 3), 3);
    EXPECT_EQ(w->close(), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(body_write_finished(w.get()));

    // A write the socket refuses.
    FakeSocketStream sock4;
    sock4.write_limit = 2;
    std::unique_ptr<IStream> x(new_body_write_stream(&sock4, 10));
    EXPECT_EQ(x->write("abc", 3), -1);
    EXPECT_EQ(errno, EPIPE);
    char c;
    EXPECT_EQ(x->read(&c, 1), -1);
    EXPECT_EQ(errno, ENOSYS);
}

TEST(BodyWrite, ChunkedFraming) {
    FakeSocketStream sock;
    std::unique_ptr<IStream> s(new_chunked_body_write_stream(&sock));
    std::string data(255, 'd');
    EXPECT_EQ(s->write(data.data(), 255), 255);
    EXPECT_EQ(sock.out, "ff\r\n" + data + "\r\n");
    sock.out.clear();
    EXPECT_EQ(s->write("", 0), 0);  // an empty write must not end the body
    EXPECT_EQ(sock.out, "");
    std::vector<struct iovec> iov(40, {(void*)"ab", 2});
    EXPECT_EQ(s->writev(iov.data(), 40), 80);
    std::string ab;
    for (int i = 0; i < 40; i++) ab += "ab";
    EXPECT_EQ(sock.out, "50\r\n" + ab + "\r\n");  // one chunk for the whole vector
    sock.out.clear();
    EXPECT_FALSE(body_write_finished(s.get()));
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(s->close(), 0);
    EXPECT_EQ(sock.out, "0\r\n\r\n");
    EXPECT_TRUE(body_write_finished(s.get()));
    EXPECT_EQ(s->write("x", 1), -1);

    // Deleting an unfinished body sends nothing: the peer must not take it for complete.
    FakeSocketStream sock2;
    {
        std::unique_ptr<IStream> t(new_chunked_body_write_stream(&sock2));
        EXPECT_EQ(t->write("abc", 3), 3);
    }
    EXPECT_EQ(sock2.out, "3\r\nabc\r\n");

    // A last chunk the socket refuses fails close.
    FakeSocketStream sock3;
    sock3.write_limit = 2;
    std::unique_ptr<IStream> u(new_chunked_body_write_stream(&sock3));
    EXPECT_EQ(u->close(), -1);
    EXPECT_EQ(u->close(), -1);
    EXPECT_FALSE(body_write_finished(u.get()));
}

TEST(BodyWrite, ChunkedRoundTrip) {
    FakeSocketStream out;
    std::unique_ptr<IStream> w(new_chunked_body_write_stream(&out));
    std::mt19937 rng(5);
    std::string body;
    for (int i = 0; i < 50; i++) {
        std::string piece(rng() % 3000, char('a' + i % 26));
        body += piece;
        ASSERT_EQ(w->write(piece.data(), piece.size()), ssize_t(piece.size()));
    }
    ASSERT_EQ(w->close(), 0);
    ChunkedReader r(out.out, 0, {1000, 1, 2, 3000});
    ssize_t rc;
    EXPECT_EQ(read_all(r.s.get(), 777, &rc), body);
    EXPECT_EQ(rc, 0);
}

}  // namespace

}  // namespace body_test
